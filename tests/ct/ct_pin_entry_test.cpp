// Administrator PIN entry over CT-API against a simulated terminal that answers a scripted
// sequence of status words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "ct_test_support.h"
#include "interface/library_state.h"
#include "interface/upgrade_status.h"
#include "pavo/platform/events.h"
#include "pavo/result_codes.h"
#include "pavo/sim/ct.h"
#include "pavo/sim/sim.h"
#include "pavo/upgrade_status.h"
#include "terminal/ct_pin_entry.h"
#include "terminal/ctapi_channel.h"

namespace pt = pavo::terminal;
using ct_test::com_terminal;
using ct_test::kComSerial;
using ct_test::kLanSerial;
using ct_test::lan_terminal;
using ct_test::scenario;

namespace {

// The simulated COM terminal is registered on this port by com_terminal, and CtEnterAdminPin is
// called with the same port, so the two must stay equal.
constexpr std::uint16_t kPort = 3;

// Builds the "pin_replies" member that is appended to a terminal description. Each (word, count)
// pair is expanded in order into count copies. For example, {{"69 41", 2}, {"90 00", 1}} gives `,
// "pin_replies": ["69 41", "69 41", "90 00"]`. The leading comma lets the result follow other
// members, and an empty list gives an empty array.
std::string replies(std::initializer_list<std::pair<const char*, int>> runs) {
    std::string json = ", \"pin_replies\": [";
    bool first = true;
    for (const auto& [word, count] : runs) {
        for (int i = 0; i < count; ++i) {
            // The first flag spans all runs, so only the very first word has no separator before
            // it.
            json += std::string(first ? "" : ", ") + "\"" + word + "\"";
            first = false;
        }
    }
    return json + "]";
}

// One row of expectations for the table. The field order in each case literal is result, commands,
// waits, shown_while_waiting, status_code.
struct Outcome {
    std::int32_t result;
    std::size_t commands;
    std::size_t waits;  // of 1000 ms each, on the removal event
    // What GetUpgradeStatus showed during every one of the waits (0 when nothing was
    // published), and after the call.
    std::int32_t shown_while_waiting;
    // Read from status_snapshot once CtEnterAdminPin has returned.
    std::int32_t status_code;
};

// TearDown clears the wait hook before the base teardown, so no hook holding a reference to run's
// local vector stays installed into later tests.
class CtPinEntry : public ct_test::CtTest {
  protected:
    void TearDown() override {
        pavo::sim::set_wait_hook({});
        ct_test::CtTest::TearDown();
    }

