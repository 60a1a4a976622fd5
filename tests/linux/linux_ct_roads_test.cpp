// The card-terminal roads on Linux without a mocked bus: the CT-API port a tty stands for,
// the COM-port friendly name as the library reads it, and the network-adapter registry
// values taken from lease files (fixtures in data/netroot) and from this PC's interfaces.
#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "linux_backend.h"
#include "linux_network.h"
#include "linux_serial.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/registry.h"
#include "terminal/ctapi_channel.h"

namespace {

using namespace pavo;
using linuxusb::NetInterface;

// ---- serial lines ----

TEST(TtyPorts, MapsEachTtyByItsRule) {
    struct Case {
        const char* rules;
        const char* tty;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"ttyACM=1,ttyUSB=101", "ttyACM0", 1},
        {"ttyACM=1,ttyUSB=101", "ttyACM7", 8},
        {"ttyACM=1,ttyUSB=101", "ttyUSB0", 101},
        {"ttyACM=1,ttyUSB=101", "ttyUSB65434", 65535},
        {"ttyACM=1,ttyUSB=101", "ttyUSB65435", std::nullopt},  // beyond 16 bits
        {"ttyACM=1,ttyUSB=101", "ttyS0", std::nullopt},        // no rule for it
        {"ttyACM=1,ttyUSB=101", "ttyACM", std::nullopt},
        {"ttyACM=1,ttyUSB=101", "ttyACM1a", std::nullopt},
        {"ttyACM=1,ttyUSB=101", "ttyACM123456", std::nullopt},
        {"ttyUSB=1", "ttyUSB2", 3},
        {"ttyUSB=1", "ttyACM0", std::nullopt},
        // The LAN terminal's number is never a serial port.
        {"ttyACM=17919", "ttyACM0", 17919},
        {"ttyACM=17919", "ttyACM1", std::nullopt},
        {"ttyACM=17919", "ttyACM2", 17921},
    };
    for (const Case& c : cases) {
        std::vector<linuxusb::TtyPortRule> rules;
        ASSERT_TRUE(linuxusb::parse_tty_port_rules(c.rules, rules)) << c.rules;
        EXPECT_EQ(linuxusb::ct_port_of_tty(c.tty, rules), c.port) << c.rules << " " << c.tty;
    }
}

TEST(TtyPorts, RefusesASettingThatIsNotAList) {
    for (const char* text :
         {"", "ttyACM", "ttyACM=", "ttyACM=0", "ttyACM=65536", "ttyACM=-1", "ttyACM=1x", "=1",
          "tty ACM=1", "tty0=1", "ttyACM=1,", "ttyACM=1,ttyACM=2", "ttyACM=1;ttyUSB=2"}) {
        std::vector<linuxusb::TtyPortRule> rules{{"ttyX", 1}};
        EXPECT_FALSE(linuxusb::parse_tty_port_rules(text, rules)) << text;
        EXPECT_TRUE(rules.empty()) << text;
    }
    std::vector<linuxusb::TtyPortRule> rules;
    ASSERT_TRUE(linuxusb::parse_tty_port_rules(" ttyUSB = 9 , ttyACM=3", rules));
    EXPECT_EQ(linuxusb::ct_port_of_tty("ttyACM2", rules), 5);
    EXPECT_EQ(linuxusb::ct_port_of_tty("ttyUSB0", rules), 9);
}

TEST(TtyPorts, TheSettingChoosesTheRulesAndAWrongOneGivesNone) {
    unsetenv("PAVO_CT_TTY_PORTS");
    EXPECT_EQ(linuxusb::ct_port_of_tty("ttyUSB1", linuxusb::tty_port_rules_from_environment()),
              102);
    setenv("PAVO_CT_TTY_PORTS", "ttyUSB=1", 1);
    EXPECT_EQ(linuxusb::ct_port_of_tty("ttyUSB1", linuxusb::tty_port_rules_from_environment()), 2);
    setenv("PAVO_CT_TTY_PORTS", "ttyUSB:1", 1);
    EXPECT_TRUE(linuxusb::tty_port_rules_from_environment().empty());
    unsetenv("PAVO_CT_TTY_PORTS");
}

