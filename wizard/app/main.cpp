// velt-510-vita: the firmware-upgrade wizard for VELT terminals. In a window by default;
// with --headless on the console, for SSH sessions and automated runs.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "app/pavo_upgrade_app.h"
#include "app/start_settings.h"
#include "console/console_wizard.h"
#ifdef PAVO_HAVE_QT_WINDOW
#include "qt/qt_host.h"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: velt-510-vita                      the wizard in its window\n"
    "       velt-510-vita --headless --serial SERIAL --package FILE.ppu [--backup FILE.bak] "
    "[--yes]\n"
    "  --serial   the terminal's serial number as the terminal list shows it\n"
    "  --package  the upgrade package to download\n"
    "  --backup   read the terminal's present firmware into this new file first\n"
    "  --yes      answer the start-up questions with OK\n";

int usage_error(const std::string& message) {
    std::cerr << "velt-510-vita: " << message << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool headless = false;
    pavo::wizard::ConsoleArguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&](std::string& target) {
            if (i + 1 >= argc) {
                return false;
            }
            target = argv[++i];
            return true;
        };
        if (option == "--headless") {
            headless = true;
        } else if (option == "--yes") {
            arguments.yes = true;
        } else if (option == "--serial") {
            if (!value(arguments.serial)) {
                return usage_error("--serial needs the terminal's serial number.");
            }
        } else if (option == "--package") {
            if (!value(arguments.package)) {
                return usage_error("--package needs the path of a .ppu file.");
            }
        } else if (option == "--backup") {
            if (!value(arguments.backup)) {
                return usage_error("--backup needs the path of the backup file to create.");
            }
        } else if (option == "--help" || option == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (!headless) {
            continue;  // the window's toolkit may take options of its own
        } else {
            return usage_error("unknown option " + option + ".");
        }
    }

    pavo::wizard::anchor_path_settings();
    pavo::wizard::CPavoUpgradeApp app;
    if (headless) {
        if (arguments.serial.empty() || arguments.package.empty()) {
            return usage_error("--headless needs --serial and --package.");
        }
        return pavo::wizard::run_console_wizard(app, arguments, std::cout, isatty(1) != 0);
    }
#ifdef PAVO_HAVE_QT_WINDOW
    return run_qt_window(app, argc, argv);
#else
    return usage_error("this build has no window; run it with --headless.");
#endif
}
