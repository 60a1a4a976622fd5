// ppu-tool inspect: opens a package with the same code and keys as the wizard and shows
// what the wizard would see, or says why the package is refused.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "catalog_rules.h"
#include "commands.h"
#include "image_header.h"
#include "json_text.h"
#include "package_keys.h"
#include "ppu_package.h"
#include "printable_text.h"

namespace {

// A text of the package as it may be printed: control characters escaped.
std::string Shown(const char* text) {
    // A null text prints as "(none)", which the catalog and image lines use for absent fields.
    return text != nullptr ? PrintableText(text) : std::string("(none)");
}

// Walks the list from its head, separating the items with commas, and prints "(none)" for an empty
// list.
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

// catalog must be non-null here.
void PrintCatalog(const PpuCatalog* catalog) {
    std::printf("Catalog:\n");
    std::printf("  Catalog version: %s\n", Shown(catalog->catalogVersion).c_str());
    std::printf("  PPU Header version: %s\n", Shown(catalog->headerVersion).c_str());
    std::printf("  DFU files have PPU header: %s\n", catalog->filesHaveHeader != 0 ? "yes" : "no");
    std::printf("  Company: %s\n", Shown(catalog->company).c_str());
    std::printf("  Subject: %s\n", Shown(catalog->subject).c_str());
    uint64_t type = 0;
    // The model number is added only when ParsePpuTerminalType accepts the text; otherwise the raw
    // text is shown alone.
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
    // There are three outcomes: no header word; a word whose versions cannot be read, shown with
    // the word and the code in hex; or the header kind with both version texts.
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
    // The subject line appears only for members that have a catalog entry with a subject.
    if (entry != nullptr && entry->subject != nullptr) {
        std::printf("     %s\n", Shown(entry->subject).c_str());
    }
}

// The JSON of inspect. Field names and meanings are part of the tool's contract (see the
// manual page): add fields, never rename or drop one without raising kSchemaVersion.
constexpr int kSchemaVersion = 1;

std::string json_list(const PpuStringNode* node) {
    // The reader's lists grow at the head: written in the catalog's order.
    std::vector<const char*> texts;
    for (; node != nullptr; node = node->next) {
        // Inserting at the front reverses the list, so a head C -> B -> A comes out as [A, B, C].
        texts.insert(texts.begin(), node->text);
    }
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // A null text becomes JSON null.
        out += (i == 0 ? "" : ", ") + json_quoted_or_null(texts[i]);
    }
    return out + "]";
}

std::string json_catalog(const PpuCatalog* catalog) {
    // A package that opened without a catalog gives null rather than an object.
    if (catalog == nullptr) {
        return "null";
    }
    uint64_t type = 0;
    const bool typed = ParsePpuTerminalType(catalog->terminalType, &type);
    std::string out = "{";
    out += "\"catalog_version\": " + json_quoted_or_null(catalog->catalogVersion);
    out += ", \"ppu_header_version\": " + json_quoted_or_null(catalog->headerVersion);
    out += ", \"dfu_files_have_ppu_header\": " +
           std::string(catalog->filesHaveHeader != 0 ? "true" : "false");
    out += ", \"company\": " + json_quoted_or_null(catalog->company);
    out += ", \"subject\": " + json_quoted_or_null(catalog->subject);
    out += ", \"terminal_type\": " + json_quoted_or_null(catalog->terminalType);
    // terminal_model is a JSON number, or null when the terminal type does not parse.
    out += ", \"terminal_model\": " + (typed ? std::to_string(type) : std::string("null"));
    out += ", \"bootloader_supported_versions\": " + json_list(catalog->bootloaderVersions);
    out += ", \"firmware_supported_versions\": " + json_list(catalog->firmwareVersions);
    out += ", \"alternate_pretreatment_versions\": " +
           json_list(catalog->alternatePretreatmentVersions);
    return out + "}";
}

std::string json_image(int position, const PpuMember* member) {
    std::string out = "{\"position\": " + std::to_string(position);
    out += ", \"name\": " + json_quoted_or_null(member->name);
    out += ", \"type\": " + json_quoted_or_null(PpuMemberType(member));
    out += ", \"size\": " + std::to_string(member->size);
    const PpuFileEntry* entry = member->entry;
    out += ", \"subject\": " + json_quoted_or_null(entry != nullptr ? entry->subject : nullptr);
    uint32_t word = 0;
    ImageVersions versions;
    // All four stay null when the member has no header word.
    std::string header = "null";
    std::string header_word = "null";
    std::string firmware = "null";
    std::string loader = "null";
    if (ReadImageHeaderWord(member, &word) == 0) {
        // header_word is written as a decimal number here, where the text report shows it in hex.
        header_word = std::to_string(word);
        if (ReadImageVersions(member, word, &versions) == 0) {
            const unsigned generation = HeaderGeneration(word);
            header = generation == kHeaderGenerationStructured ? "\"structured\""
                     : generation == kHeaderGenerationLegacy   ? "\"legacy\""
                                                               : "\"unknown\"";
            firmware = json_quoted(versions.firmwareText);
            loader = json_quoted(versions.loaderText);
        } else {
            // The word was read but its versions were not, so the word is kept and the versions
            // stay null.
            header = "\"unreadable\"";
        }
    }
    out += ", \"header\": " + header + ", \"header_word\": " + header_word;
    out += ", \"firmware_version\": " + firmware + ", \"loader_version\": " + loader;
    return out + "}";
}

