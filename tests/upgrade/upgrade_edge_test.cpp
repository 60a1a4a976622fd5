// The worker's edge cases: block plans, progress, poll waits, manifestation, the PIN step's
// outcomes and faults at every phase.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "interface/library_state.h"
#include "pavo/platform/events.h"
#include "upgrade_fixture.h"

namespace pavo::test {
namespace {

// Drives the firmware-upgrade worker through simulated terminals and checks how each run ends: the
// download block sizes, the progress percentages, the waits the host is asked for, the reset after
// manifestation, the status codes of the PIN step, and faults in every phase. Each test builds a
// scenario with activate or sim::activate_scenario_text, begins a run with start, and blocks in
// finish until the published status is final. Afterwards it inspects the requests the simulated
// terminal recorded, the wait log and the history of statuses. Some tests install a wait hook to
// act at one particular wait, and a hook set by a test replaces the history recorder that activate
// installs.
constexpr const char* kSerial = "ABCD1234EFGH5678";

// Builds one JSON terminal object for the driver road with this file's serial and a 4096-byte
// flash. Any extra members are spliced in after a comma, so extra must be bare "key": value text
// without braces; an empty extra adds nothing.
std::string driver_terminal(const std::string& extra) {
    return std::string(R"({"road": "driver", "serial": ")") + kSerial +
           R"(", "product_id": "0x1302", "flash_size": 4096)" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// Collects the length of every recorded dnload request in order, so a block plan can be compared
// as a whole, including its closing zero-length request.
std::vector<std::uint32_t> dnload_lengths(const std::string& serial) {
    sim::TerminalInfo info;
    EXPECT_TRUE(sim::terminal_info(serial, info));
    std::vector<std::uint32_t> lengths;
    for (const auto& request : info.requests) {
        if (request.op == "dnload") {
            lengths.push_back(request.length);
        }
    }
    return lengths;
}

// Reports whether the terminal logged any request with the given op, for example detach or reset.
bool saw_request(const std::string& serial, const std::string& op) {
    sim::TerminalInfo info;
    EXPECT_TRUE(sim::terminal_info(serial, info));
    return std::any_of(info.requests.begin(), info.requests.end(),
                       [&](const auto& r) { return r.op == op; });
}

// Looks for an exact match in the simulator's wait log. The values compared are the host's actual
// waits, which can differ by one from the poll time the terminal announced.
bool asked_to_wait(std::uint32_t ms) {
    auto log = sim::wait_log();
    return std::any_of(log.begin(), log.end(), [&](const auto& w) { return w.ms == ms; });
}

class Worker : public UpgradeFixture {};

// Each case starts a fresh run on the same serial. The expected lengths show 1024-byte blocks:
// 2500 bytes plan as 1024 + 1024 + 452, then the zero-length request that ends the download.
TEST_F(Worker, BlockPlans) {
    struct Case {
        const char* name;
        std::size_t payload;
        std::vector<std::uint32_t> lengths;
    } cases[] = {
        {"exact multiple: the zero-length request follows the last full block",
         3072,
         {1024, 1024, 1024, 0}},
        {"a short block, then the zero-length request", 2500, {1024, 1024, 452, 0}},
        {"shorter than one block", 300, {300, 0}},
    };
    // activate replaces the whole scenario for each case, so requests logged by an earlier case do
    // not leak into the next case's dnload_lengths.
    for (const Case& c : cases) {
        activate(driver_terminal(R"("mode": "dfu")"));
        ASSERT_EQ(start(kSerial, make_image(c.payload)), 0u) << c.name;
        Status end = finish();
        EXPECT_EQ(end.code, 0) << c.name;
        EXPECT_EQ(dnload_lengths(kSerial), c.lengths) << c.name;
    }
}

// A 10 KiB payload gives ten 1024-byte blocks, so each block should move the percentage by exactly
// ten.
TEST_F(Worker, PercentGrowsByTenthsThenReaches100) {
    activate(driver_terminal(R"("mode": "dfu")"));
    ASSERT_EQ(start(kSerial, make_image(10 * 1024)), 0u);
    finish();
    std::vector<std::int32_t> percents;
    for (const Status& s : history()) {
        // The history keeps a status whenever any of its four fields changes, so the same percent
        // can appear in several entries; consecutive repeats are dropped here.
        if (percents.empty() || percents.back() != s.percent) {
            percents.push_back(s.percent);
        }
    }
    // The final status is read after the worker has ended and may repeat the last history value;
    // std::unique removes that last duplicate.
    percents.push_back(status_now().percent);
    percents.erase(std::unique(percents.begin(), percents.end()), percents.end());
    EXPECT_EQ(percents, (std::vector<std::int32_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
}

// The terminal already starts in DFU mode, so no detach request may be logged and no recorded
// status may show the PIN-entry phase, even with a backup requested.
TEST_F(Worker, TerminalInDfuModeSkipsThePinStep) {
    activate(driver_terminal(R"("mode": "dfu")"));
    ASSERT_EQ(start(kSerial, make_image(2000), temp("b.bak").string()), 0u);
    EXPECT_EQ(finish().code, 0);
    EXPECT_FALSE(saw_request(kSerial, "detach"));
    for (const Status& s : history()) {
        EXPECT_NE(s.phase, PHASE_PIN_ENTRY);
    }
}

// The terminal answers the PIN exchange four times before accepting. Only nonzero codes seen
// during PHASE_PIN_ENTRY are collected, with repeats of the same code folded together, so the
// expected list is the order of distinct notices the caller sees.
TEST_F(Worker, PinEntryPhaseAndNoticesWhileTheTerminalAsks) {
    activate(driver_terminal(
        R"("bcd_device": "0x0203", "pin_replies": ["69 41", "63 C2", "69 41", "90 00"])"));
    ASSERT_EQ(start(kSerial, make_image(2000)), 0u);
    EXPECT_EQ(finish().code, 0);
    std::vector<std::int32_t> notices;
    // A code of 0 in the PIN phase is not a notice, and the same notice published across several
    // waits counts once.
    for (const Status& s : history()) {
        if (s.phase == PHASE_PIN_ENTRY && s.code != 0 &&
            (notices.empty() || notices.back() != s.code)) {
            notices.push_back(s.code);
        }
    }
    EXPECT_EQ(notices, (std::vector<std::int32_t>{PIN_ADJUST_DISPLAY, PIN_WRONG}));
}

TEST_F(Worker, PollWaitsFollowTheTerminal) {
    // 90000 ms announced in dfuMANIFEST means two minutes; in dfuDNBUSY it means 90 s.
    activate(driver_terminal(
        R"("mode": "dfu", "dfu": {"busy_poll_ms": 90000, "manifest_poll_ms": 90000, "attributes": "0x07"})"));
    ASSERT_EQ(start(kSerial, make_image(1000)), 0u);
    EXPECT_EQ(finish().code, 0);
    // The busy poll of 90000 ms is waited as 90001 ms, and the manifestation poll is read as two
    // minutes, so 120001 ms.
    EXPECT_TRUE(asked_to_wait(90001));
    EXPECT_TRUE(asked_to_wait(120001));
}

// In the standard DFU attributes byte, bit 0 allows download, bit 1 upload, bit 2 is manifestation
// tolerance and bit 3 is bitWillDetach. The cases vary bits 2 and 3 and check whether the host
// sends a USB reset at the end.
TEST_F(Worker, ManifestationEndings) {
    struct Case {
        const char* name;
        const char* dfu;
        bool reset_expected;
    } cases[] = {
        {"tolerant terminal back in dfuIDLE gets a reset", R"("attributes": "0x07")", true},
        {"non-tolerant terminal that detaches by itself gets none", R"("attributes": "0x0B")",
         false},
        {"non-tolerant terminal without bitWillDetach gets a reset", R"("attributes": "0x03")",
         true},
    };
    // The reset request is checked per case after each fresh activate, so a reset logged in the
    // previous case cannot satisfy this one.
    for (const Case& c : cases) {
        // A terminal that leaves by itself does so well after the host's last poll wait, as a
        // real one does; leaving during that wait would be a removal (17).
        activate(driver_terminal(
            std::string(R"("mode": "dfu", "leave_after_ms": 20000, "dfu": {)") + c.dfu + "}"));
        ASSERT_EQ(start(kSerial, make_image(1500)), 0u) << c.name;
        EXPECT_EQ(finish().code, 0) << c.name;
        EXPECT_EQ(saw_request(kSerial, "reset"), c.reset_expected) << c.name;
    }
}

// Covers every end a run can reach, each with the code and phase the caller must see. Faults use
// "after" to skip that many matching requests, "times" to repeat, and "action" to choose between
// removing the terminal, a failed request, or a DFU status the terminal reports.
TEST_F(Worker, EndsWithTheRightStatus) {
    struct Case {
        const char* name;
        std::string extra;
        bool backup;
        std::int32_t code;
        std::int32_t phase;
    } cases[] = {
        {"removal during the download",
         R"("mode": "dfu", "faults": [{"op": "dnload", "after": 1, "action": "remove"}])", false,
         HOST_DEVICE_RESET, PHASE_FINISHED},
        {"terminal reports errVERIFY after manifestation", R"("manifest_status": 7)", false,
         DFU_STATUS_ERR_VERIFY, PHASE_FINISHED},
        {"24-hour lock-out", R"("pin_replies": ["64 16"])", false, PIN_LOCKED_24H, PHASE_PIN_ENTRY},
        {"busy terminal", R"("pin_replies": ["69 00"])", false, HOST_DEVICE_BUSY, PHASE_PIN_ENTRY},
        {"older terminal: no PIN phase", R"("bcd_device": "0x0202", "pin_replies": ["64 01"])",
         false, PIN_ABORTED, PHASE_PREPARING},
        {"dfuERROR cleared, then dfuERROR again",
         R"("mode": "dfu",
             "faults": [{"op": "getstate", "times": 2, "action": "status", "status": 3}])",
         false, HOST_UNEXPECTED_STATE, PHASE_FINISHED},
        {"dfuERROR cleared to dfuIDLE goes on",
         R"("mode": "dfu", "faults": [{"op": "getstate", "action": "status", "status": 3}])", false,
         0, PHASE_FINISHED},
        {"the terminal reports an error status for a block",
         R"("mode": "dfu", "faults": [{"op": "dnload", "after": 1, "action": "status", "status": 3}])",
         false, DFU_STATUS_ERR_WRITE, PHASE_FINISHED},
        {"a failed request at block 2",
         R"("mode": "dfu", "faults": [{"op": "dnload", "after": 1, "action": "error"}])", false,
         HOST_ERROR, PHASE_FINISHED},
        {"removal during the upload",
         R"("mode": "dfu", "faults": [{"op": "upload", "after": 1, "action": "remove"}])", true,
         HOST_DEVICE_RESET, PHASE_FINISHED},
        {"removal during manifestation",
         R"("mode": "dfu", "dfu": {"attributes": "0x07"},
             "faults": [{"op": "getstatus", "after": 4, "action": "remove"}])",
         false, HOST_DEVICE_RESET, PHASE_FINISHED},
    };
    // Only two cases ask for a backup, but the file is removed before every case because start
    // refuses a backup path that already exists.
    for (const Case& c : cases) {
        activate(driver_terminal(c.extra));
        // Without this removal, the upload-removal case would fail at start with
        // PAVO_ERROR_FILE_EXISTS if an earlier test or case had left b.bak behind.
        std::filesystem::remove(temp("b.bak"));
        ASSERT_EQ(start(kSerial, make_image(3000), c.backup ? temp("b.bak").string() : ""), 0u)
            << c.name;
        Status end = finish();
        EXPECT_EQ(end.code, c.code) << c.name;
        EXPECT_EQ(end.phase, c.phase) << c.name;
    }
}

// Each case runs twice, once on the driver road and once on a COM terminal. The wait hook is only
// set for the removal case, so the other runs keep the history recorder from activate.
TEST_F(Worker, PinStepEndingsOnBothDialogues) {
    // Every way the PIN step can end, on the maker's driver and over CT-API (COM port),
    // with the statusCode the caller must see. Where the two dialogues read a status word
    // differently, so does the verdict.
    constexpr const char* kComSerial = "1A2B3C4D5E6F7081";
    struct Case {
        const char* name;
        std::string driver;  // extra members of the driver terminal
        std::string com;     // extra members of the COM terminal
        bool remove_during_wait;
        std::int32_t driver_code;
        std::int32_t com_code;
    } cases[] = {
        {"accepted", R"("pin_replies": ["90 00"])", R"("pin_replies": ["90 00"])", false, 0, 0},
        {"failure without retry counter", R"("pin_replies": ["63 00"])",
         R"("pin_replies": ["63 00"])", false, PIN_ERROR, PIN_ERROR},
        {"cancelled on the terminal", R"("pin_replies": ["64 01"])", R"("pin_replies": ["64 01"])",
         false, PIN_ABORTED, PIN_ABORTED},
        {"locked 1 minute", R"("pin_replies": ["64 05"])", R"("pin_replies": ["64 05"])", false,
         PIN_LOCKED_1MIN, PIN_LOCKED_1MIN},
        {"locked 10 minutes", R"("pin_replies": ["64 08"])", R"("pin_replies": ["64 08"])", false,
         PIN_LOCKED_10MIN, PIN_LOCKED_10MIN},
        {"locked 1 hour", R"("pin_replies": ["64 0B"])", R"("pin_replies": ["64 0B"])", false,
         PIN_LOCKED_1H, PIN_LOCKED_1H},
        {"locked 24 hours", R"("pin_replies": ["64 16"])", R"("pin_replies": ["64 16"])", false,
         PIN_LOCKED_24H, PIN_LOCKED_24H},
        {"no input three times", R"("pin_replies": ["64 00", "64 00", "64 00"])",
         R"("pin_replies": ["64 00", "64 00", "64 00"])", false, PIN_TIMEOUT, PIN_TIMEOUT},
        {"busy terminal", R"("pin_replies": ["69 00"])", R"("pin_replies": ["69 00"])", false,
         HOST_DEVICE_BUSY, HOST_DEVICE_BUSY},
        {"removed while the host waits", R"("pin_replies": ["63 C2", "63 C1"])",
         R"("pin_replies": ["63 C2", "63 C1"])", true, HOST_DEVICE_RESET, HOST_DEVICE_RESET},
        {"64 02: accepted by the driver's dialogue, unknown over CT-API",
         R"("pin_replies": ["64 02"])", R"("pin_replies": ["64 02"])", false, 0, HOST_ERROR},
        {"an unlisted word: accepted by the driver's dialogue, unknown over CT-API",
         R"("pin_replies": ["6A 82"])", R"("pin_replies": ["6A 82"])", false, 0, HOST_ERROR},
        {"the exchange itself fails",
         R"("faults": [{"op": "detach", "action": "error", "error": 31}])",
         R"("ct_faults": [{"command": "verify_admin_pin", "action": "fail"}])", false, HOST_ERROR,
         HOST_ERROR},
    };
    for (const Case& c : cases) {
        // The serial is chosen inside the inner loop so the hook below captures the terminal of
        // this pass and not the other road's.
        for (bool over_com : {false, true}) {
            const std::string serial = over_com ? kComSerial : kSerial;
            const std::string label = std::string(c.name) + (over_com ? " (COM)" : " (driver)");
            if (over_com) {
                activate(std::string(R"({"road": "com", "serial": ")") + kComSerial +
                         R"(", "product_id": "0x1302", "com_port": 3, )" + c.com + "}");
            } else {
                activate(driver_terminal(c.driver));
            }
            // The host waits 1000 ms between PIN retries. Removing the terminal at that wait makes
            // the retry find it gone, which must end with HOST_DEVICE_RESET.
            if (c.remove_during_wait) {
                sim::set_wait_hook([serial](const sim::WaitRecord& wait) {
                    if (wait.ms == 1000) {
                        sim::set_terminal_present(serial, false);
                    }
                });
            }
            ASSERT_EQ(start(serial, make_image(2000)), 0u) << label;
            Status end = finish();
            const std::int32_t expected = over_com ? c.com_code : c.driver_code;
            EXPECT_EQ(end.code, expected) << label;
            // A run that ended in the PIN step never reached the transfer.
            EXPECT_EQ(end.phase, expected == 0 ? PHASE_FINISHED : PHASE_PIN_ENTRY) << label;
        }
    }
}

// The upload fails on its third request, after two 1024-byte blocks. The backup must keep exactly
// those 2048 bytes with no DFU suffix, and the run must stop before any download.
TEST_F(Worker, InterruptedBackupKeepsWhatWasReceived) {
    activate(driver_terminal(
        R"("mode": "dfu", "faults": [{"op": "upload", "after": 2, "action": "error"}])"));
    // The flash contents are read before the run so the backup can be compared with what the
    // terminal held before anything was written.
    sim::TerminalInfo before;
    ASSERT_TRUE(sim::terminal_info(kSerial, before));
    ASSERT_EQ(start(kSerial, make_image(3000), temp("b.bak").string()), 0u);
    EXPECT_EQ(finish().code, HOST_ERROR);
    ASSERT_TRUE(std::filesystem::exists(temp("b.bak")));
    Bytes saved = read_file(temp("b.bak"));
    // The message after << documents the expectation itself: 2 × 1024 bytes arrived, and no
    // 16-byte suffix was appended.
    ASSERT_EQ(saved.size(), 2048u) << "two blocks arrived before the failure, no suffix";
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), before.flash.begin()));
    EXPECT_TRUE(dnload_lengths(kSerial).empty()) << "nothing may be downloaded after it";
}

