#include "terminal/ctapi_channel.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "device_property.h"
#include "dfu/dfu_protocol.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/registry.h"
#include "pavo/text_case.h"
#include "pavo/win_errors.h"

namespace pavo::terminal {
namespace {

constexpr std::size_t kSerialLength = 16;
constexpr std::uint32_t kRegistryTextCapacity = 64;

constexpr std::int32_t kUnusableAddress = -1;
constexpr std::int32_t kNotFound = -1;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A registry text value read into a zero-filled buffer of `kRegistryTextCapacity` bytes.
// One spare byte after the buffer keeps the text terminated even when the stored value
// fills the buffer without a NUL of its own.
struct RegistryText {
    char bytes[kRegistryTextCapacity + 1] = {};
    std::uint32_t size = 0;  // as the registry reported it
    std::string_view first_string() const {
        return {bytes, strnlen(bytes, std::min<std::size_t>(size, kRegistryTextCapacity))};
    }
};

// A value stored with another type than the one it is read as counts as absent, as a
// missing value does: its bytes mean something else (the text "0" is no DWORD 0).
platform::Error read_registry_text(platform::Handle key, std::string_view name,
                                   RegistryText& text) {
    platform::RegistryType type = platform::RegistryType::none;
    text.size = kRegistryTextCapacity;
    const platform::Error error =
        platform::registry_query_value(key, name, type, text.bytes, text.size);
    if (error == PAVO_ERROR_SUCCESS && type != platform::RegistryType::sz &&
        type != platform::RegistryType::multi_sz) {
        text = RegistryText{};
        return PAVO_ERROR_FILE_NOT_FOUND;
    }
    return error;
}

platform::Error read_registry_dword(platform::Handle key, std::string_view name,
                                    std::uint32_t& value) {
    platform::RegistryType type = platform::RegistryType::none;
    std::uint32_t stored = 0;
    std::uint32_t size = sizeof stored;
    const platform::Error error = platform::registry_query_value(key, name, type, &stored, size);
    if (error != PAVO_ERROR_SUCCESS) {
        return error;
    }
    if (type != platform::RegistryType::dword || size != sizeof stored) {
        return PAVO_ERROR_FILE_NOT_FOUND;
    }
    value = stored;
    return PAVO_ERROR_SUCCESS;
}

// The static address of the PC's side of the link, with its last part raised by one: the
// terminal takes the next address. Empty when the address has no '.' or its last part is
// above 254.
std::optional<std::string> next_address(std::string_view pc_address) {
    std::size_t dot = pc_address.rfind('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    std::uint32_t last = 0;
    for (std::size_t i = dot + 1; i < pc_address.size() && is_digit(pc_address[i]); ++i) {
        last = last * 10 + static_cast<std::uint32_t>(pc_address[i] - '0');
        if (last > 254) {
            return std::nullopt;
        }
    }
    return std::string(pc_address.substr(0, dot + 1)) + std::to_string(last + 1);
}

// One device's road: every decision is taken from its own properties.
std::optional<std::uint16_t> resolve_with(const platform::CtApi& api,
                                          const platform::DeviceInterface& device) {
    std::string driver;
    if (platform::read_device_property(device, platform::DeviceProperty::driver, kDriverKeyCapacity,
                                       driver, nullptr) == PAVO_ERROR_SUCCESS) {
        std::string upper = to_upper(driver);
        if (platform::is_network_adapter_driver_key(upper)) {
            // A network adapter is a LAN terminal or nothing; its friendly name is not read.
            auto instance = adapter_instance_from_driver_key(upper);
            if (!instance) {
                return std::nullopt;
            }
            char address[kLanAddressCapacity] = {};
            std::uint32_t size = kLanAddressCapacity;
            if (ReadLanTerminalAddress(*instance, address, size) != 0) {
                return std::nullopt;
            }
            LanParameters parameters{};
            if (!build_lan_parameters(address, parameters)) {
                return std::nullopt;
            }
            // The result is not examined: a wrong LAN setting shows as a channel that does
            // not open or answers that are not valid.
            api.CT_set_tcp_parms(kLanTerminalNumber, parameters.data());
            return kLanTerminalNumber;
        }
    }
    auto friendly = read_property(device, platform::DeviceProperty::friendly_name);
    if (!friendly) {
        return std::nullopt;
    }
    std::uint32_t port = com_port_from_friendly_name(*friendly);
    if (port == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

// The device's road and number, for a device of the maker only.
std::optional<std::uint16_t> maker_terminal(const platform::CtApi& api,
                                            const platform::DeviceInterface& device) {
    if (!device.path || !has_maker_hardware_id(device)) {
        return std::nullopt;
    }
    return resolve_with(api, device);
}

std::uint16_t little_endian16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// Copies what the terminal sent, at most the size of `out`; the rest of `out` is zero.
void copy_received(std::span<const std::uint8_t> received, std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    std::copy_n(received.begin(), std::min(received.size(), out.size()), out.begin());
}

// Compares the serial-number string descriptor with the wanted serial: the low bytes of the
// first 16 upper-cased code units. Units the terminal did not send count as NUL.
bool serial_descriptor_matches(std::span<const std::uint8_t> descriptor, std::string_view serial) {
    for (std::size_t i = 0; i < kSerialLength; ++i) {
        std::size_t low_at = 2 + 2 * i;
        std::uint32_t unit = 0;
        if (low_at < descriptor.size()) {
            unit = descriptor[low_at];
        }
        if (low_at + 1 < descriptor.size()) {
            unit |= static_cast<std::uint32_t>(descriptor[low_at + 1]) << 8;
        }
        if (unit < 0x80) {
            unit = static_cast<std::uint32_t>(std::toupper(static_cast<int>(unit)));
        }
        char wanted = i < serial.size() ? serial[i] : '\0';
        if (static_cast<char>(unit & 0xFFu) != wanted) {
            return false;
        }
    }
    return true;
}

struct FoundTerminal {
    std::array<std::uint8_t, kDeviceDescriptorSize> device{};
    std::array<std::uint8_t, kDfuDescriptorSize> dfu{};
    std::array<std::uint8_t, kProductDescriptorSize> product{};
};

// Reads the descriptors of the terminal behind an open channel; false when it is not the
// wanted terminal.
bool read_matching_terminal(CtChannel& channel, std::uint16_t wanted_product,
                            std::string_view serial, FoundTerminal& found) {
    CtResponse response;
    channel.exchange(kReadDeviceDescriptor, response);
    if (!response.valid()) {
        return false;
    }
    copy_received(response.data(), found.device);
    if (wanted_product != 0xFFFF) {
        std::uint16_t id_product = little_endian16(found.device, 10);
        if ((id_product & 0xFFF0u) != (wanted_product & 0xFFF0u)) {
            return false;
        }
    }

    channel.exchange(kReadDfuDescriptors, response);
    if (!response.valid()) {
        return false;
    }
    auto dfu_at = find_dfu_functional_descriptor(response.data());
    if (!dfu_at) {
        return false;
    }
    copy_received(response.data().subspan(*dfu_at, kDfuDescriptorSize), found.dfu);

    channel.exchange(kReadSerialDescriptor, response);
    if (!response.valid() || !serial_descriptor_matches(response.data(), serial)) {
        return false;
    }

    channel.exchange(kReadProductDescriptor, response);
    if (response.valid()) {
        copy_received(response.data(), found.product);
    }
    return true;
}

}  // namespace

// ---- channel ---------------------------------------------------------------------------

bool CtResponse::valid() const {
    return length > 2 && length <= bytes.size() && bytes[length - 2u] == 0x90 &&
           bytes[length - 1u] == 0x00;
}

std::span<const std::uint8_t> CtResponse::data() const {
    if (!valid()) {
        return {};
    }
    return std::span<const std::uint8_t>(bytes.data(), length - 2u);
}

std::int8_t ct_transmit(const platform::CtApi& api, std::uint16_t terminal,
                        const CtCommand& command, CtResponse& response, std::uint16_t capacity) {
    response.bytes.fill(0);
    std::uint8_t destination = kCtDestinationTerminal;
    std::uint8_t source = kCtSourceHost;
    response.length = std::min<std::uint16_t>(capacity, kCtResponseCapacity);
    response.result = api.CT_data(terminal, &destination, &source, command.length,
                                  command.bytes.data(), &response.length, response.bytes.data());
    return response.result;
}

bool CtChannel::open(std::uint16_t terminal) {
    close();
    const platform::CtApi* api = platform::ctapi();
    if (api == nullptr || api->CT_init(terminal, terminal) != 0) {
        return false;
    }
    api_ = api;
    terminal_ = terminal;
    return true;
}

std::int8_t CtChannel::exchange(const CtCommand& command, CtResponse& response,
                                std::uint16_t capacity) {
    if (api_ == nullptr) {
        response = CtResponse{};
        response.result = -1;
        return response.result;
    }
    return ct_transmit(*api_, terminal_, command, response, capacity);
}

std::int8_t CtChannel::close() {
    if (api_ == nullptr) {
        return 0;
    }
    const platform::CtApi* api = std::exchange(api_, nullptr);
    return api->CT_close(terminal_);
}

// ---- LAN terminals ---------------------------------------------------------------------

bool build_lan_parameters(std::string_view address, LanParameters& parameters) {
    if (address.size() > kLanAddressMaxLength) {
        return false;
    }
    parameters.fill(0);
    parameters[0] = static_cast<std::uint8_t>(kLanTerminalNumber & 0xFFu);
    parameters[1] = static_cast<std::uint8_t>(kLanTerminalNumber >> 8);
    std::memcpy(&parameters[2], address.data(), address.size());
    parameters[24] = static_cast<std::uint8_t>(kLanTcpPort & 0xFFu);
    parameters[25] = static_cast<std::uint8_t>(kLanTcpPort >> 8);
    constexpr std::string_view kFamily = "velt";
    constexpr std::string_view kProtocol = "bcslan";
    std::memcpy(&parameters[26], kFamily.data(), kFamily.size());
    std::memcpy(&parameters[47], kProtocol.data(), kProtocol.size());
    return true;
}

namespace {

// Opens the TCP/IP interface key of the adapter `instance` (through its NetCfgInstanceId).
std::int32_t open_tcpip_interface_key(std::string_view instance, platform::UniqueHandle& key) {
    RegistryText id;
    {
        platform::UniqueHandle adapter;
        platform::Handle raw = platform::kNoHandle;
        std::string path = platform::network_adapter_key(instance);
        if (platform::Error error = platform::registry_open_key(path, raw)) {
            return static_cast<std::int32_t>(error);
        }
        adapter.reset(raw);
        if (platform::Error error = read_registry_text(adapter.get(), "NetCfgInstanceId", id)) {
            return static_cast<std::int32_t>(error);
        }
    }
    platform::Handle raw = platform::kNoHandle;
    std::string path = platform::tcpip_interface_key(id.first_string());
    if (platform::Error error = platform::registry_open_key(path, raw)) {
        return static_cast<std::int32_t>(error);
    }
    key.reset(raw);
    return 0;
}

// The terminal's address on the interface and the byte count to report for it.
std::int32_t read_terminal_address(platform::Handle key, std::string& text, std::uint32_t& length) {
    std::uint32_t dhcp = 0;
    if (platform::Error error = read_registry_dword(key, "EnableDHCP", dhcp)) {
        return static_cast<std::int32_t>(error);
    }
    RegistryText value;
    if (dhcp != 0) {
        // The DHCP server on the link is the terminal itself.
        if (platform::Error error = read_registry_text(key, "DhcpServer", value)) {
            return static_cast<std::int32_t>(error);
        }
        text = value.first_string();
        // The registry's byte count, but never a text without its NUL.
        length = std::max<std::uint32_t>(value.size, static_cast<std::uint32_t>(text.size()) + 1);
        return 0;
    }
    if (platform::Error error = read_registry_text(key, "IPAddress", value)) {
        return static_cast<std::int32_t>(error);
    }
    auto next = next_address(value.first_string());
    if (!next) {
        return kUnusableAddress;
    }
    text = std::move(*next);
    length = static_cast<std::uint32_t>(text.size()) + 1;
    return 0;
}

}  // namespace

std::int32_t ReadLanTerminalAddress(std::string_view instance, char* address, std::uint32_t& size) {
    platform::UniqueHandle key;
    if (std::int32_t result = open_tcpip_interface_key(instance, key); result != 0) {
        return result;
    }
    std::string text;
    std::uint32_t length = 0;
    if (std::int32_t result = read_terminal_address(key.get(), text, length); result != 0) {
        return result;
    }
    if (text.size() > kLanAddressMaxLength) {
        // A LAN parameter record holds 21 characters; a cut address would name another host.
        return kUnusableAddress;
    }
    if (length >= size) {
        size = length;
        return static_cast<std::int32_t>(PAVO_ERROR_OUTOFMEMORY);
    }
    size = length;
    std::memset(address, 0, length);
    std::memcpy(address, text.data(), text.size());
    return 0;
}

// ---- resolving and lookups -------------------------------------------------------------

bool has_maker_hardware_id(const platform::DeviceInterface& device) {
    auto ids = read_property(device, platform::DeviceProperty::hardware_id);
    if (!ids) {
        return false;
    }
    return platform::is_maker_hardware_id(*ids);
}

std::optional<std::uint16_t> ResolveCtPort(const platform::DeviceInterface& device) {
    const platform::CtApi* api = platform::ctapi();
    if (api == nullptr) {
        return std::nullopt;
    }
    return resolve_with(*api, device);
}

std::optional<std::size_t> find_dfu_functional_descriptor(std::span<const std::uint8_t> run) {
    std::size_t offset = 0;
    while (offset < run.size()) {
        std::size_t length = run[offset];
        if (length == 0) {
            return std::nullopt;
        }
        if (length == kDfuDescriptorSize && offset + kDfuDescriptorSize <= run.size() &&
            run[offset + 1] == dfu::kDfuFunctionalDescriptorType &&
            dfu::read_le16(&run[offset + dfu::kFuncDfuVersion]) == dfu::kDfuVersion11) {
            return offset;
        }
        offset += length;
    }
    return std::nullopt;
}

namespace {

// Walks the maker's card terminals of `interface_class` in the order the PC lists them and
// returns the terminal number of the first one `accept` takes; kNotFound without a CT-API
// library or device set.
template <typename Accept>
std::int32_t first_ct_terminal(std::string_view interface_class, Accept accept) {
    const platform::CtApi* api = platform::ctapi();
    std::vector<platform::DeviceInterface> set;
    if (api == nullptr || platform::get_class_devices(interface_class, set) != 0) {
        return kNotFound;
    }
    for (const platform::DeviceInterface& entry : set) {
        auto terminal = maker_terminal(*api, entry);
        if (terminal && accept(entry, *terminal)) {
            return *terminal;
        }
    }
    return kNotFound;
}

}  // namespace

std::int32_t FindCtTerminalBySerial(std::string_view interface_class, std::uint16_t wanted_product,
                                    std::string_view serial,
                                    std::span<std::uint8_t, kDeviceDescriptorSize> device,
                                    std::span<std::uint8_t, kDfuDescriptorSize> dfu,
                                    std::span<std::uint8_t, kProductDescriptorSize> product) {
    std::fill(device.begin(), device.end(), std::uint8_t{0});
    std::fill(dfu.begin(), dfu.end(), std::uint8_t{0});
    std::fill(product.begin(), product.end(), std::uint8_t{0});
    return first_ct_terminal(
        interface_class, [&](const platform::DeviceInterface&, std::uint16_t terminal) {
            CtChannel channel;
            FoundTerminal found;
            if (!channel.open(terminal) ||
                !read_matching_terminal(channel, wanted_product, serial, found)) {
                return false;
            }
            channel.close();
            std::copy(found.device.begin(), found.device.end(), device.begin());
            std::copy(found.dfu.begin(), found.dfu.end(), dfu.begin());
            std::copy(found.product.begin(), found.product.end(), product.begin());
            return true;
        });
}

std::int32_t FindCtPortByPathSerial(std::string_view interface_class, std::uint16_t wanted_product,
                                    std::string_view serial) {
    (void)wanted_product;
    return first_ct_terminal(interface_class,
                             [&](const platform::DeviceInterface& entry, std::uint16_t) {
                                 auto in_path = serial_from_device_path(*entry.path);
                                 return in_path && serial.size() >= kSerialLength &&
                                        to_upper(*in_path) == serial.substr(0, kSerialLength);
                             });
}

std::int32_t FindCtDfuDescriptor(std::string_view interface_class, std::string_view serial,
                                 std::span<std::uint8_t, kDfuDescriptorSize> dfu) {
    std::fill(dfu.begin(), dfu.end(), std::uint8_t{0});
    return first_ct_terminal(
        interface_class, [&](const platform::DeviceInterface&, std::uint16_t terminal) {
            CtChannel channel;
            if (!channel.open(terminal)) {
                return false;
            }
            CtResponse response;
            channel.exchange(kReadDfuDescriptors, response);
            auto at = find_dfu_functional_descriptor(response.data());
            if (!at) {
                return false;
            }
            std::array<std::uint8_t, kDfuDescriptorSize> found{};
            copy_received(response.data().subspan(*at, kDfuDescriptorSize), found);
            // Another terminal's attributes would be a wrong answer, not an approximate one.
            channel.exchange(kReadSerialDescriptor, response);
            if (!response.valid() || !serial_descriptor_matches(response.data(), serial)) {
                return false;
            }
            channel.close();
            std::copy(found.begin(), found.end(), dfu.begin());
            return true;
        });
}

}  // namespace pavo::terminal
