// The pages before a run: terminal selection, package choice, backup choice, languages.
#include <cstdlib>

#include "ui/message_boxes.h"
#include "ui/texts.h"
#include "wizard_fixture.h"

namespace wiztest {
namespace {

using namespace pavo::wizard;

TEST_F(WizardFixture, TerminalThatCannotBeIdentifiedShowsText159AndKeepsNext) {
    activate(driver_terminal("VELT 510 vita V 5.2.14 V.1.3.0 RTM"));  // no maker named
    start_dialog();
    ASSERT_TRUE(select_terminal(kSerial));
    // Checked before reading back(), because back() on an empty vector is undefined behaviour and
    // would not fail cleanly.
    ASSERT_FALSE(host->boxes().empty());
    EXPECT_EQ(host->boxes().back().text, en(text::kNoFirmwareVersion));
    EXPECT_EQ(host->boxes().back().caption, kApplicationTitle);
    // The warning does not block the wizard: Next stays enabled and the row stays selected, so the
    // user can continue with this terminal.
    EXPECT_TRUE(host->control(res::kNext).enabled);
    EXPECT_EQ(host->list_selected_row(res::kDeviceList), 0);
}

// Next starts disabled and becomes enabled only once a row is chosen. Choosing a row fills the
// product, serial and firmware lines. Deselecting, shown as row -1, must empty all three and the
// stored serial again.
TEST_F(WizardFixture, SelectingAndDeselectingFillsAndClearsTheInformationLines) {
    activate(driver_terminal(kVersioned));
    start_dialog();
    EXPECT_FALSE(host->control(res::kNext).enabled);
    ASSERT_TRUE(select_terminal(kSerial));
    EXPECT_EQ(host->control(res::kProductInfo).text, kVersioned);
    EXPECT_EQ(host->control(res::kSerialNumber).text, kSerial);
    // The firmware line is built from the two version fields in the product text and written in
    // the form "V <firmware> + Loader V <loader>".
    EXPECT_EQ(host->control(res::kFirmwareBefore).text, "V 5.2.14 + Loader V 1.3.0");
    EXPECT_TRUE(host->control(res::kNext).enabled);
    EXPECT_TRUE(host->control(res::kHint).visible);
    EXPECT_STREQ(dlg->device_serial(), kSerial);

    // user_select_row only changes the simulated list. The dialog sees the change only when its
    // change handler is called, so each simulated click is followed by that call.
    host->user_select_row(res::kDeviceList, -1);
    dlg->OnLvnItemchangedDevices(false);
    EXPECT_EQ(host->control(res::kProductInfo).text, "");
    EXPECT_EQ(host->control(res::kSerialNumber).text, "");
    EXPECT_EQ(host->control(res::kFirmwareBefore).text, "");
    EXPECT_FALSE(host->control(res::kNext).enabled);
    EXPECT_FALSE(host->control(res::kHint).visible);
    EXPECT_STREQ(dlg->device_serial(), "");
}

// After Next the terminal is fixed. A list change that arrives on the package page must leave the
// stored serial and its information line as they were.
TEST_F(WizardFixture, SelectionOnLaterPagesChangesNothing) {
    activate(driver_terminal(kVersioned));
    start_dialog();
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    ASSERT_EQ(dlg->page(), PAGE_PACKAGE);
    host->user_select_row(res::kDeviceList, -1);
    dlg->OnLvnItemchangedDevices(false);
    EXPECT_STREQ(dlg->device_serial(), kSerial);
    EXPECT_EQ(host->control(res::kSerialNumber).text, kSerial);
}

// Each case gets a fresh directory state, host and dialog. The first Next reaches the package
// page; the second tries to open the package and must be refused with that case's box.
TEST_F(WizardFixture, PackagePageRefusesWhatDoesNotFit) {
    struct Case {
        const char* name;
        bool make;  // a package is in the working directory
        TestCatalog catalog;
        std::string box;
        std::string caption;
    };
    // This catalog differs from the supported one only in terminal_type, so the package is well
    // formed but belongs to another terminal.
    TestCatalog other_terminal = versioned_catalog();
    other_terminal.terminal_type = "7000";
    // The expected box comes from the same helper the dialog uses, so the test does not repeat its
    // wording.
    const MessageBoxRequest mismatch = fixed_box(FixedBox::ProductMismatch, 0);
    const std::vector<Case> cases = {
        {"no package at all", false, versioned_catalog(), en(text::kChooseDownloadFile),
         std::string(kChoosePackageCaption)},
        {"package for another terminal", true, other_terminal, mismatch.text, mismatch.caption},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove returns false instead of throwing when the file is absent, so the first pass also
        // starts cleanly.
        std::filesystem::remove(dir / "fw.ppu");
        if (c.make) {
            make_package("fw.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}}, c.catalog);
        }
        // A new host starts with no boxes and default control states. An earlier case's box
        // therefore cannot satisfy this case's expectations.
        host = std::make_unique<TestHost>();
        activate(driver_terminal(kVersioned));
        start_dialog();
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        // One listed entry when a package was made, none otherwise; this is checked before the
        // refusing Next.
        EXPECT_EQ(host->combo_count(res::kPackageCombo), c.make ? 1 : 0);
        next();
        EXPECT_EQ(dlg->page(), PAGE_PACKAGE);
        ASSERT_FALSE(host->boxes().empty());
        EXPECT_EQ(host->boxes().back().text, c.box);
        EXPECT_EQ(host->boxes().back().caption, c.caption);
        // Next stays enabled after the refusal, so the user can pick another file and try again.
        EXPECT_TRUE(host->control(res::kNext).enabled);
        // Ends this case's dialog before the next case replaces the host and starts another one.
        dlg.reset();
    }
}

// A package opened from the file manager: the terminal is still chosen first, then the
// package page shows the given file selected, as Search would, and Next opens it.
TEST_F(WizardFixture, AGivenPackageIsSelectedOnThePackagePage) {
    // other.ppu is made in the working directory, so the combo also holds an ordinary entry next
    // to the given one.
    make_package("other.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}},
                 versioned_catalog());
    std::filesystem::create_directory(dir / "downloads");
    make_package("given.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}},
                 versioned_catalog());
    // make_package writes into the working directory, so the given package is built there and then
    // moved into a subfolder.
    std::filesystem::rename(dir / "given.ppu", dir / "downloads" / "given.ppu");
    activate(driver_terminal(kVersioned));
    start_dialog();
    // The given package is set after the dialog has started. The terminal page must still come
    // first.
    dlg->set_given_package("downloads/given.ppu");
    ASSERT_EQ(dlg->page(), PAGE_DEVICE);
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    ASSERT_EQ(dlg->page(), PAGE_PACKAGE);
    const std::string full = (dir / "downloads" / "given.ppu").string();
    const int selected = host->combo_selection(res::kPackageCombo);
    ASSERT_GE(selected, 0);
    // The combo entry holds the full path, while the file-name line shows only the bare name.
    EXPECT_EQ(host->combo_item(res::kPackageCombo, selected), full);
    EXPECT_EQ(host->combo_count(res::kPackageCombo), 2);  // other.ppu stays offered
    EXPECT_EQ(host->control(res::kFileName).text, "given.ppu");
    // Selecting the given package also moves the process's current directory to that package's
    // folder.
    EXPECT_EQ(std::filesystem::current_path(), dir / "downloads");
    EXPECT_TRUE(host->control(res::kNext).enabled);
    // The box count is recorded so the test can show that opening the given package raises no box.
    const std::size_t boxes_before = host->boxes().size();
    next();
    EXPECT_EQ(dlg->page(), PAGE_RECOVERY);
    EXPECT_EQ(dlg->package_path(), full);
    EXPECT_EQ(host->boxes().size(), boxes_before);
}

TEST_F(WizardFixture, AGivenPathThatIsNoPackageFileIsRefusedOnNext) {
    // A directory that only carries a package name. It is still preselected, and the refusal comes
    // only when Next tries to open it.
    std::filesystem::create_directory(dir / "folder.ppu");
    activate(driver_terminal(kVersioned));
    start_dialog();
    dlg->set_given_package((dir / "folder.ppu").string());
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    ASSERT_EQ(dlg->page(), PAGE_PACKAGE);
    const int selected = host->combo_selection(res::kPackageCombo);
    ASSERT_GE(selected, 0);
    EXPECT_EQ(host->combo_item(res::kPackageCombo, selected), (dir / "folder.ppu").string());
    // stderr is captured around Next. The reason written there must name the path, while the
    // user's box shows only the general choose-file text.
    testing::internal::CaptureStderr();
    next();
    const std::string reason = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dlg->page(), PAGE_PACKAGE);
    ASSERT_FALSE(host->boxes().empty());
    EXPECT_EQ(host->boxes().back().text, en(text::kChooseDownloadFile));
    EXPECT_NE(reason.find("folder.ppu"), std::string::npos) << reason;
}

TEST_F(WizardFixture, ATamperedPackageIsRefused) {
    make_package("fw.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}}, versioned_catalog());
    Bytes bytes = pkgtest::ReadFile((dir / "fw.ppu").string());
    // Flips the lowest bit of a single byte. The file still exists and is listed, so the refusal
    // reason must be the signature, not a missing file.
    bytes[600] ^= 0x01;
    pkgtest::WriteFile((dir / "fw.ppu").string(), bytes);
    activate(driver_terminal(kVersioned));
    start_dialog();
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    testing::internal::CaptureStderr();
    next();
    const std::string reason = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dlg->page(), PAGE_PACKAGE);
    ASSERT_FALSE(host->boxes().empty());
    EXPECT_EQ(host->boxes().back().text, en(text::kChooseDownloadFile));
    // Why, for whoever set up the PC: the signature, not a missing file.
    EXPECT_NE(reason.find(PpuOpenResultText(PpuOpenResult::BadSignature)), std::string::npos)
        << reason;
}

TEST_F(WizardFixture, BackupChoiceNeedsAFileAndFollowsTheCheckBox) {
    activate(driver_terminal(kVersioned));
    make_package("fw.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}}, versioned_catalog());
    start_dialog();
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    next();
    ASSERT_EQ(dlg->page(), PAGE_RECOVERY);
    EXPECT_EQ(host->control(res::kPageTitle).text, en(text::kRecovery));
    EXPECT_TRUE(host->control(res::kBackupCheck).visible);
    EXPECT_FALSE(host->control(res::kBackupCombo).visible);

    // Wanted, but no file named: text 161, the page stays.
    host->user_set_check(res::kBackupCheck, kChecked);
    // Every simulated check-box change is followed by the click handler, because the dialog reads
    // the box only there.
    dlg->OnBnClickedBackupCheck();
    EXPECT_TRUE(host->control(res::kBackupCombo).visible);
    next();
    EXPECT_EQ(dlg->page(), PAGE_RECOVERY);
    EXPECT_EQ(host->boxes().back().text, en(text::kChooseUploadFile));

    // Queues the path that the next file dialog returns; Search then takes it as the backup name.
    host->answer_next_file_dialog((dir / "old.bak").string());
    dlg->OnBnClickedSearch();
    EXPECT_EQ(dlg->backup_path(), (dir / "old.bak").string());
    host->user_set_check(res::kBackupCheck, kUnchecked);
    dlg->OnBnClickedBackupCheck();
    // Unchecking clears the backup path and hides the combo. Checking again brings back the
    // earlier name, so the dialog keeps that name aside while the box is unchecked.
    EXPECT_TRUE(dlg->backup_path().empty());
    EXPECT_FALSE(host->control(res::kBackupCombo).visible);
    host->user_set_check(res::kBackupCheck, kChecked);
    dlg->OnBnClickedBackupCheck();
    EXPECT_EQ(dlg->backup_path(), (dir / "old.bak").string());
}

// An existing file chosen as the backup is refused where the user can still choose again:
// the box names the file with its full path and says what to do; the wizard never reaches
// a start that the library would refuse with a bare system code.
TEST_F(WizardFixture, AnExistingBackupFileIsRefusedWithItsPath) {
    activate(driver_terminal(kVersioned));
    make_package("fw.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}}, versioned_catalog());
    pkgtest::WriteText((dir / "kept.bak").string(), "keep me");
    start_dialog();
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    next();
    ASSERT_EQ(dlg->page(), PAGE_RECOVERY);
    host->user_set_check(res::kBackupCheck, kChecked);
    dlg->OnBnClickedBackupCheck();
    // A bare name is resolved against the working directory, which is why the box shows
    // dir/kept.bak in full.
    host->answer_next_file_dialog("kept.bak");
    dlg->OnBnClickedSearch();
    // A refused name is not stored, so the user can still search again on this page.
    EXPECT_TRUE(dlg->backup_path().empty());
    ASSERT_FALSE(host->boxes().empty());
    const std::string full = (dir / "kept.bak").string();
    EXPECT_EQ(host->boxes().back().text, backup_exists_box(0, full).text);
    EXPECT_NE(host->boxes().back().text.find(full + " already exists"), std::string::npos);
    // Guards against the general error text appearing in place of the specific box.
    EXPECT_NE(host->boxes().back().text, en(text::kUnknownError));
    EXPECT_EQ(dlg->page(), PAGE_RECOVERY);
}

TEST_F(WizardFixture, TextsFollowTheLanguageOfThePc) {
    struct Case {
        const char* locale;
        int offset;
        const char* caption;
    };
    const Case cases[] = {
        {"de_DE.UTF-8", kLanguageOffsetGerman, "VELT 510 vita Firmware-Update Assistent"},
        {"fr_FR.UTF-8", kLanguageOffsetFrench,
         "Assistant de mise à jour configuration pour lecteurs de carte VELT eHealth"},
        {"en_GB.UTF-8", kLanguageOffsetEnglish, "VELT 510 vita Firmware-Update Wizard"},
    };
    activate(driver_terminal(kVersioned));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // Overwrite is 1, so each case replaces the previous case's LC_ALL. A new host and dialog
        // are made afterwards because the language is fixed when the dialog starts.
        setenv("LC_ALL", c.locale, 1);
        host = std::make_unique<TestHost>();
        start_dialog();
        EXPECT_EQ(dlg->language_offset(), c.offset);
        EXPECT_EQ(host->caption(), c.caption);
        EXPECT_EQ(host->control(res::kPageTitle).text, load_text(text::kSelectDevice, c.offset));
        EXPECT_EQ(host->control(res::kNext).text, load_text(text::kNextButton, c.offset));
        // at(1) throws if the list has fewer than two columns, so a missing column fails the test
        // instead of reading past the vector.
        EXPECT_EQ(host->control(res::kDeviceList).columns.at(1).title,
                  load_text(text::kColumnProduct, c.offset));
        // The hint line is the same German sentence in every language.
        EXPECT_EQ(host->control(res::kHint).text, kHintContinue);
        dlg.reset();
    }
}

}  // namespace
}  // namespace wiztest
