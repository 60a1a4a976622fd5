/*
 * Builds two parallel lists, product names and serial numbers, of the maker's terminals attached
 * to the PC. gather walks the maker's interface class first, reading descriptors over WinUSB or
 * the maker's driver. It then walks the USB device interface class, where each device with the
 * maker's hardware ID is handled as a LAN terminal when its driver key names a network adapter,
 * and otherwise as a COM-port terminal queried through CT-API. Each lister appends a serial first
 * and then exactly one product entry, so the two lists stay paired. EntryList counts every entry
 * even when the caller's buffer is too small, so list_terminals can report the sizes needed.
 */
#include "terminal/enumeration.h"

#include <array>
#include <cctype>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "device_property.h"
#include "dfu/dfu_link.h"
#include "dfu/driver_requests.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/winusb.h"
#include "pavo/text_case.h"
#include "pavo/win_errors.h"
#include "terminal/ctapi_channel.h"
#include "terminal/version_query.h"
#ifdef _WIN32
#include "pavo/platform/windows_text.h"
#endif

namespace pavo::terminal {
namespace {

using platform::DeviceInterface;
using platform::DeviceProperty;

// Put in the product list whenever a listed terminal gives no product text, so every serial still
// has its partner entry.
constexpr std::string_view kNoProductInformation = "No product information!";
constexpr std::size_t kDeviceDescCapacity = 128;

constexpr std::uint32_t kDeviceDescriptorLength = 18;
// Byte offsets of iProduct and iSerialNumber in the 18-byte standard USB device descriptor.
constexpr std::size_t kIProduct = 15;
constexpr std::size_t kISerialNumber = 16;
constexpr std::uint32_t kStringCapacity = 255;
constexpr std::uint8_t kDescriptorTypeDevice = 1;
constexpr std::uint8_t kDescriptorTypeString = 3;
// The USB LANGID for English (United States), asked for on the WinUSB path only.
constexpr std::uint16_t kLanguageEnglishUs = 0x0409;

// Any result other than success, whatever its code, becomes nothing; `capacity` bounds what the
// platform call may read.
std::optional<std::string> read_property_into(const DeviceInterface& device,
                                              DeviceProperty property, std::size_t capacity) {
    std::string value;
    if (platform::read_device_property(device, property, capacity, value, nullptr) !=
        PAVO_ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

// One opened terminal of the maker's interface class, read over WinUSB or the maker's
// driver. The WinUSB handle is declared last so that it is freed before the device closes.
struct UsbTerminal {
    platform::UniqueHandle device;
    platform::UniqueHandle winusb;

    // The buffer is zeroed first so that bytes a short transfer leaves unwritten read as zero. An
    // interface handle selects WinUSB; without one the maker's driver answers the same request
    // through an ioctl.
    bool read_device_descriptor(std::array<std::uint8_t, kDeviceDescriptorLength>& out) {
        out.fill(0);
        std::uint32_t returned = 0;
        platform::Error error =
            winusb ? platform::winusb_get_descriptor(winusb.get(), kDescriptorTypeDevice, 0, 0,
                                                     out.data(), kDeviceDescriptorLength, returned)
                   : platform::device_io_control(device.get(), dfu::IOCTL_DFU_GET_DEVICE_DESCRIPTOR,
                                                 nullptr, 0, out.data(), kDeviceDescriptorLength,
                                                 returned);
        return dfu::whole_device_descriptor(error, out, returned) == PAVO_ERROR_SUCCESS;
    }

    // The text of string descriptor `index`, or nothing when it cannot be read.
    std::optional<std::string> read_string(std::uint8_t index) {
        // 255 bytes is the largest string descriptor a one-byte bLength can describe.
        std::array<std::uint8_t, kStringCapacity> descriptor{};
        std::uint32_t returned = 0;
        platform::Error error =
            winusb ? platform::winusb_get_descriptor(winusb.get(), kDescriptorTypeString, index,
                                                     kLanguageEnglishUs, descriptor.data(),
                                                     kStringCapacity, returned)
                   : platform::device_io_control(device.get(), dfu::IOCTL_DFU_GET_STRING_DESCRIPTOR,
                                                 &index, 1, descriptor.data(), kStringCapacity,
                                                 returned);
        // A serial cut short in transfer would be listed as another terminal's.
        if (dfu::whole_descriptor(error, descriptor.data(), returned, kStringCapacity) !=
            PAVO_ERROR_SUCCESS) {
            return std::nullopt;
        }
        // Only the bytes actually returned are decoded, so stale zeros past them cannot extend the
        // text.
        return string_descriptor_text(std::span<const std::uint8_t>(descriptor).first(returned));
    }
};

void list_usb_terminal(const DeviceInterface& entry, EntryList& products, EntryList& serials) {
    // Devices without a path, or without the maker's vendor ID in their first hardware ID, are
    // skipped silently.
    if (!entry.path || !has_maker_hardware_id(entry)) {
        return;
    }
    auto class_guid = read_property(entry, DeviceProperty::class_guid);
    // An unreadable class GUID counts as not WinUSB, so such a device is read through the maker's
    // driver.
    bool on_winusb =
        class_guid && to_lower(*class_guid).find(platform::kWinUsbSetupClass) != std::string::npos;

    UsbTerminal terminal;
    platform::Handle raw = platform::kNoHandle;
    if (platform::open_device(*entry.path, raw) != PAVO_ERROR_SUCCESS) {
        return;
    }
    terminal.device.reset(raw);
    if (on_winusb) {
        platform::Handle interface_handle = platform::kNoHandle;
        if (platform::winusb_initialize(terminal.device.get(), interface_handle) !=
            PAVO_ERROR_SUCCESS) {
            // A failed WinUSB setup drops the terminal; there is no fallback to the driver ioctl.
            return;
        }
        terminal.winusb.reset(interface_handle);
    }
    std::array<std::uint8_t, kDeviceDescriptorLength> descriptor{};
    // An iSerialNumber of 0 means the device has no serial string, and a terminal without a serial
    // is left out of both lists.
    if (!terminal.read_device_descriptor(descriptor) || descriptor[kISerialNumber] == 0) {
        return;
    }
    auto serial = terminal.read_string(descriptor[kISerialNumber]);
    if (!serial) {
        return;
    }
    // The serial is appended before the product is read, and from here on a product is always
    // appended, so the lists cannot drift apart.
    serials.append(*serial);
    std::optional<std::string> product;
    if (descriptor[kIProduct] != 0) {
        product = terminal.read_string(descriptor[kIProduct]);
    }
    products.append(product ? std::string_view(*product) : kNoProductInformation);
}

// A LAN terminal: its serial comes from the device path, its product from the adapter.
void list_lan_terminal(const DeviceInterface& entry, std::string_view driver_key,
                       EntryList& products, EntryList& serials) {
    auto instance = adapter_instance_from_driver_key(driver_key);
    if (!instance) {
        return;
    }
    char address[kLanAddressCapacity] = {};
    std::uint32_t size = kLanAddressCapacity;
    // The address itself is not used here; a non-zero result means the adapter has no usable
    // terminal address, and that adapter is not listed.
    if (ReadLanTerminalAddress(*instance, address, size) != 0) {
        return;
    }
    // The serial is the 16 lower-case hex digits from the device path, not a descriptor read.
    auto serial = serial_from_device_path(*entry.path);
    if (!serial) {
        return;
    }
    serials.append(*serial);
    auto description = read_property_into(entry, DeviceProperty::device_desc, kDeviceDescCapacity);
#ifdef _WIN32
    // The layer's UTF-8 in the caller's ANSI code page; a description it cannot hold is none.
    if (std::string ansi; description && platform::utf8_to_ansi(*description, ansi)) {
        description = std::move(ansi);
    } else {
        // A description that is missing or cannot be converted falls back to the placeholder.
        description.reset();
    }
#endif
    products.append(description ? std::string_view(*description) : kNoProductInformation);
}

// A terminal on a COM port: its descriptors come through CT-API terminal commands.
void list_com_terminal(const DeviceInterface& entry, EntryList& products, EntryList& serials) {
    auto friendly = read_property(entry, DeviceProperty::friendly_name);
    if (!friendly) {
        return;
    }
    std::uint32_t port = com_port_from_friendly_name(*friendly);
    // 0 means no port number could be read from the friendly name.
    if (port == 0) {
        return;
    }
    CtChannel channel;
    // The COM port number doubles as the CT-API terminal number.
    if (!channel.open(static_cast<std::uint16_t>(port))) {
        return;
    }
    CtResponse response;
    // The exchange result is ignored; valid() alone decides, from the length and the 90 00 status
    // word. The same response object is reused for the product read.
    channel.exchange(kReadSerialDescriptor, response);
    if (!response.valid()) {
        return;
    }
    // The channel is closed by its destructor on every return below.
    serials.append(string_descriptor_text(response.data()));
    channel.exchange(kReadProductDescriptor, response);
    if (response.valid()) {
        products.append(string_descriptor_text(response.data()));
    } else {
        products.append(kNoProductInformation);
    }
}

void list_usb_device_class_entry(const DeviceInterface& entry, EntryList& products,
                                 EntryList& serials) {
    if (!entry.path || !has_maker_hardware_id(entry)) {
        return;
    }
    // A driver key that cannot be read means that the device is no network adapter.
    if (auto driver = read_property_into(entry, DeviceProperty::driver, kDriverKeyCapacity)) {
        // The key is upper-cased once, and that form is both tested and handed to
        // list_lan_terminal.
        std::string key = to_upper(*driver);
        if (platform::is_network_adapter_driver_key(key)) {
            list_lan_terminal(entry, key, products, serials);
            return;
        }
    }
    // Devices whose driver key is unreadable or names no network adapter are tried as COM-port
    // terminals.
    list_com_terminal(entry, products, serials);
}

std::uint32_t gather(EntryList& products, EntryList& serials) {
    std::vector<DeviceInterface> set;
    if (platform::get_class_devices(platform::kMakerInterfaceClass, set) != PAVO_ERROR_SUCCESS) {
        // A failed enumeration of either class ends the whole listing with access denied, even if
        // the first class already added entries.
        return PAVO_ERROR_ACCESS_DENIED;
    }
    for (const DeviceInterface& entry : set) {
        list_usb_terminal(entry, products, serials);
    }
    // The vector is reused for the second class.
    set.clear();
    if (platform::get_class_devices(platform::kUsbDeviceInterfaceClass, set) !=
        PAVO_ERROR_SUCCESS) {
        return PAVO_ERROR_ACCESS_DENIED;
    }
    for (const DeviceInterface& entry : set) {
        list_usb_device_class_entry(entry, products, serials);
    }
    return PAVO_ERROR_SUCCESS;
}

}  // namespace

// needed_ grows on every call, so a list that stops fitting stops being written for good and the
// written part stays a prefix. Example with capacity 8: "ABC" makes needed 4 and is written;
// "DEFGH" makes needed 10 and is skipped; a later "X" makes needed 12 and is skipped too, though
// it would fit.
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
    // Null buffers are accepted: EntryList then only counts, which lets a caller ask for the sizes
    // first.
    if (productNamesSize == nullptr || serialNumbersSize == nullptr) {
        return PAVO_ERROR_INVALID_ADDRESS;
    }
    EntryList products(productNames, *productNamesSize);
    EntryList serials(serialNumbers, *serialNumbersSize);
    // On any failure the caller's sizes are left as they were.
    try {
        if (std::uint32_t result = gather(products, serials); result != PAVO_ERROR_SUCCESS) {
            return result;
        }
    } catch (const std::bad_alloc&) {
        // The sets and the temporary buffers are released on the way out.
        return PAVO_ERROR_OUTOFMEMORY;
    }
    *productNamesSize = products.size_needed();
    *serialNumbersSize = serials.size_needed();
    // Both sizes include the closing NUL for the list.
    return PAVO_ERROR_SUCCESS;
}

}  // namespace pavo::terminal
