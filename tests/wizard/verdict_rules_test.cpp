// The rules by which a run's end is judged, each against simulated terminals: an error the
// worker reported fails the run whatever the terminal holds; a terminal with three-part
// versions is judged by its firmware and, when a loader was to be installed, its loader; a
// terminal with BCD versions by the firmware text made anew from what it reports now; a
// chain runs only packages of one terminal family; and the timers that drive the display.
#include <algorithm>
#include <fstream>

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

    bool operator==(const Verdict&) const = default;
};

void PrintTo(const Verdict& v, std::ostream* out) {
    *out << "{" << v.message << " | " << v.after << " | finish " << v.finish << "}";
}

// A terminal with three-part versions, verified or failed, with the versions it reports.
Verdict verified(const std::string& firmware, const std::string& loader) {
    return {escaped(std::string(kRunSucceeded) + "\n\n Firmware Version: V " + firmware + " "),
            "V " + firmware + "  + Loader V " + loader + " ", true};
}

Verdict failed(const std::string& firmware, const std::string& loader) {
    return {escaped(std::string(kRunFailed) + "\n\n Firmware Version: V " + firmware + " "),
            "V " + firmware + "  + Loader V " + loader + " ", false};
}

// Far beyond the worker's own wait for the restart: only the test brings the terminal back.
constexpr const char* kLate = R"("restart_after_ms": 4000000000)";

// The status the dialog polls: the library's, except that once the worker has finished,
// the final poll reports g_final_fault (a status code, or -1: the status query fails).
std::int32_t g_final_fault = 0;
std::uint32_t status_with_final_fault(std::int32_t* uploaded, std::int32_t* percent,
                                      std::int32_t* phase, std::int32_t* status) {
    const std::uint32_t result = GetUpgradeStatus(uploaded, percent, phase, status);
    if (result != 0 || *phase != PHASE_FINISHED || g_final_fault == 0) {
        return result;
    }
    if (g_final_fault < 0) {
        *status = 0;
        return 1;
    }
    *status = g_final_fault;
    return 0;
}

// Whether the dialog polls the library's status as it is, or its scripted one.
bool g_scripted = false;
std::int32_t g_scripted_percent = 0;
std::uint32_t scripted_status(std::int32_t* uploaded, std::int32_t* percent, std::int32_t* phase,
                              std::int32_t* status) {
    const std::uint32_t result = GetUpgradeStatus(uploaded, percent, phase, status);
    if (g_scripted) {
        *percent = g_scripted_percent;
        *phase = PHASE_DOWNLOADING;
        *status = 0;
        return 0;
    }
    return result;
}

// A terminal on a COM port that tells BCD versions: its list text names no version, its
// CT-BCS data has no version marker, so its firmware is its bcdDevice, 3.19.
// `takes_image`: after its restart it reports the received image's firmware as its BCD
// version; `late`: it stays away after its restart until the test plugs it in.
std::string bcd_card_terminal(bool takes_image, bool late) {
    return std::string(R"({"road": "com", "serial": ")") + kSerial +
           R"(", "product": "ZEPHA VELT 510 vita", "product_id": "0x1302",)"
           R"( "bcd_device": "0x0319", "com_port": 3, "manufacturer_data": "FPZEPHAST 5101.00 ",)" +
           (takes_image ? R"( "reports_bcd_versions": true,)" : "") +
           R"( "dfu_mode": {"road": "driver", "flash_size": 4096)" +
           (late ? std::string(", ") + kLate : std::string()) + "}}";
}

class VerdictRulesTest : public WizardFixture {
  protected:
    Verdict verdict() const {
        return {escaped(host->control(res::kMainMessage).text),
                host->control(res::kFirmwareAfter).text,
                host->control(res::kFinish).visible && host->control(res::kFinish).enabled};
    }

    // Terminal page, package page, then the backup page (no backup) and the run of every
    // part until the last one has ended and its worker has finished, or a part failed.
    void run_every_part() {
        start_dialog();
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        next();
        for (int part = 0; part < 6; ++part) {
            SCOPED_TRACE("part " + std::to_string(part + 1));
            ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
            host->user_set_check(res::kBackupCheck, kUnchecked);
            dlg->OnBnClickedBackupCheck();
            next();
            ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
            ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
            deliver_notices();
            if (dlg->last_error() != 0 || dlg->parts_remaining() + dlg->chain_remaining() == 0) {
                return;
            }
            ASSERT_TRUE(dlg->result_shown());
        }
        FAIL() << "more parts than the package has";
    }

