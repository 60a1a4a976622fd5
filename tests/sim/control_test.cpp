// The simulator's C control API and its record: what a program learns of each terminal –
// state, versions, the bytes it received, its flash – and of the notices sent.
#include <gtest/gtest.h>
#include <json.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "pavo/device_notice.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/winusb.h"
#include "pavo/sim/control.h"
#include "pavo/sim/sim.h"

// Both are defined in the C file control_c_calls.c; C linkage keeps their names unmangled so these
// C++ tests can call them.
extern "C" int c_terminal_serial(size_t index, char* serial, size_t capacity);
extern "C" size_t c_flash_size(size_t index);

namespace pp = pavo::platform;
namespace ps = pavo::sim;
namespace fs = std::filesystem;

namespace {

// Wraps the terminal list in a format-1 scenario with time_scale 0.001 and makes it the active
// one; when activation fails, the parse error is printed.
void activate(const std::string& terminals) {
    std::string error;
    ASSERT_TRUE(ps::activate_scenario_text(
        R"({"format": 1, "time_scale": 0.001, "terminals": [)" + terminals + "]}", &error))
        << error;
}

// Index 0 is the driver terminal A1 in application mode. Index 1 is the WinUSB terminal W1 in DFU
// mode, with two flash bytes from the hex "0a0b" and a transfer size of 4, which matches
// download's block size.
const char* kTwoTerminals =
    R"({"road": "driver", "serial": "A1", "product": "ZEPHA VELT 510 vita V 5.2.14 V.1.3.0 RTM",
        "bcd_device": "0x0203"},
       {"road": "winusb", "serial": "W1", "mode": "dfu", "flash": "0a0b",
        "dfu": {"attributes": 7, "transfer_size": 4, "busy_polls": 0}})";

// A whole download of `image` to the WinUSB terminal in DFU mode, by the class requests.
void download(const std::vector<std::uint8_t>& image) {
    // W1 is found by its serial inside the lower-cased interface path; if several paths match, the
    // last one wins.
    std::vector<pp::DeviceInterface> set;
    ASSERT_EQ(pp::get_class_devices(pp::kMakerInterfaceClass, set), 0u);
    std::string path;
    for (const auto& device : set) {
        // Paths are lower case unless the scenario says otherwise.
        if (device.path && device.path->find("#w1#") != std::string::npos) {
            path = *device.path;
        }
    }
    ASSERT_FALSE(path.empty());
    pp::Handle handle = pp::kNoHandle;
    // handle is reused. open_device fills it with the device, which device then owns;
    // winusb_initialize overwrites it with the WinUSB handle, which winusb owns and which is
    // released first because it is declared later.
    ASSERT_EQ(pp::open_device(path, handle), 0u);
    pp::UniqueHandle device(handle);
    ASSERT_EQ(pp::winusb_initialize(device.get(), handle), 0u);
    pp::UniqueHandle winusb(handle);
    // Sends one control request of the given type and code with value and index 0, and fails the
    // test when the transfer does not succeed.
    auto request = [&](std::uint8_t type, std::uint8_t code, std::uint8_t* data,
                       std::uint16_t length) {
        pp::UsbSetupPacket setup{type, code, 0, 0, length};
        std::uint32_t transferred = 0;
        ASSERT_EQ(pp::winusb_control_transfer(winusb.get(), setup, data, transferred), 0u);
    };
    std::vector<std::uint8_t> status(6);
    // Each block of at most 4 bytes goes by DFU_DNLOAD (0x21, 1) and is followed by DFU_GETSTATUS
    // (0xA1, 3), whose byte 4 is the state. A 10-byte image goes as blocks of 4, 4 and 2 bytes.
    for (std::size_t at = 0; at < image.size(); at += 4) {
        std::vector<std::uint8_t> block(
            image.begin() + static_cast<std::ptrdiff_t>(at),
            image.begin() + static_cast<std::ptrdiff_t>(std::min(at + 4, image.size())));
        request(0x21, 1, block.data(), static_cast<std::uint16_t>(block.size()));
        request(0xA1, 3, status.data(), 6);
        ASSERT_EQ(status[4], 5) << "dfuDNLOAD-IDLE after the block at " << at;
    }
    // A zero-length download ends the transfer; two status requests then take the terminal through
    // manifestation back to dfuIDLE.
    request(0x21, 1, nullptr, 0);
    request(0xA1, 3, status.data(), 6);
    request(0xA1, 3, status.data(), 6);
    ASSERT_EQ(status[4], 2) << "dfuIDLE after manifestation";
}

