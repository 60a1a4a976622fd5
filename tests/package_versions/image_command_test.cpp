// `ppu-tool image` as a user runs it: its images must pass the library's image check and
// dfu-suffix, and carry the versions it was given where the wizard reads them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dfu/dfu_file.h"
#include "image_fixture.h"
#include "image_header.h"
#include "pavo/result_codes.h"

namespace {

namespace fs = std::filesystem;
using fixture::Bytes;

class ImageCommandTest : public testing::Test {
  protected:
    // Each test gets its own directory, named by process id and test name, so parallel runs and
    // other tests never share files. The payload is 3000 bytes where byte i is i*7 wrapped modulo
    // 256 (i=37 gives 259, which becomes 0x03), so it is not uniform and a shifted copy would fail
    // the comparison.
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) /
               ("ppu_image_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        payload_ = (dir_ / "payload.bin").string();
        std::ofstream out(payload_, std::ios::binary);
        for (int i = 0; i < 3000; ++i) {
            out.put(static_cast<char>(i * 7));
        }
    }
    // Removing the whole directory also drops out.txt, err.txt and every output image, so nothing
    // carries over into the next test.
    void TearDown() override { fs::remove_all(dir_); }

    // Exit status of the command (stdout and stderr go to files in the test directory).
    int run(const std::string& program, const std::string& arguments) {
        // Program and paths are wrapped in single quotes for the shell, so none of them may
        // contain a single quote; the arguments string is passed as written and does its own
        // quoting.
        std::string command = "'" + program + "' " + arguments + " >'" +
                              (dir_ / "out.txt").string() + "' 2>'" + (dir_ / "err.txt").string() +
                              "'";
        int status = std::system(command.c_str());
        // A command killed by a signal maps to -1, which never matches the expected statuses 0, 1
        // or 2.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // PPU_TOOL and DFU_SUFFIX are macros holding the program paths; every call runs the `image`
    // subcommand.
    int ppu_tool(const std::string& arguments) { return run(PPU_TOOL, "image " + arguments); }
    std::string stdout_text() const {
        std::ifstream in(dir_ / "out.txt");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // dfu-suffix checks the file and names the suffix's bcdDFU; a DFU 1.1 file of ours says
    // 0x0100, as the standard and dfu-suffix itself write it, in its bytes as well.
    void expect_dfu_suffix_accepts(const std::string& path, const Bytes& image) {
        // This run overwrites out.txt, so stdout_text now holds the output of dfu-suffix, not of
        // ppu-tool.
        EXPECT_EQ(run(DFU_SUFFIX, "-c '" + path + "'"), 0) << path;
        EXPECT_NE(stdout_text().find("BCD DFU:\t0x0100\n"), std::string::npos) << path << ":\n"
                                                                               << stdout_text();
        // The 16-byte suffix ends the file: CRC in the last 4 bytes, then length, then the 3-byte
        // signature, so bcdDFU sits at size-10 (low byte) and size-9 (high byte), little-endian
        // 0x0100.
        ASSERT_GE(image.size(), 16u);
        EXPECT_EQ(image[image.size() - 10], 0x00) << path;
        EXPECT_EQ(image[image.size() - 9], 0x01) << path;
    }
    std::string stderr_text() const {
        std::ifstream in(dir_ / "err.txt");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    Bytes read(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
    std::string payload_;
};

// One expected result per option set; product is 0xFFFF where no --product is given.
struct ImageCase {
    const char* name;
    const char* options;
    std::size_t header_length;
    std::uint32_t firmware;
    std::uint32_t loader;
    std::uint16_t bcd_device;
    std::uint16_t product;
};

TEST_F(ImageCommandTest, ImagesPassLibraryCheckAndDfuSuffix) {
    // Worked values: firmware 5.2.14 packs one byte per part into 0x05020E, and its bcd_device
    // 0x0502 is major.minor. For 5.12.255 the minor appears as the digits 12, giving 0x0512.
    // Legacy 3.19 is BCD 0x0319. Layout 2 doubles the header to 1024 bytes.
    const ImageCase cases[] = {
        {"structured1", "--header structured --firmware 5.2.14 --loader 1.3.0 --product 0xDF51",
         512, 0x05020E, 0x010300, 0x0502, 0xDF51},
        {"structured2", "--header structured --layout 2 --firmware 5.12.255 --loader 1.3.0", 1024,
         0x050CFF, 0x010300, 0x0512, 0xFFFF},
        {"legacy0", "--header legacy --firmware 3.19 --loader 7.5 --product 0x1302", 512, 0x0319,
         0x0705, 0x0319, 0x1302},
        {"legacy1", "--header legacy --layout 1 --firmware 0x0319 --loader 0x0705 --bcd-device 3.2",
         512, 0x0319, 0x0705, 0x0302, 0xFFFF},
    };
    for (const ImageCase& c : cases) {
        std::string output = (dir_ / (std::string(c.name) + ".dfu")).string();
        ASSERT_EQ(ppu_tool(std::string(c.options) + " '" + payload_ + "' '" + output + "'"), 0)
            << c.name << ": " << stderr_text();
        Bytes image = read(output);
        // The expected size is header, then the 3000-byte payload, then the 16-byte DFU suffix.
        ASSERT_EQ(image.size(), c.header_length + 3000 + 16) << c.name;

        pavo::dfu::ImageInfo info;
        ASSERT_EQ(
            pavo::dfu::check_image(image.data(), static_cast<std::int32_t>(image.size()), info),
            UPG_OK)
            << c.name;
        EXPECT_EQ(info.idProduct, c.product) << c.name;
        expect_dfu_suffix_accepts(output, image);

        // The payload follows the header unchanged.
        Bytes payload = read(payload_);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(),
                               image.begin() + static_cast<std::ptrdiff_t>(c.header_length)))
            << c.name;

        // Header-word reading reports success as 0 rather than UPG_OK, and the versions are then
        // decoded from that word.
        PpuMember member = fixture::member_of(image);
        std::uint32_t word = 0;
        ASSERT_EQ(ReadImageHeaderWord(&member, &word), 0);
        ImageVersions versions;
        ASSERT_EQ(ReadImageVersions(&member, word, &versions), UPG_OK) << c.name;
        EXPECT_EQ(versions.firmware, c.firmware) << c.name;
        EXPECT_EQ(versions.loader, c.loader) << c.name;
        SuffixVersions suffix;
        // The suffix must carry the same product that check_image reported, plus the bcdDevice
        // derived from the options.
        ASSERT_EQ(ReadImageSuffixVersions(&member, &suffix), UPG_OK) << c.name;
        EXPECT_EQ(suffix.bcdDevice, c.bcd_device) << c.name;
        EXPECT_EQ(suffix.idProduct, c.product) << c.name;
    }
}

TEST_F(ImageCommandTest, SuffixOnlyKeepsPayloadAndAcceptsDfuSuffixCheck) {
    // An image that already has a legacy header is passed in, so --header none must treat it as
    // opaque bytes and add only the suffix.
    Bytes payload = fixture::legacy_image(1, 0x0319, 0x0705, 600);
    std::string with_header = (dir_ / "with_header.bin").string();
    {
        std::ofstream out(with_header, std::ios::binary);
        out.write(reinterpret_cast<const char*>(payload.data()),
                  static_cast<std::streamsize>(payload.size()));
    }
    std::string output = (dir_ / "none.dfu").string();
    // With --header none the device version comes only from --bcd-device; firmware and loader are
    // refused in this mode, as the bad-argument cases show.
    ASSERT_EQ(ppu_tool("--header none --bcd-device 0x0319 '" + with_header + "' '" + output + "'"),
              0)
        << stderr_text();
    Bytes image = read(output);
    ASSERT_EQ(image.size(), payload.size() + 16);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), image.begin()));
    pavo::dfu::ImageInfo info;
    EXPECT_EQ(pavo::dfu::check_image(image.data(), static_cast<std::int32_t>(image.size()), info),
              UPG_OK);
    expect_dfu_suffix_accepts(output, image);
}

