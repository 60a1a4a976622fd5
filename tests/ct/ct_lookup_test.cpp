// The CT-API channel and the three lookups against simulated COM-port and LAN terminals.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ct_test_support.h"
#include "pavo/platform/devices.h"
#include "pavo/sim/ct.h"
#include "terminal/ctapi_channel.h"

namespace pp = pavo::platform;
namespace pt = pavo::terminal;
using ct_test::com_terminal;
using ct_test::kComSerial;
using ct_test::kLanSerial;
using ct_test::lan_terminal;
using ct_test::scenario;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The three arrays receive the descriptors that FindCtTerminalBySerial copies out, so a test can
// inspect them after a lookup.
class CtLookup : public ct_test::CtTest {
  protected:
    // It expects exactly one device in the USB device interface class. It returns nullopt when the
    // set is empty, so a failed enumeration never indexes past the end.
    std::optional<std::uint16_t> resolve_only_device() {
        std::vector<pp::DeviceInterface> set;
        EXPECT_EQ(pp::get_class_devices(pp::kUsbDeviceInterfaceClass, set), 0u);
        EXPECT_EQ(set.size(), 1u);
        return set.empty() ? std::nullopt : pt::ResolveCtPort(set[0]);
    }

    // The default wanted of 0xFFFF matches any product. The lookup table shows that a terminal
    // with idProduct 0x1302 matches 0x130F but not 0x1312.
    std::int32_t find_by_serial(std::string_view serial, std::uint16_t wanted = 0xFFFF) {
        return pt::FindCtTerminalBySerial(pp::kUsbDeviceInterfaceClass, wanted, serial, device, dfu,
                                          product);
    }

    std::array<std::uint8_t, pt::kDeviceDescriptorSize> device{};
    std::array<std::uint8_t, pt::kDfuDescriptorSize> dfu{};
    std::array<std::uint8_t, pt::kProductDescriptorSize> product{};
};

// The port is taken from the digits after "com", in either case and with or without a space. A
// missing digit, port 0 or a value above 16 bits gives 0.
TEST(CtFriendlyName, PortNumberFromName) {
    struct Case {
        const char* name;
        std::uint32_t port;
    };
    const Case cases[] = {
        {"VELT USB Serial Port (COM3)", 3},
        {"VELT USB Serial Port (COM12)", 12},
        {"Kommunikationsanschluss com 7, Kanal 9", 7},
        {"Communications Port", 0},  // "com" but no digit after it
        {"VELT Terminal", 0},
        {"", 0},
        {"(COM0)", 0},
        {"(COM65536)", 0},  // no 16-bit terminal number carries it
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pt::com_port_from_friendly_name(c.name), c.port) << c.name;
    }
}

// The friendly_name member is spliced in as raw JSON text, so each case carries its own quotes. A
// name without a usable port resolves to nullopt even though the terminal was declared on port 3.
TEST_F(CtLookup, ComPortResolvedFromTheDevicesFriendlyName) {
    struct Case {
        const char* friendly_name;  // JSON text of the member
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"\"VELT USB Serial Port (COM3)\"", 3},
        {"\"Port (COM12)\"", 12},
        {"\"VELT USB Serial Port (com)\"", std::nullopt},
        {"\"VELT Terminal\"", std::nullopt},
        {"\"\"", std::nullopt},  // no friendly name at all
    };
    for (const Case& c : cases) {
        activate(scenario(
            {com_terminal(kComSerial, 3, std::string(", \"friendly_name\": ") + c.friendly_name)}));
        EXPECT_EQ(resolve_only_device(), c.port) << c.friendly_name;
    }
}

