/*
 * Judges an opened package by the package library's format check and then by whether the catalog's
 * terminal type parses, and turns the first failed rule into a result code, a stable reason name
 * and a message. The message is built from facts read from the package: the catalog version text
 * and the first Firmware member's image header word. A package that failed to open gets a verdict
 * built from the opening result's name and text, with the code left at its default 0. Each verdict
 * names one rule only, because judge_package returns at the first failure.
 */
#include "catalog_rules.h"

#include <pavo/result_codes.h>

#include <cstdio>
#include <cstring>

#include "compatibility.h"
#include "image_header.h"
#include "printable_text.h"

namespace {

// Eight uppercase hex digits after "0x": code 0x2A gives "0x0000002A". The 16-byte buffer holds
// these 10 characters and the terminator.
std::string code_text(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

// What the catalog version and the first Firmware image's header are, for the message.
std::string format_facts(const PpuPackage* package) {
    // A package without a catalog is reported like one whose catalog lacks the version text,
    // instead of being dereferenced.
    const char* version = package->catalog != nullptr ? package->catalog->catalogVersion : nullptr;
    std::string facts = version != nullptr
                            ? "its \"Catalog version\" is \"" + PrintableText(version) + "\""
                            : std::string("its catalog has no \"Catalog version\" text");
    // Takes the first member whose type is exactly "Firmware". Members with no type are skipped,
    // not compared.
    const PpuFileNode* node = package->files;
    while (node != nullptr && (PpuMemberType(node->member) == nullptr ||
                               std::strcmp(PpuMemberType(node->member), "Firmware") != 0)) {
        node = node->next;
    }
    std::uint32_t word = 0;
    // No Firmware member and an unreadable header word both end the text with the same wording.
    if (node == nullptr || ReadImageHeaderWord(node->member, &word) != 0) {
        return facts + " and its first Firmware image has no image header";
    }
    ImageVersions versions;
    // The header kind is classed from the word alone; any generation other than the two known ones
    // reads "an unknown".
    const char* kind = HeaderGeneration(word) == kHeaderGenerationStructured ? "a structured"
                       : HeaderGeneration(word) == kHeaderGenerationLegacy   ? "a legacy"
                                                                             : "an unknown";
    facts += " and its first Firmware image has " + std::string(kind) + " header (word " +
             code_text(word) + ")";
    // The versions are read only to tell whether they can be read; their values never reach the
    // message.
    if (ReadImageVersions(node->member, word, &versions) != 0) {
        facts += " whose versions cannot be read";
    }
    return facts;
}

}  // namespace

// The format check runs first, and the terminal type is looked at only once that check returns
// UPG_OK. A passing package keeps the check's UPG_OK code and a null reason.
CatalogVerdict judge_package(const PpuPackage* package) {
    CatalogVerdict verdict;
    verdict.code = CheckPackageFormat(package, nullptr);
    // Tested before the general nonzero case, so that the catalog version failure gets its own
    // reason and advice instead of "firmware_format".
    if (verdict.code == UPG_E_CATALOG_VERSION) {
        verdict.reason = "catalog_version";
        verdict.message = "the wizard refuses the package with \"Bad catalog version\" (" +
                          code_text(verdict.code) + "): " + format_facts(package) +
                          ". The wizard takes catalog version \"2\" with a structured image "
                          "header; correct the catalog or remake the image.";
        return verdict;
    }
    if (verdict.code != UPG_OK) {
        verdict.reason = "firmware_format";
        verdict.message = "the wizard refuses the package with \"Unexpected firmware format\" (" +
                          code_text(verdict.code) + "): " + format_facts(package) +
                          ". Catalog version \"2\" needs a structured header of layout 1 or 2; "
                          "remake the image with ppu-tool image --header structured.";
        return verdict;
    }
    // Replaces the UPG_OK code with UPG_E_PRODUCT when there is no catalog or its terminal type
    // does not parse to a number.
    std::uint64_t type = 0;
    if (package->catalog == nullptr ||
        !ParsePpuTerminalType(package->catalog->terminalType, &type)) {
        verdict.code = UPG_E_PRODUCT;
        verdict.reason = "no_terminal_type";
        verdict.message =
            "the wizard refuses the package for every terminal as made for another product (" +
            code_text(verdict.code) +
            "): \"Terminal type\" in \"Terminal information\" is missing or names "
            "no model number. Give the model, for example \"510\".";
    }
    return verdict;
}

// The code stays 0, so callers tell an opening failure from the other refusals by the reason, not
// by the code.
CatalogVerdict refused_at_opening(PpuOpenResult result) {
    CatalogVerdict verdict;
    verdict.reason = open_result_name(result);
    verdict.message = PpuOpenResultText(result);
    return verdict;
}

// A value missing from the cases falls through to "unknown".
const char* open_result_name(PpuOpenResult result) {
    switch (result) {
        case PpuOpenResult::Ok:
            return "ok";
        case PpuOpenResult::NoPath:
            return "no_path";
        case PpuOpenResult::PathIsDirectory:
            return "path_is_directory";
        case PpuOpenResult::CannotOpen:
            return "cannot_open";
        case PpuOpenResult::NotAFile:
            return "not_a_file";
        case PpuOpenResult::TooShort:
            return "too_short";
        case PpuOpenResult::TooLarge:
            return "too_large";
        case PpuOpenResult::KeysUnavailable:
            return "keys_unavailable";
        case PpuOpenResult::BadSignature:
            return "bad_signature";
        case PpuOpenResult::CatalogUnreadable:
            return "catalog_unreadable";
        case PpuOpenResult::CatalogInvalid:
            return "catalog_invalid";
        case PpuOpenResult::MemberUnreadable:
            return "member_unreadable";
        case PpuOpenResult::MemberEmpty:
            return "member_empty";
        case PpuOpenResult::MemberTooLarge:
            return "member_too_large";
        case PpuOpenResult::MemberUnnamed:
            return "member_unnamed";
        case PpuOpenResult::NoFirmware:
            return "no_firmware";
        case PpuOpenResult::OutOfMemory:
            return "out_of_memory";
        case PpuOpenResult::CryptoFailed:
            return "crypto_failed";
    }
    return "unknown";
}
