// The names the PC gives its devices, in one place: interface and setup classes, the
// registry keys of a network adapter, and the forms of device paths, hardware IDs, driver
// keys and friendly names – written by the backends, read back by the library and the
// wizard. Every comparison of these names ignores ASCII letter case, as the PC's does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pavo/device_notice.h"
#include "pavo/platform/export.h"
#include "pavo/platform/notifications.h"
#include "pavo/text_case.h"

namespace pavo::platform {

class HandleObject;
using ObjectRef = std::shared_ptr<HandleObject>;

// ---- identifiers ----

inline constexpr std::uint16_t kMakerVendorId = 0x2F3A;
// The maker's vendor part of a hardware ID or device path, as found in its lower-case copy.
inline constexpr std::string_view kMakerVendorFragment = "vid_2f3a";

// Device interface classes.
inline constexpr std::string_view kMakerInterfaceClass = "{3F9C61D2-7A45-4E1B-9D08-52C4E7A1B36F}";
inline constexpr std::string_view kSmartCardReaderInterfaceClass =
    "{50DD5230-BA8A-11D1-BF5D-0000F805F530}";
inline constexpr std::string_view kUsbDeviceInterfaceClass =
    "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

// Setup classes: a device's class GUID property and the first part of its driver key. The
// PC stores them in lower case; the library compares the network-adapter class with the
// upper-cased driver key, so that one is spelled in upper case here.
inline constexpr std::string_view kWinUsbSetupClass = "{88bae032-5a81-49f0-bc3d-a4ff138216d6}";
inline constexpr std::string_view kNetworkAdapterSetupClass =
    "{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::string_view kUsbSetupClass = "{36fc9e60-c465-11cf-8056-444553540000}";
inline constexpr std::string_view kPortsSetupClass = "{4d36e978-e325-11ce-bfc1-08002be10318}";
inline constexpr std::string_view kSmartCardReaderSetupClass =
    "{50dd5230-ba8a-11d1-bf5d-0000f805f530}";

// Registry keys of a network adapter: its class key, followed by the four-digit instance
// of its driver key, and its TCP/IP settings, followed by its NetCfgInstanceId. The class
// key is spelled as the library has always asked for it; the registry finds keys without
// regard to case.
inline constexpr std::string_view kNetworkAdapterClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002bE10318}\\";
inline constexpr std::string_view kTcpipInterfacesKey =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

// ---- comparing ----

// Equal texts without regard to ASCII letter case.
using pavo::same_text;
// `text` begins with `prefix`, without regard to ASCII letter case.
PAVO_PLATFORM_API bool starts_with_text(std::string_view text, std::string_view prefix);
// Where `part` first occurs in `text` from `from` on, without regard to ASCII letter case.
PAVO_PLATFORM_API std::size_t find_text(std::string_view text, std::string_view part,
                                        std::size_t from = 0);

// The form under which a device path or a key is looked up in a table: lower case, so that
// two spellings the PC takes for one name find one entry.
PAVO_PLATFORM_API std::string lookup_key(std::string_view name);

// ---- forms the PC writes ----

// A class GUID as the PC stores it in a class GUID property or a driver key: lower case.
PAVO_PLATFORM_API std::string stored_class(std::string_view setup_class);

// "\\?\usb#vid_2f3a&pid_NNNN#<instance>#{interface class}": the vendor and product in lower
// case hexadecimal, the instance as given, the class in lower case.
PAVO_PLATFORM_API std::string usb_device_path(std::uint16_t product_id, std::string_view instance,
                                              std::string_view interface_class);

// The hardware IDs of a USB device of the maker: "USB\VID_2F3A&PID_NNNN&REV_NNNN", a NUL
// and "USB\VID_2F3A&PID_NNNN" (a multi-string without its closing NULs).
PAVO_PLATFORM_API std::string usb_hardware_ids(std::uint16_t product_id, std::uint16_t bcd_device);

