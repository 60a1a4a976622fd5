/*
 * Tests the functions that turn version numbers into display texts. The firmware text is taken
 * from a three-part version in the terminal's product text, or else from a BCD number. That text
 * and a BCD loader word are then joined into a device line, and the page lines are built from
 * image fields. RunImagePageText reads an image's header and picks the structured or legacy line
 * for it.
 */
#include "version_text.h"

#include <gtest/gtest.h>

#include "image_fixture.h"

namespace {

// Only a whole three-part version right after " V " is used, with each part padded to three
// digits. Anything else falls back to the BCD value, so 0x0319 gives "003.019.---" and mode 0.
TEST(BuildDeviceFirmwareText, ThreePartVersionAfterMarkerOrBcdFallback) {
    struct Case {
        const char* product;
        const char* text;
        int mode;
    };
    const Case cases[] = {
        {"ZEPHA VELT 510 V 5.2.14 V.1.3.0 RTM", "005.002.014", 1},
        {"VELT 510 V 5.2.14", "005.002.014", 1},
        {"VELT 510 V 255.255.255 RTM", "255.255.255", 1},
        {"VELT 510 V 5.2 RTM", "003.019.---", 0},
        {"VELT 510 V .2.14 RTM", "003.019.---", 0},
        {"VELT 510 V 5..2 RTM", "003.019.---", 0},
        {"VELT 510 V 5.2.14x RTM", "003.019.---", 0},
        {"VELT 510 V 5.2.1.4 RTM", "003.019.---", 0},
        {"VELT 510 V 5.2. RTM", "003.019.---", 0},  // two dots, no patch
        {"VELT 510 V ", "003.019.---", 0},
        {"VELT 510 V  5.2.14", "003.019.---", 0},  // nothing between marker and blank
        // Twelve characters are no three-part version: cutting them to 11 would make one.
        {"VELT 510 V 123.456.7890", "003.019.---", 0},
        {"VELT 510", "003.019.---", 0},
        {"", "003.019.---", 0},
    };
    for (const Case& c : cases) {
        // The mode starts at the opposite of its expected value, so each case proves that the call
        // writes it.
        int mode = 1 - c.mode;  // the call must set the mode either way
        EXPECT_EQ(BuildDeviceFirmwareText(c.product, 0x0319, &mode), c.text) << c.product;
        EXPECT_EQ(mode, c.mode) << c.product;
    }
    int mode = 1;
    // A null product text always falls back to BCD: 0x0102 gives "001.002.---".
    EXPECT_EQ(BuildDeviceFirmwareText(nullptr, 0x0102, &mode), "001.002.---");
    EXPECT_EQ(mode, 0);
}

TEST(BuildDeviceVersionText, FirmwareThenLoader) {
    struct Case {
        const char* firmware;
        std::uint16_t loader;
        int mode;
        const char* expected;
    };
    // With mode 1 the firmware text follows "V" unchanged, while mode 0 reformats it, so
    // "003.019.---" becomes "V 3.19.0". An empty firmware text or a zero loader drops that half,
    // and both empty give "".
    const Case cases[] = {
        {"005.002.014", 0, 1, "V5.002.014"},
        {"003.019.---", 0, 0, "V 3.19.0"},
        {"003.019.---", 0x0705, 0, "V 3.19.0 + Loader V 7.5.2"},
        {"003.019.---", 0x0319, 0, "V 3.19.0 + Loader V 3.19.0"},
        {"003.019.---", 0x0706, 0, "V 3.19.0 + Loader V 7.6.0"},
        {"005.002.014", 0x0705, 1, "V5.002.014 + Loader V 7.5.2"},
        {"", 0x0705, 0, "Loader V 7.5.2"},
        {"", 0, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildDeviceVersionText(c.firmware, c.loader, c.mode), c.expected)
            << c.firmware << " " << c.loader;
    }
}

TEST(PageTexts, JoinFirmwareAndLoader) {
    struct Case {
        std::string got;
        const char* expected;
    };
    // The structured and legacy lines put two blanks before "+" and the package line puts one.
    // Every line ends in a blank except VersionedTerminalText. A zero firmware or loader drops
    // that half of the line.
    const Case cases[] = {
        {StructuredImagePageText(0x05020E, 0x010300), "V 5.2.14  + Loader V 1.3.0 "},
        {StructuredImagePageText(0, 0x010300), "Loader V 1.3.0 "},
        {StructuredImagePageText(0x05020E, 0), "V 5.2.14 "},
        {PackagePageText(0x0319, 0x0705), "V3.19 + Loader V7.05 "},
        {PackagePageText(0x0319, 0), "V3.19 "},
        {PackagePageText(0, 0x0705), "Loader V7.05 "},
        // BCD bytes above 9 show as their digits: 0x0319 is 3.19, never 3.25.
        {LegacyImagePageText(0x0319, 0x0705), "V 3.19  + Loader V 7.5 "},
        {LegacyImagePageText(0, 0x0705), "Loader V 7.5 "},
        {LegacyImagePageText(0x0319, 0), "V 3.19 "},
        {VersionedTerminalText(0x05020E, 0x010300), "V 5.2.14 + Loader V 1.3.0"},
        {BuildPackageFirmwareText(0x0319), "003.019.---"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(RunImagePageText, ChoosesLineByHeader) {
    struct Case {
        const char* name;
        fixture::Bytes image;
        const char* expected;
        int loaderOnly;
    };
    const Case cases[] = {
        {"structured", fixture::structured_image(2, 0x010300, 0x05020E),
         "V 5.2.14  + Loader V 1.3.0 ", 0},
        {"structured loader only", fixture::structured_image(1, 0x010300, 0), "Loader V 1.3.0 ", 1},
        {"legacy", fixture::legacy_image(0, 0x0319, 0x0705), "V 3.19  + Loader V 7.5 ", 0},
        {"legacy loader only", fixture::legacy_image(1, 0, 0x0705), "Loader V 7.5 ", 0},
        {"unsupported layout", fixture::image(fixture::structured_word(3), 1024), "", 0},
        {"no header", fixture::Bytes{1, 2}, "", 0},
    };
    for (const Case& c : cases) {
        fixture::Bytes bytes = c.image;
        PpuMember member = fixture::member_of(bytes);
        // Starting at 7 proves that every call writes the flag. Only a structured image with
        // firmware 0 sets it to 1; a legacy image with a zero firmware still gives 0.
        int loader_only = 7;
        EXPECT_EQ(RunImagePageText(&member, &loader_only), c.expected) << c.name;
        EXPECT_EQ(loader_only, c.loaderOnly) << c.name;
    }
    // A null member with a null flag pointer gives an empty text without writing the flag.
    EXPECT_EQ(RunImagePageText(nullptr, nullptr), "");
}

}  // namespace
