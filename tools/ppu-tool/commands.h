// The subcommands of ppu-tool. Each takes the arguments after its own name and returns the
// process exit code: 0 success, 1 the work failed (the reason is on stderr), 2 bad usage.
#pragma once

int RunBuildCommand(int argc, char** argv);
int RunInspectCommand(int argc, char** argv);
int RunImageCommand(int argc, char** argv);

// Small helpers the commands share.
#include <string>
#include <vector>

// Reads a regular file whole; anything else (a FIFO, a device, a folder) is refused at once.
// `error` says why it failed.
bool read_whole_file(const std::string& path, std::vector<unsigned char>* content,
                     std::string* error);
// Writes through a temporary file beside `path` (NAME.part-XXXXXX, created exclusively) and
// renames it, so that a failed write never leaves a half-written file under the final name
// and no file or link already in the folder is written through.
bool WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& content,
                         std::string* error);
