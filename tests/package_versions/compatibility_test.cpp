/*
 * Tests terminal identification and the package-compatibility checks built on it. A terminal is
 * identified either from its list text, for a versioned terminal, or from a version query, for a
 * BCD terminal or, when the query flags it, a three-part one. That identity is then checked
 * against the package's catalog version, firmware header, product and supported-version lists, and
 * used to choose the first image of a run. counting_query and recorded_query stand in for the
 * version query; recorded_query answers from the global g_answer and records the serial and length
 * it was given. Later tests build identities with bcd_terminal and versioned_terminal, so they
 * rely on identification behaving as the earlier tests require.
 */
#include "compatibility.h"

#include <gtest/gtest.h>

#include <ostream>

#include "param_name.h"

#include <cstring>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "pavo/result_codes.h"
#include "pavo/win_errors.h"

namespace {

// A is kAbsentPart, the value a triple holds for a part its version lacks, such as the patch of a
// BCD version.
constexpr std::uint16_t A = kAbsentPart;

// --- Terminal identity -----------------------------------------------------------------

struct VersionedCase {
    const char* text;
    int result;
    int secondMaker;
    std::int32_t model;
    std::uint32_t firmware;
    std::uint32_t loader;
    int dfuMode;
    const char* versionText;
};
// What ctest shows of a case after its name: the case's own words, not its bytes.
void PrintTo(const VersionedCase& c, std::ostream* os) {
    *os << c.text;
}

// Runs ReadsListText once for each VersionedCase given to INSTANTIATE_TEST_SUITE_P below.
class IdentifyVersionedTest : public testing::TestWithParam<VersionedCase> {};

// A versioned terminal is identified from its list text alone: the query is never asked.
int g_query_calls = 0;
// Answers UPG_E_CONNECT, so an identification that did call it would fail; the counter proves it
// was never called.
std::uint32_t counting_query(const char*, std::uint32_t, std::int32_t*, std::int32_t*,
                             std::int32_t*, std::uint16_t*, char*) {
    ++g_query_calls;
    return UPG_E_CONNECT;
}

TEST_P(IdentifyVersionedTest, ReadsListText) {
    const VersionedCase& c = GetParam();
    TerminalIdentity identity;
    // The counter is global and shared by all parameters, so it is reset for each case.
    g_query_calls = 0;
    ASSERT_EQ(IdentifyTerminal(c.text, "0123456789ABCDEF", counting_query, &identity), c.result)
        << c.text;
    EXPECT_EQ(g_query_calls, 0);
    // versionMode is checked before the result, so it must be 1 for every list text, including
    // those that are refused.
    EXPECT_EQ(identity.versionMode, 1);
    if (c.result != 0) {
        return;
    }
    EXPECT_EQ(identity.secondMakerFlag, c.secondMaker);
    EXPECT_EQ(identity.modelCode, c.model);
    EXPECT_EQ(identity.firmwareVersion, c.firmware);
    EXPECT_EQ(identity.loaderVersion, c.loader);
    EXPECT_EQ(identity.dfuModeFlag, c.dfuMode);
    EXPECT_EQ(identity.deviceFirmwareText, ThreePartText(c.firmware));
    EXPECT_EQ(identity.loaderText, ThreePartText(c.loader));
    EXPECT_EQ(identity.versionText, c.versionText);
}

INSTANTIATE_TEST_SUITE_P(
    ListTexts, IdentifyVersionedTest,
    testing::Values(VersionedCase{"ZEPHA VELT 510 V 5.2.14 V.1.3.0 RTM", 0, 0, 510, 0x05020E,
                                  0x010300, 0, "V 5.2.14 + Loader V 1.3.0"},
                    VersionedCase{"ZEPHA VELT 510 V 5.2.14 V.1.3.0 DFU", 0, 0, 510, 0x010300,
                                  0x05020E, 1, "V 1.3.0 + Loader V 5.2.14"},
                    VersionedCase{"LUMAX VELT 520 V 5.2.14 V.1.3.0 RTM", 0, 1, 520, 0x05020E,
                                  0x010300, 0, "V 5.2.14 + Loader V 1.3.0"},
                    // ZEPHA decides first, wherever the two names stand.
                    VersionedCase{"LUMAX ZEPHA VELT 510 V 5.2.14 V.1.3.0 RTM", 0, 0, 510, 0x05020E,
                                  0x010300, 0, "V 5.2.14 + Loader V 1.3.0"},
                    VersionedCase{"ZEPHA LUMAX VELT 520 V 5.2.14 V.1.3.0 RTM", 0, 0, 520, 0x05020E,
                                  0x010300, 0, "V 5.2.14 + Loader V 1.3.0"},
                    VersionedCase{"VELT 510 V 5.2.14 V.1.3.0 RTM LUMAX/ZEPHA", 0, 0, 510, 0x05020E,
                                  0x010300, 0, "V 5.2.14 + Loader V 1.3.0"},
                    VersionedCase{"ZEPHA VELT 510 V 5.2 V.1.3.0 RTM", -1, 0, 0, 0, 0, 0, ""},
                    VersionedCase{"ACME VELT 510 V 5.2.14 V.1.3.0 RTM", -1, 0, 0, 0, 0, 0, ""},
                    VersionedCase{"ZEPHA VELT 530 V 5.2.14 V.1.3.0 RTM", -1, 0, 0, 0, 0, 0, ""},
                    VersionedCase{"ZEPHA VELT 510 V 5.2.14 V.1.3.0", -1, 0, 0, 0, 0, 0, ""},
                    VersionedCase{"ZEPHA VELT 510 V 5.2.14 RTM", -1, 0, 0, 0, 0, 0, ""},
                    VersionedCase{"ZEPHA VELT 510 V 256.2.14 V.1.3.0 RTM", -1, 0, 0, 0, 0, 0, ""}),
    [](const testing::TestParamInfo<VersionedCase>& param_info) {
        // Turns each case's list text into a readable test name.
        return testnames::Readable(param_info.param.text);
    });

// A fake of the library's version query that answers from a record.
VersionQueryResult g_answer;
std::string g_serial_seen;
std::uint32_t g_length_seen = 0;
std::uint32_t recorded_query(const char* serial, std::uint32_t length, std::int32_t* firmware,
                             std::int32_t* loader, std::int32_t* model, std::uint16_t* terminal,
                             char* data) {
    // The caller promises 16 readable bytes and clears every output first.
    g_serial_seen.assign(serial, 16);
    // Each pointer is checked before it is written, which verifies that the caller cleared every
    // output.
    g_length_seen = length;
    EXPECT_EQ(*firmware, 0);
    EXPECT_EQ(*loader, 0);
    EXPECT_EQ(*model, 0);
    EXPECT_EQ(data[0], '\0');
    *firmware = g_answer.firmwareVersion;
    *loader = g_answer.loaderVersion;
    *terminal = g_answer.terminalNumber;
    if (g_answer.modelCode != 0) {  // some roads leave the model code alone
        *model = g_answer.modelCode;
    }
    if (g_answer.manufacturerData[0] != '\0') {  // and the manufacturer data
        std::memcpy(data, g_answer.manufacturerData, kManufacturerDataSize);
    }
    return g_answer.result;
}

VersionQueryResult answer(std::uint32_t result, std::int32_t firmware, std::int32_t loader,
                          std::int32_t model = 0, const char* data = "") {
    // terminalNumber is always 3 here, which the identification tests expect to see.
    VersionQueryResult a;
    a.result = result;
    a.firmwareVersion = firmware;
    a.loaderVersion = loader;
    a.modelCode = model;
    a.terminalNumber = 3;
    // At most kManufacturerDataSize - 1 characters are copied and a NUL always follows, so
    // manufacturerData stays a C string.
    const std::size_t length = strnlen(data, kManufacturerDataSize - 1);
    std::memcpy(a.manufacturerData, data, length);
    a.manufacturerData[length] = '\0';
    return a;
}

// 0x0319 reads as BCD firmware 3.19 and 0x0705 as loader 7.5. A loader of -1 or the non-BCD 0x07A5
// leaves bcdLoader 0 and takes the loader out of the text, while a non-BCD or 0xFFFF firmware
// refuses the terminal.
TEST(IdentifyBcdTerminal, TakesVersionsFromQuery) {
    struct Case {
        const char* name;
        VersionQueryResult query;
        int result;
        std::uint16_t bcdFirmware;
        std::uint16_t bcdLoader;
        const char* versionText;
    };
    const Case cases[] = {
        {"firmware and loader", answer(0, 0x0319, 0x0705, 510), 0, 0x0319, 0x0705,
         "V 3.19.0 + Loader V 7.5.2"},
        {"loader unknown", answer(0, 0x0319, -1, 510), 0, 0x0319, 0, "V 3.19.0"},
        {"loader not BCD", answer(0, 0x0319, 0x07A5, 510), 0, 0x0319, 0, "V 3.19.0"},
        {"firmware not BCD", answer(0, 0x03A9, 0x0705, 510), -1, 0, 0, ""},
        {"firmware not found", answer(0, 0xFFFF, 0x0705, 510), -1, 0, 0, ""},
        {"terminal gone", answer(UPG_E_CONNECT, 0, 0), -1, 0, 0, ""},
    };
    for (const Case& c : cases) {
        TerminalIdentity identity;
        ASSERT_EQ(IdentifyBcdTerminal("VELT 510 vita", c.query, &identity), c.result) << c.name;
        EXPECT_EQ(identity.versionMode, 0) << c.name;
        EXPECT_EQ(identity.dfuModeFlag, 0) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(identity.bcdFirmware, c.bcdFirmware) << c.name;
            EXPECT_EQ(identity.bcdLoader, c.bcdLoader) << c.name;
            // A BCD firmware text is three digits per part, with --- in place of the patch it does
            // not have.
            EXPECT_EQ(identity.deviceFirmwareText, "003.019.---") << c.name;
            EXPECT_EQ(identity.versionText, c.versionText) << c.name;
            EXPECT_EQ(identity.modelCode, 510) << c.name;
            EXPECT_EQ(identity.terminalNumber, 3) << c.name;
        }
    }
}

