// The Linux PC as a platform backend (PAVO_PLATFORM=linux): terminals found through
// libudev, the WinUSB-style link over libusb-1.0, device notices from a udev monitor.
//
// What a Linux PC offers differs from the PC the library was designed for:
// - There is no maker's driver: a terminal in application mode shows only in the USB
//   device class, and is reached through the CT-API library – as a COM port when it has a
//   tty (linux_serial.h), as a network adapter when it has a network interface
//   (linux_network.h). A terminal in DFU mode shows in the maker's class as a WinUSB-bound
//   device and is driven over libusb.
// - Driver requests (IOCTL_DFU_*) fail with ERROR_INVALID_FUNCTION, as on a WinUSB device.
// - The registry answers only the network-adapter keys a LAN terminal needs, from the
//   Linux network configuration.
#pragma once

#include <memory>

#include "pavo/platform/backend.h"

namespace pavo::linuxusb {

// Null when libusb or libudev cannot be started; `why` then says what failed.
std::unique_ptr<platform::Backend> make_backend(std::string& why);

}  // namespace pavo::linuxusb
