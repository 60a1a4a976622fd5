/*
 * Answers the network-adapter registry keys a LAN terminal needs from live Linux state.
 * current_interfaces gathers each interface's name, index and IPv4 addresses. network_registry_key
 * turns an adapter class subkey, whose four-digit instance is an interface index, into a made-up
 * interface id, and turns a Tcpip interfaces subkey carrying that id into EnableDHCP, DhcpServer
 * and IPAddress values. The DHCP server is read from lease files under an optional root, trying
 * the systemd-networkd form before the dhclient form, and a lease counts only if the interface
 * still holds its address. open_registry_key stores the values in a handle object that
 * query_registry_value reads back.
 */
#include "linux_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "pavo/environment.h"
#include "udev_util.h"

namespace pavo::linuxusb {
namespace {

namespace fs = std::filesystem;

// Lease files are small; anything larger is not one.
constexpr std::uintmax_t kMaxLeaseFileSize = 1u << 20;

using platform::same_text;
using platform::starts_with_text;

// Strips white space from both ends as isspace sees it; the unsigned char cast keeps bytes above
// 0x7F from reaching isspace as negative values.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return text;
}

// The dotted form of an IPv4 address; none when the text is not exactly one.
std::optional<std::string> ipv4_text(std::string_view text) {
    // A NUL would end the copy early and let "10.0.0.1\0junk" pass for an address.
    if (text.empty() || text.size() > 15 || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string copy(text);
    in_addr address{};
    if (inet_pton(AF_INET, copy.c_str(), &address) != 1) {
        return std::nullopt;
    }
    char out[INET_ADDRSTRLEN] = {};
    // Printing the parsed address back out gives the same form inet_ntop gives in
    // current_interfaces, so holds can compare the strings byte for byte.
    if (inet_ntop(AF_INET, &address, out, sizeof out) == nullptr) {
        return std::nullopt;
    }
    return std::string(out);
}

// Exact string match, which relies on both sides being in inet_ntop's dotted form.
bool holds(const std::vector<std::string>& addresses, const std::string& address) {
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

// Gives none for a missing or non-regular file, a file over 1 MiB, or any filesystem error.
std::optional<std::string> read_lease_file(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error) || fs::file_size(path, error) > kMaxLeaseFileSize ||
        error) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // Reads the whole file in binary mode, so NUL and other stray bytes reach the tokenizer
    // unchanged.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files of `directory` named `prefix`…`suffix`, in name order.
std::vector<fs::path> files_named(const fs::path& directory, std::string_view prefix,
                                  std::string_view suffix) {
    std::vector<fs::path> found;
    std::error_code error;
    // A missing or unreadable directory ends the loop through the error code instead of throwing,
    // leaving an empty list.
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        std::string name = it->path().filename().string();
        // The strict size test needs at least one byte between prefix and suffix:
        // "internal-x-eth0.lease" matches, "internal--eth0.lease" alone does not.
        if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
            name.ends_with(suffix)) {
            found.push_back(it->path());
        }
    }
    // Directory iteration order is unspecified; sorting makes the search order, and so the lease
    // chosen, repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

// ---- dhclient's lease file: `lease { statement; … }` blocks ----

struct Token {
    // The text of a word or quoted string, or the single punctuation byte.
    std::string text;
    // Marks a quoted string, so a quoted "{" or ";" is never taken for punctuation by is().
    bool quoted = false;
    bool is(std::string_view punctuation) const { return !quoted && text == punctuation; }
};

// The bytes that end a word besides white space. A string_view, not strchr: strchr finds
// the terminating NUL, so a NUL byte in the file would end a word before it began.
constexpr std::string_view kWordEnds = "{};\"#";

// Words, quoted strings and the punctuation { } ; – comments dropped. An unterminated quote
// ends the text: what follows it cannot be read reliably.
std::vector<Token> tokens_of(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            ++i;
        } else if (c == '#') {
            // The comment runs to the newline, which the next pass skips as white space; a comment
            // on the last line ends the text.
            std::size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end;
        } else if (c == '{' || c == '}' || c == ';') {
            tokens.push_back({std::string(1, c), false});
            ++i;
        } else if (c == '"') {
            Token token{"", true};
            ++i;
            while (i < text.size() && text[i] != '"') {
                // A backslash takes the next byte literally, so \" keeps a quote inside the
                // string; a backslash as the final byte is kept as is.
                if (text[i] == '\\' && i + 1 < text.size()) {
                    ++i;
                }
                token.text.push_back(text[i++]);
            }
            // Unterminated quote: the tokens read so far are returned and the rest is dropped.
            if (i >= text.size()) {
                break;
            }
            ++i;
            tokens.push_back(std::move(token));
        } else {
            // Any other byte starts a word, NUL and other binary leftovers included, so every
            // pass takes at least one byte; a statement holding such bytes matches nothing.
            Token token;
            // The do-while takes the first byte unconditionally, so the outer loop always
            // advances.
            do {
                token.text.push_back(text[i++]);
            } while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) == 0 &&
                     kWordEnds.find(text[i]) == std::string_view::npos);
            tokens.push_back(std::move(token));
        }
    }
    return tokens;
}