// A LAN terminal lists its network adapter's text, so the query identifies it; a query that
// read its versions from the manufacturer data tells them as three-part numbers, which are
// its versions: 2.3.0 is never taken for the BCD word 0x0300 (3.0).
TEST(IdentifyBcdTerminal, ThreePartVersionsFromQueryStayThreePart) {
    // Bit 24 tells three-part versions apart: kFlag | 0x020300 is 2.3.0, and without the flag the
    // low word would be read as BCD.
    constexpr std::int32_t kFlag = 0x1000000;
    struct Case {
        const char* name;
        VersionQueryResult query;
        int result;
        int secondMaker;
        std::int32_t model;
        std::uint32_t firmware;
        std::uint32_t loader;
        const char* versionText;
    };
    const Case cases[] = {
        {"2.3.0, loader 1.0.0", answer(0, kFlag | 0x020300, kFlag | 0x010000, 520), 0, 0, 520,
         0x020300, 0x010000, "V 2.3.0 + Loader V 1.0.0"},
        // 0x020E is no BCD word: taken as one, the terminal could not be identified at all.
        {"5.2.14", answer(0, kFlag | 0x05020E, kFlag | 0x010300, 510), 0, 0, 510, 0x05020E,
         0x010300, "V 5.2.14 + Loader V 1.3.0"},
        {"second maker", answer(0, kFlag | 0x020300, kFlag | 0x010000, 521), 0, 1, 520, 0x020300,
         0x010000, "V 2.3.0 + Loader V 1.0.0"},
        {"loader without the flag", answer(0, kFlag | 0x020300, 0x0100, 520), 0, 0, 520, 0x020300,
         0, "V 2.3.0 + Loader V 0.0.0"},
        // The pair is three-part, but the firmware is not told as a three-part version.
        {"only the loader three-part", answer(0, 0x0203, kFlag | 0x010000, 520), -1, 0, 0, 0, 0,
         ""},
        {"firmware 0.0.0", answer(0, kFlag, kFlag | 0x010000, 520), -1, 0, 0, 0, 0, ""},
        // Both -1 (versions unknown) carry bit 24 as well: still no version.
        {"both unknown", answer(0, -1, -1, 520), -1, 0, 0, 0, 0, ""},
        {"terminal gone", answer(UPG_E_CONNECT, kFlag | 0x020300, kFlag | 0x010000, 520), -1, 0, 0,
         0, 0, ""},
    };
    for (const Case& c : cases) {
        TerminalIdentity identity;
        // The adapter's list text carries no versions, so identification comes from the query
        // alone.
        ASSERT_EQ(IdentifyBcdTerminal("VELT USB LAN Adapter", c.query, &identity), c.result)
            << c.name;
        if (c.result != 0) {
            continue;
        }
        EXPECT_EQ(identity.versionMode, 1) << c.name;
        EXPECT_TRUE(identity.identified_by_query) << c.name;
        EXPECT_EQ(identity.dfuModeFlag, 0) << c.name;
        EXPECT_EQ(identity.secondMakerFlag, c.secondMaker) << c.name;
        EXPECT_EQ(identity.modelCode, c.model) << c.name;
        EXPECT_EQ(identity.firmwareVersion, c.firmware) << c.name;
        EXPECT_EQ(identity.loaderVersion, c.loader) << c.name;
        EXPECT_EQ(identity.deviceFirmwareText, ThreePartText(c.firmware)) << c.name;
        // A three-part terminal leaves the BCD firmware field at 0.
        EXPECT_EQ(identity.bcdFirmware, 0) << c.name;
        EXPECT_EQ(identity.versionText, c.versionText) << c.name;
        EXPECT_EQ(identity.terminalNumber, 3) << c.name;
    }
}

