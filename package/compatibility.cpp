/*
 * Identifies the selected terminal and checks an opened package against it. IdentifyTerminal reads
 * the terminal list text: a text with "V " goes through IdentifyVersionedTerminal, and any other
 * text goes through IdentifyBcdTerminal with the answer of QueryTerminalVersions. A query that
 * reports three-part versions is handed on to identify_three_part_terminal. The package checks
 * then read the resulting TerminalIdentity. CheckPackageProduct changes the identity's model code
 * before it compares. CheckSupportedVersions fills the CompatibilityChecks that SelectFirstImage,
 * CheckDfuModeLoader and CheckLoaderInstallable read, so it must run before them.
 */
#include "compatibility.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pavo/result_codes.h"
#include "pavo/win_errors.h"
#include "version_text.h"

namespace {

// Size of the serial buffer handed to the query; the padded copy holds these 16 characters plus a
// terminating NUL.
constexpr std::size_t kSerialLength = 16;

// Where the manufacturer data is searched for the second maker's name.
constexpr std::size_t kSecondMakerScanStart = 17;
// Candidate start offsets run from 17 up to 127; a match must also end within the data's length.
constexpr std::size_t kSecondMakerScanEnd = 128;
constexpr char kSecondMakerName[] = "brisel";
// sizeof counts the NUL of the literal, so the compared length is 6.
constexpr std::size_t kSecondMakerNameLength = sizeof kSecondMakerName - 1;

// The terminal type in the manufacturer data: family digit and model digit.
constexpr std::size_t kFamilyDigitOffset = 10;
constexpr std::size_t kModelDigitOffset = 11;

// A plain, case-sensitive substring test.
bool contains(const char* text, const char* part) {
    return std::strstr(text, part) != nullptr;
}

// A null node, or a member with no type, never matches.
bool is_type(const PpuFileNode* node, const char* type) {
    const char* node_type = node != nullptr ? PpuMemberType(node->member) : nullptr;
    return node_type != nullptr && std::strcmp(node_type, type) == 0;
}

// `*skipped` gets the number of nodes before the match, for example 2 for Pretreatment,
// Bootloader, Firmware. It is left untouched when nothing matches.
PpuFileNode* first_of_type(PpuFileNode* node, const char* type, int* skipped) {
    int count = 0;
    for (; node != nullptr; node = node->next, ++count) {
        if (is_type(node, type)) {
            if (skipped != nullptr) {
                *skipped = count;
            }
            return node;
        }
    }
    return nullptr;
}

// -1 (not known) has the three-part flag too.
bool is_three_part(std::int32_t version) {
    // -1 is 0xFFFFFFFF, which has the flag bit set, so it is excluded by name. 0x1020300 counts as
    // three-part and 0x0203 does not.
    return version != -1 && (static_cast<std::uint32_t>(version) & kThreePartFlag) != 0;
}

// A terminal whose list text names no versions and whose query read three-part versions from
// its manufacturer data: a LAN terminal lists its network adapter's text. Its firmware
// 2.3.0 taken as a BCD word would be 3.0, another version that another package may list.
int identify_three_part_terminal(const VersionQueryResult& query, TerminalIdentity* identity) {
    // Without its firmware as a three-part version the terminal has not told what it runs.
    if (!is_three_part(query.firmwareVersion) ||
        (static_cast<std::uint32_t>(query.firmwareVersion) & kThreePartMask) == 0) {
        // Also rejects a flagged firmware whose masked parts are all zero.
        return -1;
    }
    identity->versionMode = 1;
    identity->firmwareVersion = static_cast<std::uint32_t>(query.firmwareVersion) & kThreePartMask;
    identity->loaderVersion = is_three_part(query.loaderVersion)
                                  ? static_cast<std::uint32_t>(query.loaderVersion) & kThreePartMask
                                  : 0;
    // The second maker's model codes are one higher (511), as after a run's read-back.
    if ((query.modelCode & 1) != 0) {
        identity->secondMakerFlag = 1;
    }
    // The low bit is cleared, so 511 becomes 510 and 521 becomes 520. The flag above is only ever
    // set here; the caller has already set it from the manufacturer data.
    identity->modelCode = query.modelCode & ~std::int32_t{1};
    identity->deviceFirmwareText = ThreePartText(identity->firmwareVersion);
    identity->loaderText = ThreePartText(identity->loaderVersion);
    identity->versionText =
        VersionedTerminalText(identity->firmwareVersion, identity->loaderVersion);
    return 0;
}

bool list_has_version(const PpuStringNode* list, const VersionTriple& wanted) {
    for (; list != nullptr; list = list->next) {
        // Entries without text are skipped, and the whole parsed triple must compare equal.
        if (list->text != nullptr && ParseVersionText(list->text) == wanted) {
            return true;
        }
    }
    return false;
}

}  // namespace

