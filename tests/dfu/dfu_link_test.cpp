// DFU links against simulated terminals: the search, descriptor and reply rules, the
// request tables, the removal watch.
#include <algorithm>
#include <thread>
#include <vector>

#include "dfu/dfu_link.h"
#include "dfu/driver_requests.h"
#include "dfu/removal_watch.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/events.h"
#include "sim_fixture.h"

namespace pp = pavo::platform;
namespace ps = pavo::sim;
using namespace pavo::dfu;
using pavo::test::serial_of;

namespace {

// Exactly 16 characters, the number the serial comparison uses.
constexpr const char* kSerial = "ABCD1234EFGH5678";

class DfuLinkTest : public pavo::test::SimFixture {};

// Searches the maker's interface class for `wanted` and a serial converted by serial_of.
// `allow_winusb` lets a WinUSB-bound terminal be opened through a WinUSB handle; otherwise it is
// opened as a plain device.
std::unique_ptr<DfuLink> find_dfu(std::string_view serial, bool allow_winusb = true,
                                  std::uint16_t wanted = kDfuModeProduct) {
    return find_and_open(pp::kMakerInterfaceClass, wanted, serial_of(serial), allow_winusb);
}

// `extra` is one or more whole members without a leading comma; the helper adds the comma itself,
// unlike the card-terminal builders.
std::string dfu_terminal(const std::string& road, const std::string& serial,
                         const std::string& extra = "") {
    return R"({"road": ")" + road + R"(", "serial": ")" + serial + R"(", "mode": "dfu")" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// The string descriptor of a text, as a terminal sends it.
std::vector<std::uint8_t> string_descriptor(std::string_view text) {
    // bLength is 2 header bytes plus 2 per character, and the type is 3. For example, "DFU
    // PID_1302" has 12 characters and gives 26 bytes. Each character becomes a low byte followed
    // by a zero high byte, so only single-byte text comes out right.
    std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

}  // namespace

// ---- the fixed requests of the maker's driver ------------------------------------------

TEST_F(DfuLinkTest, EveryDriverRequestReachesTheDriverAsTheRequestItNames) {
    struct Expect {
        std::uint32_t code;
        const char* op;
    };
    // The order matters: the driver logs requests in the order they are sent, and the log is
    // compared to this list by index. Both transfer requests are logged as "dnload".
    const Expect expected[] = {
        {IOCTL_DFU_DETACH, "detach"},
        {IOCTL_DFU_GET_DEVICE_DESCRIPTOR, "device_descriptor"},
        {IOCTL_DFU_GET_FUNCTIONAL_DESCRIPTOR, "functional_descriptor"},
        {IOCTL_DFU_GETSTATUS, "getstatus"},
        {IOCTL_DFU_CLRSTATUS, "clrstatus"},
        {IOCTL_DFU_TRANSFER, "dnload"},
        {IOCTL_DFU_GETSTATE, "getstate"},
        {IOCTL_DFU_TRANSFER_EP, "dnload"},
        {IOCTL_DFU_REGISTER_REMOVAL_EVENT, "register_removal"},
        {IOCTL_DFU_GET_STRING_DESCRIPTOR, "string_descriptor"},
        {IOCTL_DFU_GET_INTERFACE_DESCRIPTOR, "interface_descriptor"},
        {IOCTL_DFU_RESET, "reset"},  // last: it sends the terminal off the bus
    };
    // Equal sizes, together with each code below being found in the table, tie this list to
    // kDriverRequests entry for entry.
    ASSERT_EQ(std::size(expected), std::size(kDriverRequests));
    activate(dfu_terminal("driver", kSerial));
    auto link = find_dfu(kSerial);
    ASSERT_TRUE(link);
    // This drops the requests the search itself made, so the log holds only the twelve sent below.
    ps::clear_requests(kSerial);
    for (const Expect& e : expected) {
        const DriverRequest* request =
            std::find_if(std::begin(kDriverRequests), std::end(kDriverRequests),
                         [&](const DriverRequest& r) { return r.code == e.code; });
        ASSERT_NE(request, std::end(kDriverRequests));
        // Buffer sizes come from the request table; an input of 1s gives the driver something to
        // read.
        std::vector<std::uint8_t> in(request->in_size, 1);
        std::vector<std::uint8_t> out(request->out_size);
        std::uint32_t returned = 0;
        // Zero-size buffers are passed as null pointers rather than pointers into empty vectors.
        pp::Error error = pp::device_io_control(
            link->device(), request->code, in.empty() ? nullptr : in.data(), request->in_size,
            out.empty() ? nullptr : out.data(), request->out_size, returned);
        // Only recognition is checked here. A request may still fail for other reasons, such as
        // the reset that sends the terminal off the bus.
        EXPECT_NE(error, 1u) << request->name << " is not a request the driver knows";
    }
    auto seen = info(kSerial).requests;
    ASSERT_EQ(seen.size(), std::size(expected));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].code, expected[i].code);
        EXPECT_EQ(seen[i].op, expected[i].op) << std::hex << expected[i].code;
    }
}

