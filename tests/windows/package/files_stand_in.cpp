// Opening and reading an existing file, for the package tests of the Windows build while the
// platform layer's Win32 files (platform/core/files_win32.cpp) cannot open a file for reading
// yet. Linked into the test programs only, and only while that file lacks the calls
// (tests/windows/package/CMakeLists.txt looks): the programs' own definitions come before the
// platform DLL's. The meanings are those of pavo/platform/files.h.
#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "pavo/platform/backend.h"
#include "pavo/platform/files.h"
#include "pavo/win_errors.h"

namespace pavo::platform {
namespace {

// Holds one Win32 file handle in the layer's handle table under HandleKind::file and closes it
// when the object is destroyed. Copying is deleted so the handle can never be closed twice.
class OpenedFile final : public HandleObject {
  public:
    explicit OpenedFile(HANDLE handle) : HandleObject(HandleKind::file), handle_(handle) {}
    ~OpenedFile() override { CloseHandle(handle_); }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    HANDLE handle_;
};

// Converts in two passes: the first call only measures the UTF-16 length, the second fills a
// string of exactly that length. MB_ERR_INVALID_CHARS makes invalid UTF-8 fail the measuring call,
// so the result is empty, just as for empty input.
std::wstring wide(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring result(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        result.data(), length);
    return result;
}

// Gives null for an unknown handle, and also for one whose entry is not an OpenedFile, because
// dynamic_pointer_cast yields null on a type mismatch.
std::shared_ptr<OpenedFile> find(Handle handle) {
    return std::dynamic_pointer_cast<OpenedFile>(lookup_handle(handle, HandleKind::file));
}

}  // namespace

// Both outputs are reset first, so every failure leaves kNoHandle and FileKind::missing unless a
// later step sets a kind. A path that is empty or is not valid UTF-8 becomes an empty wide name
// and is reported as PAVO_ERROR_FILE_NOT_FOUND.
Error open_file_for_reading(std::string_view path, Handle& file, FileKind& kind) {
    file = kNoHandle;
    kind = FileKind::missing;
    const std::wstring name = wide(path);
    if (name.empty()) {
        return PAVO_ERROR_FILE_NOT_FOUND;
    }
    // Folders are sorted out before CreateFileW and reported with their kind. If the attributes
    // cannot be read, the code goes on to CreateFileW, and its error code is returned unchanged.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        kind = FileKind::folder;
        return PAVO_ERROR_ACCESS_DENIED;
    }
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return static_cast<Error>(GetLastError());
    }
    // Pipes, consoles and devices can also be opened by name. They are closed again at once and
    // rejected as FileKind::other, so only disk files get a Handle.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        kind = FileKind::other;
        return PAVO_ERROR_ACCESS_DENIED;
    }
    kind = FileKind::regular;
    file = insert_handle(std::make_shared<OpenedFile>(handle));
    return PAVO_ERROR_SUCCESS;
}

// Reads in a loop until size bytes have arrived or the file ends, and returns success with a short
// count at the end. Example: a 10-byte file read at offset 6 with size 8 gives got = 4.
Error read_file_at(Handle handle, std::uint64_t offset, void* data, std::uint32_t size,
                   std::uint32_t& got) {
    got = 0;
    const auto file = find(handle);
    if (!file) {
        return PAVO_ERROR_INVALID_HANDLE;
    }
    auto* bytes = static_cast<std::uint8_t*>(data);
    while (got < size) {
        OVERLAPPED at{};
        // Each read names its own 64-bit position through OVERLAPPED, split into low and high
        // halves, so no shared file pointer is moved or relied on.
        at.Offset = static_cast<DWORD>(offset + got);
        at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
        DWORD n = 0;
        if (!::ReadFile(file->handle_, bytes + got, size - got, &n, &at)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) {
                break;
            }
            return static_cast<Error>(error);
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    return PAVO_ERROR_SUCCESS;
}

// size stays 0 for an unknown handle or when GetFileSizeEx fails.
Error get_file_size(Handle handle, std::uint64_t& size) {
    size = 0;
    const auto file = find(handle);
    if (!file) {
        return PAVO_ERROR_INVALID_HANDLE;
    }
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(file->handle_, &length)) {
        return static_cast<Error>(GetLastError());
    }
    size = static_cast<std::uint64_t>(length.QuadPart);
    return PAVO_ERROR_SUCCESS;
}

}  // namespace pavo::platform