VersionQueryResult QueryTerminalVersions(VersionQueryFunction query, const char* serial) {
    VersionQueryResult answer;
    if (query == nullptr || serial == nullptr) {
        // Every version output keeps its cleared default, and the terminal number stays
        // kNoTerminalNumber.
        answer.result = UPG_E_MEMORY;
        return answer;
    }
    // The query reads all 16 bytes of the serial number whatever its length.
    char padded[kSerialLength + 1] = {};
    // A longer serial is cut to 16 characters. A shorter one keeps the zero fill behind it, so the
    // query's 16-byte read stays inside the buffer.
    std::strncpy(padded, serial, kSerialLength);
    answer.result = query(padded, static_cast<std::uint32_t>(std::strlen(padded)),
                          &answer.firmwareVersion, &answer.loaderVersion, &answer.modelCode,
                          &answer.terminalNumber, answer.manufacturerData);
    // Terminates the data whatever the query wrote, because later code runs strnlen and
    // strstr-style scans over it.
    answer.manufacturerData[kManufacturerDataSize - 1] = '\0';
    return answer;
}

int IdentifyTerminal(const char* listText, const char* serial, VersionQueryFunction query,
                     TerminalIdentity* identity) {
    if (listText == nullptr || identity == nullptr) {
        return -1;
    }
    // When "V " appears anywhere, the query is never called.
    if (contains(listText, "V ")) {
        return IdentifyVersionedTerminal(listText, identity);
    }
    // A null query still reaches IdentifyBcdTerminal. That call then fails on the UPG_E_MEMORY
    // result after filling the identity.
    return IdentifyBcdTerminal(listText, QueryTerminalVersions(query, serial), identity);
}

int IdentifyVersionedTerminal(const char* listText, TerminalIdentity* identity) {
    if (listText == nullptr || identity == nullptr) {
        return -1;
    }
    *identity = TerminalIdentity{};
    identity->productText = listText;
    identity->versionMode = 1;

    // ZEPHA is tested first, so a text naming both makers counts as the first maker. After any -1
    // below, the identity keeps whatever was set before the failing step.
    if (contains(listText, "ZEPHA")) {
        identity->secondMakerFlag = 0;
    } else if (contains(listText, "LUMAX")) {
        identity->secondMakerFlag = 1;
    } else {
        return -1;
    }

    if (contains(listText, "VELT 51")) {
        identity->modelCode = 510;
    } else if (contains(listText, "VELT 52")) {
        identity->modelCode = 520;
    } else {
        return -1;
    }

    std::uint32_t first = 0;
    std::uint32_t second = 0;
    int parts = 0;
    // ParseMarkedVersion answers 0 on success here. The version after "V " must have three parts,
    // while the one after "V." may have any number. For example, "V 5.2.14 ... V.1.3.0" in RTM
    // mode gives firmware 5.2.14 and loader 1.3.0.
    if (ParseMarkedVersion(listText, "V ", &first, &parts) != 0 || parts != 3 ||
        ParseMarkedVersion(listText, "V.", &second, &parts) != 0) {
        return -1;
    }

    // In application mode the terminal names its firmware first; in DFU mode the loader
    // that is running.
    if (contains(listText, "RTM")) {
        identity->firmwareVersion = first;
        identity->loaderVersion = second;
        identity->dfuModeFlag = 0;
    } else if (contains(listText, "DFU")) {
        identity->loaderVersion = first;
        identity->firmwareVersion = second;
        identity->dfuModeFlag = 1;
    } else {
        return -1;
    }

    identity->deviceFirmwareText = ThreePartText(identity->firmwareVersion);
    identity->loaderText = ThreePartText(identity->loaderVersion);
    identity->versionText =
        VersionedTerminalText(identity->firmwareVersion, identity->loaderVersion);
    return 0;
}

