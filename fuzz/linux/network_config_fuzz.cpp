// What the Linux backend reads from the PC's configuration and hands on as a LAN terminal's
// settings or a serial terminal's port: lease files of systemd-networkd, NetworkManager and
// dhclient, the tty port rules, and the COM-port name built from a terminal's product text.
// The first byte chooses the reader, the rest is the file or text.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "linux_network.h"
#include "linux_serial.h"
#include "terminal/ctapi_channel.h"

namespace {

using namespace pavo;

// A server or address handed on must be one plain dotted IPv4 address.
void require_dotted_address(const std::string& text) {
    in_addr address{};
    char back[INET_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1 ||
        inet_ntop(AF_INET, &address, back, sizeof back) == nullptr || text != back) {
        std::abort();
    }
}

void networkd_lease(std::string_view text) {
    if (auto lease = linuxusb::parse_networkd_lease(text)) {
        require_dotted_address(lease->address);
        require_dotted_address(lease->server);
    }
}

void dhclient_leases(std::string_view text) {
    const std::vector<std::string> addresses = {"192.168.100.10", "10.0.0.2"};
    if (auto lease = linuxusb::parse_dhclient_leases(text, "usb0", addresses)) {
        if (lease->address != addresses[0] && lease->address != addresses[1]) {
            std::abort();
        }
        require_dotted_address(lease->server);
    }
}

void tty_rules(std::string_view text) {
    std::vector<linuxusb::TtyPortRule> rules;
    if (!linuxusb::parse_tty_port_rules(text, rules)) {
        if (!rules.empty()) {
            std::abort();
        }
        return;
    }
    for (const linuxusb::TtyPortRule& rule : rules) {
        if (rule.prefix.empty() || rule.first == 0 || rule.first > 0xFFFF) {
            std::abort();
        }
        auto port = linuxusb::ct_port_of_tty(rule.prefix + "7", rules);
        if (port && (*port == 0 || *port == terminal::kLanTerminalNumber)) {
            std::abort();
        }
    }
}

// The library reads the port back from the friendly name: whatever the product text, it
// must find the port the backend put there.
void friendly_name(std::string_view input) {
    if (input.size() < 2) {
        return;
    }
    const auto port = static_cast<std::uint16_t>(static_cast<std::uint8_t>(input[0]) << 8 |
                                                 static_cast<std::uint8_t>(input[1]));
    if (port == 0) {
        return;
    }
    const std::string name = linuxusb::com_friendly_name(input.substr(2), port);
    if (terminal::com_port_from_friendly_name(name) != port) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0:
            networkd_lease(text);
            break;
        case 1:
            dhclient_leases(text);
            break;
        case 2:
            tty_rules(text);
            break;
        default:
            friendly_name(text);
            break;
    }
    return 0;
}
