// The Linux backend's own calls against the simulated terminal on the mocked USB bus: what
// discovery shows, how a terminal is opened and driven, and the notices a re-enumeration
// sends.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "linux_backend.h"
#include "mock_usb_bus.h"
#include "notice_log.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/notifications.h"
#include "pavo/platform/winusb.h"

namespace {

using namespace pavo;
using platform::DeviceProperty;

constexpr const char* kSerial = "LNXBKD0000000001";
constexpr const char* kDfuPath =
    "\\\\?\\usb#vid_2f3a&pid_df55#LNXBKD0000000001#{3f9c61d2-7a45-4e1b-9d08-52c4e7a1b36f}";

// In DFU mode, manifested already would not matter: a reset of a terminal in dfuIDLE makes
// it leave the bus and come back in DFU mode, a re-enumeration with a new device number.
constexpr const char* kScenario = R"({
  "format": 1, "time_scale": 0.01,
  "terminals": [{
    "road": "winusb", "serial": "LNXBKD0000000001", "mode": "dfu",
    "product": "VELT 510 vita", "bcd_device": "0x0204",
    "dfu": {"product": "DFU PID_1302", "attributes": "0x0B"}
  }]
})";

std::string property(const platform::DeviceInterface& entry, DeviceProperty which) {
    return entry.properties[static_cast<int>(which)].value_or("<absent>");
}

class LinuxBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        bus_ = mockusb::MockUsbBus::create(kScenario, error);
        ASSERT_NE(bus_, nullptr) << error;
        // Each mocked bus is a PC of its own, whose udev events reach only the sockets opened
        // while it exists: a backend kept from an earlier bus would never hear of a change.
        auto backend = linuxusb::make_backend(error);
        ASSERT_NE(backend, nullptr) << error;
        platform::set_backend(std::move(backend));
    }
    void TearDown() override {
        bus_.reset();
        EXPECT_EQ(platform::open_handle_count(), 0u) << "a handle was left open";
    }

    std::unique_ptr<mockusb::MockUsbBus> bus_;
};

TEST_F(LinuxBackendTest, ShowsADfuModeTerminalAsTheLibraryExpectsIt) {
    std::vector<platform::DeviceInterface> maker;
    ASSERT_EQ(platform::get_class_devices(platform::kMakerInterfaceClass, maker), 0u);
    ASSERT_EQ(maker.size(), 1u);
    EXPECT_EQ(maker[0].path.value_or(""), kDfuPath);
    EXPECT_EQ(property(maker[0], DeviceProperty::hardware_id),
              std::string("USB\\VID_2F3A&PID_DF55&REV_0204\0USB\\VID_2F3A&PID_DF55", 52));
    EXPECT_EQ(property(maker[0], DeviceProperty::class_guid), platform::kWinUsbSetupClass);
    EXPECT_EQ(property(maker[0], DeviceProperty::friendly_name), "DFU PID_1302");
    EXPECT_EQ(property(maker[0], DeviceProperty::driver).rfind(platform::kWinUsbSetupClass, 0), 0u);

    std::vector<platform::DeviceInterface> usb;
    ASSERT_EQ(platform::get_class_devices(platform::kUsbDeviceInterfaceClass, usb), 0u);
    ASSERT_EQ(usb.size(), 1u);
    EXPECT_NE(usb[0].path.value_or("").find("vid_2f3a&pid_df55#LNXBKD0000000001#"),
              std::string::npos);

    // No maker's driver on Linux: nothing shows as a smart-card reader.
    std::vector<platform::DeviceInterface> readers;
    ASSERT_EQ(platform::get_class_devices(platform::kSmartCardReaderInterfaceClass, readers), 0u);
    EXPECT_TRUE(readers.empty());
}

