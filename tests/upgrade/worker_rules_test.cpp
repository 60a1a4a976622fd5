// The worker's limits and branches at their boundaries: the cap on one poll wait, the sums
// of the dfuDNBUSY and dfuMANIFEST waits, zero poll timeouts, the restart wait, the phase
// while the backup is read, the removal check after a failed request, the state before the
// first block, the transfer request, a terminal back without a removal watch and the
// terminals that get the PIN phase. Every wait is read from the simulator's log, never from
// the clock.
#include <algorithm>
#include <filesystem>

#include "dfu/driver_requests.h"
#include "upgrade_fixture.h"

namespace pavo::test {
namespace {

constexpr const char* kSerial = "ABCD1234EFGH5678";
// Waits of 15 minutes take 9 ms.
constexpr double kFastClock = 0.00001;

std::string dfu_terminal(const std::string& road, const std::string& dfu,
                         const std::string& extra = "") {
    return std::string(R"({"road": ")") + road + R"(", "serial": ")" + kSerial +
           R"(", "mode": "dfu", "flash_size": 3000, "dfu": {)" + dfu + "}" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

std::vector<std::uint32_t> waits() {
    std::vector<std::uint32_t> ms;
    for (const sim::WaitRecord& wait : sim::wait_log()) {
        ms.push_back(wait.ms);
    }
    return ms;
}

bool asked_to_wait(std::uint32_t ms) {
    auto all = waits();
    return std::find(all.begin(), all.end(), ms) != all.end();
}

std::uint32_t longest_wait() {
    auto all = waits();
    return all.empty() ? 0 : *std::max_element(all.begin(), all.end());
}

std::size_t count_waits(std::uint32_t ms) {
    auto all = waits();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), ms));
}

class WorkerRules : public UpgradeFixture {};

// One block, so one dfuDNBUSY wait: t + 1 is waited (at most 15 minutes) and t + 1 counts
// towards the one-hour sum, capped or not.
TEST_F(WorkerRules, BusyWaitIsCappedAndItsSumEndsTheRunPastOneHour) {
    struct Case {
        std::uint32_t poll;
        std::uint32_t waited;
        std::int32_t code;
    } cases[] = {
        {899998, 899999, 0},
        {899999, 900000, 0},               // exactly the cap
        {900000, 900000, 0},               // one past: capped
        {3599999, 900000, 0},              // the sum is exactly one hour
        {3600000, 900000, HOST_TIMEOUT},   // one past the hour
        {16777215, 900000, HOST_TIMEOUT},  // the largest bwPollTimeout
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.poll);
        activate(dfu_terminal("driver",
                              R"("attributes": "0x07", "manifest_poll_ms": 1, "busy_poll_ms": )" +
                                  std::to_string(c.poll)),
                 kFastClock);
        ASSERT_EQ(start(kSerial, make_image(500)), 0u);
        Status end = finish();
        EXPECT_EQ(end.code, c.code);
        EXPECT_EQ(end.phase, PHASE_FINISHED);
        EXPECT_TRUE(asked_to_wait(c.waited));
        EXPECT_LE(longest_wait(), 900000u);
    }
}

// The busy sum adds up over the blocks: four waits of exactly 15 minutes make one hour,
// which is still allowed; four of 15 minutes and 1 ms are past it.
TEST_F(WorkerRules, BusySumCountsEveryBlock) {
    struct Case {
        std::uint32_t poll;
        std::int32_t code;
        std::vector<std::uint32_t> dnloads;  // lengths of the DFU_DNLOAD requests
    } cases[] = {
        {899999, 0, {1024, 1024, 1024, 1024, 0}},
        {900000, HOST_TIMEOUT, {1024, 1024, 1024, 1024}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.poll);
        activate(dfu_terminal("driver",
                              R"("attributes": "0x07", "manifest_poll_ms": 1, "busy_poll_ms": )" +
                                  std::to_string(c.poll)),
                 kFastClock);
        ASSERT_EQ(start(kSerial, make_image(4096)), 0u);
        EXPECT_EQ(finish().code, c.code);
        EXPECT_EQ(count_waits(900000), 4u);
        sim::TerminalInfo info;
        ASSERT_TRUE(sim::terminal_info(kSerial, info));
        std::vector<std::uint32_t> lengths;
        for (const auto& request : info.requests) {
            if (request.op == "dnload") {
                lengths.push_back(request.length);
            }
        }
        EXPECT_EQ(lengths, c.dnloads);
    }
}

