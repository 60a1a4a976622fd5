/*
 * Finds a terminal by its serial number and reports its firmware and loader versions, model code
 * and CT-API terminal number. query_versions tries four roads in order: the smart-card-reader
 * class through the maker's driver, a CT-API terminal matched by its serial-number string, a
 * CT-API terminal matched by its device path, and the maker's interface class in DFU mode. The
 * first road that finds the terminal fills the outputs and the search ends; DFU mode yields its
 * own result code, and when nothing is found the result is UPG_E_CONNECT. The parsers turn the
 * manufacturer status text (fixed offsets), "V"-marked version strings and USB string descriptors
 * into numbers, packing each version part into one byte.
 */
#include "terminal/version_query.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include "dfu/dfu_link.h"
#include "dfu/upgrade.h"
#include "pavo/platform/devices.h"
#include "pavo/result_codes.h"
#include "pavo/text_case.h"
#include "terminal/ctapi_channel.h"

namespace pavo::terminal {
namespace {

constexpr std::size_t kMakerOffset = 4;    // 'M' only in "LUMAX"
constexpr std::size_t kFamilyOffset = 10;  // '5' mobile, '7' stationary
constexpr std::size_t kModelOffset = 11;
constexpr std::size_t kMarkerOffset = 17;
constexpr std::uint8_t kMarker = 0xD7;
constexpr std::size_t kFirmwareOffset = 50;
constexpr std::size_t kNumberOffset = 68;
constexpr std::size_t kNumberLength = 5;
constexpr std::size_t kLoaderOffset = 73;
// Mobile texts need the loader field, 73 plus 9 digits gives 82; stationary texts need only the
// number field, 68 plus 5 gives 73.
constexpr std::size_t kMobileMinimum = 82;
constexpr std::size_t kStationaryMinimum = 73;
constexpr std::size_t kTextMinimum = 17;
// One byte is kept for the NUL that follows the text in the caller's buffer.
constexpr std::size_t kTextMaximum = kManufacturerDataSize - 1;

// A GET STATUS reply carries at least the object's head before its status word.
constexpr std::uint16_t kStatusReplyMinimum = 14;
// Road C takes a reply of 3 to 131 bytes: data of at most 129 characters and 90 00.
constexpr std::uint16_t kRoadCReplyMinimum = 3;
constexpr std::uint16_t kRoadCReplyMaximum = 131;

// Road D reads the product string into a 127-byte text buffer (126 characters and NUL).
constexpr std::size_t kDfuProductTextCapacity = 126;

// ASCII-only test, independent of the locale.
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Three groups of three characters; a digit counts at its place, anything else adds
// nothing. -1 when a group reaches 256.
std::int32_t read_three_groups(std::string_view text, std::size_t offset) {
    // Each group becomes one byte of the result, with the first group highest. Example:
    // "001002003" gives 1*65536 + 2*256 + 3 = 66051; a group "1x2" reads as 102; a group "300"
    // gives -1. Callers ensure offset + 9 is within the text.
    std::int32_t version = 0;
    for (std::size_t group = 0; group < 3; ++group) {
        std::int32_t value = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            char c = text[offset + 3 * group + i];
            value = value * 10 + (is_digit(c) ? c - '0' : 0);
        }
        if (value >= 256) {
            return -1;
        }
        version = version * 256 + value;
    }
    return version;
}

// Reads one number of one to three digits at `at`; false for none or a fourth digit.
bool read_part(std::string_view text, std::size_t& at, std::int32_t& value) {
    // Example: "12." leaves value 12 with `at` on the '.'; "1234" fails at its fourth digit; "300"
    // fails the below-256 test.
    std::size_t digits = 0;
    value = 0;
    while (at < text.size() && is_digit(text[at])) {
        if (++digits > 3) {
            return false;
        }
        value = value * 10 + (text[at] - '0');
        ++at;
    }
    return digits > 0 && value < 256;
}

// Reading past the end yields NUL, so a missing separator simply fails the comparison.
char at_or_nul(std::string_view text, std::size_t at) {
    return at < text.size() ? text[at] : '\0';
}

// The mapped manufacturer data on success, applied as roads B and C do.
void apply_parsed(const ManufacturerData& data, const VersionQuery& out) {
    *out.modelCode = data.model;
    *out.firmwareVersion = data.firmware + kThreePartFlag;
    *out.loaderVersion = data.loader + kThreePartFlag;
}

// The length stops at the first NUL or at the buffer size, whichever comes first.
std::span<const std::uint8_t> text_bytes(const char* text) {
    return {reinterpret_cast<const std::uint8_t*>(text), strnlen(text, kManufacturerDataSize)};
}

// ---- road A: smart-card-reader class, maker's driver -----------------------------------

bool road_a(const std::array<char, dfu::kSerialLength>& serial, const VersionQuery& out) {
    // Any product of the reader class matches; a missing terminal sends the query on to the next
    // road.
    auto link = dfu::find_and_open(platform::kSmartCardReaderInterfaceClass, dfu::kAnyProduct,
                                   serial, false);
    if (!link) {
        return false;
    }
    *out.firmwareVersion = link->bcd_device();
    std::array<std::uint8_t, 255> product{};
    std::uint32_t received = 0;
    // When the product string reads, its "V." version replaces bcdDevice as the firmware; when it
    // does not, firmware stays bcdDevice and the loader is marked unknown.
    if (link->get_string_descriptor(link->i_product(), product, received) == 0) {
        *out.firmwareVersion = ParseBcdVersion(std::span(product).first(received));
    } else {
        *out.loaderVersion = kVersionUnknown;
    }
    *out.terminalNumber = 0;
    return true;
}

// ---- road B: CT-API terminal by its serial-number string -------------------------------

bool road_b(std::string_view serial, const VersionQuery& out) {
    std::array<std::uint8_t, kDeviceDescriptorSize> device{};
    std::array<std::uint8_t, kDfuDescriptorSize> dfu_descriptor{};
    std::array<std::uint8_t, kProductDescriptorSize> product{};
    std::int32_t found =
        FindCtTerminalBySerial(platform::kUsbDeviceInterfaceClass, dfu::kAnyProduct, serial, device,
                               dfu_descriptor, product);
    if (found < 0) {
        return false;
    }
    // A found terminal number is non-negative, so it fits the 16-bit CT-API number.
    auto terminal = static_cast<std::uint16_t>(found);
    *out.terminalNumber = terminal;
    *out.firmwareVersion = dfu::read_le16(&device[dfu::kDescBcdDevice]);
    *out.loaderVersion = ParseBcdVersion(product);
    // Cleared first so that a missing or rejected reply leaves empty text, which the parser below
    // rejects as malformed.
    std::memset(out.manufacturerData, 0, kManufacturerDataSize);

    CtChannel channel;
    // The terminal was found, so the road succeeds even without a channel, keeping the descriptor
    // versions with an unknown model.
    if (!channel.open(terminal)) {
        *out.modelCode = kModelUnknown;
        return true;
    }
    CtResponse response;
    std::int32_t inline_model = kModelUnknown;
    // A failed exchange skips the copy; inline_model stays unknown and the empty text goes to the
    // parser.
    if (channel.exchange(kGetManufacturerStatus, response) == 0) {
        // Replies shorter than 14 bytes or not ending in 90 00 give an unknown model.
        if (response.length < kStatusReplyMinimum || !response.valid()) {
            channel.close();
            *out.modelCode = kModelUnknown;
            return true;
        }
        auto data = response.data();
        // Data is copied only when it and its NUL fit; longer data leaves the cleared, empty text.
        if (data.size() < kManufacturerDataSize) {
            std::memcpy(out.manufacturerData, data.data(), data.size());
            out.manufacturerData[data.size()] = '\0';
        }
        // The whole reply, status word included, is handed over; the family and model offsets fall
        // inside the data part.
        inline_model = inline_model_code(std::span(response.bytes).first(response.length));
    }
    // A failing close keeps the copied text but drops the model.
    if (channel.close() != 0) {
        *out.modelCode = kModelUnknown;
        return true;
    }
    ManufacturerData parsed;
    std::span<const std::uint8_t> text = text_bytes(out.manufacturerData);
    // A parsed text overrides the descriptor versions set above; otherwise those stay and only the
    // family-based model is used.
    if (ParseManufacturerData({reinterpret_cast<const char*>(text.data()), text.size()}, parsed) ==
        0) {
        apply_parsed(parsed, out);
    } else {
        *out.modelCode = inline_model;
    }
    return true;
}

// ---- road C: CT-API terminal by the serial in its device path --------------------------

bool road_c(std::string_view serial, const VersionQuery& out) {
    std::int32_t found =
        FindCtPortByPathSerial(platform::kUsbDeviceInterfaceClass, dfu::kAnyProduct, serial);
    if (found < 0) {
        return false;
    }
    auto terminal = static_cast<std::uint16_t>(found);
    CtChannel channel;
    if (!channel.open(terminal)) {
        // Returning false here lets the DFU-mode road try the terminal next.
        return false;
    }
    CtResponse response;
    // The length bounds are checked before the copy: at least one data byte, and at most 129
    // copied.
    if (channel.exchange(kGetManufacturerStatus, response) != 0 ||
        response.length < kRoadCReplyMinimum || response.length > kRoadCReplyMaximum) {
        return false;
    }
    // Example: a reply of 85 bytes copies 83 data bytes and puts the NUL at index 83.
    std::size_t data_length = response.length - 2u;
    std::memcpy(out.manufacturerData, response.bytes.data(), data_length);
    out.manufacturerData[data_length] = '\0';
    channel.close();

    ManufacturerData parsed;
    std::span<const std::uint8_t> text = text_bytes(out.manufacturerData);
    int result =
        ParseManufacturerData({reinterpret_cast<const char*>(text.data()), text.size()}, parsed);
    // With no marker byte the model still comes from the family digit; every other parse failure
    // leaves model and both versions unknown.
    if (result == 0) {
        apply_parsed(parsed, out);
    } else {
        *out.modelCode =
            result == kManufacturerDataNoMarker ? inline_model_code(text) : kModelUnknown;
        *out.firmwareVersion = kVersionUnknown;
        *out.loaderVersion = kVersionUnknown;
    }
    *out.terminalNumber = terminal;
    return true;
}

// ---- road D: maker's interface class in DFU mode ---------------------------------------

// Result code, or nothing when the road did not find the terminal.
std::optional<std::uint32_t> road_d(const std::array<char, dfu::kSerialLength>& serial,
                                    const VersionQuery& out) {
    // Only DFU-mode products of the maker's interface class are looked for here.
    auto link =
        dfu::find_and_open(platform::kMakerInterfaceClass, dfu::kDfuModeProduct, serial, true);
    if (!link) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 255> product{};
    std::uint32_t received = 0;
    platform::Error error = link->get_string_descriptor(link->i_product(), product, received);
    // WinUSB is freed before parsing; after this only link->bcd_device() is used.
    link->free_winusb();
    if (error != 0) {
        return UPG_E_CONNECT;
    }
    auto descriptor = std::span<const std::uint8_t>(product).first(received);
    std::string text = string_descriptor_text(descriptor);
    // The text is cut to 126 characters before it is searched, so markers past that point are not
    // seen.
    text.resize(std::min(text.size(), kDfuProductTextCapacity));
    text = to_upper(std::move(text));

    // A "V " marker selects the text form of the version; without one the descriptor is read as
    // BCD digits after "V.".
    if (contains(text, "V ")) {
        // 0 and 1 stand for the two maker names searched for; -1 when neither is present.
        int maker = contains(text, "ZEPHA") ? 0 : contains(text, "LUMAX") ? 1 : -1;
        std::int32_t model = kModelUnknown;
        // Maker 1 selects the second variant of each series; maker 0 or none selects the first.
        if (contains(text, "VELT 51")) {
            model = maker == 1 ? kModel511 : kModel510;
        } else if (contains(text, "VELT 52")) {
            model = maker == 1 ? kModel521 : kModel520;
        }
        std::int32_t loader = 0;
        std::int32_t firmware = 0;
        bool loader_three = false;
        bool firmware_three = false;
        // Both versions must parse, or the outputs keep what they held; the road still reports
        // success.
        if (ParseMarkedVersion(text, "V ", loader, loader_three) &&
            ParseMarkedVersion(text, "V.", firmware, firmware_three)) {
            *out.modelCode = model;
            *out.firmwareVersion = firmware + (firmware_three ? kThreePartFlag : 0);
            *out.loaderVersion = loader + (loader_three ? kThreePartFlag : 0);
        }
    } else {
        *out.modelCode = kModelUnknown;
        *out.firmwareVersion = ParseBcdVersion(descriptor);
        *out.loaderVersion = link->bcd_device();
    }
    *out.terminalNumber = 0;
    // Success: the terminal was reached in DFU mode.
    return 0u;
}

}  // namespace

