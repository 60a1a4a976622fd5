// The simulated PC's USB side, seen through the platform calls only: what a host stack
// would see of the terminals, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pavo/platform/devices.h"
#include "pavo/platform/events.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/notifications.h"
#include "pavo/platform/registry.h"
#include "pavo/platform/winusb.h"
#include "pavo/sim/sim.h"

namespace pp = pavo::platform;
namespace ps = pavo::sim;

namespace {

constexpr const char* kSerial = "ABCD1234EFGH5678";

// Wraps a comma-separated list of terminal objects in a format-1 scenario document. std::to_string
// prints the scale with six decimals, so the default comes out as "time_scale": 0.001000. The list
// goes in verbatim, so callers must pass valid JSON members separated by commas.
std::string scenario(const std::string& terminals, double time_scale = 0.001) {
    return R"({"format": 1, "time_scale": )" + std::to_string(time_scale) + R"(, "terminals": [)" +
           terminals + "]}";
}

class SimTest : public ::testing::Test {
  protected:
    // ASSERT_TRUE inside this helper only ends the helper on failure, not the calling test. The
    // parser's error text is streamed into the failure message.
    void activate(const std::string& terminals) {
        std::string error;
        ASSERT_TRUE(ps::activate_scenario_text(scenario(terminals), &error)) << error;
    }
    // Every test must close each handle it opened, including those held by UniqueHandle members,
    // before it ends. Otherwise the platform's open-handle count is nonzero and the test fails
    // here.
    void TearDown() override { EXPECT_EQ(pp::open_handle_count(), 0u); }
};

// Device interfaces of one class, as the PC lists them.
std::vector<pp::DeviceInterface> interfaces(std::string_view interface_class) {
    // On a failing listing the error is recorded as a test failure and the possibly empty set is
    // still returned, so callers check its size themselves.
    std::vector<pp::DeviceInterface> set;
    EXPECT_EQ(pp::get_class_devices(interface_class, set), 0u);
    return set;
}

std::string property(const pp::DeviceInterface& device, pp::DeviceProperty which) {
    std::string value;
    std::size_t required = 0;
    if (pp::read_device_property(device, which, 4096, value, &required) != 0) {
        return "<none>";
    }
    return value;
}

// Opens the first interface of a class and binds WinUSB to it.
struct WinUsbDevice {
    // Members are destroyed in reverse order of declaration, so the WinUSB handle is closed before
    // the device handle it was initialised from.
    pp::UniqueHandle device;
    pp::UniqueHandle winusb;
};

// Expects exactly one maker-class interface. If there is none, both handles stay empty and the
// later transfers fail the test rather than crash.
WinUsbDevice open_winusb() {
    WinUsbDevice result;
    auto set = interfaces(pp::kMakerInterfaceClass);
    EXPECT_EQ(set.size(), 1u);
    if (set.empty()) {
        return result;
    }
    // The same local serves as the out-parameter twice. The device handle is moved into its owner
    // before winusb_initialize overwrites the local with the WinUSB handle.
    pp::Handle handle = pp::kNoHandle;
    EXPECT_EQ(pp::open_device(*set[0].path, handle), 0u);
    result.device.reset(handle);
    EXPECT_EQ(pp::winusb_initialize(result.device.get(), handle), 0u);
    result.winusb.reset(handle);
    return result;
}

// Sends one control transfer with wValue and wIndex both 0, so it targets interface 0. The buffer
// is grown to at least `length` and never shrunk; an upload into an empty vector with length 4
// therefore gets four bytes of room. When `error` is given, the result is handed back unchecked,
// so tests can expect stalls. The return value is the number of bytes actually moved.
std::uint32_t control(pp::Handle winusb, std::uint8_t type, std::uint8_t request,
                      std::vector<std::uint8_t>& data, std::uint16_t length,
                      pp::Error* error = nullptr) {
    data.resize(std::max<std::size_t>(data.size(), length));
    pp::UsbSetupPacket setup{type, request, 0, 0, length};
    std::uint32_t transferred = 0;
    pp::Error result = pp::winusb_control_transfer(winusb, setup, data.data(), transferred);
    if (error != nullptr) {
        *error = result;
    } else {
        EXPECT_EQ(result, 0u) << "request " << int{request};
    }
    return transferred;
}

// DFU_GETSTATUS: class request 3, device-to-host (0xA1), always six bytes. Byte 0 is bStatus,
// bytes 1 to 3 are the little-endian poll timeout in ms, and byte 4 is bState.
std::vector<std::uint8_t> getstatus(pp::Handle winusb) {
    std::vector<std::uint8_t> reply(6);
    EXPECT_EQ(control(winusb, 0xA1, 3, reply, 6), 6u);
    return reply;
}

// Collects device-interface notices; `arrived` is set at every arrival.
struct NoticeLog {
    // Guards `notices`, since the test thread reads the list while the platform's callback may
    // append to it.
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::string>> notices;
    // Signalled for arrivals only; `removed` takes every other event kind the callback receives.
    pp::UniqueHandle arrived;
    pp::UniqueHandle removed;
    // Declared last, so it is closed first, before the events and the list the callback touches.
    pp::UniqueHandle registration;

    explicit NoticeLog(std::string_view interface_class) {
        pp::Handle handle = pp::kNoHandle;
        // Both events are created with the same two arguments. Neither call's result is checked,
        // so a failed creation leaves the owner holding kNoHandle.
        pp::create_event(true, false, handle);
        arrived.reset(handle);
        pp::create_event(true, false, handle);
        removed.reset(handle);
        EXPECT_EQ(
            pp::register_device_notifications(interface_class, &NoticeLog::callback, this, handle),
            0u);
        registration.reset(handle);
    }
    // The broadcast header is read as a device-interface notice, and its path is stored with the
    // event kind. The event is set after the lock is released, so a waiter that wakes on it can
    // take the mutex and find the entry already there.
    static void callback(void* context, std::uint32_t event, const PavoDeviceBroadcastHeader* h) {
        auto* self = static_cast<NoticeLog*>(context);
        const auto* notice = reinterpret_cast<const PavoDeviceInterfaceNotice*>(h);
        {
            std::lock_guard lock(self->mutex);
            self->notices.emplace_back(event, notice->device_path);
        }
        pp::set_event(event == PAVO_DBT_DEVICEARRIVAL ? self->arrived.get() : self->removed.get());
    }
};

}  // namespace

