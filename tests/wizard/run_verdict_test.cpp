// The verdict of a run is what the terminal holds: the same whichever way its return after
// the download is noticed, read from what the terminal reports after its restart, shown
// with its versions also when the run failed, and never reached by writing a firmware the
// package's catalog does not allow.
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "PavoDFUUpgrade.h"
#include "pavo/sim/sim.h"
#include "ui/message_boxes.h"
#include "ui/texts.h"
#include "wizard_fixture.h"

namespace wiztest {
namespace {

using namespace pavo::wizard;

// What the user is told at the end of a run.
struct Verdict {
    std::string message;  // 1015, line breaks written as "\n"
    std::string after;    // 1019, the firmware after the download
    bool finish = false;  // Finish offered: the run counts as done and verified
    std::string hint;

    bool operator==(const Verdict&) const = default;
};

void PrintTo(const Verdict& v, std::ostream* out) {
    *out << "{" << v.message << " | " << v.after << " | finish " << v.finish << " | " << v.hint
         << "}";
}

Verdict verified(const std::string& firmware, const std::string& loader) {
    return {escaped(std::string(kRunSucceeded) + "\n\n Firmware Version: V " + firmware + " "),
            "V " + firmware + "  + Loader V " + loader + " ", true, en(text::kHintFinish)};
}

Verdict failed(const std::string& firmware, const std::string& loader) {
    return {escaped(std::string(kRunFailed) + "\n\n Firmware Version: V " + firmware + " "),
            "V " + firmware + "  + Loader V " + loader + " ", false, en(text::kHintExit)};
}

// A terminal JSON object with one more member at its top level.
std::string with_member(std::string terminal, const std::string& member) {
    terminal.insert(terminal.size() - 1, ", " + member);
    return terminal;
}

// The terminal's PIN dialogue ends with the user cancelling the entry on the terminal.
std::string cancel_pin(std::string terminal) {
    const std::string scripted = R"("pin_replies": ["69 41", "63 C2", "90 00"])";
    terminal.replace(terminal.find(scripted), scripted.size(), R"("pin_replies": ["64 01"])");
    return terminal;
}

// Far beyond the worker's own wait for the restart: only the test brings the terminal back.
constexpr const char* kLate = R"("restart_after_ms": 4000000000)";

class VerdictTest : public WizardFixture {
  protected:
    Verdict verdict() const {
        return {escaped(host->control(res::kMainMessage).text),
                host->control(res::kFirmwareAfter).text,
                host->control(res::kFinish).visible && host->control(res::kFinish).enabled,
                host->control(res::kHint).text};
    }

    // Terminal page, package page, backup page (no backup), run page; then polls until the
    // library's worker has finished.
    void download() {
        start_dialog();
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        next();
        ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
        next();
        ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
        ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
        deliver_notices();
    }