// One dfuMANIFEST wait: u = t + 1 is waited (at most 15 minutes) and counts towards the
// half-hour sum of a manifestation-tolerant terminal; a terminal that is not tolerant is
// never held to that sum.
TEST_F(WorkerRules, ManifestWaitIsCappedAndItsSumBindsOnlyTolerantTerminals) {
    struct Case {
        const char* name;
        const char* attributes;
        std::uint32_t poll;
        std::uint32_t waited;
        std::int32_t code;
    } cases[] = {
        {"below the cap", "0x07", 899998, 899999, 0},
        {"exactly the cap", "0x07", 899999, 900000, 0},
        {"one past the cap", "0x07", 900000, 900000, 0},
        {"sum exactly half an hour", "0x07", 1799999, 900000, 0},
        {"sum one past half an hour", "0x07", 1800000, 900000, HOST_TIMEOUT},
        {"not tolerant: no sum", "0x03", 1800000, 900000, 0},
        {"not tolerant, largest poll timeout", "0x03", 16777215, 900000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(dfu_terminal("driver", std::string(R"("busy_poll_ms": 1, "attributes": ")") +
                                            c.attributes + R"(", "manifest_poll_ms": )" +
                                            std::to_string(c.poll)),
                 kFastClock);
        ASSERT_EQ(start(kSerial, make_image(500)), 0u);
        Status end = finish();
        EXPECT_EQ(end.code, c.code);
        EXPECT_EQ(end.phase, PHASE_FINISHED);
        EXPECT_TRUE(asked_to_wait(c.waited));
        EXPECT_LE(longest_wait(), 900000u);
        if (c.code == 0) {
            EXPECT_TRUE(asked_to_wait(600000)) << "ten minutes for the restart";
        }
    }
}

// A poll timeout of 0 is no wait at all, in dfuDNBUSY and in dfuMANIFEST alike.
TEST_F(WorkerRules, ZeroPollTimeoutsWaitNothing) {
    activate(dfu_terminal("driver", R"("attributes": "0x07", "busy_poll_ms": 0,
                                       "manifest_poll_ms": 0)"));
    ASSERT_EQ(start(kSerial, make_image(3000)), 0u);
    EXPECT_EQ(finish().code, 0);
    EXPECT_EQ(count_waits(0), 4u) << "three blocks busy, one manifestation";
    EXPECT_EQ(count_waits(1), 0u);
}

// A DFU error the terminal reports while it manifests is the run's result.
TEST_F(WorkerRules, ErrorReportedDuringManifestationIsTheResult) {
    // One block: the third DFU_GETSTATUS is the first of manifestation.
    activate(dfu_terminal("driver", R"("attributes": "0x07")",
                          R"("faults": [{"op": "getstatus", "after": 2, "action": "status",
                                         "status": 7}])"));
    ASSERT_EQ(start(kSerial, make_image(500)), 0u);
    Status end = finish();
    EXPECT_EQ(end.code, DFU_STATUS_ERR_VERIFY);
    EXPECT_EQ(end.phase, PHASE_FINISHED);
    EXPECT_EQ(end.percent, 100);
}

// After manifestation a terminal found in DFU mode is asked for its status; one not found
// there has restarted, which is success. A DFU-mode device that is listed but cannot be
// opened or asked for its serial may be this terminal still in DFU mode: no success. Only a
// device whose hardware ID names the DFU-mode product counts so: another terminal of the
// maker in application mode that nobody can open says nothing about this run.
TEST_F(WorkerRules, FinalSearchCallsNoSuccessWhatItCouldNotAsk) {
    // The terminal starts in DFU mode: its second open and device descriptor, and its third
    // string (after the start's serial and product), are the final search's.
    const std::string stays_in_dfu_mode = R"("manifest_status": 7)";
    const std::string other_terminal =
        R"({"road": "winusb", "serial": "0000111122223333", "product": "VELT 510 vita",
            "faults": [{"op": "open", "times": 1000, "action": "error", "error": 31}]})";
    struct Case {
        const char* name;
        std::string faults;
        bool other;
        std::int32_t code;
    } cases[] = {
        {"answers: its status", "", false, DFU_STATUS_ERR_VERIFY},
        {"serial unread", R"({"op": "string_descriptor", "after": 2, "action": "error"})", false,
         HOST_ERROR},
        {"not opened", R"({"op": "open", "after": 1, "action": "error"})", false, HOST_ERROR},
        {"device descriptor unread",
         R"({"op": "device_descriptor", "after": 1, "action": "error"})", false, HOST_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(dfu_terminal("winusb", R"("attributes": "0x0B")",
                              stays_in_dfu_mode + R"(, "faults": [)" + c.faults + "]"));
        ASSERT_EQ(start(kSerial, make_image(500)), 0u);
        Status end = finish();
        EXPECT_EQ(end.code, c.code);
        EXPECT_EQ(end.phase, PHASE_FINISHED);
    }
    // A terminal that restarted in application mode, beside another terminal of the maker
    // that cannot be opened at all.
    activate(dfu_terminal("winusb", R"("attributes": "0x0B")") + ", " + other_terminal);
    ASSERT_EQ(start(kSerial, make_image(500)), 0u);
    Status end = finish();
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.phase, PHASE_FINISHED);
    sim::TerminalInfo info;
    ASSERT_TRUE(sim::terminal_info(kSerial, info));
    EXPECT_TRUE(info.present);
    EXPECT_FALSE(info.in_dfu);
    EXPECT_EQ(info.flash, payload_of(make_image(500)));
}

