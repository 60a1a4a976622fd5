/*
 * Takes a named Windows mutex per serial number without waiting, so a second wizard for the same
 * terminal is told it is busy. lock_terminal checks the serial, then creates or opens the mutex
 * named from the upper-cased serial, in the Global namespace first and then the Local one, and
 * polls it with a zero timeout. An owned or abandoned mutex moves into a MutexLock, whose
 * destructor releases and closes it; on every other path Handle closes it.
 */
#include <windows.h>

#include <string>

#include "app/terminal_lock.h"
#include "pavo/text_case.h"

namespace pavo::wizard {

namespace {

class MutexLock final : public TerminalLock {
  public:
    explicit MutexLock(HANDLE mutex) : mutex_(mutex) {}
    // ReleaseMutex succeeds only on the thread that owns the mutex, so the lock is to be destroyed
    // on the thread that called lock_terminal.
    ~MutexLock() override {
        ::ReleaseMutex(mutex_);
        ::CloseHandle(mutex_);
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    HANDLE mutex_;
};

struct Handle {
    HANDLE value = nullptr;
    ~Handle() {
        if (value != nullptr) {
            ::CloseHandle(value);
        }
    }
    // Leaves nullptr behind, so the destructor no longer closes the handle once MutexLock owns it.
    HANDLE release() {
        HANDLE taken = value;
        value = nullptr;
        return taken;
    }
};

}  // namespace

TerminalLockResult lock_terminal(const std::string& serial) {
    TerminalLockResult result;
    if (serial.empty() ||
        serial.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                 "abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
        result.problem = "The serial number \"" + serial +
                         "\" holds characters other than letters and digits. Give it as "
                         "--list shows it.";
        result.bad_serial = true;
        return result;
    }
    // Upper-casing makes "ab12" and "AB12" share one mutex name.
    const std::string upper = pavo::to_upper(serial);
    // Global: an administrator in another session of this PC (Remote Desktop) sees the same
    // terminals. Where that namespace is refused, the session's own still keeps two wizards
    // of one user apart.
    Handle mutex;
    for (const wchar_t* scope : {L"Global\\", L"Local\\"}) {
        std::wstring name = std::wstring(scope) + L"velt-firmware-upgrade-" +
                            std::wstring(upper.begin(), upper.end());
        // FALSE: no ownership on creation. Ownership comes only from the wait, so the creator and
        // a process that merely opens an existing mutex take the same path.
        mutex.value = ::CreateMutexW(nullptr, FALSE, name.c_str());
        if (mutex.value != nullptr) {
            break;
        }
    }
    if (mutex.value == nullptr) {
        // GetLastError here gives the code of the Local attempt, the last one made.
        result.problem = "The lock for the terminal " + serial + " cannot be created (error " +
                         std::to_string(::GetLastError()) + ").";
        return result;
    }
    // A zero timeout returns at once; it never waits for another holder.
    const DWORD waited = ::WaitForSingleObject(mutex.value, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        // Abandoned: its holder ended without releasing it, and it is ours now.
        result.lock = std::make_unique<MutexLock>(mutex.release());
        return result;
    }
    // Unlike the flock version, no holder's pid is known here, so the text says "another process".
    if (waited == WAIT_TIMEOUT) {
        result.busy = true;
        result.problem = "The terminal " + serial +
                         " is busy: another upgrade of it is running (another process). Wait "
                         "until it has ended, then try again.";
        return result;
    }
    // Any other wait result, such as WAIT_FAILED.
    result.problem = "The lock for the terminal " + serial + " cannot be taken (error " +
                     std::to_string(::GetLastError()) + ").";
    return result;
}

}  // namespace pavo::wizard