TEST_F(CtLookup, LanTerminalAddressFromTheAdaptersSettings) {
    struct Case {
        const char* members;
        std::int32_t result;
        const char* address;
        std::uint32_t size;
    };
    const Case cases[] = {
        {R"(, "ip_address": "10.0.0.254")", 0, "10.0.0.255", 11},
        {R"(, "ip_address": "192.168.10.1")", 0, "192.168.10.2", 13},
        {R"(, "ip_address": "10.0.0.255")", -1, "", 32},
        {R"(, "ip_address": "localhost")", -1, "", 32},
        {R"(, "enable_dhcp": true, "dhcp_server": "172.16.5.9")", 0, "172.16.5.9", 11},
        // More than a LAN parameter record holds: refused, never cut short.
        {R"(, "enable_dhcp": true, "dhcp_server": "fe80:0000:0000:0001:23")", -1, "", 32},
        {R"(, "registry": false)", static_cast<std::int32_t>(PAVO_ERROR_FILE_NOT_FOUND), "", 32},
    };
    for (const Case& c : cases) {
        activate(scenario({lan_terminal(kLanSerial, c.members)}));
        char address[32];
        std::memset(address, 'x', sizeof address);
        // The buffer is pre-filled with 'x', so a successful case proves that a terminated string
        // was written. On success size holds the length including the NUL, and on failure it stays
        // at the capacity of 32.
        std::uint32_t size = sizeof address;
        EXPECT_EQ(pt::ReadLanTerminalAddress("0007", address, size), c.result) << c.members;
        EXPECT_EQ(size, c.size) << c.members;
        if (c.result == 0) {
            EXPECT_STREQ(address, c.address) << c.members;
        }
    }
}

TEST_F(CtLookup, LanAddressThatDoesNotFitTheBufferReportsTheSizeNeeded) {
    activate(scenario({lan_terminal(kLanSerial, R"(, "ip_address": "10.0.0.254")")}));
    char address[11] = {};
    std::uint32_t size = 11;  // "10.0.0.255" and its NUL need 11: not below the capacity
    // The string needs exactly the 11 bytes offered, yet the call returns 14, writes only a NUL
    // and leaves size at 11.
    EXPECT_EQ(pt::ReadLanTerminalAddress("0007", address, size), 14);
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(address[0], '\0');
}

// The record is 70 bytes. It holds the value 70 big-endian at 0, the address from byte 2, 9700
// little-endian at 24 (0x25E4), "velt" at 26 and "bcslan" at 47, with every other byte 0 even over
// the 0xEE fill.
TEST(CtLanParameters, RecordLayout) {
    pt::LanParameters record{};
    record.fill(0xEE);
    ASSERT_TRUE(pt::build_lan_parameters("10.0.0.255", record));
    Bytes expected(70, 0);
    expected[0] = 0x00;
    expected[1] = 0x46;
    std::memcpy(&expected[2], "10.0.0.255", 10);
    expected[24] = 0xE4;  // 9700
    expected[25] = 0x25;
    std::memcpy(&expected[26], "velt", 4);
    std::memcpy(&expected[47], "bcslan", 6);
    EXPECT_EQ(Bytes(record.begin(), record.end()), expected);

    // The address field takes up to 21 characters, and 22 are refused.
    EXPECT_TRUE(pt::build_lan_parameters("123456789012345678901", record));  // 21
    EXPECT_FALSE(pt::build_lan_parameters("1234567890123456789012", record));
}

TEST_F(CtLookup, LanTerminalResolvesAndReceivesItsParameters) {
    activate(scenario({lan_terminal(kLanSerial, R"(, "ip_address": "10.0.0.254")")}));
    // A LAN terminal resolves to 17920 instead of a COM port. The simulated terminal then holds
    // the same record that build_lan_parameters makes for the next address.
    EXPECT_EQ(resolve_only_device(), std::optional<std::uint16_t>(17920));
    auto record = pavo::sim::ct_lan_parameters(kLanSerial);
    ASSERT_TRUE(record.has_value());
    pt::LanParameters expected{};
    ASSERT_TRUE(pt::build_lan_parameters("10.0.0.255", expected));
    EXPECT_EQ(*record, expected);
}

