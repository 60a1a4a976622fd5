// Whole runs through the dialog against a simulated terminal: terminal, package, backup,
// run page, progress, result.
#include <algorithm>
#include <filesystem>

#include "PavoDFUUpgrade.h"
#include "pavo/sim/sim.h"
#include "ui/message_boxes.h"
#include "ui/texts.h"
#include "wizard_fixture.h"

namespace wiztest {
namespace {

using namespace pavo::wizard;

// RunTest adds a walk from the dialog start to the run page and an ordered search through the main
// messages.
class RunTest : public WizardFixture {
  protected:
    // From the start to the run page: terminal selected, package chosen, backup decided.
    void reach_run(const std::string& package, const std::string& backup) {
        start_dialog();
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        ASSERT_EQ(dlg->page(), PAGE_PACKAGE);
        // The last combo entry is taken because the package page preselects its last entry. The
        // assertion makes sure that entry is the package the test made.
        const int index = host->combo_count(res::kPackageCombo) - 1;
        // An ASSERT inside this void helper returns only from the helper. The calling test goes on
        // running, so callers check run_state or page themselves afterwards.
        ASSERT_GE(index, 0);
        ASSERT_EQ(host->combo_item(res::kPackageCombo, index), package);
        next();
        // On failure the box texts are printed, showing why the package was refused.
        ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
        // An empty name leaves the backup check box untouched, so the run starts without a backup.
        if (!backup.empty()) {
            host->user_set_check(res::kBackupCheck, kChecked);
            dlg->OnBnClickedBackupCheck();
            host->answer_next_file_dialog((dir / backup).string());
            dlg->OnBnClickedSearch();
        }
        // This last Next, from the backup page, starts the run.
        next();
    }