// --layout 3 is refused by the tool, but a raw header word is written as given, and the reader
// then rejects it as an unknown format.
TEST_F(ImageCommandTest, UnsupportedLayoutOnlyThroughExplicitHeaderWord) {
    std::string output = (dir_ / "layout3.dfu").string();
    ASSERT_EQ(
        ppu_tool("--header structured --header-word 0x10300 --firmware 5.2.14 --loader 1.3.0 '" +
                 payload_ + "' '" + output + "'"),
        0)
        << stderr_text();
    Bytes image = read(output);
    PpuMember member = fixture::member_of(image);
    std::uint32_t word = 0;
    ASSERT_EQ(ReadImageHeaderWord(&member, &word), 0);
    EXPECT_EQ(word, 0x10300u);
    ImageVersions versions;
    EXPECT_EQ(ReadImageVersions(&member, word, &versions), UPG_E_FIRMWARE_FORMAT);
}

TEST_F(ImageCommandTest, RefusesBadArgumentsAndWritesNothing) {
    struct Case {
        const char* options;
        int status;
    };
    // Each case is an argument error with status 2: a missing version part, a part above 255, an
    // unsupported layout, a non-digit or non-BCD value, firmware without a header, no header kind,
    // or a product above 16 bits.
    const Case cases[] = {
        {"--header structured --firmware 5.2 --loader 1.3.0", 2},
        {"--header structured --firmware 5.2.256 --loader 1.3.0", 2},
        {"--header structured --layout 3 --firmware 5.2.14 --loader 1.3.0", 2},
        {"--header legacy --firmware 3.1a --loader 7.5", 2},
        {"--header legacy --firmware 0x03A9 --loader 7.5", 2},  // not BCD
        {"--header legacy --layout 2 --firmware 3.19 --loader 7.5", 2},
        {"--header none --firmware 3.19", 2},
        {"--firmware 5.2.14 --loader 1.3.0", 2},  // no header kind
        {"--header legacy --firmware 3.19 --loader 7.5 --product 0x10000", 2},
    };
    std::string output = (dir_ / "refused.dfu").string();
    // One output path serves every case, so each refusal must leave no file behind, and each must
    // explain itself on stderr.
    for (const Case& c : cases) {
        EXPECT_EQ(ppu_tool(std::string(c.options) + " '" + payload_ + "' '" + output + "'"),
                  c.status)
            << c.options;
        EXPECT_FALSE(stderr_text().empty()) << c.options;
        EXPECT_FALSE(fs::exists(output)) << c.options;
    }
    // An unreadable input is a runtime failure with status 1, unlike the argument errors above.
    std::string missing = (dir_ / "missing.bin").string();
    EXPECT_EQ(
        ppu_tool("--header legacy --firmware 3.19 --loader 7.5 '" + missing + "' '" + output + "'"),
        1);
    EXPECT_NE(stderr_text().find("cannot read the payload"), std::string::npos);
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