TEST_F(DfuLinkTest, TransferRequestFollowsTheNumberOfEndpoints) {
    // A terminal whose interface declares two endpoints, which the plain transfer request cannot
    // reach.
    activate(dfu_terminal("driver", kSerial, R"("dfu": {"num_endpoints": 2})"));
    auto link = find_dfu(kSerial);
    ASSERT_TRUE(link);
    auto& driver = static_cast<VendorDriverLink&>(*link);
    std::array<std::uint8_t, 9> iface{};
    // The interface descriptor supplies the endpoint count handed to use_endpoints below.
    ASSERT_EQ(driver.get_interface_descriptor(iface), 0u);
    std::uint8_t block[4] = {1, 2, 3, 4};
    EXPECT_NE(driver.dnload(block, 4), 0u);  // IOCTL_DFU_TRANSFER reaches no endpoint pair
    // Switching after the first download shows that the link does not pick the request by itself:
    // the caller must pass the count on.
    driver.use_endpoints(iface[kIfNumEndpoints]);
    EXPECT_EQ(driver.transfer_request(), IOCTL_DFU_TRANSFER_EP);
    EXPECT_EQ(driver.dnload(block, 4), 0u);
    // Only the second download's four bytes arrived; the refused first one delivered nothing.
    EXPECT_EQ(info(kSerial).received, std::vector<std::uint8_t>(block, block + 4));
}

// ---- the search -----------------------------------------------------------------------

TEST_F(DfuLinkTest, WantedProductIsComparedUnderTheMask) {
    struct Case {
        const char* reported;
        std::uint16_t wanted;
        bool found;
    };
    // The low four bits of the product are ignored: 0xDF50 and 0xDF5F match 0xDF55, but 0xDF60
    // does not. 0x130A matches 0x1302 while 0x1312 does not, and a wanted 0xFFFF accepts 0x1234.
    const Case cases[] = {
        {"0xDF55", 0xDF55, true},  {"0xDF50", 0xDF55, true},  {"0xDF5F", 0xDF55, true},
        {"0xDF60", 0xDF55, false}, {"0xDE55", 0xDF55, false}, {"0x1234", 0xFFFF, true},
        {"0x130A", 0x1302, true},  {"0x1312", 0x1302, false},
    };
    for (const Case& c : cases) {
        activate(dfu_terminal("driver", kSerial,
                              std::string(R"("dfu": {"product_id": ")") + c.reported + "\"}"));
        auto link = find_dfu(kSerial, true, c.wanted);
        EXPECT_EQ(link != nullptr, c.found) << c.reported << " wanted " << std::hex << c.wanted;
    }
}

TEST_F(DfuLinkTest, SerialComparesSixteenUpperCasedCharacters) {
    struct Case {
        const char* reported;
        const char* searched;
        bool found;
    };
    // Three rules show here. A lower-case report matches the upper-cased search. A 15-character
    // pair matches because both end at the 16th place. Extra reported characters past the
    // sixteenth are ignored.
    const Case cases[] = {
        {"abcd1234efgh5678", "ABCD1234EFGH5678", true},
        {"ABCD1234EFGH567", "ABCD1234EFGH567", true},  // the 16th searched character is 0
        {"ABCD1234EFGH567", "ABCD1234EFGH5678", false},
        {"ABCD1234EFGH56789", "ABCD1234EFGH5678", true},  // only 16 characters count
        {"ABCD1234EFGH5678", "ABCD1234EFGH5679", false},
    };
    for (const Case& c : cases) {
        // Both roads must follow the same comparison, whether the serial string comes from the
        // driver or from WinUSB.
        for (const char* road : {"driver", "winusb"}) {
            activate(dfu_terminal(road, c.reported));
            auto link = find_dfu(c.searched);
            EXPECT_EQ(link != nullptr, c.found) << road << " " << c.reported << " / " << c.searched;
        }
    }
}

