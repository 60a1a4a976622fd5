// A LAN terminal's address read from the registry through the Win32 backend, from values
// that write_lan_pc.sh put there with `wine regedit`.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "terminal/ctapi_channel.h"

namespace {

using pavo::terminal::ReadLanTerminalAddress;

struct LanCase {
    const char* instance;
    std::int32_t result;
    const char* address;  // on success
    std::uint32_t size;   // reported on success, or the size needed for result 14
};

class LanSettings : public ::testing::TestWithParam<LanCase> {};

TEST_P(LanSettings, ReadsTheAddressAsWritten) {
    const LanCase& c = GetParam();
    char address[64] = {};
    std::uint32_t size = sizeof address;
    EXPECT_EQ(ReadLanTerminalAddress(c.instance, address, size), c.result);
    if (c.result == 0) {
        EXPECT_EQ(std::string(address), c.address);
        EXPECT_EQ(size, c.size);
    }
}

INSTANTIATE_TEST_SUITE_P(
    WineRegistry, LanSettings,
    ::testing::Values(
        // A static address: the terminal is the next address on the link.
        LanCase{"0007", 0, "10.0.0.255", 11},
        // DHCP: the server is the terminal, its text unchanged (the registry's byte count).
        LanCase{"0008", 0, "192.168.7.1", 12},
        // No next address after .255.
        LanCase{"0009", -1, "", 0},
        // The adapter's TCP/IP key is missing: the registry's own error.
        LanCase{"0010", 2, "", 0},
        // No such adapter at all.
        LanCase{"0011", 2, "", 0},
        // Values of the wrong type count as absent, as a missing value does: EnableDHCP
        // the text "0" (read as a number it would send the library to the DHCP server),
        // IPAddress a DWORD, DhcpServer binary bytes.
        LanCase{"0012", 2, "", 0}, LanCase{"0013", 2, "", 0}, LanCase{"0014", 2, "", 0}));

TEST(LanSettingsBuffer, TooSmallForTheAddressTellsTheSizeNeeded) {
    char address[11] = {};
    std::uint32_t size = sizeof address;  // "10.0.0.255" and its NUL need 11: not below
    EXPECT_EQ(ReadLanTerminalAddress("0007", address, size), 14);
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(address[0], '\0');
}

}  // namespace