// The instance part of a driver key: the number in (at least) four digits.
PAVO_PLATFORM_API std::string driver_instance(unsigned number);

// "{setup class}\NNNN" with the class as the PC stores it.
PAVO_PLATFORM_API std::string driver_key(std::string_view setup_class, std::string_view instance);

// "<product> (COMn)". A product text that holds "com" itself, or none, is replaced by a
// fixed description, because the port is read from the first "com" of the name.
PAVO_PLATFORM_API std::string com_friendly_name(std::string_view product, std::uint16_t port);

// The registry key of the network adapter with driver-key instance `instance`, and the key
// of the TCP/IP settings of the interface `interface_id`.
PAVO_PLATFORM_API std::string network_adapter_key(std::string_view instance);
PAVO_PLATFORM_API std::string tcpip_interface_key(std::string_view interface_id);

// The NetCfgInstanceId the Linux PC's answers give the network interface `index`: a GUID
// of the maker's vendor range that no Windows adapter carries.
PAVO_PLATFORM_API std::string made_up_interface_id(unsigned index);

// ---- reading them back ----

// True when the first string of a hardware-ID multi-string holds the maker's vendor part.
PAVO_PLATFORM_API bool is_maker_hardware_id(std::string_view hardware_ids);

// The product identifier in the first string of a hardware-ID multi-string: the four
// hexadecimal digits after its first "PID_" (any case); nothing when there are none.
PAVO_PLATFORM_API std::optional<std::uint16_t> product_from_hardware_id(
    std::string_view hardware_ids);

// True when a driver key names the network-adapter setup class.
PAVO_PLATFORM_API bool is_network_adapter_driver_key(std::string_view driver_key);

// The adapter's four-character instance from its driver key "{class}\NNNN", or nothing when
// the key holds no backslash.
PAVO_PLATFORM_API std::optional<std::string_view> adapter_instance_from_driver_key(
    std::string_view driver_key);

// The COM port number in a device's friendly name: after the first "com" (any case), the
// first run of decimal digits. 0 when there is no "com", no digit after it, or the number
// leaves the 16-bit range.
PAVO_PLATFORM_API std::uint32_t com_port_from_friendly_name(std::string_view friendly_name);

// The 16 hexadecimal digits that follow "vid_2f3a&pid_NNNN#" in a device path, in lower
// case; nothing when the path holds no such run.
PAVO_PLATFORM_API std::optional<std::string> serial_from_device_path(std::string_view path);

// Where the maker's vendor part begins in a device path (any case), or npos.
PAVO_PLATFORM_API std::size_t maker_vendor_in_path(std::string_view path);

// The instance of a device path: the text between the first '#' after the maker's vendor
// part and the next '#' (or the end). Nothing when the path has no vendor part or no '#'
// after it.
PAVO_PLATFORM_API std::optional<std::string_view> device_path_instance(std::string_view path);

// ---- device notices ----

// The notice record of one device interface, as the PC hands it to a registration. A path
// too long for the record is cut to fit, with its closing NUL.
PAVO_PLATFORM_API PavoDeviceInterfaceNotice device_notice(std::string_view interface_class,
                                                          std::string_view path);

// The registrations of one backend and the delivery of notices to them. A registration
// hears the notices of its own interface class (without regard to case). Closing a
// registration waits for a callback that runs on another thread; a callback may close
// registrations, its own included.
class PAVO_PLATFORM_API NoticeFanOut {
  public:
    NoticeFanOut();
    NoticeFanOut(const NoticeFanOut&) = delete;
    NoticeFanOut& operator=(const NoticeFanOut&) = delete;
    ~NoticeFanOut();

    // A handle object of kind HandleKind::notification; destroying it unregisters.
    ObjectRef add(std::string_view interface_class, DeviceNoticeCallback callback, void* context);
    // Hands one notice to every registration of `interface_class`.
    void deliver(std::uint32_t event_type, std::string_view interface_class, std::string_view path);
    std::size_t size() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace pavo::platform
