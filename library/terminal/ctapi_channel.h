// The card-terminal road: terminals that the PC sees as a COM port or as a USB network
// adapter (LAN terminal), reached through the CT-API library. Every exchange follows the
// same conventions (addresses, buffer, validity rule); the lookups turn a USB device of the
// maker into a CT-API terminal number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "pavo/platform/ctapi.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/windows_face.h"

namespace pavo::terminal {

// Every LAN terminal is addressed with this one terminal number.
inline constexpr std::uint16_t kLanTerminalNumber = 17920;  // 0x4600

// The terminal (destination) and the host (source), set anew before every CT_data call,
// because the library may change them.
inline constexpr std::uint8_t kCtDestinationTerminal = 1;
inline constexpr std::uint8_t kCtSourceHost = 2;

inline constexpr std::size_t kCtResponseCapacity = 258;

// One terminal command: class 0x20, P1 0x00; the five-byte commands end with Le 00.
struct CtCommand {
    std::array<std::uint8_t, 5> bytes;
    std::uint16_t length;
};

inline constexpr CtCommand kReadDeviceDescriptor{{0x20, 0x71, 0x00, 0x01, 0x00}, 5};
inline constexpr CtCommand kReadProductDescriptor{{0x20, 0x71, 0x00, 0x02, 0x00}, 5};
inline constexpr CtCommand kReadSerialDescriptor{{0x20, 0x71, 0x00, 0x03, 0x00}, 5};
inline constexpr CtCommand kReadDfuDescriptors{{0x20, 0x71, 0x00, 0x04, 0x00}, 5};
inline constexpr CtCommand kGetManufacturerStatus{{0x20, 0x13, 0x00, 0x46, 0x00}, 5};
inline constexpr CtCommand kVerifyAdminPin{{0x20, 0x51, 0x00, 0x10, 0x00}, 4};

// A response as CT_data left it. `length` is what the library reported; it is trusted only
// up to the buffer's size, so a lying library cannot make us read past the buffer.
struct CtResponse {
    std::array<std::uint8_t, kCtResponseCapacity> bytes{};
    std::uint16_t length = 0;
    std::int8_t result = 0;

    // Longer than the status word, within the buffer, and ending in 90 00.
    bool valid() const;
    // The response without its status word (empty unless valid()).
    std::span<const std::uint8_t> data() const;
};

// One CT_data call with the channel conventions: the addresses set, `capacity` bytes of the
// zero-filled buffer offered (258, or 2 for VERIFY ADMIN PIN).
[[nodiscard]] std::int8_t ct_transmit(const platform::CtApi& api, std::uint16_t terminal,
                                      const CtCommand& command, CtResponse& response,
                                      std::uint16_t capacity = kCtResponseCapacity);

// An open CT-API channel; closed exactly once, by close() or at the end of its scope.
class CtChannel {
  public:
    CtChannel() = default;
    CtChannel(const CtChannel&) = delete;
    CtChannel& operator=(const CtChannel&) = delete;
    ~CtChannel() { close(); }

    // CT_init with the terminal number as terminal and port number. False when the CT-API
    // library is not there or the channel does not open.
    bool open(std::uint16_t terminal);
    bool is_open() const { return api_ != nullptr; }
    std::uint16_t terminal() const { return terminal_; }

    // Sends one command; the response is judged by the caller (valid(), length, result).
    std::int8_t exchange(const CtCommand& command, CtResponse& response,
                         std::uint16_t capacity = kCtResponseCapacity);

    // CT_close; its result, or 0 when nothing was open.
    std::int8_t close();

  private:
    const platform::CtApi* api_ = nullptr;
    std::uint16_t terminal_ = 0;
};

// The 70-byte record handed to CT_set_tcp_parms for the LAN terminal.
inline constexpr std::size_t kLanParametersSize = 70;
inline constexpr std::size_t kLanAddressMaxLength = 21;
inline constexpr std::uint16_t kLanTcpPort = 9700;
using LanParameters = std::array<std::uint8_t, kLanParametersSize>;

// Fills the record for a terminal address. False when the address does not fit (more than
// 21 characters): such an address is never cut short into a different one.
bool build_lan_parameters(std::string_view address, LanParameters& parameters);

// The COM port number in a device's friendly name, and the adapter's instance number in
// its driver key: read as the PC writes them.
using platform::adapter_instance_from_driver_key;
using platform::com_port_from_friendly_name;

// The LAN terminal's address from the PC's settings for the network adapter `instance`.
// `size` holds the capacity of `address` on entry and the address length with its NUL on
// return. Result: 0; a registry error code; -1 for an unusable address (static address with
// a last part above 254 or without a '.', or longer than a LAN parameter record holds); 14
// when the address does not fit `address` (then `size` tells the length needed).
[[nodiscard]] std::int32_t ReadLanTerminalAddress(std::string_view instance, char* address,
                                                  std::uint32_t& size);

// The 16 hexadecimal digits that follow "vid_2f3a&pid_NNNN#" in a device path, in lower
// case (a LAN terminal's serial number); nothing when the path holds no such run.
using platform::serial_from_device_path;

// Buffers for the settings of a LAN terminal's adapter.
inline constexpr std::size_t kDriverKeyCapacity = 64;
inline constexpr std::uint32_t kLanAddressCapacity = 32;

// The CT-API terminal number of one device of the USB device class, or nothing. For a
// network adapter this hands the LAN parameters to the CT-API library.
std::optional<std::uint16_t> ResolveCtPort(const platform::DeviceInterface& device);

// True when the device's first hardware ID carries the maker's vendor identifier.
bool has_maker_hardware_id(const platform::DeviceInterface& device);

// The first descriptor of a READ DESCRIPTOR 04 run that is a DFU 1.1 functional descriptor
// (length 9, type 0x21, bcdDFUVersion 0x0110); a zero length byte ends the walk.
std::optional<std::size_t> find_dfu_functional_descriptor(std::span<const std::uint8_t> run);

inline constexpr std::size_t kDeviceDescriptorSize = 18;
inline constexpr std::size_t kDfuDescriptorSize = 9;
inline constexpr std::size_t kProductDescriptorSize = 255;

// The terminal whose serial-number string equals `serial` (16 upper-case characters) and
// whose idProduct equals `wanted_product` but for its low four bits (0xFFFF accepts every
// product). Fills the device descriptor, the DFU functional descriptor and the product
// descriptor (all zero when the terminal did not give it). Terminal number or -1.
[[nodiscard]] std::int32_t FindCtTerminalBySerial(
    std::string_view interface_class, std::uint16_t wanted_product, std::string_view serial,
    std::span<std::uint8_t, kDeviceDescriptorSize> device,
    std::span<std::uint8_t, kDfuDescriptorSize> dfu,
    std::span<std::uint8_t, kProductDescriptorSize> product);

// The terminal whose device path carries `serial` after its vid_2f3a&pid_NNNN# part. The
// wanted product is part of the call but not consulted. No channel is opened. Terminal
// number or -1.
[[nodiscard]] std::int32_t FindCtPortByPathSerial(std::string_view interface_class,
                                                  std::uint16_t wanted_product,
                                                  std::string_view serial);

// The first terminal that reports a DFU 1.1 functional descriptor and whose serial-number
// string equals `serial` (16 upper-case characters), compared as FindCtTerminalBySerial
// does. Terminal number or -1; `dfu` stays zero unless a terminal is found.
[[nodiscard]] std::int32_t FindCtDfuDescriptor(std::string_view interface_class,
                                               std::string_view serial,
                                               std::span<std::uint8_t, kDfuDescriptorSize> dfu);

}  // namespace pavo::terminal