// ---- scenario format ------------------------------------------------------------------

TEST(Scenario, RefusesWhatItCannotMean) {
    struct Case {
        const char* terminals;
        const char* message;
    };
    // Each case pairs one malformed terminal with a fragment the error message must contain.
    // Covered: an unknown member, a bad road, missing road or serial, a product id over 16 bits or
    // not in hex form, a reply that is not a status word, a bad fault op or action, an unknown DFU
    // member and a bad mode.
    const Case cases[] = {
        {R"({"road": "driver", "serial": "A", "colour": "red"})", "unknown member \"colour\""},
        {R"({"road": "bluetooth", "serial": "A"})", "road \"bluetooth\""},
        {R"({"serial": "A"})", "\"road\" is missing"},
        {R"({"road": "driver"})", "\"serial\""},
        {R"({"road": "driver", "serial": "A", "product_id": "0x1FFFF"})", "\"product_id\""},
        {R"({"road": "driver", "serial": "A", "product_id": "12ab"})", "\"product_id\""},
        {R"({"road": "driver", "serial": "A", "pin_replies": ["63C"]})", "status word"},
        {R"({"road": "driver", "serial": "A", "faults": [{"op": "jump"}]})", "\"op\""},
        {R"({"road": "driver", "serial": "A", "faults": [{"op": "dnload", "action": "x"}]})",
         "\"action\""},
        {R"({"road": "winusb", "serial": "A", "dfu": {"size": 3}})", "unknown member \"size\""},
        {R"({"road": "driver", "serial": "A", "mode": "sleeping"})", "\"mode\""},
    };
    // Every case must be refused, and each gets a fresh error string, so the fragment search sees
    // only that case's message.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ps::activate_scenario_text(scenario(c.terminals), &error)) << c.terminals;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(Scenario, CompleteExampleOfTheDocumentationLoads) {
    // SIMULATOR_DOC is a path to the documentation file; the test fails early if the file cannot
    // be read.
    std::ifstream in(SIMULATOR_DOC);
    ASSERT_TRUE(in) << SIMULATOR_DOC;
    std::stringstream text;
    text << in.rdbuf();
    std::string doc = text.str();
    // The example is the text between this marker and the next code fence. If no closing fence
    // follows, substr takes the rest of the document.
    std::string marker = "<!-- complete example -->\n```json\n";
    auto begin = doc.find(marker);
    ASSERT_NE(begin, std::string::npos);
    begin += marker.size();
    auto end = doc.find("```", begin);
    std::string error;
    ASSERT_TRUE(ps::activate_scenario_text(doc.substr(begin, end - begin), &error)) << error;
    ps::TerminalInfo info;
    // The same `info` is overwritten by the second lookup, so the in_dfu check applies to the
    // WinUSB terminal only.
    EXPECT_TRUE(ps::terminal_info("ABCD1234EFGH5678", info));
    EXPECT_TRUE(ps::terminal_info("WINUSB0000000001", info));
    EXPECT_TRUE(info.in_dfu);
}

// ---- what the PC shows ----------------------------------------------------------------

TEST_F(SimTest, DriverTerminalShowsItsInterfacesWithPathsAndProperties) {
    // product_id is accepted as a hex string or as a number: 4866 decimal is 0x1302, so both
    // terminals expose PID_1302. path_case chooses the letter case of the whole path, GUID
    // included.
    activate(R"({"road": "driver", "serial": "ABCD1234EFGH5678", "product": "VELT 510 vita",
                 "product_id": "0x1302", "bcd_device": "0x0204"},
                {"road": "driver", "serial": "UPPER00000000001", "path_case": "upper",
                 "product_id": 4866})");
    auto readers = interfaces(pp::kSmartCardReaderInterfaceClass);
    ASSERT_EQ(readers.size(), 2u);
    // Interfaces are listed in scenario order. The vendor is 2F3A when none is given, and the
    // serial is lower-cased along with the rest of the path.
    EXPECT_EQ(*readers[0].path,
              "\\\\?\\usb#vid_2f3a&pid_1302#abcd1234efgh5678#{50dd5230-ba8a-11d1-bf5d-"
              "0000f805f530}");
    EXPECT_EQ(*readers[1].path,
              "\\\\?\\USB#VID_2F3A&PID_1302#UPPER00000000001#{50DD5230-BA8A-11D1-BF5D-"
              "0000F805F530}");
    std::string ids = property(readers[0], pp::DeviceProperty::hardware_id);
    // The property is a '\0'-separated list. Only the first id, which carries REV built from
    // bcd_device 0x0204, is compared.
    EXPECT_EQ(ids.substr(0, ids.find('\0')), "USB\\VID_2F3A&PID_1302&REV_0204");
    // The reader's class GUID property must not contain this fragment.
    EXPECT_EQ(property(readers[0], pp::DeviceProperty::class_guid).find("88bae032"),
              std::string::npos);
    // The maker's class lists terminals too; only DFU-mode ones carry the DFU product.
    EXPECT_EQ(interfaces(pp::kMakerInterfaceClass).size(), 2u);
}

