/*
 * Builds the version strings the wizard stores and shows, all through format, which cuts any
 * result to 63 characters. BuildDeviceFirmwareText picks either a three-part text from the product
 * text or a BCD text, and records the choice in versionMode; BuildDeviceVersionText needs that
 * mode to read the stored text back. RunImagePageText reads an image's header and passes its
 * versions to the structured or the legacy page line.
 */
#include "version_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "pavo/result_codes.h"
#include "versions.h"

namespace {

constexpr const char* kVersionMarker = "V ";
constexpr std::size_t kVersionTextLimit = 11;

// vsnprintf always ends the 64-byte buffer with a terminator, so a longer result is cut, not
// overrun; the attribute has the compiler check the arguments against the pattern.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...) {
    char text[64];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// The version that follows "V " in a product text, up to the next blank: empty unless it
// is made of digits and single dots only, starts with a digit and has exactly two dots.
std::string_view marked_three_part_text(const char* productText) {
    // Only the first "V " is examined; a malformed version there gives empty even if a later one
    // is well-formed.
    const char* marker = std::strstr(productText, kVersionMarker);
    if (marker == nullptr) {
        return {};
    }
    const char* start = marker + std::strlen(kVersionMarker);
    std::size_t length = 0;
    int dots = 0;
    // Starting from a blank makes a leading dot fail like a doubled one (".5.2", "5..2"); a
    // trailing dot, as in "5.2.", still passes the scan.
    char previous = ' ';
    for (; start[length] != '\0' && start[length] != ' '; ++length) {
        char c = start[length];
        if (c == '.') {
            if (previous == '.' || previous == ' ') {
                return {};
            }
            ++dots;
        } else if (c < '0' || c > '9') {
            return {};
        }
        previous = c;
    }
    if (length == 0 || dots != 2) {
        return {};
    }
    return {start, length};
}

}  // namespace

std::string BuildDeviceFirmwareText(const char* productText, std::uint16_t bcdFirmware,
                                    int* versionMode) {
    std::string_view marked =
        productText != nullptr ? marked_three_part_text(productText) : std::string_view{};
    // Three parts below 256 never need more than 11 characters; a longer text would be cut
    // into a different version.
    if (!marked.empty() && marked.size() <= kVersionTextLimit) {
        std::string version(marked);
        VersionTriple triple = ParseVersionText(version.c_str());
        // A text like "5.2." passed the scan but leaves patch absent here, so it falls through to
        // the BCD text.
        if (triple.major != kAbsentPart && triple.minor != kAbsentPart &&
            triple.patch != kAbsentPart) {
            if (versionMode != nullptr) {
                *versionMode = 1;
            }
            return format("%.3d.%.3d.%.3d", triple.major, triple.minor, triple.patch);
        }
    }
    if (versionMode != nullptr) {
        *versionMode = 0;
    }
    return BcdVersionText(bcdFirmware);
}

std::string BuildDeviceVersionText(const std::string& deviceFirmwareText, std::uint16_t bcdLoader,
                                   int versionMode) {
    std::string text;
    if (!deviceFirmwareText.empty()) {
        // Mode 0 holds the BCD form, whose "---" patch parses as absent and is shown as 0:
        // "003.019.---" gives "V 3.19.0"; mode 1 turns "005.002.014" into "V5.002.014".
        VersionTriple triple = ParseVersionText(deviceFirmwareText.c_str());
        if (versionMode == 1) {
            text = format("V%d.%03d.%03d", triple.major, triple.minor, triple.patch);
        } else {
            int patch = triple.patch == kAbsentPart ? 0 : triple.patch;
            text = format("V %d.%d.%d", triple.major, triple.minor, patch);
        }
    }
    if (bcdLoader != 0) {
        if (!text.empty()) {
            text += " + ";
        }
        unsigned high = BcdHigh(bcdLoader);
        unsigned low = BcdLow(bcdLoader);
        // Loader 7.5 is shipped as 7.5.2; the word itself has no room for the third part.
        int third = high == 7 && low == 5 ? 2 : 0;
        text += format("Loader V %x.%x.%d", high, low, third);
    }
    return text;
}

