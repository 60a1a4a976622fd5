// velt-510-vita: the firmware-upgrade wizard for VELT terminals. In a window by default;
// with --headless on the console, for SSH sessions and automated runs; --list shows the
// attached terminals.
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "PavoDFUUpgrade.h"
#include "app/exit_codes.h"
#include "app/pavo_upgrade_app.h"
#include "app/process_setup.h"
#include "app/start_settings.h"
#include "app/terminal_listing.h"
#include "console/console_wizard.h"
#include "printable_text.h"
#include "ui/texts.h"
#ifdef PAVO_HAVE_QT_WINDOW
#include "qt/qt_host.h"
#endif

namespace {

using namespace pavo::wizard;

struct Options {
    bool headless = false;
    bool list = false;
    bool json = false;
    bool verbose = false;
    bool version = false;
    std::string window_package;  // the positional argument: a package for the window
    ConsoleArguments console;
};

int usage_error(const std::string& message) {
    std::cerr << "velt-510-vita: " << message << "\nRun 'velt-510-vita --help' for the options.\n";
    return kExitUsage;
}

// What the combination of options means; empty when it is a usable command line.
std::string check_combination(const Options& options) {
    const ConsoleArguments& console = options.console;
    const bool run_options = !console.serial.empty() || !console.package.empty() ||
                             !console.chain.empty() || !console.backup.empty() || console.yes;
    if (!options.window_package.empty() && (options.headless || options.list)) {
        return "a package named without an option (" + options.window_package +
               ") is for the window; on the console name it with --package.";
    }
    if (options.list && (options.headless || run_options)) {
        return "--list shows the attached terminals and takes no upgrade options; run it alone "
               "(with --json if wanted).";
    }
    if (options.json && !options.list && !options.headless) {
        return "--json needs --list or --headless.";
    }
    if (!options.headless && !options.list && run_options) {
        return "--serial, --package, --chain, --backup and --yes are for a run on the console; "
               "add --headless.";
    }
    if (!console.package.empty() && !console.chain.empty()) {
        return "--package and --chain do not go together: name one package with --package, "
               "or the chain file that names the packages in order with --chain.";
    }
    if (options.headless &&
        (console.serial.empty() || (console.package.empty() && console.chain.empty()))) {
        return "--headless needs --serial and --package (or --chain).";
    }
    if (options.headless && console.serial.size() != PAVO_SERIAL_LENGTH) {
        return "--serial " + console.serial + " cannot be a terminal's serial number: it has " +
               std::to_string(console.serial.size()) + " characters, a serial number has " +
               std::to_string(PAVO_SERIAL_LENGTH) +
               ". Copy it from the terminal's label or from velt-510-vita --list.";
    }
    return {};
}

int run_list(bool json) {
    const auto terminals = ListAttachedTerminals();
    if (json) {
        PrintTerminalJson(std::cout, terminals);
    } else {
        PrintTerminalTable(std::cout, terminals);
    }
    return kExitVerified;
}

int run_headless(const Options& options) {
    catch_cancel_signals();
    CPavoUpgradeApp app;
    const bool terminal = stdout_is_terminal() && !options.json;
    if (!options.json) {
        return run_console_wizard(app, options.console, std::cout, terminal);
    }
    // stdout carries only the result line; the run's transcript goes to stderr.
    const ConsoleOutcome outcome =
        run_console_wizard_outcome(app, options.console, std::cerr, false);
    if (outcome.exitCode != kExitVerified) {
        std::cerr << "velt-510-vita: " << PrintableText(outcome.message) << '\n';
    }
    const auto text_or_null = [](const std::string& text) {
        return text.empty() ? std::string("null") : JsonString(text);
    };
    std::string written = "[";
    for (const std::string& package : outcome.written) {
        written += (written.size() > 1 ? ", " : "") + JsonString(package);
    }
    written += "]";
    std::cout << "{\"serial\": " << JsonString(options.console.serial)
              << ", \"package\": " << text_or_null(options.console.package)
              << ", \"chain\": " << text_or_null(options.console.chain)
              << ", \"written\": " << written
              << ", \"verified\": " << (outcome.exitCode == kExitVerified ? "true" : "false")
              << ", \"exit_code\": " << outcome.exitCode << ", \"message\": "
              << (outcome.message.empty() ? std::string("null") : JsonString(outcome.message))
              << "}\n";
    return outcome.exitCode;
}

#ifdef PAVO_HAVE_QT_WINDOW
// A window needs a display. Qt aborts the process when it finds none; say instead what to
// do. Platforms other than X11 and Wayland (offscreen, vnc, eglfs) bring their own.
bool display_available() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string name = platform != nullptr ? platform : "";
    const auto set = [](const char* variable) {
        const char* value = std::getenv(variable);
        return value != nullptr && *value != '\0';
    };
    if (!name.empty() && name.rfind("xcb", 0) != 0 && name.rfind("wayland", 0) != 0) {
        return true;
    }
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}
#endif