// A device of another vendor names its own vendor wherever the PC and the device tell it.
TEST_F(SimTest, AnotherVendorsDeviceShowsItsOwnVendor) {
    // Exercises three cases: a vendor override with lower-case paths, a serial that itself looks
    // like a vendor token with upper-case paths, and an explicit hardware-id list that replaces
    // the generated one.
    activate(R"({"road": "driver", "serial": "S1", "vendor_id": "0x1234", "product_id": "0x1302",
                 "bcd_device": "0x0204"},
                {"road": "driver", "serial": "VID_2F3A", "vendor_id": "0xABCD", "path_case": "upper"},
                {"road": "driver", "serial": "S3",
                 "hardware_ids": ["USB\\VID_1234&PID_1302", "USB\\VID_2F3A&PID_1302"]})");
    auto readers = interfaces(pp::kSmartCardReaderInterfaceClass);
    ASSERT_EQ(readers.size(), 3u);
    // Each id is 21 characters, so the two ids plus the separator come to 43 bytes. The length
    // must be given explicitly because the char-pointer constructor would stop at the embedded
    // '\0'.
    EXPECT_EQ(property(readers[2], pp::DeviceProperty::hardware_id),
              std::string("USB\\VID_1234&PID_1302\0USB\\VID_2F3A&PID_1302", 43));
    EXPECT_EQ(*readers[0].path,
              "\\\\?\\usb#vid_1234&pid_1302#s1#{50dd5230-ba8a-11d1-bf5d-0000f805f530}");
    // A serial that looks like a vendor stays as it is.
    EXPECT_EQ(*readers[1].path,
              "\\\\?\\USB#VID_ABCD&PID_1302#VID_2F3A#{50DD5230-BA8A-11D1-BF5D-0000F805F530}");
    const std::string ids = property(readers[0], pp::DeviceProperty::hardware_id);
    const std::size_t end = ids.find('\0');
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(ids.substr(0, end), "USB\\VID_1234&PID_1302&REV_0204");
    // The second generated id is the first one without its &REV_0204 suffix, exactly 21
    // characters.
    EXPECT_EQ(ids.substr(end + 1, 21), "USB\\VID_1234&PID_1302");
    pp::Handle device = pp::kNoHandle;
    ASSERT_EQ(pp::open_device(*readers[0].path, device), 0u);
    pp::UniqueHandle owner(device);
    std::uint8_t descriptor[18] = {};
    std::uint32_t returned = 0;
    // This request returns the 18-byte USB device descriptor. Bytes 8 and 9 are the little-endian
    // idVendor, which must show the scenario's 0x1234 and not the default vendor.
    ASSERT_EQ(pp::device_io_control(device, 0x00312456, nullptr, 0, descriptor, 18, returned), 0u);
    EXPECT_EQ(descriptor[8] | (descriptor[9] << 8), 0x1234);
}

TEST_F(SimTest, WinUsbTerminalCarriesTheWinUsbSetupClass) {
    // In DFU mode a WinUSB terminal shows only the maker class, under the DFU product id DF55, and
    // no reader interface.
    activate(R"({"road": "winusb", "serial": "W1", "mode": "dfu"})");
    auto set = interfaces(pp::kMakerInterfaceClass);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(property(set[0], pp::DeviceProperty::class_guid), pp::kWinUsbSetupClass);
    EXPECT_NE(set[0].path->find("pid_df55#w1#"), std::string::npos);
    EXPECT_TRUE(interfaces(pp::kSmartCardReaderInterfaceClass).empty());
}

TEST_F(SimTest, DeviceOpensWithoutSharing) {
    activate(R"({"road": "driver", "serial": "S1"})");
    auto set = interfaces(pp::kSmartCardReaderInterfaceClass);
    ASSERT_EQ(set.size(), 1u);
    pp::Handle first = pp::kNoHandle;
    pp::Handle second = pp::kNoHandle;
    ASSERT_EQ(pp::open_device(*set[0].path, first), 0u);
    // The same terminal behind another of its interfaces is the same device.
    auto maker = interfaces(pp::kMakerInterfaceClass);
    // Exclusivity is per terminal, not per path. While the reader path is open, the maker path of
    // the same terminal is refused, and the device-handle count stays at 1.
    EXPECT_EQ(pp::open_device(*maker[0].path, second), PAVO_ERROR_SHARING_VIOLATION);
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::device), 1u);
    pp::close_handle(first);
    // After the first handle is closed, the same terminal opens again; reusing `second` is fine
    // because its earlier open failed.
    ASSERT_EQ(pp::open_device(*set[0].path, second), 0u);
    pp::close_handle(second);
    // A path whose serial matches no terminal is not found at all, as opposed to refused for
    // sharing.
    EXPECT_EQ(pp::open_device("\\\\?\\usb#vid_2f3a&pid_1302#nobody#{x}", second),
              PAVO_ERROR_FILE_NOT_FOUND);
}

