/*
 * Tests the version helpers against fixed tables: ParseVersionText turns dotted text into a
 * VersionTriple with unread parts marked absent, IsBcdVersion checks that every nibble is a
 * decimal digit, ThreePartText and BcdVersionText format packed values, and ParseMarkedVersion
 * reads the version after a marker into a packed value and a part count. The two parameterised
 * suites carry each case in a struct, with a PrintTo and a naming lambda so that a failing case
 * shows its text. One check feeds ThreePartText's output back through ParseVersionText.
 */
#include "versions.h"

#include <gtest/gtest.h>

#include <ostream>

#include "param_name.h"

namespace {

// Short alias so the table stays readable: kAbsentPart is what the parser leaves in a part it
// could not read.
constexpr std::uint16_t A = kAbsentPart;

// One parse case: the input, which may be null, and the triple it must give.
struct TextCase {
    const char* text;
    VersionTriple expected;
};
// What ctest shows of a case after its name: the case's own words, not its bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << (c.text != nullptr ? c.text : "null");
}

class ParseVersionTextTest : public testing::TestWithParam<TextCase> {};

// Each part is compared on its own so a failure names the part; the text is streamed to identify
// the case.
TEST_P(ParseVersionTextTest, GivesTriple) {
    const TextCase& c = GetParam();
    VersionTriple got = ParseVersionText(c.text);
    EXPECT_EQ(got.major, c.expected.major) << c.text;
    EXPECT_EQ(got.minor, c.expected.minor) << c.text;
    EXPECT_EQ(got.patch, c.expected.patch) << c.text;
}

// A lone number gives no part at all, and a part that is not all digits is absent along with what
// follows ("5.x.1", "5.2a"). An empty minor still lets the patch be read ("5..1"), leading zeros
// are dropped, and a fourth part costs the patch.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseVersionTextTest,
    testing::Values(TextCase{"5.2.14", {5, 2, 14}}, TextCase{"3.19", {3, 19, A}},
                    TextCase{"1234.5.6", {123, 5, 6}}, TextCase{"5.x.1", {5, A, A}},
                    TextCase{"5..1", {5, A, 1}}, TextCase{"003.019.---", {3, 19, A}},
                    TextCase{"5", {A, A, A}}, TextCase{"", {A, A, A}}, TextCase{".2.14", {A, A, A}},
                    TextCase{"a.2.14", {A, A, A}}, TextCase{"5.2.", {5, 2, A}},
                    TextCase{"5.", {5, A, A}}, TextCase{"5.2a", {5, A, A}},
                    TextCase{"5.2.14.7", {5, 2, A}}, TextCase{"255.255.255", {255, 255, 255}},
                    // Only 11 characters are read: the patch is cut to 30000.
                    TextCase{"10.20.300000", {10, 20, 30000}},
                    // A part that does not fit 16 bits is unreadable, not wrapped to 0.
                    TextCase{"1.65536", {1, A, A}}, TextCase{"1.2.65536", {1, 2, A}},
                    TextCase{"1.2.65535", {1, 2, 65535}}, TextCase{nullptr, {A, A, A}}),
    [](const testing::TestParamInfo<TextCase>& param_info) {
        // gtest needs distinct case names, so Readable must keep the texts apart.
        return testnames::Readable(param_info.param.text);
    });

TEST(IsBcdVersion, AcceptsOnlyDecimalNibbles) {
    struct Case {
        std::uint16_t value;
        bool bcd;
    };
    // The four cases with a single A put it in each nibble position in turn, so every position is
    // checked.
    for (Case c : {Case{0x0000, true}, Case{0x0319, true}, Case{0x9999, true}, Case{0x03A9, false},
                   Case{0xA000, false}, Case{0x0A00, false}, Case{0x00A0, false},
                   Case{0x000A, false}, Case{0xFFFF, false}}) {
        EXPECT_EQ(IsBcdVersion(c.value), c.bcd) << std::hex << c.value;
    }
}