// ---- parsers ---------------------------------------------------------------------------

int ParseManufacturerData(std::string_view text, ManufacturerData& out) {
    text = text.substr(0, text.find('\0'));
    // A valid text starts with 'F' and is 17 characters or longer, which also makes offsets 4, 10
    // and 11 safe to read below.
    if (text.empty() || text[0] != 'F' || text.size() < kTextMinimum ||
        text.size() > kTextMaximum) {
        return kManufacturerDataMalformed;
    }
    std::int32_t model = kModelUnknown;
    std::size_t minimum = kMobileMinimum;
    char family = text[kFamilyOffset];
    if (family == '5') {
        model = kModelMobileFamily;
        char digit = text[kModelOffset];
        if (is_digit(digit)) {
            // Example: model digit '2' with 'M' at offset 4 gives kModelMobileFamily + 21; without
            // the 'M' it gives kModelMobileFamily + 20.
            model = kModelMobileFamily + 10 * (digit - '0') + (text[kMakerOffset] == 'M' ? 1 : 0);
        }
    } else if (family == '7') {
        model = kModelStationary;
        minimum = kStationaryMinimum;
    }
    // The marker is tested before the length, so a short text without the marker reports no
    // marker, which road C uses to fall back to the family-based model.
    if (text.size() <= kMarkerOffset || static_cast<std::uint8_t>(text[kMarkerOffset]) != kMarker) {
        return kManufacturerDataNoMarker;
    }
    // The text holds no NUL (it was cut at the first one), so its length is the test.
    if (text.size() < minimum) {
        return kManufacturerDataMalformed;
    }
    std::int32_t firmware = read_three_groups(text, kFirmwareOffset);
    // Stationary texts carry no loader field; their loader is 0.
    std::int32_t loader = family == '7' ? 0 : read_three_groups(text, kLoaderOffset);
    if (firmware < 0 || loader < 0) {
        return kManufacturerDataMalformed;
    }
    std::int32_t number = 0;
    // The five characters at 68 to 72 must all be digits; "00123" gives 123.
    for (std::size_t i = 0; i < kNumberLength; ++i) {
        char c = text[kNumberOffset + i];
        if (!is_digit(c)) {
            return kManufacturerDataMalformed;
        }
        number = number * 10 + (c - '0');
    }
    out = ManufacturerData{firmware, loader, number, model};
    return 0;
}

