// A terminal's replies are taken only whole, on the maker's driver and over WinUSB: a
// DFU_GETSTATUS of other than 6 bytes, a DFU_GETSTATE of other than 1, a descriptor shorter
// than its bLength or a functional descriptor of another length ends the call or the run
// with the status that request's failure has. A reply cut short would otherwise be read with
// what the buffer held from the reply before: the state and poll time of the last status.
#include <map>
#include <string>
#include <vector>

#include "upgrade_fixture.h"

namespace pavo::test {
namespace {

constexpr const char* kSerial = "ABCD1234EFGH5678";
constexpr const char* kRoads[] = {"driver", "winusb"};

// A terminal already in DFU mode: 1024-byte blocks, one dfuDNBUSY reply per block.
std::string dfu_terminal(const std::string& road, const std::string& members,
                         const std::string& dfu = "") {
    return std::string(R"({"road": ")") + road + R"(", "serial": ")" + kSerial +
           R"(", "mode": "dfu", "flash_size": 3000, "dfu": {"busy_polls": 1)" +
           (dfu.empty() ? "" : ", " + dfu) + "}" + (members.empty() ? "" : ", " + members) + "}";
}

std::string faults(const std::string& list) {
    return R"("faults": [)" + list + "]";
}

// 3000 bytes: blocks of 1024, 1024 and 952, then the zero-length request.
const Bytes kImage = make_image(3000);

std::uint64_t count_of(const char* op) {
    sim::TerminalInfo info;
    EXPECT_TRUE(sim::terminal_info(kSerial, info));
    auto it = info.request_counts.find(op);
    return it == info.request_counts.end() ? 0 : it->second;
}

class WholeReplies : public UpgradeFixture {};

// The DFU_GETSTATUS replies of a run, in order: 1 dfuDNBUSY and 2 dfuDNLOAD-IDLE for the
// first block, 3 and 4, 5 and 6 for the others, 7 dfuMANIFEST and 8 dfuIDLE after the
// zero-length request. A cut reply after the first carries on with its stale dfuDNBUSY, a
// lying count with a reply written whole: either is a failed request (16).
TEST_F(WholeReplies, StatusAndStateRepliesDuringTheRun) {
    struct Case {
        const char* name;
        std::string faults;
        std::int32_t code;
    } cases[] = {
        {"whole replies", "", 0},
        {"GETSTATUS of exactly 6 bytes",
         R"({"op": "getstatus", "action": "returned", "length": 6, "times": 0})", 0},
        {"GETSTATUS of 0 bytes", R"({"op": "getstatus", "after": 1, "action": "empty"})",
         HOST_ERROR},
        {"GETSTATUS of 1 byte",
         R"({"op": "getstatus", "after": 1, "action": "returned", "length": 1})", HOST_ERROR},
        {"GETSTATUS of 2 bytes",
         R"({"op": "getstatus", "after": 1, "action": "returned", "length": 2})", HOST_ERROR},
        {"GETSTATUS of 3 bytes",
         R"({"op": "getstatus", "after": 1, "action": "returned", "length": 3})", HOST_ERROR},
        {"GETSTATUS of 4 bytes",
         R"({"op": "getstatus", "after": 1, "action": "returned", "length": 4})", HOST_ERROR},
        {"GETSTATUS of 5 bytes",
         R"({"op": "getstatus", "after": 1, "action": "returned", "length": 5})", HOST_ERROR},
        {"GETSTATUS claiming 7 bytes",
         R"({"op": "getstatus", "after": 1, "action": "returned", "length": 7})", HOST_ERROR},
        {"GETSTATUS claiming 255 bytes",
         R"({"op": "getstatus", "after": 3, "action": "returned", "length": 255})", HOST_ERROR},
        {"GETSTATUS in dfuMANIFEST-SYNC of 5 bytes",
         R"({"op": "getstatus", "after": 6, "action": "returned", "length": 5})", HOST_ERROR},
        {"GETSTATUS in dfuMANIFEST-SYNC claiming 7 bytes",
         R"({"op": "getstatus", "after": 7, "action": "returned", "length": 7})", HOST_ERROR},
        // The state before the first block: 18, as for any state that is not dfuIDLE.
        {"GETSTATE of exactly 1 byte", R"({"op": "getstate", "action": "returned", "length": 1})",
         0},
        {"GETSTATE claiming 2 bytes", R"({"op": "getstate", "action": "returned", "length": 2})",
         HOST_UNEXPECTED_STATE},
        {"GETSTATE after DFU_CLRSTATUS claiming 2 bytes",
         R"({"op": "getstate", "action": "status", "status": 3},
            {"op": "getstate", "after": 1, "action": "returned", "length": 2})",
         HOST_UNEXPECTED_STATE},
    };
    for (const char* road : kRoads) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road) + ": " + c.name);
            activate(dfu_terminal(road, faults(c.faults)));
            ASSERT_EQ(start(kSerial, kImage), 0u);
            const Status end = finish();
            EXPECT_EQ(end.code, c.code);
            EXPECT_EQ(end.phase, PHASE_FINISHED);
            if (c.faults.empty()) {
                EXPECT_EQ(count_of("getstatus"), 8u) << "the replies the table counts";
            }
        }
    }
}