    // The files the terminal received, one entry per download, in order.
    bool received_last(const std::string& image) { return received() == payload_bytes(image); }
};

// An error the worker reported at the end fails the run, also when the terminal then
// reports exactly the versions the package brings; the versions are shown all the same,
// however the terminal's return was noticed.
TEST_F(VerdictRulesTest, AnErrorFailsTheRunWhateverTheTerminalReports) {
    struct Case {
        const char* name;
        std::string terminal;
        TestImage image;
        TestCatalog catalog;
        std::int32_t final_fault;  // 0: none; -1: the status query fails
        bool back_by_notice;       // the terminal returns after the end, by its notice
        std::uint32_t last_error;
        Verdict expected;
    };
    // The user cancels the PIN entry on the terminal: nothing is sent, and a package of the
    // version the terminal already runs matches what it reports.
    const std::string cancelled = R"("pin_replies": ["64 01"])";
    std::string cancelled_card = com_terminal();
    const std::string scripted = R"("pin_replies": ["69 41", "63 C2", "90 00"])";
    cancelled_card.replace(cancelled_card.find(scripted), scripted.size(), cancelled);
    const TestImage card_image{"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"};
    const std::vector<Case> cases = {
        {"maker's driver, PIN cancelled, the version it runs",
         std::string(R"({"road": "driver", "serial": ")") + kSerial + R"(", "product": ")" +
             kVersioned + R"(", )" + cancelled + "}",
         {"fw.dfu", "Firmware", "5.2.14", "1.3.0", "5.2"},
         versioned_catalog(),
         0,
         false,
         static_cast<std::uint32_t>(PIN_ABORTED),
         failed("5.2.14", "1.3.0")},
        {"card terminal, PIN cancelled, the version it runs",
         cancelled_card,
         {"fw.dfu", "Firmware", "2.3.0", "1.0.0", "2.3"},
         com_catalog(),
         0,
         false,
         static_cast<std::uint32_t>(PIN_ABORTED),
         failed("2.3.0", "1.0.0")},
        {"final status code, terminal back at the end", com_terminal(), card_image, com_catalog(),
         4, false, 4u, failed("3.19.0", "1.0.0")},
        {"final status code, terminal back by its notice",
         com_terminal("0x1302", std::string(", ") + kLate), card_image, com_catalog(), 4, true, 4u,
         failed("3.19.0", "1.0.0")},
        {"status query fails, terminal back at the end", com_terminal(), card_image, com_catalog(),
         -1, false, static_cast<std::uint32_t>(HOST_ERROR), failed("3.19.0", "1.0.0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        activate(c.terminal);
        make_package("fw.ppu", {c.image}, c.catalog);
        g_final_fault = c.final_fault;
        start_dialog();
        dlg->set_upgrade_status(&status_with_final_fault);
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        next();
        ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
        next();
        ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
        ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
        deliver_notices();
        EXPECT_EQ(dlg->last_error(), c.last_error);
        if (c.back_by_notice) {
            // Not back: no recheck follows an error, the run is over as failed.
            EXPECT_FALSE(dlg->result_shown());
            EXPECT_FALSE(host->timer_running(TIMER_RECHECK));
            EXPECT_EQ(host->control(res::kMainMessage).text, kRunFailed);
            EXPECT_FALSE(host->control(res::kFinish).visible);
            ASSERT_TRUE(pavo::sim::set_terminal_present(kSerial, true));
            deliver_notices();
        }
        EXPECT_TRUE(dlg->result_shown());
        EXPECT_EQ(verdict(), c.expected);
        EXPECT_EQ(host->control(res::kHint).text, en(text::kHintExit));
        EXPECT_FALSE(host->control(res::kNext).visible);
        EXPECT_TRUE(host->control(res::kCancel).enabled);
        for (const MessageBoxRequest& box : host->boxes()) {
            EXPECT_NE(box.text, fixed_box(FixedBox::Success, 0).text);
        }
        dlg.reset();
    }
    g_final_fault = 0;
}