// An open finds its terminal whether or not a search handed the path out, and never a
// terminal that no longer shows it.
TEST_F(SimTest, OpenReachesTheTerminalThatShowsThePathNow) {
    activate(R"({"road": "driver", "serial": "S1", "product_id": "0x1302"},
                {"road": "driver", "serial": "S2", "product_id": "0x1302"})");
    const std::string s2_path =
        "\\\\?\\USB#VID_2F3A&PID_1302#S2#{50DD5230-BA8A-11D1-BF5D-0000F805F530}";
    pp::Handle device = pp::kNoHandle;
    // Before any search, and in a letter case the PC does not use.
    ASSERT_EQ(pp::open_device(s2_path, device), 0u);
    pp::close_handle(device);

    auto readers = interfaces(pp::kSmartCardReaderInterfaceClass);
    ASSERT_EQ(readers.size(), 2u);
    // With S2 unplugged, its previously listed path no longer opens, while S1's path still does.
    ASSERT_TRUE(ps::set_terminal_present("S2", false));
    EXPECT_EQ(pp::open_device(*readers[1].path, device), PAVO_ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(pp::open_device(*readers[0].path, device), 0u);
    pp::close_handle(device);
    ASSERT_TRUE(ps::set_terminal_present("S2", true));
    // Plugging S2 back in makes the old path valid again without a new search.
    ASSERT_EQ(pp::open_device(*readers[1].path, device), 0u);
    // The handle is S2's: S1 is free to open beside it.
    pp::Handle other = pp::kNoHandle;
    // Because opens are exclusive, S1 succeeding here proves the handle still open belongs to S2.
    ASSERT_EQ(pp::open_device(*readers[0].path, other), 0u);
    pp::close_handle(other);
    pp::close_handle(device);
}

// The registry finds a key in any letter case: the library asks for the adapter's class key
// as it has always spelled it, a PC may hold it in another case.
TEST_F(SimTest, RegistryKeysAreFoundInAnyLetterCase) {
    activate(R"({"road": "lan", "serial": "0123456789ABCDEF", "adapter_instance": "0007",
                 "interface_id": "{LAN-ID}"})");
    // Three spellings of two keys: the class key in mixed case and all lower case, and the TCP/IP
    // interface key in upper case with the scenario's interface id lower-cased. All three must
    // open.
    const char* spellings[] = {
        "SYSTEM\\CurrentControlSet\\Control\\Class\\"
        "{4D36E972-E325-11CE-BFC1-08002bE10318}\\0007",
        "system\\currentcontrolset\\control\\class\\"
        "{4d36e972-e325-11ce-bfc1-08002be10318}\\0007",
        "SYSTEM\\CURRENTCONTROLSET\\SERVICES\\TCPIP\\PARAMETERS\\INTERFACES\\{lan-id}",
    };
    for (const char* spelling : spellings) {
        pp::Handle key = pp::kNoHandle;
        EXPECT_EQ(pp::registry_open_key(spelling, key), 0u) << spelling;
        pp::close_handle(key);
    }
    pp::Handle key = pp::kNoHandle;
    // Only the scenario's adapter instance 0007 exists; 0008 under the same class is not found.
    EXPECT_EQ(pp::registry_open_key("SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                    "{4D36E972-E325-11CE-BFC1-08002BE10318}\\0008",
                                    key),
              PAVO_ERROR_FILE_NOT_FOUND);
}

// ---- DFU 1.1 as the bytes on the wire ---------------------------------------------------

TEST_F(SimTest, DfuModeDescriptorsAreByteExact) {
    // Attributes 7 sets DFU bits 0 to 2 (can download, can upload, manifestation tolerant), and
    // the descriptor below must carry them unchanged.
    activate(R"({"road": "winusb", "serial": "W1", "mode": "dfu",
                 "dfu": {"attributes": 7, "detach_timeout_ms": 2500, "transfer_size": 2048}})");
    WinUsbDevice usb = open_winusb();
    std::vector<std::uint8_t> buffer(256, 0);
    std::uint32_t returned = 0;
    ASSERT_EQ(pp::winusb_get_descriptor(usb.winusb.get(), 2, 0, 0, buffer.data(), 256, returned),
              0u);
    // The 27-byte total is three 9-byte descriptors. In the interface descriptor, class FE,
    // subclass 1, protocol 2 mark DFU mode. The functional descriptor's little-endian fields
    // decode as 0x09C4 = 2500, 0x0800 = 2048 and bcdDFUVersion 0x0110.
    const std::vector<std::uint8_t> expected = {
        9, 2,    27, 0,    1,    1,    0,    0x80, 50,   // configuration
        9, 4,    0,  0,    0,    0xFE, 1,    2,    0,    // DFU interface, DFU mode
        9, 0x21, 7,  0xC4, 0x09, 0x00, 0x08, 0x10, 0x01  // functional: 2500 ms, 2048, 1.1
    };
    // Only the bytes actually returned are compared, so extra bytes in the 256-byte buffer are
    // never looked at.
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + returned), expected);

    ASSERT_EQ(pp::winusb_get_descriptor(usb.winusb.get(), 1, 0, 0, buffer.data(), 18, returned),
              0u);
    ASSERT_EQ(returned, 18u);
    // The device descriptor starts with its own length of 18. Bytes 8 to 11 are the little-endian
    // vendor and product ids: the default vendor and the DFU product.
    EXPECT_EQ(buffer[0], 18);
    EXPECT_EQ(buffer[8] | (buffer[9] << 8), 0x2F3A);
    EXPECT_EQ(buffer[10] | (buffer[11] << 8), 0xDF55);

    ASSERT_EQ(
        pp::winusb_get_descriptor(usb.winusb.get(), 3, 2, 0x0409, buffer.data(), 255, returned),
        0u);
    std::string text;
    // A string descriptor is a 2-byte header followed by UTF-16LE code units. Taking each low byte
    // from offset 2 in steps of two reads back ASCII text, and `i + 1 < returned` skips a trailing
    // odd byte.
    for (std::uint32_t i = 2; i + 1 < returned; i += 2) {
        text.push_back(static_cast<char>(buffer[i]));
    }
    EXPECT_EQ(text, "DFU PID_1302");
}

// The terminal's strings are in US English only: a string asked for in another language
// stalls; the language list (string 0) answers in any.
TEST_F(SimTest, WinUsbStringsAnswerOnlyInUsEnglish) {
    activate(R"({"road": "winusb", "serial": "W1", "mode": "dfu"})");
    WinUsbDevice usb = open_winusb();
    std::vector<std::uint8_t> buffer(255, 0);
    std::uint32_t returned = 0;
    struct Case {
        std::uint8_t index;
        std::uint16_t language;
        pp::Error result;
    } cases[] = {
        {3, 0x0409, 0},
        {3, 0x0000, PAVO_ERROR_GEN_FAILURE},
        {3, 0x0407, PAVO_ERROR_GEN_FAILURE},
        {2, 0x0904, PAVO_ERROR_GEN_FAILURE},
        {0, 0x0000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " " + std::to_string(c.language));
        EXPECT_EQ(pp::winusb_get_descriptor(usb.winusb.get(), 3, c.index, c.language, buffer.data(),
                                            255, returned),
                  c.result);
    }
    ps::TerminalInfo info;
    ASSERT_TRUE(ps::terminal_info("W1", info));
    // Each descriptor request above is recorded in order, so the last record is the string-0
    // request.
    ASSERT_GE(info.requests.size(), 5u);
    const auto& last = info.requests.back();
    EXPECT_EQ(last.op, "string_descriptor");
    // wValue carries the descriptor type (3) in its high byte and the index (0) in its low byte;
    // wIndex holds the language, here 0.
    EXPECT_EQ(last.setup.wValue, 0x0300);
    EXPECT_EQ(last.setup.wIndex, 0);
    EXPECT_EQ(last.length, 255u);
}

