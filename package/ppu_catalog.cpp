/*
 * Fills a PpuCatalog from a parsed JSON document, one top-level member at a time through
 * AddPpuCatalogKey, and releases it in FreePpuCatalog. Strings are malloc'd NUL-terminated copies
 * that replace any earlier value, so with duplicate keys the last wins; version strings are
 * prepended to singly linked lists, so they come out in reverse document order. Members of the
 * wrong JSON type are ignored, and kPpuOutOfMemory is the only error returned. ParsePpuCatalogText
 * produces the document, refusing trailing commas, and ParsePpuTerminalType turns the terminal
 * type text into a number.
 */
#include "ppu_catalog.h"
#include "pavo/json_member.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A NUL-terminated heap copy of a JSON string (which may hold NUL bytes of its own; the
// copy then ends at the first one, as every consumer reads it as a C string).
char* CopyJsonString(const json_value* value) {
    auto* copy = static_cast<char*>(std::malloc(value->u.string.length + 1));
    if (copy == nullptr) {
        return nullptr;
    }
    std::memcpy(copy, value->u.string.ptr, value->u.string.length);
    copy[value->u.string.length] = '\0';
    return copy;
}

// Replaces a string field; a value that is not a string leaves the field as it was.
int StoreString(char** field, const json_value* value) {
    if (value == nullptr || value->type != json_string) {
        return kPpuOk;
    }
    char* copy = CopyJsonString(value);
    if (copy == nullptr) {
        return kPpuOutOfMemory;
    }
    // The old value is freed only after the copy succeeds, so on out-of-memory the field keeps it.
    std::free(*field);
    *field = copy;
    return kPpuOk;
}

int PushString(PpuStringNode** list, const json_value* value) {
    if (value == nullptr || value->type != json_string) {
        return kPpuOk;
    }
    auto* node = static_cast<PpuStringNode*>(std::calloc(1, sizeof(PpuStringNode)));
    if (node == nullptr) {
        return kPpuOutOfMemory;
    }
    node->text = CopyJsonString(value);
    // The node is freed on failure, so the list is left as it was.
    if (node->text == nullptr) {
        std::free(node);
        return kPpuOutOfMemory;
    }
    // Prepended: the versions ["1", "2"] yield the list 2, then 1.
    node->next = *list;
    *list = node;
    return kPpuOk;
}

// Every "Version" member of every element; elements without one add nothing.
int AddVersions(PpuStringNode** list, const json_value* array) {
    // A value that is not an array adds nothing; out-of-memory stops at once, leaving the versions
    // already pushed on the list for FreePpuCatalog.
    if (array->type != json_array) {
        return kPpuOk;
    }
    for (unsigned i = 0; i < array->u.array.length; ++i) {
        const json_value* element = array->u.array.values[i];
        if (element->type != json_object) {
            continue;
        }
        for (unsigned j = 0; j < element->u.object.length; ++j) {
            const json_object_entry& member = element->u.object.values[j];
            if (pavo::json_name(member) == "Version") {
                if (int rc = PushString(list, member.value); rc != kPpuOk) {
                    return rc;
                }
            }
        }
    }
    return kPpuOk;
}

int AddOverview(PpuCatalog* catalog, const json_value* object) {
    for (unsigned i = 0; i < object->u.object.length; ++i) {
        const json_object_entry& member = object->u.object.values[i];
        int rc = kPpuOk;
        // Other members are ignored; the first error ends the loop.
        if (pavo::json_name(member) == "Company") {
            rc = StoreString(&catalog->company, member.value);
        } else if (pavo::json_name(member) == "Subject") {
            rc = StoreString(&catalog->subject, member.value);
        }
        if (rc != kPpuOk) {
            return rc;
        }
    }
    return kPpuOk;
}

