// The worker's limits and branches at their boundaries: the cap on one poll wait, the sums
// of the dfuDNBUSY and dfuMANIFEST waits, zero poll timeouts, the restart wait, the phase
// while the backup is read, the removal check after a failed request, the state before the
// first block, the transfer request, a terminal back without a removal watch, the
// terminals that get the PIN phase, the final status query, the progress at each block, the
// product that counts as already in DFU mode, the language of WinUSB strings, the buffers
// of every driver request and the host reset after the PIN. Every wait is read from the
// simulator's log, never from the clock.
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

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
    // It leaves by itself well after the host's last poll wait, as a real terminal does:
    // leaving during that wait would be a removal (17) on the maker's driver.
    const std::string stays_in_dfu_mode = R"("manifest_status": 7, "leave_after_ms": 20000)";
    const std::string other_terminal =
        R"({"road": "winusb", "serial": "0000111122223333", "product": "VELT 510 vita",
            "faults": [{"op": "open", "times": 1000, "action": "error", "error": 31}]})";
    // One block: the transfer asks for the status three times (dfuDNBUSY, dfuDNLOAD-IDLE,
    // dfuMANIFEST), so the fourth DFU_GETSTATUS is the final query's.
    const std::string final_status = R"({"op": "getstatus", "after": 3, "action": )";
    struct Case {
        const char* name;
        const char* road;
        std::string faults;
        std::int32_t code;
    } cases[] = {
        {"answers: its status", "winusb", "", DFU_STATUS_ERR_VERIFY},
        {"answers: its status, maker's driver", "driver", "", DFU_STATUS_ERR_VERIFY},
        {"serial unread", "winusb", R"({"op": "string_descriptor", "after": 2, "action": "error"})",
         HOST_ERROR},
        {"not opened", "winusb", R"({"op": "open", "after": 1, "action": "error"})", HOST_ERROR},
        {"device descriptor unread", "winusb",
         R"({"op": "device_descriptor", "after": 1, "action": "error"})", HOST_ERROR},
        // Found in DFU mode, but its status cannot be had: no success either.
        {"status request fails", "winusb", final_status + R"("error"})", HOST_ERROR},
        {"status request fails, maker's driver", "driver", final_status + R"("error"})",
         HOST_ERROR},
        {"status request answers nothing", "winusb", final_status + R"("empty"})", HOST_ERROR},
        {"status request answers nothing, maker's driver", "driver", final_status + R"("empty"})",
         HOST_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(dfu_terminal(c.road, R"("attributes": "0x0B")",
                              stays_in_dfu_mode + R"(, "faults": [)" + c.faults + "]"));
        ASSERT_EQ(start(kSerial, make_image(500)), 0u);
        Status end = finish();
        EXPECT_EQ(end.code, c.code);
        EXPECT_EQ(end.phase, PHASE_FINISHED);
        // The faults are the final query's: the transfer itself went through.
        EXPECT_EQ(end.percent, 100);
        sim::TerminalInfo info;
        ASSERT_TRUE(sim::terminal_info(kSerial, info));
        EXPECT_EQ(info.flash, payload_of(make_image(500)));
        EXPECT_TRUE(info.in_dfu);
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

// downloadPercent is published before each further full block: the share of the payload
// the full blocks sent so far make, (payload - full blocks left x block - rest) x 100 /
// payload, rounded down. The short rest and the zero-length request that ends the download
// go out under the last value; 100 follows the zero-length request. Read at each block's
// dfuDNBUSY wait, with the number of blocks the terminal had received by then.
TEST_F(WorkerRules, ProgressBeforeEachFurtherFullBlockHeldForTheRest) {
    constexpr std::uint32_t kBusyPoll = 7;  // a wait of 8 ms is a block's dfuDNBUSY wait
    struct Case {
        const char* name;
        std::uint32_t transfer_size;
        std::size_t payload;
        std::vector<std::int32_t> percents;  // at the wait after block 1, 2, …
    } cases[] = {
        // 4 full blocks and a rest of 904: 1024, 2048 and 3072 of 5000 bytes sent.
        {"a rest of 904", 1024, 5000, {0, 20, 40, 61, 61}},
        // 15 full blocks and a rest of 40: 64 x k of 1000 bytes.
        {"many small blocks and a rest",
         64,
         1000,
         {0, 6, 12, 19, 25, 32, 38, 44, 51, 57, 64, 70, 76, 83, 89, 89}},
        // One full block and a rest almost as long: nothing is published before the rest.
        {"one full block, then the rest", 1000, 1999, {0, 0}},
        {"shorter than one block", 1024, 300, {0}},
        {"exact multiple: no rest", 1024, 3072, {0, 33, 66}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activate(dfu_terminal("driver", R"("transfer_size": )" + std::to_string(c.transfer_size) +
                                            R"(, "busy_poll_ms": )" + std::to_string(kBusyPoll) +
                                            R"(, "manifest_poll_ms": 20)"));
        struct Seen {
            std::uint64_t blocks;
            std::int32_t percent;
        };
        std::mutex mutex;
        std::vector<Seen> at_busy;
        std::vector<Seen> at_manifest;
        sim::set_wait_hook([&](const sim::WaitRecord& wait) {
            if (wait.ms != kBusyPoll + 1 && wait.ms != 21) {
                return;
            }
            sim::TerminalInfo info;
            ASSERT_TRUE(sim::terminal_info(kSerial, info));
            Seen seen{info.request_counts["dnload"], status_now().percent};
            std::lock_guard lock(mutex);
            (wait.ms == kBusyPoll + 1 ? at_busy : at_manifest).push_back(seen);
        });
        ASSERT_EQ(start(kSerial, make_image(c.payload)), 0u);
        Status end = finish();
        sim::set_wait_hook({});
        EXPECT_EQ(end.code, 0);
        EXPECT_EQ(end.percent, 100);
        std::vector<std::int32_t> percents;
        for (std::size_t i = 0; i < at_busy.size(); ++i) {
            EXPECT_EQ(at_busy[i].blocks, i + 1) << "one busy wait per block";
            percents.push_back(at_busy[i].percent);
        }
        EXPECT_EQ(percents, c.percents);
        // Manifestation begins after the zero-length request, and only then is it 100.
        ASSERT_FALSE(at_manifest.empty());
        EXPECT_EQ(at_manifest.front().blocks, c.percents.size() + 1);
        EXPECT_EQ(at_manifest.front().percent, 100);

        // A zero-length request that fails leaves the last value: the download never ended.
        activate(dfu_terminal(
            "driver", R"("transfer_size": )" + std::to_string(c.transfer_size),
            R"("faults": [{"op": "dnload", "after": )" + std::to_string(c.percents.size()) + "}]"));
        ASSERT_EQ(start(kSerial, make_image(c.payload)), 0u);
        end = finish();
        EXPECT_EQ(end.code, HOST_ERROR);
        EXPECT_EQ(end.percent, c.percents.back());
    }
}

// Only a terminal whose product is the DFU-mode product itself is taken as already in DFU
// mode and goes straight to the transfer. One found with a neighbouring product (the search
// takes 0xDF50 to 0xDF5F) is detached first: a terminal in DFU mode refuses that (busy, 20)
// on the maker's driver, and WinUSB has no detach (16). Either way nothing is sent to it.
TEST_F(WorkerRules, OnlyTheDfuModeProductItselfSkipsTheDetach) {
    struct Case {
        const char* road;
        const char* product;
        std::int32_t code;
    } cases[] = {
        {"driver", "0xDF55", 0},
        {"driver", "0xDF50", HOST_DEVICE_BUSY},
        {"driver", "0xDF54", HOST_DEVICE_BUSY},
        {"driver", "0xDF56", HOST_DEVICE_BUSY},
        {"driver", "0xDF5F", HOST_DEVICE_BUSY},
        {"winusb", "0xDF55", 0},
        {"winusb", "0xDF5A", HOST_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.road) + " " + c.product);
        activate(dfu_terminal(
            c.road, std::string(R"("attributes": "0x07", "product_id": ")") + c.product + "\""));
        ASSERT_EQ(start(kSerial, make_image(1500)), 0u);
        Status end = finish();
        EXPECT_EQ(end.code, c.code);
        sim::TerminalInfo info;
        ASSERT_TRUE(sim::terminal_info(kSerial, info));
        if (c.code == 0) {
            EXPECT_EQ(end.phase, PHASE_FINISHED);
            EXPECT_EQ(info.flash, payload_of(make_image(1500)));
        } else {
            EXPECT_EQ(end.phase, PHASE_PREPARING) << "the run ended in the detach";
            EXPECT_EQ(info.request_counts["dnload"], 0u);
            EXPECT_EQ(info.request_counts["upload"], 0u);
        }
    }
}

// Every string a WinUSB terminal is asked for is asked for in US English (0x0409), the one
// language the terminal has; the device and configuration descriptors in language 0.
TEST_F(WorkerRules, WinUsbDescriptorsAreAskedForInTheirLanguage) {
    struct Case {
        const char* name;
        const char* extra;
        std::int32_t code;
        std::size_t strings;
    } cases[] = {
        // The start's search reads the serial and the product.
        {"restarts in application mode", "", 0, 2},
        // The final search finds it still in DFU mode and reads its serial too.
        {"stays in DFU mode", R"("manifest_status": 7)", DFU_STATUS_ERR_VERIFY, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(temp("b.bak"));
        activate(dfu_terminal("winusb", R"("attributes": "0x0B")", c.extra));
        ASSERT_EQ(start(kSerial, make_image(1500), temp("b.bak").string()), 0u);
        Status end = finish();
        EXPECT_EQ(end.code, c.code);
        EXPECT_EQ(end.phase, PHASE_FINISHED);
        sim::TerminalInfo info;
        ASSERT_TRUE(sim::terminal_info(kSerial, info));
        std::size_t strings = 0;
        for (const auto& request : info.requests) {
            if (request.op == "string_descriptor") {
                ++strings;
                EXPECT_EQ(request.setup.wValue >> 8, 3);
                EXPECT_EQ(request.setup.wIndex, 0x0409);
                EXPECT_EQ(request.length, 255u);
            } else if (request.op == "device_descriptor" || request.op == "config_descriptor") {
                EXPECT_EQ(request.setup.wIndex, 0);
            }
        }
        EXPECT_EQ(strings, c.strings);
    }
}

// Each request to the maker's driver carries exactly the buffers of its kind: a fixed input
// (the string index, wDetachTimeOut little-endian, the event handle) or none, and an output
// of the reply's size or none. A download passes the block and no output; an upload no
// input and only the receive buffer of wTransferSize bytes. A whole run from application
// mode with a backup meets every kind.
TEST_F(WorkerRules, DriverRequestsCarryExactlyTheirBuffers) {
    // wDetachTimeOut 0x1234 = 4660 ms: its two bytes tell their order apart.
    activate(std::string(R"({"road": "driver", "serial": ")") + kSerial +
             R"(", "product_id": "0x1302", "flash_size": 2500, "pin_replies": ["63 C2"],
                 "dfu": {"attributes": "0x07", "detach_timeout_ms": 4660,
                         "transfer_size": 1000}})");
    ASSERT_EQ(start(kSerial, make_image(2200), temp("b.bak").string()), 0u);
    Status end = finish();
    ASSERT_EQ(end.code, 0);
    EXPECT_EQ(end.phase, PHASE_FINISHED);

    struct Expected {
        std::uint32_t code;
        std::optional<std::vector<std::uint8_t>> input;  // none: no input buffer
        std::uint32_t output;                            // 0: no output buffer
    };
    const std::map<std::string, Expected> kinds = {
        {"device_descriptor", {dfu::IOCTL_DFU_GET_DEVICE_DESCRIPTOR, std::nullopt, 18}},
        {"functional_descriptor", {dfu::IOCTL_DFU_GET_FUNCTIONAL_DESCRIPTOR, std::nullopt, 9}},
        {"interface_descriptor", {dfu::IOCTL_DFU_GET_INTERFACE_DESCRIPTOR, std::nullopt, 9}},
        {"getstatus", {dfu::IOCTL_DFU_GETSTATUS, std::nullopt, 6}},
        {"getstate", {dfu::IOCTL_DFU_GETSTATE, std::nullopt, 1}},
        {"clrstatus", {dfu::IOCTL_DFU_CLRSTATUS, std::nullopt, 0}},
        {"reset", {dfu::IOCTL_DFU_RESET, std::nullopt, 0}},
        {"detach", {dfu::IOCTL_DFU_DETACH, std::vector<std::uint8_t>{0x34, 0x12}, 2}},
        {"upload", {dfu::IOCTL_DFU_TRANSFER, std::nullopt, 1000}},
    };
    sim::TerminalInfo info;
    ASSERT_TRUE(sim::terminal_info(kSerial, info));
    std::map<std::string, std::size_t> seen;
    std::vector<std::uint32_t> blocks;
    for (const auto& r : info.requests) {
        if (r.op == "open" || r.op == "winusb_initialize") {
            continue;
        }
        SCOPED_TRACE(r.op + " #" + std::to_string(seen[r.op]));
        ++seen[r.op];
        if (r.op == "dnload") {
            EXPECT_EQ(r.code, dfu::IOCTL_DFU_TRANSFER);
            EXPECT_FALSE(r.has_output);
            EXPECT_EQ(r.output_size, 0u);
            EXPECT_EQ(r.input_size, r.length);
            if (r.input_size > 0) {
                EXPECT_TRUE(r.has_input) << "the block";
            }
            blocks.push_back(r.input_size);
            continue;
        }
        if (r.op == "string_descriptor") {
            EXPECT_EQ(r.code, dfu::IOCTL_DFU_GET_STRING_DESCRIPTOR);
            ASSERT_TRUE(r.has_input);
            EXPECT_EQ(r.input_size, 1u);
            ASSERT_EQ(r.input.size(), 1u);
            EXPECT_TRUE(r.input[0] == 2 || r.input[0] == 3) << "the product or the serial";
            EXPECT_TRUE(r.has_output);
            EXPECT_EQ(r.output_size, 255u);
            continue;
        }
        if (r.op == "register_removal") {
            EXPECT_EQ(r.code, dfu::IOCTL_DFU_REGISTER_REMOVAL_EVENT);
            EXPECT_TRUE(r.has_input);
            EXPECT_EQ(r.input_size, 4u);
            EXPECT_FALSE(r.has_output);
            EXPECT_EQ(r.output_size, 0u);
            continue;
        }
        auto kind = kinds.find(r.op);
        ASSERT_NE(kind, kinds.end()) << "a request of no known kind";
        const Expected& e = kind->second;
        EXPECT_EQ(r.code, e.code);
        if (e.input) {
            EXPECT_TRUE(r.has_input);
            EXPECT_EQ(r.input_size, e.input->size());
            EXPECT_EQ(r.input, *e.input);
        } else {
            EXPECT_FALSE(r.has_input);
            EXPECT_EQ(r.input_size, 0u);
        }
        EXPECT_EQ(r.has_output, e.output != 0);
        EXPECT_EQ(r.output_size, e.output);
    }
    // Every kind was met: two PIN prompts, an upload of three blocks, a download of three.
    EXPECT_EQ(seen["detach"], 2u);
    EXPECT_EQ(seen["upload"], 3u);
    EXPECT_EQ(blocks, (std::vector<std::uint32_t>{1000, 1000, 200, 0}));
    for (const char* op :
         {"device_descriptor", "functional_descriptor", "interface_descriptor", "getstatus",
          "getstate", "reset", "string_descriptor", "register_removal"}) {
        EXPECT_GT(seen[op], 0u) << op;
    }
    Bytes backup = read_file(temp("b.bak"));
    EXPECT_EQ(backup.size(), 2500u + 16u);
}

// A terminal with bitWillDetach leaves the bus by itself once it has accepted the PIN: it
// gets no host reset then. One without it is reset. Told apart by the requests the
// terminal saw before the first block; after manifestation only a tolerant terminal back
// in dfuIDLE, or one that does not detach by itself, is reset.
TEST_F(WorkerRules, HostResetAfterThePinOnlyWithoutBitWillDetach) {
    struct Case {
        const char* attributes;
        std::size_t resets_before_download;
        std::size_t resets_after;
    } cases[] = {
        {"0x0B", 0, 0},  // will detach, not tolerant
        {"0x0F", 0, 1},  // will detach, tolerant
        {"0x03", 1, 1},  // neither
        {"0x07", 1, 1},  // tolerant only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        // It stays on the bus a while after the PIN, as a real terminal does, and leaves
        // after manifestation well after the host's last poll wait.
        activate(std::string(R"({"road": "driver", "serial": ")") + kSerial +
                 R"(", "product_id": "0x1302", "leave_after_ms": 20000,
                     "dfu": {"attributes": ")" +
                 c.attributes + R"("}})");
        ASSERT_EQ(start(kSerial, make_image(1500)), 0u);
        Status end = finish();
        EXPECT_EQ(end.code, 0);
        EXPECT_EQ(end.phase, PHASE_FINISHED);
        sim::TerminalInfo info;
        ASSERT_TRUE(sim::terminal_info(kSerial, info));
        EXPECT_EQ(info.flash, payload_of(make_image(1500)));
        std::size_t before = 0;
        std::size_t after = 0;
        bool downloading = false;
        for (const auto& request : info.requests) {
            downloading = downloading || request.op == "dnload";
            if (request.op == "reset") {
                ++(downloading ? after : before);
            }
        }
        EXPECT_EQ(before, c.resets_before_download);
        EXPECT_EQ(after, c.resets_after);
    }
}

}  // namespace
}  // namespace pavo::test