// 128 dashes with an F at offset 0 and text written from offset; text running past 128 lengthens
// the string, so "brisel" at 123 gives 129 characters.
std::string data_with(std::size_t offset, const char* text) {
    std::string data(128, '-');
    data[0] = 'F';
    data.replace(offset, std::strlen(text), text);
    return data;
}

// The mark is looked for case-insensitively from offset 17 to the end of the data; the cases probe
// both ends of that range and partial matches.
TEST(HasSecondMakerMark, ScansFromOffset17InAnyCase) {
    struct Case {
        std::string data;
        bool expected;
    };
    const Case cases[] = {
        {data_with(40, "BRISEL"), true},
        {data_with(17, "brisel"), true},
        {data_with(40, "BriSeL"), true},
        {data_with(16, "brisel"), false},  // before the scan range
        {data_with(40, "brisol"), false},
        {data_with(20, "bbbrisel"), true},  // a partial match does not hide the next one
        // A b among the last characters leaves too little for the name; the scan goes on
        // past it without reading beyond the text.
        {data_with(122, "bbbbbb"), false},
        {data_with(30, "brisel") + "b", true},
        {std::string("F"), false},
        // Six characters from the offset: a hit that ends exactly where the data ends
        // counts, at the end of short data and at the last offset of the longest.
        {data_with(17, "brisel").substr(0, 23), true},
        {data_with(54, "BRISEL").substr(0, 60), true},
        {data_with(54, "BRISE").substr(0, 59), false},
        {data_with(122, "brisel"), true},
        {data_with(122, "brisel") + "-", true},
        {data_with(123, "brisel"), true},
        {data_with(123, "brise"), false},
        // The scan runs on up to the end of the data, past any earlier b.
        {data_with(100, "brisel"), true},
        {data_with(110, "Brisel"), true},
        {data_with(60, "brisxl"), false},
    };
    for (const Case& c : cases) {
        // Every case is shorter than the buffer, so the strncpy below always leaves a terminating
        // NUL.
        ASSERT_LT(c.data.size(), kManufacturerDataSize) << c.data;
        // The zero initialiser fills the rest of the buffer after the copied text.
        char data[kManufacturerDataSize] = {};
        std::strncpy(data, c.data.c_str(), kManufacturerDataSize - 1);
        EXPECT_EQ(HasSecondMakerMark(data), c.expected) << c.data;
        // The same data through the identification of a BCD terminal.
        TerminalIdentity identity;
        // IdentifyBcdTerminal must set secondMakerFlag exactly as HasSecondMakerMark judges the
        // same data.
        ASSERT_EQ(
            IdentifyBcdTerminal("VELT 510 vita", answer(0, 0x0319, 0x0705, 510, data), &identity),
            0);
        EXPECT_EQ(identity.secondMakerFlag, c.expected ? 1 : 0) << c.data;
    }
    // Data that fills all 130 bytes with no NUL: the name in its last six is still found.
    char full[kManufacturerDataSize];
    // No NUL anywhere: the scan must stop at kManufacturerDataSize bytes and still find a mark
    // that ends there.
    std::memset(full, '-', sizeof full);
    std::memcpy(full + kManufacturerDataSize - 6, "BRISEL", 6);
    EXPECT_TRUE(HasSecondMakerMark(full));
    TerminalIdentity identity;
    ASSERT_EQ(IdentifyBcdTerminal("VELT 510 vita",
                                  answer(0, 0x0319, 0x0705, 510, data_with(40, "BRISEL").c_str()),
                                  &identity),
              0);
    EXPECT_EQ(identity.secondMakerFlag, 1);
}