TEST_F(CtLookup, NetworkAdapterWithoutAddressIsNotLookedAtAsComPort) {
    // The adapter's name carries a COM port, but a network adapter is a LAN terminal or
    // nothing: its name must not be read.
    activate(scenario({lan_terminal(
        kLanSerial, R"j(, "registry": false, "friendly_name": "VELT LAN (COM5)")j")}));
    // Neither lookup reads the name, so both report no port.
    EXPECT_EQ(resolve_only_device(), std::nullopt);
    EXPECT_EQ(pt::FindCtPortByPathSerial(pp::kUsbDeviceInterfaceClass, 0xFFFF, kLanSerial), -1);
}

// The result is the offset of the first descriptor with bLength 9 and type 0x21 whose bytes 7 and
// 8 read 0x0110 little-endian, or nullopt. The walk steps by each bLength, and a zero length or a
// length running past the end ends it with nothing found.
TEST(CtDescriptorWalk, FindsOnlyDfu11FunctionalDescriptors) {
    // The three parts are 9 + 9 + 9 = 27 bytes, which matches this wTotalLength. In the first case
    // the functional descriptor therefore sits at offset 18.
    const Bytes config{9, 0x02, 27, 0, 1, 1, 0, 0x80, 50};
    const Bytes iface{9, 0x04, 0, 0, 0, 0xFE, 0x01, 0x02, 0};
    const Bytes dfu11{9, 0x21, 0x0F, 0xE8, 0x03, 0x00, 0x04, 0x10, 0x01};
    const Bytes dfu10{9, 0x21, 0x0F, 0xE8, 0x03, 0x00, 0x04, 0x00, 0x01};
    const Bytes zero_length{0, 0x04, 0, 0, 0, 0, 0, 0, 0};
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    struct Case {
        const char* name;
        Bytes run;
        std::optional<std::size_t> at;
    };
    const Case cases[] = {
        {"configuration set", join({config, iface, dfu11}), 18},
        {"functional descriptor first", join({dfu11, config}), 0},
        {"bcdDFUVersion 0x0100", join({config, iface, dfu10}), std::nullopt},
        // Only a descriptor of exactly 9 bytes is a DFU functional descriptor, even when the
        // bytes at 7 and 8 read 0x0110.
        {"length 10", Bytes{0x0A, 0x21, 0x0F, 0xE8, 0x03, 0x00, 0x04, 0x10, 0x01, 0x00},
         std::nullopt},
        {"length 8", Bytes{0x08, 0x21, 0x0F, 0xE8, 0x03, 0x00, 0x04, 0x10, 0x01}, std::nullopt},
        {"length 18", join({Bytes{0x12}, Bytes(dfu11.begin() + 1, dfu11.end()), iface}),
         std::nullopt},
        {"length 10, then a DFU 1.1 one",
         join({Bytes{0x0A, 0x21, 0x0F, 0xE8, 0x03, 0x00, 0x04, 0x10, 0x01, 0x00}, dfu11}), 10},
        {"zero length before it", join({config, zero_length, dfu11}), std::nullopt},
        {"cut short", Bytes(dfu11.begin(), dfu11.begin() + 8), std::nullopt},
        {"length runs past the end", join({Bytes{0xFF, 0x02}, dfu11}), std::nullopt},
        {"empty", Bytes{}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pt::find_dfu_functional_descriptor(c.run), c.at) << c.name;
    }
}

