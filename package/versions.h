// Version numbers as the wizard keeps and compares them.
//
// Three forms meet here: the three-part version (major in bits 16-23, minor in 8-15, patch
// in 0-7) of structured image headers and versioned terminals; the 16-bit BCD version
// (0x0319 is 3.19) of legacy headers, DFU suffixes and BCD terminals; and the version
// triple that ParseVersionText makes of a text, where kAbsentPart marks a part that is
// missing or unreadable.
#pragma once

#include <cstdint>
#include <string>

inline constexpr std::uint16_t kAbsentPart = 9999;

// What the library's version query sets in a version value to mark the three-part form.
inline constexpr std::uint32_t kThreePartFlag = 0x1000000u;
inline constexpr std::uint32_t kThreePartMask = 0xFFFFFFu;

struct VersionTriple {
    std::uint16_t major = kAbsentPart;
    std::uint16_t minor = kAbsentPart;
    std::uint16_t patch = kAbsentPart;

    friend bool operator==(const VersionTriple&, const VersionTriple&) = default;
};

// True when each of the four nibbles is at most 9.
bool IsBcdVersion(std::uint16_t value);

// The parts of a three-part version.
inline unsigned VersionMajor(std::uint32_t version) {
    return (version >> 16) & 0xFFu;
}
inline unsigned VersionMinor(std::uint32_t version) {
    return (version >> 8) & 0xFFu;
}
inline unsigned VersionPatch(std::uint32_t version) {
    return version & 0xFFu;
}

// The bytes of a BCD version: 0x0319 has high byte 0x03 and low byte 0x19.
inline unsigned BcdHigh(std::uint16_t bcd) {
    return (bcd >> 8) & 0xFFu;
}
inline unsigned BcdLow(std::uint16_t bcd) {
    return bcd & 0xFFu;
}

// The decimal value of the two BCD digits of one byte: 0x19 gives 19.
inline unsigned BcdByteValue(unsigned byte) {
    return ((byte >> 4) & 0xFu) * 10 + (byte & 0xFu);
}

// The triple of a three-part version.
VersionTriple ThreePartTriple(std::uint32_t version);

// Parses a dotted version text ("5.2.14", "3.19", "003.019.---") within its first 11
// characters. Parts that are missing or not plain decimal digits stay kAbsentPart; at most
// three digits of the major part count, so "1234.5.6" gives 123.5.6. A part too large for
// 16 bits is unreadable as well. A null text gives an all-absent triple.
VersionTriple ParseVersionText(const char* text);

// The three-part text "%.3d.%.3d.%.3d" that the wizard keeps for a version (005.002.014).
std::string ThreePartText(std::uint32_t version);

// The text "%.3hx.%.3hx.---" that the wizard keeps for a BCD version (003.019.---).
std::string BcdVersionText(std::uint16_t bcd);

// Reads a version marked by `marker` in a terminal's product text ("V 5.2.14", "V.1.3.0"):
// one to three decimal digits per part, parts below 256, separated by '.'. Two parts give
// first * 256 + second, three parts first * 65536 + second * 256 + third; `parts` says
// which. 0 on success, -1 when the marker is missing or the version is malformed.
int ParseMarkedVersion(const char* text, const char* marker, std::uint32_t* value, int* parts);
