/*
 * Takes an exclusive, non-waiting flock on a lock file named after the serial number, so a second
 * process asking for the same terminal is told it is busy instead of waiting. lock_terminal checks
 * the serial, gets a folder from lock_folder (a test folder, else the shared folder under
 * /run/lock, else one under XDG_RUNTIME_DIR), and opens the file through a Descriptor that closes
 * it on every early return. Only after the flock is held does it write its own pid, which
 * holder_of reads back for another process's busy message. The descriptor then moves into a
 * FileLock, whose destructor closes it and so drops the flock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "app/terminal_lock.h"
#include "pavo/environment.h"
#include "pavo/text_case.h"

namespace pavo::wizard {

namespace {

// Used both for the shared folder and the per-user runtime folder, and named in the problem text
// that tells the administrator what to create.
constexpr const char* kFolderName = "velt-firmware-upgrade";

class FileLock final : public TerminalLock {
  public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock() override { ::close(fd_); }  // closing drops the flock
    // Copies are deleted so the descriptor has one owner and is closed once.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_;
};

// The descriptor of a lock file not (yet) ours.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Hands the descriptor on and leaves -1 behind, so the destructor no longer closes it;
    // lock_terminal calls this only once the flock is held.
    int release() {
        const int taken = fd;
        fd = -1;
        return taken;
    }
};

// A folder counts only if stat shows a directory and the caller may both create entries (write)
// and reach them (search); a missing path or a plain file gives false.
bool writable_folder(const std::string& folder) {
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// The shared folder every user's wizard sees, made like /run/lock itself (sticky, writable by
// all) where it is missing; else the user's own runtime folder.
std::string lock_folder(std::string& tried) {
    // With PAVO_LOCK_DIR set, only that folder is tried: no fallback to the shared or runtime
    // folders. `tried` collects the folders named in the problem text.
    if (const char* test_folder = pavo::environment_setting("PAVO_LOCK_DIR")) {
        tried = test_folder;
        ::mkdir(test_folder, 0700);  // a test's own fresh folder
        return writable_folder(test_folder) ? std::string(test_folder) : std::string();
    }
    const std::string shared = std::string("/run/lock/") + kFolderName;
    // mkdir fails on an existing folder, so chmod is skipped and an existing folder keeps whatever
    // mode it has.
    if (::mkdir(shared.c_str(), 01777) == 0) {
        ::chmod(shared.c_str(), 01777);  // the umask took bits mkdir was given
    }
    tried = shared;
    if (writable_folder(shared)) {
        return shared;
    }
    // Only an absolute runtime path is used; for example XDG_RUNTIME_DIR=/run/user/1000 gives
    // /run/user/1000/ followed by the folder name.
    if (const char* runtime = pavo::environment_setting("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/') {
        const std::string own = std::string(runtime) + "/" + kFolderName;
        ::mkdir(own.c_str(), 0700);
        // `tried` becomes "<shared> and <own>" so the problem text names both folders.
        tried += " and " + own;
        if (writable_folder(own)) {
            return own;
        }
    }
    // An empty result means no usable folder; lock_terminal then reports `tried`.
    return {};
}

std::string read_first_line(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// "process 1234 (velt-510-vita)" as far as the lock file and /proc tell.
std::string holder_of(int fd) {
    // At most 31 bytes are read and the buffer stays terminated; pread at offset 0 leaves the
    // descriptor's file position alone.
    char buffer[32] = {};
    const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
    std::string pid;
    // Only the leading digits count: "1234\n" gives "1234". A file the holder has not yet written
    // gives "another process".
    for (ssize_t i = 0; i < got && buffer[i] >= '0' && buffer[i] <= '9'; ++i) {
        pid += buffer[i];
    }
    if (pid.empty()) {
        return "another process";
    }
    std::string holder = "process " + pid;
    // /proc/<pid>/comm holds the command name; when the process is gone or unreadable, the
    // parentheses are left out.
    const std::string command = read_first_line("/proc/" + pid + "/comm");
    if (!command.empty()) {
        holder += " (" + command + ")";
    }
    return holder;
}

}  // namespace

TerminalLockResult lock_terminal(const std::string& serial) {
    TerminalLockResult result;
    // Only ASCII letters and digits pass, and an empty serial is refused too, so the serial cannot
    // add a slash or ".." to the path.
    if (serial.empty() ||
        serial.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                 "abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
        result.problem = "The serial number \"" + serial +
                         "\" holds characters other than letters and digits. Give it as "
                         "--list shows it.";
        result.bad_serial = true;
        return result;
    }
    std::string tried;
    const std::string folder = lock_folder(tried);
    if (folder.empty()) {
        result.problem = "No folder to hold the terminal's lock can be written (" + tried +
                         "). Ask the administrator to create /run/lock/" + kFolderName +
                         " with mode 1777, or set XDG_RUNTIME_DIR.";
        return result;
    }
    // Upper-casing makes "ab12" and "AB12" the same lock file, AB12.lock.
    const std::string path = folder + "/" + pavo::to_upper(serial) + ".lock";
    Descriptor file;
    // O_CREAT makes the file on first use; O_NOFOLLOW makes open fail on a symbolic link;
    // O_CLOEXEC keeps programs started later from inheriting the descriptor and with it the flock.
    // Mode 0644 lets other users read the holder's pid.
    file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file.fd < 0) {
        result.problem = "The lock file " + path + " cannot be opened (" + std::strerror(errno) +
                         "). Remove it if it is not a regular file.";
        return result;
    }
    int taken = 0;
    // Retried only when a signal interrupted the call; LOCK_NB means it never waits for the
    // holder.
    do {
        taken = ::flock(file.fd, LOCK_EX | LOCK_NB);
    } while (taken != 0 && errno == EINTR);
    if (taken != 0) {
        // EWOULDBLOCK means another open of the file holds the flock, even one made by this same
        // process.
        if (errno == EWOULDBLOCK) {
            result.busy = true;
            result.problem = "The terminal " + serial +
                             " is busy: another upgrade of it is running (" + holder_of(file.fd) +
                             "). Wait until it has ended, then try again.";
        } else {
            result.problem =
                "The lock file " + path + " cannot be locked (" + std::strerror(errno) + ").";
        }
        return result;
    }
    // Written only once the lock is ours: whoever reads it while locked sees the holder.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first leaves only this pid in the file, not the tail of an earlier holder's
    // longer one.
    if (::ftruncate(file.fd, 0) != 0 ||
        ::pwrite(file.fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // The lock holds all the same; only the name of its holder is missing.
    }
    result.lock = std::make_unique<FileLock>(file.release());
    return result;
}

}  // namespace pavo::wizard
