// What the Win32 backend's files share. Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "pavo/platform/backend.h"

namespace pavo::win32 {

using platform::Error;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in either case; false for any other text.
bool parse_guid(std::string_view text, GUID& guid);
// The upper-case braced form of a GUID.
std::string guid_text(const GUID& guid);

// The present interfaces of a class with their paths and properties, in SetupAPI order.
Error read_interface_set(std::string_view interface_class,
                         std::vector<platform::DeviceInterface>& set);

// Device-interface notices of one class through a message-only window on a thread of its
// own; the returned object unregisters when it is destroyed.
Error register_interface_notices(std::string_view interface_class,
                                 platform::DeviceNoticeCallback callback, void* context,
                                 platform::ObjectRef& registration);

inline Error system_error() {
    return static_cast<Error>(GetLastError());
}

}  // namespace pavo::win32
