// The wizard run from the command line: the same dialog as in the window, with the
// console playing the user - it selects the terminal, picks the package as Search would,
// names the backup when asked for one and presses Next where a user would.
#pragma once

#include <ostream>
#include <string>

namespace pavo::wizard {

class CPavoUpgradeApp;

struct ConsoleArguments {
    std::string serial;   // the terminal to upgrade
    std::string package;  // the .ppu file
    std::string backup;   // empty: no backup
    bool yes = false;     // answer the start-up questions with OK
};

// 0 only when the run ended verified successful (Finish shown and pressed); 1 otherwise,
// after printing what the user would have seen.
int run_console_wizard(CPavoUpgradeApp& app, const ConsoleArguments& arguments, std::ostream& out,
                       bool terminal);

}  // namespace pavo::wizard