// Reads the whole file as bytes; a file that cannot be opened reads as empty.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct JsonDeleter {
    void operator()(json_value* value) const { json_value_free(value); }
};
using Json = std::unique_ptr<json_value, JsonDeleter>;

// Searches the object's members in order and returns the first match. Returns null for a null
// value, for a value that is not an object, and for an absent name, so lookups can be chained on a
// missing result.
const json_value* member(const json_value* object, const char* name) {
    if (object == nullptr || object->type != json_object) {
        return nullptr;
    }
    for (unsigned i = 0; i < object->u.object.length; ++i) {
        if (std::string(object->u.object.values[i].name) == name) {
            return object->u.object.values[i].value;
        }
    }
    return nullptr;
}

// A value that is missing or is not a string gives a marker text, so a failing expectation shows
// that marker.
std::string text_of(const json_value* value) {
    return value != nullptr && value->type == json_string
               ? std::string(value->u.string.ptr, value->u.string.length)
               : "<not a string>";
}

class TempFolder {
  public:
    // mkdtemp creates the folder and writes its name into name. On failure the path stays empty,
    // which the test checks before using it.
    TempFolder() {
        char name[] = "/tmp/pavo-sim-record-XXXXXX";
        path_ = mkdtemp(name) != nullptr ? name : "";
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace

// Terminals are indexed in scenario order. The DFU terminal starts in state 2 and reports its two
// flash bytes.
TEST(SimControl, TerminalsInScenarioOrderWithModeAndVersions) {
    activate(kTwoTerminals);
    ASSERT_EQ(pavo_sim_terminal_count(), 2u);
    PavoSimTerminalState state{};
    ASSERT_EQ(pavo_sim_terminal_state(0, &state), 0);
    EXPECT_STREQ(state.serial, "A1");
    EXPECT_STREQ(state.road, "driver");
    EXPECT_EQ(state.mode, PAVO_SIM_MODE_APPLICATION);
    EXPECT_EQ(state.bcd_device, 0x0203);
    EXPECT_STREQ(state.product, "ZEPHA VELT 510 vita V 5.2.14 V.1.3.0 RTM");
    ASSERT_EQ(pavo_sim_terminal_state(1, &state), 0);
    EXPECT_STREQ(state.road, "winusb");
    EXPECT_EQ(state.mode, PAVO_SIM_MODE_DFU);
    EXPECT_EQ(state.dfu_state, 2);  // dfuIDLE
    EXPECT_EQ(state.flash_size, 2u);

    // An index past the end and a null state are both refused with -1; a flash query for a
    // terminal that does not exist reports 0 bytes.
    EXPECT_EQ(pavo_sim_terminal_state(2, &state), -1);
    EXPECT_EQ(pavo_sim_terminal_state(0, nullptr), -1);
    EXPECT_EQ(pavo_sim_terminal_flash(2, nullptr, 0), 0u);

    // A terminal that is taken away keeps its index and reports the absent mode.
    ASSERT_TRUE(ps::set_terminal_present("A1", false));
    ASSERT_EQ(pavo_sim_terminal_state(0, &state), 0);
    EXPECT_EQ(state.mode, PAVO_SIM_MODE_ABSENT);

    // The same answers through C.
    char serial[8];
    // The 8-byte buffer holds the serial plus its terminator. c_terminal_serial copies at most 7
    // characters and returns the terminal's mode.
    EXPECT_EQ(c_terminal_serial(1, serial, sizeof serial), PAVO_SIM_MODE_DFU);
    EXPECT_STREQ(serial, "W1");
    EXPECT_EQ(c_flash_size(1), 2u);
}

// Ten bytes go as blocks of 4, 4 and 2, and afterwards both the received bytes and the flash must
// equal the image.
TEST(SimControl, ReceivedBytesAndFlashAreTheDownloadedImage) {
    activate(kTwoTerminals);
    const std::vector<std::uint8_t> image = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    download(image);

    std::vector<std::uint8_t> received(image.size());
    ASSERT_EQ(pavo_sim_terminal_received(1, received.data(), received.size()), image.size());
    EXPECT_EQ(received, image);
    std::vector<std::uint8_t> flash(image.size());
    ASSERT_EQ(pavo_sim_terminal_flash(1, flash.data(), flash.size()), image.size());
    EXPECT_EQ(flash, image);

    // A short buffer gets the beginning and learns the whole size; nothing is written past it.
    std::vector<std::uint8_t> part(6, 0xEE);
    // Only 4 of the 6 bytes are offered: the call still returns 10, and the last two bytes keep
    // their 0xEE.
    EXPECT_EQ(pavo_sim_terminal_flash(1, part.data(), 4), image.size());
    EXPECT_EQ(part, (std::vector<std::uint8_t>{1, 2, 3, 4, 0xEE, 0xEE}));
    EXPECT_EQ(pavo_sim_terminal_received(0, nullptr, 0), 0u);  // the other got nothing
}

// Listing devices records no notice. The first removal must send only removal notices, one of them
// for the reader's interface path.
TEST(SimControl, NoticesAreTheOnesSentAndTheNewestAreKept) {
    activate(kTwoTerminals);
    std::vector<pp::DeviceInterface> reader;
    ASSERT_EQ(pp::get_class_devices(pp::kSmartCardReaderInterfaceClass, reader), 0u);
    ASSERT_EQ(reader.size(), 1u);
    EXPECT_EQ(pavo_sim_notice_count(), 0u);

    ASSERT_TRUE(ps::set_terminal_present("A1", false));
    const std::size_t after_removal = pavo_sim_notice_count();
    ASSERT_GT(after_removal, 0u);
    bool reader_removal = false;
    for (std::size_t i = 0; i < after_removal; ++i) {
        PavoSimNotice notice{};
        ASSERT_EQ(pavo_sim_notice(i, &notice), 0);
        EXPECT_EQ(notice.event_type, PAVO_DBT_DEVICEREMOVECOMPLETE);
        reader_removal |= notice.device_path == *reader[0].path;
    }
    EXPECT_TRUE(reader_removal) << "no removal notice for " << *reader[0].path;
    PavoSimNotice notice{};
    // Asking at the count, one past the last index, fails with -1.
    EXPECT_EQ(pavo_sim_notice(after_removal, &notice), -1);

    // Plugged in and out until far more notices were sent than are kept: the count stops at
    // the bound, and the newest is last (the terminal is in again).
    for (int i = 0; i < 2 * PAVO_SIM_NOTICES_KEPT / static_cast<int>(after_removal); ++i) {
        // Each pass removes the terminal once more, so the passes together send roughly twice the
        // bound. With 3 notices per removal and a bound of 100, for example, 66 passes send 198
        // removal notices alone.
        ASSERT_TRUE(ps::set_terminal_present("A1", true));
        ASSERT_TRUE(ps::set_terminal_present("A1", false));
    }
    ASSERT_TRUE(ps::set_terminal_present("A1", true));
    // The count holds at the bound, and the last index holds the arrival from the final plug-in.
    ASSERT_EQ(pavo_sim_notice_count(), static_cast<std::size_t>(PAVO_SIM_NOTICES_KEPT));
    ASSERT_EQ(pavo_sim_notice(PAVO_SIM_NOTICES_KEPT - 1, &notice), 0);
    EXPECT_EQ(notice.event_type, PAVO_DBT_DEVICEARRIVAL);
}

TEST(SimControl, RecordWritesEachTerminalsBytesAndASummary) {
    // A serial with a quote and a backslash, and manufacturer data with a byte above 0x7F
    // (no UTF-8), must still give valid JSON.
    activate(R"({"road": "driver", "serial": "Q\"1\\", "product": "VELT 510 vita"},)" +
             std::string(kTwoTerminals) +
             R"(, {"road": "com", "serial": "C1", "com_port": 3,
                  "manufacturer_data": "FPZEPHAST 5101.00\u00d7 002003000"})");
    const std::vector<std::uint8_t> image = {9, 8, 7, 6, 5};
    // W1 is index 2 here because the terminal with the quoted serial comes first, so the five
    // bytes show up under terminal-2.
    download(image);
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    // The record writes each terminal's flash file and received file, plus summary.json, into the
    // folder.
    ASSERT_EQ(pavo_sim_record(folder.path().c_str()), 0);

    EXPECT_EQ(read_bytes(fs::path(folder.path()) / "terminal-2.flash"), image);
    EXPECT_EQ(read_bytes(fs::path(folder.path()) / "terminal-2.received"), image);
    // The driver terminal's flash reads as empty, and terminal-1 has a received file even though
    // nothing was sent to it.
    EXPECT_TRUE(read_bytes(fs::path(folder.path()) / "terminal-0.flash").empty());
    EXPECT_TRUE(fs::exists(fs::path(folder.path()) / "terminal-1.received"));

    const auto text = read_bytes(fs::path(folder.path()) / "summary.json");
    // The summary must parse as JSON; when it does not, the raw text is printed.
    Json summary(json_parse(reinterpret_cast<const char*>(text.data()), text.size()));
    ASSERT_NE(summary, nullptr) << std::string(text.begin(), text.end());
    const json_value* terminals = member(summary.get(), "terminals");
    ASSERT_NE(terminals, nullptr);
    ASSERT_EQ(terminals->type, json_array);
    ASSERT_EQ(terminals->u.array.length, 4u);
    const json_value* first = terminals->u.array.values[0];
    // The JSON escapes in the scenario decode to the serial Q"1\, and the summary must give back
    // exactly that text.
    EXPECT_EQ(text_of(member(first, "serial")), "Q\"1\\");
    const json_value* third = terminals->u.array.values[2];
    EXPECT_EQ(text_of(member(third, "serial")), "W1");
    EXPECT_EQ(text_of(member(third, "mode")), "dfu");
    EXPECT_EQ(text_of(member(third, "flash")), "terminal-2.flash");
    const json_value* flash_bytes = member(third, "flash_bytes");
    ASSERT_NE(flash_bytes, nullptr);
    ASSERT_EQ(flash_bytes->type, json_integer);
    // flash_bytes is an integer equal to the five downloaded bytes, next to the name of the flash
    // file.
    EXPECT_EQ(flash_bytes->u.integer, 5);
    EXPECT_EQ(text_of(member(terminals->u.array.values[3], "manufacturer_data")),
              "FPZEPHAST 5101.00\u00d7 002003000");
}

// A folder that does not exist, an empty path and a null path all fail with -1.
TEST(SimControl, RecordIntoAMissingFolderFails) {
    activate(kTwoTerminals);
    EXPECT_EQ(pavo_sim_record("/nonexistent-pavo-folder/record"), -1);
    EXPECT_EQ(pavo_sim_record(""), -1);
    EXPECT_EQ(pavo_sim_record(nullptr), -1);
}
