// The pages' rules that need a terminal or a package no simulated PC offers: a terminal in
// DFU mode deselected, a package whose first image names no readable version, the folder
// Search leaves the wizard in, and the page between two parts.
#include <filesystem>

#include "scripted_fixture.h"
#include "ui/message_boxes.h"

namespace wiztest {
namespace {

using namespace pavo::wizard;

// Deselecting forgets the terminal, its DFU mode with it: the dialog's state names no
// terminal in DFU mode once none is selected, whichever terminal was selected before.
TEST_F(ScriptedTest, DeselectingForgetsTheDfuMode) {
    struct Case {
        const char* product;
        int dfu_mode;  // while selected
    };
    const Case cases[] = {
        {"ZEPHA VELT 510 vita V 1.3.0 V.5.2.14 DFU", 1},
        {"ZEPHA VELT 510 vita V 5.2.14 V.1.3.0 RTM", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        host = std::make_unique<TestHost>();
        list_versioned_terminal(c.product);
        start_dialog();
        ASSERT_TRUE(select_terminal(kSerial));
        EXPECT_EQ(dlg->terminal().dfuModeFlag, c.dfu_mode);
        host->user_select_row(res::kDeviceList, -1);
        dlg->OnLvnItemchangedDevices(false);
        EXPECT_EQ(dlg->terminal().dfuModeFlag, 0);
        EXPECT_FALSE(host->control(res::kNext).enabled);
        dlg.reset();
    }
}

// A package whose first image names no version that can be read: text 160 with OK and
// Cancel. OK goes on to the next page with the package; Cancel stays on the package page,
// where the user can choose another file.
TEST_F(ScriptedTest, UnreadableFirstImageVersionsAsksAndCancelStays) {
    struct Case {
        const char* name;
        bool versioned;  // the terminal's list text carries its versions
        ScriptedImage image;
        int answer;
        int page;  // afterwards
    };
    // A structured header of a layout no reader knows.
    ScriptedImage layout3 = structured("fw.dfu", "Firmware", "5.3.0", "1.3.0");
    layout3.options += " --header-word 0x00010300";
    // A suffix whose bcdDevice is no BCD number (0x03A9).
    ScriptedImage not_bcd = structured("fw.dfu", "Firmware", "3.20.0", "1.0.0", "3.20");
    not_bcd.patch_from_end = 16;
    not_bcd.patch = {0xA9, 0x03};
    const Case cases[] = {
        {"versioned terminal, OK", true, layout3, kAnswerOk, PAGE_RECOVERY},
        {"versioned terminal, Cancel", true, layout3, kAnswerCancel, PAGE_PACKAGE},
        {"BCD terminal, OK", false, not_bcd, kAnswerOk, PAGE_RECOVERY},
        {"BCD terminal, Cancel", false, not_bcd, kAnswerCancel, PAGE_PACKAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        if (c.versioned) {
            list_versioned_terminal(kVersioned);
        } else {
            list_terminal(kBcdProduct);
        }
        lib().attributes = 0x02;
        TestCatalog catalog;
        catalog.firmware_versions = {"5.2.14", "3.19"};
        make_scripted_package("fw.ppu", {c.image}, catalog);
        start_dialog();
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        ASSERT_EQ(dlg->page(), PAGE_PACKAGE);
        const std::size_t boxes = host->boxes().size();
        host->answer_next_box(c.answer);
        next();
        ASSERT_EQ(host->boxes().size(), boxes + 1) << testing::PrintToString(box_texts());
        const MessageBoxRequest& box = host->boxes().back();
        EXPECT_EQ(box.text, expected_text(160, 0));
        EXPECT_EQ(box.buttons, MessageButtons::OkCancel);
        EXPECT_EQ(box.icon, MessageIcon::Error);
        EXPECT_EQ(dlg->page(), c.page);
        if (c.page == PAGE_PACKAGE) {
            EXPECT_TRUE(host->control(res::kPackageCombo).visible);
            EXPECT_TRUE(host->control(res::kSearch).visible);
            EXPECT_TRUE(host->control(res::kNext).enabled);
            EXPECT_EQ(text_of(res::kPageTitle), expected_text(171, 0));
            EXPECT_TRUE(lib().started.empty());
        } else {
            EXPECT_EQ(text_of(res::kPartCounter), "(1/1)");
            EXPECT_TRUE(host->control(res::kBackupCheck).visible);
        }
        dlg.reset();
    }
}

// Search on the package page leaves the working directory at the chosen package's folder:
// the next time the page is filled it lists that folder's packages.
TEST_F(ScriptedTest, SearchLeavesTheWorkingDirectoryAtThePackagesFolder) {
    list_versioned_terminal(kVersioned);
    std::filesystem::create_directory(dir / "sub");
    for (const char* name : {"a.ppu", "sub/b.ppu", "sub/c.ppu"}) {
        pkgtest::WriteText((dir / name).string(), "no package");
    }
    start_dialog();
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    ASSERT_EQ(dlg->page(), PAGE_PACKAGE);
    ASSERT_EQ(host->combo_item(res::kPackageCombo, 0), "a.ppu");

    const std::string chosen = (dir / "sub" / "b.ppu").string();
    host->answer_next_file_dialog(chosen);
    dlg->OnBnClickedSearch();
    EXPECT_EQ(std::filesystem::current_path(), dir / "sub");
    EXPECT_EQ(dlg->package_path(), chosen);
    EXPECT_EQ(text_of(res::kFileName), "b.ppu");
    ASSERT_EQ(host->combo_selection(res::kPackageCombo), 1);
    EXPECT_EQ(host->combo_item(res::kPackageCombo, 1), chosen);

    // The file is no package: text 160, and the page is filled again from the folder the
    // wizard is in now.
    next();
    EXPECT_EQ(dlg->page(), PAGE_PACKAGE);
    EXPECT_EQ(host->boxes().back().text, expected_text(160, 0));
    std::vector<std::string> listed;
    for (int i = 0; i < host->combo_count(res::kPackageCombo); ++i) {
        listed.push_back(host->combo_item(res::kPackageCombo, i));
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"b.ppu", "c.ppu"}));
}

// Choosing an entry of the package list names its file, without its folder, in line 1022,
// whatever form the entry has.
TEST_F(ScriptedTest, PackageSelectionNamesTheFileInTheInformationBlock) {
    list_versioned_terminal(kVersioned);
    std::filesystem::create_directory(dir / "sub");
    pkgtest::WriteText((dir / "a.ppu").string(), "no package");
    pkgtest::WriteText((dir / "b.ppu").string(), "no package");
    start_dialog();
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    ASSERT_EQ(dlg->page(), PAGE_PACKAGE);
    // Entries Search adds: a path with '/' and one with '\'.
    host->answer_next_file_dialog(R"(C:\Pakete\w.ppu)");
    dlg->OnBnClickedSearch();
    host->answer_next_file_dialog((dir / "sub" / "z.ppu").string());
    dlg->OnBnClickedSearch();
    struct Case {
        int index;
        const char* file_name;
    };
    const Case cases[] = {{0, "a.ppu"}, {3, "z.ppu"}, {1, "b.ppu"}, {2, "w.ppu"}};
    ASSERT_EQ(host->combo_count(res::kPackageCombo), 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_name);
        host->user_select_combo(res::kPackageCombo, c.index);
        dlg->OnCbnSelchangePackage();
        EXPECT_EQ(text_of(res::kFileName), c.file_name);
        EXPECT_EQ(dlg->package_path(), host->combo_item(res::kPackageCombo, c.index));
    }
}

// Between two parts the wizard shows the next part's backup choice with Next; Cancel is
// shown but cannot be pressed, and the run's display is cleared.
TEST_F(ScriptedTest, BetweenPartsCancelIsShownButDisabled) {
    list_versioned_terminal(kVersioned);
    lib().attributes = 0x02;
    TestCatalog catalog = versioned_catalog();
    catalog.loader_versions = {"1.4.0"};  // the terminal's 1.3.0 needs the loader first
    make_scripted_package("three.ppu",
                          {structured("pre.dfu", "Pretreatment", "5.2.14", "1.3.0"),
                           structured("boot.dfu", "Bootloader", "5.2.14", "1.4.0"),
                           structured("fw.dfu", "Firmware", "5.3.0", "1.4.0")},
                          catalog);
    reach_recovery_or_run();
    ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
    next();
    ASSERT_EQ(lib().started, std::vector<std::string>{"pre.dfu"});
    finish_part(answers(scripted::three_part(5, 2, 14), scripted::three_part(1, 3, 0)));
    ASSERT_TRUE(dlg->result_shown());

    EXPECT_EQ(dlg->page(), PAGE_RECOVERY);
    EXPECT_TRUE(host->control(res::kCancel).visible);
    EXPECT_FALSE(host->control(res::kCancel).enabled);
    EXPECT_TRUE(host->control(res::kNext).visible);
    EXPECT_TRUE(host->control(res::kNext).enabled);
    EXPECT_FALSE(host->control(res::kFinish).visible);
    EXPECT_FALSE(host->control(res::kFinish).enabled);
    EXPECT_FALSE(host->control(res::kMainMessage).visible);
    EXPECT_FALSE(host->control(res::kHint).visible);
    EXPECT_FALSE(host->control(res::kProgressBar).visible);
    EXPECT_EQ(host->control(res::kProgressBar).progress, 0);
    EXPECT_FALSE(host->control(res::kDownloadText).visible);
    EXPECT_FALSE(host->control(res::kUploadText).visible);
    EXPECT_FALSE(host->control(res::kSpinner).visible);
    // The versions read back become the ones before the next part.
    EXPECT_EQ(text_of(res::kFirmwareBefore), "V 5.2.14  + Loader V 1.3.0 ");
    EXPECT_EQ(text_of(res::kFirmwareAfter), "");
    EXPECT_TRUE(host->control(res::kBackupCheck).visible);
}

// Every text the dialog shows on the way through its pages, in each language, as the
// expected copy of the texts has it: the start's boxes, the labels, the page titles, the
// boxes of the user's slips, the run's messages and hint lines.
TEST_F(ScriptedTest, EveryPageTextInEachLanguage) {
    const char* const locales[] = {"en_GB.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"};
    const std::string unknown_serial = "VV510A0000099999";
    for (const char* locale : locales) {
        SCOPED_TRACE(locale);
        setenv("LC_ALL", locale, 1);
        host = std::make_unique<TestHost>();
        scripted::reset();
        list_versioned_terminal(kVersioned);
        // A terminal whose list text names no maker cannot be identified.
        lib().listed.insert(lib().listed.begin(),
                            {"VELT 510 vita V 5.2.14 V.1.3.0 RTM", unknown_serial});
        lib().attributes = 0x02;
        make_scripted_package("fw.ppu", {structured("fw.dfu", "Firmware", "5.3.0", "1.3.0")},
                              versioned_catalog());
        start_dialog();
        const int language = dlg->language_offset();
        const auto expect_box = [&](std::size_t index, const std::string& key) {
            ASSERT_GT(host->boxes().size(), index);
            EXPECT_EQ(host->boxes()[index].caption, expected_text(key + ".caption", language));
            EXPECT_EQ(host->boxes()[index].text, expected_text(key + ".text", language));
        };
        ASSERT_EQ(host->boxes().size(), 2u);
        expect_box(0, "box.welcome");
        expect_box(1, "box.preparation");
        EXPECT_EQ(host->caption(), expected_text("caption.dialog", language));
        const std::pair<int, int> labels[] = {
            {res::kPageTitle, 170},  {res::kInfoGroup, 175}, {res::kBackupCheck, 176},
            {res::kInfoLabels, 177}, {res::kSearch, 178},    {res::kNext, 179},
            {res::kFinish, 181},     {res::kCancel, 182},
        };
        for (const auto& [id, english] : labels) {
            EXPECT_EQ(text_of(id), expected_text(english, language)) << "control " << id;
        }
        EXPECT_EQ(text_of(res::kHint), expected_text("hint.continue", language));
        for (int column = 0; column < 3; ++column) {
            EXPECT_EQ(
                host->control(res::kDeviceList).columns.at(static_cast<std::size_t>(column)).title,
                expected_text(96 + column, language));
        }

        ASSERT_TRUE(select_terminal(unknown_serial));
        EXPECT_EQ(host->boxes().back().text, expected_text(159, language));
        EXPECT_EQ(host->boxes().back().caption, expected_text("caption.application", language));
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        EXPECT_EQ(text_of(res::kPageTitle), expected_text(171, language));
        next();
        ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
        EXPECT_EQ(text_of(res::kPageTitle), expected_text(173, language));
        host->user_set_check(res::kBackupCheck, kChecked);
        dlg->OnBnClickedBackupCheck();
        next();
        EXPECT_EQ(host->boxes().back().text, expected_text(161, language));
        host->user_set_check(res::kBackupCheck, kUnchecked);
        dlg->OnBnClickedBackupCheck();
        next();
        ASSERT_TRUE(dlg->worker_running()) << testing::PrintToString(box_texts());
        EXPECT_EQ(text_of(res::kPageTitle), expected_text("title.run", language));

        // A status the worker ends with: its text, then the failure.
        lib().next_answers.push_back(
            answers(scripted::three_part(5, 2, 14), scripted::three_part(1, 3, 0)));
        tick(PHASE_DOWNLOADING, 40, 4);
        ASSERT_GE(host->boxes().size(), 1u);
        EXPECT_EQ(host->boxes().back().text, expected_text(106, language));
        EXPECT_EQ(text_of(res::kMainMessage),
                  expected_text("message.failed", language) + "\n\n Firmware Version: V 5.2.14 ");
        EXPECT_EQ(text_of(res::kHint), expected_text(192, language));
        EXPECT_EQ(text_of(res::kPageTitle), expected_text("title.run", language));
        dlg.reset();
    }
    setenv("LC_ALL", "C", 1);
}

}  // namespace
}  // namespace wiztest