int run_window([[maybe_unused]] const std::string& package) {
#if defined(PAVO_WINDOW_PROGRAM)
    // Started from the Start menu or by a double-click: there is no console to write to.
    show_window_later_notice();
    return kExitUsage;
#elif defined(PAVO_HAVE_QT_WINDOW)
    if (!display_available()) {
        return usage_error(
            "there is no display for the window (DISPLAY and WAYLAND_DISPLAY are not set). "
            "Run it on the desktop, or on the console with --headless --serial SERIAL "
            "--package FILE.ppu.");
    }
    keep_window_past_hangup();
    CPavoUpgradeApp app;
    app.set_given_package(package);
    // Qt sees none of the command line: every option was this program's.
    char name[] = "velt-510-vita";
    char* qt_argv[] = {name, nullptr};
    return run_qt_window(app, 1, qt_argv);
#else
    return usage_error("this build has no window; run it with --headless.");
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __linux__
    // Decrypted firmware and the package's content key live in this process's memory: no
    // core dump and no debugger of another user may copy them out.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    keep_libraries_out_of_working_directory();
    const ConsoleText console_text;
    // CLI11 reads the arguments as the C strings of a main; they are UTF-8 everywhere.
    std::vector<std::string> arguments = program_arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
#ifdef PAVO_WINDOW_PROGRAM
    // Run from cmd.exe, the window program has no console: its output would be lost and
    // cmd.exe would not wait for its exit status. The console program beside it does both.
    if (arguments.size() > 1 && !has_standard_output()) {
        show_window_later_notice();
        return kExitUsage;
    }
#endif
    Options options;
    CLI::App cli{
        "velt-510-vita: upgrades the firmware of VELT eHealth terminals. Without "
        "options it opens the wizard's window.",
        "velt-510-vita"};
    cli.set_version_flag(
        "--version",
        std::string("velt-510-vita ") + PAVO_VERSION + " (" +
            std::string(pavo::wizard::kAboutText.substr(pavo::wizard::kAboutText.find('\n') + 1)) +
            ")");
    cli.footer(
        "Exit status: 0 verified (or --list, --version, --help done), 1 upgrade failed or "
        "cancelled, 2 usage error or no display, 3 terminal not found, 4 package refused, "
        "5 backup file problem, 6 terminal busy (another upgrade of it is running).\nSee "
        "velt-510-vita(1) for the settings (PAVO_*) and examples.");
    cli.add_flag("--headless", options.headless, "run the wizard on the console, without a window");
    cli.add_option("--serial", options.console.serial,
                   "the terminal's serial number (16 characters) as --list shows it");
    cli.add_option("--package", options.console.package, "the upgrade package (.ppu) to download");
    cli.add_option("--chain", options.console.chain,
                   "run the packages this chain file (PavoUpgrade.ini's form) names, in order; "
                   "without it no chain file is read");
    cli.add_option("--backup", options.console.backup,
                   "read the terminal's present firmware into this new file first");
    cli.add_flag("--yes", options.console.yes, "answer the start-up questions with OK");
    cli.add_flag("--list", options.list, "list the attached terminals and end");
    cli.add_flag("--json", options.json,
                 "with --list: the list as JSON; with --headless: a JSON result line on stdout");
    cli.add_flag("-v,--verbose", options.verbose,
                 "trace every device request and reply and every status change on stderr");
    cli.add_option("PACKAGE", options.window_package,
                   "a package (.ppu) for the window: chosen on its package page once the "
                   "terminal is selected");
    try {
        cli.parse(static_cast<int>(arguments.size()), pointers.data());
    } catch (const CLI::CallForHelp&) {
        std::cout << cli.help();
        return kExitVerified;
    } catch (const CLI::CallForVersion& version) {
        std::cout << version.what() << '\n';
        return kExitVerified;
    } catch (const CLI::ParseError& error) {
        return usage_error(error.what());
    }
    if (std::string problem = check_combination(options); !problem.empty()) {
        return usage_error(problem);
    }
    if (options.verbose) {
        write_setting("PAVO_TRACE", "1");  // read by the device layer on its first request
    }
    anchor_path_settings();
    if (options.list) {
        return run_list(options.json);
    }
    if (options.headless) {
        return run_headless(options);
    }
    return run_window(options.window_package);
}