// The state asked before the PIN dialogue on the maker's driver: a reply that is not 1 byte
// is a failed request, which ends the detach with 16 while the PIN phase is shown.
TEST_F(WholeReplies, StateBeforeThePinDialogue) {
    struct Case {
        const char* fault;
        std::int32_t code;
        std::int32_t phase;
    } cases[] = {
        {R"({"op": "getstate", "action": "returned", "length": 1})", 0, PHASE_FINISHED},
        {R"({"op": "getstate", "action": "returned", "length": 2})", HOST_ERROR, PHASE_PIN_ENTRY},
        {R"({"op": "getstate", "action": "empty"})", HOST_ERROR, PHASE_PIN_ENTRY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        activate(std::string(R"({"road": "driver", "serial": ")") + kSerial +
                 R"(", "product": "VELT 510 vita", "flash_size": 3000, )" + faults(c.fault) + "}");
        ASSERT_EQ(start(kSerial, kImage), 0u);
        const Status end = finish();
        EXPECT_EQ(end.code, c.code);
        EXPECT_EQ(end.phase, c.phase);
    }
}

// A terminal that comes back in DFU mode is asked for its status once more; that reply, too,
// counts only whole: 7 (errVERIFY) when it is, a failed request (16) when it is not.
TEST_F(WholeReplies, TheFinalStatusReply) {
    struct Case {
        const char* name;
        const char* fault;  // on the last DFU_GETSTATUS
        std::int32_t code;
    } cases[] = {
        {"whole", R"("action": "returned", "length": 6)", DFU_STATUS_ERR_VERIFY},
        {"1 byte", R"("action": "returned", "length": 1)", HOST_ERROR},
        {"5 bytes", R"("action": "returned", "length": 5)", HOST_ERROR},
        {"claiming 7 bytes", R"("action": "returned", "length": 7)", HOST_ERROR},
        {"empty", R"("action": "empty")", HOST_ERROR},
    };
    for (const char* road : kRoads) {
        // The number of status replies before the last one, from a run without faults.
        activate(dfu_terminal(road, R"("manifest_status": 7)"));
        ASSERT_EQ(start(kSerial, kImage), 0u);
        ASSERT_EQ(finish().code, DFU_STATUS_ERR_VERIFY) << road;
        const std::uint64_t before_last = count_of("getstatus") - 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road) + ": " + c.name);
            activate(
                dfu_terminal(road, R"("manifest_status": 7, )" +
                                       faults(R"({"op": "getstatus", "after": )" +
                                              std::to_string(before_last) + ", " + c.fault + "}")));
            ASSERT_EQ(start(kSerial, kImage), 0u);
            const Status end = finish();
            EXPECT_EQ(end.code, c.code);
            EXPECT_EQ(end.phase, PHASE_FINISHED);
            EXPECT_EQ(count_of("getstatus"), before_last + 1) << "the fault hit the last reply";
        }
    }
}