TEST(IdentifyTerminal, NothingOfAnEarlierTerminalSurvives) {
    // One identity object is reused across four identifications, so each field checked must have
    // been reset, not left from before.
    TerminalIdentity identity;
    g_answer = answer(0, 0x0319, 0x0705, 520, data_with(40, "ZEPHA").c_str());
    ASSERT_EQ(IdentifyTerminal("VELT 520 vita", "abc", recorded_query, &identity), 0);
    EXPECT_EQ(identity.modelCode, 520);
    EXPECT_NE(identity.manufacturerData[0], '\0');
    // The serial is handed over padded to 16 bytes.
    EXPECT_EQ(g_serial_seen, std::string("abc") + std::string(13, '\0'));
    EXPECT_EQ(g_length_seen, 3u);

    // This terminal's road reports neither model code nor manufacturer data.
    g_answer = answer(0, 0x0301, 0, 0, "");
    ASSERT_EQ(IdentifyTerminal("VELT 510 vita", "0123456789ABCDEF", recorded_query, &identity), 0);
    EXPECT_EQ(identity.modelCode, 0);
    EXPECT_EQ(identity.manufacturerData[0], '\0');
    EXPECT_EQ(identity.bcdLoader, 0);
    EXPECT_EQ(g_serial_seen, "0123456789ABCDEF");

    // Nor does a versioned terminal inherit the data of the BCD terminal before it.
    g_answer = answer(0, 0x0319, 0x0705, 520, data_with(40, "BRISEL").c_str());
    ASSERT_EQ(IdentifyTerminal("VELT 520 vita", "abc", recorded_query, &identity), 0);
    ASSERT_EQ(identity.secondMakerFlag, 1);
    ASSERT_EQ(
        IdentifyTerminal("ZEPHA VELT 510 V 5.2.14 V.1.3.0 RTM", "x", recorded_query, &identity), 0);
    EXPECT_EQ(identity.secondMakerFlag, 0);
    EXPECT_EQ(identity.manufacturerData[0], '\0');
    EXPECT_EQ(identity.bcdFirmware, 0);
    // And a BCD terminal keeps none of the versioned terminal's three-part versions.
    g_answer = answer(0, 0x0319, 0x0705, 510, "");
    // The BCD terminal after a versioned one must drop its three-part versions, its loader text
    // and versionMode 1.
    ASSERT_EQ(IdentifyTerminal("VELT 510 vita", "abc", recorded_query, &identity), 0);
    EXPECT_EQ(identity.firmwareVersion, 0u);
    EXPECT_EQ(identity.loaderVersion, 0u);
    EXPECT_TRUE(identity.loaderText.empty());
    EXPECT_EQ(identity.versionMode, 0);
}

// --- Product check ---------------------------------------------------------------------

TerminalIdentity bcd_terminal(std::int32_t model, const char* data = "") {
    // A BCD identity with firmware 0x0319 and loader 0x0705, for the model and manufacturer data
    // given.
    TerminalIdentity identity;
    EXPECT_EQ(
        IdentifyBcdTerminal("VELT 510 vita", answer(0, 0x0319, 0x0705, model, data), &identity), 0);
    return identity;
}

TerminalIdentity versioned_terminal(const char* text) {
    TerminalIdentity identity;
    EXPECT_EQ(IdentifyVersionedTerminal(text, &identity), 0) << text;
    return identity;
}

// Gives {"Catalog version": "<version>", "Terminal information": {<terminal_info>}}.
std::string catalog_json(const std::string& terminal_info, const char* version = "2") {
    return std::string(R"({"Catalog version": ")") + version + R"(", "Terminal information": {)" +
           terminal_info + "}}";
}

// The catalog is parsed into the package and owned by it, so the package must outlive the pointer.
PpuCatalog* catalog_of(fixture::Package& package, const std::string& json) {
    package.set_catalog(json);
    return package.get()->catalog;
}

// The type is read with an automatic base: "0x1FE" and "0776" are 510 and trailing text is
// ignored, while "0510" is octal 328. "4294967806" is 2^32 + 510, which is refused rather than
// wrapped to 510.
TEST(CheckPackageProduct, TerminalTypeWithAutomaticBase) {
    struct Case {
        const char* type;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"510", UPG_OK},         {"0x1FE", UPG_OK},   {"0X1fe", UPG_OK},
        {"0776", UPG_OK},        {"510abc", UPG_OK},  {"520", UPG_E_PRODUCT},
        {"0510", UPG_E_PRODUCT},  // octal 0510 is 328
        {"abc", UPG_E_PRODUCT},  {"", UPG_E_PRODUCT}, {"4294967806", UPG_E_PRODUCT},
    };
    for (const Case& c : cases) {
        fixture::Package package;
        PpuCatalog* catalog =
            catalog_of(package, catalog_json(std::string(R"("Terminal type": ")") + c.type + "\""));
        TerminalIdentity identity = bcd_terminal(510);
        EXPECT_EQ(CheckPackageProduct(&identity, catalog), c.expected) << c.type;
    }
}

