// Packages made by ppu-tool and, independently, by GNU tar and the openssl command line
// must open alike; ppu-tool inspect must open the latter and refuse its tampered copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "image_header.h"
#include "package_fixture.h"
#include "package_keys.h"
#include "ppu_package.h"

namespace {

using pkgtest::RunCommand;
using pkgtest::ShellQuote;
using pkgtest::TempDir;

// One image as the test sees it: the file on disk, the name it gets in the archive (with a .enc or
// .ENC ending, or none), its catalog name, its type, its firmware version and its size.
struct Listed {
    std::string file;    // image file on disk
    std::string member;  // archive name
    std::string name;    // catalog "File name"
    std::string type;
    // Compared with the low 24 bits of the version read back from the opened member.
    uint32_t firmware;
    // Also cast to uint8_t as the last argument of MakeStructuredImage; for example, 70000 is
    // 0x11170, giving 0x70.
    size_t size;
};

// Archive order: firmware, pretreatment, bootloader, firmware.
const std::vector<Listed> kImages = {
    {"a.dfu", "FW_A.dfu.enc", "FW_A.dfu", "Firmware", 0x05020E, 70000},
    {"p.dfu", "PRE.dfu", "PRE.dfu", "Pretreatment", 0x010200, 496},
    {"b.dfu", "BOOT.dfu.ENC", "BOOT.dfu", "Bootloader", 0x010300, 1000},
    {"c.dfu", "FW_C.dfu", "FW_C.dfu", "Firmware", 0x05020F, 513},
};
// Pretreatment first, then Bootloader, then the two Firmware images in archive order (A before C).
// This differs from the archive order, so the check tests the package's own ordering.
const std::vector<std::string> kDownloadOrder = {"PRE.dfu", "BOOT.dfu", "FW_A.dfu", "FW_C.dfu"};

// Each test gets a fresh TempDir holding the keys, the four images and the catalog. The tool/ and
// script/ folders keep the two builders' outputs apart when they use the same file name.
class Interop : public ::testing::Test {
  protected:
    void SetUp() override {
        pkgtest::WriteText(dir_.File("content.key"),
                           pkgtest::ContentKeyHex(pkgtest::ContentKey()) + "\n");
        pkgtest::WriteText(dir_.File("signing.pem"), pkgtest::SigningKey().privatePem);
        // This is the public half of signing.pem, so inspect can verify the test's packages only
        // where the build honours PAVO_TRUST_ANCHOR_FILE.
        pkgtest::WriteText(dir_.File("anchor.pem"), pkgtest::SigningKey().publicPem);
        std::vector<pkgtest::ListedFile> listed;
        // The catalog lists catalog names and types in kImages order. The archive member names
        // come only from ImageArguments.
        for (const Listed& image : kImages) {
            listed.push_back({image.name, image.type});
            pkgtest::WriteFile(
                dir_.File(image.file),
                pkgtest::WithDfuSuffix(pkgtest::MakeStructuredImage(
                    image.firmware, 0x010300, image.size, static_cast<uint8_t>(image.size))));
        }
        pkgtest::WriteText(dir_.File("catalog.json"), pkgtest::MakeCatalog(listed));
        std::filesystem::create_directory(dir_.File("tool"));
        std::filesystem::create_directory(dir_.File("script"));
    }

    // Each image becomes one shell-quoted "path=member" argument with a leading space. The kImages
    // order becomes the archive order, which the tar listing checks.
    std::string ImageArguments() const {
        std::string arguments;
        for (const Listed& image : kImages) {
            arguments += " " + ShellQuote(dir_.File(image.file) + "=" + image.member);
        }
        return arguments;
    }

    // EXPECT_EQ is used rather than ASSERT_EQ because gtest's ASSERT macros need a void function.
    // On failure the output path is still returned, and the later open reports the error.
    std::string BuildWithTool(const std::string& name) {
        const std::string output = dir_.File("tool/" + name);
        std::string log;
        EXPECT_EQ(RunCommand(ShellQuote(PPU_TOOL_PATH) + " build --catalog " +
                                 ShellQuote(dir_.File("catalog.json")) + " --sign-key " +
                                 ShellQuote(dir_.File("signing.pem")) + " --content-key-file " +
                                 ShellQuote(dir_.File("content.key")) + " --output " +
                                 ShellQuote(output) + ImageArguments(),
                             &log),
                  0)
            << log;
        return output;
    }