// The record of a driver request keeps its buffers as the caller passed them; a transfer
// with both an input and an output buffer is refused, since the driver tells download from
// upload by which of the two is there.
TEST_F(SimTest, DriverRequestsAreRecordedWithTheirBuffers) {
    activate(R"({"road": "driver", "serial": "D1", "mode": "dfu", "flash_size": 8,
                 "dfu": {"transfer_size": 8}})");
    auto set = interfaces(pp::kMakerInterfaceClass);
    ASSERT_EQ(set.size(), 1u);
    pp::Handle device = pp::kNoHandle;
    ASSERT_EQ(pp::open_device(*set[0].path, device), 0u);
    pp::UniqueHandle owner(device);
    std::uint32_t returned = 0;
    std::uint8_t index = 3;
    std::uint8_t text[255] = {};
    std::uint8_t block[8] = {};
    // The string request takes the one-byte index as input and has 255 bytes of room for output;
    // both buffers are recorded as given.
    ASSERT_EQ(pp::device_io_control(device, 0x0031281A, &index, 1, text, 255, returned), 0u);
    // This request code carries both transfer directions. Passing an input and an output buffer
    // together is refused, and nothing is reported as transferred.
    EXPECT_EQ(pp::device_io_control(device, 0x0031246D, block, 8, block, 8, returned),
              PAVO_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(returned, 0u);
    // With only an output buffer the same code reads back up to transfer_size, here all 8 bytes of
    // flash.
    ASSERT_EQ(pp::device_io_control(device, 0x0031246D, nullptr, 0, block, 8, returned), 0u);
    EXPECT_EQ(returned, 8u);
    ps::TerminalInfo info;
    ASSERT_TRUE(ps::terminal_info("D1", info));
    ASSERT_GE(info.requests.size(), 3u);
    // Points at the third-from-last record, so r[0] to r[2] are the three requests above in the
    // order they were sent.
    const auto* r = &info.requests[info.requests.size() - 3];
    EXPECT_EQ(r[0].op, "string_descriptor");
    EXPECT_TRUE(r[0].has_input && r[0].has_output);
    EXPECT_EQ(r[0].input_size, 1u);
    EXPECT_EQ(r[0].output_size, 255u);
    EXPECT_EQ(r[0].input, std::vector<std::uint8_t>{3});
    // The refused request is still recorded, under the upload name, with the caller's 8-byte input
    // kept.
    EXPECT_EQ(r[1].op, "upload");  // refused
    EXPECT_TRUE(r[1].has_input && r[1].has_output);
    EXPECT_EQ(r[1].input_size, 8u);
    EXPECT_EQ(r[2].op, "upload");
    EXPECT_FALSE(r[2].has_input);
    EXPECT_TRUE(r[2].has_output);
    EXPECT_EQ(r[2].input_size, 0u);
    EXPECT_EQ(r[2].output_size, 8u);
    EXPECT_TRUE(r[2].input.empty());
}

TEST_F(SimTest, DownloadRunsThroughBusyAndManifestation) {
    activate(R"({"road": "winusb", "serial": "W1", "mode": "dfu",
                 "dfu": {"attributes": 7, "transfer_size": 4, "busy_poll_ms": 300,
                         "manifest_poll_ms": 90000}})");
    WinUsbDevice usb = open_winusb();
    pp::Handle w = usb.winusb.get();
    // With a transfer size of 4, the 6-byte image goes out as a 4-byte block followed by a 2-byte
    // block.
    std::vector<std::uint8_t> image = {1, 2, 3, 4, 5, 6};
    std::vector<std::uint8_t> block(image.begin(), image.begin() + 4);
    control(w, 0x21, 1, block, 4);
    auto status = getstatus(w);
    // The poll timeout bytes 2C 01 00 are little-endian 300, the scenario's busy_poll_ms. It is
    // reported as written and not scaled by time_scale. State 4 is dfuDNBUSY.
    EXPECT_EQ(status, (std::vector<std::uint8_t>{0, 0x2C, 0x01, 0, 4, 0}));  // dfuDNBUSY, 300 ms
    EXPECT_EQ(getstatus(w)[4], 5);                                           // dfuDNLOAD-IDLE
    block.assign(image.begin() + 4, image.end());
    // Each block is answered with one busy status and then an idle status before the next block is
    // accepted.
    control(w, 0x21, 1, block, 2);
    EXPECT_EQ(getstatus(w)[4], 4);
    EXPECT_EQ(getstatus(w)[4], 5);
    std::vector<std::uint8_t> none;
    control(w, 0x21, 1, none, 0);  // ends the download
    status = getstatus(w);
    // 90 5F 01 is little-endian 0x015F90 = 90000, the manifest_poll_ms value.
    EXPECT_EQ(status, (std::vector<std::uint8_t>{0, 0x90, 0x5F, 0x01, 7, 0}));  // dfuMANIFEST
    EXPECT_EQ(getstatus(w)[4], 2);  // tolerant: back in dfuIDLE

    ps::TerminalInfo info;
    ASSERT_TRUE(ps::terminal_info("W1", info));
    // received keeps the downloaded bytes and flash the written image; both must equal the two
    // blocks joined.
    EXPECT_EQ(info.received, image);
    EXPECT_EQ(info.flash, image);

    // An upload reads the flash back and ends with a short frame.
    std::vector<std::uint8_t> data;
    // DFU_UPLOAD is request 2. Asking for 4 bytes returns the first 4 bytes of flash.
    EXPECT_EQ(control(w, 0xA1, 2, data, 4), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + 4),
              (std::vector<std::uint8_t>{1, 2, 3, 4}));
    std::vector<std::uint8_t> state(1);
    control(w, 0xA1, 5, state, 1);
    EXPECT_EQ(state[0], 9);  // dfuUPLOAD-IDLE
    // Only 2 of the 6 bytes remain, so the second upload is short. That short frame ends the
    // upload and returns the state to dfuIDLE (2).
    EXPECT_EQ(control(w, 0xA1, 2, data, 4), 2u);
    control(w, 0xA1, 5, state, 1);
    EXPECT_EQ(state[0], 2);
}