TEST(CheckPackageProduct, MakerModelAndMissingType) {
    fixture::Package package;
    PpuCatalog* catalog = catalog_of(package, catalog_json(R"("Terminal type": "510")"));

    // The second maker's terminal is refused, although its model 510 matches the catalog.
    TerminalIdentity second = versioned_terminal("LUMAX VELT 510 V 5.2.14 V.1.3.0 RTM");
    EXPECT_EQ(CheckPackageProduct(&second, catalog), UPG_E_PRODUCT);
    TerminalIdentity first = versioned_terminal("ZEPHA VELT 510 V 5.2.14 V.1.3.0 RTM");
    EXPECT_EQ(CheckPackageProduct(&first, catalog), UPG_OK);

    // The query at the start of a run: 511 counts as 510, 500 does not; 0 keeps the model.
    TerminalIdentity identity = bcd_terminal(520);
    ApplyRunModelCode(&identity, 511);
    EXPECT_EQ(CheckPackageProduct(&identity, catalog), UPG_OK);
    ApplyRunModelCode(&identity, 0);
    // A run model code of 0 leaves the model at 510, the value applied from 511 just before.
    EXPECT_EQ(identity.modelCode, 510);
    ApplyRunModelCode(&identity, 500);
    EXPECT_EQ(CheckPackageProduct(&identity, catalog), UPG_E_PRODUCT);

    fixture::Package untyped;
    // With no Terminal information, and likewise with a null catalog, the product is refused.
    PpuCatalog* no_type = catalog_of(untyped, R"({"Catalog version": "2"})");
    TerminalIdentity terminal = bcd_terminal(0);
    EXPECT_EQ(CheckPackageProduct(&terminal, no_type), UPG_E_PRODUCT);
    EXPECT_EQ(CheckPackageProduct(&terminal, nullptr), UPG_E_PRODUCT);
}

TEST(CheckPackageProduct, MobileFamilyWithoutModelDigitIs520) {
    fixture::Package package510;
    PpuCatalog* for510 = catalog_of(package510, catalog_json(R"("Terminal type": "510")"));
    fixture::Package package520;
    PpuCatalog* for520 = catalog_of(package520, catalog_json(R"("Terminal type": "520")"));

    // Puts a 5 and then a blank at offsets 10 and 11 of the data, which are the model position
    // this test relies on.
    std::string blank_model = data_with(10, "5 ");
    TerminalIdentity identity = bcd_terminal(510, blank_model.c_str());
    EXPECT_EQ(CheckPackageProduct(&identity, for510), UPG_E_PRODUCT);
    EXPECT_EQ(CheckPackageProduct(&identity, for520), UPG_OK);

    std::string digit_model = data_with(10, "51");
    TerminalIdentity with_digit = bcd_terminal(510, digit_model.c_str());
    EXPECT_EQ(CheckPackageProduct(&with_digit, for510), UPG_OK);

    // The same rule for a terminal the query identified with three-part versions; never for
    // one whose list text names its versions.
    TerminalIdentity three_part;
    // Both versions carry bit 24, so this is a three-part terminal; its blank model digit makes it
    // 520 even though the query reports model 500.
    ASSERT_EQ(
        IdentifyBcdTerminal("VELT USB LAN Adapter",
                            answer(0, 0x1020300, 0x1010000, 500, blank_model.c_str()), &three_part),
        0);
    ASSERT_EQ(three_part.versionMode, 1);
    EXPECT_EQ(CheckPackageProduct(&three_part, for520), UPG_OK);
    TerminalIdentity versioned = versioned_terminal("ZEPHA VELT 510 V 5.2.14 V.1.3.0 RTM");
    // A versioned terminal given the same data, NUL included, still counts as 510, because the
    // rule does not apply to list-text identities.
    std::memcpy(versioned.manufacturerData, blank_model.c_str(), blank_model.size() + 1);
    EXPECT_EQ(CheckPackageProduct(&versioned, for510), UPG_OK);
}

// --- Package format ----------------------------------------------------------------------

