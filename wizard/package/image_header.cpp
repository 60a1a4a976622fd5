/*
 * Reads version numbers out of firmware images, either held in memory as a PpuMember or read from
 * a file on disk. The first four bytes, read little-endian, form a header word whose generation
 * and layout fields decide where the firmware and loader versions sit: structured layouts hold two
 * 32-bit three-part versions, legacy layouts two 16-bit BCD words. A second path reads the 16-byte
 * trailer at the image's end for bcdDevice and idProduct, then adds the legacy loader word when
 * the layout has one. The file path reads only those bytes with pread and maps errno onto the same
 * error codes.
 */
#include "image_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pavo/result_codes.h"
#include "pavo/win_errors.h"
#include "versions.h"

namespace {

// The trailer is the image's last 16 bytes; an image must be longer than this to be accepted at
// all.
constexpr std::size_t kSuffixLength = 16;
// Offsets counted from the trailer's first byte; both words are little-endian.
constexpr std::size_t kSuffixBcdDevice = 0;
constexpr std::size_t kSuffixIdProduct = 2;
// bcdDevice and idProduct: what this reader needs of the suffix.
constexpr std::size_t kSuffixVersionBytes = 4;

// Little-endian: bytes 0x34, 0x12 give 0x1234. The bytes are promoted to int before the shift, so
// the high byte is kept.
std::uint16_t read_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened to 32 bits before shifting, so the top byte moved by 24 does not overflow a
// signed int.
std::uint32_t read_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Where a legacy header of this layout keeps its loader word; 0 for a layout the loader
// readers do not know.
std::size_t legacy_loader_offset(std::uint32_t header_word) {
    // Only layouts 0 and 1 have a loader word, two bytes after the firmware word; the +2 keeps a
    // real offset above 0, so 0 can mean none.
    switch (LegacyLayout(header_word)) {
        case 0:
            return kLegacyLayout0Firmware + 2;
        case 1:
            return kLegacyLayout1Firmware + 2;
        default:
            return 0;
    }
}

// The loader word is read only from an image that reaches 16 bytes beyond its offset.
bool image_reaches(std::size_t size, std::size_t offset) {
    // Strict comparison: with offset 10, a 26-byte image fails and a 27-byte one passes.
    return size > offset + kSuffixLength;
}

void fill_suffix_versions(const std::uint8_t* suffix, SuffixVersions& versions) {
    versions.bcdDevice = read_le16(suffix + kSuffixBcdDevice);
    versions.idProduct = read_le16(suffix + kSuffixIdProduct);
    // Cleared here so that a caller that finds no loader word is left with 0, not an earlier
    // value.
    versions.loader = 0;
}

std::uint16_t bcd_or_zero(std::uint16_t word) {
    // A word that is not valid BCD is reported as 0, the same value as no loader word at all.
    return IsBcdVersion(word) ? word : 0;
}

// The PC's error number for a failed file call, so that callers see the same codes on
// every platform.
std::uint32_t error_from_errno(int error) {
    // Example: a missing file gives ENOENT and so PAVO_ERROR_FILE_NOT_FOUND; a directory opened as
    // a file (EISDIR) counts as access denied; any unlisted errno becomes the general failure
    // code.
    switch (error) {
        case ENOENT:
            return PAVO_ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return PAVO_ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
            return PAVO_ERROR_ACCESS_DENIED;
        case ENOMEM:
            return PAVO_ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
            return PAVO_ERROR_BAD_PATHNAME;
        default:
            return PAVO_ERROR_GEN_FAILURE;
    }
}

class ReadOnlyFile {
  public:
    // A failed open leaves fd_ negative with errno set, so callers test fd() before reading.
    // Close-on-exec keeps the descriptor out of programs started meanwhile.
    explicit ReadOnlyFile(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }

    // Reads up to `length` bytes at `offset`; the count read, or -1.
    ssize_t read_at(std::uint8_t* buffer, std::size_t length, std::uint64_t offset) const {
        // Loops because pread may return fewer bytes than asked; an interrupted call is retried,
        // and end of file stops early, so a count below `length` means the file ended there.
        std::size_t done = 0;
        while (done < length) {
            ssize_t n =
                ::pread(fd_, buffer + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return -1;
            }
            if (n == 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }

  private:
    int fd_;
};

}  // namespace

int ReadImageHeaderWord(const std::uint8_t* data, std::size_t size, std::uint32_t* word) {
    // Needs at least four bytes; on -1 *word is left untouched.
    if (data == nullptr || word == nullptr || size < 4) {
        return -1;
    }
    *word = read_le32(data);
    return 0;
}

int ReadImageHeaderWord(const PpuMember* image, std::uint32_t* word) {
    if (image == nullptr) {
        return -1;
    }
    return ReadImageHeaderWord(image->data, image->size, word);
}

std::uint32_t ReadImageVersions(const std::uint8_t* data, std::size_t size,
                                std::uint32_t headerWord, ImageVersions* versions) {
    if (data == nullptr || versions == nullptr) {
        return kImageVersionsMissingArgument;
    }
    // Every generation other than the structured one is read as legacy; there layout 0 takes its
    // own offset and every other layout value the layout-1 offset.
    if (HeaderGeneration(headerWord) != kHeaderGenerationStructured) {
        std::size_t offset =
            LegacyLayout(headerWord) == 0 ? kLegacyLayout0Firmware : kLegacyLayout1Firmware;
        // Two 16-bit words: firmware at offset, loader at offset + 2.
        if (size < offset + 4) {
            return UPG_E_FIRMWARE_FORMAT;
        }
        auto firmware = read_le16(data + offset);
        auto loader = read_le16(data + offset + 2);
        versions->firmware = firmware;
        versions->loader = loader;
        versions->firmwareText = BcdVersionText(firmware);
        versions->loaderText = BcdVersionText(loader);
        return UPG_OK;
    }
    std::size_t offset = 0;
    // Structured layouts store the loader first and the firmware four bytes after it, the reverse
    // of the legacy order; an unknown layout is a format error.
    switch (StructuredLayout(headerWord)) {
        case 1:
            offset = kStructuredLayout1Loader;
            break;
        case 2:
            offset = kStructuredLayout2Loader;
            break;
        default:
            return UPG_E_FIRMWARE_FORMAT;
    }
    if (size < offset + 8) {
        return UPG_E_FIRMWARE_FORMAT;
    }
    // Bits above 23 are not part of a three-part version.
    versions->loader = read_le32(data + offset) & kThreePartMask;
    versions->firmware = read_le32(data + offset + 4) & kThreePartMask;
    versions->firmwareText = ThreePartText(versions->firmware);
    versions->loaderText = ThreePartText(versions->loader);
    return UPG_OK;
}

std::uint32_t ReadImageVersions(const PpuMember* image, std::uint32_t headerWord,
                                ImageVersions* versions) {
    if (image == nullptr) {
        return kImageVersionsMissingArgument;
    }
    return ReadImageVersions(image->data, image->size, headerWord, versions);
}

std::uint16_t ReadLegacyLoaderWord(const std::uint8_t* data, std::size_t size,
                                   std::uint32_t headerWord) {
    std::size_t offset = legacy_loader_offset(headerWord);
    // Returns 0 for a null buffer, a layout without a loader word or an image too short; callers
    // cannot tell these from a stored 0.
    if (data == nullptr || offset == 0 || !image_reaches(size, offset)) {
        return 0;
    }
    return read_le16(data + offset);
}

std::uint32_t ReadImageSuffixVersions(const PpuMember* image, SuffixVersions* versions) {
    if (image == nullptr || image->data == nullptr || versions == nullptr ||
        image->size <= kSuffixLength) {
        // An image of 16 bytes or fewer has nothing before its trailer and is rejected.
        return PAVO_ERROR_FILE_INVALID;
    }
    const std::uint8_t* data = image->data;
    std::size_t size = image->size;
    fill_suffix_versions(data + size - kSuffixLength, *versions);
    // Only bcdDevice is checked; idProduct is passed on as read.
    if (!IsBcdVersion(versions->bcdDevice)) {
        return PAVO_ERROR_INVALID_DATA;
    }
    std::uint32_t word = 0;
    // The result is not checked: size already exceeds 16 here, so the four header bytes are
    // present.
    ReadImageHeaderWord(data, size, &word);
    versions->loader = bcd_or_zero(ReadLegacyLoaderWord(data, size, word));
    return UPG_OK;
}

std::uint32_t ReadImageSuffixVersionsFromFile(const char* path, SuffixVersions* versions) {
    if (path == nullptr || versions == nullptr) {
        return PAVO_ERROR_FILE_INVALID;
    }
    ReadOnlyFile file(path);
    if (file.fd() < 0) {
        return error_from_errno(errno);
    }
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) {
        return error_from_errno(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        // A directory, device or pipe is refused as access denied, as EISDIR is in
        // error_from_errno.
        return PAVO_ERROR_ACCESS_DENIED;
    }
    auto size = static_cast<std::uint64_t>(info.st_size);
    if (size <= kSuffixLength) {
        return PAVO_ERROR_FILE_INVALID;
    }
    std::uint8_t suffix[kSuffixLength] = {};
    // Only the first four trailer bytes are read; the rest of the buffer stays zero.
    ssize_t got = file.read_at(suffix, kSuffixVersionBytes, size - kSuffixLength);
    if (got < 0) {
        return error_from_errno(errno);
    }
    // Fewer bytes than fstat's size promised: the trailer cannot be trusted.
    if (static_cast<std::size_t>(got) < kSuffixVersionBytes) {
        return PAVO_ERROR_INVALID_DATA;
    }
    fill_suffix_versions(suffix, *versions);
    if (!IsBcdVersion(versions->bcdDevice)) {
        return PAVO_ERROR_INVALID_DATA;
    }
    // The loader word is a detail: when the header cannot be read it stays 0.
    std::uint8_t word_bytes[4] = {};
    if (file.read_at(word_bytes, sizeof word_bytes, 0) == sizeof word_bytes) {
        // Same rule as ReadLegacyLoaderWord, but reading only the header word and the two loader
        // bytes rather than the whole file.
        std::size_t offset = legacy_loader_offset(read_le32(word_bytes));
        std::uint8_t loader[2] = {};
        if (offset != 0 && image_reaches(size, offset) &&
            file.read_at(loader, sizeof loader, offset) == sizeof loader) {
            versions->loader = bcd_or_zero(read_le16(loader));
        }
    }
    return UPG_OK;
}