TEST_F(SimTest, InvalidRequestsStallIntoDfuErrorUntilCleared) {
    activate(R"({"road": "winusb", "serial": "W1", "mode": "dfu"})");
    WinUsbDevice usb = open_winusb();
    pp::Handle w = usb.winusb.get();
    std::vector<std::uint8_t> none;
    pp::Error error = 0;
    // In dfuIDLE a download must carry data, so the empty one stalls. The error is captured here
    // instead of failing the test.
    control(w, 0x21, 1, none, 0, &error);  // a zero-length download in dfuIDLE
    EXPECT_EQ(error, PAVO_ERROR_GEN_FAILURE);
    auto status = getstatus(w);
    EXPECT_EQ(status[0], 15);      // errSTALLEDPKT
    EXPECT_EQ(status[4], 10);      // dfuERROR
    control(w, 0x21, 4, none, 0);  // DFU_CLRSTATUS
    EXPECT_EQ(getstatus(w)[4], 2);
    control(w, 0x21, 4, none, 0, &error);  // only valid in dfuERROR
    EXPECT_EQ(error, PAVO_ERROR_GEN_FAILURE);
}

// Attributes 1 allows download only, with no manifestation tolerance. After manifesting, such a
// terminal must leave and come back in application mode.
TEST_F(SimTest, NonTolerantTerminalRestartsInApplicationModeAfterReset) {
    activate(R"({"road": "driver", "serial": "D1", "mode": "dfu",
                 "dfu": {"attributes": 1, "transfer_size": 8}})");
    // Watches the reader class, because only the terminal's return in application mode brings a
    // reader interface.
    NoticeLog log(pp::kSmartCardReaderInterfaceClass);
    auto set = interfaces(pp::kMakerInterfaceClass);
    ASSERT_EQ(set.size(), 1u);
    pp::Handle device = pp::kNoHandle;
    ASSERT_EQ(pp::open_device(*set[0].path, device), 0u);
    pp::UniqueHandle owner(device);
    std::uint32_t returned = 0;
    std::uint8_t block[3] = {9, 8, 7};
    std::uint8_t status[6] = {};
    // The download sends three bytes with an input buffer only. The two status requests that
    // follow give busy and then download-idle (5).
    ASSERT_EQ(pp::device_io_control(device, 0x0031246D, block, 3, nullptr, 0, returned), 0u);
    ASSERT_EQ(pp::device_io_control(device, 0x0031245E, nullptr, 0, status, 6, returned), 0u);
    ASSERT_EQ(pp::device_io_control(device, 0x0031245E, nullptr, 0, status, 6, returned), 0u);
    EXPECT_EQ(status[4], 5);
    // A download with no buffers at all is the zero-length block that ends the transfer.
    ASSERT_EQ(pp::device_io_control(device, 0x0031246D, nullptr, 0, nullptr, 0, returned), 0u);
    ASSERT_EQ(pp::device_io_control(device, 0x0031245E, nullptr, 0, status, 6, returned), 0u);
    EXPECT_EQ(status[4], 7);  // dfuMANIFEST
    // After this request the open handle no longer reaches the terminal, and any further request
    // reports it as not connected.
    ASSERT_EQ(pp::device_io_control(device, 0x00312448, nullptr, 0, nullptr, 0, returned), 0u);
    EXPECT_EQ(pp::device_io_control(device, 0x0031245E, nullptr, 0, status, 6, returned),
              PAVO_ERROR_DEVICE_NOT_CONNECTED);
    // The terminal reappears by itself. The arrival is awaited before its state is read, and the
    // flash holds the three downloaded bytes.
    ASSERT_EQ(pp::wait_for(log.arrived.get(), 60000), pp::WaitResult::signaled);
    ps::TerminalInfo info;
    ASSERT_TRUE(ps::terminal_info("D1", info));
    EXPECT_FALSE(info.in_dfu);
    EXPECT_EQ(info.flash, (std::vector<std::uint8_t>{9, 8, 7}));
}

