// The detach with administrator PIN against a simulated terminal on the maker's driver.
// What the dialogue publishes is read through GetUpgradeStatus at the start of each of its
// waits, the moment a user would see it.
#include <algorithm>
#include <mutex>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "dfu/dfu_link.h"
#include "dfu/pin_detach.h"
#include "dfu/removal_watch.h"
#include "interface/upgrade_status.h"
#include "pavo/platform/events.h"
#include "pavo/upgrade_status.h"
#include "sim_fixture.h"

namespace pp = pavo::platform;
namespace ps = pavo::sim;
using namespace pavo::dfu;
using pavo::test::serial_of;

namespace {

// The one serial used for every terminal in this file. terminal_with writes it into each scenario,
// and info() and clear_requests look the terminal up by it, so all of them must agree.
constexpr const char* kSerial = "PIN0000000000001";
// Passed as the last argument of detach_with_pin. In
// TerminalThatNeverReportsAppDetachStillSucceeds it sets the sleeps between state polls: 1000 / 10
// = 100 ms.
constexpr std::uint16_t kDetachTimeout = 1000;

class PinDetachTest : public pavo::test::SimFixture {
  protected:
    // The status codes visible at the start of every wait of `ms`.
    void watch_status(std::uint32_t ms) {
        // The hook sees every simulated wait but records only those of length `ms`. It stays
        // installed for every case of a test until TearDown clears it, so forget() must run before
        // each case.
        ps::set_wait_hook([this, ms](const ps::WaitRecord& wait) {
            if (wait.ms != ms) {
                return;
            }
            // Only the status code is kept. It is read as the wait begins, so it is whatever the
            // step published just before pausing.
            std::int32_t uploaded = 0, percent = 0, phase = 0, code = 0;
            GetUpgradeStatus(&uploaded, &percent, &phase, &code);
            // The same mutex guards the hook's append and the reads and clears in seen() and
            // forget().
            std::lock_guard lock(mutex_);
            seen_.push_back(code);
        });
    }
    // A copy is returned, so a comparison is not affected by later appends.
    std::vector<std::int32_t> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }
    // A failure is reported with EXPECT rather than ASSERT because gtest's ASSERT macros need a
    // void function. Callers ASSERT on the returned pointer. The cast assumes that what
    // find_and_open returns for this class and product 0x1302 is a VendorDriverLink.
    static std::unique_ptr<VendorDriverLink> open_application_mode() {
        auto link =
            find_and_open(pp::kSmartCardReaderInterfaceClass, 0x1302, serial_of(kSerial), false);
        EXPECT_TRUE(link);
        return std::unique_ptr<VendorDriverLink>(static_cast<VendorDriverLink*>(link.release()));
    }
    // These are the request names the simulator logged for the terminal, in order. Tests call
    // clear_requests just before the step so that only the step's own requests are compared.
    static std::vector<std::string> ops() {
        std::vector<std::string> names;
        for (const auto& request : info(kSerial).requests) {
            names.push_back(request.op);
        }
        return names;
    }

  private:
    std::mutex mutex_;
    std::vector<std::int32_t> seen_;
};

// The replies are answered in order, one per PIN prompt. `extra` is appended after a comma. For
// example, {"63 C2", "90 00"} with extra `"dfu": {...}` gives `"pin_replies": ["63 C2", "90 00"],
// "dfu": {...}`.
std::string terminal_with(const std::vector<std::string>& replies, const std::string& extra = "") {
    std::string list;
    for (const auto& reply : replies) {
        list += (list.empty() ? "\"" : ", \"") + reply + "\"";
    }
    return R"({"road": "driver", "serial": ")" + std::string(kSerial) +
           R"(", "product_id": "0x1302", "pin_replies": [)" + list + "]" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

}  // namespace