TEST(CheckPackageFormat, OnlyCatalogVersion2WithStructuredFirmware) {
    struct Case {
        const char* name;
        const char* catalogVersion;  // null: key missing
        fixture::Bytes firmware;
        std::uint32_t expected;
    };
    const fixture::Bytes structured = fixture::structured_image(1, 0x010300, 0x05020E);
    const fixture::Bytes legacy = fixture::legacy_image(1, 0x0319, 0x0705);
    // Overwrites the first little-endian word of the image, the header word whose bits 16 to 23
    // hold the generation.
    auto with_word = [](fixture::Bytes image, std::uint32_t word) {
        fixture::put_le32(image, 0, word);
        return image;
    };
    // The catalog version and the firmware header decide together: "02" counts as 2. A version of
    // 1 with a structured image is a format error, while a version of 1 with a legacy image is a
    // catalog-version error.
    const std::vector<Case> cases = {
        {"1 structured", "1", structured, UPG_E_FIRMWARE_FORMAT},
        {"1 legacy", "1", legacy, UPG_E_CATALOG_VERSION},
        {"2 structured", "2", structured, UPG_OK},
        {"02 structured", "02", structured, UPG_OK},
        {"2 legacy", "2", legacy, UPG_E_FIRMWARE_FORMAT},
        {"3 structured", "3", structured, UPG_E_CATALOG_VERSION},
        {"missing", nullptr, structured, UPG_E_CATALOG_VERSION},
        {"empty", "", structured, UPG_E_CATALOG_VERSION},
        {"2, structured layout 3", "2", fixture::image(fixture::structured_word(3), 1024),
         UPG_E_FIRMWARE_FORMAT},
        {"2, generation 2", "2", fixture::image(0x20000, 1024), UPG_E_CATALOG_VERSION},
        // The generation is bits 16-23, all eight and no more: bits above it do not make
        // a structured header another, and a generation whose low bits read 1 or 0 is
        // still none this system knows.
        {"2, structured, bits 24-31 set", "2", with_word(structured, 0xFF010100), UPG_OK},
        {"2, structured, bit 24 set", "2", with_word(structured, 0x01010100), UPG_OK},
        {"2, generation 0x11", "2", with_word(structured, 0x00110100), UPG_E_CATALOG_VERSION},
        {"2, generation 0x81", "2", with_word(structured, 0x00810100), UPG_E_CATALOG_VERSION},
        {"2, generation 0x10", "2", with_word(structured, 0x00100100), UPG_E_CATALOG_VERSION},
        {"2, generation 0x80", "2", with_word(structured, 0x00800100), UPG_E_CATALOG_VERSION},
        {"2, legacy, bits 24-31 set", "2", with_word(legacy, 0xFF000010), UPG_E_FIRMWARE_FORMAT},
        {"2, legacy, bit 15 set", "2", with_word(legacy, 0x00008010), UPG_E_FIRMWARE_FORMAT},
        {"2, three bytes", "2", fixture::Bytes{1, 0, 1}, UPG_E_CATALOG_VERSION},
    };
    for (const Case& c : cases) {
        fixture::Package package;
        package.set_catalog(c.catalogVersion != nullptr
                                ? std::string(R"({"Catalog version": ")") + c.catalogVersion + "\"}"
                                : std::string("{}"));
        package.add("pre", "Pretreatment", legacy);
        package.add("fw", "Firmware", c.firmware);
        std::string text = "unchanged";
        // The firmware text is written only on UPG_OK; every refusal must leave it as it was.
        EXPECT_EQ(CheckPackageFormat(package.get(), &text), c.expected) << c.name;
        EXPECT_EQ(text, c.expected == UPG_OK ? "005.002.014" : "unchanged") << c.name;
    }

    fixture::Package no_firmware;
    no_firmware.set_catalog(R"({"Catalog version": "2"})");
    no_firmware.add("boot", "Bootloader", structured);
    // A package with no Firmware member is refused as a catalog-version error, and so is a null
    // package.
    EXPECT_EQ(CheckPackageFormat(no_firmware.get(), nullptr), UPG_E_CATALOG_VERSION);
    EXPECT_EQ(CheckPackageFormat(nullptr, nullptr), UPG_E_CATALOG_VERSION);
}

TEST(ReadFirstImageVersions, WhatEachKindOfTerminalNeeds) {
    TerminalIdentity bcd = bcd_terminal(510);
    TerminalIdentity versioned = versioned_terminal("ZEPHA VELT 510 V 5.2.14 V.1.3.0 RTM");

    fixture::Package legacy_first;
    legacy_first.add("pre", "Pretreatment", fixture::legacy_image(0, 0x0319, 0x0705));
    SuffixVersions versions;
    // A BCD terminal reads its versions from the legacy first image, where bcdDevice, loader and
    // idProduct come from the image's suffix.
    EXPECT_EQ(ReadFirstImageVersions(bcd, legacy_first.get(), &versions), UPG_OK);
    EXPECT_EQ(versions.bcdDevice, 0x0319);
    EXPECT_EQ(versions.loader, 0x0705);
    EXPECT_EQ(versions.idProduct, 0xDF51);
    EXPECT_EQ(ReadFirstImageVersions(versioned, legacy_first.get(), &versions), UPG_OK);

    fixture::Package bad_structured;
    bad_structured.add("fw", "Firmware", fixture::image(fixture::structured_word(3), 1024));
    EXPECT_EQ(ReadFirstImageVersions(versioned, bad_structured.get(), &versions),
              UPG_E_FIRMWARE_FORMAT);

    fixture::Package tiny;
    tiny.add("fw", "Firmware", fixture::image(0, 16));
    // 16 bytes are too few to read any versions from, so the file is invalid; an empty package is
    // refused the same way.
    EXPECT_EQ(ReadFirstImageVersions(bcd, tiny.get(), &versions), PAVO_ERROR_FILE_INVALID);

    fixture::Package empty;
    EXPECT_EQ(ReadFirstImageVersions(bcd, empty.get(), &versions), PAVO_ERROR_FILE_INVALID);
}

// --- Supported versions ------------------------------------------------------------------

std::string version_list(const char* key, std::initializer_list<const char*> versions) {
    // Gives "key": [{"Version": "a"}, {"Version": "b"}], or "key": [] when the list is empty.
    std::string json = std::string("\"") + key + "\": [";
    const char* separator = "";
    for (const char* v : versions) {
        json += std::string(separator) + R"({"Version": ")" + v + "\"}";
        separator = ", ";
    }
    return json + "]";
}

struct SupportCase {
    const char* name;
    TerminalIdentity terminal;
    std::initializer_list<const char*> loaders;
    std::initializer_list<const char*> firmwares;
    int loaderSupported;
    std::uint32_t expected;
};