TEST_F(LinuxBackendTest, DrivesTheTerminalOverItsDefaultPipe) {
    platform::UniqueHandle device;
    {
        platform::Handle raw = platform::kNoHandle;
        ASSERT_EQ(platform::open_device(kDfuPath, raw), 0u);
        device = platform::UniqueHandle(raw);
    }
    platform::Handle second = platform::kNoHandle;
    EXPECT_EQ(platform::open_device(kDfuPath, second), PAVO_ERROR_SHARING_VIOLATION);

    std::uint32_t returned = 0;
    std::uint8_t out[2] = {};
    EXPECT_EQ(platform::device_io_control(device.get(), 0x222004, nullptr, 0, out, 2, returned), 1u)
        << "driver requests must fail as on a WinUSB device";

    platform::UniqueHandle winusb;
    {
        platform::Handle raw = platform::kNoHandle;
        ASSERT_EQ(platform::winusb_initialize(device.get(), raw), 0u);
        winusb = platform::UniqueHandle(raw);
    }
    std::uint8_t descriptor[18] = {};
    ASSERT_EQ(platform::winusb_get_descriptor(winusb.get(), 1, 0, 0, descriptor, 18, returned), 0u);
    EXPECT_EQ(returned, 18u);
    EXPECT_EQ(descriptor[8] | (descriptor[9] << 8), 0x2F3A);
    EXPECT_EQ(descriptor[10] | (descriptor[11] << 8), 0xDF55);

    // DFU_GETSTATUS: dfuIDLE, OK.
    platform::UsbSetupPacket getstatus{0xA1, 3, 0, 0, 6};
    std::uint8_t status[6] = {};
    ASSERT_EQ(platform::winusb_control_transfer(winusb.get(), getstatus, status, returned), 0u);
    EXPECT_EQ(returned, 6u);
    EXPECT_EQ(status[0], 0);
    EXPECT_EQ(status[4], 2);

    // DFU_CLRSTATUS outside dfuERROR is a protocol error: the terminal stalls, the caller
    // sees ERROR_GEN_FAILURE and the terminal reports dfuERROR afterwards.
    platform::UsbSetupPacket clrstatus{0x21, 4, 0, 0, 0};
    EXPECT_EQ(platform::winusb_control_transfer(winusb.get(), clrstatus, nullptr, returned),
              PAVO_ERROR_GEN_FAILURE);
    ASSERT_EQ(platform::winusb_control_transfer(winusb.get(), getstatus, status, returned), 0u);
    EXPECT_EQ(status[4], 10);
}

TEST_F(LinuxBackendTest, AResetIsSeenAsRemovalAndArrival) {
    testing_support::NoticeLog log;
    ASSERT_TRUE(log.listen(platform::kMakerInterfaceClass));
    {
        platform::UniqueHandle device;
        platform::UniqueHandle winusb;
        platform::Handle raw = platform::kNoHandle;
        ASSERT_EQ(platform::open_device(kDfuPath, raw), 0u);
        device = platform::UniqueHandle(raw);
        ASSERT_EQ(platform::winusb_initialize(device.get(), raw), 0u);
        winusb = platform::UniqueHandle(raw);
        EXPECT_EQ(platform::winusb_reset_device(winusb.get()), 0u);
    }
    ASSERT_TRUE(bus_->wait_for_appearance(kSerial, 2, 30000));
    const auto notices = log.wait_for(2);
    using Notice = testing_support::NoticeLog::Notice;
    EXPECT_EQ(notices, (std::vector<Notice>{{PAVO_DBT_DEVICEREMOVECOMPLETE, kDfuPath},
                                            {PAVO_DBT_DEVICEARRIVAL, kDfuPath}}));
}