// new_files "discard" makes every file the run creates keep nothing, so the backup limit can be
// reached without writing about 2 GiB, and time_scale 0.001 keeps the simulated waits short.
TEST_F(Worker, AnEndlessUploadStopsAtTheBackupLimit) {
    // A terminal that sends full blocks for ever, a backup on a sink that keeps nothing.
    // A backup may hold 2^31 - 17 bytes (completed, it stays within a signed 32-bit
    // length). Two block sizes pin that number from both sides: 789 divides it, so the
    // backup fills it exactly; 2044 divides 2^31 - 16, one byte more, which is refused.
    struct Case {
        std::uint32_t block;
        std::int64_t blocks_written;
    } cases[] = {
        {789, 2721779},   // 2721779 * 789 = 2147483631, the limit itself
        {2044, 1050627},  // the 1050628th block would make 2147483632
    };
    for (const Case& c : cases) {
        std::string error;
        ASSERT_TRUE(sim::activate_scenario_text(
            std::string(
                R"({"format": 1, "time_scale": 0.001, "new_files": "discard", "terminals": [
                {"road": "driver", "serial": ")") +
                kSerial + R"(", "mode": "dfu", "endless_upload": true, "dfu": {"transfer_size": )" +
                std::to_string(c.block) + "}}]}",
            &error))
            << error;
        ASSERT_EQ(start(kSerial, make_image(3000), temp("b.bak").string()), 0u) << c.block;
        Status end = finish();
        EXPECT_EQ(end.code, HOST_ERROR) << c.block;
        EXPECT_EQ(end.phase, PHASE_FINISHED) << c.block;
        // uploaded counts only the stored blocks. For the 2044-byte case that is 1050627 × 2044 =
        // 2147481588, because the refused block is requested but never counted.
        EXPECT_EQ(end.uploaded, c.blocks_written * c.block) << c.block;
        sim::TerminalInfo info;
        ASSERT_TRUE(sim::terminal_info(kSerial, info));
        // Counted, not read from the log: the log keeps only the latest requests.
        EXPECT_EQ(info.request_counts["upload"], static_cast<std::uint64_t>(c.blocks_written + 1))
            << c.block << ": the block past the limit is the last one asked for";
        EXPECT_TRUE(dnload_lengths(kSerial).empty()) << "nothing may be downloaded after it";
    }
}

// RLIMIT_FSIZE stands in for the full disk. The first case allows 2500 bytes, so the third
// 1024-byte block is only partly written. The second allows 4096, so all four blocks fit and only
// the suffix is refused.
TEST_F(Worker, AFullDiskEndsTheRunWithAHostError) {
    // The PC refuses to let the backup grow past a size (as a full disk does): during the
    // upload, or when the suffix is appended. Either way the run ends with an error, the
    // backup keeps what was written and no suffix, and nothing is downloaded.
    struct Case {
        const char* name;
        rlim_t file_limit;
        std::int32_t uploaded;
    } cases[] = {
        {"full during the third block", 2500, 2048},
        {"full when the suffix is appended", 4096, 4096},
    };
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with an error instead of the default
    // action that would end the test process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // The limit is taken from the saved value for each case and lowered only around start and
    // finish.
    for (const Case& c : cases) {
        activate(driver_terminal(R"("mode": "dfu")"));
        std::filesystem::remove(temp("b.bak"));
        sim::TerminalInfo old_flash;
        ASSERT_TRUE(sim::terminal_info(kSerial, old_flash));
        rlimit limited = before;
        limited.rlim_cur = c.file_limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        ASSERT_EQ(start(kSerial, make_image(3000), temp("b.bak").string()), 0u) << c.name;
        Status end = finish();
        // The limit is restored right after the run so that reading the backup and the next case's
        // setup are not limited.
        setrlimit(RLIMIT_FSIZE, &before);
        EXPECT_EQ(end.code, HOST_ERROR) << c.name;
        EXPECT_EQ(end.phase, PHASE_FINISHED) << c.name;
        EXPECT_EQ(end.uploaded, c.uploaded) << c.name;
        Bytes saved = read_file(temp("b.bak"));
        // The file holds exactly as many bytes as the limit allowed: 2500 for a partly written
        // third block, although uploaded reports 2048, and 4096 with no suffix in the second case.
        EXPECT_EQ(saved.size(), static_cast<std::size_t>(c.file_limit)) << c.name;
        EXPECT_TRUE(std::equal(saved.begin(), saved.end(), old_flash.flash.begin())) << c.name;
        EXPECT_TRUE(dnload_lengths(kSerial).empty()) << c.name;
    }
    sigaction(SIGXFSZ, &previous, nullptr);
}

// Driver-road variant of the removal case above: the terminal vanishes at the 1000 ms wait between
// PIN retries.
TEST_F(Worker, RemovalDuringThePinDialogue) {
    activate(driver_terminal(R"("pin_replies": ["63 C2", "63 C1"])"));
    sim::set_wait_hook([](const sim::WaitRecord& wait) {
        if (wait.ms == 1000) {
            sim::set_terminal_present(kSerial, false);
        }
    });
    ASSERT_EQ(start(kSerial, make_image(1000)), 0u);
    EXPECT_EQ(finish().code, HOST_DEVICE_RESET);
}

// The terminal accepts the PIN but its DFU arrival is set 100000000 ms away, so it never
// reappears. The run must end in PHASE_PREPARING with HOST_ERROR after exactly three searches.
TEST_F(Worker, AnUnrelatedArrivalMakesTheAttemptsSearchAtOnce) {
    // The terminal accepts the PIN, leaves the bus and never comes back; another device
    // arrives meanwhile. Each of the three attempts then starts with the arrival already
    // signalled, so none of them waits its 60 s.
    activate(driver_terminal(R"("dfu_arrival_after_ms": 100000000)") + "," +
             R"({"road": "driver", "serial": "OTHER00000000001", "present": false})");
    int attempts = 0;
    bool all_signalled = true;
    sim::set_wait_hook([&](const sim::WaitRecord& wait) {
        if (wait.ms == 1000 + 5000) {  // the wait for the terminal to leave the bus
            sim::set_terminal_present("OTHER00000000001", true);
        }
        // A 60000 ms wait marks the start of one search attempt. At that moment the library's
        // arrival event must already be set by the other device's arrival.
        if (wait.ms == 60000) {
            ++attempts;
            all_signalled = all_signalled && platform::event_is_set(library::arrival_event());
        }
    });
    ASSERT_EQ(start(kSerial, make_image(1000)), 0u);
    Status end = finish();
    EXPECT_EQ(end.code, HOST_ERROR);
    EXPECT_EQ(end.phase, PHASE_PREPARING);
    EXPECT_EQ(attempts, 3);
    EXPECT_TRUE(all_signalled);
}

}  // namespace
}  // namespace pavo::test

