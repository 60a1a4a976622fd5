#include "image_versions.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "ct/ct_terminal.h"

namespace pavo::sim {
namespace {

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) |
           (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}

std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Replaces the two digit pairs after "V." (as in "V.01.23") with a BCD version.
void put_bcd_text(std::string& text, std::uint16_t bcd) {
    std::size_t at = text.find("V.");
    if (at == std::string::npos || at + 7 > text.size() || text[at + 4] != '.') {
        return;
    }
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02X.%02X", bcd >> 8, bcd & 0xFF);
    text.replace(at + 2, 5, digits);
}

// Writes a three-part version as three groups of three decimal digits.
void put_groups(std::vector<std::uint8_t>& data, std::size_t at, std::uint32_t version) {
    if (data.size() < at + 9) {
        return;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%03u%03u%03u", (version >> 16) & 0xFFu,
                  (version >> 8) & 0xFFu, version & 0xFFu);
    for (std::size_t i = 0; i < 9; ++i) {
        data[at + i] = static_cast<std::uint8_t>(text[i]);
    }
}

// Replaces the dotted number right after `marker` (as in "V 5.2.14") with a three-part
// version; false when the marker is not followed by a digit.
bool put_marked_version(std::string& text, const char* marker, std::uint32_t version) {
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) {
        return false;
    }
    const std::size_t from = at + std::char_traits<char>::length(marker);
    std::size_t to = from;
    while (to < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[to])) != 0 || text[to] == '.')) {
        ++to;
    }
    if (to == from || std::isdigit(static_cast<unsigned char>(text[from])) == 0) {
        return false;
    }
    char digits[16];
    std::snprintf(digits, sizeof digits, "%u.%u.%u", (version >> 16) & 0xFFu,
                  (version >> 8) & 0xFFu, version & 0xFFu);
    text.replace(from, to - from, digits);
    return true;
}

// A product text that names three-part versions ("... V 5.2.14 V.1.3.0 RTM"): the running
// firmware after "V " and the loader after "V." in application mode, the other way round
// in a text that says DFU.
void put_versioned_text(std::string& text, std::uint32_t firmware, std::uint32_t loader) {
    const std::size_t at = text.find("V ");
    if (at == std::string::npos || at + 2 >= text.size() ||
        std::isdigit(static_cast<unsigned char>(text[at + 2])) == 0) {
        return;
    }
    const bool dfu = text.find("DFU") != std::string::npos && text.find("RTM") == std::string::npos;
    // An image without a firmware (or loader) version leaves that one as it was.
    const std::uint32_t first = dfu ? loader : firmware;
    const std::uint32_t second = dfu ? firmware : loader;
    std::string updated = text;
    if ((first == 0 || put_marked_version(updated, "V ", first)) &&
        (second == 0 || put_marked_version(updated, "V.", second)) && updated.size() <= 126) {
        text = updated;
    }
}

// A number below 100 as two BCD digits.
std::uint16_t bcd_digits(std::uint32_t number) {
    return static_cast<std::uint16_t>((((number / 10) % 10) << 4) | (number % 10));
}

}  // namespace

bool read_image_versions(const std::vector<std::uint8_t>& payload, ImageVersions& versions) {
    if (payload.size() < 4) {
        return false;
    }
    const std::uint32_t word = le32(payload, 0);
    const std::uint32_t generation = (word >> 16) & 0xFFu;
    std::size_t loader_at = 0;
    std::size_t firmware_at = 0;
    if (generation == 1) {
        const std::uint32_t layout = (word >> 8) & 0xFu;
        if (layout == 1) {
            loader_at = 348;
            firmware_at = 352;
        } else if (layout == 2) {
            loader_at = 604;
            firmware_at = 608;
        } else {
            return false;
        }
        if (payload.size() < firmware_at + 4) {
            return false;
        }
        versions = {true, le32(payload, firmware_at) & 0xFFFFFFu,
                    le32(payload, loader_at) & 0xFFFFFFu};
        return true;
    }
    if (generation != 0) {
        return false;
    }
    firmware_at = ((word >> 4) & 0xFu) == 0 ? 224 : 352;
    loader_at = firmware_at + 2;
    if (payload.size() < loader_at + 2) {
        return false;
    }
    versions = {false, le16(payload, firmware_at), le16(payload, loader_at)};
    return true;
}

void take_image_versions(Terminal& terminal, const std::vector<std::uint8_t>& payload) {
    ImageVersions v;
    if (!read_image_versions(payload, v)) {
        return;
    }
    if (!v.three_part) {
        terminal.bcd_device = static_cast<std::uint16_t>(v.firmware);
        put_bcd_text(terminal.product, static_cast<std::uint16_t>(v.firmware));
        return;
    }
    // A loader that did not take leaves the loader the terminal reports as it was.
    const std::uint32_t loader = terminal.reports_image_loader ? v.loader : 0;
    if (terminal.reports_bcd_versions && v.firmware != 0) {
        const auto bcd = static_cast<std::uint16_t>((bcd_digits((v.firmware >> 16) & 0xFFu) << 8) |
                                                    bcd_digits((v.firmware >> 8) & 0xFFu));
        terminal.bcd_device = bcd;
        put_bcd_text(terminal.product, bcd);
    }
    if (!terminal.ct) {
        // A terminal on a USB road tells three-part versions only in its product text.
        put_versioned_text(terminal.product, v.firmware, loader);
        return;
    }
    // Manufacturer data: firmware at offset 50; the loader at 73 where the family has one.
    std::vector<std::uint8_t>& data = terminal.ct->manufacturer_data;
    put_groups(data, 50, v.firmware);
    if (data.size() > 10 && data[10] != '7' && terminal.reports_image_loader) {
        put_groups(data, 73, v.loader);
    }
}

}  // namespace pavo::sim
