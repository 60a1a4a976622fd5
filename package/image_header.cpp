/*
 * Reads version fields from firmware images, either held in memory as a PpuMember or read from a
 * file. The 32-bit header word at offset 0 steers ReadImageVersions to a structured layout (masked
 * three-part versions) or a legacy layout (BCD words). The suffix readers take bcdDevice and
 * idProduct from the last 16 bytes, then fetch the legacy loader word, located through that same
 * header word, as an optional extra. The in-memory and file paths share the same offset, length
 * and BCD helpers, so both accept the same images.
 */
#include "image_header.h"

#include "pavo/platform/files.h"
#include "pavo/platform/handles.h"
#include "pavo/result_codes.h"
#include "pavo/win_errors.h"
#include "versions.h"

namespace {

// The suffix is the final 16 bytes of an image: bcdDevice at its start, idProduct two bytes on.
constexpr std::size_t kSuffixLength = 16;
constexpr std::size_t kSuffixBcdDevice = 0;
constexpr std::size_t kSuffixIdProduct = 2;
// bcdDevice and idProduct: what this reader needs of the suffix.
constexpr std::size_t kSuffixVersionBytes = 4;

// Low byte first: bytes {0x34, 0x12} give 0x1234.
std::uint16_t read_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t read_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Where a legacy header of this layout keeps its loader word; 0 for a layout the loader
// readers do not know.
std::size_t legacy_loader_offset(std::uint32_t header_word) {
    // The loader word follows the firmware word: layout 0 gives 226, layout 1 gives 354. Callers
    // read 0 as "no loader word", since no known layout keeps it there.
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
    // Strictly greater: for offset 226 the image needs at least 243 bytes.
    return size > offset + kSuffixLength;
}

void fill_suffix_versions(const std::uint8_t* suffix, SuffixVersions& versions) {
    versions.bcdDevice = read_le16(suffix + kSuffixBcdDevice);
    versions.idProduct = read_le16(suffix + kSuffixIdProduct);
    // Cleared here so a caller that returns after the bcdDevice check leaves no earlier loader
    // value behind.
    versions.loader = 0;
}

std::uint16_t bcd_or_zero(std::uint16_t word) {
    // A loader word that is not a valid BCD version is reported as 0.
    return IsBcdVersion(word) ? word : 0;
}

// Reads exactly `length` bytes at `offset`.
bool read_exactly(pavo::platform::Handle file, std::uint64_t offset, std::uint8_t* buffer,
                  std::uint32_t length) {
    std::uint32_t got = 0;
    // A short read fails just like an error code, so the caller never uses a partly filled buffer.
    return pavo::platform::read_file_at(file, offset, buffer, length, got) == 0 && got == length;
}

}  // namespace

int ReadImageHeaderWord(const std::uint8_t* data, std::size_t size, std::uint32_t* word) {
    // On failure *word is left untouched.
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
    // Every generation other than structured, unknown ones included, is read as legacy.
    if (HeaderGeneration(headerWord) != kHeaderGenerationStructured) {
        std::size_t offset =
            LegacyLayout(headerWord) == 0 ? kLegacyLayout0Firmware : kLegacyLayout1Firmware;
        // Firmware word then loader word, 2 bytes each: layout 0 needs at least 228 bytes.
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
    // Loader then firmware, 4 bytes each: layout 1 needs at least 356 bytes.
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
    if (data == nullptr || offset == 0 || !image_reaches(size, offset)) {
        return 0;
    }
    return read_le16(data + offset);
}

std::uint32_t ReadImageSuffixVersions(const PpuMember* image, SuffixVersions* versions) {
    // An image of 16 bytes or fewer is all suffix and is rejected.
    if (image == nullptr || image->data == nullptr || versions == nullptr ||
        image->size <= kSuffixLength) {
        return PAVO_ERROR_FILE_INVALID;
    }
    const std::uint8_t* data = image->data;
    std::size_t size = image->size;
    fill_suffix_versions(data + size - kSuffixLength, *versions);
    // idProduct is already filled in when this check fails.
    if (!IsBcdVersion(versions->bcdDevice)) {
        return PAVO_ERROR_INVALID_DATA;
    }
    std::uint32_t word = 0;
    // The size already exceeds 16, so this read cannot fail and its result goes unchecked.
    ReadImageHeaderWord(data, size, &word);
    // Stays 0 for an unknown layout, an image too short to reach the word, or a word that is not
    // BCD.
    versions->loader = bcd_or_zero(ReadLegacyLoaderWord(data, size, word));
    return UPG_OK;
}

std::uint32_t ReadImageSuffixVersionsFromFile(const char* path, SuffixVersions* versions) {
    if (path == nullptr || versions == nullptr) {
        return PAVO_ERROR_FILE_INVALID;
    }
    namespace platform = pavo::platform;
    platform::Handle opened = platform::kNoHandle;
    platform::FileKind kind = platform::FileKind::missing;
    if (auto error = platform::open_file_for_reading(path, opened, kind); error != 0) {
        return error;
    }
    // Closes the file on every return below.
    const platform::UniqueHandle file(opened);
    std::uint64_t size = 0;
    if (auto error = platform::get_file_size(file.get(), size); error != 0) {
        return error;
    }
    if (size <= kSuffixLength) {
        return PAVO_ERROR_FILE_INVALID;
    }
    std::uint8_t suffix[kSuffixLength] = {};
    std::uint32_t got = 0;
    // Only bcdDevice and idProduct are read, so the rest of the buffer stays zero.
    if (auto error = platform::read_file_at(file.get(), size - kSuffixLength, suffix,
                                            kSuffixVersionBytes, got);
        error != 0) {
        return error;
    }
    // A file shorter than expected when read counts as bad data, not as a system error.
    if (got < kSuffixVersionBytes) {
        return PAVO_ERROR_INVALID_DATA;
    }
    fill_suffix_versions(suffix, *versions);
    if (!IsBcdVersion(versions->bcdDevice)) {
        return PAVO_ERROR_INVALID_DATA;
    }
    // The loader word is a detail: when the header cannot be read it stays 0.
    std::uint8_t word_bytes[4] = {};
    // If the header or the loader word cannot be read, loader keeps the 0 set by
    // fill_suffix_versions and the call still succeeds.
    if (read_exactly(file.get(), 0, word_bytes, sizeof word_bytes)) {
        std::size_t offset = legacy_loader_offset(read_le32(word_bytes));
        std::uint8_t loader[2] = {};
        if (offset != 0 && image_reaches(size, offset) &&
            read_exactly(file.get(), offset, loader, sizeof loader)) {
            versions->loader = bcd_or_zero(read_le16(loader));
        }
    }
    return UPG_OK;
}