    // Index of the first main message that equals `text` after position `from`; -1 if none.
    long message_index(const std::string& text, long from = 0) const {
        // Works on a copy taken at call time, so messages added later are not searched. For
        // example, with messages {"a","b","a"}, text "a" and from 1, the result is 2.
        const auto messages = main_messages();
        for (auto i = static_cast<std::size_t>(from); i < messages.size(); ++i) {
            if (messages[i] == text) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }
};

TEST_F(RunTest, CompleteRunWithBackupShowsPinNoticesUploadAndDownload) {
    // A terminal on a COM port: after its restart it reports the versions of the image it
    // received, so the verified end below is the terminal's own answer.
    activate(com_terminal());
    make_package("fw.ppu", {{"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}}, com_catalog());
    poll_in_step_with_worker();
    reach_run("fw.ppu", "backup.bak");
    ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
    // With a backup chosen, the run page first counts uploaded bytes, starting at 0.
    EXPECT_EQ(host->control(res::kUploadText).text, "Upload: 0 byte");
    EXPECT_FALSE(host->control(res::kNext).enabled);
    // While the worker runs, both Next and Cancel are disabled.
    EXPECT_FALSE(host->control(res::kCancel).enabled);
    ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));

    // The PIN dialogue as the terminal scripted it: display not ready, wrong PIN, accepted.
    const long adjust = message_index(escaped(pin_prompt_text(0, PIN_ADJUST_DISPLAY)));
    // Each search starts just after the previous hit. This enforces the order: display not ready,
    // then wrong PIN, then downloading.
    const long wrong = message_index(escaped(pin_prompt_text(0, PIN_WRONG)), adjust + 1);
    EXPECT_GE(adjust, 0);
    EXPECT_GT(wrong, adjust);
    EXPECT_GT(message_index(escaped(en(text::kDownloading)), wrong + 1), wrong);
    // The backup holds the terminal's old flash; the terminal got the package's image.
    EXPECT_EQ(std::filesystem::file_size(dir / "backup.bak"), 4096u + 16u);
    EXPECT_EQ(received(), payload_bytes("fw.dfu"));
    EXPECT_EQ(host->control(res::kDownloadText).text, "Manifestation: 100%");
    EXPECT_EQ(host->control(res::kProgressBar).progress, 100);
    EXPECT_FALSE(host->timer_running(TIMER_STATUS));
    EXPECT_EQ(dlg->last_error(), 0u);
    // The result is shown only after the worker has ended, so it is pumped for separately.
    ASSERT_TRUE(pump([&] { return dlg->result_shown(); }));
    EXPECT_EQ(escaped(host->control(res::kMainMessage).text),
              escaped(std::string(kRunSucceeded) + "\n\n Firmware Version: V 3.19.0 "));
    // The trailing spaces are part of the expected formatting.
    EXPECT_EQ(host->control(res::kFirmwareAfter).text, "V 3.19.0  + Loader V 1.0.0 ");
    EXPECT_TRUE(host->control(res::kFinish).visible);
    EXPECT_TRUE(host->control(res::kFinish).enabled);
    EXPECT_FALSE(host->control(res::kCancel).visible);
    EXPECT_EQ(host->control(res::kHint).text, en(text::kHintFinish));
    ASSERT_FALSE(host->boxes().empty());
    EXPECT_EQ(host->boxes().back().text, fixed_box(FixedBox::Success, 0).text);
}

TEST_F(RunTest, RunWithoutBackupCountsPercentages) {
    activate(driver_terminal(kVersioned));
    make_package("fw.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}}, versioned_catalog());
    poll_in_step_with_worker();
    reach_run("fw.ppu", "");
    ASSERT_EQ(dlg->run_state(), RUN_ACTIVE);
    EXPECT_TRUE(dlg->backup_path().empty());
    // Without a backup, the upload counter stays hidden and only the download percentage is shown.
    EXPECT_EQ(host->control(res::kDownloadText).text, "Download: 0 %");
    EXPECT_FALSE(host->control(res::kUploadText).visible);
    ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
    EXPECT_FALSE(std::filesystem::exists(dir / "backup.bak"));
    EXPECT_EQ(received(), payload_bytes("fw.dfu"));
    // Percentages only grow, from 0 to 100.
    std::vector<int> percents;
    // Lines in the host's call log look like "set_text 1000 Download: 42 %". rfind at position 0
    // acts as a starts-with test, and stoi reads 42, stopping at " %".
    const std::string prefix = "set_text 1000 Download: ";
    for (const std::string& call : host->calls()) {
        if (call.rfind(prefix, 0) == 0) {
            percents.push_back(std::stoi(call.substr(prefix.size())));
        }
    }
    // At least two values are needed for the first and last checks to mean anything.
    ASSERT_GE(percents.size(), 2u);
    EXPECT_EQ(percents.front(), 0);
    EXPECT_EQ(percents.back(), 100);
    // is_sorted checks for non-decreasing order, so a repeated percentage is allowed.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
}

TEST_F(RunTest, StatusFailureEndsTheRunWithItsText) {
    activate(driver_terminal(
        kVersioned,
        R"(, "faults": [{"op": "dnload", "after": 1, "action": "status", "status": 4}])"));
    make_package("fw.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}}, versioned_catalog());
    reach_run("fw.ppu", "");
    ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
    ASSERT_NE(dlg->last_error(), 0u);
    const auto boxes = box_texts();
    ASSERT_FALSE(boxes.empty());
    // Status texts follow one another from kFirstStatus, so only errors up to 27 are mapped to a
    // text. For example, error 4 expects text kFirstStatus + 4; larger codes are checked only
    // through the failure message.
    if (dlg->last_error() <= 27) {
        EXPECT_EQ(boxes.back(), en(text::kFirstStatus + static_cast<int>(dlg->last_error())));
    }
    EXPECT_EQ(message_index(std::string(kRunFailed)) >= 0, true);
    EXPECT_FALSE(host->control(res::kNext).visible);
    EXPECT_TRUE(host->control(res::kCancel).enabled);
    EXPECT_FALSE(host->control(res::kFinish).visible);
    // After a failure, no parts of the chain are left to run.
    EXPECT_EQ(dlg->chain_remaining(), 0);
}

TEST_F(RunTest, BusyComTerminalShowsTheBusyText) {
    // The terminal on the COM port refuses the PIN command as busy (69 00): the run ends
    // with the busy text, and nothing reaches the terminal.
    std::string terminal = com_terminal();
    const std::string scripted = R"("pin_replies": ["69 41", "63 C2", "90 00"])";
    // The script is asserted to be present first, so a change to com_terminal fails here instead
    // of quietly running the normal PIN script.
    ASSERT_NE(terminal.find(scripted), std::string::npos);
    terminal.replace(terminal.find(scripted), scripted.size(), R"("pin_replies": ["69 00"])");
    activate(terminal);
    make_package("fw.ppu", {{"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}}, com_catalog());
    reach_run("fw.ppu", "");
    ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
    ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
    EXPECT_EQ(dlg->last_error(), static_cast<std::uint32_t>(HOST_DEVICE_BUSY));
    const auto boxes = box_texts();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back(), en(122));
    // The busy reply ends the run before any image bytes reach the terminal.
    EXPECT_TRUE(received().empty());
    EXPECT_FALSE(host->control(res::kFinish).visible);
}

TEST_F(RunTest, CloseIsRefusedWhileTheWorkerRuns) {
    activate(driver_terminal(kVersioned));
    make_package("fw.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}}, versioned_catalog());
    reach_run("fw.ppu", "");
    ASSERT_TRUE(dlg->worker_running());
    const std::size_t boxes = host->boxes().size();
    dlg->OnCancel();  // title-bar close and Escape arrive as Cancel
    // No end result means the dialog is still open; the refusal shows exactly one new box.
    EXPECT_FALSE(host->end_result().has_value());
    ASSERT_EQ(host->boxes().size(), boxes + 1);
    EXPECT_NE(host->boxes().back().text.find("can be closed only when the transfer has ended"),
              std::string::npos);
    ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
    // Once the worker has ended, the same Cancel closes the dialog with kIdCancel and leaves no
    // registered window classes behind.
    dlg->OnCancel();
    EXPECT_EQ(host->end_result(), res::kIdCancel);
    EXPECT_TRUE(host->registered_classes().empty());
}

// The start refusals that come from the package and the terminal, before any download.
TEST_F(RunTest, StartFailuresLeaveOnlyCancelOrGoBack) {
    struct Case {
        const char* name;
        std::string product;
        TestCatalog catalog;
        std::uint32_t result;
    };
    TestCatalog unsupported = versioned_catalog();
    // This catalog supports only a version the terminal does not report.
    unsupported.firmware_versions = {"9.9.9"};
    TestCatalog new_loader = versioned_catalog();
    // This catalog's loader list holds only 1.4.0; the terminal in DFU mode must then fail with
    // UPG_E_LOADER_MODE.
    new_loader.loader_versions = {"1.4.0"};
    const std::vector<Case> cases = {
        {"firmware not supported", kVersioned, unsupported, UPG_E_VERSION_UNSUPPORTED},
        {"terminal in DFU mode needs a new loader", "ZEPHA VELT 510 vita V 1.3.0 V.5.2.14 DFU",
         new_loader, UPG_E_LOADER_MODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        activate(driver_terminal(c.product));
        make_package("fw.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}}, c.catalog);
        reach_run("fw.ppu", "");
        EXPECT_FALSE(dlg->worker_running());
        TestHost expected;
        // The expected box is rendered into a separate TestHost with the same function, so its
        // wording is not copied into the test. The last argument is true only for the loader-mode
        // case.
        ShowResultText(expected, 0, c.result, c.result == UPG_E_LOADER_MODE);
        ASSERT_FALSE(host->boxes().empty());
        ASSERT_FALSE(expected.boxes().empty());
        EXPECT_EQ(host->boxes().back().text, expected.boxes().back().text);
        EXPECT_EQ(dlg->page(), PAGE_RUN);
        // A start refusal stays on the run page with run_state still RUN_ACTIVE. Only Cancel is
        // usable, the hint says so, and nothing is sent.
        EXPECT_EQ(dlg->run_state(), RUN_ACTIVE);
        EXPECT_TRUE(host->control(res::kCancel).enabled);
        EXPECT_FALSE(host->control(res::kNext).enabled);
        EXPECT_EQ(host->control(res::kMainMessage).text, kRunFailed);
        EXPECT_EQ(host->control(res::kHint).text, en(text::kHintCancel));
        EXPECT_TRUE(received().empty());
        dlg.reset();
    }
}

// A failed run leaves no empty backup file behind to block the next try; a partial
// read-back is kept.
TEST_F(RunTest, AFailedRunKeepsOnlyABackupThatHoldsSomething) {
    struct Case {
        const char* name;
        const char* fault;
        bool kept;
    };
    const Case cases[] = {
        {"nothing read back", R"({"op": "upload", "action": "error", "error": 31, "times": 0})",
         false},
        {"part read back", R"({"op": "upload", "after": 2, "action": "error", "error": 31})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        // The fault list is appended to the COM terminal's description, with the product id given.
        activate(com_terminal("0x1302", std::string(R"(, "faults": [)") + c.fault + "]"));
        make_package("fw.ppu", {{"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}}, com_catalog());
        const std::filesystem::path backup = dir / "backup.bak";
        // Removes any backup an earlier case left, so the existence check reflects this run only.
        std::filesystem::remove(backup);
        reach_run("fw.ppu", "backup.bak");
        ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
        ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
        EXPECT_EQ(host->control(res::kMainMessage).text, kRunFailed);
        EXPECT_TRUE(received().empty());
        EXPECT_EQ(std::filesystem::exists(backup), c.kept);
        if (c.kept) {
            // A kept backup must hold some bytes.
            EXPECT_GT(std::filesystem::file_size(backup), 0u);
        }
        dlg.reset();
    }
}

TEST_F(RunTest, TerminalGoneBeforeTheStartLeadsBackToTheTerminalPage) {
    activate(driver_terminal(kVersioned));
    make_package("fw.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}}, versioned_catalog());
    start_dialog();
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    next();
    ASSERT_EQ(dlg->page(), PAGE_RECOVERY);
    ASSERT_TRUE(pavo::sim::set_terminal_present(kSerial, false));
    // The removal notice is delivered before Next, so the dialog has already emptied its list when
    // Next is pressed.
    deliver_notices();
    EXPECT_EQ(host->list_row_count(res::kDeviceList), 0);
    // Next from the backup page then finds the terminal gone. It returns to the terminal page with
    // the removed text instead of starting a run.
    next();
    EXPECT_EQ(dlg->run_state(), RUN_IDLE);
    EXPECT_EQ(dlg->page(), PAGE_DEVICE);
    ASSERT_FALSE(host->boxes().empty());
    EXPECT_EQ(host->boxes().back().text, en(text::kRemoved));
    EXPECT_FALSE(host->control(res::kNext).enabled);  // until a terminal is selected again
}

TEST_F(RunTest, SupportedLoaderRunsTheFirmwareOnly) {
    activate(driver_terminal(kVersioned));
    make_package("three.ppu",
                 {{"pre.dfu", "Pretreatment", "5.3.0", "1.3.0", "5.3"},
                  {"boot.dfu", "Bootloader", "5.3.0", "1.4.0", "5.3"},
                  {"fw.dfu", "Firmware", "5.3.0", "1.4.0", "5.3"}},
                 versioned_catalog());
    // The catalog supports the terminal's loader, so of the three parts only the firmware is run:
    // the counter reads "1/1", and no part is left afterwards.
    reach_run("three.ppu", "");
    ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
    EXPECT_EQ(host->control(res::kPartCounter).text, "1/1");
    EXPECT_EQ(host->control(res::kFileName).text, "fw.dfu");
    ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
    EXPECT_EQ(received(), payload_bytes("fw.dfu"));
    EXPECT_EQ(dlg->parts_remaining(), 0);
}

TEST_F(RunTest, UnsupportedLoaderStartsWithThePretreatment) {
    activate(driver_terminal(kVersioned));
    TestCatalog catalog = versioned_catalog();
    // This catalog supports only loader 1.4.0, so the chain starts with the pretreatment.
    catalog.loader_versions = {"1.4.0"};
    make_package("three.ppu",
                 {{"pre.dfu", "Pretreatment", "5.3.0", "1.3.0", "5.3"},
                  {"boot.dfu", "Bootloader", "5.3.0", "1.4.0", "5.3"},
                  {"fw.dfu", "Firmware", "5.3.0", "1.4.0", "5.3"}},
                 catalog);
    reach_run("three.ppu", "");
    ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
    EXPECT_EQ(host->control(res::kFileName).text, "pre.dfu");
    // The counter is shown in parentheses. Only the first part is sent in this run, so two parts
    // remain afterwards.
    EXPECT_EQ(host->control(res::kPartCounter).text, "(1/3)");
    ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
    EXPECT_EQ(received(), payload_bytes("pre.dfu"));
    EXPECT_EQ(dlg->parts_remaining(), 2);
}

}  // namespace
}  // namespace wiztest