TEST_F(DfuLinkTest, TerminalsThatCannotBeReadAreSkippedForTheNext) {
    // Each entry spoils the first of two terminals with the same serial in one way: a failed open,
    // a failed or empty descriptor, a cut or inflated reply, a failed WinUSB start, or no serial
    // index.
    const char* faults[] = {
        R"("faults": [{"op": "open", "error": 5}])",
        R"("faults": [{"op": "device_descriptor", "action": "empty"}])",
        R"("faults": [{"op": "device_descriptor", "error": 31}])",
        R"("faults": [{"op": "string_descriptor", "action": "empty"}])",
        // Replies that are not whole: a device descriptor of 17 bytes, or of 18 whose bLength
        // or whose count claims 19; a serial string (34 bytes) whose bLength claims 36.
        R"("faults": [{"op": "device_descriptor", "action": "returned", "length": 17}])",
        R"("faults": [{"op": "device_descriptor", "action": "returned", "length": 19}])",
        R"("faults": [{"op": "device_descriptor", "action": "blength", "length": 19}])",
        R"("faults": [{"op": "string_descriptor", "action": "blength", "length": 36}])",
        R"("faults": [{"op": "winusb_initialize", "error": 31}])",
        R"("serial_index": false)",
    };
    for (const char* fault : faults) {
        for (std::string road : {"driver", "winusb"}) {
            // WinUSB faults would never fire on the driver road, so those pairs are skipped.
            if (road == "driver" && std::string_view(fault).find("winusb") != std::string::npos) {
                continue;  // the maker's driver never meets WinUSB
            }
            // The second terminal differs from the first only by its product id, so finding 0xDF51
            // proves the first was passed over.
            activate(dfu_terminal(road, kSerial, fault) + "," +
                     dfu_terminal(road, kSerial, R"("dfu": {"product_id": "0xDF51"})"));
            auto link = find_dfu(kSerial);
            ASSERT_TRUE(link) << road << " " << fault;
            EXPECT_EQ(link->id_product(), 0xDF51) << road << " " << fault;
            // One device handle means the skipped terminal's handle was closed before the search
            // moved on.
            EXPECT_EQ(pp::open_handle_count(pp::HandleKind::device), 1u) << road << " " << fault;
        }
    }
}

// A serial string that arrives cut short is no serial: a terminal whose 17-character serial
// loses its last character in transfer would otherwise match the 16 characters asked for.
TEST_F(DfuLinkTest, SerialStringCutShortIsNotCompared) {
    // The 17-character serial makes a 36-byte string descriptor. Cut to 34 bytes, it holds exactly
    // the 16 characters searched for and must be refused. Whole at 36 bytes, it is kept, and only
    // its first 16 characters are compared.
    struct Case {
        const char* fault;
        bool found;
    } cases[] = {
        {"", true},
        {R"(, "faults": [{"op": "string_descriptor", "action": "returned", "length": 34}])", false},
        {R"(, "faults": [{"op": "string_descriptor", "action": "returned", "length": 36}])", true},
    };
    for (const Case& c : cases) {
        for (const char* road : {"driver", "winusb"}) {
            SCOPED_TRACE(std::string(road) + c.fault);
            activate(std::string(R"({"road": ")") + road +
                     R"(", "serial": "ABCD1234EFGH56789", "mode": "dfu")" + c.fault + "}");
            EXPECT_EQ(find_dfu(kSerial) != nullptr, c.found);
        }
    }
}

TEST_F(DfuLinkTest, WinUsbHandleOnlyWhenTheCallerAllowsIt) {
    // One WinUSB-bound terminal is opened twice: once with a WinUSB handle, once as a plain
    // device.
    activate(dfu_terminal("winusb", kSerial));
    {
        auto link = find_dfu(kSerial, true);
        ASSERT_TRUE(link);
        EXPECT_TRUE(link->is_winusb());
        EXPECT_EQ(pp::open_handle_count(pp::HandleKind::winusb), 1u);
    }
    // Leaving the block destroyed the first link, which released the terminal.
    EXPECT_FALSE(info(kSerial).open);
    auto link = find_dfu(kSerial, false);
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->is_winusb());
    // Without permission, the same terminal is reached through a device handle only.
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::winusb), 0u);
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::device), 1u);
}

