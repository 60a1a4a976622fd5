#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace {
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};
}  // namespace

bool read_whole_file(const std::string& path, std::vector<unsigned char>* content,
                     std::string* error) {
    // Opened without waiting and judged by the descriptor: a FIFO or a device named here
    // would otherwise hold the tool past Ctrl-C.
    const Descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat info {};
    if (file.fd < 0 || fstat(file.fd, &info) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = "not a regular file (it is a pipe, a device, a folder or a socket)";
        return false;
    }
    content->clear();
    unsigned char buffer[65536];
    for (;;) {
        const ssize_t got = read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = std::strerror(errno);
            return false;
        }
        if (got == 0) {
            return true;
        }
        content->insert(content->end(), buffer, buffer + got);
    }
}

namespace {

// The temporary file of one write: removed again unless it was renamed into place.
struct TemporaryFile {
    std::string path;
    int fd = -1;
    bool kept = false;
    ~TemporaryFile() {
        if (fd >= 0) {
            close(fd);
        }
        if (!path.empty() && !kept) {
            unlink(path.c_str());
        }
    }
};

// Writes all of `content` to `fd`; false with errno set on failure.
bool WriteAll(int fd, const std::vector<unsigned char>& content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t written = write(fd, content.data() + done, content.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::vector<unsigned char>& content,
                         std::string* error) {
    // A name of its own, created exclusively beside the output: whatever already lies at a
    // name an attacker could guess, a link included, is never opened, let alone truncated.
    TemporaryFile temporary;
    std::string pattern = path + ".part-XXXXXX";
    temporary.fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (temporary.fd < 0) {
        *error = "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    temporary.path = pattern;
    // mkostemp makes the file private; the package gets the permissions a plain create gives.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(temporary.fd, 0666 & ~mask) != 0 || !WriteAll(temporary.fd, content) ||
        fsync(temporary.fd) != 0) {
        *error = "cannot write " + temporary.path + ": " + std::strerror(errno);
        return false;
    }
    const int fd = temporary.fd;
    temporary.fd = -1;
    if (close(fd) != 0) {
        *error = "cannot write " + temporary.path + ": " + std::strerror(errno);
        return false;
    }
    if (std::rename(temporary.path.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + temporary.path + " to " + path + ": " + std::strerror(errno);
        return false;
    }
    temporary.kept = true;
    return true;
}
