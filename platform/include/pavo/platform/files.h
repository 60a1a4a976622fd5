// Files the library creates and reads back (the backup file) and the files the wizard reads
// (packages, DFU images), with Windows error numbers: every caller maps a failed file call
// the same way.
#pragma once

#include <cstdint>
#include <string_view>

#include "pavo/platform/export.h"
#include "pavo/platform/types.h"

namespace pavo::platform {

// Creates a new file for reading and writing; an existing file is never touched and fails
// with ERROR_FILE_EXISTS (80). On Linux the file is readable and writable by its owner alone
// (0600, whatever the umask): it may hold a terminal's firmware.
PAVO_PLATFORM_API Error create_new_file(std::string_view path, Handle& file);

// Brings the file at `path`, closed by its writer, and its entry in its folder to the disk
// (fsync of both on Linux; FlushFileBuffers on Windows, whose file systems journal the
// folder entry themselves). A file whose bytes must survive a power cut – the backup of the
// terminal's firmware, before the terminal is written – counts as made only after this.
PAVO_PLATFORM_API Error sync_file(std::string_view path);

// Writes all of `size` bytes at the current position.
PAVO_PLATFORM_API Error write_file(Handle file, const void* data, std::uint32_t size,
                                   std::uint32_t& written);

// What a path names, as far as opening it for reading goes.
enum class FileKind { missing, regular, folder, other };

// Opens an existing regular file for reading, without waiting on the way: a FIFO or a device
// is refused at once rather than waited on. A missing file fails with ERROR_FILE_NOT_FOUND
// (2), a path through something that is no folder with ERROR_PATH_NOT_FOUND (3), a folder or
// anything else that is not a regular file with ERROR_ACCESS_DENIED (5); `kind` says which.
PAVO_PLATFORM_API Error open_file_for_reading(std::string_view path, Handle& file, FileKind& kind);

// Reads up to `size` bytes at `offset`; `got` falls short of `size` only at the end of the
// file.
PAVO_PLATFORM_API Error read_file_at(Handle file, std::uint64_t offset, void* data,
                                     std::uint32_t size, std::uint32_t& got);

enum class SeekFrom { begin, end };
PAVO_PLATFORM_API Error seek_file(Handle file, std::int64_t offset, SeekFrom from);
PAVO_PLATFORM_API Error get_file_size(Handle file, std::uint64_t& size);

// A read-only view of the whole file. The view owns its mapping and releases it exactly
// once; `data` is null when mapping failed.
class PAVO_PLATFORM_API FileView {
  public:
    FileView() = default;
    FileView(const FileView&) = delete;
    FileView& operator=(const FileView&) = delete;
    FileView(FileView&& other) noexcept;
    FileView& operator=(FileView&& other) noexcept;
    ~FileView();

    const std::uint8_t* data() const { return data_; }
    std::uint64_t size() const { return size_; }

  private:
    friend Error map_file_read_only(Handle file, FileView& view);
    const std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
    Handle mapping_ = kNoHandle;
};

PAVO_PLATFORM_API Error map_file_read_only(Handle file, FileView& view);

}  // namespace pavo::platform
