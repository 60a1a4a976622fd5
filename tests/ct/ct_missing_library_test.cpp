// Without a usable CT-API library (missing file, or a call missing) the card-terminal roads
// find nothing and nothing crashes; the rest of the PC stays reachable.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ct_test_support.h"
#include "interface/library_state.h"
#include "pavo/platform/ctapi.h"
#include "pavo/platform/devices.h"
#include "terminal/ct_pin_entry.h"
#include "terminal/ctapi_channel.h"

namespace pp = pavo::platform;
namespace pt = pavo::terminal;

namespace {

using CtWithoutLibrary = ct_test::CtTest;

TEST_F(CtWithoutLibrary, RoadsFindNothing) {
    activate(ct_test::scenario({ct_test::com_terminal(ct_test::kComSerial, 3),
                                ct_test::lan_terminal(ct_test::kLanSerial)}));
    // The first attempt to load it says so once, naming the library and the setting.
    testing::internal::CaptureStderr();
    EXPECT_EQ(pp::ctapi(), nullptr) << "loaded " << pp::ctapi_library_name();
    EXPECT_EQ(pp::ctapi(), nullptr);
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string name = pp::ctapi_library_name();
    EXPECT_NE(said.find("The CT-API library " + name + " cannot be loaded"), std::string::npos)
        << said;
    EXPECT_NE(said.find("PAVO_CTAPI_LIBRARY"), std::string::npos) << said;
    EXPECT_EQ(said.find("cannot be loaded"), said.rfind("cannot be loaded")) << said;

    std::vector<pp::DeviceInterface> set;
    ASSERT_EQ(pp::get_class_devices(pp::kUsbDeviceInterfaceClass, set), 0u);
    ASSERT_EQ(set.size(), 2u) << "the devices themselves are still there";
    for (const pp::DeviceInterface& device : set) {
        EXPECT_EQ(pt::ResolveCtPort(device), std::nullopt);
    }

    std::array<std::uint8_t, 18> device{};
    std::array<std::uint8_t, 9> dfu{};
    std::array<std::uint8_t, 255> product{};
    EXPECT_EQ(pt::FindCtTerminalBySerial(pp::kUsbDeviceInterfaceClass, 0xFFFF, ct_test::kComSerial,
                                         device, dfu, product),
              -1);
    EXPECT_EQ(pt::FindCtPortByPathSerial(pp::kUsbDeviceInterfaceClass, 0xFFFF, ct_test::kLanSerial),
              -1);
    EXPECT_EQ(pt::FindCtDfuDescriptor(pp::kUsbDeviceInterfaceClass, ct_test::kComSerial, dfu), -1);
    EXPECT_EQ(pt::CtEnterAdminPin(3, pavo::library::removal_event()), -1);
}

}  // namespace