// What one lease block yields; address and server stay none when missing or not dotted IPv4.
struct DhclientLease {
    std::string interface;
    std::optional<std::string> address;
    std::optional<std::string> server;
};

void take_statement(const std::vector<Token>& statement, DhclientLease& lease) {
    if (statement.size() == 2 && statement[0].is("interface") && statement[1].quoted) {
        lease.interface = statement[1].text;
    } else if (statement.size() == 2 && statement[0].is("fixed-address")) {
        lease.address = ipv4_text(statement[1].text);
    } else if (statement.size() == 3 && statement[0].is("option") &&
               statement[1].is("dhcp-server-identifier")) {
        lease.server = ipv4_text(statement[2].text);
    }
}

// ---- registry keys ----

RegistryEntry text_entry(std::string name, const std::vector<std::string>& strings,
                         platform::RegistryType type) {
    // Each string is stored NUL-terminated as single bytes; multi_sz gets one more NUL to end the
    // list, so {"a","b"} becomes a\0b\0\0 while sz {"x"} becomes x\0.
    RegistryEntry entry{std::move(name), type, {}};
    for (const std::string& text : strings) {
        entry.data.insert(entry.data.end(), text.begin(), text.end());
        entry.data.push_back(0);
    }
    if (type == platform::RegistryType::multi_sz) {
        entry.data.push_back(0);
    }
    return entry;
}

const NetInterface* interface_with_index(const std::vector<NetInterface>& interfaces,
                                         std::string_view instance) {
    // The instance must be exactly four decimal digits, such as "0003" for index 3; with at most
    // 9999, atoi cannot overflow.
    if (instance.size() != 4 || !std::all_of(instance.begin(), instance.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        return nullptr;
    }
    unsigned index = static_cast<unsigned>(std::atoi(std::string(instance).c_str()));
    for (const NetInterface& interface : interfaces) {
        if (interface.index == index) {
            return &interface;
        }
    }
    return nullptr;
}

// Holds the values captured when the key was opened; later queries read this capture, not fresh
// interface or lease state.
struct LinuxRegistryKey final : platform::HandleObject {
    explicit LinuxRegistryKey(std::vector<RegistryEntry> values)
        : HandleObject(platform::HandleKind::registry_key), values_(std::move(values)) {}
    std::vector<RegistryEntry> values_;
};

}  // namespace

// Reads KEY=VALUE lines; gives a lease only when both ADDRESS and SERVER_ADDRESS hold dotted IPv4
// addresses, a later line replacing an earlier one, even with none if its value is invalid.
std::optional<DhcpLease> parse_networkd_lease(std::string_view text) {
    std::optional<std::string> address;
    std::optional<std::string> server;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        // A last line without a newline consumes the rest of the text, ending the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::size_t equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string_view::npos) {
            continue;
        }
        std::string_view key = trimmed(line.substr(0, equals));
        std::string_view value = trimmed(line.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (key == "ADDRESS") {
            address = ipv4_text(value);
        } else if (key == "SERVER_ADDRESS") {
            server = ipv4_text(value);
        }
    }
    if (!address || !server) {
        return std::nullopt;
    }
    return DhcpLease{*address, *server};
}