std::string BuildBootloaderVersionText(const PpuPackage* package) {
    if (package == nullptr) {
        return {};
    }
    // Stops at the first Bootloader member in list order; members whose type is null are skipped.
    for (const PpuFileNode* node = package->files; node != nullptr; node = node->next) {
        const char* type = PpuMemberType(node->member);
        if (type == nullptr || std::strcmp(type, "Bootloader") != 0) {
            continue;
        }
        const PpuMember* image = node->member;
        std::uint32_t word = 0;
        std::uint16_t loader = 0;
        // When ReadImageHeaderWord returns nonzero, loader stays 0 and the text is "00.00"; later
        // Bootloader members are not tried.
        if (ReadImageHeaderWord(image, &word) == 0) {
            loader = ReadLegacyLoaderWord(image->data, image->size, word);
        }
        return format("%.2x.%.2x", BcdHigh(loader), BcdLow(loader));
    }
    return {};
}

std::string BuildPackageFirmwareText(std::uint16_t bcdFirmware) {
    return BcdVersionText(bcdFirmware);
}

std::string StructuredImagePageText(std::uint32_t firmware, std::uint32_t loader) {
    // Built first because both branches use it: a firmware of 0 returns it alone, even as "Loader
    // V 0.0.0 ". Firmware 0x05020E gives "V 5.2.14 ", so the joiner leaves two blanks before the
    // plus.
    std::string loader_text = format("Loader V %u.%u.%u ", VersionMajor(loader),
                                     VersionMinor(loader), VersionPatch(loader));
    if (firmware == 0) {
        return loader_text;
    }
    std::string text = format("V %u.%u.%u ", VersionMajor(firmware), VersionMinor(firmware),
                              VersionPatch(firmware));
    if (loader != 0) {
        text += " + " + loader_text;
    }
    return text;
}

std::string LegacyImagePageText(std::uint16_t firmware, std::uint16_t loader) {
    std::string text;
    // Zero words are left out, so two zeros give an empty text.
    if (firmware != 0) {
        text = format("V %x.%x ", BcdHigh(firmware), BcdLow(firmware));
    }
    if (loader != 0) {
        if (!text.empty()) {
            text += " + ";
        }
        text += format("Loader V %x.%x ", BcdHigh(loader), BcdLow(loader));
    }
    return text;
}

std::string RunImagePageText(const PpuMember* image, int* loaderOnly) {
    // Cleared first so that every return, the empty one included, leaves it defined; only a
    // structured image raises it.
    if (loaderOnly != nullptr) {
        *loaderOnly = 0;
    }
    std::uint32_t word = 0;
    ImageVersions versions;
    if (ReadImageHeaderWord(image, &word) != 0 ||
        ReadImageVersions(image, word, &versions) != UPG_OK) {
        return {};
    }
    if (HeaderGeneration(word) != kHeaderGenerationStructured) {
        return LegacyImagePageText(static_cast<std::uint16_t>(versions.firmware),
                                   static_cast<std::uint16_t>(versions.loader));
    }
    if (loaderOnly != nullptr && versions.firmware == 0) {
        *loaderOnly = 1;
    }
    return StructuredImagePageText(versions.firmware, versions.loader);
}

std::string PackagePageText(std::uint16_t bcdDevice, std::uint16_t loader) {
    // %.2x pads the low byte, and the "+ " joiner follows the firmware's blank: 0x0319 and 0x0705
    // give "V3.19 + Loader V7.05 "; bcdDevice 0 returns the loader text even for loader 0.
    std::string loader_text = format("Loader V%x.%.2x ", BcdHigh(loader), BcdLow(loader));
    if (bcdDevice == 0) {
        return loader_text;
    }
    std::string text = format("V%x.%.2x ", BcdHigh(bcdDevice), BcdLow(bcdDevice));
    if (loader != 0) {
        text += "+ " + loader_text;
    }
    return text;
}

std::string VersionedTerminalText(std::uint32_t firmware, std::uint32_t loader) {
    // Both parts are always printed, zeros included, with no trailing blank.
    return format("V %u.%u.%u + Loader V %u.%u.%u", VersionMajor(firmware), VersionMinor(firmware),
                  VersionPatch(firmware), VersionMajor(loader), VersionMinor(loader),
                  VersionPatch(loader));
}
