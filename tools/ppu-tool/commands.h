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
    std::string sign_key;
    std::string output;
    std::string content_key_file;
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
    std::string header_word;
    std::string bcdDevice;
    std::string product;
    std::string vendor;
    std::vector<std::string> files;
    CLI::Option* header_option = nullptr;
    CLI::Option* layout_option = nullptr;
    CLI::Option* header_word_option = nullptr;
    CLI::Option* bcd_device_option = nullptr;
    CLI::Option* product_option = nullptr;
    CLI::Option* vendor_option = nullptr;
};

// The synopsis a subcommand's --help starts with and its usage errors repeat.
extern const char kBuildSynopsis[];
extern const char kInspectSynopsis[];
extern const char kImageSynopsis[];
// What the subcommand does, printed by its --help below the synopsis.
extern const char kBuildDescription[];
extern const char kInspectDescription[];
extern const char kImageDescription[];

void add_build_options(CLI::App* command, BuildOptions* options);
void add_inspect_options(CLI::App* command, InspectOptions* options);
void add_image_options(CLI::App* command, ImageArguments* options);

int run_build_command(const BuildOptions& options);
int run_inspect_command(const InspectOptions& options);
int run_image_command(const ImageArguments& options);

// Small helpers the commands share.
// Reads a regular file whole; anything else (a FIFO, a device, a folder) is refused at once.
// `error` says why it failed.
bool read_whole_file(const std::string& path, std::vector<unsigned char>* content,
                     std::string* error);
// Writes through a temporary file beside `path` (NAME.part-XXXXXX, created exclusively) and
// renames it, so that a failed write never leaves a half-written file under the final name
// and no file or link already in the folder is written through.
bool WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& content,
                         std::string* error);
