// A device property read as SetupAPI callers do: ask for the size first, then read with a
// buffer of that size.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "pavo/platform/devices.h"

namespace pavo {

inline std::optional<std::string> read_property(const platform::DeviceInterface& device,
                                                platform::DeviceProperty property) {
    std::string value;
    std::size_t required = 0;
    platform::Error error = platform::read_device_property(device, property, 0, value, &required);
    if (error == PAVO_ERROR_INSUFFICIENT_BUFFER) {
        error = platform::read_device_property(device, property, required, value, nullptr);
    }
    if (error != PAVO_ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

}  // namespace pavo
