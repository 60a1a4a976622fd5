// What the simulated PC costs over many runs: a replaced PC is freed once nothing uses it
// any more, never while a call or a notice registration still does, and the logs that grow
// with every call keep only their latest entries while still counting all of them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pavo/platform/backend.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/events.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/notifications.h"
#include "pavo/platform/winusb.h"
#include "pavo/sim/sim.h"

namespace pp = pavo::platform;
namespace ps = pavo::sim;

namespace {

// The single terminal's serial, used both to build the scenario and to look the terminal up.
constexpr const char* kSerial = "MEMO000000000001";

// Each call replaces the active simulated PC with a new one that holds one WinUSB terminal in DFU
// mode, at time_scale 0.0001.
void activate_dfu_terminal() {
    std::string error;
    ASSERT_TRUE(ps::activate_scenario_text(
        std::string(R"({"format": 1, "time_scale": 0.0001, "terminals": [{"road": "winusb",)"
                    R"( "serial": ")") +
            kSerial + R"(", "mode": "dfu", "flash_size": 100000}]})",
        &error))
        << error;
}

// A registration callback that does nothing, for tests that only need a registration to exist.
void ignore_notice(void*, std::uint32_t, const PavoDeviceBroadcastHeader*) {}

class SimMemoryTest : public ::testing::Test {
  protected:
    // Every test starts and ends on an empty scenario. TearDown then checks that no platform
    // handle is left open, so each test must release whatever it opened before it returns.
    void SetUp() override { ps::activate_empty(); }
    void TearDown() override {
        ps::activate_empty();
        EXPECT_EQ(pp::open_handle_count(), 0u);
    }
};

TEST_F(SimMemoryTest, AReplacedPcIsFreedOnceUnused) {
    for (int i = 0; i < 20; ++i) {
        activate_dfu_terminal();
    }
    // Twenty replacements leave only the active PC alive.
    EXPECT_EQ(ps::live_simulated_pcs(), 1u) << "replaced PCs kept alive";
}

TEST_F(SimMemoryTest, AReplacedPcStaysWhileACallIsInsideIt) {
    activate_dfu_terminal();
    {
        // Holding the backend keeps the PC it came from alive across the next two replacements.
        // The PC created between them is freed at once, so two PCs remain.
        const pp::BackendUse inside = pp::backend();
        activate_dfu_terminal();
        activate_dfu_terminal();
        EXPECT_EQ(ps::live_simulated_pcs(), 2u) << "the used PC and the active one";
        EXPECT_STREQ(inside->name(), "sim");
    }
    // Once the use is released, the next replacement frees the old PC too.
    activate_dfu_terminal();
    EXPECT_EQ(ps::live_simulated_pcs(), 1u);
}

TEST_F(SimMemoryTest, AReplacedPcStaysWhileANoticeRegistrationIsOpen) {
    activate_dfu_terminal();
    pp::Handle handle = pp::kNoHandle;
    // A registration made against the first PC keeps that PC alive after it is replaced.
    ASSERT_EQ(pp::register_device_notifications(pp::kUsbDeviceInterfaceClass, &ignore_notice,
                                                nullptr, handle),
              0u);
    pp::UniqueHandle registration(handle);
    activate_dfu_terminal();
    EXPECT_EQ(ps::live_simulated_pcs(), 2u);
    registration.reset();  // unregisters from the replaced PC, which must still be there
    // Nothing uses the first PC any more, so after the next replacement only one PC is left.
    activate_dfu_terminal();
    EXPECT_EQ(ps::live_simulated_pcs(), 1u);
}