// Scans for `lease {` blocks; of those closed, naming this interface and giving an address in
// `addresses` together with a server, the last in the file wins because each match overwrites
// `found`.
std::optional<DhcpLease> parse_dhclient_leases(std::string_view text, std::string_view interface,
                                               const std::vector<std::string>& addresses) {
    std::vector<Token> tokens = tokens_of(text);
    std::optional<DhcpLease> found;
    std::size_t i = 0;
    while (i < tokens.size()) {
        if (!(tokens[i].is("lease") && i + 1 < tokens.size() && tokens[i + 1].is("{"))) {
            ++i;
            continue;
        }
        i += 2;
        DhclientLease lease;
        std::vector<Token> statement;
        // Depth counts braces nested inside the lease block; only depth-0 statements are taken, so
        // nested blocks' statements are ignored.
        int depth = 0;
        bool closed = false;
        while (i < tokens.size() && !closed) {
            const Token& token = tokens[i++];
            if (token.is("{")) {
                ++depth;
                // Clearing on a brace keeps words before or after a nested block from joining the
                // next statement.
                statement.clear();
            } else if (token.is("}")) {
                // A closing brace at depth 0 ends the lease block; deeper ones only unwind a
                // nested block.
                closed = depth == 0;
                --depth;
                statement.clear();
            } else if (token.is(";")) {
                if (depth == 0) {
                    take_statement(statement, lease);
                }
                statement.clear();
            } else {
                statement.push_back(token);
            }
        }
        // A block cut off by the end of the file is one dhclient was still writing.
        if (closed && lease.interface == interface && lease.address && lease.server &&
            holds(addresses, *lease.address)) {
            found = DhcpLease{*lease.address, *lease.server};
        }
    }
    return found;
}

// Gives none when the interface has no IPv4 address. Otherwise the first lease file, in search
// order, whose parsed lease names an address the interface holds supplies the server.
std::optional<std::string> dhcp_server_of(const NetInterface& interface, const std::string& root) {
    if (interface.ipv4.empty()) {
        return std::nullopt;
    }
    auto current = [&interface](const std::optional<DhcpLease>& lease) {
        return lease && holds(interface.ipv4, lease->address);
    };
    // An empty root means the real filesystem; the relative paths below are appended to it, so
    // root "/tmp/r" and index 3 give "/tmp/r/run/systemd/netif/leases/3".
    const fs::path base = root.empty() ? fs::path("/") : fs::path(root);
    const fs::path network_manager = base / "var/lib/NetworkManager";

    // systemd-networkd names its lease by interface index; NetworkManager's internal-…-name.lease
    // files use the same KEY=VALUE form.
    std::vector<fs::path> networkd_form = {base / "run/systemd/netif/leases" /
                                           std::to_string(interface.index)};
    for (const fs::path& path :
         files_named(network_manager, "internal-", "-" + interface.name + ".lease")) {
        networkd_form.push_back(path);
    }
    for (const fs::path& path : networkd_form) {
        if (auto text = read_lease_file(path)) {
            auto lease = parse_networkd_lease(*text);
            if (current(lease)) {
                return lease->server;
            }
        }
    }

    std::vector<fs::path> dhclient_form =
        files_named(network_manager, "dhclient-", "-" + interface.name + ".lease");
    // For each directory: per-connection dhclient-…-name.lease files, then dhclient.name.leases,
    // then the shared dhclient.leases, which parse_dhclient_leases filters by interface name.
    for (const char* directory : {"var/lib/dhcp", "var/lib/dhclient"}) {
        for (const fs::path& path :
             files_named(base / directory, "dhclient-", "-" + interface.name + ".lease")) {
            dhclient_form.push_back(path);
        }
        dhclient_form.push_back(base / directory / ("dhclient." + interface.name + ".leases"));
        dhclient_form.push_back(base / directory / "dhclient.leases");
    }
    for (const fs::path& path : dhclient_form) {
        if (auto text = read_lease_file(path)) {
            auto lease = parse_dhclient_leases(*text, interface.name, interface.ipv4);
            if (current(lease)) {
                return lease->server;
            }
        }
    }
    return std::nullopt;
}

// Names and indices come from if_nameindex; IPv4 addresses from getifaddrs are then attached by
// name. If getifaddrs fails, the interfaces are returned without addresses.
std::vector<NetInterface> current_interfaces() {
    std::vector<NetInterface> interfaces;
    if (struct if_nameindex* names = if_nameindex()) {
        // The array ends with an entry of index 0 and a null name.
        for (struct if_nameindex* at = names; at->if_index != 0 && at->if_name != nullptr; ++at) {
            interfaces.push_back({at->if_name, at->if_index, {}});
        }
        if_freenameindex(names);
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return interfaces;
    }
    for (ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
        if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET ||
            at->ifa_name == nullptr) {
            continue;
        }
        // A labelled address ("eth0:1") belongs to its interface.
        std::string_view name(at->ifa_name);
        name = name.substr(0, name.find(':'));
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) {
            continue;
        }
        // Addresses of a name absent from if_nameindex are dropped.
        for (NetInterface& interface : interfaces) {
            if (interface.name == name) {
                interface.ipv4.emplace_back(text);
            }
        }
    }
    freeifaddrs(list);
    return interfaces;
}