// The lookup returns the COM port and fills all three arrays. Bytes 10 and 11 of the device
// descriptor carry idProduct 0x1302.
TEST_F(CtLookup, SerialLookupReadsTheTerminalsDescriptors) {
    activate(scenario({com_terminal(kComSerial, 3)}));
    ASSERT_EQ(find_by_serial(kComSerial), 3);
    const Bytes device_expected{18,   0x01, 0x00, 0x02, 0,    0, 0, 64, 0x3A,
                                0x2F, 0x02, 0x13, 0x03, 0x02, 1, 2, 3,  1};
    EXPECT_EQ(Bytes(device.begin(), device.end()), device_expected);
    const Bytes dfu_expected{9, 0x21, 0x0F, 0xE8, 0x03, 0x00, 0x04, 0x10, 0x01};
    EXPECT_EQ(Bytes(dfu.begin(), dfu.end()), dfu_expected);
    // "VELT 510 vita" as a string descriptor, the rest zero.
    EXPECT_EQ(product[0], 2 + 2 * 13);
    EXPECT_EQ(product[1], 0x03);
    EXPECT_EQ(product[2], 'V');
    EXPECT_EQ(product[3], 0);
    EXPECT_EQ(product[26], 'a');
    EXPECT_EQ(product[28], 0);  // the status word is not part of the descriptor
    // There are four READ DESCRIPTOR commands, sent in this order: device 01, descriptor run 04,
    // serial 03, product 02. The fourth byte selects the descriptor.
    const std::vector<Bytes> commands{{0x20, 0x71, 0x00, 0x01, 0x00},
                                      {0x20, 0x71, 0x00, 0x04, 0x00},
                                      {0x20, 0x71, 0x00, 0x03, 0x00},
                                      {0x20, 0x71, 0x00, 0x02, 0x00}};
    EXPECT_EQ(pavo::sim::ct_commands(kComSerial), commands);
    // Each with the whole 258-byte response buffer offered.
    EXPECT_EQ(pavo::sim::ct_offered_lengths(kComSerial), std::vector<std::uint16_t>(4, 258));
}

// READ DESCRIPTOR 04 data of 256 and of 257 bytes: a filler descriptor, then a DFU 1.1
// functional descriptor at the end.
std::string descriptor_run_of(std::size_t length) {
    // The filler has bLength length - 9 and type 0x24. For 256 that is 0xF7 (247): two header
    // bytes and 245 zeros, then the 9-byte DFU descriptor, making 256 data bytes.
    std::string run;
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned>(length - 9));
    run += byte;
    run += " 24";
    for (std::size_t i = 2; i < length - 9; ++i) {
        run += " 00";
    }
    return run + " 09 21 0F E8 03 00 04 10 01";
}
const std::string kRun256 = descriptor_run_of(256);
const std::string kRun257 = descriptor_run_of(257);