// A device is WinUSB-bound when its class GUID property names the WinUSB setup class in any
// case: a PC that shows it in capitals still gets control transfers, not driver requests.
TEST_F(DfuLinkTest, WinUsbIsKnownByItsClassGuidInEitherCase) {
    // Each road is tried with its path in each case. WinUSB detection must match the road alone,
    // and GETSTATE must work through whichever kind of link results.
    for (const char* path_case : {"lower", "upper"}) {
        for (const char* road : {"driver", "winusb"}) {
            SCOPED_TRACE(std::string(road) + " " + path_case);
            activate(
                dfu_terminal(road, kSerial, std::string(R"("path_case": ")") + path_case + R"(")"));
            auto link = find_dfu(kSerial);
            ASSERT_TRUE(link);
            EXPECT_EQ(link->is_winusb(), std::string_view(road) == "winusb");
            std::uint8_t state = 0;
            EXPECT_EQ(link->getstate(state), 0u);
            EXPECT_EQ(state, 2);  // dfuIDLE
        }
    }
}

TEST_F(DfuLinkTest, AnOpenLinkKeepsOtherSearchesAway) {
    activate(dfu_terminal("driver", kSerial));
    auto link = find_dfu(kSerial);
    ASSERT_TRUE(link);
    // While a link is open, its terminal is not found again; once the link is released, the next
    // search succeeds.
    EXPECT_FALSE(find_dfu(kSerial));
    link.reset();
    EXPECT_TRUE(find_dfu(kSerial));
}

// ---- descriptor and reply rules ---------------------------------------------------------

TEST_F(DfuLinkTest, WinUsbConfigurationMustBeExactlyTwentySevenBytes) {
    // Terminal A carries the 27-byte set with attributes 5 and transfer size 512. Terminal B
    // appends a 9-byte descriptor, giving 36 bytes.
    activate(dfu_terminal("winusb", "A000000000000001",
                          R"("dfu": {"attributes": 5, "transfer_size": 512})") +
             "," +
             dfu_terminal("winusb", "B000000000000002",
                          R"("dfu": {"extra_config": "07 05 81 02 40 00 0A 00 00"})"));
    auto good = find_dfu("A000000000000001");
    ASSERT_TRUE(good);
    std::array<std::uint8_t, 9> functional{};
    std::array<std::uint8_t, 9> iface{};
    ASSERT_EQ(good->get_functional_descriptor(functional), 0u);
    EXPECT_EQ(functional[1], 0x21);
    EXPECT_EQ(functional[kFuncAttributes], 5);
    EXPECT_EQ(read_le16(&functional[kFuncTransferSize]), 512);
    // The DFU version field is read as 0x0110 alongside the configured values.
    EXPECT_EQ(read_le16(&functional[kFuncDfuVersion]), 0x0110);
    ASSERT_EQ(good->get_interface_descriptor(iface), 0u);
    EXPECT_EQ(iface[1], 4);

    auto longer = find_dfu("B000000000000002");  // 36 bytes
    ASSERT_TRUE(longer);
    // Although the first 27 bytes of B's set are well formed, the longer set refuses both
    // descriptors.
    EXPECT_EQ(longer->get_functional_descriptor(functional), PAVO_ERROR_INVALID_DATA);
    EXPECT_EQ(longer->get_interface_descriptor(iface), PAVO_ERROR_INVALID_DATA);
}

// A reply is taken only whole: GETSTATUS exactly 6 bytes, GETSTATE 1, a functional
// descriptor of 9 that says 9, an interface descriptor of 9, a string descriptor no shorter
// than its bLength. Anything else – empty, cut short, or a count that lies – is invalid
// data, never the bytes the buffer held before. Each fault fires on the second request of
// its kind, so the first shows the request itself works.
TEST_F(DfuLinkTest, RepliesAreTakenOnlyWhole) {
    struct Case {
        const char* road;
        const char* op;
        const char* fault;  // action and its members
        pp::Error error;
    };
    constexpr pp::Error kInvalid = PAVO_ERROR_INVALID_DATA;
    // The DFU-mode product string "DFU PID_1302" is a descriptor of 26 bytes.
    const Case cases[] = {
        {"driver", "getstatus", R"("action": "empty")", kInvalid},
        {"winusb", "getstatus", R"("action": "empty")", kInvalid},
        {"driver", "getstatus", R"("action": "returned", "length": 1)", kInvalid},
        {"winusb", "getstatus", R"("action": "returned", "length": 1)", kInvalid},
        {"driver", "getstatus", R"("action": "returned", "length": 5)", kInvalid},
        {"winusb", "getstatus", R"("action": "returned", "length": 5)", kInvalid},
        {"driver", "getstatus", R"("action": "returned", "length": 7)", kInvalid},
        {"winusb", "getstatus", R"("action": "returned", "length": 7)", kInvalid},
        {"driver", "getstatus", R"("action": "returned", "length": 6)", 0},
        {"winusb", "getstatus", R"("action": "returned", "length": 6)", 0},
        {"driver", "getstate", R"("action": "empty")", kInvalid},
        {"winusb", "getstate", R"("action": "empty")", kInvalid},
        {"driver", "getstate", R"("action": "returned", "length": 2)", kInvalid},
        {"winusb", "getstate", R"("action": "returned", "length": 2)", kInvalid},
        {"driver", "getstate", R"("action": "returned", "length": 1)", 0},
        {"winusb", "getstate", R"("action": "returned", "length": 1)", 0},
        {"driver", "string_descriptor", R"("action": "empty")", kInvalid},
        {"winusb", "string_descriptor", R"("action": "empty")", kInvalid},
        {"driver", "string_descriptor", R"("action": "returned", "length": 25)", kInvalid},
        {"winusb", "string_descriptor", R"("action": "returned", "length": 2)", kInvalid},
        {"driver", "string_descriptor", R"("action": "returned", "length": 256)", kInvalid},
        {"winusb", "string_descriptor", R"("action": "returned", "length": 256)", kInvalid},
        {"driver", "string_descriptor", R"("action": "blength", "length": 27)", kInvalid},
        {"winusb", "string_descriptor", R"("action": "blength", "length": 255)", kInvalid},
        {"driver", "string_descriptor", R"("action": "returned", "length": 26)", 0},
        {"winusb", "string_descriptor", R"("action": "blength", "length": 26)", 0},
        // A bLength below what was sent leaves the descriptor whole.
        {"driver", "string_descriptor", R"("action": "blength", "length": 1)", 0},
        {"winusb", "string_descriptor", R"("action": "blength", "length": 10)", 0},
        {"driver", "functional_descriptor", R"("action": "empty")", kInvalid},
        {"driver", "functional_descriptor", R"("action": "returned", "length": 8)", kInvalid},
        {"driver", "functional_descriptor", R"("action": "returned", "length": 10)", kInvalid},
        {"driver", "functional_descriptor", R"("action": "blength", "length": 7)", kInvalid},
        {"driver", "functional_descriptor", R"("action": "blength", "length": 10)", kInvalid},
        {"driver", "functional_descriptor", R"("action": "blength", "length": 0)", kInvalid},
        {"driver", "functional_descriptor", R"("action": "blength", "length": 9)", 0},
        {"winusb", "config_descriptor", R"("action": "empty")", kInvalid},
        {"winusb", "config_descriptor", R"("action": "returned", "length": 26)", kInvalid},
        {"winusb", "config_descriptor", R"("action": "returned", "length": 28)", kInvalid},
        {"winusb", "config_descriptor", R"("action": "returned", "length": 27)", 0},
        {"driver", "interface_descriptor", R"("action": "empty")", kInvalid},
        {"driver", "interface_descriptor", R"("action": "returned", "length": 5)", kInvalid},
        {"driver", "interface_descriptor", R"("action": "returned", "length": 10)", kInvalid},
        {"driver", "interface_descriptor", R"("action": "blength", "length": 10)", kInvalid},
        {"driver", "interface_descriptor", R"("action": "blength", "length": 9)", 0},
        // 5 bytes that say they are all there is: still not the 9 an interface descriptor has.
        {"driver", "interface_descriptor",
         R"("action": "blength", "length": 5, "after": 1},)"
         R"( {"op": "interface_descriptor", "action": "returned", "length": 5)",
         kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.road) + " " + c.op + " " + c.fault);
        // The search reads the serial string, the first string descriptor: the product
        // string is the second.
        const std::string op = c.op;
        // Over WinUSB both descriptors come from the configuration set: every read of it
        // after the first has the fault.
        const std::string times = op == "config_descriptor" ? "0" : "1";
        activate(dfu_terminal(c.road, kSerial,
                              R"("faults": [{"op": ")" + op + R"(", )" + c.fault +
                                  R"(, "after": 1, "times": )" + times + "}]"));
        auto link = find_dfu(kSerial);
        ASSERT_TRUE(link);
        StatusReply status{};
        std::uint8_t state = 0;
        std::array<std::uint8_t, 255> text{};
        std::uint32_t length = 0;
        std::array<std::uint8_t, 9> descriptor{};
        // Each case is sent to the call for its op. config_descriptor falls through to the
        // functional read, and the interface read is checked after it.
        auto request = [&]() -> pp::Error {
            if (op == "getstatus") {
                return link->getstatus(status);
            }
            if (op == "getstate") {
                return link->getstate(state);
            }
            if (op == "string_descriptor") {
                return link->get_string_descriptor(link->i_product(), text, length);
            }
            if (op == "interface_descriptor") {
                return link->get_interface_descriptor(descriptor);
            }
            return link->get_functional_descriptor(descriptor);
        };
        // For the other ops, the first call must succeed, showing the fault is not in the request
        // itself. For strings, the search's serial read already used up the unspoiled first
        // request.
        if (op != "string_descriptor") {
            ASSERT_EQ(request(), 0u) << "the request itself";
        }
        EXPECT_EQ(request(), c.error);
        // The configuration set feeds both descriptors, so the same fault must show in the
        // interface read too.
        if (op == "config_descriptor") {
            EXPECT_EQ(link->get_interface_descriptor(descriptor), c.error);
        }
    }
}

