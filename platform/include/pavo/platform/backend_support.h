// Pieces every backend needs the same way: the PC's case-blind comparison of names and the
// way a registry value is handed to a reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pavo/platform/registry.h"
#include "pavo/platform/types.h"
#include "pavo/text_case.h"

namespace pavo::platform {

// Equal texts without regard to ASCII letter case, as the PC compares interface classes,
// device paths and value names.
using pavo::same_text;

// One value of a registry key as the registry stores it (texts with their closing NULs).
struct RegistryValue {
    std::string name;
    RegistryType type = RegistryType::none;
    std::vector<std::uint8_t> data;
};

// Answers a read of value `name` from `values` as RegQueryValueEx does: with `data` null
// only the size; a value larger than `size` fails with ERROR_MORE_DATA and the size needed;
// a name the key lacks fails with ERROR_FILE_NOT_FOUND.
Error read_registry_value(const std::vector<RegistryValue>& values, std::string_view name,
                          RegistryType& type, void* data, std::uint32_t& size);

}  // namespace pavo::platform