bool HasSecondMakerMark(const char* manufacturerData) {
    if (manufacturerData == nullptr) {
        return false;
    }
    // strnlen is bounded by the buffer size, so data without a NUL is not read past its 130 bytes.
    std::size_t length = strnlen(manufacturerData, kManufacturerDataSize);
    bool found = false;
    for (std::size_t i = kSecondMakerScanStart;
         i < kSecondMakerScanEnd && i + kSecondMakerNameLength <= length; ++i) {
        char c = manufacturerData[i];
        if (c != 'b' && c != 'B') {
            continue;
        }
        bool same = true;
        for (std::size_t k = 0; k < kSecondMakerNameLength; ++k) {
            char lower = manufacturerData[i + k];
            // Only ASCII capitals are folded, which makes "BRISEL" and "Brisel" match as well.
            if (lower >= 'A' && lower <= 'Z') {
                lower = static_cast<char>(lower - 'A' + 'a');
            }
            same = same && lower == kSecondMakerName[k];
        }
        found = found || same;
    }
    return found;
}

int IdentifyBcdTerminal(const char* listText, const VersionQueryResult& query,
                        TerminalIdentity* identity) {
    if (listText == nullptr || identity == nullptr) {
        return -1;
    }
    *identity = TerminalIdentity{};
    identity->productText = listText;
    identity->versionMode = 0;
    identity->dfuModeFlag = 0;
    // Set before the result check, so it is true even when identification fails.
    identity->identified_by_query = true;
    identity->modelCode = query.modelCode;
    identity->terminalNumber = query.terminalNumber;
    // Copies the full buffer, then terminates it independently of the source.
    std::memcpy(identity->manufacturerData, query.manufacturerData, kManufacturerDataSize);
    identity->manufacturerData[kManufacturerDataSize - 1] = '\0';
    identity->bcdFirmware = static_cast<std::uint16_t>(query.firmwareVersion & 0xFFFF);
    identity->bcdLoader = static_cast<std::uint16_t>(query.loaderVersion & 0xFFFF);

    // Computed before the failure return, so a failed query still records the maker.
    identity->secondMakerFlag = HasSecondMakerMark(identity->manufacturerData) ? 1 : 0;
    if (query.result != 0) {
        return -1;
    }
    // A three-part loader with a plain firmware also takes this route.
    // identify_three_part_terminal then returns -1, because the firmware is not three-part.
    if (is_three_part(query.firmwareVersion) || is_three_part(query.loaderVersion)) {
        identity->bcdFirmware = 0;
        identity->bcdLoader = 0;
        return identify_three_part_terminal(query, identity);
    }
    if (!IsBcdVersion(identity->bcdFirmware)) {
        return -1;
    }
    // Checked before the version line is built, so that the line never shows a loader word
    // that is not a version.
    if (!IsBcdVersion(identity->bcdLoader)) {
        identity->bcdLoader = 0;
    }
    // BuildDeviceFirmwareText may change versionMode through the pointer, and the version line is
    // built with that changed mode.
    identity->deviceFirmwareText =
        BuildDeviceFirmwareText(listText, identity->bcdFirmware, &identity->versionMode);
    identity->versionText = BuildDeviceVersionText(identity->deviceFirmwareText,
                                                   identity->bcdLoader, identity->versionMode);
    return 0;
}

void ApplyRunModelCode(TerminalIdentity* identity, std::int32_t queriedModelCode) {
    if (identity != nullptr && queriedModelCode != 0) {
        // Zero means the run's query gave no model, so the stored code stays. Example: 521 is
        // stored as 520.
        identity->modelCode = queriedModelCode & ~std::int32_t{1};
    }
}

void ApplyFamilyModelRule(TerminalIdentity* identity) {
    // Only versioned terminals identified from list text are exempt. Query-identified terminals,
    // including three-part ones, get the rule.
    if (identity == nullptr || (identity->versionMode != 0 && !identity->identified_by_query)) {
        return;
    }
    const char* data = identity->manufacturerData;
    // A length above 11 puts both offsets inside the text. A '5' followed by ' ' overrides any
    // model code already stored.
    if (data[0] != '\0' && strnlen(data, kManufacturerDataSize) > kModelDigitOffset &&
        data[kFamilyDigitOffset] == '5' && data[kModelDigitOffset] == ' ') {
        identity->modelCode = 520;
    }
}