TEST_F(DfuLinkTest, UploadMayEndWithAnEmptyBlock) {
    for (const char* road : {"driver", "winusb"}) {
        // A 4-byte flash image with a 4-byte transfer size: the image fills exactly one block.
        activate(
            dfu_terminal(road, kSerial, R"("flash": "01 02 03 04", "dfu": {"transfer_size": 4})"));
        auto link = find_dfu(kSerial);
        ASSERT_TRUE(link);
        std::array<std::uint8_t, 4> block{};
        std::uint32_t received = 0;
        ASSERT_EQ(link->upload(block.data(), 4, received), 0u) << road;
        EXPECT_EQ(received, 4u);
        EXPECT_EQ(block, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
        // The second upload succeeds with 0 bytes, which is how the end of the image shows.
        ASSERT_EQ(link->upload(block.data(), 4, received), 0u) << road;
        EXPECT_EQ(received, 0u);
    }
}

TEST_F(DfuLinkTest, WinUsbRequestsCarryTheirSetupFields) {
    activate(dfu_terminal("winusb", kSerial, R"("dfu": {"transfer_size": 64})"));
    auto link = find_dfu(kSerial);
    ASSERT_TRUE(link);
    // The search's own requests are dropped, leaving the ten made below.
    ps::clear_requests(kSerial);
    std::uint8_t block[3] = {7, 7, 7};
    StatusReply status{};
    std::uint8_t state = 0;
    std::array<std::uint8_t, 64> buffer{};
    std::uint32_t received = 0;
    link->dnload(block, 3);
    link->getstatus(status);
    link->getstatus(status);
    link->dnload(block, 3);
    link->getstatus(status);
    link->getstatus(status);
    link->dnload(nullptr, 0);
    link->getstate(state);
    link->clrstatus();
    link->upload(buffer.data(), 64, received);
    struct Setup {
        std::uint8_t type, request;
        std::uint16_t length;
    };
    // The expected setup packets follow the DFU standard. 0x21 is a class request to the interface
    // and 0xA1 one from it. bRequest 1 is DNLOAD, 2 UPLOAD, 3 GETSTATUS, 4 CLRSTATUS and 5
    // GETSTATE. wLength is 3 for a block, 6 for a status, 1 for a state, 0 for the empty download
    // and CLRSTATUS, and 64 for the upload buffer.
    const Setup expected[] = {
        {0x21, 1, 3}, {0xA1, 3, 6}, {0xA1, 3, 6}, {0x21, 1, 3}, {0xA1, 3, 6},
        {0xA1, 3, 6}, {0x21, 1, 0}, {0xA1, 5, 1}, {0x21, 4, 0}, {0xA1, 2, 64},
    };
    auto seen = info(kSerial).requests;
    ASSERT_EQ(seen.size(), std::size(expected));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].setup.bmRequestType, expected[i].type) << i;
        EXPECT_EQ(seen[i].setup.bRequest, expected[i].request) << i;
        EXPECT_EQ(seen[i].setup.wValue, 0) << i;  // never a block number
        EXPECT_EQ(seen[i].setup.wIndex, 0) << i;
        EXPECT_EQ(seen[i].setup.wLength, expected[i].length) << i;
    }
}