// The maker's driver carries blocks with IOCTL_DFU_TRANSFER_EP for a DFU interface of two
// or more endpoints; with fewer, or when the interface descriptor cannot be read (no
// endpoints, then), with IOCTL_DFU_TRANSFER.
TEST_F(WorkerRules, TransferRequestFollowsTheInterfaceDescriptor) {
    struct Case {
        int endpoints;
        bool unreadable;
        std::uint32_t request;
        std::int32_t code;
    } cases[] = {
        {0, false, dfu::IOCTL_DFU_TRANSFER, 0},
        {1, false, dfu::IOCTL_DFU_TRANSFER, 0},
        {2, false, dfu::IOCTL_DFU_TRANSFER_EP, 0},
        {3, false, dfu::IOCTL_DFU_TRANSFER_EP, 0},
        // The terminal expects the endpoint request, but the host cannot know it.
        {2, true, dfu::IOCTL_DFU_TRANSFER, HOST_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.endpoints) + (c.unreadable ? ", unreadable" : ""));
        activate(dfu_terminal(
            "driver", R"("num_endpoints": )" + std::to_string(c.endpoints),
            c.unreadable ? R"("faults": [{"op": "interface_descriptor", "times": 0}])" : ""));
        ASSERT_EQ(start(kSerial, make_image(1500)), 0u);
        EXPECT_EQ(finish().code, c.code);
        sim::TerminalInfo info;
        ASSERT_TRUE(sim::terminal_info(kSerial, info));
        std::size_t blocks = 0;
        for (const auto& request : info.requests) {
            if (request.op == "dnload") {
                ++blocks;
                EXPECT_EQ(request.code, c.request);
            }
        }
        EXPECT_GT(blocks, 0u);
    }
}

// While the backup is read the caller sees phase 2 (uploading) with the bytes received so
// far and no download progress; phase 1 begins with the first download block.
TEST_F(WorkerRules, BackupIsReadInThePhaseOfItsOwn) {
    // The second upload request fails: the removal check that follows shows the status as
    // the upload left it.
    activate(dfu_terminal("driver", "",
                          R"("faults": [{"op": "upload", "after": 1, "action": "error"}])"));
    ASSERT_EQ(start(kSerial, make_image(3000), temp("b.bak").string()), 0u);
    Status end = finish();
    EXPECT_EQ(end.code, HOST_ERROR);
    EXPECT_EQ(end.phase, PHASE_FINISHED);
    bool saw_upload_phase = false;
    for (const Status& s : history()) {
        EXPECT_NE(s.phase, PHASE_DOWNLOADING) << "nothing was downloaded";
        EXPECT_EQ(s.percent, 0);
        if (s.phase == PHASE_UPLOADING) {
            saw_upload_phase = true;
            EXPECT_EQ(s.uploaded, 1024);
        }
    }
    EXPECT_TRUE(saw_upload_phase);

    // A complete backup: uploading first, then downloading, then finished.
    std::filesystem::remove(temp("b.bak"));
    activate(dfu_terminal("driver", R"("busy_poll_ms": 5)"));
    ASSERT_EQ(start(kSerial, make_image(3000), temp("b.bak").string()), 0u);
    EXPECT_EQ(finish().code, 0);
    std::size_t downloading = 0;
    for (const Status& s : history()) {
        if (s.phase == PHASE_DOWNLOADING) {
            ++downloading;
            EXPECT_EQ(s.uploaded, 3000) << "the whole backup came first";
        }
    }
    EXPECT_GT(downloading, 0u) << "the download's busy waits show phase 1";
}