// Reads only the family and model digits, with bytes past the end read as 0; no maker letter or
// marker is needed.
std::int32_t inline_model_code(std::span<const std::uint8_t> text) {
    auto at = [&](std::size_t i) { return i < text.size() ? text[i] : std::uint8_t{0}; };
    switch (at(kFamilyOffset)) {
        case '7':
            return kModelStationary;
        case '5':
            return at(kModelOffset) == '2'   ? kModel520
                   : at(kModelOffset) == '1' ? kModel510
                                             : kModelMobileFamily;
        default:
            return kModelUnknown;
    }
}

bool ParseMarkedVersion(std::string_view text, std::string_view marker, std::int32_t& value,
                        bool& three_parts) {
    text = text.substr(0, text.find('\0'));
    std::size_t found = text.find(marker);
    // At least three characters must follow the marker, the shortest "1.2" form.
    if (found == std::string_view::npos || text.size() - found <= marker.size() + 2) {
        return false;
    }
    std::size_t at = found + marker.size();
    std::int32_t first = 0;
    std::int32_t second = 0;
    std::int32_t third = 0;
    // Example: "V 1.2" gives 1*256 + 2 = 258 with two parts; "V 1.2.3" gives 66051 with three
    // parts.
    if (!read_part(text, at, first) || at_or_nul(text, at) != '.') {
        return false;
    }
    ++at;
    if (!read_part(text, at, second)) {
        return false;
    }
    // Anything but a '.' after the second part, the end included, ends a two-part version.
    if (at_or_nul(text, at) != '.') {
        value = first * 256 + second;
        three_parts = false;
        return true;
    }
    ++at;
    if (!read_part(text, at, third)) {
        return false;
    }
    value = first * 65536 + second * 256 + third;
    three_parts = true;
    return true;
}

