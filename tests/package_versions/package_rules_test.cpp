// The compatibility rules on a real package: images made by `ppu-tool image`, packed and
// signed by the package builder, opened by the wizard's reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compatibility.h"
#include "package_fixture.h"
#include "pavo/result_codes.h"
#include "version_text.h"

namespace {

using pkgtest::ShellQuote;

// 0x1FE is 510, the model number in the terminal texts below, which is why a 520 terminal is
// refused as another product. Only loader 1.3.0 and firmware 5.2.14 or 5.2.13 are supported. The
// Type fields mark which member is the firmware, the bootloader and the pretreatment.
const char kCatalog[] = R"({
  "Catalog version": "2",
  "Terminal information": {
    "Terminal type": "0x1FE",
    "Bootloader supported versions": [{"Version": "1.3.0"}],
    "Firmware supported versions": [{"Version": "5.2.14"}, {"Version": "5.2.13"}]
  },
  "File list": [
    {"File name": "fw.dfu", "Subject": "firmware", "Type": "Firmware"},
    {"File name": "boot.dfu", "Subject": "loader", "Type": "Bootloader"},
    {"File name": "pre.dfu", "Subject": "pretreatment", "Type": "Pretreatment"}
  ]
})";

// The package is built once for the suite: the tool makes three images from one 2000-byte payload,
// then they are packed, signed and written to rules.ppu. Each test opens that file again.
class PackageRulesTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new pkgtest::TempDir();
        pkgtest::WriteFile(dir_->File("payload.bin"), Bytes(2000, 0x5A));
        std::vector<PpuBuildImage> images;
        // Archive order firmware, bootloader, pretreatment; download order is the reverse.
        for (const auto& [name, options] : std::vector<std::pair<std::string, std::string>>{
                 {"fw.dfu", "--header structured --firmware 5.3.0 --loader 1.4.0"},
                 {"boot.dfu", "--header legacy --firmware 0x0000 --loader 7.5"},
                 {"pre.dfu", "--header legacy --layout 1 --firmware 1.0 --loader 1.0"}}) {
            std::string output;
            ASSERT_EQ(pkgtest::RunCommand(ShellQuote(PPU_TOOL) + " image " + options + " " +
                                              ShellQuote(dir_->File("payload.bin")) + " " +
                                              ShellQuote(dir_->File(name)),
                                          &output),
                      0)
                << output;
            images.push_back({name, pkgtest::ReadFile(dir_->File(name))});
        }
        Bytes package;
        std::string error;
        ASSERT_TRUE(BuildPpuPackage(kCatalog, images, pkgtest::ContentKey(), "rules.ppu",
                                    pkgtest::SigningKey().privatePem, &package, &error))
            << error;
        pkgtest::WriteFile(dir_->File("rules.ppu"), package);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Reopening per test and pointing cursor at the head of the files list keeps one test's cursor
    // moves from reaching the next.
    void SetUp() override {
        opened_ = pkgtest::Open(dir_->File("rules.ppu"));
        ASSERT_TRUE(opened_.ok);
        package_ = opened_.package.get();
        package_->cursor = package_->files;
    }

    // gtest's ASSERT macros can only be used in functions that return void, so this helper reports
    // a parse failure with EXPECT and returns the identity anyway.
    static TerminalIdentity versioned(const char* text) {
        TerminalIdentity identity;
        EXPECT_EQ(IdentifyVersionedTerminal(text, &identity), 0) << text;
        return identity;
    }

    static pkgtest::TempDir* dir_;
    pkgtest::Opened opened_;
    PpuPackage* package_ = nullptr;
};

pkgtest::TempDir* PackageRulesTest::dir_ = nullptr;