int AddTerminalInformation(PpuCatalog* catalog, const json_value* object) {
    for (unsigned i = 0; i < object->u.object.length; ++i) {
        const json_object_entry& member = object->u.object.values[i];
        int rc = kPpuOk;
        // Names must match exactly, case included; values of the wrong type are dropped by
        // StoreString and AddVersions.
        if (pavo::json_name(member) == "Terminal type") {
            rc = StoreString(&catalog->terminalType, member.value);
        } else if (pavo::json_name(member) == "Bootloader supported versions") {
            rc = AddVersions(&catalog->bootloaderVersions, member.value);
        } else if (pavo::json_name(member) == "Firmware supported versions") {
            rc = AddVersions(&catalog->firmwareVersions, member.value);
        } else if (pavo::json_name(member) == "Alternate pretreatment for bootloader") {
            rc = AddVersions(&catalog->alternatePretreatmentVersions, member.value);
        }
        if (rc != kPpuOk) {
            return rc;
        }
    }
    return kPpuOk;
}

void FreeStringList(PpuStringNode* node) {
    while (node != nullptr) {
        PpuStringNode* next = node->next;
        std::free(node->text);
        std::free(node);
        node = next;
    }
}

// The four whitespace characters JSON allows between tokens.
bool IsJsonWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

int AddPpuCatalogKey(PpuCatalog* catalog, const char* key, const json_value* value) {
    // Missing arguments are a no-op, not an error.
    if (catalog == nullptr || key == nullptr || value == nullptr) {
        return kPpuOk;
    }
    if (std::strcmp(key, "Catalog version") == 0) {
        return StoreString(&catalog->catalogVersion, value);
    }
    if (std::strcmp(key, "PPU Header version") == 0) {
        return StoreString(&catalog->headerVersion, value);
    }
    if (std::strcmp(key, "DFU files have PPU header") == 0) {
        // A non-boolean value leaves filesHaveHeader as it was.
        if (value->type == json_boolean) {
            catalog->filesHaveHeader = value->u.boolean != 0 ? 1 : 0;
        }
        return kPpuOk;
    }
    // Overview and Terminal information are used only as objects; other top-level keys are
    // ignored.
    if (std::strcmp(key, "Overview") == 0 && value->type == json_object) {
        return AddOverview(catalog, value);
    }
    if (std::strcmp(key, "Terminal information") == 0 && value->type == json_object) {
        return AddTerminalInformation(catalog, value);
    }
    return kPpuOk;
}

// Scans the raw text, skipping string contents, and tracks whether the last non-whitespace
// character outside strings was a comma. [1,2,] and {"a":1 ,} are caught, while the characters ,]
// inside a string are not.
bool HasTrailingComma(const char* text, size_t length) {
    bool inString = false;
    bool afterComma = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (IsJsonWhitespace(c)) {
            continue;
        }
        if ((c == '}' || c == ']') && afterComma) {
            return true;
        }
        afterComma = c == ',';
        if (c == '"') {
            inString = true;
        }
    }
    return false;
}

json_value* ParsePpuCatalogText(const char* text, size_t length) {
    if (text == nullptr) {
        return nullptr;
    }
    json_value* document = json_parse(text, length);
    // The parser's acceptance is not enough: a document with a trailing comma is freed and
    // refused. The caller owns a returned document and releases it with json_value_free.
    if (document != nullptr && HasTrailingComma(text, length)) {
        json_value_free(document);
        return nullptr;
    }
    return document;
}

bool ParsePpuTerminalType(const char* text, uint64_t* value) {
    *value = 0;
    if (text == nullptr) {
        return false;
    }
    // strtoull would also take a sign and leading white space; the type is a plain number.
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    // Cleared first so that only this call's ERANGE, a number above ULLONG_MAX, fails the parse.
    errno = 0;
    // Base 0 takes C prefixes: "31", "0x1F" and the octal "037" all give 31.
    const unsigned long long number = std::strtoull(text, nullptr, 0);
    if (errno == ERANGE) {
        return false;
    }
    *value = number;
    return true;
}

// Null is accepted; the catalog itself is released with free, so it must come from the malloc
// family.
void FreePpuCatalog(PpuCatalog* catalog) {
    if (catalog == nullptr) {
        return;
    }
    std::free(catalog->catalogVersion);
    std::free(catalog->headerVersion);
    std::free(catalog->company);
    std::free(catalog->subject);
    std::free(catalog->terminalType);
    FreeStringList(catalog->bootloaderVersions);
    FreeStringList(catalog->firmwareVersions);
    FreeStringList(catalog->alternatePretreatmentVersions);
    std::free(catalog);
}