// A package that installs a loader (the catalog does not list the terminal's) is verified
// by the loader too: the package's loader must not be newer than the one the terminal
// reports. A terminal whose loader the catalog lists is judged by its firmware alone.
TEST_F(VerdictRulesTest, AnInstalledLoaderMustBeTheTerminalsNow) {
    struct Case {
        const char* name;
        std::string product;
        bool takes_loader;  // the terminal takes the loader of the images it receives
        std::vector<std::string> catalog_loaders;
        std::vector<TestImage> images;
        Verdict expected;
    };
    const std::vector<TestImage> with_loader = {
        {"boot.dfu", "Bootloader", "5.2.14", "1.4.0", "5.2"},
        {"fw.dfu", "Firmware", "5.3.0", "1.4.0", "5.3"}};
    const std::string loader_150 = "ZEPHA VELT 510 vita V 5.2.14 V.1.5.0 RTM";
    const std::vector<Case> cases = {
        {"new loader taken", kVersioned, true, {"1.4.0"}, with_loader, verified("5.3.0", "1.4.0")},
        {"new loader not taken",
         kVersioned,
         false,
         {"1.4.0"},
         with_loader,
         failed("5.3.0", "1.3.0")},
        {"a newer loader than the package's",
         loader_150,
         false,
         {"1.4.0"},
         with_loader,
         verified("5.3.0", "1.5.0")},
        {"listed loader, firmware image names a newer one",
         kVersioned,
         false,
         {"1.3.0"},
         {{"fw.dfu", "Firmware", "5.3.0", "1.4.0", "5.3"}},
         verified("5.3.0", "1.3.0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        activate(
            driver_terminal(c.product, c.takes_loader ? "" : R"(, "reports_image_loader": false)"));
        TestCatalog catalog = versioned_catalog();
        catalog.loader_versions = c.catalog_loaders;
        make_package("fw.ppu", c.images, catalog);
        run_every_part();
        EXPECT_EQ(dlg->last_error(), 0u);
        EXPECT_TRUE(received_last("fw.dfu"));
        EXPECT_TRUE(dlg->result_shown());
        EXPECT_EQ(verdict(), c.expected);
        dlg.reset();
    }
}

// A terminal that tells BCD versions (no three-part version anywhere) is
// judged by the firmware text made anew from the firmware it reports after its restart:
// major and minor must be the package's; a BCD version has no patch to compare. The
// verdict is the same at the end of the run and by its notice after the rechecks gave up;
// only the line of the firmware after the download is written in that path's own form.
TEST_F(VerdictRulesTest, ABcdTerminalIsJudgedByTheFirmwareItReportsNow) {
    struct Case {
        const char* name;
        bool takes_image;  // reports the image's firmware as its BCD version after restart
        std::string package_firmware;
        bool verified;
        std::string shown;  // the firmware the terminal reports, as the verdict shows it
    };
    const Case cases[] = {
        {"3.19 -> 3.20.0", true, "3.20.0", true, "3.20"},
        {"3.19 -> 4.19.0", true, "4.19.0", true, "4.19"},
        {"3.19 -> 3.20.0, not taken", false, "3.20.0", false, "3.19"},
        {"3.19 -> 4.19.0, not taken", false, "4.19.0", false, "3.19"},
        {"3.19 -> 3.19.5", false, "3.19.5", true, "3.19"},
    };
    // How the terminal's return is noticed: at the end of the run, by its arrival notice
    // before the first recheck, or by its notice after both rechecks gave up.
    enum class Return { AtTheEnd, NoticeWhileWaiting, NoticeAfterGivingUp };
    for (const Case& c : cases) {
        for (const Return how :
             {Return::AtTheEnd, Return::NoticeWhileWaiting, Return::NoticeAfterGivingUp}) {
            SCOPED_TRACE(std::string(c.name) + ", return " + std::to_string(static_cast<int>(how)));
            host = std::make_unique<TestHost>();
            const bool late = how != Return::AtTheEnd;
            activate(bcd_card_terminal(c.takes_image, late));
            TestCatalog catalog;
            catalog.firmware_versions = {"3.19"};
            catalog.loader_versions = {"0.0"};
            const std::string bcd = c.package_firmware.substr(0, c.package_firmware.rfind('.'));
            make_package("fw.ppu", {{"fw.dfu", "Firmware", c.package_firmware, "1.0.0", bcd}},
                         catalog);
            run_every_part();
            EXPECT_EQ(dlg->last_error(), 0u);
            EXPECT_TRUE(received_last("fw.dfu"));
            if (late) {
                ASSERT_FALSE(dlg->result_shown());
                if (how == Return::NoticeAfterGivingUp) {
                    ASSERT_TRUE(host->fire_timer(TIMER_RECHECK));
                    ASSERT_TRUE(host->fire_timer(TIMER_RECHECK));
                    ASSERT_EQ(host->control(res::kMainMessage).text, kRunNotConfirmed);
                }
                ASSERT_TRUE(pavo::sim::set_terminal_present(kSerial, true));
                deliver_notices();
            }
            ASSERT_TRUE(dlg->result_shown());
            const std::string major = c.shown.substr(0, c.shown.find('.'));
            const std::string minor = c.shown.substr(c.shown.find('.') + 1);
            const std::string message =
                c.verified ? std::string(kRunSucceeded) : std::string(kRunFailed);
            const std::string after = how == Return::NoticeAfterGivingUp
                                          ? "V" + c.shown + " "
                                          : "V " + major + "." + minor + ".0";
            EXPECT_EQ(verdict(), (Verdict{escaped(message + "\n\n Firmware Version: V " + major +
                                                  "." + minor + ".0 "),
                                          after, c.verified}));
            // The success box belongs to the run's end and the recheck; a notice shows the
            // result in the dialog only.
            std::size_t success_boxes = 0;
            for (const MessageBoxRequest& box : host->boxes()) {
                success_boxes += box.text == fixed_box(FixedBox::Success, 0).text ? 1u : 0u;
            }
            EXPECT_EQ(success_boxes, c.verified && how == Return::AtTheEnd ? 1u : 0u);
            dlg.reset();
        }
    }
}

// A terminal that named its versions in its product text before the download and names
// none after its restart is a BCD terminal now, judged by the BCD version it reports now,
// never by the text it showed before: that text would call a good download failed, or a
// download that did not take verified. Also when that text said DFU mode.
TEST_F(VerdictRulesTest, ATerminalThatNoLongerNamesItsVersionIsJudgedByItsBcdVersion) {
    struct Case {
        const char* name;
        std::string product;          // listed before the download
        std::string firmware_listed;  // in the catalog: the firmware it runs before
        const char* restarts_with;    // JSON members of how it restarts
        bool verified;
        std::string shown;  // the BCD firmware it reports now, as the verdict shows it
    };
    const std::vector<Case> cases = {
        {"5.2.14 -> 5.3.0, taken", kVersioned, "5.2.14", R"("reports_bcd_versions": true)", true,
         "5.3"},
        {"5.3.0 again, not taken", "ZEPHA VELT 510 vita V 5.3.0 V.1.3.0 RTM", "5.3.0",
         R"("reports_image_versions": false)", false, "2.3"},
        {"in DFU mode, 5.2.14 -> 5.3.0, taken", "ZEPHA VELT 510 vita V 1.3.0 V.5.2.14 DFU",
         "5.2.14", R"("reports_bcd_versions": true)", true, "5.3"},
        {"in DFU mode, 5.3.0 again, not taken", "ZEPHA VELT 510 vita V 1.3.0 V.5.3.0 DFU", "5.3.0",
         R"("reports_image_versions": false)", false, "2.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        // After its restart the BCD version goes into the "V.xx.yy" of its new text.
        activate(driver_terminal(c.product, std::string(R"(, "product_after_restart": )") +
                                                R"("ZEPHA VELT 510 vita V.02.03", )" +
                                                c.restarts_with));
        TestCatalog catalog = versioned_catalog();
        catalog.firmware_versions = {c.firmware_listed};
        make_package("fw.ppu", {{"fw.dfu", "Firmware", "5.3.0", "1.3.0", "5.3"}}, catalog);
        run_every_part();
        EXPECT_EQ(dlg->last_error(), 0u);
        EXPECT_TRUE(received_last("fw.dfu"));
        ASSERT_TRUE(dlg->result_shown()) << host->control(res::kMainMessage).text;
        const std::string message =
            c.verified ? std::string(kRunSucceeded) : std::string(kRunFailed);
        EXPECT_EQ(verdict(),
                  (Verdict{escaped(message + "\n\n Firmware Version: V " + c.shown + ".0 "),
                           "V " + c.shown + ".0", c.verified}));
        dlg.reset();
    }
}

// A chain runs packages of one terminal family only: their product codes must share the
// high byte; a package that cannot be read rejects the chain too.
TEST_F(VerdictRulesTest, AChainOfOneFamilyOnly) {
    struct Case {
        const char* name;
        std::string first;
        std::string second;  // empty: the second file is no package
        std::string names;   // PavoUpgrade.ini
        bool accepted;
    };
    const Case cases[] = {
        {"0x1302 and 0x1305", "0x1302", "0x1305", "a.b", true},
        {"0x1302 and 0x1202", "0x1302", "0x1202", "a.b", false},
        {"0x1202 and 0x1302", "0x1202", "0x1302", "a.b", false},
        {"second file no package", "0x1302", "", "a.b", false},
        {"only file no package", "0x1302", "", "b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TestHost>();
        activate(driver_terminal(kVersioned));
        make_package("a.ppu",
                     {{"a.dfu", "Firmware", "5.3.0", "1.3.0", "5.3", "structured", c.first}},
                     versioned_catalog());
        if (c.second.empty()) {
            std::ofstream(dir / "b.ppu") << std::string(2048, 'x');
        } else {
            make_package("b.ppu",
                         {{"b.dfu", "Firmware", "5.4.0", "1.3.0", "5.4", "structured", c.second}},
                         versioned_catalog());
        }
        std::ofstream(dir / "PavoUpgrade.ini") << c.names;
        start_dialog();
        EXPECT_EQ(dlg->chain_count(), c.accepted ? 2 : 0);
        EXPECT_EQ(dlg->page(), c.accepted ? PAGE_NEXT_PART : PAGE_DEVICE);
        const std::vector<std::string> boxes = box_texts();
        const bool refused = std::find(boxes.begin(), boxes.end(),
                                       load_text(text::kCheckChainFile, 0)) != boxes.end();
        EXPECT_EQ(refused, !c.accepted);
        EXPECT_EQ(host->combo_count(res::kPackageCombo), c.accepted ? 2 : 0);
        dlg.reset();
    }
}

// The status poll runs every 10 ms and the animation every 250 ms while the worker runs;
// the animation turns the spinner and, once the download is complete, types the
// installation text with a cursor that follows the spinner, starting again when it is
// written out.
TEST_F(VerdictRulesTest, TimersAndTheInstallationAnimation) {
    activate(com_terminal());
    make_package("fw.ppu", {{"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}}, com_catalog());
    poll_in_step_with_worker();  // the worker waits for the dialog's polls
    start_dialog();
    dlg->set_upgrade_status(&scripted_status);
    ASSERT_TRUE(select_terminal(kSerial));
    next();
    next();
    next();
    ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
    EXPECT_EQ(host->timer_period(TIMER_STATUS), 10);
    EXPECT_EQ(host->timer_period(TIMER_ANIMATION), 250);

    g_scripted = true;
    g_scripted_percent = 40;
    ASSERT_TRUE(host->fire_timer(TIMER_STATUS));
    const std::string downloading = host->control(res::kMainMessage).text;
    const std::vector<std::string> spinner = {"--", "\\", "|", "/"};
    const std::vector<std::string> cursor = {"!", "\\", "!", "/"};
    // Before the download is complete only the spinner turns.
    ASSERT_TRUE(host->fire_timer(TIMER_ANIMATION));
    const auto first = std::find(spinner.begin(), spinner.end(), host->control(res::kSpinner).text);
    ASSERT_NE(first, spinner.end());
    std::size_t step = static_cast<std::size_t>(first - spinner.begin());
    EXPECT_EQ(host->control(res::kMainMessage).text, downloading);

    g_scripted_percent = 100;
    ASSERT_TRUE(host->fire_timer(TIMER_STATUS));
    const std::string full = en(text::kInstalling);
    ASSERT_GT(full.size(), 3u);
    for (std::size_t tick = 0; tick < 2 * full.size() + 2; ++tick) {
        SCOPED_TRACE(tick);
        step = (step + 1) % 4;
        ASSERT_TRUE(host->fire_timer(TIMER_ANIMATION));
        EXPECT_EQ(host->control(res::kSpinner).text, spinner[step]);
        const std::size_t typed = tick % full.size() + 1;
        EXPECT_EQ(host->control(res::kMainMessage).text, full.substr(0, typed) + cursor[step]);
    }

    g_scripted = false;
    ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
    EXPECT_FALSE(host->timer_running(TIMER_ANIMATION));
}

}  // namespace
}  // namespace wiztest
