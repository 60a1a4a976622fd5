// The library on the Linux backend, through real libusb and libudev, against the simulated
// terminal on the mocked USB bus: a whole download with a backup must end exactly as the
// same run on the simulator backend does – same status, same bytes in the terminal, same
// backup file, same DFU requests in the same order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "dfu/dfu_file.h"
#include "dfu/upgrade.h"
#include "interface/library_state.h"
#include "linux_backend.h"
#include "mock_usb_bus.h"
#include "pavo/platform/backend.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/notifications.h"
#include "pavo/sim/sim.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace pavo;

constexpr const char* kSerial = "LNXUPG0000000001";

// A terminal in DFU mode without manifestation tolerance: after the download it restarts by
// itself, leaving the bus and coming back in application mode.
constexpr const char* kScenario = R"({
  "format": 1, "time_scale": 0.01,
  "terminals": [{
    "road": "winusb", "serial": "LNXUPG0000000001", "mode": "dfu",
    "product": "VELT 510 vita", "product_id": "0x1302", "flash_size": 5000,
    "dfu": {"product": "DFU PID_1302", "attributes": "0x0B", "transfer_size": 1024}
  }]
})";

// A firmware image for product 0x1302: a legacy header (first byte 0x05) and a DFU suffix.
Bytes make_image(std::size_t payload_size) {
    Bytes image(payload_size + 16);
    for (std::size_t i = 0; i < payload_size; ++i) {
        image[i] = static_cast<std::uint8_t>((i * 13 + 5) & 0xFF);
    }
    image[0] = 0x05;
    const std::uint8_t fields[12] = {0x01, 0x05, 0x02, 0x13, 0x3A, 0x2F,
                                     0x10, 0x01, 'U',  'F',  'D',  16};
    std::copy(std::begin(fields), std::end(fields),
              image.begin() + static_cast<long>(payload_size));
    std::uint32_t crc = dfu::crc_update(dfu::kCrcPreset, image.data(), payload_size + 12);
    for (std::size_t i = 0; i < 4; ++i) {
        image[payload_size + 12 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    return image;
}

void forward(void*, std::uint32_t event_type, const PavoDeviceBroadcastHeader* data) {
    ConfigurationChange(event_type, data);
}

struct Outcome {
    std::int32_t uploaded = 0;
    std::int32_t percent = 0;
    std::int32_t phase = 0;
    std::int32_t code = 0;
    Bytes received;
    Bytes flash;
    Bytes backup;
    // The DFU class requests the terminal saw, with their lengths: the protocol itself.
    std::vector<std::string> dfu_requests;
};

std::vector<std::string> dfu_requests(const sim::TerminalInfo& info) {
    std::vector<std::string> result;
    for (const sim::RequestInfo& request : info.requests) {
        if (request.setup.bmRequestType == 0x21 || request.setup.bmRequestType == 0xA1) {
            result.push_back(request.op + "/" + std::to_string(request.length));
        }
    }
    return result;
}

// One whole run with the wizard's stand-in forwarding every notice, as the wizard does.
void run_download(const fs::path& backup, Outcome& outcome) {
    std::vector<platform::Handle> registrations;
    for (std::string_view guid :
         {platform::kMakerInterfaceClass, platform::kSmartCardReaderInterfaceClass,
          platform::kUsbDeviceInterfaceClass}) {
        platform::Handle registration = platform::kNoHandle;
        ASSERT_EQ(platform::register_device_notifications(guid, forward, nullptr, registration),
                  0u);
        registrations.push_back(registration);
    }
    Bytes image = make_image(20000);
    PpuMember member{};
    member.kind = PPU_KIND_FILE;
    member.data = image.data();
    member.size = static_cast<std::uint32_t>(image.size());
    std::string backup_path = backup.string();
    ASSERT_EQ(PavoDeviceFirmwareUpgrade(kSerial, 16, &member, backup_path.c_str()), 0u);

    // A guard against a run that never ends, not a measure of speed.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    GetUpgradeStatus(&outcome.uploaded, &outcome.percent, &outcome.phase, &outcome.code);
    while (!PAVO_STATUS_IS_FINAL(outcome.phase, outcome.code) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        GetUpgradeStatus(&outcome.uploaded, &outcome.percent, &outcome.phase, &outcome.code);
    }
    EXPECT_TRUE(dfu::wait_for_workers(std::chrono::seconds(30)));
    GetUpgradeStatus(&outcome.uploaded, &outcome.percent, &outcome.phase, &outcome.code);
    for (platform::Handle registration : registrations) {
        platform::close_handle(registration);
    }
    std::ifstream in(backup, std::ios::binary);
    outcome.backup.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.phase, PHASE_FINISHED);
}

TEST(LinuxBackendUpgrade, DownloadWithBackupEndsAsOnTheSimulator) {
    fs::path directory = fs::temp_directory_path() / ("pavo-linux-" + std::to_string(getpid()));
    fs::create_directories(directory);
    library::library_attach();

    Outcome on_linux;
    {
        std::string error;
        auto bus = mockusb::MockUsbBus::create(kScenario, error);
        ASSERT_NE(bus, nullptr) << error;
        ASSERT_STREQ(platform::backend()->name(), "linux") << "run with PAVO_PLATFORM=linux";
        sim::TerminalInfo before;
        ASSERT_TRUE(bus->terminal_info(kSerial, before));
        const Bytes old_flash = before.flash;

        run_download(directory / "linux.bak", on_linux);
        // The terminal restarted into application mode: it left the bus and came back.
        EXPECT_TRUE(bus->wait_for_appearance(kSerial, 2, 30000));
        sim::TerminalInfo after;
        ASSERT_TRUE(bus->terminal_info(kSerial, after));
        on_linux.received = after.received;
        on_linux.flash = after.flash;
        on_linux.dfu_requests = dfu_requests(after);
        EXPECT_FALSE(after.in_dfu);

        ASSERT_EQ(on_linux.backup.size(), old_flash.size() + 16);
        EXPECT_TRUE(std::equal(old_flash.begin(), old_flash.end(), on_linux.backup.begin()));
        Bytes payload = make_image(20000);
        payload.resize(payload.size() - 16);
        EXPECT_EQ(on_linux.received, payload);
        EXPECT_EQ(on_linux.flash, payload);
        // The blocks really went through libusb: 19 full blocks, the short last one, and
        // the empty block that starts manifestation.
        EXPECT_EQ(
            std::count(on_linux.dfu_requests.begin(), on_linux.dfu_requests.end(), "dnload/1024"),
            19);
        EXPECT_EQ(
            std::count(on_linux.dfu_requests.begin(), on_linux.dfu_requests.end(), "dnload/544"),
            1);
        EXPECT_EQ(
            std::count(on_linux.dfu_requests.begin(), on_linux.dfu_requests.end(), "dnload/0"), 1);
    }

    Outcome on_sim;
    {
        std::string error;
        ASSERT_TRUE(sim::activate_scenario_text(kScenario, &error)) << error;
        run_download(directory / "sim.bak", on_sim);
        sim::TerminalInfo after;
        ASSERT_TRUE(sim::terminal_info(kSerial, after));
        on_sim.received = after.received;
        on_sim.flash = after.flash;
        on_sim.dfu_requests = dfu_requests(after);
    }

    EXPECT_EQ(on_linux.code, on_sim.code);
    EXPECT_EQ(on_linux.phase, on_sim.phase);
    EXPECT_EQ(on_linux.percent, on_sim.percent);
    EXPECT_EQ(on_linux.uploaded, on_sim.uploaded);
    EXPECT_EQ(on_linux.received, on_sim.received);
    EXPECT_EQ(on_linux.flash, on_sim.flash);
    EXPECT_EQ(on_linux.backup, on_sim.backup);
    EXPECT_EQ(on_linux.dfu_requests, on_sim.dfu_requests);

    library::library_detach();
    EXPECT_EQ(platform::open_handle_count(), 0u) << "a handle was left open";
    fs::remove_all(directory);
}

}  // namespace

