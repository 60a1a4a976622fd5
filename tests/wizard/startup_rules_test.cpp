// The start-up rules: how much of PavoUpgrade.ini is read and which of its bytes count,
// which chains are taken and with which versions, the package version before any package,
// the start boxes, the about entry and the terminal list's columns.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ui/message_boxes.h"
#include "ui/texts.h"
#include "version_text.h"
#include "wizard_fixture.h"

namespace wiztest {
namespace {

using namespace pavo::wizard;

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// "a." and line breaks to `size` bytes: a file that names package a whatever its length.
std::string chain_text_of_size(std::size_t size) {
    std::string text = "a.";
    text.resize(size, '\n');
    return text;
}

// The file is read one byte beyond the longest it may be, so that a file of 256 bytes or
// more is recognised and ignored instead of being cut to its first 255.
TEST(ChainFileRead, AFileOf256BytesOrMoreIsIgnored) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("pavo-chain-read-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        std::size_t size;
        bool read;
    };
    const Case cases[] = {{2, true},    {254, true},  {255, true},
                          {256, false}, {257, false}, {4096, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::filesystem::path path = dir / "PavoUpgrade.ini";
        write_file(path, chain_text_of_size(c.size));
        ASSERT_EQ(std::filesystem::file_size(path), c.size);
        EXPECT_EQ(ReadChainFile(path.c_str()),
                  c.read ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    }
    EXPECT_EQ(ReadChainFile((dir / "missing.ini").c_str()), std::vector<std::string>{});
    std::filesystem::remove_all(dir);
}

// Only bytes below 0x20 are dropped: blanks, DEL and bytes of 0x80 and above stay in the
// names, and a name of blanks is a name.
TEST(ChainFileRead, OnlyBytesBelow0x20AreDropped) {
    struct Case {
        std::string content;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"My FW.b", {"my fw", "b"}},
        {" a . b ", {" a ", " b "}},
        {" .a", {" ", "a"}},
        {"a\x1f"
         "b.c",
         {"ab", "c"}},
        {std::string("a\0b.c", 5), {"ab", "c"}},
        {"a\x7f.b", {"a\x7f", "b"}},
        {"\xc4nderung.b", {"\xc4nderung", "b"}},
        {"\x01\x02\x1f\x20\x21", {" !"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        EXPECT_EQ(ParseChainText(c.content), c.names);
    }
}

class StartupRulesTest : public WizardFixture {
  protected:
    bool chain_refused() const {
        const std::vector<std::string> boxes = box_texts();
        return std::find(boxes.begin(), boxes.end(), load_text(text::kCheckChainFile, 0)) !=
               boxes.end();
    }
};

// The same limit where the wizard meets the file: a 255-byte file turns the chain on, a
// 256-byte one is ignored without a word.
TEST_F(StartupRulesTest, TheWizardTakesAChainFileOf255BytesAndIgnoresOneOf256) {
    for (const std::size_t size : {std::size_t{255}, std::size_t{256}}) {
        SCOPED_TRACE(size);
        host = std::make_unique<TestHost>();
        activate(driver_terminal(kVersioned));
        make_package("a.ppu", {{"a.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}},
                     versioned_catalog());
        write_file(dir / "PavoUpgrade.ini", chain_text_of_size(size));
        start_dialog();
        EXPECT_EQ(dlg->chain_count(), size == 255 ? 1 : 0);
        EXPECT_EQ(dlg->page(), size == 255 ? PAGE_NEXT_PART : PAGE_DEVICE);
        EXPECT_FALSE(chain_refused());
        dlg.reset();
    }
}

// A chain name with a blank in it names the package file with that blank.
TEST_F(StartupRulesTest, BlanksInAChainNameAreKept) {
    activate(driver_terminal(kVersioned));
    make_package("My FW.PPU", {{"a.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}},
                 versioned_catalog());
    write_file(dir / "PavoUpgrade.ini", "My FW\r\n");
    start_dialog();
    EXPECT_EQ(dlg->chain_count(), 1);
    EXPECT_EQ(dlg->package_path(), "My FW.PPU");
    EXPECT_FALSE(chain_refused());
}

// The image of `make_package` with another bcdDevice in its suffix: a package that opens,
// whose versions cannot be read (bcdDevice is no BCD version; idProduct still reads).
Bytes with_bcd_device(Bytes image, std::uint16_t bcd_device) {
    image[image.size() - 16] = static_cast<std::uint8_t>(bcd_device);
    image[image.size() - 15] = static_cast<std::uint8_t>(bcd_device >> 8);
    return image;
}

// Every package of the chain must tell its versions; one that does not rejects the chain,
// wherever it stands and however it fails.
TEST_F(StartupRulesTest, AChainPackageWhoseVersionsCannotBeReadRejectsTheChain) {
    struct Case {
        const char* name;
        const char* names;       // PavoUpgrade.ini
        const char* unreadable;  // "a.ppu" or "b.ppu"
        const char* how;         // "not a package", "no BCD version", "none"
    };
    const Case cases[] = {
        {"both readable", "a.b", "", "none"},
        {"second entry no BCD version", "a.b", "b.ppu", "no BCD version"},
        {"first entry no BCD version", "a.b", "a.ppu", "no BCD version"},
        {"only entry no BCD version", "a", "a.ppu", "no BCD version"},
        {"second entry not a package", "a.b", "b.ppu", "not a package"},
        {"first entry not a package", "a.b", "a.ppu", "not a package"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        activate(driver_terminal(kVersioned));
        for (const std::string name : {"a", "b"}) {
            const std::string file = name + ".ppu";
            make_package(
                file,
                {{name + ".dfu", "Firmware", "5.3.0", "1.3.0", "5.3", "structured", "0x1302"}},
                versioned_catalog());
            if (file != c.unreadable) {
                continue;
            }
            if (std::string(c.how) == "not a package") {
                write_file(dir / file, std::string(2048, 'x'));
                continue;
            }
            Bytes package;
            std::string error;
            const std::string catalog = pkgtest::MakeCatalog({{name + ".dfu", "Firmware"}});
            ASSERT_TRUE(BuildPpuPackage(
                catalog, {{name + ".dfu", with_bcd_device(image_bytes(name + ".dfu"), 0x03A9)}},
                pkgtest::ContentKey(), file, pkgtest::SigningKey().privatePem, &package, &error))
                << error;
            pkgtest::WriteFile((dir / file).string(), package);
        }
        write_file(dir / "PavoUpgrade.ini", c.names);
        start_dialog();
        const bool accepted = std::string(c.how) == "none";
        EXPECT_EQ(dlg->chain_count(), accepted ? 2 : 0);
        EXPECT_EQ(dlg->page(), accepted ? PAGE_NEXT_PART : PAGE_DEVICE);
        EXPECT_EQ(chain_refused(), !accepted);
        dlg.reset();
    }
}

// An accepted chain starts with the versions of its first entry, the first name of the
// file, not of the last package found nor of the first in the folder: a BCD terminal shows
// them as the package version as soon as it is selected.
TEST_F(StartupRulesTest, AnAcceptedChainTakesThePackageVersionsOfItsFirstEntry) {
    struct Case {
        const char* names;
        const char* first;
        std::uint16_t firmware;
    };
    const Case cases[] = {
        {"b.a.c", "b.ppu", 0x0320}, {"a.c.b", "a.ppu", 0x0319}, {"c.b.a", "c.ppu", 0x0321}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        host = std::make_unique<TestHost>();
        // Its product text tells its BCD firmware version 2.03.
        activate(driver_terminal("VELT 510 vita V.02.03"));
        make_package("a.ppu", {{"a.dfu", "Firmware", "", "", "3.19", "legacy", "0x1302"}});
        make_package("b.ppu", {{"b.dfu", "Firmware", "", "", "3.20", "legacy", "0x1303"}});
        make_package("c.ppu", {{"c.dfu", "Firmware", "", "", "3.21", "legacy", "0x1304"}});
        write_file(dir / "PavoUpgrade.ini", c.names);
        start_dialog();
        ASSERT_EQ(dlg->chain_count(), 3) << testing::PrintToString(box_texts());
        EXPECT_EQ(dlg->package_path(), c.first);
        ASSERT_TRUE(select_terminal(kSerial));
        ASSERT_EQ(dlg->terminal().versionMode, 0);
        ASSERT_EQ(dlg->terminal().bcdFirmware, 0x0203) << testing::PrintToString(box_texts());
        // make_package gives every legacy image the loader 1.0.
        EXPECT_EQ(host->control(res::kPackageVersion).text, PackagePageText(c.firmware, 0x0100));
        EXPECT_EQ(host->control(res::kFileName).text, c.first);
        dlg.reset();
    }
}

// Before any package is read the package's firmware version is not known (0xFFFF), not 0:
// a versioned terminal, whose run never reads it from the package, goes from part to part
// of a package without the next part's lines being rewritten from a version 0 (which
// would also mark the package as loader-only).
TEST_F(StartupRulesTest, ThePackageFirmwareVersionIsUnknownUntilAPackageTellsIt) {
    activate(driver_terminal(kVersioned));
    TestCatalog catalog = versioned_catalog();
    catalog.loader_versions = {"1.4.0"};  // the terminal's 1.3.0 needs the pretreatment
    make_package("three.ppu",
                 {{"pre.dfu", "Pretreatment", "5.3.0", "1.3.0", "5.3"},
                  {"boot.dfu", "Bootloader", "5.3.0", "1.4.0", "5.3"},
                  {"fw.dfu", "Firmware", "5.3.0", "1.4.0", "5.3"}},
                 catalog);
    start_dialog();
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    ASSERT_EQ(dlg->page(), PAGE_PACKAGE);
    next();
    ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
    host->user_set_check(res::kBackupCheck, kUnchecked);
    dlg->OnBnClickedBackupCheck();
    next();
    ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
    ASSERT_EQ(host->control(res::kFileName).text, "pre.dfu");
    const std::string package_version = host->control(res::kPackageVersion).text;
    ASSERT_FALSE(package_version.empty());

    // The part ends; the wizard presses Next itself and offers the next part's backup.
    ASSERT_TRUE(pump([&] { return dlg->page() == PAGE_RECOVERY; }))
        << testing::PrintToString(main_messages());
    EXPECT_EQ(dlg->parts_remaining(), 2);
    EXPECT_EQ(host->control(res::kFileName).text, "");
    EXPECT_EQ(host->control(res::kPackageVersion).text, package_version);
}

// A host whose user closes the preparation box without pressing OK: with the title bar's
// close button or Escape (Cancel), or a box that could not be shown (0).
class ClosingHost : public TestHost {
  public:
    explicit ClosingHost(int answer) : answer_(answer) {}
    int message_box(const MessageBoxRequest& request) override {
        const int answer = TestHost::message_box(request);
        return request.text == fixed_box(FixedBox::Preparation, system_language_offset()).text
                   ? answer_
                   : answer;
    }

  private:
    int answer_;
};

TEST_F(StartupRulesTest, ThePreparationBoxAnsweredOtherThanOkEndsTheWizard) {
    activate(driver_terminal(kVersioned));
    const std::string abort_text = fixed_box(FixedBox::Abort, system_language_offset()).text;
    for (const int answer : {kAnswerOk, kAnswerCancel, 0, 7}) {
        SCOPED_TRACE(answer);
        host = std::make_unique<ClosingHost>(answer);
        start_dialog();
        const bool ok = answer == kAnswerOk;
        EXPECT_EQ(dlg->ended(), !ok);
        EXPECT_EQ(host->end_result(), ok ? std::nullopt : std::optional<int>(res::kIdCancel));
        const std::vector<std::string> boxes = box_texts();
        EXPECT_EQ(std::count(boxes.begin(), boxes.end(), abort_text), ok ? 0 : 1);
        EXPECT_EQ(host->registered_classes().empty(), !ok);
        dlg.reset();
    }
}

// The about entry's command is 16; the system menu may add flags in the low four bits.
TEST_F(StartupRulesTest, SystemCommands16To31OpenTheAboutBox) {
    activate(driver_terminal(kVersioned));
    start_dialog();
    for (int command = 0; command <= 0x40; ++command) {
        SCOPED_TRACE(command);
        host->clear_calls();
        dlg->OnSysCommand(command);
        const auto& calls = host->calls();
        const long shown = std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.rfind("show_about_box ", 0) == 0;
        });
        EXPECT_EQ(shown, command >= 16 && command <= 31 ? 1 : 0);
    }
    // The window's own commands (close, move, size, minimise) do not open it.
    for (const int command : {0xF060, 0xF010, 0xF000, 0xF020, 0xF012, 0xF110}) {
        SCOPED_TRACE(command);
        host->clear_calls();
        dlg->OnSysCommand(command);
        for (const std::string& call : host->calls()) {
            EXPECT_NE(call.rfind("show_about_box ", 0), 0u) << call;
        }
    }
}

// The product column is four times as wide as the width its title alone needs; the other
// two keep theirs.
TEST_F(StartupRulesTest, TheProductColumnIsFourTimesItsTitlesWidth) {
    activate(driver_terminal(kVersioned));
    start_dialog();
    TestHost plain;
    const int titles[] = {text::kColumnDevice, text::kColumnProduct, text::kColumnSerial};
    for (int column = 0; column < 3; ++column) {
        plain.list_insert_column(res::kDeviceList, column, load_text(titles[column], 0));
        plain.list_fit_column_to_title(res::kDeviceList, column);
    }
    ASSERT_GT(plain.list_column_width(res::kDeviceList, 1), 0);
    EXPECT_EQ(host->list_column_width(res::kDeviceList, 0),
              plain.list_column_width(res::kDeviceList, 0));
    EXPECT_EQ(host->list_column_width(res::kDeviceList, 1),
              4 * plain.list_column_width(res::kDeviceList, 1));
    EXPECT_EQ(host->list_column_width(res::kDeviceList, 2),
              plain.list_column_width(res::kDeviceList, 2));
}

}  // namespace
}  // namespace wiztest
