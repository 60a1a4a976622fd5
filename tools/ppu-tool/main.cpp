// ppu-tool: makes and checks upgrade packages and DFU images for the maker and for test
// fixtures.
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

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

// "--option=value" becomes "--option" "value": the commands read each option and its value
// as two words.
std::vector<std::string> split_option_values(const std::vector<std::string>& words) {
    std::vector<std::string> split;
    for (const std::string& word : words) {
        const std::size_t equals = word.find('=');
        if (word.rfind("--", 0) == 0 && equals != std::string::npos && equals > 2) {
            split.push_back(word.substr(0, equals));
            split.push_back(word.substr(equals + 1));
        } else {
            split.push_back(word);
        }
    }
    return split;
}

int run_command(const Command& command, const std::vector<std::string>& words) {
    std::vector<std::string> split = split_option_values(words);
    std::vector<char*> argv;
    for (std::string& word : split) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return command.run(static_cast<int>(split.size()), argv.data());
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __linux__
    // Decrypted firmware and the package's content key live in this process's memory: no
    // core dump and no debugger of another user may copy them out.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    CLI::App cli{"ppu-tool: makes and checks VELT upgrade packages (.ppu) and DFU images.",
                 "ppu-tool"};
    cli.set_version_flag("--version", std::string("ppu-tool ") + PAVO_VERSION);
    cli.require_subcommand(1);
    cli.footer("Run 'ppu-tool COMMAND --help' for the arguments of a command.");
    for (const Command& command : kCommands) {
        // Each command reads its own arguments, --help included.
        CLI::App* sub = cli.add_subcommand(command.name, command.summary);
        sub->prefix_command();
        sub->set_help_flag();
    }
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << cli.help();
        return 0;
    } catch (const CLI::CallForVersion& version) {
        std::cout << version.what() << '\n';
        return 0;
    } catch (const CLI::ParseError& error) {
        std::cerr << "ppu-tool: " << error.what() << "\n\n" << cli.help();
        return 2;
    }
    for (const Command& command : kCommands) {
        if (CLI::App* sub = cli.get_subcommand(command.name); sub->parsed()) {
            return run_command(command, sub->remaining());
        }
    }
    return 2;
}