// One terminal on each USB road: found by its serial, and a download goes through intact.
TEST_F(DfuLinkTest, EachRoadCarriesADownloadIntact) {
    // An application-mode terminal, with no mode given, plus one DFU terminal per USB road.
    activate(R"({"road": "driver", "serial": "APPLICATION00001", "product": "VELT 510 vita"},)" +
             dfu_terminal("driver", "DRIVERDFU0000001", R"("dfu": {"transfer_size": 16})") + "," +
             dfu_terminal("winusb", "WINUSBDFU0000001", R"("dfu": {"transfer_size": 16})"));
    // The application terminal is found under the smart-card reader class with product 0x1302, and
    // without WinUSB.
    auto application = find_and_open(pp::kSmartCardReaderInterfaceClass, 0x1302,
                                     serial_of("APPLICATION00001"), false);
    ASSERT_TRUE(application);
    std::array<std::uint8_t, 255> text{};
    std::uint32_t length = 0;
    ASSERT_EQ(application->get_string_descriptor(application->i_product(), text, length), 0u);
    // The product string arrives as the 28 bytes string_descriptor builds for its 13 characters.
    EXPECT_EQ(std::vector<std::uint8_t>(text.begin(), text.begin() + length),
              string_descriptor("VELT 510 vita"));
    application.reset();

    // A 40-byte image goes in 16-byte blocks of 16, 16 and 8. At sent 48 the inner min caps sent
    // at 40, n becomes 0, and the empty download that ends the transfer is sent.
    std::vector<std::uint8_t> image(40);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    for (const char* serial : {"DRIVERDFU0000001", "WINUSBDFU0000001"}) {
        auto link = find_dfu(serial);
        ASSERT_TRUE(link) << serial;
        std::vector<std::uint8_t> states;
        for (std::size_t sent = 0;; sent += 16) {
            auto n = static_cast<std::uint32_t>(
                std::min<std::size_t>(16, image.size() - std::min(sent, image.size())));
            ASSERT_EQ(link->dnload(n ? image.data() + sent : nullptr, n), 0u);
            StatusReply status{};
            // Status is polled while the state is 4, so each block logs 4 and then 5. The empty
            // download logs 7 alone.
            do {
                ASSERT_EQ(link->getstatus(status), 0u);
                EXPECT_EQ(status[kStatusBStatus], 0);
                states.push_back(status[kStatusBState]);
            } while (status[kStatusBState] == 4);
            if (n == 0) {
                break;
            }
        }
        // Three blocks through dfuDNBUSY to dfuDNLOAD-IDLE, then the manifestation.
        EXPECT_EQ(states, (std::vector<std::uint8_t>{4, 5, 4, 5, 4, 5, 7})) << serial;
        EXPECT_EQ(info(serial).received, image) << serial;
    }
}