TEST_F(PinDetachTest, StatusWordsCountersAndNotices) {
    struct Case {
        std::vector<std::string> replies;
        std::uint32_t result;
        std::vector<std::int32_t> notices;  // statusCode at each 1-second wait
    };
    // Each row gives the scripted replies, the step's result and the code seen at each pause
    // between prompts. "63 Cx" publishes PIN_WRONG and asks again, and "69 41" publishes
    // PIN_ADJUST_DISPLAY. "64 00" asks again with code 0, and a third "64 00" ends in PIN_TIMEOUT.
    // "64 03" to "64 FF" map to rising lock times, and "69 00" ends as busy even after a wrong
    // PIN.
    const Case cases[] = {
        {{"63 C2", "63 C1", "90 00"}, 0, {PIN_WRONG, PIN_WRONG}},
        {{"69 41", "63 C2", "69 41", "90 00"},
         0,
         {PIN_ADJUST_DISPLAY, PIN_WRONG, PIN_WRONG}},  // 128 only before a wrong PIN
        {{"69 41", "69 41", "90 00"}, 0, {PIN_ADJUST_DISPLAY, PIN_ADJUST_DISPLAY}},
        {{"64 00", "64 00", "64 00"}, PIN_TIMEOUT, {0, 0}},
        {{"64 00", "64 00", "90 00"}, 0, {0, 0}},
        {{"64 02"}, 0, {}},
        {{"6A 82"}, 0, {}},  // no error word: accepted
        {{"63 00"}, PIN_ERROR, {}},
        {{"64 01"}, PIN_ABORTED, {}},
        {{"64 03"}, PIN_LOCKED_1MIN, {}},
        {{"64 06"}, PIN_LOCKED_1MIN, {}},
        {{"64 07"}, PIN_LOCKED_10MIN, {}},
        {{"64 0A"}, PIN_LOCKED_10MIN, {}},
        {{"64 0B"}, PIN_LOCKED_1H, {}},
        {{"64 14"}, PIN_LOCKED_1H, {}},
        {{"64 15"}, PIN_LOCKED_24H, {}},
        {{"64 16"}, PIN_LOCKED_24H, {}},
        {{"64 FF"}, PIN_LOCKED_24H, {}},
        {{"69 00"}, UPG_E_BUSY, {}},
        {{"63 C2", "69 00"}, UPG_E_BUSY, {PIN_WRONG}},
    };
    // This is installed once for the whole loop. Only the pauses of kAskAgainWaitMs between
    // prompts are recorded.
    watch_status(kAskAgainWaitMs);
    for (const Case& c : cases) {
        // This identifies the case in failure messages, for example "63 C2 … (3)".
        std::string label = c.replies.front() + " … (" + std::to_string(c.replies.size()) + ")";
        activate(terminal_with(c.replies, R"("dfu": {"attributes": 15})"));
        // The library's status record is cleared, so a pause cannot show the previous case's last
        // code.
        pavo::library::status_zero();
        forget();
        auto link = open_application_mode();
        ASSERT_TRUE(link) << label;
        // No removal watch is given (kNoHandle). The third argument is the one
        // NoHostResetForATerminalThatDetachesByItself calls will_detach.
        std::uint32_t result = detach_with_pin(*link, pp::kNoHandle, true,
                                               pavo::library::removal_event(), kDetachTimeout);
        EXPECT_EQ(result, c.result) << label;
        EXPECT_EQ(seen(), c.notices) << label;
        // Every scripted reply was consumed and none was left over. The step therefore stopped
        // exactly at the reply that decided it.
        EXPECT_EQ(info(kSerial).pin_replies_used, c.replies.size()) << label;
    }
}

// Wrong-PIN or adjust-display replies are asked again up to a limit. 299 of them followed by "90
// 00" succeed, while 300 end as PIN_TIMEOUT.
TEST_F(PinDetachTest, RetryLimitsOfThreeHundredReplies) {
    struct Case {
        std::string reply;
        std::size_t count;
        bool then_accept;
        std::uint32_t result;
    };
    const Case cases[] = {
        {"63 C2", 299, true, 0},
        {"63 C2", 300, false, PIN_TIMEOUT},
        {"69 41", 300, false, PIN_TIMEOUT},
    };
    watch_status(kAskAgainWaitMs);
    for (const Case& c : cases) {
        std::vector<std::string> replies(c.count, c.reply);
        if (c.then_accept) {
            replies.push_back("90 00");
        }
        // A far smaller time scale than the fixture's default 0.0001 keeps 299 pauses quick.
        activate(terminal_with(replies, R"("dfu": {"attributes": 15})"), 0.000001);
        forget();
        auto link = open_application_mode();
        ASSERT_TRUE(link);
        EXPECT_EQ(detach_with_pin(*link, pp::kNoHandle, true, pavo::library::removal_event(),
                                  kDetachTimeout),
                  c.result)
            << c.reply << " x" << c.count;
        // There are 299 pauses in every row. After 299 repeats one pause follows each. With 300
        // repeats the 300th ends the step without a pause.
        EXPECT_EQ(seen().size(), 299u) << c.reply;
        EXPECT_EQ(info(kSerial).pin_replies_used, replies.size());
    }
}