// At a tiny time scale the terminal's own delays after manifestation shrink to microseconds,
// but the host still needs real time to begin and end its poll wait: a terminal that
// detaches itself stays on the bus for the scenario's floor of real time first.
TEST_F(SimTest, SelfDetachingTerminalStaysForTheRealTimeFloor) {
    std::string error;
    // A negative floor is refused, and the message names the member.
    ASSERT_FALSE(ps::activate_scenario_text(
        R"({"format": 1, "self_detach_floor_ms": -1, "terminals": []})", &error));
    EXPECT_NE(error.find("\"self_detach_floor_ms\""), std::string::npos) << error;
    // At scale 0.00001, the 1000 ms manifest poll becomes 10 µs and the 1 ms leave delay 10 ns.
    // Attributes 9 sets download and will-detach without manifestation tolerance. busy_polls 0
    // means a block is answered straight away with download-idle.
    ASSERT_TRUE(ps::activate_scenario_text(
        R"({"format": 1, "time_scale": 0.00001, "self_detach_floor_ms": 1500, "terminals": [
              {"road": "winusb", "serial": "W1", "mode": "dfu", "leave_after_ms": 1,
               "dfu": {"attributes": 9, "transfer_size": 4, "busy_polls": 0,
                       "manifest_poll_ms": 1000}}]})",
        &error))
        << error;
    {
        // The scope closes both handles before the sleep, so it is not an open handle that keeps
        // the terminal present.
        WinUsbDevice usb = open_winusb();
        std::vector<std::uint8_t> block = {1, 2, 3};
        control(usb.winusb.get(), 0x21, 1, block, 3);
        EXPECT_EQ(getstatus(usb.winusb.get())[4], 5);  // dfuDNLOAD-IDLE
        std::vector<std::uint8_t> none;
        control(usb.winusb.get(), 0x21, 1, none, 0);
        EXPECT_EQ(getstatus(usb.winusb.get())[4], 7);  // dfuMANIFEST, 1000 ms = 10 µs here
    }
    // Its platform delays (1 s poll, 1 ms leave) ran out long ago; the floor holds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ps::TerminalInfo info;
    ASSERT_TRUE(ps::terminal_info("W1", info));
    EXPECT_TRUE(info.present);
    EXPECT_TRUE(info.in_dfu);
    EXPECT_EQ(info.flash, (std::vector<std::uint8_t>{1, 2, 3}));
    // Then it leaves by itself and restarts into the image.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!ps::terminal_info("W1", info) || info.in_dfu || !info.present) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(info.present);
    EXPECT_FALSE(info.in_dfu);
}

// ---- scripted faults -------------------------------------------------------------------

TEST_F(SimTest, ScriptedFaultsFireAtTheirRequest) {
    // Each fault names a request kind. "after" skips that many earlier requests of the kind, so
    // after 1 hits the second. The action decides the outcome: a platform error, a DFU status
    // code, or an empty reply. With "times": 0 the GETSTATE fault fires on every request, as the
    // two empty replies below show.
    activate(R"({"road": "winusb", "serial": "W1", "mode": "dfu", "dfu": {"transfer_size": 2},
                 "faults": [{"op": "getstatus", "after": 1, "action": "error", "error": 31},
                            {"op": "dnload", "after": 1, "action": "status", "status": 3},
                            {"op": "getstate", "action": "empty", "times": 0}]})");
    WinUsbDevice usb = open_winusb();
    pp::Handle w = usb.winusb.get();
    std::vector<std::uint8_t> block = {1, 2};
    control(w, 0x21, 1, block, 2);
    EXPECT_EQ(getstatus(w)[4], 4);
    pp::Error error = 0;
    std::vector<std::uint8_t> reply(6);
    // The failing GETSTATUS moves no bytes and hands back the scripted error value 31.
    EXPECT_EQ(control(w, 0xA1, 3, reply, 6, &error), 0u);  // the second GETSTATUS fails
    EXPECT_EQ(error, 31u);
    EXPECT_EQ(getstatus(w)[4], 5);
    control(w, 0x21, 1, block, 2);  // taken, but the write fails
    auto status = getstatus(w);
    // Status 3 is DFU errWRITE. The block is accepted, and the status then reports the failed
    // write and dfuERROR.
    EXPECT_EQ(status[0], 3);   // errWRITE
    EXPECT_EQ(status[4], 10);  // dfuERROR
    std::vector<std::uint8_t> state(1);
    EXPECT_EQ(control(w, 0xA1, 5, state, 1), 0u);  // every GETSTATE comes back empty
    EXPECT_EQ(control(w, 0xA1, 5, state, 1), 0u);
}

// A streak of dfuDNBUSY replies per block (0: none), and a WinUSB download that reports
// nothing sent: the terminal did not get that block.
TEST_F(SimTest, BusyStreaksAndAnUnsentBlock) {
    struct Case {
        int busy_polls;
        int busy_replies;
    } cases[] = {{0, 0}, {1, 1}, {3, 3}};
    // Each case activates a new scenario. The WinUsbDevice from the previous case is destroyed at
    // the end of its loop body, so no handle survives into the next activation.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busy_polls);
        activate(R"({"road": "winusb", "serial": "W1", "mode": "dfu",
                     "dfu": {"transfer_size": 2, "busy_polls": )" +
                 std::to_string(c.busy_polls) + R"(},
                     "faults": [{"op": "dnload", "after": 1, "action": "empty"}]})");
        WinUsbDevice usb = open_winusb();
        pp::Handle w = usb.winusb.get();
        std::vector<std::uint8_t> block = {1, 2};
        EXPECT_EQ(control(w, 0x21, 1, block, 2), 2u);
        int busy = 0;
        std::uint8_t state = 0;
        // Counts consecutive dfuDNBUSY (4) replies until another state appears. The bound of 10
        // stops the loop if the terminal never leaves busy.
        while ((state = getstatus(w)[4]) == 4) {
            ++busy;
            ASSERT_LE(busy, 10);
        }
        EXPECT_EQ(busy, c.busy_replies);
        EXPECT_EQ(state, 5);  // dfuDNLOAD-IDLE
        std::vector<std::uint8_t> second = {3, 4};
        // The "empty" fault on the second download makes the transfer report zero bytes. The
        // terminal's received data must then hold only the first block.
        EXPECT_EQ(control(w, 0x21, 1, second, 2), 0u);  // reported as not sent
        ps::TerminalInfo info;
        ASSERT_TRUE(ps::terminal_info("W1", info));
        EXPECT_EQ(info.received, block);
    }
}

