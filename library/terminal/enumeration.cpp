#include "terminal/enumeration.h"

#include <cstring>
#include <vector>

#include "pavo/platform/devices.h"
#include "pavo/win_errors.h"

namespace pavo::terminal {

void EntryList::append(std::string_view text) {
    auto n = static_cast<std::uint32_t>(text.size());
    needed_ += n + 1;
    if (needed_ <= capacity_ && buffer_ != nullptr) {
        std::memcpy(buffer_ + written_, text.data(), n);
        buffer_[written_ + n] = '\0';
        written_ += n + 1;
    }
}

std::uint32_t list_terminals(char* productNames, std::uint32_t* productNamesSize,
                             char* serialNumbers, std::uint32_t* serialNumbersSize) {
    if (productNamesSize == nullptr || serialNumbersSize == nullptr) {
        return PAVO_ERROR_INVALID_ADDRESS;
    }
    EntryList products(productNames, *productNamesSize);
    EntryList serials(serialNumbers, *serialNumbersSize);

    std::vector<platform::DeviceInterface> set;
    if (platform::get_class_devices(platform::kMakerInterfaceClass, set) != PAVO_ERROR_SUCCESS) {
        return PAVO_ERROR_ACCESS_DENIED;
    }
    if (platform::get_class_devices(platform::kUsbDeviceInterfaceClass, set) !=
        PAVO_ERROR_SUCCESS) {
        return PAVO_ERROR_ACCESS_DENIED;
    }
    *productNamesSize = products.size_needed();
    *serialNumbersSize = serials.size_needed();
    return PAVO_ERROR_SUCCESS;
}

}  // namespace pavo::terminal
