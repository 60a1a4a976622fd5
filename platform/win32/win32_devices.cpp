// Device interface sets through SetupAPI: every present interface of a class with its
// device path and the registry properties the library reads.
// windows.h (through the backend's own header) must come before setupapi.h.
#include "win32_internal.h"
// clang-format off
#include <setupapi.h>
// clang-format on

#include <cstdio>
#include <memory>
#include <optional>

#include "win32_text.h"

namespace pavo::win32 {
namespace {

using platform::utf8_text;
using platform::wide_text;

using platform::DeviceInterface;
using platform::DeviceProperty;

struct InfoListCloser {
    void operator()(void* list) const { SetupDiDestroyDeviceInfoList(list); }
};
// The set is destroyed on every way out of a pass.
using InfoList = std::unique_ptr<void, InfoListCloser>;

bool hex_value(std::string_view text, unsigned long& value) {
    value = 0;
    for (char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * 16 + static_cast<unsigned long>(digit);
    }
    return true;
}

// The SetupAPI code of each property the layer names.
DWORD property_code(DeviceProperty property) {
    switch (property) {
        case DeviceProperty::hardware_id:
            return SPDRP_HARDWAREID;
        case DeviceProperty::class_guid:
            return SPDRP_CLASSGUID;
        case DeviceProperty::driver:
            return SPDRP_DRIVER;
        case DeviceProperty::friendly_name:
            return SPDRP_FRIENDLYNAME;
        case DeviceProperty::device_desc:
        case DeviceProperty::count:
            break;
    }
    return SPDRP_DEVICEDESC;
}

// The property as stored, without its closing NUL (a multi-string keeps the NULs between
// its strings); absent when it is not set or cannot be read.
std::optional<std::string> read_property(HDEVINFO list, SP_DEVINFO_DATA& info,
                                         DeviceProperty property) {
    DWORD type = 0;
    DWORD size = 0;
    const DWORD code = property_code(property);
    SetupDiGetDeviceRegistryPropertyW(list, &info, code, &type, nullptr, 0, &size);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
        return std::nullopt;
    }
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(list, &info, code, &type,
                                           reinterpret_cast<BYTE*>(value.data()), size, &size)) {
        return std::nullopt;
    }
    value.resize(size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') {
        value.pop_back();
    }
    return utf8_text(value);
}

// Path and properties of one interface; without a detail the record stays empty.
DeviceInterface read_interface(HDEVINFO list, SP_DEVICE_INTERFACE_DATA& data) {
    DeviceInterface device;
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(list, &data, nullptr, 0, &size, nullptr);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size < sizeof(DWORD)) {
        return device;
    }
    std::vector<std::uint64_t> storage(size / sizeof(std::uint64_t) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!SetupDiGetDeviceInterfaceDetailW(list, &data, detail, size, nullptr, &info)) {
        return device;
    }
    device.path = utf8_text(detail->DevicePath);
    for (int i = 0; i < static_cast<int>(DeviceProperty::count); ++i) {
        device.properties[i] = read_property(list, info, static_cast<DeviceProperty>(i));
    }
    return device;
}

}  // namespace

bool parse_guid(std::string_view text, GUID& guid) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}' || text[9] != '-' ||
        text[14] != '-' || text[19] != '-' || text[24] != '-') {
        return false;
    }
    unsigned long value = 0;
    if (!hex_value(text.substr(1, 8), value)) {
        return false;
    }
    guid.Data1 = value;
    if (!hex_value(text.substr(10, 4), value)) {
        return false;
    }
    guid.Data2 = static_cast<unsigned short>(value);
    if (!hex_value(text.substr(15, 4), value)) {
        return false;
    }
    guid.Data3 = static_cast<unsigned short>(value);
    // Two bytes before the last dash, six after it.
    const std::size_t offsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!hex_value(text.substr(offsets[i], 2), value)) {
            return false;
        }
        guid.Data4[i] = static_cast<unsigned char>(value);
    }
    return true;
}

std::string guid_text(const GUID& guid) {
    char text[39];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

Error read_interface_set(std::string_view interface_class, std::vector<DeviceInterface>& set) {
    GUID guid{};
    if (!parse_guid(interface_class, guid)) {
        return PAVO_ERROR_INVALID_PARAMETER;
    }
    HDEVINFO raw =
        SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (raw == INVALID_HANDLE_VALUE) {
        return system_error();
    }
    InfoList list(raw);
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(raw, nullptr, &guid, index, &data)) {
            break;  // ERROR_NO_MORE_ITEMS, or a set that cannot be walked further
        }
        set.push_back(read_interface(raw, data));
    }
    return PAVO_ERROR_SUCCESS;
}

}  // namespace pavo::win32
