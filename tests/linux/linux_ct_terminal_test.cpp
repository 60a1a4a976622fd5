// Terminals in application mode on Linux, found by the library's ListVELTDevices through the
// CT-API library: one whose USB device has a tty (a COM-port terminal) and one whose USB
// device has a network interface (a LAN terminal), both on umockdev's mocked sysfs.
//
// The CT-API library is the build's simulated libctvelt32.so. Its terminals normally live in
// the simulated PC, which answers only while the simulator is the platform backend; here the
// backend is the Linux one, so the test hands the library a small terminal of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>
#include <umockdev.h>

#include <cstring>
#include <string>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "ct_host.h"
#include "interface/library_state.h"
#include "linux_backend.h"
#include "notice_log.h"
#include "pavo/platform/backend.h"
#include "pavo/platform/ctapi.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/handles.h"

namespace {

using namespace pavo;

constexpr const char* kComSerial = "1A2B3C4D5E6F7081";
constexpr const char* kLanSerial = "90A1B2C3D4E5F607";

// ---- the terminal behind the simulated CT-API library ----

struct TestTerminal {
    std::uint16_t port = 1;
    bool open = false;
    std::vector<std::uint16_t> init_ports;  // every port CT_init was asked for
};
TestTerminal g_terminal;

std::vector<std::uint8_t> string_descriptor(std::string_view text) {
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

std::int8_t terminal_init(std::uint16_t, std::uint16_t pn) {
    g_terminal.init_ports.push_back(pn);
    if (pn != g_terminal.port || g_terminal.open) {
        return PAVO_CT_ERR_TRANS;
    }
    g_terminal.open = true;
    return PAVO_CT_OK;
}

std::int8_t terminal_data(std::uint16_t, std::uint8_t* dad, std::uint8_t* sad, std::uint16_t lenc,
                          const std::uint8_t* command, std::uint16_t* lenr,
                          std::uint8_t* response) {
    if (!g_terminal.open || *dad != 1 || *sad != 2) {
        return PAVO_CT_ERR_INVALID;
    }
    std::vector<std::uint8_t> reply;
    if (lenc == 5 && command[0] == 0x20 && command[1] == 0x71 && command[3] == 3) {
        reply = string_descriptor(kComSerial);
    } else if (lenc == 5 && command[0] == 0x20 && command[1] == 0x71 && command[3] == 2) {
        reply = string_descriptor("VELT 510 vita");
    }
    if (reply.empty()) {
        reply = {0x6D, 0x00};
    } else {
        reply.insert(reply.end(), {0x90, 0x00});
    }
    if (reply.size() > *lenr) {
        return PAVO_CT_ERR_MEMORY;
    }
    std::memcpy(response, reply.data(), reply.size());
    *lenr = static_cast<std::uint16_t>(reply.size());
    *dad = 2;
    *sad = 1;
    return PAVO_CT_OK;
}

std::int8_t terminal_close(std::uint16_t) {
    g_terminal.open = false;
    return PAVO_CT_OK;
}

std::int8_t terminal_set_tcp_parms(std::uint16_t, const std::uint8_t*, size_t) {
    return PAVO_CT_OK;
}

const PavoSimCtHost kTerminalHost = {sizeof(PavoSimCtHost), terminal_init, terminal_data,
                                     terminal_close, terminal_set_tcp_parms};

// ---- the mocked sysfs ----

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char digits[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

// An application-mode terminal at port `port` of bus 1: device, one interface, and
// `child` (a record of the tty or network interface, with its path after the interface).
std::string usb_terminal(int port, const char* serial, const std::string& child,
                         const std::string& product = "VELT 510 vita") {
    // Device descriptor (VID 2F3A, PID 1302, bcdDevice 0203) and a configuration with one
    // communications interface.
    std::vector<std::uint8_t> descriptors = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x3A,
                                             0x2F, 0x02, 0x13, 0x03, 0x02, 0x01, 0x02, 0x03, 0x01,
                                             0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                                             0x09, 0x04, 0x00, 0x00, 0x00, 0x02, 0x02, 0x01, 0x00};
    std::string device = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
    std::string number = std::to_string(port + 1);
    char devnum[16];
    std::snprintf(devnum, sizeof devnum, "%03d", port + 1);
    return "P: " + device + "\nN: bus/usb/001/" + devnum + "=" + hex(descriptors) +
           "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/001/" + devnum +
           "\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=" + devnum +
           "\nA: busnum=1\\n\nA: devnum=" + number +
           "\\n\nA: speed=12\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n"
           "A: idVendor=2f3a\\n\nA: idProduct=1302\\n\nA: bcdDevice=0203\\n\nA: serial=" +
           serial + "\\n\nA: product=" + product + "\\n\nH: descriptors=" + hex(descriptors) +
           "\n\nP: " + device + "/1-" + std::to_string(port) +
           ":1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceClass=02\\n\n\n"
           "P: " +
           device + "/1-" + std::to_string(port) + ":1.0/" + child;
}

std::string tty_child(const char* name) {
    return std::string("tty/") + name + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + name +
           "\nA: dev=166:0\\n\n";
}

std::string net_child(const char* name, unsigned index) {
    return std::string("net/") + name + "\nE: SUBSYSTEM=net\nE: INTERFACE=" + name +
           "\nE: IFINDEX=" + std::to_string(index) + "\nA: ifindex=" + std::to_string(index) +
           "\\n\n";
}

struct Lists {
    std::vector<std::string> products;
    std::vector<std::string> serials;
};

std::vector<std::string> entries(const std::vector<char>& buffer) {
    std::vector<std::string> list;
    for (std::size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
        list.emplace_back(&buffer[at]);
        at += list.back().size() + 1;
    }
    return list;
}

Lists list_devices() {
    std::uint32_t product_size = 0;
    std::uint32_t serial_size = 0;
    EXPECT_EQ(ListVELTDevices(nullptr, &product_size, nullptr, &serial_size), 0u);
    std::vector<char> products(product_size, '\0');
    std::vector<char> serials(serial_size, '\0');
    EXPECT_EQ(ListVELTDevices(products.data(), &product_size, serials.data(), &serial_size), 0u);
    return {entries(products), entries(serials)};
}

std::string property(const platform::DeviceInterface& entry, platform::DeviceProperty which) {
    return entry.properties[static_cast<int>(which)].value_or("<absent>");
}

class LinuxCtTerminalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testbed_ = umockdev_testbed_new();
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
        std::string why;
        auto backend = linuxusb::make_backend(why);
        ASSERT_NE(backend, nullptr) << why;
        platform::set_backend(std::move(backend));
        // The platform loads the CT-API library once; the test's terminal goes behind it.
        setenv("PAVO_CTAPI_LIBRARY", PAVO_SIM_CTAPI_FILE, 1);
        ASSERT_NE(platform::ctapi(), nullptr) << PAVO_SIM_CTAPI_FILE;
        void* library = dlopen(PAVO_SIM_CTAPI_FILE, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(library, nullptr);
        auto attach =
            reinterpret_cast<PavoSimCtAttachFn>(dlsym(library, PAVO_SIM_CTAPI_ATTACH_SYMBOL));
        ASSERT_NE(attach, nullptr);
        attach(&kTerminalHost);
        dlclose(library);
        g_terminal = TestTerminal{};
        library::library_attach();
    }
    void TearDown() override {
        library::library_detach();
        unsetenv("PAVO_CT_TTY_PORTS");
        unsetenv("PAVO_LINUX_ROOT");
        EXPECT_FALSE(g_terminal.open) << "a CT-API channel was left open";
        EXPECT_EQ(platform::open_handle_count(), 0u) << "a handle was left open";
        g_object_unref(testbed_);
    }

    void add(const std::string& record) {
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, record.c_str(), &error))
            << (error != nullptr ? error->message : "");
    }

    UMockdevTestbed* testbed_ = nullptr;
};