std::string json_verdict(const CatalogVerdict& verdict) {
    // A null reason means the wizard takes the package, so the whole refusal is null.
    if (verdict.reason == nullptr) {
        return "null";
    }
    char code[16];
    // Sixteen bytes hold the quoted ten-character hex text and its NUL. A zero code is written as
    // null instead.
    std::snprintf(code, sizeof code, "\"0x%08X\"", static_cast<unsigned>(verdict.code));
    return "{\"reason\": " + json_quoted(verdict.reason) +
           ", \"code\": " + (verdict.code != 0 ? std::string(code) : std::string("null")) +
           ", \"message\": " + json_quoted(verdict.message) + "}";
}

void print_json(const char* path, const PpuPackage* package, bool opened,
                const CatalogVerdict& verdict) {
    // The object is built whole and written with one fputs as a single line, so a script reads it
    // as one JSON line.
    std::string out = "{\"schema_version\": " + std::to_string(kSchemaVersion);
    out += ", \"package\": " + json_quoted(path);
    out += ", \"opened\": " + std::string(opened ? "true" : "false");
    // Written from the same flag as opened.
    out += ", \"signature_verified\": " + std::string(opened ? "true" : "false");
    out += ", \"wizard_accepts\": " + std::string(verdict.reason == nullptr ? "true" : "false");
    out += ", \"refusal\": " + json_verdict(verdict);
    // For a package that did not open, catalog and images are null, and package is not read.
    out += ", \"catalog\": " + (opened ? json_catalog(package->catalog) : std::string("null"));
    out += ", \"images\": ";
    if (!opened) {
        out += "null";
    } else {
        out += "[";
        int position = 1;
        // Positions count from 1 in download order, as in the text report.
        for (const PpuFileNode* node = package->files; node != nullptr; node = node->next) {
            out += (position == 1 ? "" : ", ") + json_image(position, node->member);
            ++position;
        }
        out += "]";
    }
    out += "}\n";
    std::fputs(out.c_str(), stdout);
}

}  // namespace

const char kInspectSynopsis[] = "usage: ppu-tool inspect [--json] FILE.ppu\n";
const char kInspectDescription[] =
    "Opens the package exactly as the wizard does (content key from PAVO_CONTENT_KEY_FILE,\n"
    "the built-in trust anchor or PAVO_TRUST_ANCHOR_FILE), applies the wizard's catalog\n"
    "rules that hold for every terminal and prints its catalog and its images in download\n"
    "order; --json prints one JSON object instead. Exits 0 when the wizard would take the\n"
    "package, 1 when it is refused (at opening or by a catalog rule).\n";

void add_inspect_options(CLI::App* command, InspectOptions* options) {
    command->add_flag("--json", options->json, "print one JSON object (see ppu-tool(1))");
    // Collected as a list so that run_inspect_command can refuse zero or several packages with its
    // own message.
    command->add_option("package", options->packages, "FILE.ppu: the package to open");
}

int run_inspect_command(const InspectOptions& options) {
    // Exits 2 for a usage error, apart from the 1 of a refused package.
    if (options.packages.size() != 1) {
        std::fprintf(stderr,
                     "ppu-tool inspect: name one package\n\n%s"
                     "Run 'ppu-tool inspect --help' for its options.\n",
                     kInspectSynopsis);
        return 2;
    }
    const char* path = options.packages[0].c_str();
    // An allocation failure is reported with the reader's own out-of-memory text.
    UniquePpuPackage package(NewPpuPackage());
    if (!package) {
        std::fprintf(stderr, "ppu-tool inspect: %s\n",
                     PpuOpenResultText(PpuOpenResult::OutOfMemory));
        return 1;
    }
    PpuOpenResult result = PpuOpenResult::Ok;
    PpuKeyResult keyResult = PpuKeyResult::Ok;
    if (!OpenPpuPackage(path, package.get(), &result, &keyResult)) {
        // When opening fails, the verdict comes from the open result. For missing keys the key
        // result text is appended, so the JSON carries both reasons.
        CatalogVerdict verdict = refused_at_opening(result);
        if (result == PpuOpenResult::KeysUnavailable) {
            verdict.message += std::string(" ") + PpuKeyResultText(keyResult);
        }
        // With --json the JSON still goes to stdout, and the reason also goes to stderr.
        if (options.json) {
            print_json(path, package.get(), false, verdict);
        }
        std::fprintf(stderr, "ppu-tool inspect: %s: refused. %s\n", path,
                     PpuOpenResultText(result));
        if (result == PpuOpenResult::KeysUnavailable) {
            std::fprintf(stderr, "ppu-tool inspect: %s\n", PpuKeyResultText(keyResult));
        }
        return 1;
    }
    // The catalog rules run only on a package that opened.
    const CatalogVerdict verdict = judge_package(package.get());
    if (options.json) {
        print_json(path, package.get(), true, verdict);
    } else {
        // The path is escaped like every other text that comes from outside.
        std::printf("Package: %s (signature verified)\n", PrintableText(path).c_str());
        PrintCatalog(package->catalog);
        std::printf("Images in download order:\n");
        int position = 1;
        for (const PpuFileNode* node = package->files; node != nullptr; node = node->next) {
            PrintImage(position++, node->member);
        }
        // The temporary message's c_str stays valid until printf returns, because the temporary
        // lives to the end of the full expression.
        std::printf("Wizard: %s\n", verdict.reason == nullptr
                                        ? "takes the package (terminal checks aside)"
                                        : ("refuses it: " + verdict.message).c_str());
    }
    // A refusal by a catalog rule exits 1 after the full report, in both output modes.
    if (verdict.reason != nullptr) {
        std::fprintf(stderr, "ppu-tool inspect: %s: refused. %s\n", PrintableText(path).c_str(),
                     verdict.message.c_str());
        return 1;
    }
    return 0;
}
