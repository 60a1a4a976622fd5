// Whether an opened package fits the selected terminal, and where its download starts.
//
// The terminal's identity comes from the text the terminal list shows for it (versioned
// terminals carry "V 5.2.14"-style versions there) or from the library's version query
// (BCD terminals). Every check here is plain code over plain records, so that each host of
// the wizard and the tests run exactly the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image_header.h"
#include "ppu_package.h"
#include "versions.h"

inline constexpr std::size_t kManufacturerDataSize = 130;
// The terminal number of a terminal that no CT-API road has reached.
inline constexpr std::uint16_t kNoTerminalNumber = 0xFFFF;

struct TerminalIdentity {
    std::string productText;  // the text the terminal list shows for it
    int versionMode = 0;      // 1: versioned terminal (three-part versions); 0: BCD terminal
    int dfuModeFlag = 0;      // 1: a versioned terminal that reports itself in DFU mode
    int secondMakerFlag = 0;  // 1: made by the second maker
    // Identified by the version query, its list text naming no versions: also when the
    // query told three-part versions and versionMode is 1 (a LAN terminal).
    bool identified_by_query = false;
    std::int32_t modelCode = 0;
    std::uint32_t firmwareVersion = 0;  // versioned terminal: three-part
    std::uint32_t loaderVersion = 0;
    std::uint16_t bcdFirmware = 0;  // BCD terminal
    std::uint16_t bcdLoader = 0;    // 0 when the terminal's word is not valid BCD
    std::uint16_t terminalNumber = kNoTerminalNumber;
    std::string deviceFirmwareText;  // "005.002.014" or "003.019.---"
    std::string loaderText;          // versioned terminal: "001.003.000"
    std::string versionText;         // the terminal's version as the device page shows it
    char manufacturerData[kManufacturerDataSize] = {};
};

// What one call of the library's version query returned. Every output starts cleared, so
// that an output the query leaves alone never carries data of another terminal.
struct VersionQueryResult {
    std::uint32_t result = 0;
    std::int32_t firmwareVersion = 0;
    std::int32_t loaderVersion = 0;
    std::int32_t modelCode = 0;
    std::uint16_t terminalNumber = kNoTerminalNumber;
    char manufacturerData[kManufacturerDataSize] = {};
};

// The signature of the library's GetwBCDDeviceFWVersion.
using VersionQueryFunction = std::uint32_t (*)(const char* serialNumber, std::uint32_t serialLength,
                                               std::int32_t* firmwareVersion,
                                               std::int32_t* loaderVersion, std::int32_t* modelCode,
                                               std::uint16_t* terminalNumber,
                                               char* manufacturerData);

// Runs the version query for the terminal with this serial number (16 characters; a
// shorter text is padded with NULs so the query never reads past it).
VersionQueryResult QueryTerminalVersions(VersionQueryFunction query, const char* serial);

// Identifies the selected terminal from its list text; a text without "V " makes it a BCD
// terminal, which is identified with the version query. The identity is cleared first, so
// that nothing of a terminal selected before survives. 0, or -1 when the terminal cannot
// be identified (the wizard then shows text 159).
int IdentifyTerminal(const char* listText, const char* serial, VersionQueryFunction query,
                     TerminalIdentity* identity);

// The two halves of IdentifyTerminal, for a caller that already holds the query's answer.
// A query that tells three-part versions (read from the manufacturer data of a card
// terminal) gives a terminal with those versions (versionMode 1): as BCD words they would
// name another version.
int IdentifyVersionedTerminal(const char* listText, TerminalIdentity* identity);
int IdentifyBcdTerminal(const char* listText, const VersionQueryResult& query,
                        TerminalIdentity* identity);

// True when the manufacturer data names the second maker ("brisel", any letter case, from
// offset 17 on).
bool HasSecondMakerMark(const char* manufacturerData);

// A nonzero model code from the query at the start of a run replaces the stored one, the
// second maker's bit cleared (511 counts as 510).
void ApplyRunModelCode(TerminalIdentity* identity, std::int32_t queriedModelCode);

// A terminal identified by the version query whose manufacturer data has the mobile family
// digit '5' at offset 10 and a blank as model digit is a 520.
void ApplyFamilyModelRule(TerminalIdentity* identity);

// 0, or UPG_E_PRODUCT when the package is for another maker or terminal type (or names no
// terminal type).
std::uint32_t CheckPackageProduct(TerminalIdentity* identity, const PpuCatalog* catalog);

// The versions of the package's first image, read right after an open: a versioned terminal
// needs a readable structured header (when the image has one); a BCD terminal needs readable
// suffix versions, which are returned for the page texts. 0 or an error code.
std::uint32_t ReadFirstImageVersions(const TerminalIdentity& identity, const PpuPackage* package,
                                     SuffixVersions* versions);

// 0 only for catalog version 2 with a structured firmware image; otherwise
// UPG_E_CATALOG_VERSION or UPG_E_FIRMWARE_FORMAT. On success `firmwareText` gets the firmware
// text of the package's first Firmware image.
std::uint32_t CheckPackageFormat(const PpuPackage* package, std::string* firmwareText);

struct CompatibilityChecks {
    int loaderSupported = 0;    // the terminal's loader is among the package's loaders
    int loaderUnsupported = 0;  // it is not: the run installs pretreatment and bootloader
};

// The terminal's loader and firmware as version triples. A BCD terminal's loader 0x0319
// gives (3, 19, 9999).
VersionTriple TerminalLoaderTriple(const TerminalIdentity& identity);
VersionTriple TerminalFirmwareTriple(const TerminalIdentity& identity);

// Sets `checks`, then 0 when the terminal's firmware is among the package's supported
// firmware versions, UPG_E_VERSION_UNSUPPORTED otherwise.
std::uint32_t CheckSupportedVersions(const TerminalIdentity& identity, const PpuCatalog* catalog,
                                     CompatibilityChecks* checks);

// Where the run starts: 0 to download from `cursor` on (the loader needs installing, or the
// cursor already stands on a Firmware image); UPG_RUN_FIRMWARE_FILE with `*firmwareNode` set
// to the first Firmware node after it, `*partsInPackage` lowered by the nodes skipped and
// `*partCounter` "1/<parts>"; UPG_E_NO_DOWNLOAD when there is no image to start with.
std::uint32_t SelectFirstImage(PpuFileNode* cursor, const CompatibilityChecks& checks,
                               int chainCount, int* partsInPackage, std::string* partCounter,
                               PpuFileNode** firmwareNode);

// A terminal in DFU mode can take no package whose bootloader it would need: 0 or
// UPG_E_LOADER_MODE.
std::uint32_t CheckDfuModeLoader(const TerminalIdentity& identity,
                                 const CompatibilityChecks& checks);

// A terminal whose loader the catalog does not list can take the package only when the
// package brings a bootloader image: 0 or UPG_E_VERSION_UNSUPPORTED, before anything is sent.
std::uint32_t CheckLoaderInstallable(const PpuPackage* package, const CompatibilityChecks& checks);