// An open goes to the device the latest search found behind the path, read again: after a
// re-enumeration the same path is a new device node.
TEST_F(LinuxBackendTest, OpensThePathsDeviceAsItIsNowAfterAReEnumeration) {
    std::vector<platform::DeviceInterface> maker;
    ASSERT_EQ(platform::get_class_devices(platform::kMakerInterfaceClass, maker), 0u);
    ASSERT_EQ(maker.size(), 1u);
    const std::string node_before = bus_->device_node(kSerial);
    {
        platform::UniqueHandle device;
        platform::UniqueHandle winusb;
        platform::Handle raw = platform::kNoHandle;
        ASSERT_EQ(platform::open_device(*maker[0].path, raw), 0u);
        device = platform::UniqueHandle(raw);
        ASSERT_EQ(platform::winusb_initialize(device.get(), raw), 0u);
        winusb = platform::UniqueHandle(raw);
        EXPECT_EQ(platform::winusb_reset_device(winusb.get()), 0u);
    }
    ASSERT_TRUE(bus_->wait_for_appearance(kSerial, 2, 30000));
    ASSERT_NE(bus_->device_node(kSerial), node_before);

    platform::Handle raw = platform::kNoHandle;
    ASSERT_EQ(platform::open_device(*maker[0].path, raw), 0u);
    platform::UniqueHandle device(raw);
    platform::Handle winusb = platform::kNoHandle;
    ASSERT_EQ(platform::winusb_initialize(device.get(), winusb), 0u);
    platform::UniqueHandle winusb_owner(winusb);
    std::uint8_t descriptor[18] = {};
    std::uint32_t returned = 0;
    ASSERT_EQ(platform::winusb_get_descriptor(winusb, 1, 0, 0, descriptor, 18, returned), 0u);
    EXPECT_EQ(returned, 18u);
}

// One walk of the bus answers the questions that follow it only while the bus stays as the
// walk saw it: a terminal unplugged after a listing is neither listed nor opened again, and
// one plugged in is listed at the next listing and opened at its new device node.
TEST_F(LinuxBackendTest, AWalkDoesNotOutliveTheTerminalsItSaw) {
    auto listed = [] {
        std::vector<platform::DeviceInterface> set;
        EXPECT_EQ(platform::get_class_devices(platform::kMakerInterfaceClass, set), 0u);
        std::vector<std::string> paths;
        for (const platform::DeviceInterface& entry : set) {
            paths.push_back(entry.path.value_or(""));
        }
        return paths;
    };
    auto opens = [] {
        platform::Handle raw = platform::kNoHandle;
        platform::Error error = platform::open_device(kDfuPath, raw);
        if (error == PAVO_ERROR_SUCCESS) {
            platform::close_handle(raw);
        }
        return error;
    };
    ASSERT_EQ(listed(), std::vector<std::string>{kDfuPath});
    ASSERT_EQ(opens(), PAVO_ERROR_SUCCESS);
    const std::string node_before = bus_->device_node(kSerial);

    // Listed first: an open that finds the node gone walks the bus again by itself.
    ASSERT_TRUE(bus_->unplug(kSerial));
    EXPECT_EQ(listed(), std::vector<std::string>{});
    EXPECT_EQ(opens(), PAVO_ERROR_FILE_NOT_FOUND);

    ASSERT_TRUE(bus_->plug(kSerial));
    ASSERT_TRUE(bus_->wait_for_appearance(kSerial, 2, 30000));
    EXPECT_NE(bus_->device_node(kSerial), node_before);
    EXPECT_EQ(listed(), std::vector<std::string>{kDfuPath});
    EXPECT_EQ(opens(), PAVO_ERROR_SUCCESS);
}

// A path no search of this backend handed out, in another letter case, still opens.
TEST_F(LinuxBackendTest, OpensAPathNoSearchHandedOut) {
    std::string error;
    auto fresh = linuxusb::make_backend(error);
    ASSERT_NE(fresh, nullptr) << error;
    platform::set_backend(std::move(fresh));
    std::string upper = kDfuPath;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    platform::Handle raw = platform::kNoHandle;
    ASSERT_EQ(platform::open_device(upper, raw), 0u);
    platform::close_handle(raw);
    EXPECT_EQ(platform::open_device("\\\\?\\usb#vid_2f3a&pid_df55#NOBODY#{x}", raw),
              PAVO_ERROR_FILE_NOT_FOUND);
}

}  // namespace