// The package that fits a LAN terminal with 2.3.0 names 2.3.0; one for terminals that run
// 3.0 (what 2.3.0's low 16 bits read as BCD) does not fit it.
TEST(CheckSupportedVersions, LanTerminalByItsThreePartVersions) {
    // Both versions carry bit 24, so this LAN terminal runs 2.3.0; "3.0" is how 0x0300, the low
    // word of 2.3.0, would read as BCD.
    TerminalIdentity lan;
    ASSERT_EQ(
        IdentifyBcdTerminal("VELT USB LAN Adapter", answer(0, 0x1020300, 0x1010000, 520), &lan), 0);
    struct Case {
        std::initializer_list<const char*> firmwares;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {{"2.3.0"}, UPG_OK},
        {{"3.0"}, UPG_E_VERSION_UNSUPPORTED},
        {{"3.0.0"}, UPG_E_VERSION_UNSUPPORTED},
        {{"2.3"}, UPG_E_VERSION_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        fixture::Package package;
        PpuCatalog* catalog = catalog_of(
            package, catalog_json(version_list("Bootloader supported versions", {"1.0.0"}) + ", " +
                                  version_list("Firmware supported versions", c.firmwares)));
        CompatibilityChecks checks;
        EXPECT_EQ(CheckSupportedVersions(lan, catalog, &checks), c.expected)
            << *c.firmwares.begin();
        // The loader list names 1.0.0, so the loader is supported whatever the firmware list
        // holds.
        EXPECT_EQ(checks.loaderSupported, 1) << *c.firmwares.begin();
    }
}

TEST(CheckSupportedVersions, TwoPartEntriesMatchBcdAndThreePartEntriesVersioned) {
    TerminalIdentity versioned = versioned_terminal("ZEPHA VELT 510 V 5.2.14 V.1.3.0 RTM");
    TerminalIdentity bcd = bcd_terminal(510);  // firmware 0x0319, loader 0x0705
    TerminalIdentity bcd_unreadable = bcd;
    bcd_unreadable.bcdFirmware = 0xA3B9;  // text "0a3.0b9.---": no part readable
    TerminalIdentity versioned_no_firmware = versioned;
    // With the firmware number cleared, the check falls back to the text "004.001.000", and so it
    // matches the entry 4.1.0.
    versioned_no_firmware.firmwareVersion = 0;
    versioned_no_firmware.deviceFirmwareText = "004.001.000";
    TerminalIdentity loader_only = versioned_no_firmware;
    // With the text cleared as well, the loader 1.3.0 is compared with the firmware list.
    loader_only.deviceFirmwareText.clear();

    // Two-part entries match only BCD terminals and three-part entries only versioned ones. Only
    // the firmware list decides the result, while the loader list only sets the loaderSupported
    // and loaderUnsupported flags.
    const SupportCase cases[] = {
        {"versioned, three-part entries", versioned, {"1.3.0"}, {"5.2.14"}, 1, UPG_OK},
        {"versioned, two-part loader entry", versioned, {"1.3"}, {"5.2.14"}, 0, UPG_OK},
        {"versioned, two-part firmware entry",
         versioned,
         {"1.3.0"},
         {"5.2"},
         1,
         UPG_E_VERSION_UNSUPPORTED},
        {"versioned, one of many", versioned, {"9.9.9", "1.3.0"}, {"5.2.13", "5.2.14"}, 1, UPG_OK},
        {"bcd, two-part entries", bcd, {"7.5"}, {"3.19"}, 1, UPG_OK},
        {"bcd, three-part entries", bcd, {"7.5.0"}, {"3.19.0"}, 0, UPG_E_VERSION_UNSUPPORTED},
        {"bcd, leading zeros", bcd, {"07.05"}, {"03.19"}, 1, UPG_OK},
        {"bcd, no lists", bcd, {}, {}, 0, UPG_E_VERSION_UNSUPPORTED},
        // Nothing readable never matches, not even an entry that is not a version either.
        {"bcd, unreadable firmware",
         bcd_unreadable,
         {"7.5"},
         {"junk"},
         1,
         UPG_E_VERSION_UNSUPPORTED},
        {"versioned, firmware from its text",
         versioned_no_firmware,
         {"1.3.0"},
         {"4.1.0"},
         1,
         UPG_OK},
        {"versioned, loader stands in", loader_only, {"1.3.0"}, {"1.3.0"}, 1, UPG_OK},
    };
    for (const SupportCase& c : cases) {
        fixture::Package package;
        PpuCatalog* catalog = catalog_of(
            package, catalog_json(version_list("Bootloader supported versions", c.loaders) + ", " +
                                  version_list("Firmware supported versions", c.firmwares)));
        CompatibilityChecks checks;
        // A start value of 7 shows that both flags are overwritten and come out as complements.
        checks.loaderSupported = 7;
        checks.loaderUnsupported = 7;
        EXPECT_EQ(CheckSupportedVersions(c.terminal, catalog, &checks), c.expected) << c.name;
        EXPECT_EQ(checks.loaderSupported, c.loaderSupported) << c.name;
        EXPECT_EQ(checks.loaderUnsupported, 1 - c.loaderSupported) << c.name;
    }
}

TEST(TerminalTriples, BcdLoaderDigitsAndAbsentPatch) {
    TerminalIdentity bcd = bcd_terminal(510);
    bcd.bcdLoader = 0x0319;
    // A BCD version has no patch, so the triple is 3, 19 and the absent part.
    EXPECT_EQ(TerminalLoaderTriple(bcd), (VersionTriple{3, 19, A}));
    EXPECT_EQ(TerminalFirmwareTriple(bcd), (VersionTriple{3, 19, A}));
    TerminalIdentity versioned = versioned_terminal("ZEPHA VELT 510 V 5.2.14 V.1.3.0 DFU");
    // The DFU text swaps the two versions, so the loader is 5.2.14 and the firmware 1.3.0.
    EXPECT_EQ(TerminalLoaderTriple(versioned), (VersionTriple{5, 2, 14}));
    EXPECT_EQ(TerminalFirmwareTriple(versioned), (VersionTriple{1, 3, 0}));
}

// --- Where the run starts ----------------------------------------------------------------

TEST(SelectFirstImage, SkipsToFirstFirmwareWhenLoaderIsSupported) {
    struct Case {
        const char* name;
        std::vector<const char*> order;  // types in download order
        std::size_t cursor;
        int loaderUnsupported;
        int chainCount;
        std::uint32_t expected;
        int selected;  // index of the returned node
        int partsAfter;
        const char* counter;
    };
    // With a supported loader and the cursor before the firmware, the run jumps to the first
    // Firmware node. When the loader must be installed or the cursor already sits on firmware, the
    // result is UPG_OK with nothing selected and the parts unchanged. A list without firmware
    // gives UPG_E_NO_DOWNLOAD.
    const std::vector<Case> cases = {
        {"P B F",
         {"Pretreatment", "Bootloader", "Firmware"},
         0,
         0,
         0,
         UPG_RUN_FIRMWARE_FILE,
         2,
         1,
         "1/1"},
        {"P B F, loader to install",
         {"Pretreatment", "Bootloader", "Firmware"},
         0,
         1,
         0,
         UPG_OK,
         -1,
         3,
         ""},
        {"cursor on firmware",
         {"Pretreatment", "Bootloader", "Firmware"},
         2,
         0,
         0,
         UPG_OK,
         -1,
         3,
         ""},
        {"P2 P1 B2 B1 A C in a chain",
         {"Pretreatment", "Pretreatment", "Bootloader", "Bootloader", "Firmware", "Firmware"},
         0,
         0,
         2,
         UPG_RUN_FIRMWARE_FILE,
         4,
         2,
         "1/4"},
        {"from the second bootloader",
         {"Pretreatment", "Pretreatment", "Bootloader", "Bootloader", "Firmware", "Firmware"},
         3,
         0,
         0,
         UPG_RUN_FIRMWARE_FILE,
         4,
         5,
         "1/5"},
        {"no firmware", {"Pretreatment", "Bootloader"}, 0, 0, 0, UPG_E_NO_DOWNLOAD, -1, 2, ""},
    };
    for (const Case& c : cases) {
        fixture::Package package;
        std::vector<PpuFileNode*> nodes;
        for (const char* type : c.order) {
            // Each member's type doubles as its name, and each image is 64 bytes.
            nodes.push_back(package.add(type, type, fixture::image(0, 64)));
        }
        CompatibilityChecks checks;
        checks.loaderUnsupported = c.loaderUnsupported;
        // The two loader flags are always complements, as CheckSupportedVersions leaves them.
        checks.loaderSupported = 1 - c.loaderUnsupported;
        int parts = static_cast<int>(c.order.size());
        std::string counter;
        PpuFileNode* selected = nullptr;
        EXPECT_EQ(
            SelectFirstImage(nodes[c.cursor], checks, c.chainCount, &parts, &counter, &selected),
            c.expected)
            << c.name;
        EXPECT_EQ(selected, c.selected < 0 ? nullptr : nodes[static_cast<std::size_t>(c.selected)])
            << c.name;
        EXPECT_EQ(parts, c.partsAfter) << c.name;
        EXPECT_EQ(counter, c.counter) << c.name;
    }
    CompatibilityChecks unsupported;
    unsupported.loaderUnsupported = 1;
    int parts = 1;
    // A null cursor gives UPG_E_NO_DOWNLOAD, even with null counter and selection outputs.
    EXPECT_EQ(SelectFirstImage(nullptr, unsupported, 0, &parts, nullptr, nullptr),
              UPG_E_NO_DOWNLOAD);
}

TEST(CheckDfuModeLoader, RefusesDfuModeTerminalThatNeedsItsLoader) {
    fixture::Package package;
    // The loader list names only 9.9.9, so this DFU terminal's running loader, 5.2.14, is not
    // supported while its firmware is.
    PpuCatalog* catalog = catalog_of(
        package, catalog_json(version_list("Bootloader supported versions", {"9.9.9"}) + ", " +
                              version_list("Firmware supported versions", {"1.3.0"})));
    // In DFU mode the list text names the running loader first: loader 5.2.14, firmware 1.3.0.
    TerminalIdentity dfu = versioned_terminal("ZEPHA VELT 510 V 5.2.14 V.1.3.0 DFU");
    CompatibilityChecks checks;
    ASSERT_EQ(CheckSupportedVersions(dfu, catalog, &checks), UPG_OK);  // firmware supported
    // The firmware check passes, but a DFU-mode terminal whose loader is unsupported is refused.
    EXPECT_EQ(CheckDfuModeLoader(dfu, checks), UPG_E_LOADER_MODE);

    CompatibilityChecks supported;
    supported.loaderSupported = 1;
    EXPECT_EQ(CheckDfuModeLoader(dfu, supported), UPG_OK);
    TerminalIdentity rtm = versioned_terminal("ZEPHA VELT 510 V 5.2.14 V.1.3.0 RTM");
    // The same failed loader check does not refuse a terminal in RTM mode.
    EXPECT_EQ(CheckDfuModeLoader(rtm, checks), UPG_OK);
}

}  // namespace
