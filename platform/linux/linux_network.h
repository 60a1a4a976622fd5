// LAN terminals on Linux: the network-adapter registry values the library reads, answered
// from the Linux network configuration.
//
// A terminal on a USB network link is a network interface (udev's "net" subsystem) below the
// terminal's USB device. Its USB-device entry names the interface by its index: a driver
// key of the network-adapter setup class, "{class}\NNNN" with NNNN the interface index in
// four digits. Two registry keys (windows_face.h) are answered for every interface:
//   the adapter's class key …\NNNN         NetCfgInstanceId  (an identifier of ours)
//   …\Tcpip\Parameters\Interfaces\{id}    EnableDHCP, DhcpServer, IPAddress
// EnableDHCP is 1 when a DHCP lease for the interface's current IPv4 address is found, with
// the lease's server as DhcpServer; IPAddress lists the interface's IPv4 addresses. Leases
// come from systemd-networkd (run/systemd/netif/leases/<index>), NetworkManager's internal
// client (var/lib/NetworkManager/internal-*-<name>.lease) and dhclient (its lease files in
// var/lib/dhcp, var/lib/dhclient and var/lib/NetworkManager). A lease whose address the
// interface no longer holds is stale and ignored.
//
// PAVO_LINUX_ROOT, when set, is the directory these lease paths are taken from instead of
// "/" (tests use fixture files).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pavo/platform/backend.h"
#include "pavo/platform/backend_support.h"

struct udev_device;

namespace pavo::linuxusb {

// One network interface as the kernel shows it now.
struct NetInterface {
    std::string name;
    unsigned index = 0;
    std::vector<std::string> ipv4;  // dotted addresses, the primary one first
};

struct DhcpLease {
    std::string address;  // the address the PC was given
    std::string server;   // the DHCP server that gave it
};

using RegistryEntry = platform::RegistryValue;

// A systemd-networkd lease file ("ADDRESS=", "SERVER_ADDRESS=" lines; NetworkManager's
// internal client writes the same form). None without both addresses.
std::optional<DhcpLease> parse_networkd_lease(std::string_view text);

// The last complete `lease { … }` block of a dhclient lease file for `interface` whose
// fixed-address is one of `addresses`.
std::optional<DhcpLease> parse_dhclient_leases(std::string_view text, std::string_view interface,
                                               const std::vector<std::string>& addresses);

// The DHCP server of the interface's current lease, searched below `root`.
std::optional<std::string> dhcp_server_of(const NetInterface& interface, const std::string& root);

// The interfaces of this PC (if_nameindex, getifaddrs).
std::vector<NetInterface> current_interfaces();

// The directory lease files are read below: PAVO_LINUX_ROOT, or "" for the real "/".
std::string network_root();

// The driver key of a terminal's network adapter; none when the index has more than four
// digits.
std::optional<std::string> adapter_driver_key(unsigned interface_index);

// The index of the first network interface below a USB device (in sysfs order).
std::optional<unsigned> first_interface_below(udev_device* usb_device);

// The values of a registry key, none when this PC has no such key.
std::optional<std::vector<RegistryEntry>> network_registry_key(
    std::string_view subkey, const std::vector<NetInterface>& interfaces, const std::string& root);

// A key opened for reading, and a value read from it, with RegQueryValueEx's rules.
platform::Error open_registry_key(std::string_view subkey,
                                  const std::vector<NetInterface>& interfaces,
                                  const std::string& root, platform::ObjectRef& key);
platform::Error query_registry_value(platform::HandleObject& key, std::string_view name,
                                     platform::RegistryType& type, void* data, std::uint32_t& size);

}  // namespace pavo::linuxusb