// Only a terminal in appIDLE is asked for the PIN. In any other state – appDETACH (it has
// accepted a detach already and waits for its reset), dfuIDLE, dfuERROR – the step ends as
// busy before any prompt.
TEST_F(PinDetachTest, TerminalMustBeIdleBeforeAnyPrompt) {
    struct Case {
        const char* name;
        std::string terminal;
        bool detach_first;  // a first, accepted detach leaves it waiting in appDETACH
        std::uint8_t state;
        std::uint32_t result;
        std::vector<std::string> ops;
    } cases[] = {
        {"appIDLE",
         terminal_with({"90 00"}, R"("dfu": {"attributes": 7})"),
         false,
         0,
         0,
         {"getstate", "detach"}},
        {"appDETACH",
         terminal_with({"90 00"}, R"("dfu": {"attributes": 7})"),
         true,
         1,
         UPG_E_BUSY,
         {"getstate"}},
        {"dfuIDLE",
         R"({"road": "driver", "serial": ")" + std::string(kSerial) + R"(", "mode": "dfu"})",
         false,
         2,
         UPG_E_BUSY,
         {"getstate"}},
        {"dfuERROR",
         R"({"road": "driver", "serial": ")" + std::string(kSerial) +
             R"(", "mode": "dfu", "faults": [{"op": "getstate", "action": "status", "status": 14}]})",
         false,
         10,
         UPG_E_BUSY,
         {"getstate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(c.terminal);
        // The states follow the names in the table: appIDLE 0, appDETACH 1, dfuIDLE 2 and dfuERROR
        // 10. A terminal in 2 or above is opened by the maker's class and kDfuModeProduct rather
        // than as a smart-card reader.
        const bool in_dfu = c.state >= 2;
        auto link =
            find_and_open(in_dfu ? pp::kMakerInterfaceClass : pp::kSmartCardReaderInterfaceClass,
                          in_dfu ? kDfuModeProduct : 0x1302, serial_of(kSerial), false);
        ASSERT_TRUE(link);
        auto& driver = static_cast<VendorDriverLink&>(*link);
        // The first detach runs on the same link, so the second call finds the terminal in
        // appDETACH.
        if (c.detach_first) {
            ASSERT_EQ(detach_with_pin(driver, pp::kNoHandle, true, pavo::library::removal_event(),
                                      kDetachTimeout),
                      0u);
        }
        // The log is cleared so that ops() holds only the second call's requests.
        ps::clear_requests(kSerial);
        EXPECT_EQ(detach_with_pin(driver, pp::kNoHandle, true, pavo::library::removal_event(),
                                  kDetachTimeout),
                  c.result);
        EXPECT_EQ(ops(), c.ops);
        // An accepted detach leaves the terminal in appDETACH (1). A refused one leaves it in the
        // state it was found in.
        EXPECT_EQ(info(kSerial).state, c.result == 0 ? 1 : c.state) << "as the step found it";
    }
}

