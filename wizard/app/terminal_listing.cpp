/*
 * Builds the list --list prints. read_list asks the library for two parallel NUL-separated texts,
 * one of products and one of serials, and pairs them. describe turns each pair into a
 * ListedTerminalInfo by querying versions, terminal number and DFU attributes for its serial. The
 * two printers render the result as an aligned table or as one JSON line. JsonString is also used
 * for the headless result line.
 */
#include "app/terminal_listing.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "PavoDFUUpgrade.h"
#include "compatibility.h"
#include "printable_text.h"
#include "ui/library_text.h"
#include "versions.h"

namespace pavo::wizard {

namespace {

// The CT-API terminal number the maker's driver gives a terminal on the network.
constexpr unsigned kNetworkTerminalNumber = 17920;

// One listed terminal: the product at position i of one text matched with the serial at position i
// of the other.
struct ListedPair {
    std::string product;
    std::string serial;
};

// The first call, with null buffers, only learns the sizes; the second fills buffers of those
// sizes. Any other failure, or a size change on both attempts, yields an empty list.
std::vector<ListedPair> read_list() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::uint32_t products_size = 0;
        std::uint32_t serials_size = 0;
        if (ListVELTDevices(nullptr, &products_size, nullptr, &serials_size) != 0) {
            return {};
        }
        std::vector<char> products(products_size, '\0');
        std::vector<char> serials(serials_size, '\0');
        const std::uint32_t result =
            ListVELTDevices(products.data(), &products_size, serials.data(), &serials_size);
        if (result == PAVO_ERROR_INSUFFICIENT_BUFFER) {
            continue;  // a terminal arrived between the two calls
        }
        if (result != 0) {
            return {};
        }
        // Walked by size: an empty product text must not hide the terminals after it.
        const std::size_t product_end = std::min<std::size_t>(products_size, products.size());
        const std::size_t serial_end = std::min<std::size_t>(serials_size, serials.size());
        std::vector<ListedPair> pairs;
        std::size_t p = 0;
        std::size_t s = 0;
        // Each step takes one entry from each text, so pairing stops at the shorter list. The test
        // p + 1 < end requires a character plus its terminator: with products "A\0B\0\0" (end 5),
        // entries start at 0 and 2, then p = 4 fails 5 < 5, so the trailing NUL is not taken as an
        // entry.
        while (p + 1 < product_end && s + 1 < serial_end) {
            // strnlen is bounded by the end, so an entry without a terminator stops at the
            // buffer's end.
            const std::size_t p_length = strnlen(products.data() + p, product_end - p);
            const std::size_t s_length = strnlen(serials.data() + s, serial_end - s);
            pairs.push_back({from_library_text(std::string_view(products.data() + p, p_length)),
                             std::string(serials.data() + s, s_length)});
            p += p_length + 1;
            s += s_length + 1;
        }
        return pairs;
    }
    return {};
}

// "5.2.14" or "3.19" from a triple; nullopt when its leading part is missing.
std::optional<std::string> triple_text(const VersionTriple& triple) {
    if (triple.major == kAbsentPart || triple.minor == kAbsentPart) {
        return std::nullopt;
    }
    std::string text = std::to_string(triple.major) + "." + std::to_string(triple.minor);
    if (triple.patch != kAbsentPart) {
        text += "." + std::to_string(triple.patch);
    }
    return text;
}

