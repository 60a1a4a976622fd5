#include "schedule_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "PavoDFUUpgrade.h"
#include "dfu/dfu_file.h"
#include "dfu/upgrade.h"
#include "interface/library_state.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/notifications.h"
#include "pavo/sim/ct.h"
#include "pavo/sim/sim.h"
#include "wizard_run.h"

namespace pavo::schedule {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Status {
    std::int32_t uploaded = 0;
    std::int32_t percent = 0;
    std::int32_t phase = 0;
    std::int32_t code = 0;
};

Status status_now() {
    Status s;
    GetUpgradeStatus(&s.uploaded, &s.percent, &s.phase, &s.code);
    return s;
}

bool is_final(const Status& s) {
    return PAVO_STATUS_IS_FINAL(s.phase, s.code);
}

void forward(void*, std::uint32_t event_type, const PavoDeviceBroadcastHeader* data) {
    ConfigurationChange(event_type, data);
}

// A DFU file: a legacy header, a pattern, and a suffix for the VELT 510 vita.
Bytes make_image(std::uint32_t payload) {
    Bytes image(payload + 16);
    for (std::uint32_t i = 0; i < payload; ++i) {
        image[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xFF);
    }
    image[0] = 0x05;
    image[1] = image[2] = image[3] = 0;
    const std::uint8_t fields[12] = {0x01, 0x05, 0x02, 0x13, 0x3A, 0x2F,
                                     0x10, 0x01, 'U',  'F',  'D',  16};
    std::copy(std::begin(fields), std::end(fields), image.begin() + payload);
    std::uint32_t crc = dfu::crc_update(dfu::kCrcPreset, image.data(), payload + 12);
    for (int i = 0; i < 4; ++i) {
        image[payload + 12 + static_cast<std::uint32_t>(i)] =
            static_cast<std::uint8_t>(crc >> (8 * i));
    }
    return image;
}

// Samples of GetUpgradeStatus in the order they were taken: at every wait the worker
// begins, and from a thread that polls while the run goes on.
class Sampler {
  public:
    void take() {
        std::lock_guard lock(mutex_);
        samples_.push_back(status_now());
    }
    // From now on every wait is sampled too. Before that (the start's own handshake) the
    // status still holds the last run's values.
    void start() {
        sampling_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                take();
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    // At this time scale the host's waits for the worker's start, the terminal's arrival
    // and its restart last well under a millisecond, less than a loaded machine may take
    // to run the simulated terminal's own (even shorter) delays. Those waits, and only
    // those, get a pause of real time first, so that the order of events is the one the
    // platform times give.
    void install(const Clock& clock) {
        sim::set_wait_hook([this, clock](const sim::WaitRecord& wait) {
            if (wait.ms == 10000) {
                std::this_thread::sleep_for(clock.pause / 2);
            } else if (wait.ms == 60000 || wait.ms == 600000) {
                std::this_thread::sleep_for(clock.pause);
            }
            if (sampling_) {
                take();
            }
        });
    }
    void stop() {
        sim::set_wait_hook({});
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    ~Sampler() { stop(); }
    const std::vector<Status>& samples() const { return samples_; }

  private:
    std::mutex mutex_;
    std::vector<Status> samples_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> sampling_{false};
    std::thread thread_;
};

Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint64_t count_requests(const sim::TerminalInfo& info, const std::string& op) {
    const auto it = info.request_counts.find(op);
    return it == info.request_counts.end() ? 0 : it->second;
}

bool fired(const UsbFault& f, const sim::TerminalInfo& info) {
    return count_requests(info, f.op) > f.after;
}

// What the PIN dialogue ends with for these replies: 0 accepted, else the status published.
// The card-terminal dialogue counts 64 02 as a failure, the maker's driver as accepted.
std::int32_t pin_outcome(const std::vector<std::string>& words, bool card_terminal) {
    std::uint32_t entry_timeouts = 0;
    for (const std::string& w : words) {
        if (w == "90 00" || (w == "64 02" && !card_terminal)) {
            return 0;
        }
        if (w == "64 02") {
            return HOST_ERROR;
        }
        if (w == "63 00") {
            return PIN_ERROR;
        }
        if (w == "64 01") {
            return PIN_ABORTED;
        }
        if (w == "64 03") {
            return PIN_LOCKED_1MIN;
        }
        if (w == "64 08") {
            return PIN_LOCKED_10MIN;
        }
        if (w == "64 10") {
            return PIN_LOCKED_1H;
        }
        if (w == "64 20") {
            return PIN_LOCKED_24H;
        }
        if (w == "69 00") {
            return HOST_DEVICE_BUSY;
        }
        if (w == "64 00" && ++entry_timeouts >= 3) {
            return PIN_TIMEOUT;
        }
    }
    return 0;  // once the replies are used up the terminal answers 90 00
}

std::uint32_t blocks_of(const Schedule& s) {
    if (s.transfer_size == 0) {
        return 0;  // refused at the start
    }
    const std::uint32_t payload = sent_payload(s);
    return payload / s.transfer_size + (payload % s.transfer_size != 0 ? 1 : 0);
}

bool face_is_winusb(const Schedule& s) {
    return s.road == "winusb" || (is_card_terminal_road(s) && s.dfu_road == "winusb");
}

// The one status a run without faults may end with, from the rules' limits.
std::set<std::int32_t> clean_outcome(const Schedule& s) {
    const bool tolerant = (s.attributes & 0x04) != 0;
    const bool will_detach = (s.attributes & 0x08) != 0;
    if (!s.start_in_dfu) {
        if (std::int32_t pin = pin_outcome(s.pin_replies, is_card_terminal_road(s)); pin != 0) {
            return {pin};
        }
        if (s.dfu_arrival_after_ms >= 1000000000) {
            return {HOST_ERROR};  // never back in DFU mode
        }
    }
    if (s.backup && s.flash_size < 226) {
        return {HOST_ERROR};  // a read-back too short to carry the version word gets no suffix
    }
    std::uint64_t busy_wait = s.busy_poll_ms == 0 ? 1 : std::uint64_t{s.busy_poll_ms} + 1;
    if (std::uint64_t{blocks_of(s)} * s.busy_polls * busy_wait > 3600000) {
        return {HOST_TIMEOUT};
    }
    std::uint64_t manifest_wait =
        s.manifest_poll_ms == 0 ? 1
                                : (s.manifest_poll_ms == 90000 ? 120000 : s.manifest_poll_ms) + 1;
    if (tolerant && manifest_wait > 1800000) {
        return {HOST_TIMEOUT};
    }
    if (!tolerant && s.manifest_poll_ms >= 900000) {
        // The host's capped wait ends before the terminal's manifestation; whether the
        // terminal is back before the restart wait ends is a matter of the clock.
        std::set<std::int32_t> either = {0, HOST_ERROR};
        if (s.manifest_status != 0) {
            either.insert(static_cast<std::int32_t>(s.manifest_status));
        }
        return either;
    }
    if (face_is_winusb(s) && !s.winusb_reset && (tolerant || !will_detach)) {
        return {HOST_ERROR};  // the terminal needs a reset the PC cannot give
    }
    if (s.manifest_status != 0) {
        if (s.restart_after_ms >= 600000) {
            return {0, static_cast<std::int32_t>(s.manifest_status)};  // not back in time
        }
        return {static_cast<std::int32_t>(s.manifest_status)};
    }
    return {0};
}

bool refused_by_start(const Schedule& s) {
    return s.transfer_size == 0 || (s.attributes & 0x01) == 0 ||
           (s.backup && ((s.attributes & 0x02) == 0 || s.transfer_size > 2048));
}

std::string describe(const Status& st) {
    return "(uploaded " + std::to_string(st.uploaded) + ", percent " + std::to_string(st.percent) +
           ", phase " + std::to_string(st.phase) + ", status " + std::to_string(st.code) + ")";
}

bool phase_may_follow(std::int32_t from, std::int32_t to) {
    static const std::set<std::pair<std::int32_t, std::int32_t>> allowed = {
        {0, 4}, {0, 2}, {0, 1}, {0, 3}, {4, 0}, {2, 1}, {2, 3}, {1, 3}};
    return from == to || allowed.count({from, to}) != 0;
}

void check_samples(const std::vector<Status>& samples, std::vector<std::string>& out) {
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const Status& a = samples[i - 1];
        const Status& b = samples[i];
        if (!phase_may_follow(a.phase, b.phase)) {
            out.push_back("phase went from " + describe(a) + " to " + describe(b));
            return;
        }
        if (a.phase == b.phase && (b.uploaded < a.uploaded || b.percent < a.percent)) {
            out.push_back("GetUpgradeStatus went backwards: " + describe(a) + " then " +
                          describe(b));
            return;
        }
        if (b.percent > 100 || b.percent < 0 || b.uploaded < 0) {
            out.push_back("GetUpgradeStatus out of range: " + describe(b));
            return;
        }
    }
}

bool has_valid_suffix(const Bytes& file) {
    if (file.size() < 16) {
        return false;
    }
    const std::uint8_t* suffix = file.data() + file.size() - 16;
    const std::uint32_t crc = dfu::crc_update(dfu::kCrcPreset, file.data(), file.size() - 4);
    const std::uint32_t stored = std::uint32_t{suffix[12]} | std::uint32_t{suffix[13]} << 8 |
                                 std::uint32_t{suffix[14]} << 16 | std::uint32_t{suffix[15]} << 24;
    return suffix[8] == 'U' && suffix[9] == 'F' && suffix[10] == 'D' && suffix[11] == 16 &&
           suffix[2] == 0x02 && suffix[3] == 0x13 && crc == stored;
}

bool is_prefix(const Bytes& part, const Bytes& whole, std::size_t length) {
    return length <= part.size() && length <= whole.size() &&
           std::equal(part.begin(), part.begin() + static_cast<long>(length), whole.begin());
}

// A backup is complete - its read-back followed by its suffix (naming the application
// product) - or a part of the old flash without a suffix. Complete means the whole old
// flash, or the part before an empty upload answer: by DFU 1.1 a frame shorter than the
// block (an empty one too) ends the upload, so the host cannot tell a terminal that sends
// one early from one whose firmware ends there, and the backup it ends gets its suffix.
void check_backup(const Schedule& s, const std::filesystem::path& path, const Bytes& old_flash,
                  std::uint32_t start_result, bool reached_download, std::int32_t code,
                  bool removed_when_empty, std::vector<std::string>& out) {
    if (!s.backup) {
        return;
    }
    if (!std::filesystem::exists(path)) {
        // The wizard removes the empty backup file of a failed run.
        if (start_result == 0 && !(removed_when_empty && code != 0)) {
            out.push_back("the backup file is missing after a started run");
        }
        return;
    }
    Bytes file = read_bytes(path);
    bool part = is_prefix(file, old_flash, file.size());
    bool complete = false;
    bool ended_early = false;
    if (has_valid_suffix(file) && is_prefix(file, old_flash, file.size() - 16)) {
        complete = file.size() - 16 == old_flash.size();
        const bool empty_answer =
            std::any_of(s.faults.begin(), s.faults.end(),
                        [](const UsbFault& f) { return f.op == "upload" && f.action == "empty"; });
        // An upload answer comes per block, so the early end lies on a block's edge.
        const std::size_t read_back = file.size() - 16;
        ended_early =
            !complete && empty_answer && s.transfer_size != 0 && read_back % s.transfer_size == 0;
    }
    if (!part && !complete && !ended_early) {
        out.push_back("the backup file (" + std::to_string(file.size()) +
                      " bytes) is neither the old flash (" + std::to_string(old_flash.size()) +
                      " bytes) with its suffix, nor the flash up to an empty upload answer with "
                      "its suffix, nor a part of the flash without one");
    }
    if (start_result != 0 && !file.empty()) {
        out.push_back("a refused start left a backup file that is not empty");
    }
    if ((reached_download || (start_result == 0 && code == 0)) && !complete && !ended_early) {
        out.push_back("the download began or the run succeeded, but the backup is incomplete");
    }
}

// Whether a fault fired on a request the wizard's read-back of the versions also makes
// (the search, the descriptors, the card-terminal commands): the wizard may then not be
// able to tell what the terminal runs.
bool readback_fault(const Schedule& s, const sim::TerminalInfo& after) {
    if (!s.ct_faults.empty()) {
        return true;
    }
    static const std::set<std::string> transfer_ops = {
        "dnload", "upload", "getstatus", "getstate", "clrstatus", "reset", "abort"};
    return std::any_of(s.faults.begin(), s.faults.end(), [&](const UsbFault& f) {
        return transfer_ops.count(f.op) == 0 && fired(f, after);
    });
}

// The wizard's verdict against the library's final status and the terminal's final state.
void check_wizard_verdict(const Schedule& s, const WizardVerdict& v, const Status& end,
                          bool runs_image, const sim::TerminalInfo& after,
                          std::vector<std::string>& out) {
    const std::string said = " (it said \"" + v.message + "\")";
    if (v.verified && !(v.started && end.code == 0 && end.phase == PHASE_FINISHED && runs_image)) {
        out.push_back("the wizard says verified, but " +
                      (!v.started    ? std::string("no run started")
                       : !runs_image ? std::string("the terminal does not run the new image")
                                     : "the library ended with " + describe(end)));
    }
    if (v.started && end.code == 0 && runs_image && !v.verified && !readback_fault(s, after)) {
        out.push_back(
            "the terminal runs the new image and the library reports success, but the "
            "wizard does not say verified" +
            said);
    }
    if (v.started && end.code != 0) {
        const std::string text = end.code <= 27 ? status_text(end.code) : std::string();
        if (!text.empty() && std::find(v.boxes.begin(), v.boxes.end(), text) == v.boxes.end()) {
            out.push_back("status " + std::to_string(end.code) +
                          " ended the run, but the wizard "
                          "never showed its text \"" +
                          text + "\"");
        }
        if (v.message.rfind(run_failed_text(), 0) != 0) {
            out.push_back("status " + std::to_string(end.code) +
                          " ended the run, but the main message is not the failure text" + said);
        }
    }
    if (!v.verified) {
        // Without a run the console tells why itself (terminal not attached, package refused).
        if (v.started && (v.message.empty() || v.message.rfind(run_succeeded_text(), 0) == 0)) {
            out.push_back("the run is not verified, but the wizard tells no failure" + said);
        }
        if (v.exit_code == 0) {
            out.push_back("the run is not verified, but the console would exit with 0");
        }
        if (v.started && v.exit_code != 1) {
            out.push_back("a started run that is not verified, but the console would exit with " +
                          std::to_string(v.exit_code));
        }
    } else if (v.exit_code != 0) {
        out.push_back("the wizard says verified, but the console would exit with " +
                      std::to_string(v.exit_code));
    }
}

}  // namespace

RunOutcome run_schedule(const Schedule& scheduled, const Clock& clock) {
    // What the library got: the wizard offers no backup for a terminal that cannot upload,
    // or whose abilities it could not read (it shows no backup page), so the run goes
    // without one (set once the wizard has played).
    Schedule s = scheduled;
    RunOutcome out;
    auto fail = [&out](const std::string& text) { out.violations.push_back(text); };
    std::string error;
    if (!sim::activate_scenario_text(
            scenario_json(s, clock.time_scale,
                          static_cast<std::uint32_t>(clock.self_detach_floor.count())),
            &error)) {
        fail("the simulator refused the scenario: " + error);
        return out;
    }
    library::library_attach();
    // The wizard hands the library the notices it receives itself.
    std::vector<platform::Handle> registrations;
    for (std::string_view guid :
         {platform::kMakerInterfaceClass, platform::kSmartCardReaderInterfaceClass,
          platform::kUsbDeviceInterfaceClass}) {
        platform::Handle registration = platform::kNoHandle;
        if (!s.wizard &&
            platform::register_device_notifications(guid, forward, nullptr, registration) == 0) {
            registrations.push_back(registration);
        }
    }
    sim::TerminalInfo before;
    sim::terminal_info(kSerial, before);
    char pattern[] = "/tmp/pavo-schedule-XXXXXX";
    std::filesystem::path dir = mkdtemp(pattern);
    std::filesystem::path backup = dir / "backup.dfu";

    Bytes image = s.wizard ? make_wizard_image(s) : make_image(s.payload);
    Sampler sampler;
    sampler.install(clock);
    WizardVerdict verdict;
    bool ended = true;
    if (s.wizard) {
        verdict = run_wizard(s, image, dir, backup, clock.time_scale, [&] { sampler.start(); });
        s.backup = verdict.backup_named;
        out.start_result = verdict.started             ? 0
                           : verdict.start_result != 0 ? verdict.start_result
                                                       : kNoRunStarted;
        out.wizard = verdict.started ? (verdict.verified ? "verified" : "not verified")
                                     : "no run: " + verdict.stopped_before_run;
        out.wizard += "; main message \"" + verdict.message + "\"";
        if (!verdict.boxes.empty()) {
            out.wizard += "; last box \"" + verdict.boxes.back() + "\"";
        }
        ended = !verdict.started || is_final(status_now());
    } else {
        PpuMember member{};
        member.kind = PPU_KIND_FILE;
        member.data = image.data();
        member.size = static_cast<std::uint32_t>(image.size());
        char serial[17] = {};
        std::string(kSerial).copy(serial, 16);
        out.start_result =
            PavoDeviceFirmwareUpgrade(serial, 16, &member, s.backup ? backup.c_str() : nullptr);
        if (out.start_result == 0) {
            sampler.start();
            // A guard against a run that never ends, not a measure of speed: the longest run
            // the rules allow takes well under a second at this time scale.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!is_final(status_now()) && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ended = is_final(status_now());
        }
    }
    bool workers_ended = dfu::wait_for_workers(std::chrono::seconds(30));
    sampler.stop();
    Status end = status_now();
    out.phase = end.phase;
    out.code = end.code;
    out.virtual_ms = sim::wait_totals().ms;
    sim::TerminalInfo after;
    sim::terminal_info(kSerial, after);
    for (const sim::RequestInfo& r : after.requests) {
        out.requests += (out.requests.empty() ? "" : " ") + r.op;
    }
    for (platform::Handle registration : registrations) {
        platform::close_handle(registration);
    }
    library::library_detach();

    if (!ended) {
        fail("the run reached no final status " + describe(end));
    }
    if (!workers_ended) {
        fail("a worker thread still runs");
    }
    if (std::size_t open = platform::open_handle_count(); open != 0) {
        fail(std::to_string(open) + " handle(s) left open");
    }
    if (std::size_t channels = sim::ct_open_channels(); channels != 0) {
        fail(std::to_string(channels) + " CT-API channel(s) left open");
    }
    // Detach and PIN, three arrival attempts, both poll sums with one capped wait past
    // each, the restart, and the one-second checks.
    const std::uint64_t bound = 10000 + s.detach_timeout_ms + 5000 + 3 * 60000 +
                                (s.pin_replies.size() + 3) * 1000 + 3600000 + 900000 + 1800000 +
                                900000 + 600000 + 10 * 1000;
    if (out.virtual_ms > bound) {
        fail("the run asked for " + std::to_string(out.virtual_ms) +
             " ms of waits, more than the rules allow (" + std::to_string(bound) + ")");
    }

    Bytes payload(image.begin(), image.end() - 16);
    bool any_fault = !s.ct_faults.empty();
    std::set<std::int32_t> allowed = clean_outcome(s);
    for (const UsbFault& f : s.faults) {
        if (!fired(f, after)) {
            continue;
        }
        any_fault = true;
        if (f.action == "status") {
            allowed.insert(static_cast<std::int32_t>(f.status));
        }
        if (f.action == "stall") {
            allowed.insert(15);
        }
        // A terminal put into dfuERROR, or a detach refused, is no longer in appIDLE.
        if (f.op == "getstate" || f.op == "detach" || f.action == "stall" || f.action == "status") {
            allowed.insert(HOST_DEVICE_BUSY);
        }
    }
    if (any_fault) {
        allowed.insert({0, HOST_ERROR, HOST_DEVICE_RESET, HOST_UNEXPECTED_STATE});
        if (s.manifest_status != 0) {
            allowed.insert(static_cast<std::int32_t>(s.manifest_status));
        }
    }
    if (!s.ct_faults.empty()) {
        for (std::int32_t code = HOST_ERROR; code <= PIN_TIMEOUT; ++code) {
            allowed.insert(code);
        }
    }

    if (out.start_result != 0) {
        if (!any_fault && !refused_by_start(s)) {
            fail(s.wizard ? "the wizard started no run for a sound terminal (" +
                                verdict.stopped_before_run + ")"
                          : "the start refused a sound terminal with " +
                                std::to_string(out.start_result));
        }
        if (count_requests(after, "dnload") != 0 || after.flash != before.flash) {
            fail("a refused start still changed the terminal");
        }
    } else {
        if (refused_by_start(s)) {
            fail("the start accepted a terminal it must refuse");
        }
        if (allowed.count(end.code) == 0) {
            std::string list;
            for (std::int32_t code : allowed) {
                list += (list.empty() ? "" : ", ") + std::to_string(code);
            }
            fail("final status " + std::to_string(end.code) + " is none the faults allow (" + list +
                 ")");
        }
        if (end.code == 0 && end.phase != PHASE_FINISHED) {
            fail("status 0 without the finished phase: " + describe(end));
        }
        if (end.code == 0 && after.flash != payload) {
            fail("status 0, but the terminal holds " + std::to_string(after.flash.size()) +
                 " bytes that are not the " + std::to_string(payload.size()) + "-byte image");
        }
        if (end.code == 0 && end.percent != 100) {
            fail("status 0 with download progress " + std::to_string(end.percent));
        }
    }
    check_samples(sampler.samples(), out.violations);
    bool reached_download =
        std::any_of(sampler.samples().begin(), sampler.samples().end(),
                    [](const Status& st) { return st.phase == PHASE_DOWNLOADING; });
    check_backup(s, backup, before.flash, out.start_result, reached_download, end.code, s.wizard,
                 out.violations);
    if (s.wizard) {
        const bool runs_image = after.flash == payload && after.present && !after.in_dfu;
        if (!verdict.started &&
            (count_requests(after, "dnload") != 0 || after.flash != before.flash)) {
            fail("the wizard started no run, but the terminal was changed");
        }
        check_wizard_verdict(s, verdict, end, runs_image, after, out.violations);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return out;
}

}  // namespace pavo::schedule