// A terminal that detaches by itself (bitWillDetach) is left alone once it has accepted the
// PIN: no state poll, no reset, whatever it does next. One that does not is polled and
// reset. The simulated terminal here never leaves by itself, so what the host sends after
// the accepted PIN is all the step's own doing, not a race with the terminal.
TEST_F(PinDetachTest, NoHostResetForATerminalThatDetachesByItself) {
    struct Case {
        bool will_detach;
        std::vector<std::string> ops;
    } cases[] = {
        {true, {"getstate", "detach"}},
        {false, {"getstate", "detach", "getstate", "reset"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.will_detach ? "bitWillDetach" : "no bitWillDetach");
        activate(terminal_with({"63 C2", "90 00"}, R"("dfu": {"attributes": 7})"));
        auto link = open_application_mode();
        ASSERT_TRUE(link);
        ps::clear_requests(kSerial);
        EXPECT_EQ(detach_with_pin(*link, pp::kNoHandle, c.will_detach,
                                  pavo::library::removal_event(), kDetachTimeout),
                  0u);
        std::vector<std::string> expected = c.ops;
        // The "63 C2" reply causes the second detach request, whether or not the terminal detaches
        // by itself.
        expected.insert(expected.begin() + 1, "detach");  // the wrong PIN asked again
        EXPECT_EQ(ops(), expected);
        // A reset is sent only when the step is told the terminal will not detach by itself.
        EXPECT_EQ(info(kSerial).request_counts["reset"], c.will_detach ? 0u : 1u);
    }
}

TEST_F(PinDetachTest, RequestFailuresEndTheStep) {
    struct Case {
        const char* fault;
        std::uint32_t result;
    };
    // An empty GET_STATE reply gives PAVO_ERROR_INVALID_DATA, and request errors are returned
    // unchanged (31, 1167). An empty detach reply has no status word and counts as accepted.
    const Case cases[] = {
        {R"({"op": "getstate", "action": "empty"})", PAVO_ERROR_INVALID_DATA},
        {R"({"op": "getstate", "error": 31})", 31},
        {R"({"op": "detach", "error": 1167})", 1167},
        {R"({"op": "detach", "action": "empty"})", 0},  // no status word: nothing refused
    };
    for (const Case& c : cases) {
        activate(terminal_with(
            {"63 C2"}, std::string(R"("dfu": {"attributes": 15}, "faults": [)") + c.fault + "]"));
        auto link = open_application_mode();
        ASSERT_TRUE(link);
        EXPECT_EQ(detach_with_pin(*link, pp::kNoHandle, true, pavo::library::removal_event(),
                                  kDetachTimeout),
                  c.result)
            << c.fault;
    }
}

TEST_F(PinDetachTest, RemovalDuringAWaitEndsWithDeviceReset) {
    activate(terminal_with({"63 C2", "90 00"}, R"("dfu": {"attributes": 15})"));
    pavo::library::status_zero();
    auto link = open_application_mode();
    ASSERT_TRUE(link);
    // The removal is reported while the dialogue waits after the wrong PIN.
    ps::set_wait_hook([](const ps::WaitRecord& wait) {
        if (wait.ms == kAskAgainWaitMs) {
            pp::set_event(pavo::library::removal_event());
        }
    });
    EXPECT_EQ(
        detach_with_pin(*link, pp::kNoHandle, true, pavo::library::removal_event(), kDetachTimeout),
        static_cast<std::uint32_t>(HOST_DEVICE_RESET));
    // The last published code is the wrong-PIN notice, and only "63 C2" was used: the "90 00" was
    // never asked for.
    EXPECT_EQ(pavo::library::status_snapshot().statusCode, PIN_WRONG);
    EXPECT_EQ(info(kSerial).pin_replies_used, 1u);
}

TEST_F(PinDetachTest, FailingWaitIsAPinError) {
    activate(terminal_with({"63 C2"}, R"("dfu": {"attributes": 15})"));
    auto link = open_application_mode();
    ASSERT_TRUE(link);
    // kNoHandle as the removal event makes the pause between prompts fail, and the step turns that
    // failure into PIN_ERROR.
    EXPECT_EQ(detach_with_pin(*link, pp::kNoHandle, true, pp::kNoHandle, kDetachTimeout),
              static_cast<std::uint32_t>(PIN_ERROR));
}

TEST_F(PinDetachTest, HostResetWithoutWatchClosesTheDevice) {
    activate(terminal_with({"90 00"}, R"("dfu": {"attributes": 7})"));
    auto link = open_application_mode();
    ASSERT_TRUE(link);
    ps::clear_requests(kSerial);
    ps::clear_wait_log();
    EXPECT_EQ(detach_with_pin(*link, pp::kNoHandle, false, pavo::library::removal_event(),
                              kDetachTimeout),
              0u);
    EXPECT_EQ(ops(), (std::vector<std::string>{"getstate", "detach", "getstate", "reset"}));
    // No watch to wait on: the step closed the device itself, and only once.
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::device), 0u);
    link.reset();
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::device), 0u);
}

TEST_F(PinDetachTest, HostResetWaitsOnTheRemovalWatch) {
    // The scenario's detach_timeout_ms and the argument passed to detach_with_pin are both 2500.
    activate(terminal_with({"90 00"}, R"("dfu": {"attributes": 7, "detach_timeout_ms": 2500})"));
    auto link = open_application_mode();
    ASSERT_TRUE(link);
    auto watch = RemovalWatch::start(*link);
    ASSERT_TRUE(watch);
    ps::clear_requests(kSerial);
    ps::clear_wait_log();
    EXPECT_EQ(detach_with_pin(*link, watch->event(), false, pavo::library::removal_event(), 2500),
              0u);
    EXPECT_EQ(ops(), (std::vector<std::string>{"getstate", "detach", "getstate", "reset"}));
    auto waits = ps::wait_log();
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.back().kind, pp::WaitKind::event);
    EXPECT_EQ(waits.back().ms, 3500u);  // wDetachTimeOut + 1000
    // The watch is released before the link it was started on.
    watch.reset();
    link.reset();
}

TEST_F(PinDetachTest, TerminalThatNeverReportsAppDetachStillSucceeds) {
    activate(terminal_with({"90 00"}, R"("enters_app_detach": false, "dfu": {"attributes": 7})"));
    auto link = open_application_mode();
    ASSERT_TRUE(link);
    ps::clear_requests(kSerial);
    ps::clear_wait_log();
    EXPECT_EQ(detach_with_pin(*link, pp::kNoHandle, false, pavo::library::removal_event(),
                              kDetachTimeout),
              0u);
    // The terminal stays in appIDLE, so after the detach its state is polled three times. There is
    // no reset.
    EXPECT_EQ(ops(),
              (std::vector<std::string>{"getstate", "detach", "getstate", "getstate", "getstate"}));
    auto waits = ps::wait_log();
    ASSERT_EQ(waits.size(), 2u);
    for (const auto& wait : waits) {
        EXPECT_EQ(wait.kind, pp::WaitKind::sleep);
        // There are two sleeps between the three polls, each 1000 / 10 = 100 ms.
        EXPECT_EQ(wait.ms, kDetachTimeout / 10u);
    }
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::device), 1u);  // still the link's
}