std::uint32_t CheckPackageProduct(TerminalIdentity* identity, const PpuCatalog* catalog) {
    if (identity == nullptr || identity->secondMakerFlag == 1) {
        return UPG_E_PRODUCT;
    }
    // Must run before the comparison, because it can rewrite modelCode to 520.
    ApplyFamilyModelRule(identity);
    std::uint64_t type = 0;
    // A terminal type without a number names no terminal, so it fits none.
    if (catalog == nullptr || !ParsePpuTerminalType(catalog->terminalType, &type) ||
        identity->modelCode < 0 || type != static_cast<std::uint64_t>(identity->modelCode)) {
        return UPG_E_PRODUCT;
    }
    return UPG_OK;
}

std::uint32_t ReadFirstImageVersions(const TerminalIdentity& identity, const PpuPackage* package,
                                     SuffixVersions* versions) {
    if (package == nullptr || package->files == nullptr || versions == nullptr) {
        return PAVO_ERROR_FILE_INVALID;
    }
    // Only the first file node is read, whatever its type.
    const PpuMember* image = package->files->member;
    if (identity.versionMode == 0) {
        return ReadImageSuffixVersions(image, versions);
    }
    std::uint32_t word = 0;
    // An unreadable header word, or a generation other than structured, passes without reading
    // versions. `versions` is filled only on the BCD path.
    if (ReadImageHeaderWord(image, &word) == 0 &&
        HeaderGeneration(word) == kHeaderGenerationStructured) {
        ImageVersions unused;
        return ReadImageVersions(image, word, &unused);
    }
    return UPG_OK;
}

std::uint32_t CheckPackageFormat(const PpuPackage* package, std::string* firmwareText) {
    if (package == nullptr) {
        return UPG_E_CATALOG_VERSION;
    }
    const PpuFileNode* firmware = first_of_type(package->files, "Firmware", nullptr);
    if (firmware == nullptr) {
        return UPG_E_CATALOG_VERSION;
    }
    std::uint32_t word = 0;
    if (ReadImageHeaderWord(firmware->member, &word) != 0) {
        // No header word at all: a header that is no generation this system knows.
        return UPG_E_CATALOG_VERSION;
    }
    ImageVersions versions;
    // A read error is returned before the generation is examined.
    std::uint32_t result = ReadImageVersions(firmware->member, word, &versions);
    if (result != UPG_OK) {
        return result;
    }
    unsigned generation = HeaderGeneration(word);
    if (generation != kHeaderGenerationStructured && generation != kHeaderGenerationLegacy) {
        return UPG_E_CATALOG_VERSION;
    }
    bool structured = generation == kHeaderGenerationStructured;

    const char* version = package->catalog != nullptr ? package->catalog->catalogVersion : nullptr;
    if (version == nullptr) {
        return UPG_E_CATALOG_VERSION;
    }
    // strtol reads the leading number, so "2.1" counts as 2 and a non-numeric text gives 0, which
    // is rejected. Version 1 yields the firmware-format error only with a structured image, and
    // version 2 yields it only with a legacy one.
    switch (std::strtol(version, nullptr, 10)) {
        case 1:
            return structured ? UPG_E_FIRMWARE_FORMAT : UPG_E_CATALOG_VERSION;
        case 2:
            if (!structured) {
                return UPG_E_FIRMWARE_FORMAT;
            }
            break;
        default:
            return UPG_E_CATALOG_VERSION;
    }
    if (firmwareText != nullptr) {
        *firmwareText = versions.firmwareText;
    }
    return UPG_OK;
}

VersionTriple TerminalLoaderTriple(const TerminalIdentity& identity) {
    if (identity.versionMode == 1) {
        return ThreePartTriple(identity.loaderVersion);
    }
    // Each byte of the BCD word is decoded separately, and the third part is marked absent.
    return {static_cast<std::uint16_t>(BcdByteValue(BcdHigh(identity.bcdLoader))),
            static_cast<std::uint16_t>(BcdByteValue(BcdLow(identity.bcdLoader))), kAbsentPart};
}

