// Pieces every backend needs the same way: the way a registry value is handed to a reader
// (the PC's case-blind comparison of names is in windows_face.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pavo/platform/export.h"
#include "pavo/platform/registry.h"
#include "pavo/platform/types.h"
#include "pavo/platform/windows_face.h"

namespace pavo::platform {

// One value of a registry key as the registry stores it (texts with their closing NULs).
struct RegistryValue {
    std::string name;
    RegistryType type = RegistryType::none;
    std::vector<std::uint8_t> data;
};

// Answers a read of value `name` from `values` as RegQueryValueEx does: with `data` null
// only the size; a value larger than `size` fails with ERROR_MORE_DATA and the size needed;
// a name the key lacks fails with ERROR_FILE_NOT_FOUND.
PAVO_PLATFORM_API Error read_registry_value(const std::vector<RegistryValue>& values,
                                            std::string_view name, RegistryType& type, void* data,
                                            std::uint32_t& size);

}  // namespace pavo::platform
