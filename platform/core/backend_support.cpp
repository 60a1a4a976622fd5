/*
 * Answers a registry value query from an in-memory list of values. The first entry whose name
 * matches by same_text gives its type, its byte count and, when a buffer is given, its bytes.
 */
#include "pavo/platform/backend_support.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pavo::platform {

Error read_registry_value(const std::vector<RegistryValue>& values, std::string_view name,
                          RegistryType& type, void* data, std::uint32_t& size) {
    for (const RegistryValue& value : values) {
        if (!same_text(value.name, name)) {
            continue;
        }
        type = value.type;
        const auto needed = static_cast<std::uint32_t>(value.data.size());
        // A null data pointer asks only for the size. A buffer that is too small gets the needed
        // size and kErrorMoreData, with type already set.
        if (data != nullptr && size < needed) {
            size = needed;
            return kErrorMoreData;
        }
        if (data != nullptr) {
            std::memcpy(data, value.data.data(), needed);
        }
        size = needed;
        return PAVO_ERROR_SUCCESS;
    }
    return PAVO_ERROR_FILE_NOT_FOUND;
}

}  // namespace pavo::platform
