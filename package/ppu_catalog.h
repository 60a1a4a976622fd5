// The catalog: the first member of every package, a JSON document naming the terminal type,
// the loader and firmware versions the package may be installed over, and its files. The
// record keeps heap copies of everything it holds, never pointers into the parsed document.
#pragma once

#include <json.h>

#include <cstdint>

// One entry of a version list. Lists grow at the head; their order carries no meaning.
struct PpuStringNode {
    char* text;
    PpuStringNode* next;
};

// Allocated zero-filled by the reading pass and owned by its package. A key the document
// lacks leaves its field null or its list empty.
struct PpuCatalog {
    char* catalogVersion;                          // "Catalog version"
    char* headerVersion;                           // "PPU Header version"
    int32_t filesHaveHeader;                       // "DFU files have PPU header": 1 true, 0 false
    char* company;                                 // "Company" in "Overview"
    char* subject;                                 // "Subject" in "Overview"
    char* terminalType;                            // "Terminal type" in "Terminal information"
    PpuStringNode* bootloaderVersions;             // "Bootloader supported versions"
    PpuStringNode* firmwareVersions;               // "Firmware supported versions"
    PpuStringNode* alternatePretreatmentVersions;  // "Alternate pretreatment for bootloader"
};

// Reader codes shared by the catalog and the container.
inline constexpr int kPpuOk = 0;
inline constexpr int kPpuUnknownType = -3000;
inline constexpr int kPpuReadFailed = -3002;
inline constexpr int kPpuOutOfMemory = -3003;

// Stores one top-level key of the parsed catalog (any key except "File list") into the
// record. Unknown keys, and values of another JSON type than the catalog format gives, are
// ignored. A key met twice replaces strings and adds to lists. 0, or kPpuOutOfMemory.
int AddPpuCatalogKey(PpuCatalog* catalog, const char* key, const json_value* value);

// Parses a catalog text the way the reading pass does: json-parser's default settings,
// which refuse comments, plus a check of our own that refuses a trailing comma (the parser
// lets one through). Null when the text is not a strict JSON document. The caller frees
// the result with json_value_free.
json_value* ParsePpuCatalogText(const char* text, size_t length);

// True when `text` (length bytes, no NUL needed) has a comma directly before a closing
// bracket or brace, not counting white space and string contents.
bool HasTrailingComma(const char* text, size_t length);

// Reads the terminal type as an unsigned number with automatic base ("0x" hexadecimal,
// leading "0" octal, otherwise decimal), stopping at the first character that does not
// belong to the number: "0x1FE", "0776" and "510abc" all give 510. False, and *value 0,
// when the text is null or starts with no digit of the number.
bool ParsePpuTerminalType(const char* text, uint64_t* value);

// Releases the record, every string and every list node; accepts null and partly filled
// records.
void FreePpuCatalog(PpuCatalog* catalog);
