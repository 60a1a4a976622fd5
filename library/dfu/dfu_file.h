// DFU files: the firmware payload followed by the 16-byte DFU 1.1 suffix. The image check
// runs before anything is sent to a terminal; the suffix builder completes a backup file
// so that it is itself a valid DFU file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "dfu/dfu_protocol.h"
#include "pavo/platform/types.h"

namespace pavo::dfu {

inline constexpr std::uint16_t kVendorId = 0x2F3A;
inline constexpr std::size_t kSuffixLength = 16;

// Offsets inside the suffix.
inline constexpr std::size_t kSuffixBcdDevice = 0;
inline constexpr std::size_t kSuffixIdProduct = 2;
inline constexpr std::size_t kSuffixIdVendor = 4;
inline constexpr std::size_t kSuffixBcdDfu = 6;
inline constexpr std::size_t kSuffixSignature = 8;
inline constexpr std::size_t kSuffixLengthField = 11;
inline constexpr std::size_t kSuffixCrc = 12;

// The CRC register of IEEE 802.3 CRC-32 (reflected 0xEDB88320), preset to all ones and
// never inverted at the end: dwCRC is the register after the last byte, the complement of
// the common CRC-32 value of the same bytes. Computed by zlib, which is faster than any
// table walk of our own.
inline constexpr std::uint32_t kCrcPreset = 0xFFFFFFFFu;
std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

struct ImageInfo {
    std::uint32_t payload_length = 0;  // the bytes that are sent: the file less its suffix
    std::uint16_t idProduct = 0;       // the product the image is meant for
};

// Checks a DFU file in the caller's memory, in this order: length -1 and null data give
// the thread's last system error (87 when that is 0, so a failure never reads as
// success); length 0 gives 1006; a file no longer than a suffix (no payload) gives 1006; a
// wrong dwCRC
// gives UPG_E_FILE_CRC; a vendor other than 0x2F3A gives UPG_E_VENDOR_ID. 0 on success.
[[nodiscard]] std::uint32_t check_image(const std::uint8_t* data, std::int32_t length,
                                        ImageInfo& info);

// The longest backup the worker reads back: the completed backup (payload and suffix) stays
// a DFU file whose length fits the signed 32-bit length every image has, and uploadedBytes
// (signed 32-bit) can count its payload. A terminal that sends more is stopped here
// instead of filling the disk.
inline constexpr std::uint32_t kMaxBackupPayload =
    static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) -
    static_cast<std::uint32_t>(kSuffixLength);  // 2147483631 bytes

// Whether `block` more bytes still fit a backup that holds `uploaded` bytes.
constexpr bool backup_has_room(std::uint64_t uploaded, std::uint32_t block) {
    return uploaded + block <= kMaxBackupPayload;
}

using Suffix = std::array<std::uint8_t, kSuffixLength>;

// Builds the suffix of a completed backup file: bcdDevice from the firmware version word
// in the backed-up image header, the given product, vendor 0x2F3A, bcdDFU 0x0110, "UFD",
// 16 and the CRC over the file and the first 12 suffix bytes. The file is read through a
// read-only mapping. Errors: 87 no file; 5 size unknown or 0, mapping failed, or an image
// header layout other than 0 or 1. The caller appends the 16 bytes.
[[nodiscard]] platform::Error build_backup_suffix(platform::Handle file, std::uint16_t product,
                                                  Suffix& suffix);

}  // namespace pavo::dfu