// Calls on other threads while the PC is replaced again and again: no call may meet a
// freed PC (the sanitizer builds run this too).
TEST_F(SimMemoryTest, CallsRacingReplacementsNeverMeetAFreedPc) {
    activate_dfu_terminal();
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        // Three threads list devices and query the terminal about every millisecond.
        // terminal_info's result is not checked; only the call into whichever PC answers matters.
        callers.emplace_back([&stop] {
            while (!stop.load()) {
                std::vector<pp::DeviceInterface> set;
                EXPECT_EQ(pp::get_class_devices(pp::kMakerInterfaceClass, set), 0u);
                ps::TerminalInfo info;
                ps::terminal_info(kSerial, info);
                pp::sleep_ms(1);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        activate_dfu_terminal();
    }
    // The threads are stopped and joined before the final count, so no call still holds an old PC
    // when the PCs are counted.
    stop = true;
    for (std::thread& caller : callers) {
        caller.join();
    }
    activate_dfu_terminal();
    EXPECT_EQ(ps::live_simulated_pcs(), 1u);
}

TEST_F(SimMemoryTest, RequestAndWaitLogsKeepTheLatestEntriesAndCountAll) {
    activate_dfu_terminal();
    auto set = std::vector<pp::DeviceInterface>{};
    ASSERT_EQ(pp::get_class_devices(pp::kMakerInterfaceClass, set), 0u);
    ASSERT_EQ(set.size(), 1u);
    pp::Handle handle = pp::kNoHandle;
    ASSERT_EQ(pp::open_device(*set[0].path, handle), 0u);
    pp::UniqueHandle device(handle);
    ASSERT_EQ(pp::winusb_initialize(device.get(), handle), 0u);
    pp::UniqueHandle winusb(handle);
    ASSERT_TRUE(ps::clear_requests(kSerial));
    ps::clear_wait_log();

    const std::size_t extra = 100;
    // getstates is 100 more than the log keeps. With the GETSTATUS that follows, the 101 oldest
    // entries are dropped, and all of them are GETSTATE.
    const std::size_t getstates = ps::kRecentLogEntries + extra;
    for (std::size_t i = 0; i < getstates; ++i) {
        std::uint8_t state = 0;
        pp::UsbSetupPacket setup{0xA1, 5, 0, 0, 1};  // DFU_GETSTATE
        std::uint32_t transferred = 0;
        ASSERT_EQ(pp::winusb_control_transfer(winusb.get(), setup, &state, transferred), 0u);
    }
    std::uint8_t status[6] = {};
    pp::UsbSetupPacket setup{0xA1, 3, 0, 0, 6};  // DFU_GETSTATUS, the latest request
    std::uint32_t transferred = 0;
    ASSERT_EQ(pp::winusb_control_transfer(winusb.get(), setup, status, transferred), 0u);

    ps::TerminalInfo info;
    ASSERT_TRUE(ps::terminal_info(kSerial, info));
    // The kept entries stop at kRecentLogEntries, while the total and the per-operation counts
    // include every request.
    EXPECT_EQ(info.requests.size(), ps::kRecentLogEntries);
    EXPECT_EQ(info.requests_total, getstates + 1);
    EXPECT_EQ(info.request_counts["getstate"], getstates);
    EXPECT_EQ(info.request_counts["getstatus"], 1u);
    ASSERT_FALSE(info.requests.empty());
    EXPECT_EQ(info.requests.back().op, "getstatus") << "the latest entries are kept";
    EXPECT_EQ(info.requests.front().op, "getstate");

    // The first sleep is 7 ms and the others 1 ms. With K entries kept, the total is 7 + (K + 99)
    // = K + 106 ms, and that sum includes the 7 ms wait the log dropped.
    for (std::size_t i = 0; i < ps::kRecentLogEntries + extra; ++i) {
        pp::sleep_ms(i == 0 ? 7 : 1);
    }
    const std::vector<ps::WaitRecord> waits = ps::wait_log();
    EXPECT_EQ(waits.size(), ps::kRecentLogEntries);
    const ps::WaitTotals totals = ps::wait_totals();
    EXPECT_EQ(totals.count, ps::kRecentLogEntries + extra);
    EXPECT_EQ(totals.ms, ps::kRecentLogEntries + extra + 6) << "the dropped first wait counts";

    // Clearing empties the kept entries and also resets the totals and the per-operation counts.
    ASSERT_TRUE(ps::clear_requests(kSerial));
    ps::clear_wait_log();
    ASSERT_TRUE(ps::terminal_info(kSerial, info));
    EXPECT_TRUE(info.requests.empty());
    EXPECT_EQ(info.requests_total, 0u);
    EXPECT_TRUE(info.request_counts.empty());
    EXPECT_EQ(ps::wait_totals().count, 0u);
}

}  // namespace