TEST_F(SimTest, RemovalAtAChosenBlockTakesTheTerminalOffTheBus) {
    // The terminal leaves the bus when the third download comes in, since "after": 2 skips the
    // first two.
    activate(R"({"road": "driver", "serial": "D1", "mode": "dfu",
                 "faults": [{"op": "dnload", "after": 2, "action": "remove"}]})");
    NoticeLog log(pp::kMakerInterfaceClass);
    auto set = interfaces(pp::kMakerInterfaceClass);
    pp::Handle device = pp::kNoHandle;
    ASSERT_EQ(pp::open_device(*set[0].path, device), 0u);
    pp::UniqueHandle owner(device);
    pp::Handle removal = pp::kNoHandle;
    pp::create_event(true, false, removal);
    pp::UniqueHandle removal_owner(removal);
    std::uint32_t returned = 0;
    // Hands the terminal the removal event's handle as a 4-byte input; the event is signalled once
    // the terminal is removed.
    ASSERT_EQ(pp::device_io_control(device, 0x00312810, &removal, 4, nullptr, 0, returned), 0u);
    std::uint8_t block[4] = {1, 2, 3, 4};
    std::uint8_t status[6] = {};
    // Each round sends one 4-byte block and two status polls that move it from busy to
    // download-idle. The status results are not checked.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(pp::device_io_control(device, 0x0031246D, block, 4, nullptr, 0, returned), 0u);
        pp::device_io_control(device, 0x0031245E, nullptr, 0, status, 6, returned);
        pp::device_io_control(device, 0x0031245E, nullptr, 0, status, 6, returned);
    }
    EXPECT_EQ(pp::device_io_control(device, 0x0031246D, block, 4, nullptr, 0, returned),
              PAVO_ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(pp::wait_for(removal, 60000), pp::WaitResult::signaled);
    EXPECT_EQ(pp::wait_for(log.removed.get(), 60000), pp::WaitResult::signaled);
    EXPECT_TRUE(interfaces(pp::kMakerInterfaceClass).empty());
    ps::TerminalInfo info;
    ASSERT_TRUE(ps::terminal_info("D1", info));
    EXPECT_FALSE(info.present);
    // Only the two blocks before the removal arrived: 2 × 4 = 8 bytes.
    EXPECT_EQ(info.received.size(), 8u);
}

// ---- the maker's detach ------------------------------------------------------------------

TEST_F(SimTest, AcceptedPinTakesTheTerminalIntoDfuModeWithNotices) {
    activate(R"({"road": "driver", "serial": "D1", "product_id": "0x1302",
                 "pin_replies": ["63 C2", "90 00"], "dfu": {"attributes": 15}})");
    NoticeLog reader(pp::kSmartCardReaderInterfaceClass);
    NoticeLog maker(pp::kMakerInterfaceClass);
    auto set = interfaces(pp::kSmartCardReaderInterfaceClass);
    pp::Handle device = pp::kNoHandle;
    ASSERT_EQ(pp::open_device(*set[0].path, device), 0u);
    pp::UniqueHandle owner(device);
    // The 2-byte input is little-endian 0x03E8 = 1000, and the output is the 2-byte status word.
    std::uint8_t timeout[2] = {0xE8, 0x03};
    std::uint8_t word[2] = {};
    std::uint32_t returned = 0;
    ASSERT_EQ(pp::device_io_control(device, 0x00312450, timeout, 2, word, 2, returned), 0u);
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(word[0], 0x63);
    EXPECT_EQ(word[1], 0xC2);
    ASSERT_EQ(pp::device_io_control(device, 0x00312450, timeout, 2, word, 2, returned), 0u);
    EXPECT_EQ(word[0], 0x90);
    // Accepting the PIN first removes the reader interface, then announces the maker interface
    // under the DFU product.
    ASSERT_EQ(pp::wait_for(reader.removed.get(), 60000), pp::WaitResult::signaled);
    ASSERT_EQ(pp::wait_for(maker.arrived.get(), 60000), pp::WaitResult::signaled);
    auto dfu = interfaces(pp::kMakerInterfaceClass);
    ASSERT_EQ(dfu.size(), 1u);
    EXPECT_NE(dfu[0].path->find("pid_df55"), std::string::npos);
    EXPECT_TRUE(interfaces(pp::kSmartCardReaderInterfaceClass).empty());
    // The lock is held until the end of the test, so no late notice can change the list while it
    // is checked.
    std::lock_guard lock(maker.mutex);
    // In the maker class the application-mode interface leaves before the DFU one arrives. The
    // arrival carries exactly the path that a new listing shows.
    ASSERT_EQ(maker.notices.size(), 2u);
    EXPECT_EQ(maker.notices[0].first, PAVO_DBT_DEVICEREMOVECOMPLETE);
    EXPECT_EQ(maker.notices[1].first, PAVO_DBT_DEVICEARRIVAL);
    EXPECT_EQ(maker.notices[1].second, *dfu[0].path);
}

TEST_F(SimTest, TerminalPluggedInLaterIsAnnouncedBeforeTheCallReturns) {
    // A terminal marked not present is in the scenario but lists no interface until it is plugged
    // in.
    activate(R"({"road": "driver", "serial": "LATE000000000001", "present": false})");
    NoticeLog log(pp::kSmartCardReaderInterfaceClass);
    EXPECT_TRUE(interfaces(pp::kSmartCardReaderInterfaceClass).empty());
    ASSERT_TRUE(ps::set_terminal_present("LATE000000000001", true));
    // The event is checked without waiting, so the arrival callback must already have run by the
    // time set_terminal_present returns.
    EXPECT_TRUE(pp::event_is_set(log.arrived.get()));
    auto set = interfaces(pp::kSmartCardReaderInterfaceClass);
    ASSERT_EQ(set.size(), 1u);
    ASSERT_TRUE(ps::set_terminal_present("LATE000000000001", false));
    EXPECT_TRUE(pp::event_is_set(log.removed.get()));
    std::lock_guard lock(log.mutex);
    ASSERT_EQ(log.notices.size(), 2u);
    // Both notices carry the same path that the listing showed while the terminal was present.
    EXPECT_EQ(log.notices[0], std::make_pair(PAVO_DBT_DEVICEARRIVAL, *set[0].path));
    EXPECT_EQ(log.notices[1], std::make_pair(PAVO_DBT_DEVICEREMOVECOMPLETE, *set[0].path));
    // Presence can only be set for a terminal that exists in the active scenario; an unknown
    // serial returns false.
    EXPECT_FALSE(ps::set_terminal_present("NOBODY", true));
}
