// ppu-tool: makes and checks upgrade packages and DFU images for the maker and for test
// fixtures.
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace {

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
    const char* summary;
};

const Command kCommands[] = {
    {"build", RunBuildCommand, "make a signed .ppu package from a catalog and DFU images"},
    {"inspect", RunInspectCommand, "open a .ppu package as the wizard does and show its contents"},
#ifdef PPU_TOOL_HAS_IMAGE_COMMAND
    {"image", RunImageCommand, "make a DFU image with an image header and the DFU suffix"},
#endif
};

void PrintUsage(std::FILE* out) {
    std::fprintf(out, "usage: ppu-tool COMMAND [ARGUMENTS]\n\ncommands:\n");
    for (const Command& command : kCommands) {
        std::fprintf(out, "  %-8s %s\n", command.name, command.summary);
    }
    std::fprintf(out, "\nRun 'ppu-tool COMMAND --help' for the arguments of a command.\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        PrintUsage(stdout);
        return 0;
    }
    for (const Command& command : kCommands) {
        if (std::strcmp(argv[1], command.name) == 0) {
            return command.run(argc - 2, argv + 2);
        }
    }
    std::fprintf(stderr, "ppu-tool: unknown command '%s'\n\n", argv[1]);
    PrintUsage(stderr);
    return 2;
}
