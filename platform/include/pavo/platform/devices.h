// Device interface sets and device files: the PC's SetupAPI and CreateFile/DeviceIoControl
// on a device path, as plain records and calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pavo/platform/export.h"
#include "pavo/platform/types.h"
#include "pavo/platform/windows_face.h"

namespace pavo::platform {

// The registry properties of a device that the library reads.
enum class DeviceProperty {
    hardware_id,  // multi-string: strings separated by NUL, the list closed by a second NUL
    class_guid,
    driver,  // the driver key, "{class}\\NNNN"
    friendly_name,
    device_desc,
    count,
};

// One present device interface, in the order the PC reports it.
struct DeviceInterface {
    // The interface's device path; absent when the PC cannot give the interface detail.
    std::optional<std::string> path;
    // Property values as the PC stores them (without the closing NUL); absent when the
    // property is not set or cannot be read.
    std::optional<std::string> properties[static_cast<int>(DeviceProperty::count)];
};

// The present interfaces of `interface_class` (SetupDiGetClassDevs with PRESENT and
// DEVICEINTERFACE). Fails with the PC's error when the set cannot be obtained.
PAVO_PLATFORM_API Error get_class_devices(std::string_view interface_class,
                                          std::vector<DeviceInterface>& set);

// Reads one property into a buffer of `capacity` bytes, as SetupDiGetDeviceRegistryProperty
// does: the value with its closing NUL must fit, else ERROR_INSUFFICIENT_BUFFER and
// `required` tells the size needed. A property that is not set fails with
// ERROR_INVALID_DATA. `value` receives the text without the closing NUL.
PAVO_PLATFORM_API Error read_device_property(const DeviceInterface& device, DeviceProperty property,
                                             std::size_t capacity, std::string& value,
                                             std::size_t* required);

// Opens a device path for reading and writing without sharing: while it is open, a second
// open of the same device fails (ERROR_SHARING_VIOLATION). A path that names no present
// device fails with ERROR_FILE_NOT_FOUND.
PAVO_PLATFORM_API Error open_device(std::string_view path, Handle& device);

// One synchronous driver request (DeviceIoControl without an overlapped structure).
// `returned` is the number of bytes written to `out`.
PAVO_PLATFORM_API Error device_io_control(Handle device, std::uint32_t code, const void* in,
                                          std::uint32_t in_size, void* out, std::uint32_t out_size,
                                          std::uint32_t& returned);

}  // namespace pavo::platform
