// ListVELTDevices at its boundaries: an entry that exactly fills the capacity, the 128-byte
// buffer of a LAN adapter's device description, and the COM port taken after the first
// "com" of a friendly name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "discovery_support.h"
#include "terminal/ctapi_channel.h"

using namespace discovery_test;

namespace {

constexpr const char* kNoProduct = "No product information!";

std::string driver(std::string_view serial) {
    return "{\"road\": \"driver\", \"serial\": \"" + std::string(serial) +
           "\", \"product\": \"VELT 510 vita\"}";
}

using EnumerationRules = DiscoveryTest;

// Each entry is written when the bytes needed so far, its own included, are not above the
// capacity; nothing is ever written past it.
TEST_F(EnumerationRules, AnEntryThatExactlyFillsTheCapacityIsWritten) {
    activate(scenario({driver("DRV0000000000001"), driver("DRV0000000000002")}));
    struct Case {
        std::uint32_t products_capacity;  // "VELT 510 vita" takes 14 bytes
        std::uint32_t serials_capacity;   // each serial takes 17
        std::size_t products_written;
        std::size_t serials_written;
    } cases[] = {
        {13, 16, 0, 0}, {14, 17, 1, 1}, {27, 33, 1, 1}, {28, 34, 2, 2}, {29, 35, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.products_capacity) + "/" +
                     std::to_string(c.serials_capacity));
        // Zero-filled up to the capacity, a guard pattern after it.
        std::vector<char> products(c.products_capacity, '\0');
        std::vector<char> serials(c.serials_capacity, '\0');
        products.resize(products.size() + 8, 'x');
        serials.resize(serials.size() + 8, 'x');
        std::uint32_t products_size = c.products_capacity;
        std::uint32_t serials_size = c.serials_capacity;
        ASSERT_EQ(ListVELTDevices(products.data(), &products_size, serials.data(), &serials_size),
                  0u);
        EXPECT_EQ(products_size, 2 * 14u + 1);
        EXPECT_EQ(serials_size, 2 * 17u + 1);
        EXPECT_EQ(
            std::string(products.data(), c.products_written * 14),
            std::string("VELT 510 vita\0VELT 510 vita\0", 28).substr(0, c.products_written * 14));
        EXPECT_EQ(std::string(serials.data(), c.serials_written * 17),
                  std::string("DRV0000000000001\0DRV0000000000002\0", 34)
                      .substr(0, c.serials_written * 17));
        // Nothing after the entries written: zeros up to the capacity, the guard after it.
        for (std::size_t i = c.products_written * 14; i < products.size(); ++i) {
            ASSERT_EQ(products[i], i < c.products_capacity ? '\0' : 'x') << "product byte " << i;
        }
        for (std::size_t i = c.serials_written * 17; i < serials.size(); ++i) {
            ASSERT_EQ(serials[i], i < c.serials_capacity ? '\0' : 'x') << "serial byte " << i;
        }
    }
}

// The adapter's device description is read into 128 bytes: 127 characters and the NUL fit,
// a longer one is no product information.
TEST_F(EnumerationRules, LanDeviceDescriptionOfAtMost127Characters) {
    struct Case {
        std::size_t length;
        bool fits;
    } cases[] = {{126, true}, {127, true}, {128, false}, {200, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string description(c.length, 'd');
        description.replace(0, 12, "VELT LAN 520");
        activate(
            scenario({"{\"road\": \"lan\", \"serial\": \"90A1B2C3D4E5F607\", "
                      "\"product_id\": \"0x1312\", \"device_desc\": \"" +
                      description + "\"}"}));
        Lists lists = list_devices();
        EXPECT_EQ(lists.serials, std::vector<std::string>{"90a1b2c3d4e5f607"});
        EXPECT_EQ(lists.products,
                  std::vector<std::string>{c.fits ? description : std::string(kNoProduct)});
    }
}

// A device information set that the PC cannot give ends the listing with 5 (access denied),
// whatever the PC's own error: for the maker's class before anything is listed, for the USB
// device class after pass 1 has written its entries. The sizes are not updated.
TEST_F(EnumerationRules, ADeviceSetThatCannotBeHadGivesAccessDenied) {
    const std::string maker = "{3F9C61D2-7A45-4E1B-9D08-52C4E7A1B36F}";
    const std::string usb_device = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
    struct Case {
        const char* name;
        std::vector<std::string> failing;
        std::uint32_t result;
        std::vector<std::string> serials_written;
    } cases[] = {
        {"none", {}, 0, {"DRV0000000000001", "1A2B3C4D5E6F7081"}},
        {"maker's class", {maker}, 5, {}},
        {"USB device class", {usb_device}, 5, {"DRV0000000000001"}},
        {"both", {usb_device, maker}, 5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string failing;
        for (const std::string& name : c.failing) {
            failing += (failing.empty() ? "\"" : ", \"") + name + "\"";
        }
        activate("{\"format\": 1, \"time_scale\": 0, \"failing_class_sets\": [" + failing +
                 "], \"terminals\": [" + driver("DRV0000000000001") +
                 ", {\"road\": \"com\", \"serial\": \"1A2B3C4D5E6F7081\", "
                 "\"product\": \"VELT 510 COM\", \"com_port\": 3}]}");
        std::vector<char> products(256, '\0');
        std::vector<char> serials(256, '\0');
        std::uint32_t products_size = 256;
        std::uint32_t serials_size = 256;
        EXPECT_EQ(ListVELTDevices(products.data(), &products_size, serials.data(), &serials_size),
                  c.result);
        EXPECT_EQ(split_list(serials), c.serials_written);
        EXPECT_EQ(split_list(products).size(), c.serials_written.size());
        if (c.result != 0) {
            EXPECT_EQ(products_size, 256u);
            EXPECT_EQ(serials_size, 256u);
        }
        // Sizes only, no buffers: the same answer.
        std::uint32_t products_needed = 0;
        std::uint32_t serials_needed = 0;
        EXPECT_EQ(ListVELTDevices(nullptr, &products_needed, nullptr, &serials_needed), c.result);
    }
}

// The port number follows the first "com" of the friendly name, wherever that is.
TEST_F(EnumerationRules, ComPortFollowsTheFirstCom) {
    struct Case {
        const char* friendly_name;
        int terminal_port;  // the port the terminal answers on
        bool listed;
    } cases[] = {
        {"Telecom adapter 2 (COM3)", 2, true},
        {"Telecom adapter 2 (COM3)", 3, false},
        {"COM5 bridge (COM7)", 5, true},
        {"COM5 bridge (COM7)", 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.friendly_name) + " on port " + std::to_string(c.terminal_port));
        activate(
            scenario({"{\"road\": \"com\", \"serial\": \"1A2B3C4D5E6F7081\", "
                      "\"product\": \"VELT 510 COM\", \"com_port\": " +
                      std::to_string(c.terminal_port) + ", \"friendly_name\": \"" +
                      c.friendly_name + "\"}"}));
        Lists lists = list_devices();
        EXPECT_EQ(lists.serials.size(), c.listed ? 1u : 0u);
    }
    EXPECT_EQ(pavo::terminal::com_port_from_friendly_name("Telecom adapter 2 (COM3)"), 2u);
    EXPECT_EQ(pavo::terminal::com_port_from_friendly_name("COM5 bridge (COM7)"), 5u);
}

}  // namespace