// An interface descriptor that is not whole counts as one without endpoints: a terminal
// whose DFU interface has two is then sent the transfer request of the default pipe, which
// it refuses (16). Read whole, it gets the one of its endpoints.
TEST_F(WholeReplies, InterfaceDescriptorOnTheMakersDriver) {
    struct Case {
        const char* name;
        const char* fault;
        std::int32_t code;
    } cases[] = {
        {"9 bytes", R"({"op": "interface_descriptor", "action": "returned", "length": 9})", 0},
        {"5 bytes", R"({"op": "interface_descriptor", "action": "returned", "length": 5})",
         HOST_ERROR},
        {"claiming 10 bytes",
         R"({"op": "interface_descriptor", "action": "returned", "length": 10})", HOST_ERROR},
        {"bLength 10", R"({"op": "interface_descriptor", "action": "blength", "length": 10})",
         HOST_ERROR},
        {"5 bytes that say 5",
         R"({"op": "interface_descriptor", "action": "blength", "length": 5},
            {"op": "interface_descriptor", "action": "returned", "length": 5})",
         HOST_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(dfu_terminal("driver", faults(c.fault), R"("num_endpoints": 2)"));
        ASSERT_EQ(start(kSerial, kImage), 0u);
        const Status end = finish();
        EXPECT_EQ(end.code, c.code);
        EXPECT_EQ(end.phase, PHASE_FINISHED);
    }
}

// Descriptors read before a run: the start and GetDFUAttributes refuse what is not whole
// with the result a failed read has – no terminal for the device and product strings the
// search reads, UPG_E_DESCRIPTOR for the functional descriptor.
TEST_F(WholeReplies, DescriptorsBeforeTheRun) {
    constexpr std::uint32_t kFound = 0;
    struct Case {
        const char* name;
        const char* road;  // nullptr: both
        std::string members;
        std::uint32_t start;
        std::uint32_t attributes;
    } cases[] = {
        {"whole descriptors", nullptr, "", kFound, kFound},
        {"functional descriptor of 8 bytes", "driver",
         faults(
             R"({"op": "functional_descriptor", "action": "returned", "length": 8, "times": 0})"),
         UPG_E_DESCRIPTOR, UPG_E_DESCRIPTOR},
        {"functional descriptor claiming 10 bytes", "driver",
         faults(
             R"({"op": "functional_descriptor", "action": "returned", "length": 10, "times": 0})"),
         UPG_E_DESCRIPTOR, UPG_E_DESCRIPTOR},
        {"functional descriptor saying 7", "driver",
         faults(R"({"op": "functional_descriptor", "action": "blength", "length": 7, "times": 0})"),
         UPG_E_DESCRIPTOR, UPG_E_DESCRIPTOR},
        {"functional descriptor saying 10", "driver",
         faults(
             R"({"op": "functional_descriptor", "action": "blength", "length": 10, "times": 0})"),
         UPG_E_DESCRIPTOR, UPG_E_DESCRIPTOR},
        {"functional descriptor saying 9", "driver",
         faults(R"({"op": "functional_descriptor", "action": "blength", "length": 9, "times": 0})"),
         kFound, kFound},
        {"configuration set of 26 bytes", "winusb",
         faults(R"({"op": "config_descriptor", "action": "returned", "length": 26, "times": 0})"),
         UPG_E_DESCRIPTOR, UPG_E_DESCRIPTOR},
        {"configuration set claiming 28 bytes", "winusb",
         faults(R"({"op": "config_descriptor", "action": "returned", "length": 28, "times": 0})"),
         UPG_E_DESCRIPTOR, UPG_E_DESCRIPTOR},
        // The search's own reads: the device descriptor and the serial, then the product
        // string of a terminal in DFU mode (its application product for the backup).
        {"device descriptor of 17 bytes", nullptr,
         faults(R"({"op": "device_descriptor", "action": "returned", "length": 17, "times": 0})"),
         UPG_E_NO_DEVICE, UPG_E_CONNECT},
        {"device descriptor saying 19", nullptr,
         faults(R"({"op": "device_descriptor", "action": "blength", "length": 19, "times": 0})"),
         UPG_E_NO_DEVICE, UPG_E_CONNECT},
        {"serial string saying more than sent", nullptr,
         faults(R"({"op": "string_descriptor", "action": "blength", "length": 40, "times": 0})"),
         UPG_E_NO_DEVICE, UPG_E_CONNECT},
        {"product string cut short", nullptr,
         faults(R"({"op": "string_descriptor", "after": 1, "action": "returned", "length": 20})"),
         UPG_E_NO_DEVICE, kFound},
    };
    for (const char* road : kRoads) {
        for (const Case& c : cases) {
            if (c.road != nullptr && std::string(c.road) != road) {
                continue;
            }
            SCOPED_TRACE(std::string(road) + ": " + c.name);
            // Each on a terminal of its own, so that a fault counts the reads of one call.
            activate(dfu_terminal(road, c.members));
            std::uint32_t attributes = 0xEEEE;
            EXPECT_EQ(GetDFUAttributes(kSerial, 16, &attributes), c.attributes);
            EXPECT_EQ(attributes, c.attributes == kFound ? 0x0Fu : 0xEEEEu);
            activate(dfu_terminal(road, c.members));
            EXPECT_EQ(start(kSerial, kImage), c.start);
            if (c.start == kFound) {
                EXPECT_EQ(finish().code, 0);
            }
        }
    }
}