// The library finds the port at the first "com" of the name, so a product text must never
// lead it elsewhere.
TEST(ComFriendlyName, TheLibraryReadsBackThePort) {
    EXPECT_EQ(linuxusb::com_friendly_name("VELT 510 vita", 3), "VELT 510 vita (COM3)");
    for (const char* product :
         {"VELT 510 vita", "", "Comfort 500 Reader", "VELT COMBO 7", "velt com 9", "TELECOM 42"}) {
        for (std::uint16_t port : std::initializer_list<std::uint16_t>{1, 12, 101, 65535}) {
            std::string name = linuxusb::com_friendly_name(product, port);
            EXPECT_EQ(terminal::com_port_from_friendly_name(name), port) << name;
        }
    }
}

// ---- network adapters ----

std::string fixture_root() {
    return std::string(PAVO_LINUX_TEST_DATA) + "/netroot";
}

// The PC of the fixtures: one interface per way of getting an address.
std::vector<NetInterface> fixture_interfaces() {
    return {
        {"usb0", 5, {"192.168.47.1"}},   // systemd-networkd lease
        {"usb1", 6, {"10.1.0.20"}},      // dhclient.leases with several blocks
        {"usb2", 7, {"10.0.0.254"}},     // static address, no lease anywhere
        {"usb3", 8, {}},                 // no IPv4 address at all
        {"usb4", 9, {"172.16.5.1"}},     // networkd lease with a broken server address
        {"usb5", 10, {"192.168.8.10"}},  // NetworkManager's internal client
        {"usb6", 11, {"192.168.9.10"}},  // NetworkManager running dhclient
        {"usb7", 12, {"192.168.10.5"}},  // networkd lease for an address it no longer has
        {"usb8", 13, {"192.168.11.5"}},  // dhclient file cut off inside a block
        {"usb9", 14, {"10.0.0.255"}},    // static address with no next address
        // Lease files an unclean shutdown left with NUL bytes.
        {"usb10", 16, {"10.2.0.20"}},  // a good block, then blocks damaged by NUL bytes
        {"usb11", 17, {"10.3.0.5"}},   // only a NUL-damaged block: a static address
    };
}

// A PC with nothing but the fixture network: the library reads its registry through the
// platform layer as it would on the real backend.
class FixtureNetworkBackend final : public platform::Backend {
  public:
    explicit FixtureNetworkBackend(std::vector<NetInterface> interfaces)
        : interfaces_(std::move(interfaces)) {}
    const char* name() const override { return "fixture-network"; }
    platform::Error get_class_devices(std::string_view,
                                      std::vector<platform::DeviceInterface>& set) override {
        set.clear();
        return PAVO_ERROR_SUCCESS;
    }
    platform::Error open_device(std::string_view, platform::ObjectRef&) override {
        return PAVO_ERROR_FILE_NOT_FOUND;
    }
    platform::Error device_io_control(platform::HandleObject&, std::uint32_t, const void*,
                                      std::uint32_t, void*, std::uint32_t,
                                      std::uint32_t&) override {
        return 1;
    }
    platform::Error winusb_initialize(platform::HandleObject&, platform::ObjectRef&) override {
        return 1;
    }
    platform::Error winusb_get_descriptor(platform::HandleObject&, std::uint8_t, std::uint8_t,
                                          std::uint16_t, void*, std::uint32_t,
                                          std::uint32_t&) override {
        return 1;
    }
    platform::Error winusb_control_transfer(platform::HandleObject&,
                                            const platform::UsbSetupPacket&, void*,
                                            std::uint32_t&) override {
        return 1;
    }
    platform::Error winusb_reset_device(platform::HandleObject&) override { return 1; }
    platform::Error registry_open_key(std::string_view subkey, platform::ObjectRef& key) override {
        return linuxusb::open_registry_key(subkey, interfaces_, fixture_root(), key);
    }
    platform::Error registry_query_value(platform::HandleObject& key, std::string_view name,
                                         platform::RegistryType& type, void* data,
                                         std::uint32_t& size) override {
        return linuxusb::query_registry_value(key, name, type, data, size);
    }
    platform::Error register_device_notifications(std::string_view, platform::DeviceNoticeCallback,
                                                  void*, platform::ObjectRef&) override {
        return 1;
    }
    std::chrono::nanoseconds wait_duration(platform::WaitKind, std::uint32_t ms) override {
        return std::chrono::milliseconds(ms);
    }

  private:
    std::vector<NetInterface> interfaces_;
};

// What ReadLanTerminalAddress makes of an adapter: the address, or its result code.
struct LanOutcome {
    std::int32_t result = 0;
    std::string address;
};

