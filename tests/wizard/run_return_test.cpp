// The end of a run whose terminal is slow to come back after its restart: the 30-second
// rechecks, the arrival notice that finishes the run instead, and the give-up text.
#include "PavoDFUUpgrade.h"
#include "pavo/sim/sim.h"
#include "ui/message_boxes.h"
#include "ui/texts.h"
#include "wizard_fixture.h"

namespace wiztest {
namespace {

using namespace pavo::wizard;

// What the wizard shows once it has read the new firmware back from the terminal.
const std::string kVerified =
    escaped(std::string(kRunSucceeded) + "\n\n Firmware Version: V 3.19.0 ");

class ReturnTest : public WizardFixture {
  protected:
    // Downloads a 3.19.0 package into a terminal that, after its restart, stays away until
    // the test plugs it in, and pumps until the library's worker has finished.
    void download_to_a_late_terminal() {
        // Far beyond the worker's own wait for the restart: only the test brings it back.
        activate(com_terminal("0x1302", R"(, "restart_after_ms": 4000000000)"));
        make_package("fw.ppu", {{"fw.dfu", "Firmware", "3.19.0", "1.0.0", "3.19"}}, com_catalog());
        start_dialog();
        ASSERT_TRUE(select_terminal(kSerial));
        next();
        next();
        ASSERT_EQ(dlg->page(), PAGE_RECOVERY) << testing::PrintToString(box_texts());
        next();
        ASSERT_EQ(dlg->run_state(), RUN_ACTIVE) << testing::PrintToString(box_texts());
        ASSERT_TRUE(pump([&] { return !dlg->worker_running(); }));
        deliver_notices();
        pavo::sim::TerminalInfo info;
        ASSERT_TRUE(pavo::sim::terminal_info(kSerial, info));
        ASSERT_FALSE(info.present);
        EXPECT_EQ(info.received, payload_bytes("fw.dfu"));
        boxes_after_download = host->boxes().size();

        // Downloaded, not yet confirmed: the wizard waits for the terminal, 30 s at a time.
        ASSERT_EQ(dlg->last_error(), 0u);
        ASSERT_EQ(dlg->run_state(), RUN_DOWNLOADED);
        EXPECT_FALSE(dlg->result_shown());
        EXPECT_TRUE(dlg->download_complete());
        EXPECT_EQ(host->timer_period(TIMER_RECHECK), 30000);
        EXPECT_FALSE(host->timer_running(TIMER_ANIMATION));
        EXPECT_EQ(host->control(res::kMainMessage).text, en(text::kPleaseWait));
        EXPECT_FALSE(host->control(res::kFinish).visible);
        EXPECT_TRUE(host->control(res::kCancel).enabled);  // the user need not wait
    }

    // The verified success, however the terminal's return was noticed.
    void expect_verified_success() {
        EXPECT_EQ(escaped(host->control(res::kMainMessage).text), kVerified);
        EXPECT_EQ(host->control(res::kFirmwareAfter).text, "V 3.19.0  + Loader V 1.0.0 ");
        EXPECT_TRUE(dlg->result_shown());
        EXPECT_EQ(dlg->run_state(), RUN_IDLE);
        EXPECT_FALSE(host->timer_running(TIMER_RECHECK));
        EXPECT_TRUE(host->control(res::kFinish).visible);
        EXPECT_TRUE(host->control(res::kFinish).enabled);
        EXPECT_FALSE(host->control(res::kCancel).visible);
        EXPECT_EQ(host->control(res::kHint).text, en(text::kHintFinish));
        EXPECT_FALSE(dlg->busy());
        EXPECT_EQ(host->wait_cursor_depth(), 0);
    }

    std::size_t boxes_after_download = 0;
};

TEST_F(ReturnTest, TerminalBackInTimeEndsTheRunVerified) {
    struct Case {
        const char* name;
        int rechecks_before;  // rechecks that still find the terminal away
        bool by_notice;       // its arrival notice, not the next recheck, finds it
    };
    const Case cases[] = {
        {"arrival notice before the first recheck", 0, true},
        {"first recheck", 0, false},
        {"arrival notice after one recheck", 1, true},
        {"second recheck", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<pavo::wizard::TestHost>();
        download_to_a_late_terminal();
        for (int i = 0; i < c.rechecks_before; ++i) {
            ASSERT_TRUE(host->fire_timer(TIMER_RECHECK));
            EXPECT_TRUE(host->timer_running(TIMER_RECHECK));
            EXPECT_FALSE(dlg->result_shown());
        }
        ASSERT_TRUE(pavo::sim::set_terminal_present(kSerial, true));
        if (c.by_notice) {
            deliver_notices();
        } else {
            ASSERT_TRUE(host->fire_timer(TIMER_RECHECK));
            // The notices that follow find the result shown and only refresh the list.
            const std::size_t calls = host->calls().size();
            deliver_notices();
            for (std::size_t i = calls; i < host->calls().size(); ++i) {
                EXPECT_EQ(host->calls()[i].rfind("set_text 1015", 0), std::string::npos);
            }
            ASSERT_GT(host->boxes().size(), boxes_after_download);
            EXPECT_EQ(host->boxes().back().text, fixed_box(FixedBox::Success, 0).text);
        }
        expect_verified_success();
        EXPECT_EQ(host->list_row_count(res::kDeviceList), 1);
        deliver_notices();
        dlg.reset();
    }
}

TEST_F(ReturnTest, TerminalAwayAfterTwoRechecksShowsText159UntilItArrives) {
    download_to_a_late_terminal();
    ASSERT_TRUE(host->fire_timer(TIMER_RECHECK));
    EXPECT_TRUE(host->timer_running(TIMER_RECHECK));
    EXPECT_EQ(host->boxes().size(), boxes_after_download);
    ASSERT_TRUE(host->fire_timer(TIMER_RECHECK));

    // Given up after about a minute: loaded, but not confirmed.
    EXPECT_FALSE(host->timer_running(TIMER_RECHECK));
    ASSERT_EQ(host->boxes().size(), boxes_after_download + 1);
    EXPECT_EQ(host->boxes().back().text, en(text::kNoFirmwareVersion));
    EXPECT_EQ(host->control(res::kMainMessage).text, kRunNotConfirmed);
    EXPECT_EQ(dlg->run_state(), RUN_IDLE);
    EXPECT_FALSE(dlg->result_shown());
    EXPECT_FALSE(host->control(res::kFinish).visible);
    EXPECT_TRUE(host->control(res::kCancel).visible);
    EXPECT_TRUE(host->control(res::kCancel).enabled);
    EXPECT_EQ(host->control(res::kHint).text, en(text::kHintExit));
    EXPECT_FALSE(dlg->busy());
    EXPECT_EQ(host->wait_cursor_depth(), 0);

    // No result was shown, so the terminal's late arrival still shows it.
    ASSERT_TRUE(pavo::sim::set_terminal_present(kSerial, true));
    deliver_notices();
    expect_verified_success();
}

}  // namespace
}  // namespace wiztest
