/*
 * Tests the image readers on images built in memory by the fixture. The header word is read first
 * and then handed to the version reader, which picks structured or legacy fields by the generation
 * and layout bits. The suffix readers get the same bytes twice: once as a borrowed member and once
 * written to a temporary file, and both must give the same result. The last test adds images to a
 * hand-made package in download order and checks that the bootloader text comes from the first
 * image typed as a bootloader.
 */
#include "image_header.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <ostream>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "image_fixture.h"
#include "pavo/result_codes.h"
#include "pavo/win_errors.h"
#include "version_text.h"

namespace {

using fixture::Bytes;

// The bytes 04 03 02 01 give 0x01020304, and the fifth byte is never read. A null buffer, fewer
// than four bytes or a null member all give -1, with no result code.
TEST(ReadImageHeaderWord, ReadsLittleEndianWordOfAtLeastFourBytes) {
    Bytes bytes{0x04, 0x03, 0x02, 0x01, 0xFF};
    std::uint32_t word = 0;
    ASSERT_EQ(ReadImageHeaderWord(bytes.data(), bytes.size(), &word), 0);
    EXPECT_EQ(word, 0x01020304u);
    EXPECT_EQ(ReadImageHeaderWord(nullptr, 8, &word), -1);
    EXPECT_EQ(ReadImageHeaderWord(bytes.data(), 3, &word), -1);
    EXPECT_EQ(ReadImageHeaderWord(static_cast<const PpuMember*>(nullptr), &word), -1);
}

// The versions and their texts are compared only when result is UPG_OK, so refused cases fill them
// with zeros and empty strings.
struct LayoutCase {
    const char* name;
    std::function<Bytes()> make;
    std::uint32_t result;
    std::uint32_t firmware;
    std::uint32_t loader;
    const char* firmwareText;
    const char* loaderText;
};
// What ctest shows of a case after its name: the case's own words, not its bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadImageVersionsTest : public testing::TestWithParam<LayoutCase> {};

// ReadImageVersions takes the header word as an argument, so the word has to be read and checked
// before the fields can be looked up.
TEST_P(ReadImageVersionsTest, ReadsFieldsOfLayout) {
    const LayoutCase& c = GetParam();
    Bytes bytes = c.make();
    PpuMember member = fixture::member_of(bytes);
    std::uint32_t word = 0;
    ASSERT_EQ(ReadImageHeaderWord(&member, &word), 0);
    ImageVersions versions;
    ASSERT_EQ(ReadImageVersions(&member, word, &versions), c.result) << c.name;
    if (c.result == UPG_OK) {
        EXPECT_EQ(versions.firmware, c.firmware) << c.name;
        EXPECT_EQ(versions.loader, c.loader) << c.name;
        EXPECT_EQ(versions.firmwareText, c.firmwareText) << c.name;
        EXPECT_EQ(versions.loaderText, c.loaderText) << c.name;
    }
}

// Worked example: structured_image(1, 0x010300, 0x05020E) writes the header word 0x10100, the
// loader at offset 348 and the firmware at 352. The firmware's three low bytes 5, 2, 14 become
// "005.002.014". With 0xFF in bits 24-31 of a field the result is still 0x010300. Legacy images
// keep BCD words at 224 (layout 0) or 352, and their text shows the two bytes as digits followed
// by "---".
INSTANTIATE_TEST_SUITE_P(
    Layouts, ReadImageVersionsTest,
    testing::Values(
        LayoutCase{"structured 1", [] { return fixture::structured_image(1, 0x010300, 0x05020E); },
                   UPG_OK, 0x05020E, 0x010300, "005.002.014", "001.003.000"},
        LayoutCase{"structured 2", [] { return fixture::structured_image(2, 0x010300, 0x05020E); },
                   UPG_OK, 0x05020E, 0x010300, "005.002.014", "001.003.000"},
        LayoutCase{"structured 3", [] { return fixture::image(fixture::structured_word(3), 1024); },
                   UPG_E_FIRMWARE_FORMAT, 0, 0, "", ""},
        LayoutCase{"structured 0", [] { return fixture::image(fixture::structured_word(0), 1024); },
                   UPG_E_FIRMWARE_FORMAT, 0, 0, "", ""},
        LayoutCase{"structured, bits above the version",
                   [] { return fixture::structured_image(1, 0xFF010300, 0x0105020E); }, UPG_OK,
                   0x05020E, 0x010300, "005.002.014", "001.003.000"},
        LayoutCase{"legacy 0", [] { return fixture::legacy_image(0, 0x0319, 0x0705); }, UPG_OK,
                   0x0319, 0x0705, "003.019.---", "007.005.---"},
        LayoutCase{"legacy 1", [] { return fixture::legacy_image(1, 0x0319, 0x0705); }, UPG_OK,
                   0x0319, 0x0705, "003.019.---", "007.005.---"},
        // Every nonzero legacy layout reads like layout 1.
        LayoutCase{"legacy 2", [] { return fixture::legacy_image(2, 0x0319, 0x0705); }, UPG_OK,
                   0x0319, 0x0705, "003.019.---", "007.005.---"},
        // An unknown generation reads like a legacy header (CheckPackageFormat refuses it).
        LayoutCase{"generation 2",
                   [] {
                       // The word is replaced after the legacy fields are written at the layout 0
                       // offsets. The expected versions only come out if the unknown generation 2
                       // falls back to the legacy reading at layout 0.
                       Bytes b = fixture::legacy_image(0, 0x0319, 0x0705);
                       fixture::put_le32(b, 0, 0x20000);
                       return b;
                   },
                   UPG_OK, 0x0319, 0x0705, "003.019.---", "007.005.---"},
        // The generation is bits 16-23: other bits of the word do not change it.
        LayoutCase{"structured 1, bits 24-31 set",
                   [] {
                       // In 0xFF010100, bits 16-23 are 1 (structured) and bits 8-15 are 1 (layout
                       // 1). The 0xFF top byte must not change the reading.
                       Bytes b = fixture::structured_image(1, 0x010300, 0x05020E);
                       fixture::put_le32(b, 0, 0xFF010100);
                       return b;
                   },
                   UPG_OK, 0x05020E, 0x010300, "005.002.014", "001.003.000"},
        LayoutCase{"generation 0x11 reads as legacy",
                   [] {
                       // The low half 0x0110 puts a 1 both in the structured layout byte and in
                       // the legacy layout bits. Only the generation byte 0x11 decides the
                       // reading, and it goes to legacy even though its low bit is set.
                       Bytes b = fixture::legacy_image(1, 0x0319, 0x0705, 1024);
                       fixture::put_le32(b, 0, 0x00110110);
                       return b;
                   },
                   UPG_OK, 0x0319, 0x0705, "003.019.---", "007.005.---"},
        LayoutCase{"generation 0x81 reads as legacy",
                   [] {
                       // 0x81 also has bit 0 set and is still read as legacy, so a structured
                       // reading needs the generation to be exactly 1.
                       Bytes b = fixture::legacy_image(1, 0x0319, 0x0705, 1024);
                       fixture::put_le32(b, 0, 0x00810110);
                       return b;
                   },
                   UPG_OK, 0x0319, 0x0705, "003.019.---", "007.005.---"},
        // Too short for the fields its header names: never read past the image.
        LayoutCase{"structured 2, short",
                   [] { return fixture::image(fixture::structured_word(2), 611); },
                   UPG_E_FIRMWARE_FORMAT, 0, 0, "", ""},
        LayoutCase{"legacy 1, short", [] { return fixture::image(fixture::legacy_word(1), 355); },
                   UPG_E_FIRMWARE_FORMAT, 0, 0, "", ""},
        LayoutCase{"structured 2, just long enough",
                   [] { return fixture::structured_image(2, 0x010203, 0x040506, 612); }, UPG_OK,
                   0x040506, 0x010203, "004.005.006", "001.002.003"}),
    [](const auto& param_info) {
        // gtest accepts only letters, digits and underscores in parameter names. Every other
        // character becomes '_', so "structured 2, short" is listed as "structured_2__short".
        std::string name = param_info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

// The pointer-and-size overload refuses null data or a null output. The member overload refuses a
// null member even when the word is 0. All of these give kImageVersionsMissingArgument rather than
// a format error.
TEST(ReadImageVersions, MissingArgumentIsMinusOne) {
    Bytes bytes = fixture::structured_image(1, 1, 2);
    ImageVersions versions;
    EXPECT_EQ(ReadImageVersions(nullptr, 1024, fixture::structured_word(1), &versions),
              kImageVersionsMissingArgument);
    EXPECT_EQ(ReadImageVersions(bytes.data(), bytes.size(), fixture::structured_word(1), nullptr),
              kImageVersionsMissingArgument);
    EXPECT_EQ(ReadImageVersions(static_cast<const PpuMember*>(nullptr), 0, &versions),
              kImageVersionsMissingArgument);
}

// The suffix readers work on a member in memory and on a file; both must agree.
struct SuffixCase {
    const char* name;
    std::function<Bytes()> make;
    std::uint32_t result;
    // idProduct is also compared when the result is PAVO_ERROR_INVALID_DATA: the reader must have
    // filled it before it refused bcdDevice.
    std::uint16_t bcdDevice;
    std::uint16_t idProduct;
    std::uint16_t loader;
};
// What ctest shows of a case after its name: the case's own words, not its bytes.
void PrintTo(const SuffixCase& c, std::ostream* os) {
    *os << c.name;
}

// Each case writes its bytes to a file named with the process id, so separate runs of this binary
// do not share a file. TearDown deletes the file after every case.
class SuffixVersionsTest : public testing::TestWithParam<SuffixCase> {
  protected:
    void TearDown() override {
        if (!path_.empty()) {
            std::filesystem::remove(path_);
        }
    }
    std::string write_file(const Bytes& bytes) {
        path_ = testing::TempDir() + "suffix_" + std::to_string(::getpid()) + ".dfu";
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path_;
    }
    std::string path_;
};

TEST_P(SuffixVersionsTest, MemberAndFileAgree) {
    const SuffixCase& c = GetParam();
    Bytes bytes = c.make();
    PpuMember member = fixture::member_of(bytes);
    std::string path = write_file(bytes);
    for (bool from_file : {false, true}) {
        SuffixVersions versions;
        // Starting loader at 0xEEEE means a case that expects 0 only passes if the reader writes 0
        // itself.
        versions.loader = 0xEEEE;
        std::uint32_t result = from_file ? ReadImageSuffixVersionsFromFile(path.c_str(), &versions)
                                         : ReadImageSuffixVersions(&member, &versions);
        ASSERT_EQ(result, c.result) << c.name << (from_file ? " (file)" : " (member)");
        if (c.result == UPG_OK) {
            EXPECT_EQ(versions.bcdDevice, c.bcdDevice) << c.name;
            EXPECT_EQ(versions.loader, c.loader) << c.name;
        }
        // idProduct is also checked for PAVO_ERROR_INVALID_DATA; other failures leave every field
        // unchecked.
        if (c.result == UPG_OK || c.result == PAVO_ERROR_INVALID_DATA) {
            EXPECT_EQ(versions.idProduct, c.idProduct) << c.name;
        }
    }
}

// The 16-byte suffix ends the image: bcdDevice is 16 bytes from the end and idProduct is 14 bytes
// from the end. In a layout 0 image of 242 bytes, the suffix starts at 226, which is the loader
// word's offset, so bcdDevice reads 0x0705 and no loader is reported. At 244 bytes the suffix
// starts at 228, and the loader word is read. The loader 0x07A5 has a digit above 9 and reads as
// 0. A bcdDevice of 0x03A9 makes the whole read fail. An image of exactly 16 bytes is refused,
// while one of 17 bytes is accepted.
INSTANTIATE_TEST_SUITE_P(
    Images, SuffixVersionsTest,
    testing::Values(
        SuffixCase{"legacy0", [] { return fixture::legacy_image(0, 0x0319, 0x0705); }, UPG_OK,
                   0x0319, 0xDF51, 0x0705},
        SuffixCase{"legacy1", [] { return fixture::legacy_image(1, 0x0319, 0x0705); }, UPG_OK,
                   0x0319, 0xDF51, 0x0705},
        // Only layouts 0 and 1 have a loader word for the suffix reader.
        SuffixCase{"legacy2", [] { return fixture::legacy_image(2, 0x0319, 0x0705); }, UPG_OK,
                   0x0319, 0xDF51, 0},
        SuffixCase{"loaderNotBcd", [] { return fixture::legacy_image(0, 0x0319, 0x07A5); }, UPG_OK,
                   0x0319, 0xDF51, 0},
        // The loader word is read only when the image reaches 16 bytes past it.
        // (At 242 bytes the loader word is the suffix's bcdDevice.)
        SuffixCase{"loaderInSuffix", [] { return fixture::legacy_image(0, 0x0319, 0x0705, 242); },
                   UPG_OK, 0x0705, 0xDF51, 0},
        SuffixCase{"loaderBeforeSuffix",
                   [] { return fixture::legacy_image(0, 0x0319, 0x0705, 244); }, UPG_OK, 0x0319,
                   0xDF51, 0x0705},
        SuffixCase{"bcdDeviceNotBcd",
                   [] { return fixture::image(fixture::legacy_word(0), 512, 0x03A9, 0x1234); },
                   PAVO_ERROR_INVALID_DATA, 0, 0x1234, 0},
        SuffixCase{"sixteenBytes", [] { return fixture::image(0, 16); }, PAVO_ERROR_FILE_INVALID, 0,
                   0, 0},
        SuffixCase{"seventeenBytes", [] { return fixture::image(0, 17, 0x0102, 0x0304); }, UPG_OK,
                   0x0102, 0x0304, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A null member or path gives FILE_INVALID and a missing file gives FILE_NOT_FOUND. The temporary
// directory itself is not a regular file and gives ACCESS_DENIED.
TEST(ReadImageSuffixVersions, RefusesMissingImageAndReportsFileErrors) {
    SuffixVersions versions;
    EXPECT_EQ(ReadImageSuffixVersions(nullptr, &versions), PAVO_ERROR_FILE_INVALID);
    EXPECT_EQ(ReadImageSuffixVersionsFromFile(nullptr, &versions), PAVO_ERROR_FILE_INVALID);
    std::string missing = testing::TempDir() + "no_such_image.dfu";
    EXPECT_EQ(ReadImageSuffixVersionsFromFile(missing.c_str(), &versions),
              PAVO_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadImageSuffixVersionsFromFile(testing::TempDir().c_str(), &versions),
              PAVO_ERROR_ACCESS_DENIED);
    // A FIFO is refused at once: with no writer, waiting for one would hang the wizard (and
    // this test, until its time limit fails it).
    const std::string fifo = testing::TempDir() + "image_fifo.dfu";
    // A FIFO left by an earlier run would make mkfifo fail, so it is removed first.
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ReadImageSuffixVersionsFromFile(fifo.c_str(), &versions), PAVO_ERROR_ACCESS_DENIED);
    std::remove(fifo.c_str());
}

TEST(BuildBootloaderVersionText, TakesFirstBootloaderOfDownloadOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, Bytes>> files;
        const char* expected;
    };
    // In the first case the pretreatment image comes first and is skipped. The first bootloader's
    // loader word 0x0705 gives "07.05", and the second bootloader's 0x0806 is never used. A loader
    // word that falls inside the suffix, as at 242 bytes, gives "00.00". A package without a
    // bootloader gives an empty text.
    std::vector<Case> cases = {
        {"pretreatment, two bootloaders, firmware",
         {{"Pretreatment", fixture::legacy_image(0, 0x0101, 0x0102)},
          {"Bootloader", fixture::legacy_image(0, 0x0200, 0x0705)},
          {"Bootloader", fixture::legacy_image(1, 0x0200, 0x0806)},
          {"Firmware", fixture::structured_image(1, 0x010300, 0x05020E)}},
         "07.05"},
        {"layout 1", {{"Bootloader", fixture::legacy_image(1, 0x0200, 0x0319)}}, "03.19"},
        {"layout 2 has no loader word",
         {{"Bootloader", fixture::legacy_image(2, 0x0200, 0x0319)}},
         "00.00"},
        {"too short", {{"Bootloader", fixture::legacy_image(0, 0x0200, 0x0319, 242)}}, "00.00"},
        {"long enough", {{"Bootloader", fixture::legacy_image(0, 0x0200, 0x0319, 244)}}, "03.19"},
        {"no bootloader", {{"Firmware", fixture::structured_image(1, 1, 2)}}, ""},
        {"empty package", {}, ""},
    };
    for (const Case& c : cases) {
        fixture::Package package;
        // The type string is also used as the member name. add appends the images in list order,
        // which is the download order the rule walks.
        for (const auto& [type, bytes] : c.files) {
            package.add(type, type, bytes);
        }
        EXPECT_EQ(BuildBootloaderVersionText(package.get()), c.expected) << c.name;
    }
    // A null package gives an empty text, the same as a package without a bootloader.
    EXPECT_EQ(BuildBootloaderVersionText(nullptr), "");
}

}  // namespace
