// The PC without terminals that a process gets when the backend it asked for is not there:
// a simulator that is not installed, or a platform name no backend has. The program must
// run on it and find nothing – not fail in every call – and never load the simulator.
// Run by ctest with PAVO_PLATFORM set for each case (tests/platform/CMakeLists.txt).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "pavo/platform/backend.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/events.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/notifications.h"
#include "pavo/platform/registry.h"

namespace pp = pavo::platform;

namespace {

void ignore_notice(void*, std::uint32_t, const PavoDeviceBroadcastHeader*) {}

}  // namespace

TEST(EmptyPc, IsChosenAndHoldsNoTerminal) {
    EXPECT_STREQ(pp::backend()->name(), "none");
    for (std::string_view interface_class :
         {pp::kMakerInterfaceClass, pp::kSmartCardReaderInterfaceClass,
          pp::kUsbDeviceInterfaceClass, pp::kNetworkAdapterSetupClass}) {
        std::vector<pp::DeviceInterface> set(1);
        EXPECT_EQ(pp::get_class_devices(interface_class, set), 0u) << interface_class;
        EXPECT_TRUE(set.empty()) << interface_class;
    }
    // The simulator's library was not loaded behind the caller's back.
    EXPECT_EQ(dlopen("libpavo_sim.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(EmptyPc, NothingOpensButNoticesCanBeAwaited) {
    pp::Handle handle = pp::kNoHandle;
    EXPECT_EQ(pp::open_device("\\\\?\\usb#vid_2f3a&pid_1302#A1#{x}", handle),
              PAVO_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(handle, pp::kNoHandle);
    EXPECT_EQ(pp::registry_open_key("SYSTEM\\CurrentControlSet", handle),
              PAVO_ERROR_FILE_NOT_FOUND);
    // The wizard registers for device notices at start-up; on this PC none ever comes.
    ASSERT_EQ(pp::register_device_notifications(pp::kMakerInterfaceClass, &ignore_notice, nullptr,
                                                handle),
              0u);
    pp::UniqueHandle registration(handle);
    EXPECT_NE(registration.get(), pp::kNoHandle);
    registration.reset();
    EXPECT_EQ(pp::open_handle_count(), 0u);
}
