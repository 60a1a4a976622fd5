/*
 * Tests the PPU catalog reader through its C entry points. ParsePpuCatalogText turns text into a
 * JSON tree, AddPpuCatalogKey folds one top-level key at a time into a zeroed PpuCatalog, and
 * FreePpuCatalog releases the catalog. CatalogOf wraps that sequence, so each test gives only a
 * catalog text and checks fields of the result, while Texts turns a version list into a comparable
 * set. The cases cover known keys, exact spelling, repeated keys, values of the wrong type,
 * terminal-type numbers in any base, and strict JSON syntax.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pavo/json_member.h"
#include "ppu_catalog.h"

namespace {

// Makes UniqueCatalog release through FreePpuCatalog instead of delete, since CatalogOf allocates
// the struct with calloc.
struct CatalogFree {
    void operator()(PpuCatalog* catalog) const { FreePpuCatalog(catalog); }
};
using UniqueCatalog = std::unique_ptr<PpuCatalog, CatalogFree>;

// Feeds every top-level key of `text` to AddPpuCatalogKey, as the reading pass does.
UniqueCatalog CatalogOf(const std::string& text) {
    // UniqueJsonValue frees the parsed tree on every return path. A null or non-object result
    // fails the test and returns null, so the caller's ASSERT_TRUE stops there.
    pavo::UniqueJsonValue document(ParsePpuCatalogText(text.data(), text.size()));
    if (!document || document->type != json_object) {
        ADD_FAILURE() << "test catalog does not parse: " << text;
        return nullptr;
    }
    // calloc zeroes every field, so a key never fed leaves its pointer null and filesHaveHeader 0,
    // which the missing-key and wrong-type tests rely on.
    UniqueCatalog catalog(static_cast<PpuCatalog*>(std::calloc(1, sizeof(PpuCatalog))));
    for (unsigned i = 0; i < document->u.object.length; ++i) {
        const json_object_entry& top = document->u.object.values[i];
        // Every key must give kPpuOk, unknown or mistyped ones too, so skipping a key is never
        // reported as an error.
        EXPECT_EQ(AddPpuCatalogKey(catalog.get(), top.name, top.value), kPpuOk);
    }
    return catalog;
}

// A multiset ignores list order but keeps duplicates, so a list built front-first or back-first
// compares equal, while a version stored twice still counts twice.
std::multiset<std::string> Texts(const PpuStringNode* node) {
    std::multiset<std::string> texts;
    for (; node != nullptr; node = node->next) {
        texts.insert(node->text);
    }
    return texts;
}

// Unknown keys at the top level, inside Overview and inside Terminal information must not disturb
// the known fields read around them.
TEST(Catalog, KeepsEveryKnownKey) {
    UniqueCatalog catalog = CatalogOf(R"({
        "Catalog version": "2", "PPU Header version": "1.0", "DFU files have PPU header": true,
        "Overview": {"Company": "Maker", "Subject": "Firmware 5.2.14", "Other": "x"},
        "Terminal information": {
            "Terminal type": "510",
            "Bootloader supported versions": [{"Version": "1.3.0"}],
            "Firmware supported versions": [{"Version": "5.2.13"}, {"Version": "5.2.14"}],
            "Alternate pretreatment for bootloader": [{"Version": "1.2.0"}],
            "Unknown": [{"Version": "9.9.9"}]},
        "File list": [], "Unknown": "ignored"})");
    ASSERT_TRUE(catalog);
    EXPECT_STREQ(catalog->catalogVersion, "2");
    EXPECT_STREQ(catalog->headerVersion, "1.0");
    EXPECT_EQ(catalog->filesHaveHeader, 1);
    EXPECT_STREQ(catalog->company, "Maker");
    EXPECT_STREQ(catalog->subject, "Firmware 5.2.14");
    EXPECT_STREQ(catalog->terminalType, "510");
    EXPECT_EQ(Texts(catalog->bootloaderVersions), std::multiset<std::string>({"1.3.0"}));
    EXPECT_EQ(Texts(catalog->firmwareVersions), std::multiset<std::string>({"5.2.13", "5.2.14"}));
    EXPECT_EQ(Texts(catalog->alternatePretreatmentVersions), std::multiset<std::string>({"1.2.0"}));
}

TEST(Catalog, VersionElementsWithoutOrWithTwoVersions) {
    // Three elements: one version, none, two: three versions in all.
    for (const char* key : {"Bootloader supported versions", "Firmware supported versions",
                            "Alternate pretreatment for bootloader"}) {
        // The same three array elements go under each list key in turn. The object holding
        // "Version" twice gives both values, and the object without "Version" gives none.
        UniqueCatalog catalog = CatalogOf(std::string(R"({"Terminal information": {")") + key +
                                          R"(": [{"Version": "1.2"}, {"Other": "1.9"},
                                                 {"Version": "1.3", "Version": "1.4"}]}})");
        ASSERT_TRUE(catalog);
        const PpuStringNode* lists[] = {catalog->bootloaderVersions, catalog->firmwareVersions,
                                        catalog->alternatePretreatmentVersions};
        // Only the list named by `key` may be filled and the other two stay null, so `filled` must
        // end at 1.
        size_t filled = 0;
        for (const PpuStringNode* list : lists) {
            if (list != nullptr) {
                ++filled;
                EXPECT_EQ(Texts(list), std::multiset<std::string>({"1.2", "1.3", "1.4"})) << key;
            }
        }
        EXPECT_EQ(filled, 1u) << key;
    }
}

TEST(Catalog, MissingOrMisspelledKeysLeaveFieldsEmpty) {
    // "catalog version" differs only in letter case and must count as missing. An empty "File
    // list" fills nothing checked here.
    UniqueCatalog catalog = CatalogOf(R"({"catalog version": "2", "File list": []})");
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->catalogVersion, nullptr);
    EXPECT_EQ(catalog->terminalType, nullptr);
    EXPECT_EQ(catalog->bootloaderVersions, nullptr);
    EXPECT_EQ(catalog->firmwareVersions, nullptr);
    EXPECT_EQ(catalog->filesHaveHeader, 0);
}

// Every key is taken only as the catalog spells it: another letter case, a blank more or a
// letter less leaves its field as if the key were missing. Each row spells one key of a full
// catalog otherwise; the field it fills is asked for in the row.
TEST(Catalog, EveryKeyIsComparedExactly) {
    // Container keys ("Overview", "Terminal information") are checked through a field their
    // members fill. "Version" is checked through firmwareVersions, since respelling it empties all
    // three lists.
    struct Field {
        const char* key;  // the key as the catalog spells it
        std::function<bool(const PpuCatalog&)> filled;
    };
    const Field fields[] = {
        {"Catalog version", [](const PpuCatalog& c) { return c.catalogVersion != nullptr; }},
        {"PPU Header version", [](const PpuCatalog& c) { return c.headerVersion != nullptr; }},
        {"DFU files have PPU header", [](const PpuCatalog& c) { return c.filesHaveHeader == 1; }},
        {"Overview", [](const PpuCatalog& c) { return c.company != nullptr; }},
        {"Company", [](const PpuCatalog& c) { return c.company != nullptr; }},
        {"Subject", [](const PpuCatalog& c) { return c.subject != nullptr; }},
        {"Terminal information", [](const PpuCatalog& c) { return c.terminalType != nullptr; }},
        {"Terminal type", [](const PpuCatalog& c) { return c.terminalType != nullptr; }},
        {"Bootloader supported versions",
         [](const PpuCatalog& c) { return c.bootloaderVersions != nullptr; }},
        {"Firmware supported versions",
         [](const PpuCatalog& c) { return c.firmwareVersions != nullptr; }},
        {"Alternate pretreatment for bootloader",
         [](const PpuCatalog& c) { return c.alternatePretreatmentVersions != nullptr; }},
        {"Version", [](const PpuCatalog& c) { return c.firmwareVersions != nullptr; }},
    };
    const std::string full = R"({"Catalog version": "2", "PPU Header version": "1",
        "DFU files have PPU header": true,
        "Overview": {"Company": "Maker", "Subject": "Firmware"},
        "Terminal information": {"Terminal type": "510",
            "Bootloader supported versions": [{"Version": "1.3.0"}],
            "Firmware supported versions": [{"Version": "5.2.14"}],
            "Alternate pretreatment for bootloader": [{"Version": "1.2.0"}]}})";
    // Six wrong spellings per key. For "Version" they are "version", "VERSION", "Version ", "
    // Version", "Versio" and "Versions".
    auto respelled = [](std::string key) {
        std::vector<std::string> spellings;
        std::string lower = key;
        std::string upper = key;
        for (char& ch : lower) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        for (char& ch : upper) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        spellings.push_back(lower);
        spellings.push_back(upper);
        spellings.push_back(key + " ");
        spellings.push_back(" " + key);
        spellings.push_back(key.substr(0, key.size() - 1));
        spellings.push_back(key + "s");
        return spellings;
    };
    {
        // The unaltered catalog must fill every checked field first, so an empty field in the loop
        // below can come only from the respelling.
        UniqueCatalog catalog = CatalogOf(full);
        ASSERT_TRUE(catalog);
        for (const Field& field : fields) {
            EXPECT_TRUE(field.filled(*catalog)) << field.key << " as the catalog spells it";
        }
    }
    for (const Field& field : fields) {
        for (const std::string& spelling : respelled(field.key)) {
            std::string text = full;
            const std::string quoted = std::string("\"") + field.key + "\"";
            // Replaces every quoted occurrence, since "Version" appears three times. The search
            // resumes past the inserted text, which is the spelling plus two quotes, so a spelling
            // that contains the key (such as "Versions") is not matched and replaced again.
            for (std::size_t at = text.find(quoted); at != std::string::npos;
                 at = text.find(quoted, at + spelling.size() + 2)) {
                text.replace(at, quoted.size(), "\"" + spelling + "\"");
            }
            UniqueCatalog catalog = CatalogOf(text);
            ASSERT_TRUE(catalog);
            EXPECT_FALSE(field.filled(*catalog))
                << "\"" << spelling << "\" taken for \"" << field.key << "\"";
        }
    }
}

TEST(Catalog, RepeatedKeysReplaceStringsAndAddToLists) {
    // A repeated string key keeps the last value ("2", "510"). A repeated "Terminal information"
    // adds its versions to the list already built, giving both 3.19 and 3.02.
    UniqueCatalog catalog = CatalogOf(R"({"Catalog version": "1", "Catalog version": "2",
        "Terminal information": {"Terminal type": "520",
            "Firmware supported versions": [{"Version": "3.19"}]},
        "Terminal information": {"Terminal type": "510",
            "Firmware supported versions": [{"Version": "3.02"}]}})");
    ASSERT_TRUE(catalog);
    EXPECT_STREQ(catalog->catalogVersion, "2");
    EXPECT_STREQ(catalog->terminalType, "510");
    EXPECT_EQ(Texts(catalog->firmwareVersions), std::multiset<std::string>({"3.19", "3.02"}));
}

TEST(Catalog, ValuesOfAnotherTypeAreIgnored) {
    // Each value has the wrong JSON type: a number for a string, a string for a boolean, an array
    // for an object, an object for an array, and version elements that are a number or a bare
    // string. Every field must stay empty.
    UniqueCatalog catalog = CatalogOf(R"({"Catalog version": 2, "DFU files have PPU header": "yes",
        "Overview": ["Company"], "Terminal information": {"Terminal type": 510,
        "Firmware supported versions": {"Version": "5.2.14"},
        "Bootloader supported versions": [{"Version": 1}, "1.3.0"]}})");
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->catalogVersion, nullptr);
    EXPECT_EQ(catalog->filesHaveHeader, 0);
    EXPECT_EQ(catalog->company, nullptr);
    EXPECT_EQ(catalog->terminalType, nullptr);
    EXPECT_EQ(catalog->firmwareVersions, nullptr);
    EXPECT_EQ(catalog->bootloaderVersions, nullptr);
}

TEST(Catalog, TerminalTypeReadsWithAutomaticBase) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    };
    // The base follows the prefix: "0x1FE" is 1·256+15·16+14 = 510 and "0776" is octal 7·64+7·8+6
    // = 510. Reading stops at the first invalid digit, so "510abc" gives 510 and "0778" gives
    // octal 077 = 63. A failure stores 0.
    const Case cases[] = {
        {"510", true, 510},  {"0x1FE", true, 510},  {"0X1fe", true, 510},
        {"0776", true, 510}, {"510abc", true, 510}, {"0", true, 0},
        {"0778", true, 077}, {"abc", false, 0},     {"", false, 0},
        {"-510", false, 0},  {nullptr, false, 0},   {"99999999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        // 12345 shows that the call writes `value` in every case, failures included.
        uint64_t value = 12345;
        EXPECT_EQ(ParsePpuTerminalType(c.text, &value), c.ok) << (c.text ? c.text : "null");
        EXPECT_EQ(value, c.value) << (c.text ? c.text : "null");
    }
}

TEST(Catalog, OnlyStrictJsonParses) {
    struct Case {
        const char* text;
        bool parses;
    };
    // Trailing commas (even before blanks and newlines) and comments are rejected. Commas,
    // brackets and escaped quotes inside strings must not confuse the parser, and an escaped
    // backslash still lets the closing quote end the string.
    const Case cases[] = {
        {R"({"a": [1, 2], "b": {"c": "d"}})", true},
        {R"({"a": 1,})", false},
        {R"({"a": [1, 2,]})", false},
        {"{\"a\": [1, 2 ,\n\t ]}", false},
        {R"({"a": {"b": 1,} })", false},
        {R"({"a": "1,}", "b": ",]"})", true},  // commas inside strings
        {R"({"a": "x\",]", "b": 1})", true},   // an escaped quote does not end the string
        {R"({"a": "x\\", "b": [1]})", true},   // an escaped backslash does
        {R"({"a": 1 /* note */})", false},
        {"{\"a\": 1 // note\n}", false},
        {"", false},
        {"not json", false},
    };
    for (const Case& c : cases) {
        json_value* document = ParsePpuCatalogText(c.text, std::strlen(c.text));
        EXPECT_EQ(document != nullptr, c.parses) << c.text;
        json_value_free(document);
    }
}

}  // namespace