// After a failed request the stop state waits one second for the removal watch of a link
// on the maker's driver; a DFU error the terminal reported is not second-guessed, and a
// WinUSB link has no watch to wait for.
TEST_F(WorkerRules, RemovalCheckOnlyAfterAFailedRequestOnTheMakersDriver) {
    struct Case {
        const char* name;
        const char* road;
        const char* action;
        std::int32_t code;
        std::size_t one_second_waits;  // the stop state's check and the clean-up's
    } cases[] = {
        {"failed request, maker's driver", "driver", "error", HOST_ERROR, 2},
        {"terminal reports errWRITE, maker's driver", "driver", "status", DFU_STATUS_ERR_WRITE, 1},
        {"failed request, WinUSB", "winusb", "error", HOST_ERROR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(
            dfu_terminal(c.road, "",
                         std::string(R"("faults": [{"op": "dnload", "after": 1, "action": ")") +
                             c.action + R"(", "status": 3}])"));
        ASSERT_EQ(start(kSerial, make_image(3000)), 0u);
        Status end = finish();
        EXPECT_EQ(end.code, c.code);
        EXPECT_EQ(end.phase, PHASE_FINISHED);
        EXPECT_EQ(count_waits(1000), c.one_second_waits);
    }
}

// The terminal's state before the first block must be read: a request that fails or
// answers nothing is a state the host cannot go on from (18), not a plain request failure.
TEST_F(WorkerRules, UnreadableStateBeforeTheFirstBlock) {
    struct Case {
        const char* name;
        const char* fault;
        std::int32_t code;
    } cases[] = {
        {"DFU_GETSTATE fails", R"({"op": "getstate", "times": 0})", HOST_UNEXPECTED_STATE},
        {"DFU_GETSTATE answers nothing", R"({"op": "getstate", "action": "empty", "times": 0})",
         HOST_UNEXPECTED_STATE},
        {"DFU_CLRSTATUS fails after dfuERROR",
         R"({"op": "getstate", "action": "status", "status": 3}, {"op": "clrstatus"})", HOST_ERROR},
        {"DFU_GETSTATE fails after DFU_CLRSTATUS",
         R"({"op": "getstate", "action": "status", "status": 3},
            {"op": "getstate", "after": 1})",
         HOST_UNEXPECTED_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(dfu_terminal("driver", "", std::string(R"("faults": [)") + c.fault + "]"));
        ASSERT_EQ(start(kSerial, make_image(3000)), 0u);
        Status end = finish();
        EXPECT_EQ(end.code, c.code);
        EXPECT_EQ(end.phase, PHASE_FINISHED);
        sim::TerminalInfo info;
        ASSERT_TRUE(sim::terminal_info(kSerial, info));
        EXPECT_TRUE(info.received.empty()) << "no block may be sent";
    }
}

// A terminal back in DFU mode on the maker's driver is used only with a removal watch; one
// whose watch cannot be set up is not reachable (16, phase 0) and gets no block.
TEST_F(WorkerRules, TerminalBackInDfuModeWithoutAWatchIsNotUsed) {
    // The first registration is the start's, the second the worker's after the detach.
    activate(std::string(R"({"road": "driver", "serial": ")") + kSerial +
             R"(", "product_id": "0x1302",
                 "faults": [{"op": "register_removal", "after": 1, "error": 31}]})");
    ASSERT_EQ(start(kSerial, make_image(3000)), 0u);
    Status end = finish();
    EXPECT_EQ(end.code, HOST_ERROR);
    EXPECT_EQ(end.phase, PHASE_PREPARING);
    sim::TerminalInfo info;
    ASSERT_TRUE(sim::terminal_info(kSerial, info));
    EXPECT_TRUE(info.in_dfu);
    EXPECT_FALSE(info.open);
    EXPECT_TRUE(info.received.empty());
}

// The PIN phase is shown for the products 0x1300 to 0x130F from bcdDevice 0x0203 on. A PIN
// step that ends in a lock-out leaves the phase as it was, so the last phase tells.
TEST_F(WorkerRules, PinPhaseForTheNamedProductsOnly) {
    struct Case {
        const char* product;
        const char* bcd_device;
        std::int32_t phase;
    } cases[] = {
        {"0x1300", "0x0203", PHASE_PIN_ENTRY}, {"0x130F", "0x0203", PHASE_PIN_ENTRY},
        {"0x1302", "0x0300", PHASE_PIN_ENTRY}, {"0x1302", "0x0202", PHASE_PREPARING},
        {"0x1312", "0x0203", PHASE_PREPARING}, {"0x12F2", "0x0203", PHASE_PREPARING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.product) + " " + c.bcd_device);
        activate(std::string(R"({"road": "driver", "serial": ")") + kSerial +
                 R"(", "product_id": ")" + c.product + R"(", "bcd_device": ")" + c.bcd_device +
                 R"(", "pin_replies": ["64 16"]})");
        const auto product = static_cast<std::uint16_t>(std::stoul(c.product, nullptr, 16));
        ASSERT_EQ(start(kSerial, make_image(1000, product)), 0u);
        Status end = finish();
        EXPECT_EQ(end.code, PIN_LOCKED_24H);
        EXPECT_EQ(end.phase, c.phase);
    }
}

}  // namespace
}  // namespace pavo::test