TEST(VersionTexts, KeepThreeDigitsPerPart) {
    // 0x05020E holds one part per byte, 0x05, 0x02 and 0x0E, printed as 5, 2 and 14, each padded
    // to three digits.
    EXPECT_EQ(ThreePartText(0x05020E), "005.002.014");
    EXPECT_EQ(ThreePartText(0x1FFFFFF), "255.255.255");  // the flag bit is no part
    EXPECT_EQ(BcdVersionText(0x0319), "003.019.---");
    // The bytes are printed as hex digits: 0x10 becomes "010" and 0xA9 becomes "0a9", so a byte
    // that is not BCD still shows.
    EXPECT_EQ(BcdVersionText(0x10A9), "010.0a9.---");
    EXPECT_EQ(ParseVersionText(ThreePartText(0x05020E).c_str()), (VersionTriple{5, 2, 14}));
}

// result is 0 on success and -1 on failure; value packs one byte per part, e.g. 5.2.14 as 0x05020E
// and 4.5 as 0x0405, and parts counts them.
struct MarkedCase {
    const char* text;
    const char* marker;
    int result;
    std::uint32_t value;
    int parts;
};
// What ctest shows of a case after its name: the case's own words, not its bytes.
void PrintTo(const MarkedCase& c, std::ostream* os) {
    *os << (c.text != nullptr ? c.text : "null") << " after \"" << c.marker << "\"";
}

class ParseMarkedVersionTest : public testing::TestWithParam<MarkedCase> {};

TEST_P(ParseMarkedVersionTest, ReadsVersionAfterMarker) {
    const MarkedCase& c = GetParam();
    // Seeds unlike any expected output, so a successful call that left them untouched fails.
    std::uint32_t value = 0xDEAD;
    int parts = -7;
    ASSERT_EQ(ParseMarkedVersion(c.text, c.marker, &value, &parts), c.result) << c.text;
    if (c.result == 0) {
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(parts, c.parts) << c.text;
    }
}

// The first two cases read different versions from the same text, chosen by the marker alone.
// Unlike ParseVersionText, a part above 255, a stray character inside a part or an empty part
// fails the whole call.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseMarkedVersionTest,
    testing::Values(MarkedCase{"ZEPHA VELT 510 V 5.2.14 V.1.3.0 RTM", "V ", 0, 0x05020E, 3},
                    MarkedCase{"ZEPHA VELT 510 V 5.2.14 V.1.3.0 RTM", "V.", 0, 0x010300, 3},
                    MarkedCase{"VELT 510 V 1.2.3 V.4.5 DFU", "V.", 0, 0x0405, 2},
                    MarkedCase{"X V 5.2 Y", "V ", 0, 0x0502, 2},
                    MarkedCase{"V 1.2.3.4", "V ", 0, 0x010203, 3},  // a fourth part is ignored
                    MarkedCase{"V 1.2.3x", "V ", 0, 0x010203, 3},
                    MarkedCase{"V 255.255.255", "V ", 0, 0xFFFFFF, 3},
                    MarkedCase{"V 256.1.1", "V ", -1, 0, 0}, MarkedCase{"V 1.256", "V ", -1, 0, 0},
                    MarkedCase{"V 1234.1", "V ", -1, 0, 0},
                    MarkedCase{"V 1.2.3456", "V ", -1, 0, 0}, MarkedCase{"V 5x.1", "V ", -1, 0, 0},
                    MarkedCase{"V .2.14", "V ", -1, 0, 0}, MarkedCase{"V 5..1", "V ", -1, 0, 0},
                    MarkedCase{"V 5.2.", "V ", -1, 0, 0},
                    MarkedCase{"V 1", "V ", -1, 0, 0},  // too short after the marker
                    MarkedCase{"VELT 510", "V ", -1, 0, 0}),
    [](const testing::TestParamInfo<MarkedCase>& param_info) {
        // The two markers differ only in a blank and a dot: spelled out.
        const std::string marker = std::string(param_info.param.marker) == "V " ? "blank" : "dot";
        return testnames::Readable(param_info.param.text) + "_marker_" + marker;
    });

// Each missing pointer alone is enough for -1.
TEST(ParseMarkedVersion, RefusesMissingArguments) {
    std::uint32_t value = 0;
    int parts = 0;
    EXPECT_EQ(ParseMarkedVersion(nullptr, "V ", &value, &parts), -1);
    EXPECT_EQ(ParseMarkedVersion("V 1.2.3", nullptr, &value, &parts), -1);
    EXPECT_EQ(ParseMarkedVersion("V 1.2.3", "V ", nullptr, &parts), -1);
}

}  // namespace