// The code units are bounded by both bLength and the span, stop at a zero unit, and are
// upper-cased when ASCII so "v." also matches.
std::uint16_t ParseBcdVersion(std::span<const std::uint8_t> descriptor) {
    std::vector<std::uint16_t> units;
    if (descriptor.size() >= 2 && descriptor[0] >= 2) {
        std::size_t count =
            std::min<std::size_t>((descriptor[0] - 2u) / 2u, (descriptor.size() - 2u) / 2u);
        for (std::size_t i = 0; i < count; ++i) {
            auto unit =
                static_cast<std::uint16_t>(descriptor[2 + 2 * i] | (descriptor[3 + 2 * i] << 8));
            if (unit == 0) {
                break;
            }
            if (unit < 0x80) {
                unit = static_cast<std::uint16_t>(std::toupper(unit));
            }
            units.push_back(unit);
        }
    }
    // Lookahead past the units reads 0, which never matches a digit or a '.'.
    auto at = [&](std::size_t i) -> std::uint16_t { return i < units.size() ? units[i] : 0; };
    std::size_t i = 0;
    while (i + 1 < units.size() && !(units[i] == 'V' && units[i + 1] == '.')) {
        ++i;
    }
    if (i + 1 >= units.size()) {
        return kNoBcdVersion;
    }
    i += 2;
    std::uint32_t value = 0;
    if (is_digit(at(i))) {
        // Example: "V.01.23" gives 0*256 + 1*16 = 16, then after the '.' (16 + 2)*16 + 3 = 0x0123.
        value = (at(i) & 0x0Fu) * 256u + (at(i + 1) & 0x0Fu) * 16u;
        i += 2;
    }
    if (at(i) != '.') {
        return kNoBcdVersion;
    }
    ++i;
    if (is_digit(at(i))) {
        return static_cast<std::uint16_t>((value + (at(i) & 0x0Fu)) * 16u + (at(i + 1) & 0x0Fu));
    }
    return static_cast<std::uint16_t>(value);
}

