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
#include "pavo/platform/winusb.h"
#include "pavo/result_codes.h"
#include "pavo/upgrade_status.h"
#include "pavo/worker_limits.h"
#include "terminal/ct_pin_entry.h"

namespace pavo::dfu {
namespace {

// Expected DFU states of the state loop (DFU 1.1 numbering) and the stop state.
enum State : std::uint8_t {
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuMANIFEST_WAIT_RESET = 8,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10,
    kStop = 255,
};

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
constexpr std::uint32_t kReceiveBufferSize = 2048;

bool is_vendor(const DfuLink* link) {
    return link != nullptr && !link->is_winusb();
}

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

class Worker {
  public:
    explicit Worker(UpgradeJob job) : job_(std::move(job)) {}
    void run();

  private:
    bool detach();
    bool wait_for_dfu_mode();
    void prepare_transfer();
    void state_loop();
    void finish();

    void release_terminal();
    Error reset_terminal();
    // Waits up to `ms`; true when the removal watch of a vendor link signalled meanwhile.
    bool wait_or_removed(std::uint32_t ms, bool& failed);
    void wait_for_restart();
    bool step(State& state);

    UpgradeJob job_;
    std::uint16_t backup_product_ = 0;
    bool upload_first_ = false;
    const std::uint8_t* send_ = nullptr;
    std::uint32_t full_blocks_ = 0;
    std::uint32_t remainder_ = 0;
    std::uint64_t busy_sum_ = 0;
    std::uint64_t manifest_sum_ = 0;
    std::int32_t result_ = 0;
    std::uint32_t last_upload_ = 0;
    std::uint64_t uploaded_ = 0;  // backup bytes written, counted past what a status holds
    StatusReply status_{};
    std::array<std::uint8_t, kReceiveBufferSize> receive_{};
};

void Worker::release_terminal() {
    // The watch's destructor signals it (unless the driver already did), so the watcher
    // closes the device handle; the link then frees what it still owns.
    job_.watch.reset();
    job_.link.reset();
}

Error Worker::reset_terminal() {
    if (is_vendor(job_.link.get())) {
        return static_cast<VendorDriverLink&>(*job_.link).reset();
    }
    // A WinUSB-bound terminal is reset through the platform where it offers a port reset;
    // elsewhere the request fails and the run ends with a host error.
    return platform::winusb_reset_device(job_.link->winusb());
}

bool Worker::detach() {
    platform::reset_event(library::arrival_event());
    platform::reset_event(library::removal_event());
    if ((job_.id_product & kProductMask) == 0x1300 && job_.bcd_device >= 0x0203) {
        library::status_set_phase(PHASE_PIN_ENTRY);
    }
    std::uint32_t result = 0;
    if (job_.path == AccessPath::card_terminal) {
        result = static_cast<std::uint32_t>(
            terminal::CtEnterAdminPin(job_.ct_terminal, library::removal_event()));
    } else if (is_vendor(job_.link.get())) {
        result = detach_with_pin(static_cast<VendorDriverLink&>(*job_.link),
                                 job_.watch ? job_.watch->event() : platform::kNoHandle,
                                 job_.will_detach, library::removal_event(), job_.detach_timeout);
    } else {
        result = PAVO_ERROR_NOT_SUPPORTED;  // WinUSB offers no PIN-confirmed detach
    }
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

    for (int attempt = 0; attempt < kArrivalAttempts; ++attempt) {
        platform::WaitResult waited = platform::wait_for(library::arrival_event(), kArrivalWaitMs);
        if (waited == platform::WaitResult::failed) {
            break;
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
        job_.watch = RemovalWatch::start(static_cast<VendorDriverLink&>(*job_.link));
        if (job_.watch && !job_.watch->signalled()) {
            return true;
        }
        release_terminal();
        break;
    }
    release_terminal();
    job_.backup.reset();
    library::status_set_code(HOST_ERROR);
    return false;
}

void Worker::prepare_transfer() {
    std::array<std::uint8_t, kInterfaceDescriptorLength> interface {};
    std::uint8_t endpoints = 0;
    if (job_.link->get_interface_descriptor(interface) == PAVO_ERROR_SUCCESS) {
        endpoints = interface[kIfNumEndpoints];
    }
    if (is_vendor(job_.link.get())) {
        static_cast<VendorDriverLink&>(*job_.link)
            .set_transfer_request(endpoints >= 2 ? IOCTL_DFU_TRANSFER_EP : IOCTL_DFU_TRANSFER);
    }
    upload_first_ = static_cast<bool>(job_.backup);
    remainder_ = job_.payload_length % job_.transfer_size;
    full_blocks_ = (job_.payload_length - remainder_) / job_.transfer_size;
    send_ = job_.image;
}

bool Worker::wait_or_removed(std::uint32_t ms, bool& failed) {
    failed = false;
    ms = std::min(ms, kMaxPollWaitMs);
    if (is_vendor(job_.link.get()) && job_.watch) {
        platform::WaitResult waited = platform::wait_for(job_.watch->event(), ms);
        failed = waited == platform::WaitResult::failed;
        return waited == platform::WaitResult::signaled;
    }
    platform::sleep_ms(ms);
    return false;
}

void Worker::wait_for_restart() {
    if (is_vendor(job_.link.get()) && job_.watch) {
        const platform::Handle both[] = {library::arrival_event(), job_.watch->event()};
        platform::wait_for_multiple(both, true, kRestartWaitMs);
    } else {
        platform::wait_for(library::arrival_event(), kRestartWaitMs);
    }
}

// One pass of the state loop; false when the loop is over.
bool Worker::step(State& state) {
    DfuLink& link = *job_.link;
    const std::uint32_t block = job_.transfer_size;
    bool failed = false;
    switch (state) {
        case dfuIDLE:
            if (upload_first_) {
                library::status_set_phase(PHASE_UPLOADING);
                state =
                    link.upload(receive_.data(), block, last_upload_) == 0 ? dfuUPLOAD_IDLE : kStop;
                return true;
            }
            library::status_set_phase(PHASE_DOWNLOADING);
            if (full_blocks_ > 0) {
                state = link.dnload(send_, block) == 0 ? dfuDNLOAD_SYNC : kStop;
                send_ += block;
                --full_blocks_;
            } else {
                state = link.dnload(send_, remainder_) == 0 ? dfuDNLOAD_SYNC : kStop;
                remainder_ = 0;
            }
            return true;

        case dfuDNLOAD_SYNC:
            if (link.getstatus(status_) != 0) {
                state = kStop;
            } else if (status_[kStatusBState] == dfuDNBUSY ||
                       status_[kStatusBState] == dfuDNLOAD_IDLE) {
                state = static_cast<State>(status_[kStatusBState]);
            } else {
                result_ = status_[kStatusBStatus];
                state = kStop;
            }
            return true;

        case dfuDNBUSY: {
            const std::uint32_t t = poll_timeout_of(status_);
            busy_sum_ += t + 1;
            if (wait_or_removed(t == 0 ? 0 : t + 1, failed)) {
                result_ = HOST_DEVICE_RESET;
                state = kStop;
            } else if (failed) {
                state = kStop;
            } else if (busy_sum_ > kMaxBusySumMs) {
                result_ = HOST_TIMEOUT;
                state = kStop;
            } else {
                state = dfuDNLOAD_SYNC;
            }
            return true;
        }

        case dfuDNLOAD_IDLE:
            if (full_blocks_ > 0) {
                const std::uint64_t sent = std::uint64_t{job_.payload_length} -
                                           std::uint64_t{full_blocks_} * block - remainder_;
                const std::uint64_t percent = sent * 100 / job_.payload_length;
                library::status_set_percent(
                    static_cast<std::int32_t>(std::min<std::uint64_t>(percent, 99)));
                state = link.dnload(send_, block) == 0 ? dfuDNLOAD_SYNC : kStop;
                send_ += block;
                --full_blocks_;
                return true;
            }
            if (link.dnload(send_, remainder_) != 0) {
                state = kStop;
            } else if (remainder_ != 0) {
                remainder_ = 0;
                state = dfuDNLOAD_SYNC;
            } else {
                library::status_set_percent(100);
                state = dfuMANIFEST_SYNC;
            }
            return true;

        case dfuMANIFEST_SYNC:
            if (link.getstatus(status_) != 0) {
                state = kStop;
            } else if (status_[kStatusBState] == dfuMANIFEST) {
                state = dfuMANIFEST;
            } else if (status_[kStatusBState] == dfuIDLE) {
                if (reset_terminal() != 0) {
                    state = kStop;
                    return true;
                }
                wait_for_restart();
                return false;
            } else {
                result_ = status_[kStatusBStatus];
                state = kStop;
            }
            return true;

        case dfuMANIFEST: {
            const std::uint32_t t = poll_timeout_of(status_);
            std::uint32_t wait = 0;
            if (t == 0) {
                manifest_sum_ += 1;
            } else {
                wait = (t == kShortManifestPollMs ? kLongManifestPollMs : t) + 1;
                manifest_sum_ += wait;
            }
            platform::reset_event(library::arrival_event());
            if (wait_or_removed(wait, failed)) {
                result_ = HOST_DEVICE_RESET;
                state = kStop;
            } else if (failed) {
                state = kStop;
            } else if (!job_.manifestation_tolerant) {
                state = dfuMANIFEST_WAIT_RESET;
            } else if (manifest_sum_ > kMaxManifestSumMs) {
                result_ = HOST_TIMEOUT;
                state = kStop;
            } else {
                state = dfuMANIFEST_SYNC;
            }
            return true;
        }

        case dfuMANIFEST_WAIT_RESET:
            if (!job_.will_detach && reset_terminal() != 0) {
                state = kStop;
                return true;
            }
            wait_for_restart();
            return false;

        case dfuUPLOAD_IDLE: {
            // A terminal that never ends its upload is stopped before the backup outgrows
            // what a DFU file and uploadedBytes can hold; the file keeps no suffix.
            if (!backup_has_room(uploaded_, last_upload_)) {
                state = kStop;
                return true;
            }
            std::uint32_t written = 0;
            if (platform::write_file(job_.backup.get(), receive_.data(), last_upload_, written) !=
                0) {
                state = kStop;
                return true;
            }
            uploaded_ += written;
            library::status_add_uploaded(static_cast<std::int32_t>(written));
            receive_.fill(0);
            if (last_upload_ >= block) {
                state =
                    link.upload(receive_.data(), block, last_upload_) == 0 ? dfuUPLOAD_IDLE : kStop;
                return true;
            }
            upload_first_ = false;
            state = dfuIDLE;
            Suffix suffix{};
            if (build_backup_suffix(job_.backup.get(), backup_product_, suffix) != 0 ||
                platform::seek_file(job_.backup.get(), 0, platform::SeekFrom::end) != 0 ||
                platform::write_file(job_.backup.get(), suffix.data(), kSuffixLength, written) !=
                    0) {
                state = kStop;
                return true;
            }
            job_.backup.reset();
            return true;
        }

        case dfuERROR: {
            std::uint8_t again = 0;
            if (link.clrstatus() != 0) {
                state = kStop;
            } else if (link.getstate(again) != 0 || again != dfuIDLE) {
                result_ = HOST_UNEXPECTED_STATE;
                state = kStop;
            } else {
                state = dfuIDLE;
            }
            return true;
        }

        default:
            if (result_ == 0) {
                result_ = HOST_ERROR;
                if (is_vendor(&link) && job_.watch &&
                    platform::wait_for(job_.watch->event(), kRemovalCheckMs) ==
                        platform::WaitResult::signaled) {
                    result_ = HOST_DEVICE_RESET;
                }
            }
            library::status_set_code(result_);
            return false;
    }
}

void Worker::state_loop() {
    std::uint8_t state = 0;
    State expected = kStop;
    if (job_.link->getstate(state) == 0 && (state == dfuIDLE || state == dfuERROR)) {
        expected = static_cast<State>(state);
    } else {
        result_ = HOST_UNEXPECTED_STATE;
    }
    while (step(expected)) {
    }
}

void Worker::finish() {
    job_.backup.reset();
    if (is_vendor(job_.link.get()) && job_.watch) {
        platform::wait_for(job_.watch->event(), kRemovalCheckMs);
    }
    release_terminal();
    if (result_ == 0) {
        if (auto link =
                find_and_open(platform::kMakerInterfaceClass, kDfuModeProduct, job_.serial, true)) {
            StatusReply reply{};
            library::status_set_code(link->getstatus(reply) == 0 ? reply[kStatusBStatus]
                                                                 : HOST_ERROR);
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
