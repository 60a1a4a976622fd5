// The worker thread: detach with PIN, the wait for the terminal in DFU mode, the optional
// backup read-back, the block-by-block download, manifestation, restart and the final
// status – the whole DFU 1.1 conversation, reported only through the status record.
#include <algorithm>

#include "dfu/dfu_file.h"
#include "dfu/pin_detach.h"
#include "dfu/upgrade_job.h"
#include "interface/library_state.h"
#include "interface/upgrade_status.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/events.h"
#include "pavo/platform/files.h"
#include "pavo/result_codes.h"
#include "pavo/upgrade_status.h"
#include "pavo/worker_limits.h"
#include "terminal/ct_pin_entry.h"

namespace pavo::dfu {
namespace {

using enum DfuState;

// The loop's own states beside the terminal's: the stop handling, and the loop's end.
constexpr DfuState kStop = DfuState{255};
constexpr DfuState kDone = DfuState{254};

// The limits the wizard also knows of (it must never give up on a run within them).
constexpr std::uint32_t kLeaveBusExtraMs = PAVO_LEAVE_BUS_EXTRA_MS;
constexpr std::uint32_t kArrivalWaitMs = PAVO_ARRIVAL_WAIT_MS;
constexpr int kArrivalAttempts = PAVO_ARRIVAL_ATTEMPTS;
constexpr std::uint32_t kMaxPollWaitMs = PAVO_MAX_POLL_WAIT_MS;
constexpr std::uint32_t kMaxBusySumMs = PAVO_MAX_BUSY_SUM_MS;
constexpr std::uint32_t kMaxManifestSumMs = PAVO_MAX_MANIFEST_SUM_MS;
// Some terminals announce 90 s for manifestation but need two minutes.
constexpr std::uint32_t kShortManifestPollMs = 90000;
constexpr std::uint32_t kLongManifestPollMs = 120000;
constexpr std::uint32_t kRestartWaitMs = PAVO_RESTART_WAIT_MS;
constexpr std::uint32_t kRemovalCheckMs = PAVO_REMOVAL_CHECK_MS;

// Maps the PIN step's result to the status code the caller sees. Both dialogues report
// UPG_E_BUSY for a busy terminal; the card-terminal one returns it as a signed value, so
// the comparison is made on the 32-bit pattern the codes are defined by.
std::int32_t pin_status(std::uint32_t result) {
    switch (result) {
        case HOST_DEVICE_RESET:
        case PIN_ERROR:
        case PIN_ABORTED:
        case PIN_LOCKED_1MIN:
        case PIN_LOCKED_10MIN:
        case PIN_LOCKED_1H:
        case PIN_LOCKED_24H:
        case PIN_TIMEOUT:
            return static_cast<std::int32_t>(result);
        case UPG_E_BUSY:
            return HOST_DEVICE_BUSY;
        default:
            return HOST_ERROR;
    }
}

// How a poll wait ended.
enum class Waited { over, removed, failed };

class Worker {
  public:
    explicit Worker(UpgradeJob job) : job_(std::move(job)) {}
    void run();

  private:
    // Before the transfer.
    [[nodiscard]] bool detach();
    [[nodiscard]] std::uint32_t pin_step();
    [[nodiscard]] bool wait_for_dfu_mode();
    [[nodiscard]] bool reopen_in_dfu_mode();
    void prepare_transfer();

    // The state loop, one function per phase; each returns the next expected state.
    void state_loop();
    [[nodiscard]] DfuState first_state();
    [[nodiscard]] DfuState next(DfuState state);
    [[nodiscard]] DfuState send_block();
    [[nodiscard]] DfuState sync_download();
    [[nodiscard]] DfuState wait_while_busy();
    [[nodiscard]] DfuState sync_manifest();
    [[nodiscard]] DfuState wait_manifestation();
    [[nodiscard]] DfuState restart(bool reset);
    [[nodiscard]] DfuState upload_block();
    [[nodiscard]] DfuState store_upload_block();
    [[nodiscard]] bool complete_backup();
    [[nodiscard]] DfuState clear_error();
    [[nodiscard]] DfuState stop();
    [[nodiscard]] DfuState stop_with(std::int32_t result);