TEST_F(LinuxCtTerminalTest, ATerminalOnATtyIsListedThroughItsComPort) {
    add(usb_terminal(1, kComSerial, tty_child("ttyACM0")));

    std::vector<platform::DeviceInterface> usb;
    ASSERT_EQ(platform::get_class_devices(platform::kUsbDeviceInterfaceClass, usb), 0u);
    ASSERT_EQ(usb.size(), 1u);
    EXPECT_EQ(property(usb[0], platform::DeviceProperty::friendly_name), "VELT 510 vita (COM1)");
    EXPECT_EQ(property(usb[0], platform::DeviceProperty::device_desc), "VELT 510 vita");
    std::vector<platform::DeviceInterface> maker;
    ASSERT_EQ(platform::get_class_devices(platform::kMakerInterfaceClass, maker), 0u);
    EXPECT_TRUE(maker.empty()) << "an application-mode terminal has no DFU interface";

    Lists lists = list_devices();
    EXPECT_EQ(lists.serials, std::vector<std::string>{kComSerial});
    EXPECT_EQ(lists.products, std::vector<std::string>{"VELT 510 vita"});
    EXPECT_EQ(g_terminal.init_ports, (std::vector<std::uint16_t>{1, 1}));

    // Another CT-API library numbers its ports otherwise: the setting follows it.
    setenv("PAVO_CT_TTY_PORTS", "ttyACM=7", 1);
    g_terminal = TestTerminal{7, false, {}};
    lists = list_devices();
    EXPECT_EQ(lists.serials, std::vector<std::string>{kComSerial});
    EXPECT_EQ(g_terminal.init_ports, (std::vector<std::uint16_t>{7, 7}));
}