namespace pavo::test {
namespace {

// Tests what PavoDeviceFirmwareUpgrade checks before it hands a run to the worker: refusals must
// leave no file behind and no handle open.
class Start : public UpgradeFixture {};

// Each refusal happens during start itself. The open-handle count compared before and after shows
// that start releases everything it opened along the way.
TEST_F(Start, RefusesTerminalsTheWorkerCouldNotServe) {
    struct Case {
        const char* name;
        std::string dfu;
        bool backup;
        std::uint32_t expected;
    } cases[] = {
        {"no transfer size: the block plan would divide by zero", R"("transfer_size": 0)", false,
         UPG_E_DESCRIPTOR},
        {"blocks larger than the upload buffer, with a backup", R"("transfer_size": 4096)", true,
         UPG_E_DESCRIPTOR},
        {"download not allowed", R"("attributes": "0x0A")", false, UPG_E_NO_DOWNLOAD},
        {"upload not allowed, with a backup", R"("attributes": "0x09")", true, UPG_E_NO_UPLOAD},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(temp("b.bak"));
        activate(driver_terminal(R"("mode": "dfu", "dfu": {)" + c.dfu + "}"));
        // Taken after activate, so the notification registrations that activate opens are already
        // included in the baseline.
        const std::size_t open_before = platform::open_handle_count();
        EXPECT_EQ(start(kSerial, make_image(3000), c.backup ? temp("b.bak").string() : ""),
                  c.expected)
            << c.name;
        EXPECT_FALSE(std::filesystem::exists(temp("b.bak"))) << c.name << ": no file is made";
        EXPECT_EQ(platform::open_handle_count(), open_before) << c.name << ": nothing stays open";
    }
}

// The existing file is written before start, and its 19 bytes must survive unchanged after start
// returns PAVO_ERROR_FILE_EXISTS.
TEST_F(Start, NeverOverwritesAnExistingBackupFile) {
    activate(driver_terminal(R"("mode": "dfu")"));
    const std::size_t open_before = platform::open_handle_count();
    {
        std::ofstream existing(temp("b.bak"));
        existing << "the user's own file";
    }
    EXPECT_EQ(start(kSerial, make_image(3000), temp("b.bak").string()), PAVO_ERROR_FILE_EXISTS);
    // 19 is the length of the text written above, so any truncation or overwrite by start would
    // change it.
    EXPECT_EQ(read_file(temp("b.bak")).size(), 19u);
    EXPECT_EQ(platform::open_handle_count(), open_before);
}

// make_image(0) yields only the 16-byte suffix.
TEST_F(Start, AnImageWithoutPayloadNeverReachesTheTerminal) {
    // A suffix alone: refused as too short before any search, so the terminal is never
    // taken through the PIN detach into DFU mode for an empty download.
    activate(driver_terminal(R"("pin_replies": ["90 00"])"));
    // Clearing the log first means an empty request list afterwards proves start sent nothing, and
    // in_dfu false shows no detach took place.
    sim::clear_requests(kSerial);
    const std::size_t open_before = platform::open_handle_count();
    EXPECT_EQ(start(kSerial, make_image(0), temp("b.bak").string()), 1006u);
    sim::TerminalInfo info;
    ASSERT_TRUE(sim::terminal_info(kSerial, info));
    EXPECT_TRUE(info.requests.empty());
    EXPECT_FALSE(info.in_dfu);
    EXPECT_FALSE(std::filesystem::exists(temp("b.bak")));
    EXPECT_EQ(platform::open_handle_count(), open_before);
}

// Asks GetDFUAttributes for three serials. The first terminal reports 0x0F and the second, which
// has its own descriptor, reports 0x0B. A lowercase serial still finds the second terminal, while
// a serial that is not attached returns UPG_E_CONNECT.
TEST_F(Start, DfuAttributesOnlyForTheTerminalAsked) {
    // Two card terminals with different attributes, and a serial that is not attached.
    activate(R"({"road": "com", "serial": "1A2B3C4D5E6F7081", "com_port": 3},
                {"road": "com", "serial": "1A2B3C4D5E6F7082", "com_port": 4,
                 "descriptor_run": "09 21 0B 10 27 00 04 10 01"})");
    struct Case {
        const char* serial;
        std::uint32_t result;
        std::uint32_t attributes;
    } cases[] = {
        {"1A2B3C4D5E6F7081", UPG_OK, 0x0F},
        {"1a2b3c4d5e6f7082", UPG_OK, 0x0B},
        {"1A2B3C4D5E6F7083", UPG_E_CONNECT, 0xEEEE},
    };
    for (const Case& c : cases) {
        // 0xEEEE is preset before each call, so the third case shows the output is left untouched
        // when the terminal is not found.
        std::uint32_t attributes = 0xEEEE;
        EXPECT_EQ(GetDFUAttributes(c.serial, 16, &attributes), c.result) << c.serial;
        EXPECT_EQ(attributes, c.attributes) << c.serial;
    }
}

// While the first worker is held inside its run, a start for a second terminal must return
// UPG_E_HOST without opening a handle, creating the backup file or sending a request. The first
// run must then finish normally.
TEST_F(Start, ASecondDownloadIsRefusedWhileOneRuns) {
    constexpr const char* kOther = "ABCD1234EFGH9999";
    activate(driver_terminal(R"("mode": "dfu")") + "," +
             R"({"road": "driver", "serial": "ABCD1234EFGH9999", "mode": "dfu",
                 "flash_size": 4096})");
    // The first worker holds at its first wait until the second start has been answered.
    std::promise<void> second_answered;
    std::shared_future<void> answered = second_answered.get_future().share();
    // (The start's own waits run on this thread, the removal watcher's wait has no end.)
    const std::thread::id caller = std::this_thread::get_id();
    // The hook blocks only the worker's finite waits, so the first run pauses at its first wait
    // until the promise is set below.
    sim::set_wait_hook([answered, caller](const sim::WaitRecord& wait) {
        if (std::this_thread::get_id() != caller && wait.ms != platform::kInfinite) {
            answered.wait();
        }
    });
    const Bytes image = make_image(3000);
    ASSERT_EQ(start(kSerial, image), 0u);