    // No text the wizard showed may present a "no version" marker as a version.
    void expect_no_version_markers() const {
        for (const std::string& call : host->calls()) {
            if (call.rfind("set_text 1015", 0) == 0 || call.rfind("set_text 1019", 0) == 0 ||
                call.rfind("set_text 1016", 0) == 0) {
                EXPECT_EQ(call.find("ff.ff"), std::string::npos) << call;
                EXPECT_EQ(call.find("9999"), std::string::npos) << call;
                EXPECT_EQ(call.find("255.255"), std::string::npos) << call;
            }
        }
    }
};

// How the terminal's return after the download is noticed.
enum class Return {
    AtTheEnd,               // back before the worker's final status
    NoticeBeforeRecheck,    // its arrival notice, before the first 30-second recheck
    FirstRecheck,           // the first recheck finds it
    NoticeAfterOneRecheck,  // one recheck missed it, then its arrival notice
    SecondRecheck,          // the second recheck finds it
    NoticeAfterGivingUp,    // both rechecks missed it, then its arrival notice
};

TEST_F(VerdictTest, TheVerdictIsTheSameWhicheverWayTheReturnIsNoticed) {
    // A card terminal's restart delay belongs to its DFU-mode face.
    auto card = [](bool late, const std::string& member = "") {
        const std::string terminal =
            com_terminal("0x1302", late ? std::string(", ") + kLate : std::string());
        return member.empty() ? terminal : with_member(terminal, member);
    };
    auto driver = [](bool late, const std::string& member = "") {
        std::string extra = late ? std::string(", ") + kLate : std::string();
        extra += member.empty() ? std::string() : ", " + member;
        return driver_terminal(kVersioned, extra);
    };
    const std::string kept = R"("reports_image_versions": false)";
    struct Terminal {
        const char* name;
        std::function<std::string(bool late)> terminal;
        TestImage image;
        TestCatalog catalog;
        Verdict expected;
    };
    const std::vector<Terminal> terminals = {
        {"card terminal 2.3.0 -> 3.19.0",
         [&](bool late) { return card(late); },
         {"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"},
         com_catalog(),
         verified("3.19.0", "1.0.0")},
        {"card terminal whose new firmware did not take",
         [&](bool late) { return card(late, kept); },
         {"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"},
         com_catalog(),
         failed("2.3.0", "1.0.0")},
        // A terminal on the maker's driver tells its versions only in its product text.
        {"maker's driver 5.2.14 -> 5.3.0",
         [&](bool late) { return driver(late); },
         {"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"},
         versioned_catalog(),
         verified("5.3.0", "1.3.0")},
        {"maker's driver, the version it has",
         [&](bool late) { return driver(late); },
         {"fw.dfu", "Firmware", "5.2.14", "1.3.0", "5.2"},
         versioned_catalog(),
         verified("5.2.14", "1.3.0")},
        {"maker's driver whose new firmware did not take",
         [&](bool late) { return driver(late, kept); },
         {"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"},
         versioned_catalog(),
         failed("5.2.14", "1.3.0")},
    };
    const std::pair<Return, const char*> returns[] = {
        {Return::AtTheEnd, "back at the end of the download"},
        {Return::NoticeBeforeRecheck, "arrival notice before the first recheck"},
        {Return::FirstRecheck, "first recheck"},
        {Return::NoticeAfterOneRecheck, "arrival notice after one recheck"},
        {Return::SecondRecheck, "second recheck"},
        {Return::NoticeAfterGivingUp, "arrival notice after the rechecks gave up"},
    };
    for (const Terminal& t : terminals) {
        for (const auto& [how, when] : returns) {
            SCOPED_TRACE(std::string(t.name) + ", " + when);
            host = std::make_unique<TestHost>();
            const bool late = how != Return::AtTheEnd;
            activate(t.terminal(late));
            make_package("fw.ppu", {t.image}, t.catalog);
            download();
            EXPECT_EQ(received(), payload_bytes("fw.dfu"));
            ASSERT_EQ(dlg->last_error(), 0u);
            if (late) {
                ASSERT_FALSE(dlg->result_shown());
                const int missed =
                    how == Return::NoticeAfterOneRecheck || how == Return::SecondRecheck ? 1
                    : how == Return::NoticeAfterGivingUp                                 ? 2
                                                                                         : 0;
                for (int i = 0; i < missed; ++i) {
                    ASSERT_TRUE(host->fire_timer(TIMER_RECHECK));
                }
                ASSERT_FALSE(dlg->result_shown());
                ASSERT_TRUE(pavo::sim::set_terminal_present(kSerial, true));
                if (how == Return::FirstRecheck || how == Return::SecondRecheck) {
                    ASSERT_TRUE(host->fire_timer(TIMER_RECHECK));
                }
                deliver_notices();
            }
            EXPECT_TRUE(dlg->result_shown());
            EXPECT_EQ(dlg->run_state(), RUN_IDLE);
            EXPECT_EQ(verdict(), t.expected);
            EXPECT_FALSE(host->timer_running(TIMER_RECHECK));
            EXPECT_FALSE(dlg->busy());
            expect_no_version_markers();
            dlg.reset();
        }
    }
}

// A failed run still reads the terminal back and says which firmware it runs.
TEST_F(VerdictTest, AFailedRunShowsTheVersionsTheTerminalReports) {
    struct Case {
        const char* name;
        std::string terminal;
        TestImage image;
        TestCatalog catalog;
        Verdict expected;
    };
    // The user cancels the PIN entry on the terminal: it stays in application mode.
    const std::string cancelled = R"("pin_replies": ["64 01"])";
    const std::vector<Case> cases = {
        {"card terminal",
         cancel_pin(com_terminal()),
         {"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"},
         com_catalog(),
         failed("2.3.0", "1.0.0")},
        {"maker's driver",
         std::string(R"({"road": "driver", "serial": ")") + kSerial + R"(", "product": ")" +
             kVersioned + R"(", )" + cancelled + "}",
         {"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"},
         versioned_catalog(),
         failed("5.2.14", "1.3.0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        activate(c.terminal);
        make_package("fw.ppu", {c.image}, c.catalog);
        download();
        EXPECT_EQ(dlg->last_error(), static_cast<std::uint32_t>(PIN_ABORTED));
        EXPECT_TRUE(received().empty());
        EXPECT_TRUE(dlg->result_shown());
        EXPECT_EQ(verdict(), c.expected);
        EXPECT_FALSE(host->control(res::kNext).visible);
        EXPECT_TRUE(host->control(res::kCancel).enabled);
        expect_no_version_markers();
        dlg.reset();
    }
}

// Phase values this wizard does not know do not end the run: it polls on until the worker
// reports its final phase.
std::int32_t g_unknown_phases = 0;
std::uint32_t status_hiding_phases(std::int32_t* uploaded, std::int32_t* percent,
                                   std::int32_t* phase, std::int32_t* status) {
    const std::uint32_t result = GetUpgradeStatus(uploaded, percent, phase, status);
    if (*phase != PHASE_FINISHED) {
        *phase = 7;
        ++g_unknown_phases;
    }
    return result;
}

TEST_F(VerdictTest, UnknownPhasesKeepThePollGoing) {
    activate(com_terminal());
    make_package("fw.ppu", {{"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}}, com_catalog());
    start_dialog();
    dlg->set_upgrade_status(&status_hiding_phases);
    g_unknown_phases = 0;
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    next();
    next();
    ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
    ASSERT_TRUE(host->fire_timer(TIMER_STATUS));
    EXPECT_EQ(g_unknown_phases, 1);
    EXPECT_TRUE(dlg->worker_running());
    EXPECT_EQ(dlg->run_state(), RUN_ACTIVE);
    ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
    EXPECT_GT(g_unknown_phases, 1);
    EXPECT_EQ(received(), payload_bytes("fw.dfu"));
    EXPECT_EQ(verdict(), verified("3.19.0", "1.0.0"));
}

// The status poll that first sees 100 % may be the one that sees the final phase: the
// terminal's arrival notice must still finish the run.
TEST_F(VerdictTest, TheFinalStatusAloneMarksTheDownloadComplete) {
    activate(com_terminal("0x1302", std::string(", ") + kLate));
    make_package("fw.ppu", {{"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}}, com_catalog());
    start_dialog();
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    next();
    next();
    ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
    // The worker runs to its end unobserved; the notices it waits for still reach it.
    std::int32_t uploaded = 0;
    std::int32_t percent = 0;
    std::int32_t phase = 0;
    std::int32_t status = 0;
    for (int turn = 0; turn < 200000 && phase != PHASE_FINISHED; ++turn) {
        deliver_notices();
        GetUpgradeStatus(&uploaded, &percent, &phase, &status);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(phase, PHASE_FINISHED);
    ASSERT_EQ(percent, 100);
    ASSERT_TRUE(host->fire_timer(TIMER_STATUS));
    EXPECT_FALSE(dlg->worker_running());
    EXPECT_TRUE(dlg->download_complete());
    EXPECT_FALSE(dlg->result_shown());
    deliver_notices();
    ASSERT_TRUE(pavo::sim::set_terminal_present(kSerial, true));
    deliver_notices();
    EXPECT_TRUE(dlg->result_shown());
    EXPECT_EQ(verdict(), verified("3.19.0", "1.0.0"));
}

// A chain whose first part ends by the terminal's arrival notice starts its second part
// from the firmware the terminal now runs.
TEST_F(VerdictTest, AChainPartEndedByArrivalHandsItsVersionsToTheNextPart) {
    activate(com_terminal("0x1202", std::string(", ") + kLate));
    make_package("A.PPU",
                 {{"a.dfu", "Firmware", "3.19.0", "1.0.0", "3.19", "structured", "0x1202"}},
                 com_catalog());
    TestCatalog second = com_catalog();
    second.firmware_versions = {"3.19.0"};  // only what the first part made
    make_package("b.ppu",
                 {{"b.dfu", "Firmware", "3.20.0", "1.0.0", "3.20", "structured", "0x1202"}},
                 second);
    std::ofstream(dir / "PavoUpgrade.ini") << "A.b";
    start_dialog();
    ASSERT_EQ(dlg->chain_count(), 2);
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    for (const char* file : {"a.dfu", "b.dfu"}) {
        SCOPED_TRACE(file);
        ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
        host->user_set_check(res::kBackupCheck, kUnchecked);
        dlg->OnBnClickedBackupCheck();
        next();
        ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
        EXPECT_EQ(host->control(res::kFileName).text, file);
        ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
        deliver_notices();
        EXPECT_EQ(received(), payload_bytes(file));
        ASSERT_FALSE(dlg->result_shown());
        ASSERT_TRUE(pavo::sim::set_terminal_present(kSerial, true));
        deliver_notices();
        ASSERT_TRUE(dlg->result_shown());
        EXPECT_EQ(dlg->last_error(), 0u);
    }
    EXPECT_EQ(dlg->terminal().firmwareVersion, 0x031400u);
    EXPECT_EQ(verdict(), verified("3.20.0", "1.0.0"));
}

// The terminal's serial stays upper case after an arrival check, also one that does not
// find the terminal in the list.
TEST_F(VerdictTest, TheArrivalCheckLeavesTheSerialInUpperCase) {
    activate(com_terminal("0x1302", std::string(", ") + kLate) + "," +
             R"({"road": "driver", "serial": "VV510B0000000002", "product": ")" + kVersioned +
             R"(", "present": false})");
    make_package("fw.ppu", {{"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}}, com_catalog());
    download();
    ASSERT_FALSE(dlg->result_shown());
    // The notices forwarded during the download compare the serial in lower case.
    ASSERT_STREQ(dlg->device_serial(), "vv510a0000012345");
    // Another terminal arrives: the list is refreshed, the terminal is not in it yet.
    ASSERT_TRUE(pavo::sim::set_terminal_present("VV510B0000000002", true));
    deliver_notices();
    EXPECT_FALSE(dlg->result_shown());
    EXPECT_STREQ(dlg->device_serial(), kSerial);
    ASSERT_TRUE(pavo::sim::set_terminal_present(kSerial, true));
    deliver_notices();
    EXPECT_EQ(verdict(), verified("3.19.0", "1.0.0"));
}

// A package that cannot bring the loader the catalog asks for is refused before anything
// is written to the terminal.
TEST_F(VerdictTest, AnUnlistedLoaderNeedsTheBootloaderInThePackage) {
    TestCatalog new_loader = versioned_catalog();
    new_loader.loader_versions = {"1.4.0"};  // the terminal runs loader 1.3.0
    struct Case {
        const char* name;
        std::vector<TestImage> images;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"firmware only", {{"fw.dfu", "Firmware", "5.3.0", "1.4.0", "5.3"}}, true},
        {"bootloader and firmware",
         {{"boot.dfu", "Bootloader", "5.2.14", "1.4.0", "5.2"},
          {"fw.dfu", "Firmware", "5.3.0", "1.4.0", "5.3"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        activate(driver_terminal(kVersioned));
        make_package("fw.ppu", c.images, new_loader);
        start_dialog();
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        next();
        next();
        EXPECT_EQ(dlg->worker_running(), !c.refused);
        if (c.refused) {
            TestHost expected;
            ShowResultText(expected, 0, UPG_E_VERSION_UNSUPPORTED, false);
            ASSERT_FALSE(expected.boxes().empty());
            ASSERT_FALSE(host->boxes().empty());
            EXPECT_EQ(host->boxes().back().text, expected.boxes().back().text);
            EXPECT_EQ(host->control(res::kMainMessage).text, kRunFailed);
            EXPECT_TRUE(host->control(res::kCancel).enabled);
            EXPECT_TRUE(received().empty());
        } else {
            EXPECT_EQ(host->control(res::kFileName).text, "boot.dfu");
            ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
            EXPECT_EQ(received(), payload_bytes("boot.dfu"));
        }
        dlg.reset();
    }
}

// An empty product entry in the library's list hides none of the terminals after it.
TEST_F(VerdictTest, AnEmptyProductEntryHidesNoLaterTerminal) {
    activate(R"({"road": "driver", "serial": "EMPTY00000000001", "product": ""},)" +
             driver_terminal(kVersioned));
    start_dialog();
    ASSERT_EQ(host->list_row_count(res::kDeviceList), 1);
    EXPECT_EQ(host->list_cell(res::kDeviceList, 0, 0), "1");
    EXPECT_EQ(host->list_cell(res::kDeviceList, 0, 1), kVersioned);
    EXPECT_EQ(host->list_cell(res::kDeviceList, 0, 2), kSerial);
    EXPECT_TRUE(select_terminal(kSerial));
}

// A chain narrows the list to its terminal family and never hides the family its
// packages are for: 0x13xx is the VELT 510 vita.
TEST_F(VerdictTest, AChainKeepsTheTerminalFamilyItsPackagesAreFor) {
    struct Case {
        const char* product;
        bool velt5_listed;
        bool velt7_listed;
    };
    const Case cases[] = {
        {"0x1302", true, false},
        {"0x1202", true, false},
        {"0x1102", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        host = std::make_unique<TestHost>();
        activate(
            driver_terminal(kVersioned) + "," +
            R"({"road": "driver", "serial": "VV7000000000007", "product": "ZEPHA VELT 7000 V 1.2.3 V.1.0.0 RTM"})");
        make_package("A.ppu",
                     {{"a.dfu", "Firmware", "5.3.0", "1.3.0", "5.3", "structured", c.product}},
                     versioned_catalog());
        std::ofstream(dir / "PavoUpgrade.ini") << "A";
        start_dialog();
        ASSERT_EQ(dlg->chain_count(), 1);
        bool velt5 = false;
        bool velt7 = false;
        for (int row = 0; row < host->list_row_count(res::kDeviceList); ++row) {
            velt5 = velt5 || host->list_cell(res::kDeviceList, row, 2) == kSerial;
            velt7 = velt7 || host->list_cell(res::kDeviceList, row, 2) == "VV7000000000007";
        }
        EXPECT_EQ(velt5, c.velt5_listed);
        EXPECT_EQ(velt7, c.velt7_listed);
        dlg.reset();
    }
}

// A backup named with a relative path goes to the folder the wizard was in when it was
// named, and the backup page shows its full path.
TEST_F(VerdictTest, TheBackupPageShowsTheBackupsFullPath) {
    activate(driver_terminal(kVersioned));
    make_package("fw.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}}, versioned_catalog());
    start_dialog();
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    next();
    ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
    host->user_set_check(res::kBackupCheck, kChecked);
    dlg->OnBnClickedBackupCheck();
    host->answer_next_file_dialog("./old.bak");
    dlg->OnBnClickedSearch();
    const std::string full = (dir / "old.bak").string();
    EXPECT_EQ(dlg->backup_path(), full);
    const int selected = host->combo_selection(res::kBackupCombo);
    ASSERT_GE(selected, 0);
    EXPECT_EQ(host->combo_item(res::kBackupCombo, selected), full);
}

}  // namespace
}  // namespace wiztest