LanOutcome read_lan_address(unsigned index) {
    char instance[8];
    std::snprintf(instance, sizeof instance, "%04u", index);
    char address[32] = {};
    std::uint32_t size = sizeof address;
    LanOutcome outcome;
    outcome.result = terminal::ReadLanTerminalAddress(instance, address, size);
    if (outcome.result == 0) {
        outcome.address.assign(address, size - 1);
    }
    return outcome;
}

TEST(LanRegistry, TheLibraryFindsEachTerminalAddress) {
    platform::set_backend(std::make_unique<FixtureNetworkBackend>(fixture_interfaces()));
    struct Case {
        unsigned index;
        std::int32_t result;
        const char* address;
    };
    const Case cases[] = {
        {5, 0, "192.168.47.2"},              // DHCP: the server is the terminal
        {6, 0, "10.1.0.1"},                  // the last complete, current block for usb1
        {7, 0, "10.0.0.255"},                // static: the next address
        {8, PAVO_ERROR_FILE_NOT_FOUND, ""},  // neither a lease nor an address
        {9, 0, "172.16.5.2"},                // the broken lease is no lease
        {10, 0, "192.168.8.1"},
        {11, 0, "192.168.9.1"},
        {12, 0, "192.168.10.6"},              // the stale lease is ignored
        {13, 0, "192.168.11.6"},              // the cut-off block is ignored
        {14, -1, ""},                         // 10.0.0.255 has no next address
        {15, PAVO_ERROR_FILE_NOT_FOUND, ""},  // no such interface
        {16, 0, "10.2.0.1"},                  // the blocks with NUL bytes are passed over
        {17, 0, "10.3.0.6"},                  // no lease: static, the next address
    };
    for (const Case& c : cases) {
        LanOutcome outcome = read_lan_address(c.index);
        EXPECT_EQ(outcome.result, c.result) << "interface index " << c.index;
        EXPECT_EQ(outcome.address, c.address) << "interface index " << c.index;
    }
    EXPECT_EQ(platform::open_handle_count(), 0u) << "a registry key was left open";
}

std::string value_text(const linuxusb::RegistryEntry& entry) {
    return std::string(entry.data.begin(), entry.data.end());
}

