// GetwBCDDeviceFWVersion at its boundaries: the reply lengths roads B and C accept, the
// 130-byte buffer of the caller, a channel that does not close cleanly, and the order in
// which the roads are asked.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "discovery_support.h"
#include "pavo/result_codes.h"
#include "pavo/sim/ct.h"

using namespace discovery_test;

namespace {

constexpr std::int32_t kBefore = 0x11111111;
constexpr std::uint16_t kTerminalBefore = 0x4444;
constexpr char kDataBefore = 'q';
// One byte past the caller's 130: a write there is a write past the caller's buffer.
constexpr char kGuard = 'G';
constexpr const char* kSerial = "1A2B3C4D5E6F7081";

struct Outputs {
    std::int32_t firmware = kBefore;
    std::int32_t loader = kBefore;
    std::int32_t model = kBefore;
    std::uint16_t terminal = kTerminalBefore;
    std::vector<char> data;
    Outputs() : data(131, kDataBefore) { data[130] = kGuard; }
    std::string text() const { return std::string(data.data(), strnlen(data.data(), 130)); }
};

std::uint32_t query(Outputs& out) {
    return GetwBCDDeviceFWVersion(kSerial, 16, &out.firmware, &out.loader, &out.model,
                                  &out.terminal, out.data.data());
}

// A COM-port terminal on port 3 (bcdDevice 0x0310, product text with V.01.23).
std::string com(std::string_view data, std::string_view extra = "") {
    return "{\"road\": \"com\", \"serial\": \"" + std::string(kSerial) +
           "\", \"product\": \"VELT 510 vita V.01.23\", \"bcd_device\": \"0x0310\", "
           "\"com_port\": 3, \"manufacturer_data\": " +
           json_text(data) + std::string(extra) + "}";
}

// A mobile terminal's manufacturer data, firmware 5.1.12, loader 1.2.3, `length` long.
std::string mobile(std::size_t length = 82) {
    return manufacturer_data("ZEPHA", "ST 51", "005001012", "001002003", length);
}

struct Expected {
    std::uint32_t result;
    std::optional<std::int32_t> firmware;  // nullopt: as the caller left it
    std::optional<std::int32_t> loader;
    std::optional<std::int32_t> model;
    std::optional<std::uint16_t> terminal;
    std::optional<std::string> data;  // nullopt: untouched
};

void check(const Outputs& out, const Expected& e) {
    EXPECT_EQ(out.firmware, e.firmware.value_or(kBefore));
    EXPECT_EQ(out.loader, e.loader.value_or(kBefore));
    EXPECT_EQ(out.model, e.model.value_or(kBefore));
    EXPECT_EQ(out.terminal, e.terminal.value_or(kTerminalBefore));
    if (e.data) {
        EXPECT_EQ(out.text(), *e.data);
    } else {
        EXPECT_EQ(std::string(out.data.data(), 130), std::string(130, kDataBefore));
    }
    EXPECT_EQ(out.data[130], kGuard) << "written past the caller's 130 bytes";
}

using QueryRules = DiscoveryTest;

// GET STATUS answered with `status` in place of 90 00: the simulated library reports the
// data and the two bytes after it, and drops its own status word.
std::string answered_with(std::string_view data, std::string_view status, std::string& extra) {
    extra =
        ", \"ct_faults\": [{\"command\": \"get_status\", \"action\": \"wrong_length\", "
        "\"length\": " +
        std::to_string(data.size() + 2) + ", \"times\": 0}]";
    return std::string(data) + std::string(status);
}

const std::string kNul(1, '\0');

// Road B: GET STATUS counts only with at least 14 bytes (data and 90 00), and only data of
// at most 129 characters is copied into the caller's 130 bytes; the response buffer holds
// 258 bytes, and a response counts only when it ends in 90 00.
TEST_F(QueryRules, RoadBReplyLengths) {
    const std::int32_t bcd = 0x0310;
    const std::int32_t product = 0x0123;
    std::string sw_90_01;
    std::string sw_91_00;
    std::string sw_90_00;
    const std::string data_90_01 = answered_with(mobile(), "\x90\x01", sw_90_01);
    const std::string data_91_00 = answered_with(mobile(), "\x91" + kNul, sw_91_00);
    const std::string data_90_00 = answered_with(mobile(), "\x90" + kNul, sw_90_00);
    struct Case {
        const char* name;
        std::string data;
        Expected expected;
        std::string_view extra;
    } cases[] = {
        // 11 characters: a reply of 13 bytes is refused, the family digit notwithstanding.
        {"13-byte reply", "F.ZEPHAST 5", {0, bcd, product, 0, 3, ""}, ""},
        // 12 characters: a reply of 14 is taken; too short to parse, the quick model counts.
        {"14-byte reply", "F.ZEPHAST 51", {0, bcd, product, 510, 3, "F.ZEPHAST 51"}, ""},
        {"129 characters", mobile(129), {0, 0x105010C, 0x1010203, 510, 3, mobile(129)}, ""},
        // 130 characters do not fit: nothing is copied, the quick model still counts.
        {"130 characters", mobile(130), {0, bcd, product, 510, 3, ""}, ""},
        // 256 characters and the status word fill the buffer; one more does not fit, so
        // the exchange fails and no model is known.
        {"258-byte reply", mobile(256), {0, bcd, product, 510, 3, ""}, ""},
        {"259-byte reply", mobile(257), {0, bcd, product, 0, 3, ""}, ""},
        // SW1 and SW2 both count; a reply that is not accepted gives no model.
        {"status word 90 01", data_90_01, {0, bcd, product, 0, 3, ""}, sw_90_01},
        {"status word 91 00", data_91_00, {0, bcd, product, 0, 3, ""}, sw_91_00},
        {"status word 90 00", data_90_00, {0, 0x105010C, 0x1010203, 510, 3, mobile()}, sw_90_00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(scenario({com(c.data, c.extra)}));
        Outputs out;
        EXPECT_EQ(query(out), c.expected.result);
        check(out, c.expected);
        if (c.expected.data) {
            // Road B clears the whole buffer before it fills it.
            EXPECT_EQ(std::string(out.data.data() + c.expected.data->size(),
                                  130 - c.expected.data->size()),
                      std::string(130 - c.expected.data->size(), '\0'));
        }
    }
}

// Road C: a reply of 3 to 131 bytes is taken (the data must fit the caller's 130 bytes with
// its NUL); any other length, or a channel that does not open, sends the query on to road D,
// which has no terminal here.
TEST_F(QueryRules, RoadCChannelAndReplyLengths) {
    const std::string not_by_serial = ", \"serial_index\": false";
    // The status word alone, 90 00: a reply of 2 bytes.
    const std::string status_only =
        not_by_serial +
        ", \"ct_faults\": [{\"command\": \"get_status\", \"action\": \"status\", "
        "\"status\": \"90 00\", \"times\": 0}]";
    std::string sw_6a_82;
    std::string sw_90_01;
    std::string sw_91_00;
    const std::string data_6a_82 = answered_with(mobile(), "\x6A\x82", sw_6a_82);
    const std::string data_90_01 = answered_with(mobile(), "\x90\x01", sw_90_01);
    const std::string data_91_00 = answered_with(mobile(), "\x91" + kNul, sw_91_00);
    struct Case {
        const char* name;
        std::string data;
        std::string extra;
        Expected expected;
    } cases[] = {
        {"2-byte reply", mobile(), status_only, {UPG_E_CONNECT, {}, {}, {}, {}, {}}},
        {"3-byte reply", "X", not_by_serial, {0, -1, -1, 0, 3, "X"}},
        {"131-byte reply",
         mobile(129),
         not_by_serial,
         {0, 0x105010C, 0x1010203, 510, 3, mobile(129)}},
        {"132-byte reply", mobile(130), not_by_serial, {UPG_E_CONNECT, {}, {}, {}, {}, {}}},
        // The status word is not examined here: whatever the terminal put there, the data
        // before it is read.
        {"status word 6A 82",
         data_6a_82,
         not_by_serial + sw_6a_82,
         {0, 0x105010C, 0x1010203, 510, 3, mobile()}},
        {"status word 90 01",
         data_90_01,
         not_by_serial + sw_90_01,
         {0, 0x105010C, 0x1010203, 510, 3, mobile()}},
        {"status word 91 00",
         data_91_00,
         not_by_serial + sw_91_00,
         {0, 0x105010C, 0x1010203, 510, 3, mobile()}},
        {"channel does not open",
         mobile(),
         not_by_serial + ", \"init_fails\": true",
         {UPG_E_CONNECT, {}, {}, {}, {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(scenario({com(c.data, c.extra)}));
        Outputs out;
        EXPECT_EQ(query(out), c.expected.result);
        check(out, c.expected);
    }
}

// Road B gives up on the model when its own channel does not open or does not close
// cleanly (the versions it has read by then stay); road C does not look at how the channel
// closed.
TEST_F(QueryRules, ChannelThatFailsToOpenOrClose) {
    struct Case {
        const char* name;
        std::string extra;
        Expected expected;
    } cases[] = {
        // The lookup's channel opens, road B's own does not.
        {"road B, no channel",
         ", \"ct_faults\": [{\"command\": \"init\", \"action\": \"fail\", \"after\": 1}]",
         {0, 0x0310, 0x0123, 0, 3, ""}},
        {"road B, close fails", ", \"close_fails\": true", {0, 0x0310, 0x0123, 0, 3, mobile()}},
        {"road C",
         ", \"close_fails\": true, \"serial_index\": false",
         {0, 0x105010C, 0x1010203, 510, 3, mobile()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(scenario({com(mobile(), c.extra)}));
        Outputs out;
        EXPECT_EQ(query(out), c.expected.result);
        check(out, c.expected);
    }
}

// Every exchange of the query and of the listing offers the whole response buffer: 256
// bytes of data and the status word.
TEST_F(QueryRules, EveryExchangeOffersTheWholeBuffer) {
    for (const std::string extra : {"", ", \"serial_index\": false"}) {
        SCOPED_TRACE(extra.empty() ? "road B" : "road C");
        activate(scenario({com(mobile(), extra)}));
        Outputs out;
        ASSERT_EQ(query(out), 0u);
        EXPECT_EQ(out.model, 510);
        Lists lists = list_once();
        EXPECT_EQ(lists.serials.size(), extra.empty() ? 1u : 0u);
        const auto commands = pavo::sim::ct_commands(kSerial);
        const auto offered = pavo::sim::ct_offered_lengths(kSerial);
        // The lookups' descriptor reads, GET STATUS and the listing's descriptor reads.
        EXPECT_GE(commands.size(), 3u);
        EXPECT_EQ(offered, std::vector<std::uint16_t>(commands.size(), 258));
    }
}

// A terminal that two roads can reach answers from the earlier one: A, B, C, then D.
TEST_F(QueryRules, RoadsAreAskedInOrder) {
    const std::string app = "{\"road\": \"driver\", \"serial\": \"" + std::string(kSerial) +
                            "\", \"product\": \"VELT 510 vita V.02.34\", \"bcd_device\": "
                            "\"0x0204\"}";
    const std::string dfu = "{\"road\": \"driver\", \"serial\": \"" + std::string(kSerial) +
                            "\", \"mode\": \"dfu\", \"dfu\": {\"product\": \"VELT 520 V 1.2.3 "
                            "V.4.5\"}}";
    const std::string by_serial = com(mobile());
    const std::string by_path = com(mobile(), ", \"serial_index\": false");
    const Expected road_a{0, 0x0234, {}, {}, 0, {}};
    const Expected road_b{0, 0x105010C, 0x1010203, 510, 3, mobile()};
    struct Case {
        const char* name;
        std::vector<std::string> terminals;
        Expected expected;
    } cases[] = {
        {"A before B", {by_serial, app}, road_a},
        {"A before C", {by_path, app}, road_a},
        {"A before D", {dfu, app}, road_a},
        {"B before D", {dfu, by_serial}, road_b},
        {"C before D", {dfu, by_path}, road_b},
        {"D alone", {dfu}, {0, 0x0405, 0x1010203, 520, 0, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string json = "{\"format\": 1, \"time_scale\": 0, \"terminals\": [";
        for (std::size_t i = 0; i < c.terminals.size(); ++i) {
            json += (i == 0 ? "" : ", ") + c.terminals[i];
        }
        activate(json + "]}");
        Outputs out;
        EXPECT_EQ(query(out), c.expected.result);
        check(out, c.expected);
    }
}

}  // namespace
