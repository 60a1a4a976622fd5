// Files through POSIX calls, with the PC's error numbers and handle counting.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pavo/platform/backend.h"
#include "pavo/platform/files.h"

namespace pavo::platform {
namespace {

// The destructor closes the descriptor, so the File is its only owner once made and closing the
// last reference closes the file.
class File final : public HandleObject {
  public:
    explicit File(int fd) : HandleObject(HandleKind::file), fd_(fd) {}
    ~File() override { ::close(fd_); }
    int fd_;
};

// Owns a read-only mapping that the destructor unmaps. A FileView keeps the handle of one, so the
// bytes stay mapped while the view holds it.
class Mapping final : public HandleObject {
  public:
    Mapping(void* address, std::size_t length)
        : HandleObject(HandleKind::file_mapping), address_(address), length_(length) {}
    ~Mapping() override {
        if (address_ != nullptr) {
            ::munmap(address_, length_);
        }
    }
    void* address_;
    std::size_t length_;
};

// Maps errno to the PC's error numbers. ENOENT means a missing folder here, which
// open_file_for_reading turns into file not found. Unlisted values give PAVO_ERROR_GEN_FAILURE.
Error from_errno(int err) {
    switch (err) {
        case EEXIST:
            return PAVO_ERROR_FILE_EXISTS;
        case ENOENT:
            return PAVO_ERROR_PATH_NOT_FOUND;
        case ENOTDIR:
            return PAVO_ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return PAVO_ERROR_ACCESS_DENIED;
        case ENOMEM:
            return PAVO_ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
            return PAVO_ERROR_BAD_PATHNAME;
        case EBADF:
            return PAVO_ERROR_INVALID_HANDLE;
        case ENOSPC:
            return 112;  // ERROR_DISK_FULL
        default:
            return PAVO_ERROR_GEN_FAILURE;
    }
}

Error fail(Error error) {
    set_last_error(error);
    return error;
}

std::shared_ptr<File> find_file(Handle handle) {
    return std::static_pointer_cast<File>(lookup_handle(handle, HandleKind::file));
}

}  // namespace

Error Backend::create_new_file(std::string_view path, int& descriptor) {
    std::string name(path);
    // With O_EXCL, an existing name fails with PAVO_ERROR_FILE_EXISTS instead of being truncated.
    // The new file gets mode 0600.
    descriptor = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        return from_errno(errno);
    }
    // The umask only takes bits away, and one of 0177 or more would leave the owner unable
    // to write or read back: the mode is set as meant, not as the umask leaves it.
    if (::fchmod(descriptor, 0600) != 0) {
        // errno is saved before close and unlink can change it.
        const int err = errno;
        ::close(descriptor);
        ::unlink(name.c_str());  // created just now by this call (O_EXCL), and empty
        descriptor = -1;
        return from_errno(err);
    }
    return PAVO_ERROR_SUCCESS;
}

Error create_new_file(std::string_view path, Handle& file) {
    file = kNoHandle;
    int fd = -1;
    if (Error error = backend()->create_new_file(path, fd); error != PAVO_ERROR_SUCCESS) {
        return fail(error);
    }
    // The File takes over the descriptor. When the backend fails, file stays kNoHandle.
    file = insert_handle(std::make_shared<File>(fd));
    return PAVO_ERROR_SUCCESS;
}

Error write_file(Handle handle, const void* data, std::uint32_t size, std::uint32_t& written) {
    written = 0;
    auto file = find_file(handle);
    if (!file) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // write may take fewer bytes than asked, so the loop resumes at written and retries on EINTR.
    // On an error, written holds the bytes that got through.
    while (written < size) {
        ssize_t n = ::write(file->fd_, bytes + written, size - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(from_errno(errno));
        }
        written += static_cast<std::uint32_t>(n);
    }
    return PAVO_ERROR_SUCCESS;
}

Error open_file_for_reading(std::string_view path, Handle& file, FileKind& kind) {
    file = kNoHandle;
    kind = FileKind::missing;
    const std::string name(path);
    // O_NONBLOCK keeps the open from blocking on a FIFO. It is cleared once the file is known to
    // be regular.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // Opening, unlike creating, meets a missing file rather than a missing folder.
        return fail(err == ENOENT ? PAVO_ERROR_FILE_NOT_FOUND : from_errno(err));
    }
    // The descriptor is wrapped before any check, so the File closes it on each failure path
    // below.
    auto opened = std::make_shared<File>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return fail(from_errno(errno));
    }
    // A folder or other non-regular file is refused with access denied, but kind tells the caller
    // which it was.
    if (!S_ISREG(info.st_mode)) {
        kind = S_ISDIR(info.st_mode) ? FileKind::folder : FileKind::other;
        return fail(PAVO_ERROR_ACCESS_DENIED);
    }
    kind = FileKind::regular;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(from_errno(errno));
    }
    file = insert_handle(std::move(opened));
    return PAVO_ERROR_SUCCESS;
}

Error read_file_at(Handle handle, std::uint64_t offset, void* data, std::uint32_t size,
                   std::uint32_t& got) {
    got = 0;
    auto file = find_file(handle);
    if (!file) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    auto* bytes = static_cast<std::uint8_t*>(data);
    // pread leaves the file position alone. The loop stops at size bytes or at end of file, so
    // asking 10 bytes at offset 95 of a 100-byte file succeeds with got 5.
    while (got < size) {
        const ssize_t n =
            ::pread(file->fd_, bytes + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(from_errno(errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::uint32_t>(n);
    }
    return PAVO_ERROR_SUCCESS;
}

Error seek_file(Handle handle, std::int64_t offset, SeekFrom from) {
    auto file = find_file(handle);
    if (!file) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    // Any from other than begin seeks from the end.
    if (::lseek(file->fd_, offset, from == SeekFrom::begin ? SEEK_SET : SEEK_END) < 0) {
        return fail(from_errno(errno));
    }
    return PAVO_ERROR_SUCCESS;
}

Error get_file_size(Handle handle, std::uint64_t& size) {
    size = 0;
    auto file = find_file(handle);
    if (!file) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    struct stat info {};
    if (::fstat(file->fd_, &info) != 0) {
        return fail(from_errno(errno));
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return PAVO_ERROR_SUCCESS;
}

Error map_file_read_only(Handle handle, FileView& view) {
    // The view is reset first, which closes any mapping it held, so a failure leaves it empty.
    view = FileView();
    auto file = find_file(handle);
    if (!file) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    std::uint64_t size = 0;
    if (Error error = get_file_size(handle, size); error != PAVO_ERROR_SUCCESS) {
        return error;
    }
    if (size == 0) {
        return fail(PAVO_ERROR_FILE_INVALID);  // the PC cannot map an empty file either
    }
    // The view reads the file's pages directly, without a copy, and the mapping outlives the
    // File's descriptor being closed.
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file->fd_, 0);
    if (address == MAP_FAILED) {
        return fail(from_errno(errno));
    }
    // The mapping becomes a handle owned by the view, which closes it in its destructor or on
    // move-assignment.
    view.mapping_ = insert_handle(std::make_shared<Mapping>(address, size));
    view.data_ = static_cast<const std::uint8_t*>(address);
    view.size_ = size;
    return PAVO_ERROR_SUCCESS;
}

}  // namespace pavo::platform