    // The script takes its arguments by position: content key, signing key, output, catalog, then
    // the images.
    std::string BuildWithScript(const std::string& name) {
        const std::string output = dir_.File("script/" + name);
        std::string log;
        EXPECT_EQ(RunCommand(ShellQuote(OPENSSL_SCRIPT_PATH) + " " +
                                 ShellQuote(dir_.File("content.key")) + " " +
                                 ShellQuote(dir_.File("signing.pem")) + " " + ShellQuote(output) +
                                 " " + ShellQuote(dir_.File("catalog.json")) + ImageArguments(),
                             &log),
                  0)
            << log;
        return output;
    }

    // ppu-tool inspect with the test keys configured the way the wizard reads them.
    int Inspect(const std::string& path, std::string* output, bool withKey = true) {
        // Without the key, PAVO_CONTENT_KEY_FILE is set to an empty string. Inspect must then
        // refuse and name the variable.
        const std::string environment =
            "PAVO_TRUST_ANCHOR_FILE=" + ShellQuote(dir_.File("anchor.pem")) +
            " PAVO_CONTENT_KEY_FILE=" +
            (withKey ? ShellQuote(dir_.File("content.key")) : std::string("''"));
        return RunCommand(
            environment + " " + ShellQuote(PPU_TOOL_PATH) + " inspect " + ShellQuote(path), output);
    }