    Bytes other_image = make_image(2000);
    PpuMember other{};
    other.kind = PPU_KIND_FILE;
    other.data = other_image.data();
    other.size = static_cast<std::uint32_t>(other_image.size());
    sim::clear_requests(kOther);
    const std::size_t open_before = platform::open_handle_count();
    // The serial constant is exactly 16 characters and is passed as is, so this bypasses the
    // fixture's copy into a zero-filled buffer.
    EXPECT_EQ(PavoDeviceFirmwareUpgrade(kOther, 16, &other, temp("other.bak").c_str()), UPG_E_HOST);
    EXPECT_EQ(platform::open_handle_count(), open_before) << "nothing opened";
    EXPECT_FALSE(std::filesystem::exists(temp("other.bak"))) << "no backup file made";
    sim::TerminalInfo second;
    ASSERT_TRUE(sim::terminal_info(kOther, second));
    EXPECT_TRUE(second.requests.empty()) << "the second terminal was never touched";
    // Releasing the worker only after every check on the second terminal ensures those checks ran
    // while the first run was still active.
    second_answered.set_value();

    Status end = finish();
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.phase, PHASE_FINISHED);
    sim::TerminalInfo first;
    ASSERT_TRUE(sim::terminal_info(kSerial, first));
    EXPECT_EQ(first.received, payload_of(image));
    ASSERT_TRUE(sim::terminal_info(kOther, second));
    EXPECT_TRUE(second.received.empty());
    EXPECT_TRUE(second.in_dfu) << "still as it was";
}

