// ppu-tool inspect: opens a package with the same code and keys as the wizard and shows
// what the wizard would see, or says why the package is refused.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "image_header.h"
#include "package_keys.h"
#include "ppu_package.h"
#include "printable_text.h"

namespace {

const char kUsage[] =
    "usage: ppu-tool inspect FILE.ppu\n"
    "\n"
    "Opens the package exactly as the wizard does (content key from PAVO_CONTENT_KEY_FILE,\n"
    "the built-in trust anchor or PAVO_TRUST_ANCHOR_FILE) and prints its catalog and its\n"
    "images in download order. Exits 0 when the package opens, 1 when it is refused.\n";

// A text of the package as it may be printed: control characters escaped.
std::string Shown(const char* text) {
    return text != nullptr ? PrintableText(text) : std::string("(none)");
}

void PrintList(const char* title, const PpuStringNode* node) {
    std::printf("  %s:", title);
    if (node == nullptr) {
        std::printf(" (none)");
    }
    for (; node != nullptr; node = node->next) {
        std::printf(" %s%s", Shown(node->text).c_str(), node->next != nullptr ? "," : "");
    }
    std::printf("\n");
}

void PrintCatalog(const PpuCatalog* catalog) {
    std::printf("Catalog:\n");
    std::printf("  Catalog version: %s\n", Shown(catalog->catalogVersion).c_str());
    std::printf("  PPU Header version: %s\n", Shown(catalog->headerVersion).c_str());
    std::printf("  DFU files have PPU header: %s\n", catalog->filesHaveHeader != 0 ? "yes" : "no");
    std::printf("  Company: %s\n", Shown(catalog->company).c_str());
    std::printf("  Subject: %s\n", Shown(catalog->subject).c_str());
    uint64_t type = 0;
    if (ParsePpuTerminalType(catalog->terminalType, &type)) {
        std::printf("  Terminal type: %s (model %" PRIu64 ")\n",
                    Shown(catalog->terminalType).c_str(), type);
    } else {
        std::printf("  Terminal type: %s\n", Shown(catalog->terminalType).c_str());
    }
    PrintList("Bootloader supported versions", catalog->bootloaderVersions);
    PrintList("Firmware supported versions", catalog->firmwareVersions);
    PrintList("Alternate pretreatment for bootloader", catalog->alternatePretreatmentVersions);
}

void PrintImage(int position, const PpuMember* member) {
    std::printf("  %d. %s  type %s  %" PRIu32 " bytes", position, Shown(member->name).c_str(),
                Shown(PpuMemberType(member)).c_str(), member->size);
    uint32_t word = 0;
    ImageVersions versions;
    if (ReadImageHeaderWord(member, &word) != 0) {
        std::printf("  versions: no image header\n");
    } else if (uint32_t rc = ReadImageVersions(member, word, &versions); rc != 0) {
        std::printf("  versions: unreadable (header word 0x%08" PRIx32 ", code 0x%08" PRIX32 ")\n",
                    word, rc);
    } else {
        std::printf("  %s header  firmware %s  loader %s\n",
                    HeaderGeneration(word) == kHeaderGenerationStructured ? "structured" : "legacy",
                    versions.firmwareText.c_str(), versions.loaderText.c_str());
    }
    const PpuFileEntry* entry = member->entry;
    if (entry != nullptr && entry->subject != nullptr) {
        std::printf("     %s\n", Shown(entry->subject).c_str());
    }
}

}  // namespace

int RunInspectCommand(int argc, char** argv) {
    if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const char* path = argv[0];
    UniquePpuPackage package(NewPpuPackage());
    if (!package) {
        std::fprintf(stderr, "ppu-tool inspect: %s\n",
                     PpuOpenResultText(PpuOpenResult::OutOfMemory));
        return 1;
    }
    PpuOpenResult result = PpuOpenResult::Ok;
    PpuKeyResult keyResult = PpuKeyResult::Ok;
    if (!OpenPpuPackage(path, package.get(), &result, &keyResult)) {
        std::fprintf(stderr, "ppu-tool inspect: %s: refused. %s\n", path,
                     PpuOpenResultText(result));
        if (result == PpuOpenResult::KeysUnavailable) {
            std::fprintf(stderr, "ppu-tool inspect: %s\n", PpuKeyResultText(keyResult));
        }
        return 1;
    }
    std::printf("Package: %s (signature verified)\n", path);
    PrintCatalog(package->catalog);
    std::printf("Images in download order:\n");
    int position = 1;
    for (const PpuFileNode* node = package->files; node != nullptr; node = node->next) {
        PrintImage(position++, node->member);
    }
    return 0;
}