TEST_F(LinuxCtTerminalTest, TwoTerminalsOnOnePortAreNeitherReached) {
    // With ttyACM and ttyUSB sharing port numbers, ttyACM1 and ttyUSB0 would both be port 2.
    setenv("PAVO_CT_TTY_PORTS", "ttyACM=1,ttyUSB=2", 1);
    add(usb_terminal(1, kComSerial, tty_child("ttyACM1")));
    // A product text with "com" and a number must not pass for a port either.
    add(usb_terminal(2, "2B3C4D5E6F708192", tty_child("ttyUSB0"), "VELT Comfort 500"));
    g_terminal = TestTerminal{2, false, {}};

    std::vector<platform::DeviceInterface> usb;
    ASSERT_EQ(platform::get_class_devices(platform::kUsbDeviceInterfaceClass, usb), 0u);
    ASSERT_EQ(usb.size(), 2u);
    for (const auto& entry : usb) {
        EXPECT_EQ(property(entry, platform::DeviceProperty::friendly_name), "<absent>");
    }
    EXPECT_TRUE(list_devices().serials.empty());
    EXPECT_TRUE(g_terminal.init_ports.empty());
}

TEST_F(LinuxCtTerminalTest, ATerminalOnANetworkInterfaceIsListedAsALanTerminal) {
    // The mocked interface stands for this PC's loopback interface, whose address the
    // registry answers come from (127.0.0.1, so the terminal would be 127.0.0.2).
    unsigned loopback = if_nametoindex("lo");
    if (loopback == 0 || loopback > 9999) {
        GTEST_SKIP() << "this PC has no loopback interface";
    }
    // No lease files: the loopback's address counts as a static one.
    setenv("PAVO_LINUX_ROOT", (::testing::TempDir() + "pavo-no-leases").c_str(), 1);
    add(usb_terminal(3, kLanSerial, net_child("usb0", loopback)));

    std::vector<platform::DeviceInterface> usb;
    ASSERT_EQ(platform::get_class_devices(platform::kUsbDeviceInterfaceClass, usb), 0u);
    ASSERT_EQ(usb.size(), 1u);
    char driver[48];
    std::snprintf(driver, sizeof driver, "{4d36e972-e325-11ce-bfc1-08002be10318}\\%04u", loopback);
    EXPECT_EQ(property(usb[0], platform::DeviceProperty::driver), driver);

    Lists lists = list_devices();
    EXPECT_EQ(lists.serials, std::vector<std::string>{"90a1b2c3d4e5f607"});
    EXPECT_EQ(lists.products, std::vector<std::string>{"VELT 510 vita"});
    EXPECT_TRUE(g_terminal.init_ports.empty()) << "a LAN terminal is listed without a channel";
}

// The tty comes up after the USB device: a list filled at the device's own arrival misses
// the terminal, so the tty's arrival is announced as the terminal's once more.
TEST_F(LinuxCtTerminalTest, ATtyArrivingLaterIsAnnouncedAsTheTerminalArriving) {
    const std::string device = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    add(usb_terminal(1, kComSerial, tty_child("ttyACM0")));
    std::vector<platform::DeviceInterface> usb;
    ASSERT_EQ(platform::get_class_devices(platform::kUsbDeviceInterfaceClass, usb), 0u);
    ASSERT_EQ(usb.size(), 1u);
    ASSERT_TRUE(usb[0].path);
    const std::string path = *usb[0].path;

    testing_support::NoticeLog log;
    ASSERT_TRUE(log.listen(platform::kUsbDeviceInterfaceClass));
    umockdev_testbed_uevent(testbed_, (device + "/1-1:1.0/tty/ttyACM0").c_str(), "add");
    // The tty's removal says nothing: the device's own removal follows and is announced.
    umockdev_testbed_uevent(testbed_, (device + "/1-1:1.0/tty/ttyACM0").c_str(), "remove");
    umockdev_testbed_uevent(testbed_, device.c_str(), "remove");

    const auto notices = log.wait_for(2);
    using Notice = testing_support::NoticeLog::Notice;
    EXPECT_EQ(notices, (std::vector<Notice>{{PAVO_DBT_DEVICEARRIVAL, path},
                                            {PAVO_DBT_DEVICEREMOVECOMPLETE, path}}));
}

}  // namespace
