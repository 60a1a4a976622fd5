// What velt-510-vita tells a script by its exit status. The README and the man page list
// the same numbers: change them together, never reuse one for another meaning.
#pragma once

namespace pavo::wizard {

enum ExitCode : int {
    kExitVerified = 0,          // the terminal runs the new firmware, checked after the run;
                                // also a --list, --version or --help that worked
    kExitNotUpgraded = 1,       // the upgrade failed, was cancelled, or is not confirmed
    kExitUsage = 2,             // bad command line, or no display for the window
    kExitTerminalNotFound = 3,  // no attached terminal has the serial number given
    kExitPackageRefused = 4,    // the package cannot be opened or does not fit the terminal
    kExitBackupFile = 5,        // the backup file exists already or cannot be created
    kExitTerminalBusy = 6,      // another upgrade of the same terminal is running
};

}  // namespace pavo::wizard