namespace {

// Neither tolerant nor detaching by itself: only a USB reset ends manifestation, and on
// Linux the backend really resets the device.
TEST(LinuxBackendUpgrade, ManifestationResetRestartsTheTerminal) {
    std::string scenario = kScenario;
    scenario.replace(scenario.find("\"0x0B\""), 6, "\"0x03\"");
    fs::path directory =
        fs::temp_directory_path() / ("pavo-linux-reset-" + std::to_string(getpid()));
    fs::create_directories(directory);
    library::library_attach();
    {
        std::string error;
        auto bus = mockusb::MockUsbBus::create(scenario, error);
        ASSERT_NE(bus, nullptr) << error;
        // An earlier test may have switched this process to the simulator, or left a backend
        // that listens to the earlier bus's udev events: each mocked bus is a PC of its own.
        auto backend = linuxusb::make_backend(error);
        ASSERT_NE(backend, nullptr) << error;
        platform::set_backend(std::move(backend));
        Outcome outcome;
        run_download(directory / "old.bak", outcome);
        EXPECT_TRUE(bus->wait_for_appearance(kSerial, 2, 30000))
            << "without the reset the terminal waits in dfuMANIFEST-WAIT-RESET for ever";
        sim::TerminalInfo after;
        ASSERT_TRUE(bus->terminal_info(kSerial, after));
        EXPECT_FALSE(after.in_dfu);
        Bytes payload = make_image(20000);
        payload.resize(payload.size() - 16);
        EXPECT_EQ(after.flash, payload);

        // Back in application mode it is only a USB device: no maker's driver on Linux.
        std::vector<platform::DeviceInterface> maker;
        ASSERT_EQ(platform::get_class_devices(platform::kMakerInterfaceClass, maker), 0u);
        EXPECT_TRUE(maker.empty());
        std::vector<platform::DeviceInterface> usb;
        ASSERT_EQ(platform::get_class_devices(platform::kUsbDeviceInterfaceClass, usb), 0u);
        ASSERT_EQ(usb.size(), 1u);
        EXPECT_NE(usb[0].path.value_or("").find("vid_2f3a&pid_1302#"), std::string::npos);
    }
    library::library_detach();
    EXPECT_EQ(platform::open_handle_count(), 0u) << "a handle was left open";
    fs::remove_all(directory);
}

}  // namespace
