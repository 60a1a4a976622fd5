// The subcommands of ppu-tool. Each declares its options on its CLI11 subcommand, then runs
// over what was parsed and returns the process exit code: 0 success, 1 the work failed (the
// reason is on stderr), 2 bad usage.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

struct BuildOptions {
    std::string catalog;
    std::string signKey;
    std::string output;
    std::string contentKeyFile;
    bool unchecked = false;
    std::vector<std::string> images;
};

struct InspectOptions {
    bool json = false;
    std::vector<std::string> packages;
};

// The image options stay texts here: the command reads them itself, so that a bad value is
// named with what the header kind needs. An option that was given has a nonzero count.
struct ImageArguments {
    std::string header;
    std::string layout;
    std::string firmware;
    std::string loader;
    std::string headerWord;
    std::string bcdDevice;
    std::string product;
    std::string vendor;
    std::vector<std::string> files;
    CLI::Option* headerOption = nullptr;
    CLI::Option* layoutOption = nullptr;
    CLI::Option* headerWordOption = nullptr;
    CLI::Option* bcdDeviceOption = nullptr;
    CLI::Option* productOption = nullptr;
    CLI::Option* vendorOption = nullptr;
};

// The synopsis a subcommand's --help starts with and its usage errors repeat.
extern const char kBuildSynopsis[];
extern const char kInspectSynopsis[];
extern const char kImageSynopsis[];
// What the subcommand does, printed by its --help below the synopsis.
extern const char kBuildDescription[];
extern const char kInspectDescription[];
extern const char kImageDescription[];

void AddBuildOptions(CLI::App* command, BuildOptions* options);
void AddInspectOptions(CLI::App* command, InspectOptions* options);
void AddImageOptions(CLI::App* command, ImageArguments* options);

int RunBuildCommand(const BuildOptions& options);
int RunInspectCommand(const InspectOptions& options);
int RunImageCommand(const ImageArguments& options);

// Small helpers the commands share.
bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* content);
// Writes through a temporary file beside `path` (NAME.part-XXXXXX, created exclusively) and
// renames it, so that a failed write never leaves a half-written file under the final name
// and no file or link already in the folder is written through.
bool WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& content,
                         std::string* error);