    // Activates a scenario with one COM terminal and installs a hook. The hook checks that each
    // wait is a 1000 ms event wait and records the code GetUpgradeStatus shows at that moment. It
    // then calls CtEnterAdminPin and collects the counts. It also requires that every command sent
    // was the same four bytes, that the wait log agrees with the hook's count, and that no channel
    // is left open.
    Outcome run(const std::string& members, pavo::platform::Handle removal) {
        activate(scenario({com_terminal(kComSerial, kPort, members)}));
        std::vector<std::int32_t> shown;
        pavo::sim::set_wait_hook([&shown](const pavo::sim::WaitRecord& wait) {
            EXPECT_EQ(wait.kind, pavo::platform::WaitKind::event);
            EXPECT_EQ(wait.ms, 1000u);
            std::int32_t uploaded = 0, percent = 0, phase = 0, code = 0;
            GetUpgradeStatus(&uploaded, &percent, &phase, &code);
            shown.push_back(code);
        });
        std::int32_t result = pt::CtEnterAdminPin(kPort, removal);
        // The hook captures shown by reference, so it must be removed before run returns.
        pavo::sim::set_wait_hook({});

        // shown_while_waiting holds only the first recorded code, and the loop below requires
        // every later wait to show that same code. The commands count starts at zero and is filled
        // in from the terminal's command log.
        Outcome outcome{result, 0, shown.size(), shown.empty() ? 0 : shown.front(),
                        pavo::library::status_snapshot().statusCode};
        for (std::int32_t code : shown) {
            EXPECT_EQ(code, outcome.shown_while_waiting);
        }
        for (const auto& command : pavo::sim::ct_commands(kComSerial)) {
            EXPECT_EQ(command, (std::vector<std::uint8_t>{0x20, 0x51, 0x00, 0x10}));
            ++outcome.commands;
        }
        EXPECT_EQ(pavo::sim::wait_log().size(), outcome.waits);
        // The channel must be closed on every path, including failed exchanges and a channel that
        // never opened.
        EXPECT_EQ(pavo::sim::ct_open_channels(), 0u);
        return outcome;
    }
};

// Each row runs a fresh scenario against the same status word rules. In "display twice, then
// accepted", three commands are sent with one 1000 ms wait between each pair, giving 2 waits, and
// the display notice stays published after success.
TEST_F(CtPinEntry, StatusWordTable) {
    struct Case {
        const char* name;
        std::string members;
        Outcome expected;
    };
    // Cast because Outcome.result is int32 and the table compares it directly.
    const auto busy = static_cast<std::int32_t>(UPG_E_BUSY);
    // The lock rows fix the range bounds: 64 03–06 give one minute, 07–0A ten minutes, 0B–14 one
    // hour, and 15–FF 24 hours. Repeated "64 00" ends after three commands, while wrong-PIN and
    // display replies repeat up to 300 commands, and both end in PIN_TIMEOUT.
    const Case cases[] = {
        {"accepted at once", replies({{"90 00", 1}}), {0, 1, 0, 0, 0}},
        {"display twice, then accepted",
         replies({{"69 41", 2}, {"90 00", 1}}),
         {0, 3, 2, PIN_ADJUST_DISPLAY, PIN_ADJUST_DISPLAY}},
        // Once a wrong PIN was reported, the display notice does not replace it.
        {"wrong PIN, display, accepted",
         replies({{"63 03", 1}, {"69 41", 1}, {"90 00", 1}}),
         {0, 3, 2, PIN_WRONG, PIN_WRONG}},
        {"no input three times", replies({{"64 00", 3}}), {PIN_TIMEOUT, 3, 2, 0, 0}},
        {"no input twice, then accepted", replies({{"64 00", 2}, {"90 00", 1}}), {0, 3, 2, 0, 0}},
        {"no PIN possible", replies({{"63 00", 1}}), {PIN_ERROR, 1, 0, 0, 0}},
        {"aborted", replies({{"64 01", 1}}), {PIN_ABORTED, 1, 0, 0, 0}},
        {"64 02", replies({{"64 02", 1}}), {-1, 1, 0, 0, 0}},
        {"locked 1 minute (low)", replies({{"64 03", 1}}), {PIN_LOCKED_1MIN, 1, 0, 0, 0}},
        {"locked 1 minute", replies({{"64 05", 1}}), {PIN_LOCKED_1MIN, 1, 0, 0, 0}},
        {"locked 1 minute (high)", replies({{"64 06", 1}}), {PIN_LOCKED_1MIN, 1, 0, 0, 0}},
        {"locked 10 minutes", replies({{"64 07", 1}}), {PIN_LOCKED_10MIN, 1, 0, 0, 0}},
        {"locked 10 minutes (high)", replies({{"64 0A", 1}}), {PIN_LOCKED_10MIN, 1, 0, 0, 0}},
        {"locked 1 hour", replies({{"64 0B", 1}}), {PIN_LOCKED_1H, 1, 0, 0, 0}},
        {"locked 1 hour (high)", replies({{"64 14", 1}}), {PIN_LOCKED_1H, 1, 0, 0, 0}},
        {"locked 24 hours", replies({{"64 15", 1}}), {PIN_LOCKED_24H, 1, 0, 0, 0}},
        {"locked 24 hours (high)", replies({{"64 FF", 1}}), {PIN_LOCKED_24H, 1, 0, 0, 0}},
        {"busy", replies({{"69 00", 1}}), {busy, 1, 0, 0, 0}},
        {"unknown status word", replies({{"6A 82", 1}}), {-1, 1, 0, 0, 0}},
        {"three-byte response",
         R"(, "ct_faults": [{"command": "verify_admin_pin", "action": "wrong_length", "length": 3}])",
         {-1, 1, 0, 0, 0}},
        {"one-byte response",
         R"(, "ct_faults": [{"command": "verify_admin_pin", "action": "wrong_length", "length": 1}])",
         {-1, 1, 0, 0, 0}},
        {"exchange fails after a display notice",
         replies({{"69 41", 1}}) +
             R"(, "ct_faults": [{"command": "verify_admin_pin", "action": "fail", "after": 1}])",
         {-1, 2, 1, PIN_ADJUST_DISPLAY, PIN_ADJUST_DISPLAY}},
        {"channel does not open", R"(, "init_fails": true)", {-1, 0, 0, 0, 0}},
        {"299 wrong PINs, then a 300th",
         replies({{"63 01", 300}}),
         {PIN_TIMEOUT, 300, 299, PIN_WRONG, PIN_WRONG}},
        {"299 wrong PINs, then accepted",
         replies({{"63 C2", 299}, {"90 00", 1}}),
         {0, 300, 299, PIN_WRONG, PIN_WRONG}},
        {"display limit",
         replies({{"69 41", 300}}),
         {PIN_TIMEOUT, 300, 299, PIN_ADJUST_DISPLAY, PIN_ADJUST_DISPLAY}},
    };
    for (const Case& c : cases) {
        // Status is zeroed before each case, because status_code and the codes seen during waits
        // would otherwise carry a notice over from the previous row.
        pavo::library::status_zero();
        Outcome got = run(c.members, pavo::library::removal_event());
        EXPECT_EQ(got.result, c.expected.result) << c.name;
        EXPECT_EQ(got.commands, c.expected.commands) << c.name;
        EXPECT_EQ(got.waits, c.expected.waits) << c.name;
        EXPECT_EQ(got.shown_while_waiting, c.expected.shown_while_waiting) << c.name;
        EXPECT_EQ(got.status_code, c.expected.status_code) << c.name;
    }
}

// The removal event is set before entry starts. The first display reply leads to a wait, that wait
// sees the event, and entry ends after one command and one wait with HOST_DEVICE_RESET.
TEST_F(CtPinEntry, RemovalDuringAWaitEndsTheEntry) {
    ASSERT_EQ(pavo::platform::set_event(pavo::library::removal_event()), 0u);
    Outcome got = run(replies({{"69 41", 5}}), pavo::library::removal_event());
    EXPECT_EQ(got.result, HOST_DEVICE_RESET);
    EXPECT_EQ(got.commands, 1u);
    EXPECT_EQ(got.waits, 1u);
    // The removal notice belongs to the worker: PIN entry never resets it.
    EXPECT_TRUE(pavo::platform::event_is_set(pavo::library::removal_event()));
}

// With kNoHandle as the removal handle, the wait that follows a wrong-PIN reply fails, and that
// failure is reported as PIN_ERROR after a single command.
TEST_F(CtPinEntry, FailingWaitIsAPinError) {
    Outcome got = run(replies({{"63 05", 1}}), pavo::platform::kNoHandle);
    EXPECT_EQ(got.result, PIN_ERROR);
    EXPECT_EQ(got.commands, 1u);
}

// Both terminals share one scenario. The COM terminal is reached directly by kPort, and each call
// leaves its own last notice in the status.
TEST_F(CtPinEntry, NoticesVisibleThroughGetUpgradeStatusOnComAndLan) {
    activate(scenario({com_terminal(kComSerial, kPort, replies({{"69 41", 1}, {"90 00", 1}})),
                       lan_terminal(kLanSerial, replies({{"63 07", 1}, {"90 00", 1}}))}));
    std::int32_t uploaded = -1, percent = -1, phase = -1, code = -1;

    EXPECT_EQ(pt::CtEnterAdminPin(kPort, pavo::library::removal_event()), 0);
    ASSERT_EQ(GetUpgradeStatus(&uploaded, &percent, &phase, &code), 0u);
    EXPECT_EQ(code, PIN_ADJUST_DISPLAY);

    // The LAN terminal is reached once its parameters were handed over by a lookup.
    ASSERT_EQ(
        pt::FindCtPortByPathSerial(pavo::platform::kUsbDeviceInterfaceClass, 0xFFFF, kLanSerial),
        17920);
    // Port 17920 is the value the lookup above returned for the LAN serial.
    EXPECT_EQ(pt::CtEnterAdminPin(17920, pavo::library::removal_event()), 0);
    ASSERT_EQ(GetUpgradeStatus(&uploaded, &percent, &phase, &code), 0u);
    EXPECT_EQ(code, PIN_WRONG);
    // The outputs start at -1, so these checks show that GetUpgradeStatus actually wrote zeros for
    // the progress fields.
    EXPECT_EQ(uploaded, 0);
    EXPECT_EQ(percent, 0);
    EXPECT_EQ(phase, 0);
    // One command for the wrong PIN and one for the accepted retry.
    EXPECT_EQ(pavo::sim::ct_commands(kLanSerial).size(), 2u);
}

}  // namespace