    TempDir dir_;
};

TEST_F(Interop, ToolAndTarWithOpensslMakePackagesThatOpenAlike) {
    // The spaces in the name check the shell quoting of both builders.
    const std::string name = "FW 5.2.14_VELT_510.ppu";
    for (const std::string& path : {BuildWithTool(name), BuildWithScript(name)}) {
        auto opened = pkgtest::Open(path);
        ASSERT_TRUE(opened.ok) << path << ": " << PpuOpenResultText(opened.result);
        EXPECT_EQ(pkgtest::DownloadOrder(opened.package.get()), kDownloadOrder) << path;
        for (const PpuFileNode* node = opened.package->files; node != nullptr; node = node->next) {
            const PpuMember* member = node->member;
            const Listed* image = nullptr;
            for (const Listed& candidate : kImages) {
                // This finds the Listed entry by catalog name. The loop runs to the end, and since
                // the names are distinct at most one matches.
                image = candidate.name == member->name ? &candidate : image;
            }
            ASSERT_NE(image, nullptr) << member->name;
            // The decrypted member must equal the image file on disk, DFU suffix included,
            // whatever its archive name.
            EXPECT_EQ(Bytes(member->data, member->data + member->size),
                      pkgtest::ReadFile(dir_.File(image->file)))
                << path << ": " << member->name;
            EXPECT_STREQ(PpuMemberType(member), image->type.c_str());
            uint32_t word = 0;
            ImageVersions versions;
            ASSERT_EQ(ReadImageHeaderWord(member, &word), 0);
            ASSERT_EQ(ReadImageVersions(member, word, &versions), 0u);
            // For example, FW_A's 0x05020E must come back in the low 24 bits.
            EXPECT_EQ(versions.firmware & 0xFFFFFFu, image->firmware) << member->name;
        }
    }
}

TEST_F(Interop, ToolWritesAnArchiveThatGnuTarReads) {
    std::string listing;
    // GNU tar lists members in archive order: the catalog member, then the images in the order
    // given.
    ASSERT_EQ(RunCommand("tar -tf " + ShellQuote(BuildWithTool("FW.ppu")), &listing), 0) << listing;
    std::string expected = std::string(kCatalogMemberName) + "\n";
    for (const Listed& image : kImages) {
        expected += image.member + "\n";
    }
    EXPECT_EQ(listing, expected);
}

// A build given a production trust anchor: ppu-tool judges by the anchor it embeds, so a
// package signed with the key that PAVO_TRUST_ANCHOR_FILE names is refused for its
// signature, whether GNU tar and openssl or the tool itself made it.
TEST_F(Interop, InspectInAProductionBuildIgnoresTheOverride) {
    if (kTrustAnchorOverrideAllowed) {
        GTEST_SKIP() << "this build honours PAVO_TRUST_ANCHOR_FILE";
    }
    for (const std::string& package : {BuildWithScript("FW.ppu"), BuildWithTool("FW.ppu")}) {
        std::string output;
        EXPECT_EQ(Inspect(package, &output), 1) << output;
        EXPECT_NE(output.find(PpuOpenResultText(PpuOpenResult::BadSignature)), std::string::npos)
            << output;
    }
}

TEST_F(Interop, InspectOpensTheTarPackageAndRefusesTamperedCopies) {
    if (!kTrustAnchorOverrideAllowed) {
        GTEST_SKIP() << "this build ignores PAVO_TRUST_ANCHOR_FILE";
    }
    const std::string good = BuildWithScript("FW.ppu");
    std::string output;
    ASSERT_EQ(Inspect(good, &output), 0) << output;
    // Each name is searched for from the previous hit, so the names must appear in download order.
    size_t position = 0;
    for (const std::string& name : kDownloadOrder) {
        const size_t found = output.find(name, position);
        ASSERT_NE(found, std::string::npos) << name << " in order in:\n" << output;
        position = found;
    }
    // FW_A's version 0x05020E printed as three zero-padded decimal parts: 0x05 gives 5, 0x02 gives
    // 2, 0x0E gives 14.
    EXPECT_NE(output.find("005.002.014"), std::string::npos) << output;

    const Bytes bytes = pkgtest::ReadFile(good);
    int variants = 0;
    // Each tampered copy goes into its own folder (bad1, bad2, …), so two cases can use the same
    // file name.
    auto variant = [&](const std::string& name, Bytes content) {
        const std::string folder = dir_.File("bad" + std::to_string(++variants));
        std::filesystem::create_directory(folder);
        const std::string path = folder + "/" + name;
        pkgtest::WriteFile(path, content);
        return path;
    };
    // This flips the top bit of one byte. at() throws if the offset lies outside the package.
    auto flipped = [&](size_t offset) {
        Bytes copy = bytes;
        copy.at(offset) ^= 0x80;
        return copy;
    };
    struct Case {
        std::string what;
        std::string path;
        std::string reason;
    };
    // Offset 2000 falls inside the archive and size−100 near the signed file's end. The unchanged
    // bytes under the name FW2.ppu are refused, so the file name takes part in opening. The last
    // 512 bytes alone are too short.
    const std::vector<Case> cases = {
        {"archive byte", variant("FW.ppu", flipped(2000)), "signature does not verify"},
        {"signature byte", variant("FW.ppu", flipped(bytes.size() - 100)),
         "signature does not verify"},
        {"another file name", variant("FW2.ppu", bytes), "catalog does not parse"},
        {"512 bytes", variant("FW.ppu", Bytes(bytes.end() - 512, bytes.end())), "too short"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Inspect(c.path, &output), 1) << c.what << ":\n" << output;
        EXPECT_NE(output.find(c.reason), std::string::npos) << c.what << ":\n" << output;
    }
    EXPECT_EQ(Inspect(good, &output, false), 1);
    EXPECT_NE(output.find("PAVO_CONTENT_KEY_FILE"), std::string::npos) << output;
}

// Five images against a catalog of four: the count check refuses before any name is compared.
TEST_F(Interop, BuildRefusesImagesTheCatalogDoesNotList) {
    std::string log;
    EXPECT_EQ(RunCommand(ShellQuote(PPU_TOOL_PATH) + " build --catalog " +
                             ShellQuote(dir_.File("catalog.json")) + " --sign-key " +
                             ShellQuote(dir_.File("signing.pem")) + " --content-key-file " +
                             ShellQuote(dir_.File("content.key")) + " --output " +
                             ShellQuote(dir_.File("tool/x.ppu")) + ImageArguments() + " " +
                             ShellQuote(dir_.File("a.dfu") + "=UNLISTED.dfu"),
                         &log),
              1);
    EXPECT_NE(log.find("lists 4 files but 5 images"), std::string::npos) << log;
    // The same number of images, one of them under a name the catalog does not give.
    std::string arguments = ImageArguments();
    // "=FW_C.dfu" is 9 characters. Swapping it keeps four images, so only the name check can
    // refuse.
    arguments.replace(arguments.find("=FW_C.dfu"), 9, "=OTHER.dfu");
    EXPECT_EQ(RunCommand(ShellQuote(PPU_TOOL_PATH) + " build --catalog " +
                             ShellQuote(dir_.File("catalog.json")) + " --sign-key " +
                             ShellQuote(dir_.File("signing.pem")) + " --content-key-file " +
                             ShellQuote(dir_.File("content.key")) + " --output " +
                             ShellQuote(dir_.File("tool/x.ppu")) + arguments,
                         &log),
              1);
    EXPECT_NE(log.find("\"OTHER.dfu\" is not in the catalog"), std::string::npos) << log;
    // A refused build leaves no output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("tool/x.ppu")));
}

// What the wizard would refuse later is refused when the package is built, with the reason.
TEST_F(Interop, BuildRefusesWhatTheWizardRefuses) {
    const Bytes good = pkgtest::ReadFile(dir_.File("c.dfu"));
    Bytes other_vendor = good;
    // The DFU suffix is the last 16 bytes, with the 4-byte CRC last; idVendor's low byte sits 12
    // bytes from the end. This change also spoils the CRC, so the expected vendor message means
    // the vendor is judged first.
    other_vendor[good.size() - 12] = 0x34;  // idVendor low byte
    Bytes bad_crc = good;
    // Byte 20 lies in the image body, so only the CRC no longer matches.
    bad_crc[20] ^= 0xFF;
    const Bytes catalog_bytes = pkgtest::ReadFile(dir_.File("catalog.json"));
    const std::string catalog(catalog_bytes.begin(), catalog_bytes.end());
    auto with_version = [&](const std::string& version) {
        std::string text = catalog;
        // 22 is the length of "Catalog version": "2" with both quoted parts. If that text is
        // missing, find returns npos and replace throws.
        text.replace(text.find("\"Catalog version\": \"2\""), 22,
                     "\"Catalog version\": " + version);
        return text;
    };
    struct Case {
        const char* what;
        std::string catalog;
        Bytes image;  // FW_C.dfu
        const char* reason;
    };
    std::vector<Case> cases = {
        {"catalog version 1", with_version("\"1\""), good, "\"Catalog version\" is \"1\""},
        {"catalog version 3", with_version("\"3\""), good, "\"Catalog version\" is \"3\""},
        {"catalog version as a number", with_version("2"), good, "is not a text"},
        {"image without a DFU suffix", catalog, Bytes(good.begin(), good.end() - 16),
         "\"FW_C.dfu\" does not end in a DFU 1.1 suffix"},
        {"image of another vendor", catalog, other_vendor, "vendor 0x2F34"},
        {"image whose CRC does not match", catalog, bad_crc, "CRC does not match"},
    };
    // A package without a Firmware image: the wizard would refuse it at opening. Both
    // firmware entries of the catalog become something else.
    auto retyped = [&](const std::string& type) {
        std::string text = catalog;
        // After each replacement the search resumes past the new text. A type that contains
        // "Firmware" therefore cannot be matched again, and the empty "" still moves forward.
        for (std::size_t at = text.find("\"Firmware\""); at != std::string::npos;
             at = text.find("\"Firmware\"", at + type.size())) {
            // 10 is the length of "Firmware" with its quotes.
            text.replace(at, 10, type);
        }
        return text;
    };
    // Wrong case, a trailing space, a cut word and an empty text all count as no Firmware, so the
    // type must match exactly.
    for (const char* type : {"\"Bootloader\"", "\"Pretreatment\"", "\"firmware\"", "\"FIRMWARE\"",
                             "\"Firmware \"", "\"Firmwar\"", "\"\""}) {
        cases.push_back(
            {type, retyped(type), good, "no image is listed with \"Type\": \"Firmware\""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rewrites both the catalog and the image, so no change carries over into the
        // next case.
        pkgtest::WriteText(dir_.File("catalog.json"), c.catalog);
        pkgtest::WriteFile(dir_.File("c.dfu"), c.image);
        std::string log;
        EXPECT_EQ(RunCommand(ShellQuote(PPU_TOOL_PATH) + " build --catalog " +
                                 ShellQuote(dir_.File("catalog.json")) + " --sign-key " +
                                 ShellQuote(dir_.File("signing.pem")) + " --content-key-file " +
                                 ShellQuote(dir_.File("content.key")) + " --output " +
                                 ShellQuote(dir_.File("tool/x.ppu")) + ImageArguments(),
                             &log),
                  1);
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(dir_.File("tool/x.ppu")));
    }
    // Put back as the fixture made them: the same command builds the package.
    pkgtest::WriteText(dir_.File("catalog.json"), catalog);
    pkgtest::WriteFile(dir_.File("c.dfu"), good);
    EXPECT_TRUE(std::filesystem::exists(BuildWithTool("x.ppu")));
}

}  // namespace
