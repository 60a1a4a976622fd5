// A DFU file for product 0x1302 of the maker's vendor, built without any of the library's
// code (its own CRC loop), so that a test through the exports checks the library's suffix
// check against an independent oracle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pavo_test {

// `payload` pattern bytes, then the 16-byte suffix with its CRC register (CRC-32 without
// the final inversion, the DFU convention).
inline std::vector<std::uint8_t> independent_dfu_file(std::size_t payload) {
    std::vector<std::uint8_t> image(payload + 16);
    for (std::size_t i = 0; i < payload; ++i) {
        image[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    const std::uint8_t suffix[12] = {0x01, 0x05, 0x02, 0x13, 0x3A, 0x2F,
                                     0x10, 0x01, 'U',  'F',  'D',  16};
    std::memcpy(image.data() + payload, suffix, sizeof suffix);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < payload + 12; ++i) {
        crc ^= image[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    for (std::size_t i = 0; i < 4; ++i) {
        image[payload + 12 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    return image;
}

}  // namespace pavo_test
