// The Windows PC as a platform backend: terminals found through SetupAPI, the maker's
// driver requests through DeviceIoControl, WinUSB-bound terminals through winusb.dll, LAN
// settings from the registry, device notices through a message-only window. Windows
// error numbers pass through unchanged.
//
// Where the layer and Windows differ:
// - Events of the layer are not Win32 events. A removal-event registration with the
//   maker's driver gets a Win32 event of its own, and a bridge thread sets the layer's
//   event when the driver signals it.
// - WinUSB offers no reset of the device from user mode: winusb_reset_device fails with
//   ERROR_NOT_SUPPORTED.
#pragma once

#include <memory>

#include "pavo/platform/backend.h"

namespace pavo::win32 {

std::unique_ptr<platform::Backend> make_win32_backend();

}  // namespace pavo::win32
