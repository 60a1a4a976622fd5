// Whole upgrades through PavoDFUUpgrade.dll itself (linked by its import library, as the
// wizard is) on the simulated PC of a scenario file: the platform DLL loads libpavo_sim.dll
// at run time for PAVO_PLATFORM=sim, and the COM-port terminal answers through the
// simulated ctvelt32.dll. The verdict is read from the simulator's C control API, found in
// the loaded simulator by GetProcAddress: the bytes each terminal received.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "dfu_file.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/notifications.h"
#include "pavo/platform/windows_face.h"
#include "pavo/sim/control.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A call of the simulator's control API, from the simulator the platform DLL loaded.
template <typename Fn>
Fn control_call(const char* name) {
    HMODULE simulator = GetModuleHandleW(L"libpavo_sim.dll");
    if (simulator == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(simulator, name)));
}

// What terminal `index` received in its last download.
Bytes received_by(std::size_t index) {
    auto received =
        control_call<decltype(&pavo_sim_terminal_received)>("pavo_sim_terminal_received");
    if (received == nullptr) {
        ADD_FAILURE() << "the simulator's control API is not in the process";
        return {};
    }
    Bytes bytes(received(index, nullptr, 0));
    received(index, bytes.data(), bytes.size());
    return bytes;
}

// Every device notice goes to the library, as the wizard forwards them.
void forward(void*, std::uint32_t event_type, const PavoDeviceBroadcastHeader* data) {
    ConfigurationChange(event_type, data);
}

struct Status {
    std::int32_t uploaded = 0;
    std::int32_t percent = 0;
    std::int32_t phase = 0;
    std::int32_t code = 0;
};

Status status_now() {
    Status s;
    EXPECT_EQ(GetUpgradeStatus(&s.uploaded, &s.percent, &s.phase, &s.code), 0u);
    return s;
}

class DllUpgrade : public ::testing::Test {
  protected:
    void SetUp() override {
        for (std::string_view guid :
             {pavo::platform::kMakerInterfaceClass, pavo::platform::kSmartCardReaderInterfaceClass,
              pavo::platform::kUsbDeviceInterfaceClass}) {
            pavo::platform::Handle registration = pavo::platform::kNoHandle;
            ASSERT_EQ(
                pavo::platform::register_device_notifications(guid, forward, nullptr, registration),
                0u);
            registrations_.push_back(registration);
        }
    }
    void TearDown() override {
        for (pavo::platform::Handle registration : registrations_) {
            pavo::platform::close_handle(registration);
        }
    }

  private:
    std::vector<pavo::platform::Handle> registrations_;
};

TEST_F(DllUpgrade, EachTerminalGetsThePayloadAndTheRunEndsFinished) {
    struct Case {
        const char* serial;
        std::size_t index;  // in the scenario
        bool backup;
    } cases[] = {
        {"ABCD1234EFGH5678", 0, true},   // the maker's driver, PIN after two notices
        {"1A2B3C4D5E6F7081", 1, false},  // COM port 3 through the simulated ctvelt32.dll
    };
    const std::filesystem::path backup_file =
        std::filesystem::temp_directory_path() /
        ("pavo-dll-upgrade-" + std::to_string(GetCurrentProcessId()) + ".bak");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        Bytes image = pavo_test::independent_dfu_file(20000);
        PpuMember member{};
        member.kind = PPU_KIND_FILE;
        member.data = image.data();
        member.size = static_cast<std::uint32_t>(image.size());
        const std::string backup = backup_file.string();
        ASSERT_EQ(
            PavoDeviceFirmwareUpgrade(c.serial, 16, &member, c.backup ? backup.c_str() : nullptr),
            0u);

        // A guard against a run that never ends, not a measure of speed.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        Status end = status_now();
        while (!PAVO_STATUS_IS_FINAL(end.phase, end.code) &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            end = status_now();
        }
        EXPECT_EQ(end.code, 0);
        EXPECT_EQ(end.phase, PHASE_FINISHED);
        EXPECT_EQ(end.percent, 100);
        EXPECT_EQ(received_by(c.index), Bytes(image.begin(), image.end() - 16))
            << "the terminal must get the payload only";
        if (c.backup) {
            // The old flash (5000 bytes) and its 16-byte suffix.
            EXPECT_EQ(end.uploaded, 5000);
            std::error_code error;
            EXPECT_EQ(std::filesystem::file_size(backup_file, error), 5016u) << error.message();
            std::filesystem::remove(backup_file, error);
        }
    }
}

}  // namespace