// Serial and product are copied unchanged. Firmware and loader stay nullopt when no source yields
// them.
ListedTerminalInfo describe(const ListedPair& pair) {
    ListedTerminalInfo info;
    info.serial = pair.serial;
    info.product = pair.product;
    const VersionQueryResult query =
        QueryTerminalVersions(&GetwBCDDeviceFWVersion, pair.serial.c_str());
    TerminalIdentity identity;
    // A first guess from the product text; only the versioned-text branch replaces it with the
    // identity's flag.
    bool dfu_mode = pair.product.find("DFU") != std::string::npos;
    // The same order of sources as the wizard's read-back: three-part versions from the
    // query, then those of a product text, then the BCD words. -1 is "no version".
    const auto fw = static_cast<std::uint32_t>(query.firmwareVersion);
    const auto ld = static_cast<std::uint32_t>(query.loaderVersion);
    const bool fw_three = query.firmwareVersion != -1 && (fw & kThreePartFlag) != 0;
    const bool ld_three = query.loaderVersion != -1 && (ld & kThreePartFlag) != 0;
    // The query wins only if it succeeded and one of its versions carries the three-part flag; the
    // other version is then left unknown rather than taken from another source.
    if (query.result == 0 && (fw_three || ld_three)) {
        if (fw_three) {
            info.firmware = triple_text(ThreePartTriple(fw & kThreePartMask));
        }
        if (ld_three) {
            info.loader = triple_text(ThreePartTriple(ld & kThreePartMask));
        }
    } else if (pair.product.find("V ") != std::string::npos) {
        // A product text containing "V " is taken to carry versions; if its identification fails,
        // the BCD words are not tried.
        if (IdentifyVersionedTerminal(pair.product.c_str(), &identity) == 0) {
            info.firmware = triple_text(TerminalFirmwareTriple(identity));
            info.loader = triple_text(TerminalLoaderTriple(identity));
            dfu_mode = identity.dfuModeFlag != 0;
        }
    } else if (IdentifyBcdTerminal(pair.product.c_str(), query, &identity) == 0) {
        // A loader word that is no version was cleared to 0 by the identification.
        info.firmware = triple_text(TerminalFirmwareTriple(identity));
        if (identity.bcdLoader != 0) {
            info.loader = triple_text(TerminalLoaderTriple(identity));
        }
    }
    // The number counts only after a successful query; otherwise kNoTerminalNumber makes
    // AccessRoad answer USB.
    const unsigned number = query.result == 0 ? query.terminalNumber : kNoTerminalNumber;
    info.road = AccessRoad(number, dfu_mode);
    std::uint32_t attributes = 0;
    // On failure dfuAttributes stays nullopt, which the JSON prints as null.
    if (GetDFUAttributes(pair.serial.c_str(), static_cast<std::uint32_t>(pair.serial.size()),
                         &attributes) == 0) {
        info.dfuAttributes = attributes;
    }
    return info;
}

std::string json_or_null(const std::optional<std::string>& text) {
    return text ? JsonString(*text) : std::string("null");
}

}  // namespace

// 17920 gives "LAN", 3 gives "COM3", and 0 or kNoTerminalNumber gives "USB" or "USB (DFU mode)".
std::string AccessRoad(unsigned terminalNumber, bool dfuMode) {
    if (terminalNumber == kNetworkTerminalNumber) {
        return "LAN";
    }
    if (terminalNumber != 0 && terminalNumber != kNoTerminalNumber) {
        return "COM" + std::to_string(terminalNumber);
    }
    return dfuMode ? "USB (DFU mode)" : "USB";
}

// Each pair costs two more library calls by serial, one for versions and one for DFU attributes.
std::vector<ListedTerminalInfo> ListAttachedTerminals() {
    std::vector<ListedTerminalInfo> terminals;
    for (const ListedPair& pair : read_list()) {
        terminals.push_back(describe(pair));
    }
    return terminals;
}

void PrintTerminalTable(std::ostream& out, const std::vector<ListedTerminalInfo>& terminals) {
    if (terminals.empty()) {
        out << "No VELT terminal is attached.\n";
        return;
    }
    // snprintf cuts a row whose padded fields overflow the 256 bytes; the product is streamed
    // after the buffer, so it is never cut.
    char line[256];
    std::snprintf(line, sizeof line, "%-16s  %-10s  %-10s  %-14s  %s\n", "SERIAL", "FIRMWARE",
                  "LOADER", "ACCESS", "PRODUCT");
    out << line;
    for (const ListedTerminalInfo& terminal : terminals) {
        // Texts from the terminal: no control character of theirs reaches the console.
        std::snprintf(line, sizeof line, "%-16s  %-10s  %-10s  %-14s  ",
                      PrintableText(terminal.serial).c_str(),
                      terminal.firmware.value_or("unknown").c_str(),
                      terminal.loader.value_or("unknown").c_str(), terminal.road.c_str());
        out << line << PrintableText(terminal.product) << '\n';
    }
}

void PrintTerminalJson(std::ostream& out, const std::vector<ListedTerminalInfo>& terminals) {
    // With no terminals this prints {"terminals": []}, still valid JSON for a script.
    out << "{\"terminals\": [";
    const char* separator = "";
    for (const ListedTerminalInfo& terminal : terminals) {
        out << separator << "{\"serial\": " << JsonString(terminal.serial)
            << ", \"product\": " << JsonString(terminal.product)
            << ", \"firmware\": " << json_or_null(terminal.firmware)
            << ", \"loader\": " << json_or_null(terminal.loader)
            << ", \"access\": " << JsonString(terminal.road) << ", \"dfu_attributes\": "
            << (terminal.dfuAttributes ? std::to_string(*terminal.dfuAttributes) : "null") << "}";
        // Empty before the first object, so no comma leads or trails the list.
        separator = ", ";
    }
    out << "]}\n";
}

std::string JsonString(const std::string& text) {
    std::string json = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (c == '\n') {
            json += "\\n";  // a text's line break, as a script's JSON reader expects it
        } else if (c == '\r') {
            json += "\\r";
        } else if (c == '\t') {
            json += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            json += escaped;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

}  // namespace pavo::wizard
