// Files through the Win32 API, with the system's own error numbers and handle counting.
// A file is a C runtime descriptor over the Windows file handle (the backend interface
// hands descriptors out); reads, writes and mappings use the handle itself.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <string>

#include "pavo/platform/backend.h"
#include "pavo/platform/files.h"
#include "win32_text.h"

namespace pavo::platform {
namespace {

// Owns a C runtime descriptor and closes it when the last reference goes. A File therefore stays
// open while any pointer from find_file is held, even if its handle is closed meanwhile.
class File final : public HandleObject {
  public:
    explicit File(int fd) : HandleObject(HandleKind::file), fd_(fd) {}
    ~File() override { ::_close(fd_); }  // closes the Windows handle too
    // The handle still belongs to the descriptor: use it for I/O, never close it.
    HANDLE handle() const { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)); }
    int fd_;
};

class Mapping final : public HandleObject {
  public:
    // Takes ownership of both the section and its view. The destructor unmaps the view before
    // closing the section that backs it.
    Mapping(HANDLE section, const void* address)
        : HandleObject(HandleKind::file_mapping), section_(section), address_(address) {}
    ~Mapping() override {
        UnmapViewOfFile(address_);
        CloseHandle(section_);
    }
    HANDLE section_;
    const void* address_;
};

// Records the error in the thread's last error and passes it on, so callers can return it in one
// step.
Error fail(Error error) {
    set_last_error(error);
    return error;
}

// Must run right after the failing call, before anything else can change the thread's last error.
Error system_error() {
    return static_cast<Error>(GetLastError());
}

// Null for an unknown handle or one of another kind, e.g. a mapping handle passed to read_file_at.
std::shared_ptr<File> find_file(Handle handle) {
    return std::static_pointer_cast<File>(lookup_handle(handle, HandleKind::file));
}

}  // namespace

// Share mode 0 keeps out other opens while this handle lives. CREATE_NEW fails with the system's
// error when the path already exists. Errors are returned without being recorded; the caller
// records them.
Error Backend::create_new_file(std::string_view path, int& descriptor) {
    descriptor = -1;
    const std::wstring name = wide_text(path);
    if (name.empty()) {
        return PAVO_ERROR_BAD_PATHNAME;
    }
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return system_error();
    }
    // Once this succeeds the descriptor owns the handle; when it fails the handle is still ours,
    // hence the CloseHandle.
    descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(file);
        return 4;  // ERROR_TOO_MANY_OPEN_FILES: the C runtime's table is full
    }
    return PAVO_ERROR_SUCCESS;
}

Error create_new_file(std::string_view path, Handle& file) {
    file = kNoHandle;
    int fd = -1;
    if (Error error = backend()->create_new_file(path, fd); error != PAVO_ERROR_SUCCESS) {
        return fail(error);
    }
    // The caller gets a handle only after every step succeeded; on failure it stays kNoHandle.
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
    // WriteFile may write less than asked, so the rest is retried. written keeps the progress even
    // when an error is returned, e.g. 10 bytes as 6 then 4.
    while (written < size) {
        DWORD n = 0;
        if (!WriteFile(file->handle(), bytes + written, size - written, &n, nullptr)) {
            return fail(system_error());
        }
        if (n == 0) {
            return fail(PAVO_ERROR_GEN_FAILURE);  // a write that makes no progress
        }
        written += n;
    }
    return PAVO_ERROR_SUCCESS;
}

Error open_file_for_reading(std::string_view path, Handle& file, FileKind& kind) {
    file = kNoHandle;
    kind = FileKind::missing;
    const std::wstring name = wide_text(path);
    if (name.empty()) {
        return fail(PAVO_ERROR_FILE_NOT_FOUND);
    }
    // Judged by the handle once it is open, so that nothing can take the file's place between
    // a look and the open; a folder cannot be opened this way and is only named afterwards.
    HANDLE opened = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        // Taken before GetFileAttributesW, which may replace the thread's last error.
        const Error error = system_error();
        const DWORD attributes = GetFileAttributesW(name.c_str());
        // This open fails on a folder, so the attributes tell a folder from a missing or locked
        // file. Other failures return the open's own error with kind left as missing.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            kind = FileKind::folder;
            return fail(PAVO_ERROR_ACCESS_DENIED);
        }
        return fail(error);
    }
    // A pipe or a device (CON, COM1) would make a read wait for a writer.
    if (GetFileType(opened) != FILE_TYPE_DISK) {
        CloseHandle(opened);
        kind = FileKind::other;
        return fail(PAVO_ERROR_ACCESS_DENIED);
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(opened), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(opened);
        return fail(4);  // ERROR_TOO_MANY_OPEN_FILES: the C runtime's table is full
    }
    kind = FileKind::regular;
    file = insert_handle(std::make_shared<File>(fd));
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
    // Short reads continue at the advanced offset. ERROR_HANDLE_EOF or a zero-byte read ends the
    // loop with success, so got below size means the end of the file was reached.
    while (got < size) {
        OVERLAPPED at{};
        // The 64-bit position is split into halves, e.g. 0x100000010 gives Offset 0x10 and
        // OffsetHigh 1.
        at.Offset = static_cast<DWORD>(offset + got);
        at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
        DWORD n = 0;
        if (!ReadFile(file->handle(), bytes + got, size - got, &n, &at)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) {
                break;
            }
            return fail(static_cast<Error>(error));
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    return PAVO_ERROR_SUCCESS;
}

Error seek_file(Handle handle, std::int64_t offset, SeekFrom from) {
    auto file = find_file(handle);
    if (!file) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    // Any value other than SeekFrom::begin counts from the end, where a negative offset moves
    // back.
    if (!SetFilePointerEx(file->handle(), distance, nullptr,
                          from == SeekFrom::begin ? FILE_BEGIN : FILE_END)) {
        return fail(system_error());
    }
    return PAVO_ERROR_SUCCESS;
}

Error get_file_size(Handle handle, std::uint64_t& size) {
    // Stays 0 on any failure.
    size = 0;
    auto file = find_file(handle);
    if (!file) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(file->handle(), &length)) {
        return fail(system_error());
    }
    size = static_cast<std::uint64_t>(length.QuadPart);
    return PAVO_ERROR_SUCCESS;
}

Error map_file_read_only(Handle handle, FileView& view) {
    // Reset first so any failure leaves an empty view.
    view = FileView();
    auto file = find_file(handle);
    if (!file) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    std::uint64_t size = 0;
    // That error has already been recorded by fail, so it is returned as is.
    if (Error error = get_file_size(handle, size); error != PAVO_ERROR_SUCCESS) {
        return error;
    }
    if (size == 0) {
        return fail(PAVO_ERROR_FILE_INVALID);  // an empty file cannot be mapped
    }
    // Sizes of zero map the whole file, read-only, at its present length.
    HANDLE section = CreateFileMappingW(file->handle(), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (section == nullptr) {
        return fail(system_error());
    }
    const void* address = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
    if (address == nullptr) {
        const Error error = system_error();
        CloseHandle(section);
        return fail(error);
    }
    // From here the mapping handle owns the section and the view: data_ stays valid only until
    // that handle is closed.
    view.mapping_ = insert_handle(std::make_shared<Mapping>(section, address));
    view.data_ = static_cast<const std::uint8_t*>(address);
    view.size_ = size;
    return PAVO_ERROR_SUCCESS;
}

}  // namespace pavo::platform