// "005.003.000" comes from fw.dfu's --firmware 5.3.0 and "07.05" from boot.dfu's --loader 7.5. The
// first image is pre.dfu with 1.0 and 1.0, which gives 0x0100 for both.
TEST_F(PackageRulesTest, PackageTextsComeFromItsImages) {
    std::string firmware_text;
    ASSERT_EQ(CheckPackageFormat(package_, &firmware_text), UPG_OK);
    EXPECT_EQ(firmware_text, "005.003.000");
    EXPECT_EQ(BuildBootloaderVersionText(package_), "07.05");

    TerminalIdentity bcd;
    VersionQueryResult query;
    query.firmwareVersion = 0x0319;
    query.modelCode = 510;
    ASSERT_EQ(IdentifyBcdTerminal("VELT 510 vita", query, &bcd), 0);
    SuffixVersions first;
    ASSERT_EQ(ReadFirstImageVersions(bcd, package_, &first), UPG_OK);
    EXPECT_EQ(first.bcdDevice, 0x0100);  // the pretreatment image leads the download order
    EXPECT_EQ(first.loader, 0x0100);
    EXPECT_EQ(PackagePageText(first.bcdDevice, first.loader), "V1.00 + Loader V1.00 ");
}

// One run's checks in their order; the first nonzero result stops the run.
struct RunCase {
    const char* name;
    const char* listText;
    std::uint32_t result;
    const char* startsWith;  // member name of the first image, when the run starts
};

TEST_F(PackageRulesTest, RunChecksForEachKindOfTerminal) {
    const RunCase cases[] = {
        {"supported loader skips to the firmware", "ZEPHA VELT 510 V 5.2.14 V.1.3.0 RTM", UPG_OK,
         "fw.dfu"},
        {"old loader installs everything", "ZEPHA VELT 510 V 5.2.13 V.1.2.0 RTM", UPG_OK,
         "pre.dfu"},
        {"unsupported firmware", "ZEPHA VELT 510 V 5.1.0 V.1.3.0 RTM", UPG_E_VERSION_UNSUPPORTED,
         nullptr},
        {"other terminal type", "ZEPHA VELT 520 V 5.2.14 V.1.3.0 RTM", UPG_E_PRODUCT, nullptr},
        {"second maker", "LUMAX VELT 510 V 5.2.14 V.1.3.0 RTM", UPG_E_PRODUCT, nullptr},
        {"DFU mode, supported loader", "ZEPHA VELT 510 V 1.3.0 V.5.2.14 DFU", UPG_OK, "fw.dfu"},
        {"DFU mode, loader to install", "ZEPHA VELT 510 V 1.2.0 V.5.2.14 DFU", UPG_E_LOADER_MODE,
         nullptr},
    };
    // The checks run in order and stop at the first nonzero result. cursor is reset for each case
    // because a supported loader moves it to the firmware image.
    for (const RunCase& c : cases) {
        TerminalIdentity identity = versioned(c.listText);
        package_->cursor = package_->files;
        int parts = 3;
        std::string counter;
        CompatibilityChecks checks;
        PpuFileNode* firmware = nullptr;

        std::uint32_t result = CheckPackageFormat(package_, nullptr);
        if (result == UPG_OK) {
            result = CheckPackageProduct(&identity, package_->catalog);
        }
        if (result == UPG_OK) {
            result = CheckSupportedVersions(identity, package_->catalog, &checks);
        }
        if (result == UPG_OK) {
            // A loader in the supported list gives UPG_RUN_FIRMWARE_FILE, with the run cut to one
            // part ("1/1"). Loader 1.2.0 is not in the list, so the run starts from pre.dfu. In
            // the DFU-mode texts the loader version comes first, and 1.2.0 there ends the run with
            // UPG_E_LOADER_MODE.
            result = SelectFirstImage(package_->cursor, checks, 0, &parts, &counter, &firmware);
            if (result == UPG_RUN_FIRMWARE_FILE) {
                EXPECT_EQ(counter, "1/1") << c.name;
                EXPECT_EQ(parts, 1) << c.name;
                package_->cursor = firmware;
                result = UPG_OK;  // the run starts again with the firmware image
            }
        }
        if (result == UPG_OK) {
            result = CheckDfuModeLoader(identity, checks);
        }
        EXPECT_EQ(result, c.result) << c.name;
        if (c.startsWith != nullptr && result == UPG_OK) {
            EXPECT_STREQ(package_->cursor->member->name, c.startsWith) << c.name;
        }
    }
}

}  // namespace