    void finish();

    void publish_progress();
    [[nodiscard]] DfuStatus status() const { return parse_status(reply_); }
    [[nodiscard]] Waited wait_poll_timeout(std::uint32_t timeout, std::uint64_t& sum);
    [[nodiscard]] bool removed_within(std::uint32_t ms);
    void wait_for_restart();
    void release_terminal();

    UpgradeJob job_;
    std::uint16_t backup_product_ = 0;
    bool uploading_ = false;
    // The block plan: the next byte to send, the full blocks and the short rest still due.
    const std::uint8_t* send_ = nullptr;
    std::uint32_t full_blocks_ = 0;
    std::uint32_t remainder_ = 0;
    std::uint64_t busy_sum_ = 0;
    std::uint64_t manifest_sum_ = 0;
    std::int32_t result_ = 0;
    StatusReply reply_{};  // the last DFU_GETSTATUS reply
    std::uint32_t last_upload_ = 0;
    std::uint64_t uploaded_ = 0;  // backup bytes written, counted past what a status holds
    std::array<std::uint8_t, kMaxUploadBlock> receive_{};
};

// ---- before the transfer ---------------------------------------------------------------

void Worker::release_terminal() {
    // The watch's destructor signals it (unless the driver already did), so the watcher
    // closes the device handle; the link then frees what it still owns.
    job_.watch.reset();
    job_.link.reset();
}

std::uint32_t Worker::pin_step() {
    if (job_.path == AccessPath::card_terminal) {
        return static_cast<std::uint32_t>(
            terminal::CtEnterAdminPin(job_.ct_terminal, library::removal_event()));
    }
    if (job_.link->is_winusb()) {
        return PAVO_ERROR_NOT_SUPPORTED;  // WinUSB offers no PIN-confirmed detach
    }
    return detach_with_pin(*job_.link, job_.watch ? job_.watch->event() : platform::kNoHandle,
                           job_.will_detach, library::removal_event(), job_.detach_timeout);
}

bool Worker::detach() {
    platform::reset_event(library::arrival_event());
    platform::reset_event(library::removal_event());
    if ((job_.id_product & kProductMask) == 0x1300 && job_.bcd_device >= 0x0203) {
        library::status_set_phase(PHASE_PIN_ENTRY);
    }
    const std::uint32_t result = pin_step();
    if (result == 0) {
        return true;
    }
    job_.backup.reset();
    release_terminal();
    library::status_set_code(pin_status(result));
    return false;
}

bool Worker::wait_for_dfu_mode() {
    library::status_set_phase(PHASE_PREPARING);
    // The PIN dialogue is over: a wrong-PIN or display notice it left behind no longer
    // applies, and a successful run must not end with one in statusCode.
    library::status_set_code(0);
    platform::wait_for(library::removal_event(), job_.detach_timeout + kLeaveBusExtraMs);
    job_.link.reset();  // the application-mode link is of no use any more
    if (reopen_in_dfu_mode()) {
        return true;
    }
    release_terminal();
    job_.backup.reset();
    library::status_set_code(HOST_ERROR);
    return false;
}

// The terminal announces itself by an arrival; the event stays set, so after one arrival
// notice the remaining attempts search at once. True once it is open in DFU mode, with a
// removal watch on the maker's driver.
bool Worker::reopen_in_dfu_mode() {
    for (int attempt = 0; attempt < kArrivalAttempts; ++attempt) {
        const platform::WaitResult waited =
            platform::wait_for(library::arrival_event(), kArrivalWaitMs);
        if (waited == platform::WaitResult::failed) {
            return false;
        }
        if (waited == platform::WaitResult::timeout) {
            continue;
        }
        auto link =
            find_and_open(platform::kMakerInterfaceClass, kDfuModeProduct, job_.serial, true);
        if (!link) {
            continue;
        }
        job_.watch.reset();
        job_.link = std::move(link);
        if (job_.link->is_winusb()) {
            return true;
        }
        job_.watch = RemovalWatch::start(*job_.link);
        return job_.watch && !job_.watch->signalled();
    }
    return false;
}

void Worker::prepare_transfer() {
    std::array<std::uint8_t, kInterfaceDescriptorLength> interface {};
    std::uint8_t endpoints = 0;
    if (job_.link->get_interface_descriptor(interface) == PAVO_ERROR_SUCCESS) {
        endpoints = interface[kIfNumEndpoints];
    }
    job_.link->use_endpoints(endpoints);
    uploading_ = static_cast<bool>(job_.backup);
    remainder_ = job_.payload_length % job_.transfer_size;
    full_blocks_ = (job_.payload_length - remainder_) / job_.transfer_size;
    send_ = job_.image;
}

// ---- the state loop --------------------------------------------------------------------

void Worker::state_loop() {
    for (DfuState state = first_state(); state != kDone;) {
        state = next(state);
    }
}

// The transfer starts from dfuIDLE, or from dfuERROR once that is cleared.
DfuState Worker::first_state() {
    std::uint8_t state = 0;
    if (job_.link->getstate(state) == PAVO_ERROR_SUCCESS &&
        (DfuState{state} == dfuIDLE || DfuState{state} == dfuERROR)) {
        return DfuState{state};
    }
    return stop_with(HOST_UNEXPECTED_STATE);
}

DfuState Worker::next(DfuState state) {
    switch (state) {
        case dfuIDLE:
            if (uploading_) {
                library::status_set_phase(PHASE_UPLOADING);
                return upload_block();
            }
            library::status_set_phase(PHASE_DOWNLOADING);
            return send_block();
        case dfuDNLOAD_SYNC:
            return sync_download();
        case dfuDNBUSY:
            return wait_while_busy();
        case dfuDNLOAD_IDLE:
            publish_progress();
            return send_block();
        case dfuMANIFEST_SYNC:
            return sync_manifest();
        case dfuMANIFEST:
            return wait_manifestation();
        case dfuMANIFEST_WAIT_RESET:
            return restart(!job_.will_detach);  // a terminal that detaches itself needs none
        case dfuUPLOAD_IDLE:
            return store_upload_block();
        case dfuERROR:
            return clear_error();
        default:
            return stop();
    }
}

// The next DFU_DNLOAD of the block plan: the full blocks, then the short rest (if any),
// then the zero-length request that ends the download.
DfuState Worker::send_block() {
    const std::uint32_t block = job_.transfer_size;
    if (full_blocks_ > 0) {
        const Error error = job_.link->dnload(send_, block);
        send_ += block;
        --full_blocks_;
        return error == PAVO_ERROR_SUCCESS ? dfuDNLOAD_SYNC : kStop;
    }
    const std::uint32_t length = remainder_;
    if (job_.link->dnload(send_, length) != PAVO_ERROR_SUCCESS) {
        return kStop;
    }
    remainder_ = 0;
    if (length != 0) {
        return dfuDNLOAD_SYNC;
    }
    library::status_set_percent(100);
    return dfuMANIFEST_SYNC;
}

// Before each further full block; the short rest and the final request keep the last value.
void Worker::publish_progress() {
    if (full_blocks_ == 0) {
        return;
    }
    const std::uint64_t sent = std::uint64_t{job_.payload_length} -
                               std::uint64_t{full_blocks_} * job_.transfer_size - remainder_;
    const std::uint64_t percent = sent * 100 / job_.payload_length;
    library::status_set_percent(static_cast<std::int32_t>(std::min<std::uint64_t>(percent, 99)));
}

DfuState Worker::sync_download() {
    if (job_.link->getstatus(reply_) != PAVO_ERROR_SUCCESS) {
        return kStop;
    }
    const DfuStatus now = status();
    if (now.bState == dfuDNBUSY || now.bState == dfuDNLOAD_IDLE) {
        return now.bState;
    }
    return stop_with(now.bStatus);
}

DfuState Worker::wait_while_busy() {
    switch (wait_poll_timeout(status().bwPollTimeout, busy_sum_)) {
        case Waited::removed:
            return stop_with(HOST_DEVICE_RESET);
        case Waited::failed:
            return kStop;
        case Waited::over:
            break;
    }
    return busy_sum_ > kMaxBusySumMs ? stop_with(HOST_TIMEOUT) : dfuDNLOAD_SYNC;
}

DfuState Worker::sync_manifest() {
    if (job_.link->getstatus(reply_) != PAVO_ERROR_SUCCESS) {
        return kStop;
    }
    const DfuStatus now = status();
    if (now.bState == dfuMANIFEST) {
        return dfuMANIFEST;
    }
    if (now.bState == dfuIDLE) {
        return restart(true);  // a manifestation-tolerant terminal has finished
    }
    return stop_with(now.bStatus);
}

DfuState Worker::wait_manifestation() {
    std::uint32_t timeout = status().bwPollTimeout;
    if (timeout == kShortManifestPollMs) {
        timeout = kLongManifestPollMs;
    }
    // The restart that follows manifestation is announced by a fresh arrival.
    platform::reset_event(library::arrival_event());
    switch (wait_poll_timeout(timeout, manifest_sum_)) {
        case Waited::removed:
            return stop_with(HOST_DEVICE_RESET);
        case Waited::failed:
            return kStop;
        case Waited::over:
            break;
    }
    if (!job_.manifestation_tolerant) {
        return dfuMANIFEST_WAIT_RESET;
    }
    return manifest_sum_ > kMaxManifestSumMs ? stop_with(HOST_TIMEOUT) : dfuMANIFEST_SYNC;
}

DfuState Worker::restart(bool reset) {
    if (reset && job_.link->reset() != PAVO_ERROR_SUCCESS) {
        return kStop;
    }
    wait_for_restart();
    return kDone;
}

DfuState Worker::upload_block() {
    return job_.link->upload(receive_.data(), job_.transfer_size, last_upload_) ==
                   PAVO_ERROR_SUCCESS
               ? dfuUPLOAD_IDLE
               : kStop;
}

DfuState Worker::store_upload_block() {
    // A terminal that never ends its upload is stopped before the backup outgrows what a
    // DFU file and uploadedBytes can hold; the file keeps no suffix.
    if (!backup_has_room(uploaded_, last_upload_)) {
        return kStop;
    }
    std::uint32_t written = 0;
    if (platform::write_file(job_.backup.get(), receive_.data(), last_upload_, written) !=
        PAVO_ERROR_SUCCESS) {
        return kStop;
    }
    uploaded_ += written;
    library::status_add_uploaded(static_cast<std::int32_t>(written));
    receive_.fill(0);
    if (last_upload_ >= job_.transfer_size) {
        return upload_block();
    }
    // A short block ends the upload; the download follows without a new DFU_GETSTATE.
    uploading_ = false;
    return complete_backup() ? dfuIDLE : kStop;
}

// Appends the suffix that makes the backup a DFU file of its own, closes it and brings it
// to the disk. The backup is the only copy of the old firmware once the download has begun:
// one that a power cut could still take stops the run before the terminal is written.
bool Worker::complete_backup() {
    Suffix suffix{};
    std::uint32_t written = 0;
    if (build_backup_suffix(job_.backup.get(), backup_product_, suffix) != PAVO_ERROR_SUCCESS ||
        platform::seek_file(job_.backup.get(), 0, platform::SeekFrom::end) != PAVO_ERROR_SUCCESS ||
        platform::write_file(job_.backup.get(), suffix.data(), kSuffixLength, written) !=
            PAVO_ERROR_SUCCESS) {
        return false;
    }
    job_.backup.reset();
    return platform::sync_file(job_.backup_path.data()) == PAVO_ERROR_SUCCESS;
}

DfuState Worker::clear_error() {
    if (job_.link->clrstatus() != PAVO_ERROR_SUCCESS) {
        return kStop;
    }
    std::uint8_t state = 0;
    if (job_.link->getstate(state) != PAVO_ERROR_SUCCESS || DfuState{state} != dfuIDLE) {
        return stop_with(HOST_UNEXPECTED_STATE);
    }
    return dfuIDLE;
}

// A failed request is a host error, unless the terminal was pulled out meanwhile.
DfuState Worker::stop() {
    if (result_ == 0) {
        result_ = removed_within(kRemovalCheckMs) ? HOST_DEVICE_RESET : HOST_ERROR;
    }
    library::status_set_code(result_);
    return kDone;
}

DfuState Worker::stop_with(std::int32_t result) {
    result_ = result;
    return kStop;
}

// ---- waits -----------------------------------------------------------------------------

// Waits out a bwPollTimeout of `timeout` ms (one more than announced, none for 0, at most
// the cap) and counts it against `sum`. The removal watch of the maker's driver ends it
// early.
Waited Worker::wait_poll_timeout(std::uint32_t timeout, std::uint64_t& sum) {
    const std::uint32_t ms = timeout == 0 ? 0 : timeout + 1;
    sum += timeout == 0 ? 1 : ms;
    const std::uint32_t capped = std::min(ms, kMaxPollWaitMs);
    if (!job_.watch) {
        platform::sleep_ms(capped);
        return Waited::over;
    }
    switch (platform::wait_for(job_.watch->event(), capped)) {
        case platform::WaitResult::signaled:
            return Waited::removed;
        case platform::WaitResult::failed:
            return Waited::failed;
        case platform::WaitResult::timeout:
            break;
    }
    return Waited::over;
}

bool Worker::removed_within(std::uint32_t ms) {
    return job_.watch &&
           platform::wait_for(job_.watch->event(), ms) == platform::WaitResult::signaled;
}

// The terminal restarts into its new firmware: it arrives again and, on the maker's driver,
// its DFU-mode device goes away.
void Worker::wait_for_restart() {
    if (job_.watch) {
        const platform::Handle both[] = {library::arrival_event(), job_.watch->event()};
        platform::wait_for_multiple(both, true, kRestartWaitMs);
    } else {
        platform::wait_for(library::arrival_event(), kRestartWaitMs);
    }
}

// ---- the end ---------------------------------------------------------------------------

// Releases the terminal and, after a transfer that went through, publishes what it reports
// when it is still (or again) in DFU mode; not found in DFU mode means success. A terminal
// in DFU mode that is listed but does not answer the search is not "not found": it may be
// this one, still in DFU mode, so the run cannot be called a success.
void Worker::finish() {
    job_.backup.reset();
    if (job_.watch) {
        platform::wait_for(job_.watch->event(), kRemovalCheckMs);
    }
    release_terminal();
    if (result_ == 0) {
        bool unanswered = false;
        if (auto link = find_and_open(platform::kMakerInterfaceClass, kDfuModeProduct, job_.serial,
                                      true, &unanswered)) {
            StatusReply reply{};
            library::status_set_code(link->getstatus(reply) == PAVO_ERROR_SUCCESS
                                         ? parse_status(reply).bStatus
                                         : HOST_ERROR);
        } else if (unanswered) {
            library::status_set_code(HOST_ERROR);
        }
    }
    library::status_set_phase(PHASE_FINISHED);
}

void Worker::run() {
    // A terminal found in DFU mode is labelled in the backup with the product it has in
    // application mode.
    const bool in_dfu_mode = job_.path == AccessPath::usb && job_.id_product == kDfuModeProduct;
    backup_product_ = in_dfu_mode ? job_.application_product : job_.id_product;
    if (!in_dfu_mode && (!detach() || !wait_for_dfu_mode())) {
        return;
    }
    prepare_transfer();
    state_loop();
    finish();
}

}  // namespace

void run_worker(UpgradeJob job) {
    // The worker sleeps once per block for the terminal's poll timeout; coarse timer slack
    // would add to every one of those waits.
    platform::prefer_precise_waits();
    Worker(std::move(job)).run();
}

}  // namespace pavo::dfu