std::string network_root() {
    // Unset gives an empty string, which dhcp_server_of takes as the real root.
    const char* root = pavo::environment_setting("PAVO_LINUX_ROOT");
    return root != nullptr ? std::string(root) : std::string();
}

std::optional<std::string> adapter_driver_key(unsigned interface_index) {
    // Keeps the index within the four-digit instances that interface_with_index accepts.
    if (interface_index == 0 || interface_index > 9999) {
        return std::nullopt;
    }
    return platform::driver_key(platform::kNetworkAdapterSetupClass,
                                platform::driver_instance(interface_index));
}

// Reads the ifindex attribute of the first net device below the USB device as decimal; a trailing
// newline is allowed, while junk, zero or values above 32 bits give none.
std::optional<unsigned> first_interface_below(udev_device* usb_device) {
    UdevRef<udev_device> device = first_child_of_subsystem(usb_device, "net");
    const char* index = device ? udev_device_get_sysattr_value(device.get(), "ifindex") : nullptr;
    if (index == nullptr) {
        return std::nullopt;
    }
    char* end = nullptr;
    unsigned long value = std::strtoul(index, &end, 10);
    if (end == index || (*end != '\0' && *end != '\n') || value == 0 || value > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<unsigned>(value);
}

std::optional<std::vector<RegistryEntry>> network_registry_key(
    std::string_view subkey, const std::vector<NetInterface>& interfaces, const std::string& root) {
    // An adapter class subkey carries the instance right after the prefix, as "…0003" for index 3.
    if (starts_with_text(subkey, platform::kNetworkAdapterClassKey)) {
        const NetInterface* interface = interface_with_index(
            interfaces, subkey.substr(platform::kNetworkAdapterClassKey.size()));
        if (interface == nullptr) {
            return std::nullopt;
        }
        return std::vector<RegistryEntry>{
            text_entry("NetCfgInstanceId", {platform::made_up_interface_id(interface->index)},
                       platform::RegistryType::sz)};
    }
    if (!starts_with_text(subkey, platform::kTcpipInterfacesKey)) {
        return std::nullopt;
    }
    std::string_view id = subkey.substr(platform::kTcpipInterfacesKey.size());
    for (const NetInterface& interface : interfaces) {
        // The Tcpip subkey's id is matched against the made-up id of each interface's index.
        if (!same_text(id, platform::made_up_interface_id(interface.index))) {
            continue;
        }
        std::optional<std::string> server = dhcp_server_of(interface, root);
        std::uint8_t dhcp = server ? 1 : 0;
        std::vector<RegistryEntry> values;
        // Four little-endian DWORD bytes: 1 when a lease server was found, else 0.
        values.push_back({"EnableDHCP", platform::RegistryType::dword, {dhcp, 0, 0, 0}});
        if (server) {
            values.push_back(text_entry("DhcpServer", {*server}, platform::RegistryType::sz));
        }
        // IPAddress is left out when the interface has no IPv4 address.
        if (!interface.ipv4.empty()) {
            values.push_back(
                text_entry("IPAddress", interface.ipv4, platform::RegistryType::multi_sz));
        }
        return values;
    }
    return std::nullopt;
}

platform::Error open_registry_key(std::string_view subkey,
                                  const std::vector<NetInterface>& interfaces,
                                  const std::string& root, platform::ObjectRef& key) {
    auto values = network_registry_key(subkey, interfaces, root);
    // Any subkey that maps to no interface reads as a missing key.
    if (!values) {
        return PAVO_ERROR_FILE_NOT_FOUND;
    }
    key = std::make_shared<LinuxRegistryKey>(std::move(*values));
    return PAVO_ERROR_SUCCESS;
}

platform::Error query_registry_value(platform::HandleObject& object, std::string_view name,
                                     platform::RegistryType& type, void* data,
                                     std::uint32_t& size) {
    // A handle of another kind, not opened here, is refused as invalid.
    auto* key = dynamic_cast<LinuxRegistryKey*>(&object);
    if (key == nullptr) {
        return PAVO_ERROR_INVALID_HANDLE;
    }
    return platform::read_registry_value(key->values_, name, type, data, size);
}

}  // namespace pavo::linuxusb