TEST_F(CtLookup, SerialLookupTable) {
    struct Case {
        const char* name;
        std::string terminal;
        std::string_view serial;
        std::uint16_t wanted;
        std::int32_t result;
    };
    // The serial is matched without regard to case but in full, so a 15-character serial fails.
    // The "wrong_length" faults of 11 make the run's last two bytes stand where the status word
    // goes.
    const Case cases[] = {
        {"other serial", com_terminal(kComSerial, 4), "1A2B3C4D5E6F7082", 0xFFFF, -1},
        {"serial case", com_terminal("1a2b3c4d5e6f7081", 4), kComSerial, 0xFFFF, 4},
        {"shorter serial", com_terminal("1A2B3C4D5E6F708", 4), kComSerial, 0xFFFF, -1},
        {"product low nibble differs", com_terminal(kComSerial, 4), kComSerial, 0x130F, 4},
        {"other product", com_terminal(kComSerial, 4), kComSerial, 0x1312, -1},
        {"DFU 1.0 functional descriptor",
         com_terminal(kComSerial, 4, R"(, "descriptor_run": "09 21 0F E8 03 00 04 00 01")"),
         kComSerial, 0xFFFF, -1},
        {"functional descriptor of 10 bytes",
         com_terminal(kComSerial, 4, R"(, "descriptor_run": "0A 21 0F E8 03 00 04 10 01 00")"),
         kComSerial, 0xFFFF, -1},
        // A response is valid only when it ends in 90 00: SW1 and SW2 each count.
        {"descriptor run answered 90 01",
         com_terminal(kComSerial, 4,
                      R"(, "descriptor_run": "09 21 0F E8 03 00 04 10 01 90 01",)"
                      R"( "ct_faults": [{"command": "read_descriptor_04",)"
                      R"( "action": "wrong_length", "length": 11}])"),
         kComSerial, 0xFFFF, -1},
        {"descriptor run answered 91 00",
         com_terminal(kComSerial, 4,
                      R"(, "descriptor_run": "09 21 0F E8 03 00 04 10 01 91 00",)"
                      R"( "ct_faults": [{"command": "read_descriptor_04",)"
                      R"( "action": "wrong_length", "length": 11}])"),
         kComSerial, 0xFFFF, -1},
        {"descriptor run answered 00 90",
         com_terminal(kComSerial, 4,
                      R"(, "descriptor_run": "09 21 0F E8 03 00 04 10 01 00 90",)"
                      R"( "ct_faults": [{"command": "read_descriptor_04",)"
                      R"( "action": "wrong_length", "length": 11}])"),
         kComSerial, 0xFFFF, -1},
        // The response buffer holds 258 bytes: 256 of data and the status word fit, a
        // terminal that answers one byte more does not get through.
        {"answer of 258 bytes",
         com_terminal(kComSerial, 4, ", \"descriptor_run\": \"" + kRun256 + "\""), kComSerial,
         0xFFFF, 4},
        {"answer of 259 bytes",
         com_terminal(kComSerial, 4, ", \"descriptor_run\": \"" + kRun257 + "\""), kComSerial,
         0xFFFF, -1},
        {"zero length ends the walk",
         com_terminal(kComSerial, 4,
                      R"(, "descriptor_run": "00 02 1B 00 09 21 0F E8 03 00 04 10 01")"),
         kComSerial, 0xFFFF, -1},
        {"device descriptor fails",
         com_terminal(kComSerial, 4,
                      R"(, "ct_faults": [{"command": "read_descriptor_01", "action": "fail"}])"),
         kComSerial, 0xFFFF, -1},
        {"serial answered with an error",
         com_terminal(kComSerial, 4,
                      R"(, "ct_faults": [{"command": "read_descriptor_03", "action": "status",)"
                      R"( "status": "6A 82"}])"),
         kComSerial, 0xFFFF, -1},
        {"descriptor run with a lying length",
         com_terminal(kComSerial, 4,
                      R"(, "ct_faults": [{"command": "read_descriptor_04",)"
                      R"( "action": "wrong_length", "length": 300}])"),
         kComSerial, 0xFFFF, -1},
        {"channel does not open", com_terminal(kComSerial, 4, R"(, "init_fails": true)"),
         kComSerial, 0xFFFF, -1},
        {"terminal not present", com_terminal(kComSerial, 4, R"(, "present": false)"), kComSerial,
         0xFFFF, -1},
    };
    for (const Case& c : cases) {
        activate(scenario({c.terminal}));
        EXPECT_EQ(find_by_serial(c.serial, c.wanted), c.result) << c.name;
        // No CT-API channel may stay open after a lookup, whichever step failed.
        EXPECT_EQ(pavo::sim::ct_open_channels(), 0u) << c.name;
    }
}

// A failing product descriptor does not stop the lookup. The port is still returned, and the
// product array, pre-filled with 0xAA, is cleared to 255 zero bytes.
TEST_F(CtLookup, ProductDescriptorFailureStillFindsTheTerminal) {
    for (const char* action : {R"("action": "fail")", R"("action": "status", "status": "6A 82")",
                               R"("action": "wrong_length")"}) {
        activate(scenario(
            {com_terminal(kComSerial, 5,
                          std::string(R"(, "ct_faults": [{"command": "read_descriptor_02", )") +
                              action + "}]")}));
        product.fill(0xAA);
        EXPECT_EQ(find_by_serial(kComSerial), 5) << action;
        EXPECT_EQ(std::count(product.begin(), product.end(), 0), 255) << action;
    }
}

