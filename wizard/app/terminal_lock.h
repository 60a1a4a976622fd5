// One upgrade per terminal: two wizards writing to the same terminal (two administrators, or
// a script and a person) both fail and leave it half written. The lock is taken before the
// terminal is touched and held until the run ends; a lock whose holder died is free again
// (the operating system drops it with the process). terminal_lock_posix.cpp and
// terminal_lock_win32.cpp.
#pragma once

#include <memory>
#include <string>

namespace pavo::wizard {

// Held while it lives; released exactly once when it goes.
class TerminalLock {
  public:
    virtual ~TerminalLock() = default;
};

struct TerminalLockResult {
    std::unique_ptr<TerminalLock> lock;  // set when the lock is ours
    bool busy = false;                   // another process holds it
    bool bad_serial = false;             // the serial number cannot name a lock
    std::string problem;                 // why not: what happened and what to do
};

// Takes the lock for the terminal with this serial number without waiting. A serial number
// with anything but letters and digits is refused: it becomes part of a file or object name.
TerminalLockResult lock_terminal(const std::string& serial);

}  // namespace pavo::wizard
