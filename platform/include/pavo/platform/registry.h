// Reading values under HKEY_LOCAL_MACHINE (the network settings of LAN terminals).
#pragma once

#include <cstdint>
#include <string_view>

#include "pavo/platform/export.h"
#include "pavo/platform/types.h"

namespace pavo::platform {

enum class RegistryType : std::uint32_t {
    none = 0,
    sz = 1,
    binary = 3,
    dword = 4,
    multi_sz = 7,
};

// Opens a key below HKEY_LOCAL_MACHINE for reading ("SYSTEM\\CurrentControlSet\\...").
// A missing key fails with ERROR_FILE_NOT_FOUND. The key is closed with close_handle.
PAVO_PLATFORM_API Error registry_open_key(std::string_view subkey, Handle& key);

// Reads a value as RegQueryValueEx does: `size` holds the capacity on entry and the bytes
// of the value on return (strings with their closing NUL). A value that does not fit fails
// with ERROR_MORE_DATA (234) and reports the size needed.
PAVO_PLATFORM_API Error registry_query_value(Handle key, std::string_view name, RegistryType& type,
                                             void* data, std::uint32_t& size);

inline constexpr Error kErrorMoreData = 234;

}  // namespace pavo::platform