// The serial is matched from the device path and no channel is opened. A serial that is not 16
// hexadecimal digits, or a device without a port in its friendly name, gives -1.
TEST_F(CtLookup, PathSerialLookup) {
    struct Case {
        const char* name;
        std::string terminal;
        std::string_view serial;
        std::int32_t result;
    };
    const Case cases[] = {
        {"com terminal", com_terminal(kComSerial, 6), kComSerial, 6},
        {"lan terminal", lan_terminal(kLanSerial), kLanSerial, 17920},
        {"other serial", com_terminal(kComSerial, 6), kLanSerial, -1},
        {"not hexadecimal", com_terminal("1A2B3C4D5E6F70GX", 6), "1A2B3C4D5E6F70GX", -1},
        {"short serial in the path", com_terminal("1A2B", 6), "1A2B", -1},
        {"no port", com_terminal(kComSerial, 6, R"(, "friendly_name": "VELT")"), kComSerial, -1},
    };
    for (const Case& c : cases) {
        activate(scenario({c.terminal}));
        EXPECT_EQ(pt::FindCtPortByPathSerial(pp::kUsbDeviceInterfaceClass, 0x1302, c.serial),
                  c.result)
            << c.name;
        EXPECT_TRUE(pavo::sim::ct_commands(c.serial).empty()) << c.name << ": no channel opened";
    }
}

TEST_F(CtLookup, DfuDescriptorLookupAnswersOnlyForTheSerialAsked) {
    // Two terminals with different DFU attributes: each serial gets its own terminal's
    // descriptor, and a serial that is not attached gets none, not the first terminal's.
    activate(scenario({com_terminal("00000000000000A1", 7),
                       com_terminal("00000000000000B2", 8,
                                    R"(, "descriptor_run": "09 21 0B 10 27 00 02 10 01")")}));
    struct Case {
        const char* serial;
        std::int32_t terminal;
        std::uint8_t attributes;
    } cases[] = {
        {"00000000000000A1", 7, 0x0F},
        {"00000000000000B2", 8, 0x0B},
        {"00000000000000C3", -1, 0x00},
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 9> found{};
        found.fill(0x55);
        EXPECT_EQ(pt::FindCtDfuDescriptor(pp::kUsbDeviceInterfaceClass, c.serial, found),
                  c.terminal)
            << c.serial;
        // found[2] is bmAttributes. For a serial that is not attached it must read 0 rather than
        // keep the 0x55 fill.
        EXPECT_EQ(found[2], c.attributes) << c.serial;
    }
    EXPECT_EQ(pavo::sim::ct_open_channels(), 0u);
}

TEST_F(CtLookup, DfuDescriptorLookupSkipsTerminalsWithoutDfu11) {
    // The first terminal carries only a DFU 1.0 descriptor after its configuration descriptor. The
    // serial asked for is the second terminal's, so the result is its port and its own nine bytes.
    activate(scenario(
        {com_terminal(
             "00000000000000A1", 7,
             R"(, "descriptor_run": "09 02 12 00 01 01 00 80 32 09 21 0F E8 03 00 04 00 01")"),
         com_terminal("00000000000000B2", 8, R"(, "descriptor_run": "09 21 0B 10 27 00 02 10 01")"),
         com_terminal("00000000000000C3", 9)}));
    std::array<std::uint8_t, 9> found{};
    ASSERT_EQ(pt::FindCtDfuDescriptor(pp::kUsbDeviceInterfaceClass, "00000000000000B2", found), 8);
    EXPECT_EQ(Bytes(found.begin(), found.end()),
              (Bytes{9, 0x21, 0x0B, 0x10, 0x27, 0x00, 0x02, 0x10, 0x01}));
}