TEST(LanRegistry, AnswersTheValuesAsTheRegistryStoresThem) {
    auto interfaces = fixture_interfaces();
    interfaces[2].ipv4.push_back("10.0.1.254");  // a second address on usb2
    const std::string root = fixture_root();
    const std::string class_key =
        "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002bE10318}\\";
    const std::string tcpip =
        "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

    auto adapter = linuxusb::network_registry_key(class_key + "0005", interfaces, root);
    ASSERT_TRUE(adapter);
    ASSERT_EQ(adapter->size(), 1u);
    EXPECT_EQ((*adapter)[0].name, "NetCfgInstanceId");
    EXPECT_EQ((*adapter)[0].type, platform::RegistryType::sz);
    std::string id = value_text((*adapter)[0]);
    ASSERT_EQ(id.back(), '\0');
    id.pop_back();

    auto dhcp = linuxusb::network_registry_key(tcpip + id, interfaces, root);
    ASSERT_TRUE(dhcp);
    ASSERT_EQ(dhcp->size(), 3u);
    EXPECT_EQ((*dhcp)[0].name, "EnableDHCP");
    EXPECT_EQ((*dhcp)[0].type, platform::RegistryType::dword);
    EXPECT_EQ((*dhcp)[0].data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ((*dhcp)[1].name, "DhcpServer");
    EXPECT_EQ(value_text((*dhcp)[1]), std::string("192.168.47.2\0", 13));

    auto adapter7 = linuxusb::network_registry_key(class_key + "0007", interfaces, root);
    ASSERT_TRUE(adapter7);
    std::string id7 = value_text((*adapter7)[0]);
    id7.pop_back();
    EXPECT_NE(id7, id);
    auto fixed = linuxusb::network_registry_key(tcpip + id7, interfaces, root);
    ASSERT_TRUE(fixed);
    ASSERT_EQ(fixed->size(), 2u);
    EXPECT_EQ((*fixed)[0].data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ((*fixed)[1].name, "IPAddress");
    EXPECT_EQ((*fixed)[1].type, platform::RegistryType::multi_sz);
    EXPECT_EQ(value_text((*fixed)[1]), std::string("10.0.0.254\0"
                                                   "10.0.1.254\0\0",
                                                   23));

    // Keys that do not exist: not an instance number, an unknown interface identifier,
    // any other part of the registry.
    for (const std::string& missing :
         {class_key + "5", class_key + "00a5", class_key + "00050", tcpip + "{nothing}", tcpip,
          std::string("SYSTEM\\CurrentControlSet\\Services\\Other")}) {
        EXPECT_FALSE(linuxusb::network_registry_key(missing, interfaces, root)) << missing;
    }
}

TEST(LanRegistry, ReadsAValueAsRegQueryValueExDoes) {
    platform::ObjectRef key;
    ASSERT_EQ(linuxusb::open_registry_key("SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                          "{4d36e972-e325-11ce-bfc1-08002be10318}\\0006",
                                          fixture_interfaces(), fixture_root(), key),
              0u);
    platform::RegistryType type = platform::RegistryType::none;
    std::uint32_t size = 0;
    ASSERT_EQ(linuxusb::query_registry_value(*key, "netcfginstanceid", type, nullptr, size), 0u);
    EXPECT_EQ(type, platform::RegistryType::sz);
    const std::uint32_t needed = size;
    std::vector<char> buffer(needed, 'x');
    size = needed - 1;
    EXPECT_EQ(linuxusb::query_registry_value(*key, "NetCfgInstanceId", type, buffer.data(), size),
              platform::kErrorMoreData);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(buffer[0], 'x') << "nothing is written when the value does not fit";
    size = needed;
    ASSERT_EQ(linuxusb::query_registry_value(*key, "NetCfgInstanceId", type, buffer.data(), size),
              0u);
    EXPECT_EQ(buffer.back(), '\0');
    EXPECT_EQ(linuxusb::query_registry_value(*key, "IPAddress", type, buffer.data(), size),
              PAVO_ERROR_FILE_NOT_FOUND);
}

TEST(LeaseFiles, NetworkdFormRefusesWhatIsNotALease) {
    struct Case {
        const char* text;
        bool lease;
    };
    const Case cases[] = {
        {"ADDRESS=10.0.0.2\nSERVER_ADDRESS=10.0.0.1\n", true},
        {"ADDRESS=10.0.0.2\r\nSERVER_ADDRESS=\"10.0.0.1\"\r\n", true},
        {"ADDRESS=10.0.0.2\n", false},
        {"SERVER_ADDRESS=10.0.0.1\n", false},
        {"ADDRESS=10.0.0.2\nSERVER_ADDRESS=10.0.0\n", false},
        {"ADDRESS=10.0.0.2\nSERVER_ADDRESS=010.0.0.1\n", false},
        {"ADDRESS=10.0.0.2\nSERVER_ADDRESS=fe80::1\n", false},
        {"ADDRESS=10.0.0.2\nSERVER_ADDRESS=10.0.0.1 ; rm -rf /\n", false},
        {"ADDRESS=10.0.0.2\n#SERVER_ADDRESS=10.0.0.1\n", false},
        {"\x01\x02\xff binary", false},
        {"", false},
    };
    for (const Case& c : cases) {
        auto lease = linuxusb::parse_networkd_lease(c.text);
        EXPECT_EQ(lease.has_value(), c.lease) << c.text;
        if (lease) {
            EXPECT_EQ(lease->address, "10.0.0.2");
            EXPECT_EQ(lease->server, "10.0.0.1");
        }
    }
}

TEST(LeaseFiles, DhclientFormTakesOnlyCompleteBlocksOfTheInterface) {
    const std::vector<std::string> address{"10.0.0.2"};
    struct Case {
        const char* text;
        const char* server;  // "" for none
    };
    const Case cases[] = {
        {"lease { interface \"usb0\"; fixed-address 10.0.0.2; "
         "option dhcp-server-identifier 10.0.0.1; }",
         "10.0.0.1"},
        // No interface line: the lease cannot be told apart from another interface's.
        {"lease { fixed-address 10.0.0.2; option dhcp-server-identifier 10.0.0.1; }", ""},
        {"lease { interface \"usb00\"; fixed-address 10.0.0.2; "
         "option dhcp-server-identifier 10.0.0.1; }",
         ""},
        // A statement without its ';' before the block ends is not taken.
        {"lease { interface \"usb0\"; fixed-address 10.0.0.2; "
         "option dhcp-server-identifier 10.0.0.1 }",
         ""},
        {"lease { interface \"usb0\"; fixed-address 10.0.0.2; "
         "option dhcp-server-identifier 10.0.0.1;",
         ""},
        {"lease { interface \"usb0\"; fixed-address 10.0.0.2; "
         "option dhcp-server-identifier 10.0.0.1; } lease { interface \"usb0\"; "
         "fixed-address 10.0.0.2; option dhcp-server-identifier 10.0.0.7; }",
         "10.0.0.7"},
        // A comment and a nested block are passed over.
        {"# lease { interface \"usb0\"; fixed-address 10.0.0.2; }\n"
         "lease { interface \"usb0\"; # the link\n fixed-address 10.0.0.2; "
         "something { option dhcp-server-identifier 10.0.0.9; } "
         "option dhcp-server-identifier 10.0.0.1; }",
         "10.0.0.1"},
        {"lease { interface \"usb0\"; fixed-address 10.0.0.2; "
         "option dhcp-server-identifier 10.0.0.256; }",
         ""},
        {"lease interface \"usb0\"; fixed-address 10.0.0.2; }", ""},
        {"}}}{{{ ;;; \"", ""},
    };
    for (const Case& c : cases) {
        auto lease = linuxusb::parse_dhclient_leases(c.text, "usb0", address);
        EXPECT_EQ(lease ? lease->server : std::string(), c.server) << c.text;
    }
}

// An unclean shutdown leaves NUL bytes in a lease file; the reader must pass over them,
// never take a statement they touch, and still find the complete blocks around them.
TEST(LeaseFiles, DhclientFormPassesOverNulBytes) {
    using namespace std::string_literals;
    const std::vector<std::string> address{"10.0.0.2"};
    const std::string good =
        "lease { interface \"usb0\"; fixed-address 10.0.0.2; "
        "option dhcp-server-identifier 10.0.0.1; }\n";
    struct Case {
        std::string text;
        const char* server;  // "" for none
    };
    const Case cases[] = {
        {"lease {\n interface \"usb0\";\0\n}\n"s, ""},
        {"\0"s, ""},
        {"\0\0\0lease\0{\0"s, ""},
        {good + "\0\0\0\0"s, "10.0.0.1"},
        {"\0\0\n"s + good, "10.0.0.1"},
        // A block cut off by NUL bytes, and one whose statement holds one.
        {good + "lease { interface \"usb0\"; fixed-address 10.0.0.2; "
                "option dhcp-server-identifier 10.0.0.9;\0\0\0\0"s,
         "10.0.0.1"},
        {good + "lease { interface \"usb0\"; fixed-address 10.0.0.2; "
                "option dhcp-server-identifier 10.0.0.9\0; }"s,
         "10.0.0.1"},
        {"lease { interface \"usb0\"; fixed-address 10.0.0.2; \0 "
         "option dhcp-server-identifier 10.0.0.1; }"s,
         ""},
    };
    for (const Case& c : cases) {
        auto lease = linuxusb::parse_dhclient_leases(c.text, "usb0", address);
        EXPECT_EQ(lease ? lease->server : std::string(), c.server) << c.text.size() << " bytes";
    }
}

// ---- the real backend on this PC ----

// The glue to the kernel's interfaces: the loopback interface, with and without a lease file
// in a root of the test's own.
TEST(LinuxBackendRegistry, AnswersFromThisPcsInterfaces) {
    unsigned loopback = if_nametoindex("lo");
    std::vector<NetInterface> interfaces = linuxusb::current_interfaces();
    auto lo = std::find_if(interfaces.begin(), interfaces.end(),
                           [](const NetInterface& i) { return i.name == "lo"; });
    if (loopback == 0 || loopback > 9999 || lo == interfaces.end() || lo->ipv4.empty() ||
        lo->ipv4[0] != "127.0.0.1") {
        GTEST_SKIP() << "this PC has no loopback interface with 127.0.0.1";
    }
    EXPECT_EQ(lo->index, loopback);

    std::string why;
    auto backend = linuxusb::make_backend(why);
    ASSERT_NE(backend, nullptr) << why;
    platform::set_backend(std::move(backend));

    namespace fs = std::filesystem;
    const fs::path root = fs::path(::testing::TempDir()) / "pavo-linux-root";
    fs::remove_all(root);
    setenv("PAVO_LINUX_ROOT", root.c_str(), 1);
    EXPECT_EQ(read_lan_address(loopback).address, "127.0.0.2");

    fs::create_directories(root / "run/systemd/netif/leases");
    std::ofstream(root / "run/systemd/netif/leases" / std::to_string(loopback))
        << "ADDRESS=127.0.0.1\nSERVER_ADDRESS=127.0.0.53\n";
    EXPECT_EQ(read_lan_address(loopback).address, "127.0.0.53");

    unsetenv("PAVO_LINUX_ROOT");
    fs::remove_all(root);
    EXPECT_EQ(platform::open_handle_count(), 0u);
}

}  // namespace
