// Device-interface arrival and removal notices, delivered in the form the PC sends them:
// the notice code (PAVO_DBT_DEVICEARRIVAL, PAVO_DBT_DEVICEREMOVECOMPLETE) and a pointer to a
// PavoDeviceInterfaceNotice whose header says PAVO_DBT_DEVTYP_DEVICEINTERFACE.
#pragma once

#include <cstdint>
#include <string_view>

#include "pavo/device_notice.h"
#include "pavo/platform/export.h"
#include "pavo/platform/types.h"

namespace pavo::platform {

// Called on a thread of the platform layer; a user interface hands the notice over to its
// own thread (the record is valid only during the call).
using DeviceNoticeCallback = void (*)(void* context, std::uint32_t event_type,
                                      const PavoDeviceBroadcastHeader* data);

// Registers for the notices of one interface class. The registration is a handle; closing
// it unregisters, and no callback runs after close_handle has returned.
PAVO_PLATFORM_API Error register_device_notifications(std::string_view interface_class,
                                                      DeviceNoticeCallback callback, void* context,
                                                      Handle& registration);

}  // namespace pavo::platform