// The DFU descriptor lookup judges its answers by the same rules: the status word, the
// 258-byte buffer and a functional descriptor of exactly 9 bytes.
TEST_F(CtLookup, DfuDescriptorLookupTakesOnlyValidAnswers) {
    // The lambda builds a run with a "wrong_length" fault on command 04, so the given length
    // decides where the reply, and with it the status word, ends.
    auto answered = [](std::string_view run, int length) {
        return std::string(R"(, "descriptor_run": ")") + std::string(run) +
               R"(", "ct_faults": [{"command": "read_descriptor_04", "action": "wrong_length",)"
               R"( "length": )" +
               std::to_string(length) + "}]";
    };
    struct Case {
        const char* name;
        std::string extra;
        std::int32_t terminal;
    } cases[] = {
        {"answer of 258 bytes", ", \"descriptor_run\": \"" + kRun256 + "\"", 3},
        {"answer of 259 bytes", ", \"descriptor_run\": \"" + kRun257 + "\"", -1},
        {"status word 90 01", answered("09 21 0F E8 03 00 04 10 01 90 01", 11), -1},
        {"status word 91 00", answered("09 21 0F E8 03 00 04 10 01 91 00", 11), -1},
        {"status word 90 00", answered("09 21 0F E8 03 00 04 10 01 90 00", 11), 3},
        {"functional descriptor of 10 bytes",
         R"(, "descriptor_run": "0A 21 0F E8 03 00 04 10 01 00")", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(scenario({com_terminal(kComSerial, 3, c.extra)}));
        std::array<std::uint8_t, 9> found{};
        EXPECT_EQ(pt::FindCtDfuDescriptor(pp::kUsbDeviceInterfaceClass, kComSerial, found),
                  c.terminal);
        // found[0] is bLength 9 on success and stays 0 when nothing is taken.
        EXPECT_EQ(found[0], c.terminal < 0 ? 0 : 9);
        const auto offered = pavo::sim::ct_offered_lengths(kComSerial);
        EXPECT_FALSE(offered.empty());
        // Every command offers the full 258-byte buffer, whatever the outcome.
        EXPECT_EQ(offered, std::vector<std::uint16_t>(offered.size(), 258));
        EXPECT_EQ(pavo::sim::ct_open_channels(), 0u);
    }
}

TEST_F(CtLookup, NoDfuDescriptorAnywhere) {
    activate(scenario({com_terminal(kComSerial, 3, R"(, "descriptor_run": "09 02 09 00 00")")}));
    std::array<std::uint8_t, 9> found{};
    found.fill(0x55);
    EXPECT_EQ(pt::FindCtDfuDescriptor(pp::kUsbDeviceInterfaceClass, kComSerial, found), -1);
    // When no functional descriptor is found, the result is -1 and all nine bytes of found are
    // cleared over the 0x55 fill.
    EXPECT_EQ(std::count(found.begin(), found.end(), 0), 9);
}

TEST_F(CtLookup, ComAndLanTerminalsFoundBySerialAndByPath) {
    activate(scenario(
        {com_terminal(kComSerial, 3),
         lan_terminal(kLanSerial, R"(, "enable_dhcp": true, "dhcp_server": "10.20.30.40")")}));
    EXPECT_EQ(find_by_serial(kComSerial), 3);
    // The LAN terminal's port is 17920 by either route, serial or path.
    EXPECT_EQ(find_by_serial(kLanSerial), 17920);
    EXPECT_EQ(device[10], 0x12);  // the LAN terminal's idProduct 0x1312
    EXPECT_EQ(pt::FindCtPortByPathSerial(pp::kUsbDeviceInterfaceClass, 0xFFFF, kComSerial), 3);
    EXPECT_EQ(pt::FindCtPortByPathSerial(pp::kUsbDeviceInterfaceClass, 0xFFFF, kLanSerial), 17920);
}

TEST_F(CtLookup, LanTerminalNotReachedWithWrongParameters) {
    // The PC's settings lead to 10.0.0.2, but the terminal answers on another address.
    activate(scenario({lan_terminal(
        kLanSerial, R"(, "ip_address": "10.0.0.1", "terminal_address": "10.0.0.9")")}));
    // The lookup fails before any command reaches the terminal.
    EXPECT_EQ(find_by_serial(kLanSerial), -1);
    EXPECT_TRUE(pavo::sim::ct_commands(kLanSerial).empty());
}

TEST_F(CtLookup, ChannelSetsTheAddressesForEveryCommand) {
    // The simulated library answers with the addresses swapped, as CT-API libraries do, and
    // refuses a command that is not addressed from the host to the terminal.
    activate(scenario({com_terminal(kComSerial, 3)}));
    pt::CtChannel channel;
    ASSERT_TRUE(channel.open(3));
    // Three exchanges on one channel each get a valid reply, so the addressing holds for every
    // command and not only the first.
    for (int i = 0; i < 3; ++i) {
        pt::CtResponse response;
        EXPECT_EQ(channel.exchange(pt::kReadSerialDescriptor, response), 0);
        EXPECT_TRUE(response.valid());
    }
    EXPECT_EQ(channel.close(), 0);
    EXPECT_EQ(channel.close(), 0);  // closed once only
}

// valid() needs at least one data byte before a trailing 90 00, and a length of 259 is refused.
// data() gives the bytes before the status word, and is empty otherwise.
TEST(CtResponse, ValidityRule) {
    struct Case {
        Bytes bytes;
        std::uint16_t length;
        bool valid;
        std::size_t data;
    };
    const Case cases[] = {
        {{0x01, 0x90, 0x00}, 3, true, 1},
        {{0x90, 0x00}, 2, false, 0},
        {{0x01, 0x6A, 0x82}, 3, false, 0},
        {{0x01, 0x90, 0x00, 0x00}, 4, false, 0},
        {{0x01, 0x90, 0x00}, 259, false, 0},
        // SW1 and SW2 each count.
        {{0x01, 0x90, 0x01}, 3, false, 0},
        {{0x01, 0x91, 0x00}, 3, false, 0},
        {{0x01, 0x00, 0x90}, 3, false, 0},
        {{0x90, 0x00, 0x90, 0x00}, 4, true, 2},
        {{0x01, 0x90, 0x00, 0x90}, 4, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes) + " length " + std::to_string(c.length));
        pt::CtResponse response;
        std::copy(c.bytes.begin(), c.bytes.end(), response.bytes.begin());
        // length is set apart from the bytes copied, so the 259 case claims more than was copied.
        response.length = c.length;
        EXPECT_EQ(response.valid(), c.valid);
        EXPECT_EQ(response.data().size(), c.data);
    }
}

}  // namespace

