// The card-terminal roads in a scenario ("com" and "lan"): their members, the registry
// settings a LAN terminal needs, and the USB-device-class entries both kinds show.
#include <cctype>
#include <cstdio>
#include <memory>

#include "ct_terminal.h"
#include "json_document.h"
#include "pavo/json_member.h"
#include "pavo/platform/devices.h"
#include "pavo/text_case.h"

namespace pavo::sim {
namespace {

// The longest GET STATUS or READ DESCRIPTOR 04 data a scenario may give.
constexpr std::size_t kCtLongestAnswer = 257;

// Stores the message and returns false, so a parser can write "return fail(...)".
bool fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

// A missing member leaves field unchanged and succeeds; only a present member that is not a string
// is an error.
bool read_text(const json_value* object, const char* name, std::optional<std::string>& field,
               std::string& error) {
    const json_value* value = get_member(object, name);
    if (value == nullptr) {
        return true;
    }
    auto text = get_string(value);
    if (!text) {
        return fail(error, std::string("terminal: \"") + name + "\" must be a text");
    }
    field = *text;
    return true;
}

bool read_number(const json_value* object, const char* name, std::uint32_t max,
                 std::uint32_t& field, std::string& error) {
    const json_value* value = get_member(object, name);
    if (value == nullptr) {
        return true;
    }
    auto number = get_integer(value);
    if (!number || *number < 0 || *number > static_cast<std::int64_t>(max)) {
        return fail(error, std::string("terminal: \"") + name + "\" must be an integer from 0 to " +
                               std::to_string(max));
    }
    field = static_cast<std::uint32_t>(*number);
    return true;
}

// Turns hex text into bytes. Spaces are skipped anywhere, even inside a byte, so "6A 82" and "6
// A82" both give {0x6A, 0x82}. An odd count of digits or any other character fails. Empty text
// succeeds with no bytes.
bool parse_hex(std::string_view text, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ') {
            continue;
        }
        auto u = static_cast<unsigned char>(c);
        if (!std::isxdigit(u)) {
            return false;
        }
        // Digit value: '0'..'9' by subtraction, and 'a'..'f' or 'A'..'F' as 10..15 after
        // lowercasing.
        int digit = std::isdigit(u) ? c - '0' : std::tolower(u) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return high < 0;
}

// A JSON text whose characters are bytes: "\u00d7" stands for the byte 0xD7.
bool latin1_bytes(std::string_view utf8, std::vector<std::uint8_t>& bytes) {
    // Accepts ASCII and the two-byte UTF-8 forms led by C2 or C3, which cover U+0080..U+00FF. C3
    // 97 gives ((0xC3 & 3) << 6) | 0x17 = 0xD7. Any other lead byte, a missing second byte or a
    // bad continuation byte fails.
    bytes.clear();
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            bytes.push_back(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            auto next = static_cast<unsigned char>(utf8[++i]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            bytes.push_back(static_cast<std::uint8_t>(((c & 0x03) << 6) | (next & 0x3F)));
        } else {
            return false;
        }
    }
    return true;
}

// Every kind a fault may name; other is left out, so faults can only target the commands the
// terminal recognises plus init.
bool parse_command_kind(std::string_view name, CtCommandKind& kind) {
    static constexpr std::pair<std::string_view, CtCommandKind> kNames[] = {
        {"read_descriptor_01", CtCommandKind::read_descriptor_01},
        {"read_descriptor_02", CtCommandKind::read_descriptor_02},
        {"read_descriptor_03", CtCommandKind::read_descriptor_03},
        {"read_descriptor_04", CtCommandKind::read_descriptor_04},
        {"get_status", CtCommandKind::get_status},
        {"verify_admin_pin", CtCommandKind::verify_admin_pin},
        {"init", CtCommandKind::init},
    };
    for (const auto& [text, value] : kNames) {
        if (name == text) {
            kind = value;
            return true;
        }
    }
    return false;
}

bool parse_fault(const json_value* object, CtFault& fault, std::string& error) {
    if (object == nullptr || object->type != json_object) {
        return fail(error, "ct_faults: each fault must be an object");
    }
    // Unknown member names are rejected before any value is read.
    for (unsigned int i = 0; i < object->u.object.length; ++i) {
        const std::string_view name = json_name(object->u.object.values[i]);
        if (name != "command" && name != "action" && name != "length" && name != "status" &&
            name != "after" && name != "times") {
            return fail(error, "ct_faults: unknown member \"" + std::string(name) + "\"");
        }
    }
    auto command = get_string(get_member(object, "command"));
    if (!command || !parse_command_kind(*command, fault.command)) {
        return fail(error,
                    "ct_faults: \"command\" must be read_descriptor_01 … read_descriptor_04, "
                    "get_status, verify_admin_pin or init");
    }
    auto action = get_string(get_member(object, "action"));
    if (!action || (*action != "fail" && *action != "wrong_length" && *action != "status")) {
        return fail(error,
                    "ct_faults: \"action\" must be \"fail\", \"wrong_length\" or \"status\"");
    }
    fault.action = *action == "fail"           ? CtFault::Action::fail
                   : *action == "wrong_length" ? CtFault::Action::wrong_length
                                               : CtFault::Action::status;
    // length is set only when the member is present; otherwise a wrong_length fault falls back to
    // one more than the answer.
    std::uint32_t length = 0;
    if (get_member(object, "length") != nullptr) {
        if (!read_number(object, "length", 0xFFFF, length, error)) {
            return false;
        }
        fault.length = static_cast<std::uint16_t>(length);
    }
    if (const json_value* status = get_member(object, "status")) {
        auto text = get_string(status);
        std::vector<std::uint8_t> bytes;
        if (!text || !parse_hex(*text, bytes) || bytes.size() != 2) {
            return fail(error, "ct_faults: \"status\" must be a status word like \"6A 82\"");
        }
        fault.status_word = {bytes[0], bytes[1]};
    }
    // after and times keep their CtFault defaults when absent.
    return read_number(object, "after", 0xFFFFFFFF, fault.after, error) &&
           read_number(object, "times", 0xFFFFFFFF, fault.times, error);
}

// The USB face of the terminal in DFU mode: its road and any USB terminal member.
bool read_dfu_mode(const json_value* object, Terminal& terminal, std::string& error) {
    // dfu_road is set only when dfu_mode is present. Inside it, a missing road gives winusb, and
    // the rest of the object is read as USB terminal members.
    const json_value* dfu_mode = get_member(object, "dfu_mode");
    if (dfu_mode == nullptr) {
        return true;
    }
    if (dfu_mode->type != json_object) {
        return fail(error, "terminal: \"dfu_mode\" must be an object");
    }
    auto road = get_string(get_member(dfu_mode, "road"));
    if (road && *road != "winusb" && *road != "driver") {
        return fail(error, "terminal: \"dfu_mode\": \"road\" must be \"winusb\" or \"driver\"");
    }
    terminal.dfu_road = road && *road == "driver" ? Road::driver : Road::winusb;
    return parse_usb_members(dfu_mode, terminal, error);
}

bool read_manufacturer_data(const json_value* object, CtTerminal& ct, std::string& error) {
    std::optional<std::string> text;
    if (!read_text(object, "manufacturer_data", text, error)) {
        return false;
    }
    // A missing member leaves manufacturer_data empty, and the road parsers then fill in the
    // default data.
    if (text && !latin1_bytes(*text, ct.manufacturer_data)) {
        return fail(error,
                    "terminal: \"manufacturer_data\" may hold characters up to \\u00ff only");
    }
    // 256 bytes and the status word fill the host's 258-byte buffer; 257 are a terminal
    // that answers more than any host offers room for.
    if (ct.manufacturer_data.size() > kCtLongestAnswer) {
        return fail(error, "terminal: \"manufacturer_data\" must be at most 257 bytes");
    }
    return true;
}

// With no member, descriptor_run stays unset and descriptor_run() builds the configuration from
// the terminal's DFU fields. A given run is answered byte for byte, even an empty one.
bool read_descriptor_run(const json_value* object, CtTerminal& ct, std::string& error) {
    std::optional<std::string> text;
    if (!read_text(object, "descriptor_run", text, error)) {
        return false;
    }
    if (text) {
        std::vector<std::uint8_t> run;
        if (!parse_hex(*text, run) || run.size() > kCtLongestAnswer) {
            return fail(error,
                        "terminal: \"descriptor_run\" must be at most 257 hexadecimal bytes");
        }
        ct.descriptor_run = std::move(run);
    }
    return true;
}

bool read_ct_pin_replies(const json_value* object, Terminal& terminal, std::string& error) {
    const json_value* replies = get_member(object, "pin_replies");
    if (replies == nullptr) {
        return true;
    }
    if (replies->type != json_array) {
        return fail(error, "terminal: \"pin_replies\" must be an array of status words");
    }
    // Each entry must be exactly two hex bytes. They are answered in this order to
    // verify_admin_pin.
    for (unsigned int i = 0; i < replies->u.array.length; ++i) {
        auto word = get_string(replies->u.array.values[i]);
        std::vector<std::uint8_t> bytes;
        if (!word || !parse_hex(*word, bytes) || bytes.size() != 2) {
            return fail(error,
                        "terminal: each of \"pin_replies\" must be a status word like \"69 41\"");
        }
        terminal.pin_replies.push_back({bytes[0], bytes[1]});
    }
    return true;
}

bool read_ct_faults(const json_value* object, CtTerminal& ct, std::string& error) {
    const json_value* faults = get_member(object, "ct_faults");
    if (faults == nullptr) {
        return true;
    }
    if (faults->type != json_array) {
        return fail(error, "terminal: \"ct_faults\" must be an array");
    }
    // The scenario order is kept because firing_fault tries faults in list order. The first bad
    // fault stops parsing with its message.
    for (unsigned int i = 0; i < faults->u.array.length; ++i) {
        CtFault fault;
        if (!parse_fault(faults->u.array.values[i], fault, error)) {
            return false;
        }
        ct.faults.push_back(fault);
    }
    return true;
}

// Members both card-terminal roads share.
bool parse_common_ct(const json_value* object, Terminal& terminal, CtTerminal& ct,
                     std::string& error) {
    // The readers run in a fixed order, and the first failure's message is the one reported.
    if (!read_dfu_mode(object, terminal, error) || !read_manufacturer_data(object, ct, error) ||
        !read_descriptor_run(object, ct, error)) {
        return false;
    }
    if (!read_bool(object, "serial_index", terminal.serial_index, error) ||
        !read_bool(object, "product_index", terminal.product_index, error) ||
        !read_bool(object, "init_fails", ct.init_fails, error) ||
        !read_bool(object, "close_fails", ct.close_fails, error)) {
        return false;
    }
    return read_ct_pin_replies(object, terminal, error) && read_ct_faults(object, ct, error);
}

// Mobile terminal of the first maker, firmware and loader 1.0.0: the GET STATUS data a
// terminal gives when the scenario names none.
std::vector<std::uint8_t> default_manufacturer_data() {
    // 82 characters, spaces except for fields at offsets 0-16, the single byte at 17, 50-58, 68-72
    // and 73-81. A scenario's manufacturer_data replaces all of it.
    std::string text(82, ' ');
    text.replace(0, 17, "F\x50ZEPHAST 5101.00");
    text[17] = static_cast<char>(0xD7);
    text.replace(50, 9, "001000000");
    text.replace(68, 5, "00001");
    text.replace(73, 9, "001000000");
    return {text.begin(), text.end()};
}

// com_port is required. Its absence and 0 both leave port at 0, which gives the same error.
bool parse_com(const json_value* object, Terminal& terminal, SimPc&, std::string& error) {
    std::initializer_list<std::string_view> members = {
        "manufacturer_data", "descriptor_run", "serial_index", "product_index",
        "init_fails",        "pin_replies",    "ct_faults",    "friendly_name",
        "device_desc",       "com_port",       "dfu_mode",     "close_fails"};
    if (!check_terminal_members(object, members, error)) {
        return false;
    }
    auto ct = std::make_shared<CtTerminal>();
    std::uint32_t port = 0;
    if (!read_number(object, "com_port", 0xFFFF, port, error) ||
        !parse_common_ct(object, terminal, *ct, error) ||
        !read_text(object, "friendly_name", ct->friendly_name, error)) {
        return false;
    }
    if (port == 0) {
        return fail(error, "terminal: a \"com\" terminal needs \"com_port\" (1 to 65535)");
    }
    ct->com_port = static_cast<std::uint16_t>(port);
    // An absent friendly_name gets the platform's name for that COM port. An explicit "" means the
    // device has none, so the interface entry gets no friendly-name property.
    if (!ct->friendly_name) {
        ct->friendly_name = platform::com_friendly_name("", ct->com_port);
    } else if (ct->friendly_name->empty()) {
        ct->friendly_name.reset();  // "" stands for a device without a friendly name
    }
    std::optional<std::string> desc;
    if (!read_text(object, "device_desc", desc, error)) {
        return false;
    }
    ct->device_desc = desc.value_or("VELT USB Serial Port");
    if (ct->manufacturer_data.empty()) {
        ct->manufacturer_data = default_manufacturer_data();
    }
    terminal.ct = std::move(ct);
    return true;
}

// Registry text as stored. REG_SZ ends in one NUL and REG_MULTI_SZ in two, so "abc" gives 4 bytes
// as sz and 5 as multi_sz.
RegistryValue text_value(std::string name, std::string_view text, platform::RegistryType type) {
    RegistryValue value;
    value.name = std::move(name);
    value.type = type;
    value.data.assign(text.begin(), text.end());
    value.data.push_back(0);
    if (type == platform::RegistryType::multi_sz) {
        value.data.push_back(0);
    }
    return value;
}

// The address a PC's static setting leads to: its last part plus one.
std::string next_address(const std::string& pc_address) {
    // Only the text after the last dot changes, read with atoi. "x.7" gives "x.8". Text without a
    // dot, including "", comes back unchanged.
    std::size_t dot = pc_address.rfind('.');
    if (dot == std::string::npos) {
        return pc_address;
    }
    int last = std::atoi(pc_address.c_str() + dot + 1);
    return pc_address.substr(0, dot + 1) + std::to_string(last + 1);
}

// The registry keys a LAN adapter's driver leaves: the adapter's NetCfgInstanceId and its
// TCP/IP interface with the addresses the host reads.
bool add_lan_registry(const CtTerminal& ct, const std::optional<std::string>& interface_id,
                      bool dhcp, const std::optional<std::string>& dhcp_server,
                      const std::optional<std::string>& ip_address, SimPc& pc, std::string& error) {
    std::string adapter_path = platform::network_adapter_key(ct.adapter_instance);
    // Two LAN terminals with the same adapter instance would share one adapter key, so the second
    // is rejected.
    for (const RegistryKey& key : pc.registry) {
        if (key.path == adapter_path) {
            return fail(error, "terminal: another LAN terminal has adapter_instance \"" +
                                   ct.adapter_instance + "\"");
        }
    }
    // Without interface_id, the GUID's last four digits are the adapter instance, so each instance
    // gets its own TCP/IP key.
    std::string id =
        interface_id.value_or("{5E6A2F3A-7C1D-4B0E-8F21-00000000" + ct.adapter_instance + "}");
    RegistryKey adapter;
    adapter.path = adapter_path;
    adapter.values.push_back(text_value("NetCfgInstanceId", id, platform::RegistryType::sz));
    RegistryKey tcpip;
    tcpip.path = platform::tcpip_interface_key(id);
    RegistryValue enable;
    enable.name = "EnableDHCP";
    enable.type = platform::RegistryType::dword;
    // REG_DWORD is four bytes little-endian: 1 or 0 in the low byte.
    enable.data = {static_cast<std::uint8_t>(dhcp ? 1 : 0), 0, 0, 0};
    tcpip.values.push_back(enable);
    if (dhcp_server) {
        tcpip.values.push_back(text_value("DhcpServer", *dhcp_server, platform::RegistryType::sz));
    }
    if (ip_address) {
        tcpip.values.push_back(
            text_value("IPAddress", *ip_address, platform::RegistryType::multi_sz));
    }
    // Both keys are appended only after every value is built, so an error above leaves the
    // registry unchanged.
    pc.registry.push_back(std::move(adapter));
    pc.registry.push_back(std::move(tcpip));
    return true;
}

bool parse_lan(const json_value* object, Terminal& terminal, SimPc& pc, std::string& error) {
    std::initializer_list<std::string_view> members = {
        "manufacturer_data", "descriptor_run", "serial_index",  "product_index", "init_fails",
        "pin_replies",       "ct_faults",      "friendly_name", "device_desc",   "adapter_instance",
        "interface_id",      "enable_dhcp",    "dhcp_server",   "ip_address",    "terminal_address",
        "registry",          "dfu_mode",       "close_fails"};
    if (!check_terminal_members(object, members, error)) {
        return false;
    }
    auto ct = std::make_shared<CtTerminal>();
    std::optional<std::string> instance, interface_id, dhcp_server, ip_address, address, desc;
    bool dhcp = false;
    bool registry = true;
    if (!parse_common_ct(object, terminal, *ct, error) ||
        !read_text(object, "friendly_name", ct->friendly_name, error) ||
        !read_text(object, "device_desc", desc, error) ||
        !read_text(object, "adapter_instance", instance, error) ||
        !read_text(object, "interface_id", interface_id, error) ||
        !read_bool(object, "enable_dhcp", dhcp, error) ||
        !read_text(object, "dhcp_server", dhcp_server, error) ||
        !read_text(object, "ip_address", ip_address, error) ||
        !read_text(object, "terminal_address", address, error) ||
        !read_bool(object, "registry", registry, error)) {
        return false;
    }
    // The adapter instance defaults to "0007" and must be exactly four characters, the length the
    // interface id and driver key are built from.
    ct->adapter_instance = instance.value_or("0007");
    if (ct->adapter_instance.size() != 4) {
        return fail(error, "terminal: \"adapter_instance\" must have 4 characters, like \"0007\"");
    }
    if (ct->friendly_name && ct->friendly_name->empty()) {
        ct->friendly_name.reset();
    } else if (!ct->friendly_name) {
        ct->friendly_name = "VELT USB LAN Adapter";
    }
    ct->device_desc = desc.value_or("VELT USB LAN Adapter");
    // With neither DHCP, an address nor a server, a fixed static address is used. With DHCP and no
    // server, a fixed server address is used.
    if (!dhcp && !ip_address && !dhcp_server) {
        ip_address = "192.168.47.1";
    }
    if (dhcp && !dhcp_server) {
        dhcp_server = "192.168.47.2";
    }
    // Unless terminal_address is given, DHCP leads to the DHCP server's address, and a static
    // setting leads to the next address. With DHCP off and only dhcp_server given, ip_address
    // stays unset, next_address("") gives "", and lan_record_reaches then needs an empty address
    // text in the record.
    ct->terminal_address =
        address.value_or(dhcp ? *dhcp_server : next_address(ip_address.value_or("")));

    // "registry": false leaves out the adapter and TCP/IP keys, but the terminal still gets its
    // address.
    if (registry &&
        !add_lan_registry(*ct, interface_id, dhcp, dhcp_server, ip_address, pc, error)) {
        return false;
    }
    if (ct->manufacturer_data.empty()) {
        ct->manufacturer_data = default_manufacturer_data();
    }
    terminal.ct = std::move(ct);
    return true;
}

void ct_interfaces(const Terminal& terminal, std::string_view interface_class,
                   std::vector<platform::DeviceInterface>& set) {
    // Card terminals show an entry only in the USB device interface class; other classes get
    // nothing from them.
    if (!terminal.ct || !platform::same_text(interface_class, platform::kUsbDeviceInterfaceClass)) {
        return;
    }
    const CtTerminal& ct = *terminal.ct;
    platform::DeviceInterface entry;
    entry.path = device_path(terminal, terminal.product_id, platform::kUsbDeviceInterfaceClass);
    auto property = [&entry](platform::DeviceProperty p) -> std::optional<std::string>& {
        return entry.properties[static_cast<int>(p)];
    };
    property(platform::DeviceProperty::hardware_id) =
        platform::usb_hardware_ids(terminal.product_id, terminal.bcd_device);
    // A LAN terminal's driver key uses the network adapter class and its own adapter instance. A
    // COM terminal's always uses the ports class with driver instance 1.
    if (terminal.road == Road::lan) {
        property(platform::DeviceProperty::driver) =
            platform::driver_key(platform::kNetworkAdapterSetupClass, ct.adapter_instance);
        property(platform::DeviceProperty::class_guid) =
            platform::stored_class(platform::kNetworkAdapterSetupClass);
    } else {
        property(platform::DeviceProperty::driver) =
            platform::driver_key(platform::kPortsSetupClass, platform::driver_instance(1));
        property(platform::DeviceProperty::class_guid) =
            platform::stored_class(platform::kPortsSetupClass);
    }
    // An unset friendly name, which parse_com and parse_lan make from "", is copied as unset, so
    // no property is given.
    property(platform::DeviceProperty::friendly_name) = ct.friendly_name;
    property(platform::DeviceProperty::device_desc) = ct.device_desc;
    set.push_back(std::move(entry));
}

// The roads are registered during static initialization; the stored results only keep the calls
// from being dropped.
[[maybe_unused]] const bool kComRegistered =
    register_road({"com", Road::com, &parse_com, &ct_interfaces});
[[maybe_unused]] const bool kLanRegistered =
    register_road({"lan", Road::lan, &parse_lan, &ct_interfaces});

}  // namespace
}  // namespace pavo::sim
