// The wizard run from the command line: the same dialog as in the window, with the
// console playing the user - it selects the terminal, picks the package as Search would,
// names the backup when asked for one and presses Next where a user would.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "pavo/worker_limits.h"

namespace pavo::wizard {

class CPavoUpgradeApp;

// How long one download's worker can run by its own limits: the detach (wDetachTimeOut is at
// most 65535 ms), the waits for the terminal in DFU mode, the busy and manifestation waits
// (each sum may be passed by one more poll wait), the restart and the two removal checks.
inline constexpr std::chrono::milliseconds kLongestWorkerWaits{
    std::chrono::milliseconds(0xFFFF + PAVO_LEAVE_BUS_EXTRA_MS) +
    std::chrono::milliseconds(std::uint64_t{PAVO_ARRIVAL_ATTEMPTS} * PAVO_ARRIVAL_WAIT_MS) +
    std::chrono::milliseconds(std::uint64_t{PAVO_MAX_BUSY_SUM_MS} + PAVO_MAX_POLL_WAIT_MS) +
    std::chrono::milliseconds(std::uint64_t{PAVO_MAX_MANIFEST_SUM_MS} + PAVO_MAX_POLL_WAIT_MS) +
    std::chrono::milliseconds(PAVO_RESTART_WAIT_MS) +
    std::chrono::milliseconds(2 * PAVO_REMOVAL_CHECK_MS)};
// Beyond those waits: the administrator's PIN entry on the keypad, the transfers themselves
// and the dialog's checks of the terminal afterwards.
inline constexpr std::chrono::milliseconds kRunMargin = std::chrono::minutes(30);
// The console gives up on a run only after this, and never while the worker still runs.
inline constexpr std::chrono::milliseconds kConsoleRunLimit = kLongestWorkerWaits + kRunMargin;

// Set from a SIGINT or SIGTERM handler; the console takes it like a press of Cancel. While
// a download runs the dialog refuses that and says why, so the run goes on to its end.
void RequestConsoleCancel();

// The exit status of a run that did not end verified, from what its start gave: a start
// refused for the package or the backup file is the package's or the file's fault, not
// the terminal's, and a script learns which.
int NotVerifiedExitCode(std::uint32_t start_result, bool backup_named);

struct ConsoleArguments {
    std::string serial;   // the terminal to upgrade
    std::string package;  // the .ppu file; empty when a chain file names the packages
    std::string chain;    // the chain file (PavoUpgrade.ini's form) to run; empty: none
    std::string backup;   // empty: no backup
    bool yes = false;     // answer the start-up questions with OK
    // How long the run may take before the console gives up on it (tests shorten it).
    std::chrono::milliseconds run_limit = kConsoleRunLimit;
};

// What a console run ended with: the exit status (app/exit_codes.h) and, unless it was
// verified, what happened and what to do.
struct ConsoleOutcome {
    int exitCode = 0;
    std::string message;
    // The packages whose images were written to the terminal, in order (full paths).
    std::vector<std::string> written;
};

// kExitVerified only when the run ended verified successful (Finish shown and pressed).
// `out` gets what the user would have seen; the reason of a failure goes to stderr.
int run_console_wizard(CPavoUpgradeApp& app, const ConsoleArguments& arguments, std::ostream& out,
                       bool terminal);
// The same, returning the message too (for the JSON result line).
ConsoleOutcome run_console_wizard_outcome(CPavoUpgradeApp& app, const ConsoleArguments& arguments,
                                          std::ostream& out, bool terminal);

}  // namespace pavo::wizard
