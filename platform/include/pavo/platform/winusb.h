// WinUSB-style access to an opened device file: descriptor reads and control transfers
// on the default pipe.
#pragma once

#include <cstdint>

#include "pavo/platform/export.h"
#include "pavo/platform/types.h"

namespace pavo::platform {

struct UsbSetupPacket {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
};

// Binds WinUSB to an open device handle; the interface handle is closed with close_handle
// (the WinUsb_Free of the PC) before the device handle.
PAVO_PLATFORM_API Error winusb_initialize(Handle device, Handle& interface_handle);

PAVO_PLATFORM_API Error winusb_get_descriptor(Handle interface_handle, std::uint8_t type,
                                              std::uint8_t index, std::uint16_t language,
                                              void* buffer, std::uint32_t size,
                                              std::uint32_t& returned);

// A synchronous control transfer; the data length is setup.wLength.
PAVO_PLATFORM_API Error winusb_control_transfer(Handle interface_handle,
                                                const UsbSetupPacket& setup, void* buffer,
                                                std::uint32_t& transferred);

// A USB port reset of the device behind the interface. Backends that cannot reset a
// device fail with ERROR_NOT_SUPPORTED.
PAVO_PLATFORM_API Error winusb_reset_device(Handle interface_handle);

}  // namespace pavo::platform