// Keeps the low byte of each UTF-16 unit, bounded by bLength and the span, and stops at the first
// zero. Example: bLength 10 with units A, B, C, D gives "ABCD".
std::string string_descriptor_text(std::span<const std::uint8_t> descriptor) {
    std::string text;
    if (descriptor.size() < 2 || descriptor[0] < 2) {
        return text;
    }
    std::size_t count =
        std::min<std::size_t>((descriptor[0] - 2u) / 2u, (descriptor.size() - 2u) / 2u);
    for (std::size_t i = 0; i < count; ++i) {
        char c = static_cast<char>(descriptor[2 + 2 * i]);
        if (c == '\0') {
            break;
        }
        text.push_back(c);
    }
    return text;
}

// ---- the query -------------------------------------------------------------------------

std::uint32_t query_versions(std::string_view serial, const VersionQuery& out) {
    std::array<char, dfu::kSerialLength> wanted{};
    // Serials shorter than 16 are padded with NULs and longer ones are cut, so every road sees
    // exactly 16 characters.
    std::copy_n(serial.begin(), std::min(serial.size(), wanted.size()), wanted.begin());
    std::string_view wanted_text(wanted.data(), wanted.size());
    // Short-circuit order: a later road runs only when every earlier one found nothing.
    if (road_a(wanted, out) || road_b(wanted_text, out) || road_c(wanted_text, out)) {
        return 0;
    }
    // Only the DFU-mode road returns an error code of its own.
    return road_d(wanted, out).value_or(UPG_E_CONNECT);
}

std::uint32_t get_firmware_version(const char* serialNumber, std::uint32_t serialLength,
                                   std::int32_t* firmwareVersion, std::int32_t* loaderVersion,
                                   std::int32_t* modelCode, std::uint16_t* terminalNumber,
                                   char* manufacturerData) {
    // Any missing output pointer ends the call before anything is written.
    if (firmwareVersion == nullptr || loaderVersion == nullptr || modelCode == nullptr ||
        terminalNumber == nullptr || manufacturerData == nullptr) {
        return UINT32_MAX;  // -1
    }
    // Lengths over the serial size are refused; otherwise the copy below is bounded only by 16
    // bytes and the first NUL.
    if (serialNumber == nullptr || serialLength > dfu::kSerialLength) {
        return UPG_E_MEMORY;
    }
    // Never more than the caller's text: a NUL within the 16 bytes ends the copy.
    std::array<char, 16> serial = dfu::normalize_serial(serialNumber);
    return query_versions(
        {serial.data(), serial.size()},
        {firmwareVersion, loaderVersion, modelCode, terminalNumber, manufacturerData});
}

}  // namespace pavo::terminal
