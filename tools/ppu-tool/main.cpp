// ppu-tool: makes and checks upgrade packages and DFU images for the maker and for test
// fixtures.
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"

namespace {

// A subcommand's help: its synopsis and what it does, then CLI11's usual option lines (the
// shell completion reads those).
class CommandFormatter : public CLI::Formatter {
  public:
    CommandFormatter(const char* synopsis, const char* description)
        : synopsis_(synopsis), description_(description) {}
    std::string make_description(const CLI::App*) const override { return ""; }
    std::string make_usage(const CLI::App*, std::string) const override {
        return std::string(synopsis_) + "\n" + description_ + "\n";
    }

  private:
    const char* synopsis_;
    const char* description_;
};

CLI::App* add_command(CLI::App& cli, const char* name, const char* summary, const char* synopsis,
                      const char* description) {
    CLI::App* command = cli.add_subcommand(name, summary);
    command->formatter(std::make_shared<CommandFormatter>(synopsis, description));
    // Unknown options are named by the tool itself ("unknown option --x"), as before CLI11.
    command->allow_extras();
    command->footer("");
    return command;
}

int usage_error(const CLI::App* command, const char* synopsis, const std::string& message) {
    std::fprintf(stderr, "ppu-tool %s: %s\n\n%s\nRun 'ppu-tool %s --help' for its options.\n",
                 command->get_name().c_str(), message.c_str(), synopsis,
                 command->get_name().c_str());
    return 2;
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
    // An unknown option before the command is the tool's, not the command's: named below.
    cli.allow_extras();
    cli.footer("Run 'ppu-tool COMMAND --help' for the options of a command.");

    BuildOptions build;
    InspectOptions inspect;
    ImageArguments image;
    struct Command {
        CLI::App* app;
        const char* synopsis;
    };
    const std::vector<Command> commands = {
        {add_command(cli, "build", "make a signed .ppu package from a catalog and DFU images",
                     kBuildSynopsis, kBuildDescription),
         kBuildSynopsis},
        {add_command(cli, "inspect", "open a .ppu package as the wizard does and show its contents",
                     kInspectSynopsis, kInspectDescription),
         kInspectSynopsis},
        {add_command(cli, "image", "make a DFU image with an image header and the DFU suffix",
                     kImageSynopsis, kImageDescription),
         kImageSynopsis},
    };
    add_build_options(commands[0].app, &build);
    add_inspect_options(commands[1].app, &inspect);
    add_image_options(commands[2].app, &image);

    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // With a subcommand parsed, this is that subcommand's help.
        std::cout << cli.help();
        return 0;
    } catch (const CLI::CallForVersion& version) {
        std::cout << version.what() << '\n';
        return 0;
    } catch (const CLI::ParseError& error) {
        for (const Command& command : commands) {
            if (command.app->parsed()) {
                return usage_error(command.app, command.synopsis, error.what());
            }
        }
        std::cerr << "ppu-tool: " << error.what() << "\n\n" << cli.help();
        return 2;
    }
    for (const std::string& extra : cli.remaining(false)) {
        std::cerr << "ppu-tool: "
                  << (extra.rfind('-', 0) == 0 ? "unknown option " : "unexpected argument ")
                  << extra << "\nRun 'ppu-tool --help' for the commands.\n";
        return 2;
    }
    for (const Command& command : commands) {
        if (!command.app->parsed()) {
            continue;
        }
        for (const std::string& extra : command.app->remaining()) {
            return usage_error(
                command.app, command.synopsis,
                (extra.rfind('-', 0) == 0 ? "unknown option " : "unexpected argument ") + extra);
        }
        if (command.app == commands[0].app) {
            return run_build_command(build);
        }
        if (command.app == commands[1].app) {
            return run_inspect_command(inspect);
        }
        return run_image_command(image);
    }
    return 2;
}