// ---- "PID_" in a DFU-mode product string -------------------------------------------------

TEST(ApplicationProductId, ReadFromTheProductString) {
    struct Case {
        const char* text;
        std::uint16_t expected;
    };
    // The first "PID_", in either case and anywhere in the text, starts the read. Up to four hex
    // digits follow, filled from the high end: "13a" gives 0x13A0 and "12" gives 0x1200. A non-hex
    // character stops the read, so "PID_X" gives 0, and no "PID_" gives 0xFFFF.
    const Case cases[] = {
        {"DFU PID_1302", 0x1302}, {"pid_13a", 0x13A0}, {"DFU-Mode", 0xFFFF},
        {"PID_X", 0x0000},        {"PID_12", 0x1200},  {"PID_130212", 0x1302},
        {"xPID_abcd", 0xABCD},    {"", 0xFFFF},        {"PID_", 0x0000},
    };
    for (const Case& c : cases) {
        auto descriptor = string_descriptor(c.text);
        EXPECT_EQ(application_product_id(descriptor.data(),
                                         static_cast<std::uint32_t>(descriptor.size())),
                  c.expected)
            << c.text;
    }
    // A descriptor that claims more than was received is read no further than received.
    auto descriptor = string_descriptor("DFU PID_1302");
    descriptor[0] = 200;
    // The 14 bytes are a 2-byte header plus "DFU PI", which never reach "PID_", so the inflated
    // bLength of 200 does not extend the read.
    EXPECT_EQ(application_product_id(descriptor.data(), 14), 0xFFFF);
}

