// GetwBCDDeviceFWVersion: one terminal's firmware and loader versions, model code, CT-API
// terminal number and manufacturer data, found by its serial number on four roads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pavo::terminal {

// A version with this bit set holds three parts (bits 16-23, 8-15, 0-7); otherwise it is
// a 16-bit BCD or two-part version. -1 (which also has the bit) means unknown.
inline constexpr std::int32_t kThreePartFlag = 0x1000000;
inline constexpr std::int32_t kVersionUnknown = -1;
// ParseBcdVersion's answer when the product string carries no usable "V." version.
inline constexpr std::uint16_t kNoBcdVersion = 0xFFFF;

// Model codes.
inline constexpr std::int32_t kModelUnknown = 0;
inline constexpr std::int32_t kModelMobileFamily = 500;
inline constexpr std::int32_t kModel510 = 510;
inline constexpr std::int32_t kModel511 = 511;
inline constexpr std::int32_t kModel520 = 520;
inline constexpr std::int32_t kModel521 = 521;
inline constexpr std::int32_t kModelStationary = 7000;

// The caller's manufacturer-data buffer: at most 129 characters and the NUL.
inline constexpr std::size_t kManufacturerDataSize = 130;

// What the manufacturer data object of a CT-BCS GET STATUS reply tells.
struct ManufacturerData {
    std::int32_t firmware = 0;  // first part << 16 | second << 8 | third, without the flag
    std::int32_t loader = 0;    // likewise; 0 for the stationary family
    std::int32_t number = 0;    // the five digits at offset 68
    std::int32_t model = kModelUnknown;
};

inline constexpr int kManufacturerDataMalformed = -1;
inline constexpr int kManufacturerDataNoMarker = -2;  // offset 17 is not 0xD7

// Reads the manufacturer data text (only the characters before its first NUL count).
// 0 on success, kManufacturerDataMalformed or kManufacturerDataNoMarker.
int ParseManufacturerData(std::string_view text, ManufacturerData& out);

// The model code a quick look at the family digit (offset 10) and model digit (offset 11)
// gives, without the maker: 7000, 520, 510, 500 or 0. Characters past `text` count as NUL.
std::int32_t inline_model_code(std::span<const std::uint8_t> text);

// The version after the first `marker` in `text`: "1.2" (first << 8 | second, two parts)
// or "1.2.3" (first << 16 | second << 8 | third, three parts). False when it does not read.
bool ParseMarkedVersion(std::string_view text, std::string_view marker, std::int32_t& value,
                        bool& three_parts);

// The four BCD digits of a "V.dd.dd" text in a USB string descriptor of `descriptor.size()`
// received bytes; kNoBcdVersion when there is no "V." followed by the expected '.'.
std::uint16_t ParseBcdVersion(std::span<const std::uint8_t> descriptor);

// The text of a USB string descriptor: the low byte of each UTF-16 code unit, as many as
// bLength announces and the received bytes hold, up to the first NUL (a list entry or a
// C text cannot carry one).
std::string string_descriptor_text(std::span<const std::uint8_t> descriptor);

struct VersionQuery {
    std::int32_t* firmwareVersion;
    std::int32_t* loaderVersion;
    std::int32_t* modelCode;
    std::uint16_t* terminalNumber;
    char* manufacturerData;  // kManufacturerDataSize bytes
};

// The export's work once the arguments are checked: `serial` is the upper-cased copy.
[[nodiscard]] std::uint32_t query_versions(std::string_view serial, const VersionQuery& out);

// The export with its argument checks.
[[nodiscard]] std::uint32_t get_firmware_version(
    const char* serialNumber, std::uint32_t serialLength, std::int32_t* firmwareVersion,
    std::int32_t* loaderVersion, std::int32_t* modelCode, std::uint16_t* terminalNumber,
    char* manufacturerData);

}  // namespace pavo::terminal