namespace {

TEST_F(CtLookup, UsbDriverTerminalsAreNotCardTerminals) {
    // A terminal on the maker's driver also shows in the USB device class, with its product
    // text as friendly name: no COM port, so the card-terminal lookups pass it by.
    activate(
        scenario({R"({"road": "driver", "serial": "ABCD1234EFAB5678", "product": "VELT 510 vita"})",
                  com_terminal(kComSerial, 4)}));
    std::vector<pp::DeviceInterface> set;
    ASSERT_EQ(pp::get_class_devices(pp::kUsbDeviceInterfaceClass, set), 0u);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(pt::ResolveCtPort(set[0]), std::nullopt);
    EXPECT_EQ(find_by_serial("ABCD1234EFAB5678"), -1);
    EXPECT_EQ(pt::FindCtPortByPathSerial(pp::kUsbDeviceInterfaceClass, 0xFFFF, "ABCD1234EFAB5678"),
              -1);
    std::array<std::uint8_t, 9> found{};
    EXPECT_EQ(pt::FindCtDfuDescriptor(pp::kUsbDeviceInterfaceClass, "ABCD1234EFAB5678", found), -1);
    // The COM terminal next to it is still found, on port 4.
    EXPECT_EQ(pt::FindCtDfuDescriptor(pp::kUsbDeviceInterfaceClass, kComSerial, found), 4);
}

}  // namespace
