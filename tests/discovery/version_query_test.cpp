// GetwBCDDeviceFWVersion over the four roads: what each writes and what it leaves alone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "discovery_support.h"
#include "pavo/result_codes.h"

using namespace discovery_test;

namespace {

// What the caller put in the outputs before the call; a road that leaves an output alone
// must leave exactly this.
constexpr std::int32_t kFirmwareBefore = 0x11111111;
// The before-values all differ from one another, so an output filled with another output's value
// still shows up as a mismatch.
constexpr std::int32_t kLoaderBefore = 0x22222222;
constexpr std::int32_t kModelBefore = 0x3333;
constexpr std::uint16_t kTerminalBefore = 0x4444;
// Filling the data buffer with 'q' rather than zero lets the checks tell bytes the call cleared
// from bytes it never touched.
constexpr char kDataBefore = 'q';

// A fresh set of output targets, each preset to its before-value; data holds 130 chars, the size
// every expected buffer below is built with.
struct Outputs {
    std::int32_t firmware = kFirmwareBefore;
    std::int32_t loader = kLoaderBefore;
    std::int32_t model = kModelBefore;
    std::uint16_t terminal = kTerminalBefore;
    std::vector<char> data = std::vector<char>(130, kDataBefore);
};

// Copies at most 16 bytes of the serial into a zeroed 17-byte buffer and always passes length 16,
// so a shorter serial arrives NUL-padded: "DRV" reaches the call as D, R, V and fourteen NULs, and
// byte 16 is always a NUL.
std::uint32_t query(std::string_view serial, Outputs& out) {
    char buffer[17] = {};
    std::memcpy(buffer, serial.data(), std::min<std::size_t>(serial.size(), 16));
    return GetwBCDDeviceFWVersion(buffer, 16, &out.firmware, &out.loader, &out.model, &out.terminal,
                                  out.data.data());
}

// Builds one terminal's JSON for scenario(); bcd_device is fixed at 0x0204, the firmware value
// road A reports when the product string cannot be read. Any extra text is spliced before the
// closing brace, so it must begin with a comma.
std::string usb(std::string_view road, std::string_view serial, std::string_view product,
                std::string_view extra = "") {
    return "{\"road\": \"" + std::string(road) + "\", \"serial\": \"" + std::string(serial) +
           "\", \"product\": \"" + std::string(product) + "\", \"bcd_device\": \"0x0204\"" +
           std::string(extra) + "}";
}
// The outer product is fixed and the text under test goes into the nested dfu object; in the cases
// below, road D's versions and model follow that nested product.
std::string dfu_mode(std::string_view road, std::string_view serial, std::string_view product,
                     std::string_view extra = "") {
    return usb(road, serial, "VELT 510 vita",
               ", \"mode\": \"dfu\", \"dfu\": {\"product\": \"" + std::string(product) + "\"}" +
                   std::string(extra));
}
// A terminal on COM port 3 with bcd_device 0x0310 and a product ending in V.01.23; those three
// reappear in road B's fallbacks as terminal number 3, firmware 0x0310 and loader 0x0123.
std::string com(std::string_view serial, std::string_view data, std::string_view extra = "") {
    return "{\"road\": \"com\", \"serial\": \"" + std::string(serial) +
           "\", \"product\": \"VELT 510 vita V.01.23\", \"bcd_device\": \"0x0310\", "
           "\"com_port\": 3, \"manufacturer_data\": " +
           json_text(data) + std::string(extra) + "}";
}
// Unlike com(), this gives no bcd_device and no COM port.
std::string lan(std::string_view serial, std::string_view data) {
    return "{\"road\": \"lan\", \"serial\": \"" + std::string(serial) +
           "\", \"product\": \"VELT 510 LAN\", \"manufacturer_data\": " + json_text(data) + "}";
}
// A fragment for the extra parameter of com(); rest must begin with a comma too, because it is
// appended straight after the command string.
std::string ct_fault(std::string_view command, std::string_view rest) {
    return ", \"ct_faults\": [{\"command\": \"" + std::string(command) + "\"" + std::string(rest) +
           ", \"times\": 0}]";
}

// One table row: terminal is the scenario JSON, serial is what the caller passes (it may differ in
// letter case from the listed serial), and result is the expected return code.
struct RoadCase {
    const char* name;
    std::string terminal;
    std::string serial;
    std::uint32_t result;
    std::optional<std::int32_t> firmware;  // nullopt: left as the caller put it
    std::optional<std::int32_t> loader;
    std::optional<std::int32_t> model;
    std::optional<std::uint16_t> terminal_number;
    // nullopt: untouched; otherwise the text the buffer must hold (and zeros after it).
    std::optional<std::string> data;
};

using VersionQueryTest = DiscoveryTest;

TEST_F(VersionQueryTest, EachRoadWritesItsOutputsAndLeavesTheRest) {
    // The manufacturer_data arguments are used as given; with this data, road B expects firmware
    // 0x105010C, loader 0x1010203 and model 510.
    const std::string mobile = manufacturer_data("ZEPHA", "ST 51", "005001012", "001002003");
    const std::string stationary = manufacturer_data("ZEPHA", "ST 70", "002001000", "", 73);
    const std::string second_maker = manufacturer_data("LUMAX", "ST 51", "001002000", "001000000");
    std::string no_marker = manufacturer_data("ZEPHA", "ST 52", "001000000", "001000000");
    // The no-0xD7 rows rely on this overwritten byte: road B then reports model 520 with the COM
    // fallbacks, while road C writes -1 to both versions.
    no_marker[17] = 'x';
    // Data that cannot be used: road C writes -1, -1 and model 0, yet it still returns 0 and
    // copies the text into the buffer.
    const std::string bad_number =
        manufacturer_data("ZEPHA", "ST 51", "001000000", "001000000", 82, "0x001");
    // Serves both as the listed serial and as the queried one, so these rows test the road and not
    // the serial matching.
    const std::string com_serial = "1A2B3C4D5E6F7081";
    const std::string empty_data;
    const std::uint32_t ok = 0;
    // After the result, the fields are firmware, loader, model, terminal number and data; nullopt
    // means the output must keep its before-value. The three D rows with malformed version text
    // still return 0 and write only the terminal number, 0.
    const RoadCase cases[] = {
        // Road A: the smart-card-reader class of an application-mode terminal.
        {"A: V.01.23", usb("driver", "DRV0000000000001", "VELT 510 vita V.01.23"),
         "DRV0000000000001", ok, 0x0123, std::nullopt, std::nullopt, 0, std::nullopt},
        {"A: lower-case serial", usb("driver", "DRV000000000000A", "VELT V.02.00"),
         "drv000000000000a", ok, 0x0200, std::nullopt, std::nullopt, 0, std::nullopt},
        {"A: no V.", usb("driver", "DRV0000000000001", "VELT 510 vita"), "DRV0000000000001", ok,
         0xFFFF, std::nullopt, std::nullopt, 0, std::nullopt},
        {"A: product unreadable",
         usb("driver", "DRV0000000000001", "VELT V.01.23",
             ", \"faults\": [{\"op\": \"string_descriptor\", \"after\": 1, \"times\": 0}]"),
         "DRV0000000000001", ok, 0x0204, -1, std::nullopt, 0, std::nullopt},
        // Road B: CT-API terminals found by their serial-number string.
        {"B: mobile", com(com_serial, mobile), com_serial, ok, 0x105010C, 0x1010203, 510, 3,
         mobile},
        {"B: stationary", com(com_serial, stationary), com_serial, ok, 0x1020100, 0x1000000, 7000,
         3, stationary},
        {"B: LAN, second maker", lan("90A1B2C3D4E5F607", second_maker), "90a1b2c3d4e5f607", ok,
         0x1010200, 0x1010000, 511, 17920, second_maker},
        {"B: status refused",
         com(com_serial, mobile,
             ct_fault("get_status", ", \"action\": \"status\", \"status\": \"6A 82\"")),
         com_serial, ok, 0x0310, 0x0123, 0, 3, empty_data},
        {"B: GET STATUS fails",
         com(com_serial, mobile, ct_fault("get_status", ", \"action\": \"fail\"")), com_serial, ok,
         0x0310, 0x0123, 0, 3, empty_data},
        {"B: no 0xD7 takes the quick model", com(com_serial, no_marker), com_serial, ok, 0x0310,
         0x0123, 520, 3, no_marker},
        {"B: no product string, data unusable",
         com(com_serial, bad_number, ", \"product_index\": false"), com_serial, ok, 0x0310, 0xFFFF,
         510, 3, bad_number},
        // Road C: the serial string is not given, the device path carries the serial.
        {"C: mobile", com(com_serial, mobile, ", \"serial_index\": false"), com_serial, ok,
         0x105010C, 0x1010203, 510, 3, mobile},
        {"C: no 0xD7", com(com_serial, no_marker, ", \"serial_index\": false"), com_serial, ok, -1,
         -1, 520, 3, no_marker},
        {"C: other failure", com(com_serial, bad_number, ", \"serial_index\": false"), com_serial,
         ok, -1, -1, 0, 3, bad_number},
        {"C: GET STATUS fails, on to D",
         com(com_serial, mobile,
             ", \"serial_index\": false" + ct_fault("get_status", ", \"action\": \"fail\"")),
         com_serial, UPG_E_CONNECT, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
        // Road D: the maker's interface class in DFU mode.
        {"D: V and V. texts", dfu_mode("driver", "DRVDFU0000000001", "VELT 510 V 1.2.3 V.4.5"),
         "DRVDFU0000000001", ok, 0x0405, 0x1010203, 510, 0, std::nullopt},
        {"D: WinUSB, second maker",
         dfu_mode("winusb", "WINUSB0000000001", "velt 520 lumax V 2.0 V.1.2.3"), "WINUSB0000000001",
         ok, 0x1010203, 0x0200, 521, 0, std::nullopt},
        {"D: first maker 52", dfu_mode("driver", "DRVDFU0000000001", "ZEPHA VELT 52 V 1.2 V.3.4"),
         "DRVDFU0000000001", ok, 0x0304, 0x0102, 520, 0, std::nullopt},
        {"D: no model", dfu_mode("driver", "DRVDFU0000000001", "DFU V 1.2 V.3.4"),
         "DRVDFU0000000001", ok, 0x0304, 0x0102, 0, 0, std::nullopt},
        {"D: no V blank", dfu_mode("driver", "DRVDFU0000000001", "DFU PID_1302 V.02.34"),
         "DRVDFU0000000001", ok, 0x0234, 0x0204, 0, 0, std::nullopt},
        {"D: part of 256", dfu_mode("driver", "DRVDFU0000000001", "VELT 510 V 1.256.3 V.4.5"),
         "DRVDFU0000000001", ok, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
        {"D: four digits", dfu_mode("driver", "DRVDFU0000000001", "VELT 510 V 1.2.3 V.4.5000"),
         "DRVDFU0000000001", ok, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
        {"D: a fourth digit below 256",
         dfu_mode("driver", "DRVDFU0000000001", "VELT 510 V 1.2.0003 V.4.5"), "DRVDFU0000000001",
         ok, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
        {"D: WinUSB, class GUID in capitals",
         dfu_mode("winusb", "WINUSB0000000001", "VELT 510 V 1.2.3 V.4.5",
                  ", \"path_case\": \"upper\""),
         "WINUSB0000000001", ok, 0x0405, 0x1010203, 510, 0, std::nullopt},
        {"D: product cut short",
         dfu_mode("winusb", "WINUSB0000000001", "VELT 510 V 1.2.3 V.4.56",
                  ", \"faults\": [{\"op\": \"string_descriptor\", \"after\": 1, "
                  "\"action\": \"returned\", \"length\": 46}]"),
         "WINUSB0000000001", UPG_E_CONNECT, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
        {"A: product cut short",
         usb("driver", "DRV0000000000001", "VELT V.01.23",
             ", \"faults\": [{\"op\": \"string_descriptor\", \"after\": 1, "
             "\"action\": \"returned\", \"length\": 24}]"),
         "DRV0000000000001", ok, 0x0204, -1, std::nullopt, 0, std::nullopt},
        {"D: product unreadable",
         dfu_mode("winusb", "WINUSB0000000001", "V 1.2 V.3.4",
                  ", \"faults\": [{\"op\": \"string_descriptor\", \"after\": 1, \"times\": 0}]"),
         "WINUSB0000000001", UPG_E_CONNECT, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
        // Nowhere.
        {"application-mode WinUSB is on no road", usb("winusb", "WINUSB0000000001", "V.01.23"),
         "WINUSB0000000001", UPG_E_CONNECT, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
        {"other serial", usb("driver", "DRV0000000000001", "V.01.23"), "DRV0000000000002",
         UPG_E_CONNECT, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // Each row gets its own scenario and fresh outputs, so nothing written by one row can satisfy
    // the next.
    for (const RoadCase& c : cases) {
        // Names the row in any failure reported during this iteration.
        SCOPED_TRACE(c.name);
        activate(scenario({c.terminal}));
        Outputs out;
        // Rows that fall back to defaults still expect 0; only the rows on no usable road expect
        // UPG_E_CONNECT.
        EXPECT_EQ(query(c.serial, out), c.result);
        // value_or turns nullopt into the before-value, so an untouched output is checked as
        // exactly what Outputs preset.
        EXPECT_EQ(out.firmware, c.firmware.value_or(kFirmwareBefore));
        EXPECT_EQ(out.loader, c.loader.value_or(kLoaderBefore));
        EXPECT_EQ(out.model, c.model.value_or(kModelBefore));
        EXPECT_EQ(out.terminal, c.terminal_number.value_or(kTerminalBefore));
        if (c.data) {
            // Road B clears the whole buffer first; road C writes the text and its NUL only.
            std::vector<char> expected(130, c.name[0] == 'B' ? '\0' : kDataBefore);
            // Assumes the expected text is shorter than 130 bytes, since index size receives the
            // NUL; for empty_data only byte 0 is set and, on road B, the rest stays zero.
            std::memcpy(expected.data(), c.data->data(), c.data->size());
            expected[c.data->size()] = '\0';
            EXPECT_EQ(out.data, expected);
        } else {
            // No data is expected, so all 130 bytes must still be 'q'; even a single NUL written
            // by the call fails the row.
            EXPECT_EQ(out.data, std::vector<char>(130, kDataBefore));
        }
    }
}

// The road order: a terminal reachable on several roads answers from the first.
TEST_F(VersionQueryTest, EveryListedTerminalAnswersFromItsRoad) {
    const std::string mobile = manufacturer_data("ZEPHA", "ST 51", "005001012", "001002003");
    const std::string second_maker = manufacturer_data("LUMAX", "ST 51", "001002000", "001000000");
    // The same kinds of terminal as in the table, placed in one scenario in the order USB driver,
    // COM, DFU WinUSB, LAN.
    activate(scenario({
        usb("driver", "DRV0000000000001", "VELT 510 vita V.01.23"),
        com("1A2B3C4D5E6F7081", mobile),
        dfu_mode("winusb", "WINUSB0000000001", "VELT 510 LUMAX V 1.2.3 V.4.5"),
        lan("90A1B2C3D4E5F607", second_maker),
    }));
    // The serials come back in listing order, which the expected table follows rather than the
    // scenario order: the DFU WinUSB terminal comes second.
    Lists lists = list_devices();
    ASSERT_EQ(lists.serials.size(), 4u);
    struct Expected {
        std::int32_t firmware;
        std::int32_t loader;
        std::int32_t model;
        std::uint16_t terminal;
    };
    // Pass 1 (maker's class) first, then the USB device class.
    const Expected expected[] = {
        {0x0123, kLoaderBefore, kModelBefore, 0},
        {0x0405, 0x1010203, 511, 0},
        {0x105010C, 0x1010203, 510, 3},
        {0x1010200, 0x1010000, 511, 17920},
    };
    // Expected rows are matched by position, so a change in listing order shows up as value
    // mismatches.
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(lists.serials[i]);
        Outputs out;
        // Queries with each listed serial exactly as returned; the USB row gets firmware 0x0123
        // from V.01.23 and leaves loader and model as preset.
        EXPECT_EQ(query(lists.serials[i], out), 0u);
        EXPECT_EQ(out.firmware, expected[i].firmware);
        EXPECT_EQ(out.loader, expected[i].loader);
        EXPECT_EQ(out.model, expected[i].model);
        EXPECT_EQ(out.terminal, expected[i].terminal);
    }
}

// A null output gives UINT32_MAX, and a bad serial or length gives UPG_E_MEMORY; none of these
// refused calls writes an output.
TEST_F(VersionQueryTest, ArgumentChecks) {
    activate(scenario({usb("driver", "DRV0000000000001", "VELT V.01.23")}));
    Outputs out;
    const char* serial = "DRV0000000000001";
    // Refused because of the null data pointer alone, even though every other argument is valid.
    EXPECT_EQ(GetwBCDDeviceFWVersion(serial, 16, &out.firmware, &out.loader, &out.model,
                                     &out.terminal, nullptr),
              UINT32_MAX);
    EXPECT_EQ(GetwBCDDeviceFWVersion(nullptr, 16, nullptr, &out.loader, &out.model, &out.terminal,
                                     out.data.data()),
              UINT32_MAX);  // the outputs are checked first
    // Length 17 is refused although the serial itself is fine; 16 and 0 both pass.
    EXPECT_EQ(GetwBCDDeviceFWVersion(serial, 17, &out.firmware, &out.loader, &out.model,
                                     &out.terminal, out.data.data()),
              UPG_E_MEMORY);
    // With every output present, a null serial falls through to UPG_E_MEMORY rather than
    // UINT32_MAX.
    EXPECT_EQ(GetwBCDDeviceFWVersion(nullptr, 16, &out.firmware, &out.loader, &out.model,
                                     &out.terminal, out.data.data()),
              UPG_E_MEMORY);
    // None of the four refused calls wrote firmware.
    EXPECT_EQ(out.firmware, kFirmwareBefore);
    // The length does not limit what is read: 0 still finds the terminal.
    EXPECT_EQ(GetwBCDDeviceFWVersion(serial, 0, &out.firmware, &out.loader, &out.model,
                                     &out.terminal, out.data.data()),
              0u);
    // 0x0123 is road A's reading of V.01.23 in the product string.
    EXPECT_EQ(out.firmware, 0x0123);
}

// A caller's buffer shorter than 16 bytes is read only up to its NUL.
TEST_F(VersionQueryTest, ShortSerialBufferIsReadOnlyUpToItsNul) {
    activate(scenario({usb("driver", "DRV0000000000001", "VELT V.01.23")}));
    // Exactly four bytes on the heap, "DRV" and its NUL, so any read past the NUL would leave the
    // allocation.
    auto serial = std::make_unique<char[]>(4);
    std::memcpy(serial.get(), "DRV", 4);
    Outputs out;
    // A three-character serial matches no terminal: DRV is compared whole, not as a prefix of the
    // listed serial.
    EXPECT_EQ(GetwBCDDeviceFWVersion(serial.get(), 3, &out.firmware, &out.loader, &out.model,
                                     &out.terminal, out.data.data()),
              UPG_E_CONNECT);
    // A NUL inside the 16 bytes ends the serial there, whatever follows it.
    char cut[17] = "DRV0000000000001";
    // Leaves only DRV00000, the first eight characters, which is again only a prefix of the listed
    // serial.
    cut[8] = '\0';
    EXPECT_EQ(GetwBCDDeviceFWVersion(cut, 16, &out.firmware, &out.loader, &out.model, &out.terminal,
                                     out.data.data()),
              UPG_E_CONNECT);
    // Neither failed lookup wrote firmware.
    EXPECT_EQ(out.firmware, kFirmwareBefore);
}

}  // namespace
