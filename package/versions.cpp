/*
 * Converts among the three version forms. ParseVersionText reads a dotted text into a triple, and
 * ParseMarkedVersion reads a version that follows a marker; the unnamed-namespace helpers serve
 * these two parsers. ThreePartText and BcdVersionText make the fixed-width texts the wizard keeps.
 * No state is shared between the functions.
 */
#include "versions.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Only the first 11 characters of a version text are read: "255.255.255" is the longest
// three-part version there is.
constexpr std::size_t kVersionTextLimit = 11;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// The decimal value of a run of digits, or kAbsentPart when it does not fit a part.
std::uint16_t part_value(std::string_view digits) {
    std::uint32_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // The value is checked after each digit, so the sum never outgrows 32 bits: "65536" gives
        // kAbsentPart.
        if (value > 0xFFFFu) {
            return kAbsentPart;
        }
    }
    return static_cast<std::uint16_t>(value);
}

// Reads one number of one to three digits at text[pos]; false when it is empty, has a
// fourth digit or is 256 or more.
bool read_marked_number(const char* text, std::size_t& pos, std::uint32_t& number) {
    // pos is left just past the digits read, so the caller checks the character after them. A
    // fourth digit is refused before it is added: "1234" and "256" fail, "255" passes.
    std::size_t start = pos;
    number = 0;
    while (is_digit(text[pos])) {
        if (pos - start == 3) {
            return false;
        }
        number = number * 10 + static_cast<std::uint32_t>(text[pos] - '0');
        ++pos;
    }
    return pos != start && number < 256;
}

}  // namespace

bool IsBcdVersion(std::uint16_t value) {
    // Shifts 0, 4, 8 and 12 cover the four nibbles: 0x0319 passes, 0x031A fails.
    for (unsigned shift = 0; shift < 16; shift += 4) {
        if (((static_cast<unsigned>(value) >> shift) & 0xFu) > 9) {
            return false;
        }
    }
    return true;
}

VersionTriple ThreePartTriple(std::uint32_t version) {
    return {static_cast<std::uint16_t>(VersionMajor(version)),
            static_cast<std::uint16_t>(VersionMinor(version)),
            static_cast<std::uint16_t>(VersionPatch(version))};
}

VersionTriple ParseVersionText(const char* text) {
    VersionTriple triple;
    if (text == nullptr) {
        return triple;
    }
    // Nothing past the 11th character is read: "5.2.14-extra" is seen as "5.2.14-extr", whose
    // patch is not all digits and stays absent.
    std::string_view view(text, strnlen(text, kVersionTextLimit));

    std::size_t first_dot = view.find('.');
    if (first_dot == std::string_view::npos) {
        return triple;
    }
    std::string_view major = view.substr(0, first_dot).substr(0, 3);
    if (!all_digits(major)) {
        return triple;
    }
    triple.major = part_value(major);

    std::string_view rest = view.substr(first_dot + 1);
    std::size_t second_dot = rest.find('.');
    if (second_dot == std::string_view::npos) {
        if (all_digits(rest)) {
            triple.minor = part_value(rest);
        }
        return triple;
    }
    std::string_view minor = rest.substr(0, second_dot);
    // An empty minor stays absent while the patch is still read ("5..2" gives 5, absent, 2); a
    // non-digit minor ends the parse with the patch absent.
    if (!minor.empty()) {
        if (!all_digits(minor)) {
            return triple;
        }
        triple.minor = part_value(minor);
    }
    std::string_view patch = rest.substr(second_dot + 1);
    if (all_digits(patch)) {
        triple.patch = part_value(patch);
    }
    return triple;
}

std::string ThreePartText(std::uint32_t version) {
    char text[16];
    std::snprintf(text, sizeof text, "%.3u.%.3u.%.3u", VersionMajor(version), VersionMinor(version),
                  VersionPatch(version));
    return text;
}

std::string BcdVersionText(std::uint16_t bcd) {
    char text[16];
    std::snprintf(text, sizeof text, "%.3x.%.3x.---", BcdHigh(bcd), BcdLow(bcd));
    return text;
}

int ParseMarkedVersion(const char* text, const char* marker, std::uint32_t* value, int* parts) {
    if (text == nullptr || marker == nullptr || value == nullptr || parts == nullptr) {
        return -1;
    }
    const char* found = std::strstr(text, marker);
    std::size_t marker_length = std::strlen(marker);
    // At least three characters must follow the marker, the length of the shortest version "1.2".
    if (found == nullptr || std::strlen(found) <= marker_length + 2) {
        return -1;
    }
    const char* version = found + marker_length;
    std::size_t pos = 0;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::uint32_t third = 0;
    if (!read_marked_number(version, pos, first) || version[pos] != '.') {
        return -1;
    }
    ++pos;
    if (!read_marked_number(version, pos, second)) {
        return -1;
    }
    if (version[pos] != '.') {
        *value = first * 256 + second;
        *parts = 2;
        return 0;
    }
    ++pos;
    if (!read_marked_number(version, pos, third)) {
        return -1;
    }
    *value = first * 65536 + second * 256 + third;
    *parts = 3;
    return 0;
}
