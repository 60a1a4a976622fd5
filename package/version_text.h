// The texts in which the wizard keeps and shows versions: the terminal's device firmware
// text and version line, the package's bootloader text, and the version lines of the pages.
#pragma once

#include <cstdint>
#include <string>

#include "image_header.h"
#include "ppu_package.h"

// The device firmware text of the selected terminal. A product text carrying "V " and a
// well-formed three-part version after it ("V 5.2.14") gives "005.002.014" and sets
// *versionMode to 1; anything else gives the BCD text of `bcdFirmware` ("003.019.---")
// and sets *versionMode to 0. A version of more than 11 characters is no three-part
// version and falls back to the BCD text as well.
std::string BuildDeviceFirmwareText(const char* productText, std::uint16_t bcdFirmware,
                                    int* versionMode);

// The terminal's version as the device page shows it: "V5.002.014" (versionMode 1) or
// "V 3.19.0" from the device firmware text, then " + Loader V 7.5.2" for a nonzero BCD
// loader word.
std::string BuildDeviceVersionText(const std::string& deviceFirmwareText, std::uint16_t bcdLoader,
                                   int versionMode);

// The loader version of the package's first Bootloader image, "07.05"; empty when the
// package has none.
std::string BuildBootloaderVersionText(const PpuPackage* package);

// The firmware text of a package whose versions are BCD words, in the form of the device
// firmware text of a BCD terminal ("003.019.---"), so that the two parse alike.
std::string BuildPackageFirmwareText(std::uint16_t bcdFirmware);

// Version line of a structured image that a run is about to download: "V 5.2.14 " and
// " + Loader V 1.3.0 " when both are nonzero, the loader part alone when the firmware is 0.
std::string StructuredImagePageText(std::uint32_t firmware, std::uint32_t loader);

// Version line of a legacy image (bootloader and pretreatment images): "V 3.19 " and
// "Loader V 7.5 " joined by " + " when both are nonzero. The bytes are BCD, so they are
// printed as hexadecimal like every other BCD text: 0x0319 must read 3.19, not 3.25.
std::string LegacyImagePageText(std::uint16_t firmware, std::uint16_t loader);

// Version line of the image a run is about to download, by its header: the structured or
// the legacy line above. `loaderOnly` (may be null) is set to 1 for a structured image
// without a firmware version, else 0. Empty when the versions cannot be read.
std::string RunImagePageText(const PpuMember* image, int* loaderOnly);

// Version line of the chosen package for a BCD terminal, from its first image:
// "V3.19 " and "+ Loader V7.05 " when the loader is nonzero; "Loader V7.05 " alone when
// bcdDevice is 0.
std::string PackagePageText(std::uint16_t bcdDevice, std::uint16_t loader);

// A versioned terminal as the terminal list reports it: "V 5.2.14 + Loader V 1.3.0".
std::string VersionedTerminalText(std::uint32_t firmware, std::uint32_t loader);
