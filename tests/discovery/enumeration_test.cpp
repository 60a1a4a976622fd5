// ListVELTDevices over the three roads of the two passes.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "discovery_support.h"

using namespace discovery_test;

namespace {

// Product text expected whenever a terminal is listed but its product string cannot be had:
// iProduct 0, a failed or cut-short product read, or a refused CT product command, as the table
// below shows.
constexpr const char* kNoProduct = "No product information!";

// Builds one scenario terminal on the driver road; `extra` is spliced in right after the product
// value, so a non-empty `extra` must start with ", " and hold whole JSON members or the scenario
// text is not valid JSON.
std::string driver(std::string_view serial, std::string_view extra = "") {
    return "{\"road\": \"driver\", \"serial\": \"" + std::string(serial) +
           "\", \"product\": \"VELT 510 vita\"" + std::string(extra) + "}";
}
// Same shape as driver() but on the WinUSB road and with its own product text, so the product list
// shows which road a terminal came from.
std::string winusb(std::string_view serial, std::string_view extra = "") {
    return "{\"road\": \"winusb\", \"serial\": \"" + std::string(serial) +
           "\", \"product\": \"VELT 520 vita\"" + std::string(extra) + "}";
}
// The port is written as a JSON number, not a string; `extra` follows it under the same rule as in
// driver().
std::string com(std::string_view serial, int port, std::string_view extra = "") {
    return "{\"road\": \"com\", \"serial\": \"" + std::string(serial) +
           "\", \"product\": \"VELT 510 COM\", \"com_port\": " + std::to_string(port) +
           std::string(extra) + "}";
}
// The product and product_id given here are not what gets listed: the tests expect the LAN road to
// report "VELT USB LAN Adapter" and the serial in lower case.
std::string lan(std::string_view serial, std::string_view extra = "") {
    return "{\"road\": \"lan\", \"serial\": \"" + std::string(serial) +
           "\", \"product\": \"VELT 520 LAN\", \"product_id\": \"0x1312\"" + std::string(extra) +
           "}";
}

using EnumerationTest = DiscoveryTest;

// With no terminal present each list holds only its closing NUL, so both sizes come back as 1; the
// untouched 'x' bytes show that not even that NUL is written, though 8 bytes were offered.
TEST_F(EnumerationTest, NoTerminalGivesSizesOneAndWritesNothing) {
    std::vector<char> products(8, 'x');
    std::vector<char> serials(8, 'x');
    std::uint32_t product_size = 8;
    std::uint32_t serial_size = 8;
    EXPECT_EQ(ListVELTDevices(products.data(), &product_size, serials.data(), &serial_size), 0u);
    EXPECT_EQ(product_size, 1u);
    EXPECT_EQ(serial_size, 1u);
    EXPECT_EQ(products, std::vector<char>(8, 'x'));
    EXPECT_EQ(serials, std::vector<char>(8, 'x'));
}

// A null size pointer on either side yields 487 at once, even with a terminal present: the other
// size keeps its 77 and the zeroed buffer gets no entry.
TEST_F(EnumerationTest, NullSizePointerIsRefusedBeforeAnythingElse) {
    activate(scenario({driver("DRV0000000000001")}));
    std::uint32_t size = 77;
    char buffer[64] = {};
    EXPECT_EQ(ListVELTDevices(buffer, nullptr, buffer, &size), 487u);
    EXPECT_EQ(ListVELTDevices(buffer, &size, buffer, nullptr), 487u);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(buffer[0], '\0');
}

// Every road in one PC: pass 1 lists the maker's interface class in the PC's order, pass 2
// the USB device class; serial i and product i belong to the same terminal.
TEST_F(EnumerationTest, MixOfAllRoadsIsListedOnceInOrderWithPairedEntries) {
    // The DFU-mode WinUSB terminal and the COM terminal without iProduct sit among plain ones to
    // check that their special product texts stay paired with the right serials after the two
    // passes reorder them.
    activate(scenario({
        driver("DRV0000000000001"),
        com("1A2B3C4D5E6F7081", 3),
        winusb("WINUSB0000000001", ", \"mode\": \"dfu\", \"dfu\": {\"product\": \"VELT V 1.2\"}"),
        lan("90A1B2C3D4E5F607"),
        winusb("WINUSB0000000002"),
        com("00000000000000C7", 12, ", \"product_index\": false"),
    }));
    Lists lists = list_devices();
    // Driver and WinUSB terminals come first in scenario order, then COM and LAN ones in scenario
    // order, so the COM terminal given second lands fourth; the LAN serial comes back lower-cased.
    EXPECT_EQ(lists.serials, (std::vector<std::string>{"DRV0000000000001", "WINUSB0000000001",
                                                       "WINUSB0000000002", "1A2B3C4D5E6F7081",
                                                       "90a1b2c3d4e5f607", "00000000000000C7"}));
    // The DFU terminal shows the product string of its DFU side, the LAN one the fixed adapter
    // name, and the COM one without iProduct the placeholder.
    EXPECT_EQ(lists.products,
              (std::vector<std::string>{"VELT 510 vita", "VELT V 1.2", "VELT 520 vita",
                                        "VELT 510 COM", "VELT USB LAN Adapter", kNoProduct}));
}

TEST_F(EnumerationTest, SizesFirstThenExactBuffersFillBothLists) {
    activate(scenario({driver("DRV0000000000001"), com("1A2B3C4D5E6F7081", 3)}));
    std::uint32_t product_size = 0;
    std::uint32_t serial_size = 0;
    // Null buffers with sizes of 0 ask only for the sizes; the call still returns 0.
    ASSERT_EQ(ListVELTDevices(nullptr, &product_size, nullptr, &serial_size), 0u);
    // Each list is its entries, each ended by a NUL, plus one closing NUL: 13+1 + 12+1 + 1 = 28
    // for products, and 2 × (16+1) + 1 = 35 for the two 16-character serials.
    EXPECT_EQ(product_size, std::strlen("VELT 510 vita") + 1 + std::strlen("VELT 510 COM") + 1 + 1);
    EXPECT_EQ(serial_size, 2 * 17u + 1);
    std::vector<char> products(product_size, '\0');
    std::vector<char> serials(serial_size, '\0');
    ASSERT_EQ(ListVELTDevices(products.data(), &product_size, serials.data(), &serial_size), 0u);
    EXPECT_EQ(std::string(products.data(), products.size()),
              std::string("VELT 510 vita\0VELT 510 COM\0\0", 28));
    // The full "\000" keeps the escape from swallowing the next serial's leading '1', which "\01"
    // would read as a single character.
    EXPECT_EQ(std::string(serials.data(), serials.size()),
              std::string("DRV0000000000001\0001A2B3C4D5E6F7081\0\0", 35));
}

// The need is 2 × 14 + 1 = 29 product bytes and 35 serial bytes; 20 bytes take the first 14-byte
// product entry whole but not the second, and 16 bytes take no 17-byte serial entry.
TEST_F(EnumerationTest, TooSmallCapacityWritesAPrefixAndReportsTheFullNeed) {
    activate(scenario({driver("DRV0000000000001"), driver("DRV0000000000002")}));
    // Room for the first product and part of the second; none for any serial.
    std::vector<char> products(20, '\0');
    std::vector<char> serials(16, '\0');
    std::uint32_t product_size = 20;
    std::uint32_t serial_size = 16;
    // Too little room is not an error: the call returns 0 and puts the full need in both sizes, so
    // a caller can retry with buffers of that size.
    ASSERT_EQ(ListVELTDevices(products.data(), &product_size, serials.data(), &serial_size), 0u);
    EXPECT_EQ(product_size, 2 * 14u + 1);
    EXPECT_EQ(serial_size, 2 * 17u + 1);
    EXPECT_EQ(split_list(products), (std::vector<std::string>{"VELT 510 vita"}));
    // Bytes 14 to 19 stay zero, so no part of the second product is written into the 6 bytes left
    // over.
    EXPECT_EQ(std::string(products.data() + 14, 6), std::string(6, '\0'));
    EXPECT_EQ(serials, std::vector<char>(16, '\0'));
}

// One row of the table below: the terminal's scenario entry and, when it is listed, the single
// serial and product pair expected; nullopt means it must appear in neither list.
struct OneTerminalCase {
    const char* name;
    std::string terminal;
    std::optional<std::pair<std::string, std::string>> listed;  // serial, product
};

// One terminal at a time, each with what the PC or the terminal does wrong.
TEST_F(EnumerationTest, SkipsAndPlaceholders) {
    const std::string serial = "DRV0000000000001";
    // Adds one injected fault on the named operation; judging by the expected results, "after": 1
    // moves a string_descriptor fault from the serial read to the product read, and "action" with
    // "length" shapes what the faulty read returns.
    auto fault = [](std::string_view op, std::string_view rest) {
        return ", \"faults\": [{\"op\": \"" + std::string(op) + "\"" + std::string(rest) + "}]";
    };
    // The CT counterpart for COM terminals: read_descriptor_03 carries the serial and
    // read_descriptor_02 the product, as the expected results show.
    auto ct_fault = [](std::string_view command, std::string_view rest) {
        return ", \"ct_faults\": [{\"command\": \"" + std::string(command) + "\"" +
               std::string(rest) + "}]";
    };
    using Listed = std::pair<std::string, std::string>;
    // A serial that cannot be read whole drops the terminal; a product that cannot be read keeps
    // it with the placeholder. A bLength within the bytes sent is obeyed: product bLength 10 gives
    // (10 − 2) / 2 = 4 characters, "VELT", and serial bLength 1 leaves an empty serial that is
    // still listed.
    const OneTerminalCase cases[] = {
        {"plain driver", driver(serial), Listed{serial, "VELT 510 vita"}},
        {"iSerialNumber 0", driver(serial, ", \"serial_index\": false"), std::nullopt},
        {"serial read fails", driver(serial, fault("string_descriptor", "")), std::nullopt},
        {"serial read gives nothing",
         driver(serial, fault("string_descriptor", ", \"action\": \"empty\"")), std::nullopt},
        {"device descriptor fails", driver(serial, fault("device_descriptor", "")), std::nullopt},
        {"open fails", driver(serial, fault("open", "")), std::nullopt},
        {"WinUSB does not bind", winusb(serial, fault("winusb_initialize", "")), std::nullopt},
        {"iProduct 0", driver(serial, ", \"product_index\": false"), Listed{serial, kNoProduct}},
        {"product read fails", driver(serial, fault("string_descriptor", ", \"after\": 1")),
         Listed{serial, kNoProduct}},
        {"WinUSB product read fails", winusb(serial, fault("string_descriptor", ", \"after\": 1")),
         Listed{serial, kNoProduct}},
        {"product bLength 0",
         driver(serial, fault("string_descriptor", ", \"after\": 1, \"action\": \"blength\"")),
         Listed{serial, ""}},
        {"serial bLength 1",
         winusb(serial, fault("string_descriptor", ", \"action\": \"blength\", \"length\": 1")),
         Listed{"", "VELT 520 vita"}},
        // A string cut short in transfer is not taken: a serial of fewer characters than
        // the terminal has would name another terminal.
        {"serial bLength beyond the bytes sent",
         driver(serial, fault("string_descriptor", ", \"action\": \"blength\", \"length\": 255")),
         std::nullopt},
        {"WinUSB serial cut short",
         winusb(serial, fault("string_descriptor", ", \"action\": \"returned\", \"length\": 33")),
         std::nullopt},
        {"product bLength beyond the bytes sent",
         driver(serial, fault("string_descriptor",
                              ", \"after\": 1, \"action\": \"blength\", \"length\": 29")),
         Listed{serial, kNoProduct}},
        {"WinUSB product cut short",
         winusb(serial, fault("string_descriptor",
                              ", \"after\": 1, \"action\": \"returned\", \"length\": 10")),
         Listed{serial, kNoProduct}},
        {"serial count past the buffer",
         driver(serial, fault("string_descriptor", ", \"action\": \"returned\", \"length\": 256")),
         std::nullopt},
        {"product bLength below the bytes sent",
         winusb(serial, fault("string_descriptor",
                              ", \"after\": 1, \"action\": \"blength\", \"length\": 10")),
         Listed{serial, "VELT"}},
        {"device descriptor cut short",
         driver(serial, fault("device_descriptor", ", \"action\": \"returned\", \"length\": 17")),
         std::nullopt},
        {"WinUSB device descriptor count lies",
         winusb(serial, fault("device_descriptor", ", \"action\": \"returned\", \"length\": 19")),
         std::nullopt},
        {"device descriptor bLength beyond the bytes sent",
         winusb(serial, fault("device_descriptor", ", \"action\": \"blength\", \"length\": 19")),
         std::nullopt},
        // Whether a device is bound to WinUSB is read from its class GUID whatever its case.
        {"class GUID in capitals", winusb(serial, ", \"path_case\": \"upper\""),
         Listed{serial, "VELT 520 vita"}},
        {"driver terminal, class GUID in capitals", driver(serial, ", \"path_case\": \"upper\""),
         Listed{serial, "VELT 510 vita"}},
        {"LAN terminal", lan("90A1B2C3D4E5F607"),
         Listed{"90a1b2c3d4e5f607", "VELT USB LAN Adapter"}},
        {"LAN path without 16 hex digits", lan("90A1B2C3D4E5F6ZZ"), std::nullopt},
        {"LAN path too short", lan("90A1B2C3"), std::nullopt},
        {"LAN address unreadable", lan("90A1B2C3D4E5F607", ", \"registry\": false"), std::nullopt},
        {"COM port 12", com("1A2B3C4D5E6F7081", 12), Listed{"1A2B3C4D5E6F7081", "VELT 510 COM"}},
        {"friendly name without a digit",
         com("1A2B3C4D5E6F7081", 3, ", \"friendly_name\": \"VELT USB Serial Port (COM)\""),
         std::nullopt},
        {"no friendly name", com("1A2B3C4D5E6F7081", 3, ", \"friendly_name\": \"\""), std::nullopt},
        {"CT_init fails", com("1A2B3C4D5E6F7081", 3, ", \"init_fails\": true"), std::nullopt},
        {"CT serial refused", com("1A2B3C4D5E6F7081", 3, ", \"serial_index\": false"),
         std::nullopt},
        {"CT serial command fails",
         com("1A2B3C4D5E6F7081", 3, ct_fault("read_descriptor_03", ", \"action\": \"fail\"")),
         std::nullopt},
        {"CT product refused",
         com("1A2B3C4D5E6F7081", 3,
             ct_fault("read_descriptor_02", ", \"action\": \"status\", \"status\": \"6A 82\"")),
         Listed{"1A2B3C4D5E6F7081", kNoProduct}},
        // A response counts only when it ends in 90 00: these end in the descriptor's last
        // code unit ("1" 00 and "M" 00), with the status word cut off.
        {"CT serial without its status word",
         com("1A2B3C4D5E6F7081", 3,
             ct_fault("read_descriptor_03", ", \"action\": \"wrong_length\", \"length\": 34")),
         std::nullopt},
        {"CT product without its status word",
         com("1A2B3C4D5E6F7081", 3,
             ct_fault("read_descriptor_02", ", \"action\": \"wrong_length\", \"length\": 26")),
         Listed{"1A2B3C4D5E6F7081", kNoProduct}},
        {"CT product command fails",
         com("1A2B3C4D5E6F7081", 3, ct_fault("read_descriptor_02", ", \"action\": \"fail\"")),
         Listed{"1A2B3C4D5E6F7081", kNoProduct}},
    };
    // Every case replaces the scenario with its one terminal, so no case sees the terminals of an
    // earlier one.
    for (const OneTerminalCase& c : cases) {
        SCOPED_TRACE(c.name);
        activate(scenario({c.terminal}));
        Lists lists = list_once();
        if (c.listed) {
            EXPECT_EQ(lists.serials, std::vector<std::string>{c.listed->first});
            EXPECT_EQ(lists.products, std::vector<std::string>{c.listed->second});
        } else {
            // Both lists must be empty together: a dropped terminal leaves neither a serial nor a
            // product behind.
            EXPECT_TRUE(lists.serials.empty());
            EXPECT_TRUE(lists.products.empty());
        }
    }
}

// A network adapter without an address is passed over as a whole: its friendly name would
// otherwise lead to the COM terminal a second time.
TEST_F(EnumerationTest, AdapterWithoutAddressIsNotTriedAsComPort) {
    // The adapter's friendly name points at COM5, the same port as the real COM terminal, while
    // its address cannot be read.
    activate(scenario(
        {lan("90A1B2C3D4E5F607", ", \"registry\": false, \"friendly_name\": \"VELT LAN (COM5)\""),
         com("1A2B3C4D5E6F7081", 5)}));
    Lists lists = list_devices();
    // One serial only: the adapter adds no entry of its own and no second copy of the COM
    // terminal.
    EXPECT_EQ(lists.serials, std::vector<std::string>{"1A2B3C4D5E6F7081"});
}

}  // namespace
