// Bringing a finished file to the disk: the default of Backend::sync_file and the public
// call, for both systems. A file is synced by its path once its writer has closed it, since
// Windows lets no second handle open a file created without sharing.
#ifdef _WIN32
#include <windows.h>

#include "win32_text.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#endif

#include "pavo/platform/backend.h"
#include "pavo/platform/files.h"

namespace pavo::platform {
namespace {

#ifndef _WIN32
Error sync_error(int err) {
    switch (err) {
        case ENOENT:
            return PAVO_ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return PAVO_ERROR_ACCESS_DENIED;
        case ENOSPC:
            return 112;  // ERROR_DISK_FULL
        default:
            return PAVO_ERROR_GEN_FAILURE;  // EIO and the like: the bytes may not be on disk
    }
}

// fsync of whatever `flags` opens at `path`, without waiting on a FIFO put there meanwhile.
Error sync_path(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return sync_error(errno);
    }
    const int synced = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    return synced == 0 ? PAVO_ERROR_SUCCESS : sync_error(err);
}
#endif

}  // namespace

Error Backend::sync_file(std::string_view path) {
#ifdef _WIN32
    const std::wstring name = wide_text(path);
    if (name.empty()) {
        return PAVO_ERROR_BAD_PATHNAME;
    }
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return static_cast<Error>(GetLastError());
    }
    const BOOL flushed = FlushFileBuffers(file);
    const Error error = flushed ? PAVO_ERROR_SUCCESS : static_cast<Error>(GetLastError());
    CloseHandle(file);
    return error;
#else
    const std::string name(path);
    // The file was created new at this path (no link was followed then, none is now).
    if (Error error = sync_path(name, O_RDONLY | O_NOFOLLOW); error != PAVO_ERROR_SUCCESS) {
        return error;
    }
    // The file's entry in its folder is what finds the bytes after a power cut. The folder
    // may be reached through a link, as the user named it.
    const std::string::size_type slash = name.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : name.substr(0, slash));
    return sync_path(folder, O_RDONLY | O_DIRECTORY);
#endif
}

Error sync_file(std::string_view path) {
    const Error error = backend()->sync_file(path);
    if (error != PAVO_ERROR_SUCCESS) {
        set_last_error(error);
    }
    return error;
}

}  // namespace pavo::platform
