// The three parsers and the descriptor text rule on their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "discovery_support.h"
#include "terminal/version_query.h"

using namespace pavo::terminal;
using discovery_test::manufacturer_data;

namespace {

// One row: the expected result code and the four fields; the fields are compared only when the
// result is 0.
struct ManufacturerCase {
    const char* name;
    std::string text;
    int result;
    std::int32_t firmware;
    std::int32_t loader;
    std::int32_t model;
    std::int32_t number;
};

TEST(ParseManufacturerDataTest, Table) {
    // Index 17 holds the 0xD7 marker that the "no 0xD7" case relies on, so overwriting it gives
    // the no-marker result; a 17-character text ends just before it and gets the same, while 16
    // characters is malformed.
    std::string no_marker = manufacturer_data("ZEPHA", "ST 51", "001000000", "001000000");
    no_marker[17] = 'x';
    // 81 characters, one short of the 82 a mobile terminal needs.
    std::string short_text = manufacturer_data("ZEPHA", "ST 51", "001000000", "001000000", 81);
    std::string nul_inside = manufacturer_data("ZEPHA", "ST 51", "001000000", "001000000");
    // A NUL at index 60, among the version digits, makes the text malformed.
    nul_inside[60] = '\0';
    std::string not_f = manufacturer_data("ZEPHA", "ST 51", "001000000", "001000000");
    not_f[0] = 'G';
    // 130 characters is one past the longest accepted text; 129 still parses.
    std::string too_long = manufacturer_data("ZEPHA", "ST 51", "001000000", "001000000", 130);
    std::string longest = manufacturer_data("ZEPHA", "ST 51", "001000000", "001000000", 129);
    // Each version is three 3-digit groups, one byte each: "005001012" gives 5, 1, 12, so
    // 0x05010C. Non-digits count as 0 within a group: "0a1 2.003" reads as 001, 020, 003, giving
    // 0x011403; a group above 255 is malformed. A stationary "ST 70" text needs only 73 characters
    // and has no loader.
    const ManufacturerCase cases[] = {
        {"mobile first maker", manufacturer_data("ZEPHA", "ST 51", "005001012", "001002003"), 0,
         0x05010C, 0x010203, 510, 1},
        {"mobile second maker", manufacturer_data("LUMAX", "ST 51", "001000000", "002000000"), 0,
         0x010000, 0x020000, 511, 1},
        {"model 2 second maker", manufacturer_data("LUMAX", "ST 52", "001000000", "002000000"), 0,
         0x010000, 0x020000, 521, 1},
        {"mobile model not a digit", manufacturer_data("ZEPHA", "ST 5X", "001000000", "002000000"),
         0, 0x010000, 0x020000, 500, 1},
        {"stationary needs 73 characters",
         manufacturer_data("ZEPHA", "ST 70", "003002001", "", 73, "12345"), 0, 0x030201, 0, 7000,
         12345},
        {"stationary one short", manufacturer_data("ZEPHA", "ST 70", "003002001", "", 72),
         kManufacturerDataMalformed, 0, 0, 0, 0},
        {"unknown family needs 82", manufacturer_data("ZEPHA", "ST 90", "001000000", "002000000"),
         0, 0x010000, 0x020000, 0, 1},
        {"non-digits count as nothing",
         manufacturer_data("ZEPHA", "ST 51", "0a1 2.003", "001002003"), 0, 0x011403, 0x010203, 510,
         1},
        {"group of 256", manufacturer_data("ZEPHA", "ST 51", "256000000", "001000000"),
         kManufacturerDataMalformed, 0, 0, 0, 0},
        {"loader group of 300", manufacturer_data("ZEPHA", "ST 51", "001000000", "000300000"),
         kManufacturerDataMalformed, 0, 0, 0, 0},
        {"number not digits",
         manufacturer_data("ZEPHA", "ST 51", "001000000", "001000000", 82, "0001x"),
         kManufacturerDataMalformed, 0, 0, 0, 0},
        {"no 0xD7", no_marker, kManufacturerDataNoMarker, 0, 0, 0, 0},
        {"17 characters has no marker", manufacturer_data("ZEPHA", "ST 51", "", "", 17),
         kManufacturerDataNoMarker, 0, 0, 0, 0},
        {"16 characters", manufacturer_data("ZEPHA", "ST 51", "", "", 16),
         kManufacturerDataMalformed, 0, 0, 0, 0},
        {"mobile one short", short_text, kManufacturerDataMalformed, 0, 0, 0, 0},
        {"NUL among the versions", nul_inside, kManufacturerDataMalformed, 0, 0, 0, 0},
        {"not F", not_f, kManufacturerDataMalformed, 0, 0, 0, 0},
        {"130 characters", too_long, kManufacturerDataMalformed, 0, 0, 0, 0},
        {"129 characters", longest, 0, 0x010000, 0x010000, 510, 1},
        {"empty", "", kManufacturerDataMalformed, 0, 0, 0, 0},
    };
    for (const ManufacturerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fields start at -5 so a success that leaves one unset fails the check.
        ManufacturerData data{-5, -5, -5, -5};
        EXPECT_EQ(ParseManufacturerData(c.text, data), c.result);
        if (c.result == 0) {
            EXPECT_EQ(data.firmware, c.firmware);
            EXPECT_EQ(data.loader, c.loader);
            EXPECT_EQ(data.model, c.model);
            EXPECT_EQ(data.number, c.number);
        }
    }
}

// The quick look uses the family and model digits only: "ST 51" and "ST 52" give 510 and 520, any
// other or missing second digit after 5 gives 500, 7 gives 7000 whatever follows, and family 6 or
// empty input gives 0.
TEST(InlineModelCodeTest, Table) {
    struct Case {
        std::string text;
        std::int32_t model;
    };
    const Case cases[] = {
        {"FPZEPHAST 51", 510}, {"FPLUMAXST 51", 510},  // the quick look ignores the maker
        {"FPZEPHAST 52", 520}, {"FPZEPHAST 53", 500}, {"FPZEPHAST 7x", 7000},
        {"FPZEPHAST 61", 0},   {"FPZEPHAST 5", 500},  {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Copies the text into bytes, the form the function reads.
        std::vector<std::uint8_t> bytes(c.text.begin(), c.text.end());
        EXPECT_EQ(inline_model_code(bytes), c.model);
    }
}

TEST(ParseMarkedVersionTest, Table) {
    struct Case {
        const char* text;
        const char* marker;
        bool ok;
        std::int32_t value;
        bool three;
    };
    // The marker is searched for anywhere, then two or three dot-separated groups of one to three
    // digits, each at most 255, are packed one byte each: "12.34" gives 0x0C22 with three false.
    // Leading zeros count toward the three digits, so "0012" fails though its value fits; junk
    // right after the last digit ends the number, but a dot not followed by a digit fails.
    const Case cases[] = {
        {"VELT 510 V 1.2.3 V.4.5", "V ", true, 0x010203, true},
        {"VELT 510 V 1.2.3 V.4.5", "V.", true, 0x0405, false},
        {"V 255.254.253", "V ", true, 0xFFFEFD, true},
        {"V 12.34 ", "V ", true, 0x0C22, false},
        {"V 1.2.3.4", "V ", true, 0x010203, true},  // a fourth part is ignored
        {"V 1.2.3x", "V ", true, 0x010203, true},
        {"V 1.2x", "V ", true, 0x0102, false},
        {"xx V 1.2", "V ", true, 0x0102, false},
        {"V 1.", "V ", false, 0, false},  // not longer than marker plus 2 characters
        {"V 1.2", "V ", true, 0x0102, false},
        {"V 1.256.3", "V ", false, 0, false},
        {"V 256.1", "V ", false, 0, false},
        {"V 1.2.256", "V ", false, 0, false},
        {"V 1234.5", "V ", false, 0, false},
        {"V 1.2345", "V ", false, 0, false},
        {"V 1.2.3456", "V ", false, 0, false},
        // A fourth digit fails even when the number stays below 256.
        {"V 0012.3", "V ", false, 0, false},
        {"V 1.0002", "V ", false, 0, false},
        {"V 1.2.0003", "V ", false, 0, false},
        {"V 1.2.0003", "V.", false, 0, false},
        {"V.0001.2", "V.", false, 0, false},
        {"V 001.002.003", "V ", true, 0x010203, true},
        {"V 1-2.3", "V ", false, 0, false},
        {"V 1..3", "V ", false, 0, false},
        {"V 1.2.x", "V ", false, 0, false},
        {"V .1.2", "V ", false, 0, false},
        {"no marker", "V ", false, 0, false},
        {"V 1.2.3", "V.", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.marker);
        // Seeds the call must overwrite: three starts opposite to the expected value, so only a
        // call that sets it passes.
        std::int32_t value = -7;
        bool three = !c.three;
        EXPECT_EQ(ParseMarkedVersion(c.text, c.marker, value, three), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(three, c.three);
        }
    }
}

// A USB string descriptor of `text`, with `blength` in place of the right one when given.
std::vector<std::uint8_t> descriptor_of(std::string_view text, int blength = -1) {
    // Two header bytes, bLength and type 3, then each character as a UTF-16LE code unit with a
    // zero high byte: "AB" gives {6, 3, 'A', 0, 'B', 0}.
    std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    // Only byte 0 is overwritten, so the bytes after it still hold the whole text and can disagree
    // with bLength.
    if (blength >= 0) {
        d[0] = static_cast<std::uint8_t>(blength);
    }
    return d;
}

// The text is upper-cased and searched for "V.", after which "V.01.23" gives 0x0123. Text is
// bounded by both bLength and the bytes received, so bLength 255 still finds the version while
// bLength 16, seven characters, hides it.
TEST(ParseBcdVersionTest, Table) {
    struct Case {
        std::vector<std::uint8_t> descriptor;
        std::uint16_t value;
    };
    std::vector<std::uint8_t> cut = descriptor_of("VELT V.01.23");
    // 22 bytes: the header and 10 characters, "VELT V.01.", with bLength still claiming 12
    // characters; it parses like "V.01." to 0x0010.
    cut.resize(2 + 2 * 10);  // "VELT V.01." received, bLength still says 12 characters
    const Case cases[] = {
        {descriptor_of("VELT 510 vita V.01.23"), 0x0123},
        {descriptor_of("velt v.12.34"), 0x1234},  // upper-cased before the search
        {descriptor_of("V.1x.23"), 0x1823},       // the second digit is not checked
        {descriptor_of("V..23"), 0x0023},
        {descriptor_of("V.01.x"), 0x0010},
        {descriptor_of("V.01."), 0x0010},
        {descriptor_of("V.012.3"), kNoBcdVersion},
        {descriptor_of("V.01"), kNoBcdVersion},
        {descriptor_of("VELT 510"), kNoBcdVersion},
        {descriptor_of("VELT V.01.23", 1), kNoBcdVersion},
        {descriptor_of("VELT V.01.23", 0), kNoBcdVersion},
        {descriptor_of("VELT V.01.23", 2 + 2 * 7), kNoBcdVersion},  // "VELT V." only
        {descriptor_of("VELT V.01.23", 255), 0x0123},               // bounded by the bytes received
        {cut, 0x0010},
        {std::vector<std::uint8_t>(255, 0), kNoBcdVersion},
        {{}, kNoBcdVersion},
        {{40}, kNoBcdVersion},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ParseBcdVersion(cases[i].descriptor), cases[i].value);
    }
}

// Characters are (min(bLength, bytes received) − 2) / 2 rounded down: bLength 7 gives 2, "AB".
// Text stops at the first NUL character, each code unit gives only its low byte, and bLength 0 to
// 2 or fewer than 2 bytes give "".
TEST(StringDescriptorTextTest, BoundedByBLengthAndBytesReceived) {
    struct Case {
        std::vector<std::uint8_t> descriptor;
        std::string text;
    };
    std::vector<std::uint8_t> wide = descriptor_of("AB");
    wide[3] = 0x01;  // U+0141: only its low byte counts
    std::vector<std::uint8_t> odd = descriptor_of("ABC", 7);
    const Case cases[] = {
        {descriptor_of("ABCD1234EFGH5678"), "ABCD1234EFGH5678"},
        {descriptor_of("abc"), "abc"},  // no case conversion
        {descriptor_of("ABC", 0), ""},
        {descriptor_of("ABC", 1), ""},
        {descriptor_of("ABC", 2), ""},
        {odd, "AB"},
        {descriptor_of("ABC", 255), "ABC"},
        {descriptor_of(std::string_view("AB\0CD", 5)), "AB"},
        {wide, "AB"},
        {{}, ""},
        {{9}, ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(string_descriptor_text(cases[i].descriptor), cases[i].text);
    }
}

}  // namespace