VersionTriple TerminalFirmwareTriple(const TerminalIdentity& identity) {
    if (identity.versionMode == 1) {
        // Falls back in turn on the device firmware text and then on the loader triple when no
        // three-part firmware is stored.
        if (identity.firmwareVersion != 0) {
            return ThreePartTriple(identity.firmwareVersion);
        }
        if (!identity.deviceFirmwareText.empty()) {
            return ParseVersionText(identity.deviceFirmwareText.c_str());
        }
        return TerminalLoaderTriple(identity);
    }
    // A local mode receives BuildDeviceFirmwareText's mode, so the const identity stays unchanged.
    int mode = 0;
    std::string text =
        BuildDeviceFirmwareText(identity.productText.c_str(), identity.bcdFirmware, &mode);
    return ParseVersionText(text.c_str());
}

std::uint32_t CheckSupportedVersions(const TerminalIdentity& identity, const PpuCatalog* catalog,
                                     CompatibilityChecks* checks) {
    if (checks == nullptr) {
        return UPG_E_VERSION_UNSUPPORTED;
    }
    const PpuStringNode* loaders = catalog != nullptr ? catalog->bootloaderVersions : nullptr;
    const PpuStringNode* firmwares = catalog != nullptr ? catalog->firmwareVersions : nullptr;

    // Set even with a null catalog; the loader then counts as unsupported. The return value
    // depends only on the firmware.
    bool supported = list_has_version(loaders, TerminalLoaderTriple(identity));
    checks->loaderSupported = supported ? 1 : 0;
    checks->loaderUnsupported = supported ? 0 : 1;

    VersionTriple firmware = TerminalFirmwareTriple(identity);
    if (firmware.major != kAbsentPart && list_has_version(firmwares, firmware)) {
        return UPG_OK;
    }
    return UPG_E_VERSION_UNSUPPORTED;
}

std::uint32_t SelectFirstImage(PpuFileNode* cursor, const CompatibilityChecks& checks,
                               int chainCount, int* partsInPackage, std::string* partCounter,
                               PpuFileNode** firmwareNode) {
    // Without an image at the cursor there is nothing to download, whatever the loader.
    if (cursor == nullptr) {
        return UPG_E_NO_DOWNLOAD;
    }
    // With an unsupported loader the run starts at the cursor, so images before the first Firmware
    // are downloaded too.
    if (checks.loaderUnsupported != 0 || is_type(cursor, "Firmware")) {
        return UPG_OK;
    }
    int skipped = 0;
    PpuFileNode* firmware = first_of_type(cursor, "Firmware", &skipped);
    if (firmware == nullptr) {
        return UPG_E_NO_DOWNLOAD;
    }
    int parts = 0;
    if (partsInPackage != nullptr) {
        *partsInPackage -= skipped;
        parts = *partsInPackage;
    }
    if (partCounter != nullptr) {
        char text[32];
        std::snprintf(text, sizeof text, "1/%d", chainCount + parts);
        *partCounter = text;
    }
    if (firmwareNode != nullptr) {
        *firmwareNode = firmware;
    }
    return UPG_RUN_FIRMWARE_FILE;
}

std::uint32_t CheckDfuModeLoader(const TerminalIdentity& identity,
                                 const CompatibilityChecks& checks) {
    // Only a terminal reporting DFU mode is refused here. An application-mode terminal with an
    // unlisted loader goes on to CheckLoaderInstallable.
    if (identity.dfuModeFlag == 1 && checks.loaderUnsupported != 0) {
        return UPG_E_LOADER_MODE;
    }
    return UPG_OK;
}

std::uint32_t CheckLoaderInstallable(const PpuPackage* package, const CompatibilityChecks& checks) {
    if (checks.loaderUnsupported == 0) {
        return UPG_OK;
    }
    // The catalog does not list the terminal's loader, so the package must bring one; a
    // firmware alone would be written to a terminal whose loader it was not made for.
    const bool has_loader =
        package != nullptr && first_of_type(package->files, "Bootloader", nullptr) != nullptr;
    return has_loader ? UPG_OK : UPG_E_VERSION_UNSUPPORTED;
}