// ---- removal watch ------------------------------------------------------------------------

TEST_F(DfuLinkTest, RemovalWatchClosesTheDeviceWhenTheTerminalGoes) {
    activate(dfu_terminal("driver", kSerial));
    auto link = find_dfu(kSerial);
    ASSERT_TRUE(link);
    auto& driver = static_cast<VendorDriverLink&>(*link);
    // Starting the watch registers one removal request with the driver.
    auto watch = RemovalWatch::start(driver);
    ASSERT_TRUE(watch);
    EXPECT_EQ(info(kSerial).removal_registrations, 1u);
    EXPECT_FALSE(watch->signalled());
    // Taking the terminal off the bus is what signals the watch's event.
    ASSERT_TRUE(ps::set_terminal_present(kSerial, false));
    ASSERT_EQ(pp::wait_for(watch->event(), 600000), pp::WaitResult::signaled);
    watch.reset();  // waits for the watcher, which has closed the device
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::device), 0u);
    link.reset();  // and the link does not close it a second time
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::device), 0u);
}

TEST_F(DfuLinkTest, LibrarySignalEndsTheWatchAndReleasesTheTerminal) {
    // Registration answers error 6 three times and then succeeds.
    activate(dfu_terminal("driver", kSerial,
                          R"("faults": [{"op": "register_removal", "error": 6, "times": 3}])"));
    auto link = find_dfu(kSerial);
    ASSERT_TRUE(link);
    ps::clear_wait_log();
    auto watch = RemovalWatch::start(static_cast<VendorDriverLink&>(*link));
    ASSERT_TRUE(watch);  // the fourth attempt succeeds
    auto waits = ps::wait_log();
    // Only the first three waits are checked: each is a 100 ms pause before the next attempt.
    ASSERT_GE(waits.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(waits[static_cast<std::size_t>(i)].kind, pp::WaitKind::sleep);
        EXPECT_EQ(waits[static_cast<std::size_t>(i)].ms, 100u);
    }
    // A signal from the library side ends the watch. Once it has been reset, the terminal is
    // closed and free for the next search.
    watch->signal();
    watch.reset();
    EXPECT_FALSE(info(kSerial).open);
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::device), 0u);
    EXPECT_TRUE(find_dfu(kSerial));  // free for the next search
}

TEST_F(DfuLinkTest, NoWatchAfterTwentyFiveInvalidHandleAnswersAndTheLinkKeepsItsDevice) {
    // With times 0, every registration fails with error 6.
    activate(dfu_terminal("driver", kSerial,
                          R"("faults": [{"op": "register_removal", "error": 6, "times": 0}])"));
    auto link = find_dfu(kSerial);
    ASSERT_TRUE(link);
    ps::clear_wait_log();
    // The watch gives up after 25 attempts, with 24 pauses of 100 ms between them, 2400 ms in all.
    EXPECT_FALSE(RemovalWatch::start(static_cast<VendorDriverLink&>(*link)));
    auto waits = ps::wait_log();
    std::uint32_t slept = 0;
    for (const auto& wait : waits) {
        EXPECT_EQ(wait.kind, pp::WaitKind::sleep);
        slept += wait.ms;
    }
    EXPECT_EQ(slept, 2400u);  // 24 pauses between 25 attempts
    auto registrations = info(kSerial).requests;
    EXPECT_EQ(std::count_if(registrations.begin(), registrations.end(),
                            [](const ps::RequestInfo& r) { return r.op == "register_removal"; }),
              25);
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::event), 2u);  // the library's own two
    // The link still works and releases its device exactly once.
    std::uint8_t state = 0;
    EXPECT_EQ(link->getstate(state), 0u);
    link.reset();
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::device), 0u);
    EXPECT_FALSE(info(kSerial).open);
}

TEST_F(DfuLinkTest, OtherRegistrationFailuresEndAtOnce) {
    // Error 31 is not retried: start fails at once without sleeping, and the link still closes its
    // device on release.
    activate(
        dfu_terminal("driver", kSerial, R"("faults": [{"op": "register_removal", "error": 31}])"));
    auto link = find_dfu(kSerial);
    ASSERT_TRUE(link);
    ps::clear_wait_log();
    EXPECT_FALSE(RemovalWatch::start(static_cast<VendorDriverLink&>(*link)));
    EXPECT_TRUE(ps::wait_log().empty());
    link.reset();
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::device), 0u);
}
