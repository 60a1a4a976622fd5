// The image header at the start of every firmware image, and the two fields of the DFU
// suffix that carry versions.
//
// The header word (32 bits, little-endian, at offset 0) says where the versions are: bits
// 16-23 hold the generation (1 structured, 0 legacy). A structured header keeps three-part
// versions at offsets that its layout (bits 8-11) chooses; a legacy header keeps BCD
// versions at offsets that its layout (bits 4-7) chooses.
#pragma once

#include <pavo/ppu_member.h>

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr unsigned kHeaderGenerationLegacy = 0;
inline constexpr unsigned kHeaderGenerationStructured = 1;

// Structured header, three-part versions: loader at the first offset, firmware 4 bytes on.
inline constexpr std::size_t kStructuredLayout1Loader = 348;
inline constexpr std::size_t kStructuredLayout2Loader = 604;
// Legacy header, BCD versions: firmware at the first offset, loader 2 bytes on.
inline constexpr std::size_t kLegacyLayout0Firmware = 224;
inline constexpr std::size_t kLegacyLayout1Firmware = 352;

// "ReadImageVersions" reports a missing argument with -1.
inline constexpr std::uint32_t kImageVersionsMissingArgument = 0xFFFFFFFFu;

inline unsigned HeaderGeneration(std::uint32_t word) {
    return (word >> 16) & 0xFFu;
}
inline unsigned StructuredLayout(std::uint32_t word) {
    return (word >> 8) & 0xFu;
}
inline unsigned LegacyLayout(std::uint32_t word) {
    return (word >> 4) & 0xFu;
}

// The header word of an image: 0, or -1 when there is no data or fewer than 4 bytes.
int ReadImageHeaderWord(const std::uint8_t* data, std::size_t size, std::uint32_t* word);
int ReadImageHeaderWord(const PpuMember* image, std::uint32_t* word);

struct ImageVersions {
    std::uint32_t firmware = 0;  // three-part (structured) or BCD (legacy)
    std::uint32_t loader = 0;
    std::string firmwareText;  // "005.002.014" or "003.019.---"
    std::string loaderText;
};

// Reads the firmware and loader versions that the header word points at. Returns 0,
// kImageVersionsMissingArgument when data or the result record is missing, or
// UPG_E_FIRMWARE_FORMAT for a structured layout other than 1 and 2, or when the image is
// too short to hold the fields its header names. Every nonzero legacy layout reads like
// layout 1.
std::uint32_t ReadImageVersions(const std::uint8_t* data, std::size_t size,
                                std::uint32_t headerWord, ImageVersions* versions);
std::uint32_t ReadImageVersions(const PpuMember* image, std::uint32_t headerWord,
                                ImageVersions* versions);

struct SuffixVersions {
    std::uint16_t bcdDevice = 0;  // the image's firmware version
    std::uint16_t idProduct = 0;
    std::uint16_t loader = 0;  // from a legacy header of layout 0 or 1; 0 otherwise
};

// Reads bcdDevice and idProduct from the DFU suffix and the loader word of a legacy header.
// Returns 0; 1006 for no image or one shorter than 17 bytes; 13 when bcdDevice is not a
// valid BCD version (idProduct is filled in all the same). From a file, an open, size or
// read that fails gives the system's error number, a suffix cut short 13.
std::uint32_t ReadImageSuffixVersions(const PpuMember* image, SuffixVersions* versions);
std::uint32_t ReadImageSuffixVersionsFromFile(const char* path, SuffixVersions* versions);

// The loader word of a legacy header: layout 0 at offset 226, layout 1 at 354, when the
// image reaches 16 bytes beyond it; 0 for every other layout or a shorter image. Not
// checked to be BCD.
std::uint16_t ReadLegacyLoaderWord(const std::uint8_t* data, std::size_t size,
                                   std::uint32_t headerWord);