// Over WinUSB the functional descriptor is the set's third; a bLength other than 9 there
// is refused as the maker's driver refuses it.
TEST_F(WholeReplies, FunctionalDescriptorInTheWinUsbSet) {
    const std::string head = "09 02 1B 00 01 01 00 80 32 09 04 00 00 00 FE 01 02 00 ";
    struct Case {
        const char* functional;
        std::uint32_t result;
    } cases[] = {
        {"09 21 0F E8 03 00 04 10 01", 0},
        {"07 21 0F E8 03 00 04 10 01", UPG_E_DESCRIPTOR},
        {"0A 21 0F E8 03 00 04 10 01", UPG_E_DESCRIPTOR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.functional);
        const std::string terminal =
            dfu_terminal("winusb", "", R"("configuration": ")" + head + c.functional + "\"");
        activate(terminal);
        std::uint32_t attributes = 0;
        EXPECT_EQ(GetDFUAttributes(kSerial, 16, &attributes), c.result);
        activate(terminal);
        EXPECT_EQ(start(kSerial, kImage), c.result);
        if (c.result == 0) {
            EXPECT_EQ(attributes, 0x0Fu);
            EXPECT_EQ(finish().code, 0);
        }
    }
}

// A bStatus is the run's result only inside the DFU status range: above it lie the host's
// own verdicts and the PIN notices, which a terminal must not be able to send as its own.
// The status comes in the reply after a block.
TEST_F(WholeReplies, StatusOutsideTheDfuRange) {
    const struct {
        int sent;
        std::int32_t code;
    } cases[] = {
        {15, DFU_STATUS_ERR_STALLEDPKT}, {16, DFU_STATUS_ERR_UNKNOWN},
        {20, DFU_STATUS_ERR_UNKNOWN},    {36, DFU_STATUS_ERR_UNKNOWN},
        {128, DFU_STATUS_ERR_UNKNOWN},   {255, DFU_STATUS_ERR_UNKNOWN},
    };
    for (const char* road : kRoads) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(road) + ": bStatus " + std::to_string(c.sent));
            activate(dfu_terminal(
                road, faults(R"({"op": "dnload", "after": 1, "action": "status", "status": )" +
                             std::to_string(c.sent) + "}")));
            ASSERT_EQ(start(kSerial, kImage), 0u);
            const Status end = finish();
            EXPECT_EQ(end.code, c.code);
            EXPECT_EQ(end.phase, PHASE_FINISHED);
        }
    }
}

}  // namespace
}  // namespace pavo::test