// The hook pauses the worker at its first wait after the status becomes final, and the exchange
// makes that happen only once. The test can therefore start the next image while the first worker
// has not yet let go, and that start must return 0.
TEST_F(Start, TheNextDownloadWaitsForAWorkerThatIsLettingGo) {
    // The caller may start the next image as soon as the status says the run is over. The
    // worker may then still be releasing the terminal (here: its last removal check); the
    // start waits for that instead of refusing.
    activate(driver_terminal(
        R"("mode": "dfu", "faults": [{"op": "dnload", "after": 1, "action": "error"}])"));
    std::promise<void> final_published;
    std::promise<void> go_on;
    std::shared_future<void> released = go_on.get_future().share();
    // The flag lives on the heap and is shared by copies of the hook, so only one wait, across all
    // copies and threads, ever blocks.
    auto held = std::make_shared<std::atomic<bool>>(false);
    sim::set_wait_hook([&final_published, released, held](const sim::WaitRecord&) {
        Status now = status_now();
        // Any wait that begins after the status is final is held, whatever its length, because the
        // hook ignores the WaitRecord.
        if (PAVO_STATUS_IS_FINAL(now.phase, now.code) && !held->exchange(true)) {
            final_published.set_value();
            released.wait();
        }
    });
    ASSERT_EQ(start(kSerial, make_image(3000)), 0u);
    // Blocks the test until the worker is parked, so the check and the next start below happen
    // while that worker is still inside its wait.
    final_published.get_future().wait();
    EXPECT_EQ(status_now().code, HOST_ERROR);
    go_on.set_value();
    Bytes next = make_image(1000);
    PpuMember member{};
    member.kind = PPU_KIND_FILE;
    member.data = next.data();
    member.size = static_cast<std::uint32_t>(next.size());
    // A backup of nullptr asks for no backup file. The image must stay alive until the call
    // returns, and next outlives finish.
    EXPECT_EQ(PavoDeviceFirmwareUpgrade(kSerial, 16, &member, nullptr), 0u);
    Status end = finish();
    EXPECT_EQ(end.phase, PHASE_FINISHED);
}

// The scenario is activated directly, so no notification registrations are made and no status
// history is recorded.
TEST_F(Start, WinUsbTerminalThatNeedsAResetWithoutOne) {
    // A PC that cannot reset a WinUSB device: the tolerant terminal back in dfuIDLE after
    // manifestation cannot be restarted, and the run says so.
    std::string error;
    ASSERT_TRUE(sim::activate_scenario_text(
        R"({"format": 1, "time_scale": 0.001, "winusb_reset": false, "terminals": [
            {"road": "winusb", "serial": "WINUSB0000000003", "mode": "dfu",
             "dfu": {"attributes": "0x07"}}]})",
        &error))
        << error;
    ASSERT_EQ(start("WINUSB0000000003", make_image(3000)), 0u);
    Status end = finish();
    EXPECT_EQ(end.code, HOST_ERROR);
    EXPECT_EQ(end.phase, PHASE_FINISHED);
}

}  // namespace
}  // namespace pavo::test
