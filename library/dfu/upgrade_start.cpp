// The start of a download, on the caller's thread: the searches on the three access paths,
// the checks of the terminal's DFU attributes, the backup file and the hand-over to the
// worker thread.
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "dfu/dfu_file.h"
#include "dfu/upgrade.h"
#include "dfu/upgrade_job.h"
#include "interface/upgrade_status.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/events.h"
#include "pavo/platform/files.h"
#include "pavo/platform/modules.h"
#include "pavo/result_codes.h"
#include "pavo/upgrade_status.h"
#include "terminal/ctapi_channel.h"

namespace pavo::dfu {
namespace {

constexpr std::uint32_t kStartHandshakeMs = 10000;

// ---- running workers: one at a time, and wait_for_workers() ----------------------------

// Never destroyed: a detached worker may still count itself out while the process exits.
// It lives in the library's own storage rather than on the heap, so unloading the library
// (only ever once no worker runs) leaves no unreachable block behind.
struct Workers {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
};

Workers& workers() {
    alignas(Workers) static unsigned char storage[sizeof(Workers)];
    static Workers& instance = *new (storage) Workers;
    return instance;
}

struct WorkerCount {
    WorkerCount() = default;  // made only by claim_worker(), which counts it in
    ~WorkerCount() {
        std::lock_guard lock(workers().mutex);
        if (--workers().running == 0) {
            workers().done.notify_all();
        }
    }
    WorkerCount(const WorkerCount&) = delete;
    WorkerCount& operator=(const WorkerCount&) = delete;
};

// One download at a time: the workers would share the status record and the arrival and
// removal events. A worker whose run is over for the caller (its final status is published)
// is only letting go of what it held, and a start that follows at once waits for that
// instead of being refused. Null when another download still runs.
std::shared_ptr<WorkerCount> claim_worker() {
    std::unique_lock lock(workers().mutex);
    if (workers().running > 0) {
        const library::UpgradeStatus now = library::status_snapshot();
        if (!PAVO_STATUS_IS_FINAL(now.phase, now.statusCode) ||
            !workers().done.wait_for(lock, std::chrono::milliseconds(kStartHandshakeMs),
                                     [] { return workers().running == 0; })) {
            return nullptr;
        }
    }
    ++workers().running;
    return std::make_shared<WorkerCount>();
}

// ---- the hand-over --------------------------------------------------------------------

// Shared by the start and the worker. The worker takes the job only while the start still
// waits for it; once the start has given up, the job is the start's again and a late
// worker finds nothing to use. The hand-over waits on real time, not on the platform's
// clock: it is about how fast this machine starts a thread, not about a terminal.
struct Handoff {
    std::mutex mutex;
    std::condition_variable taken_signal;
    std::optional<UpgradeJob> job;
    bool taken = false;
    bool abandoned = false;
};

// Any address inside this library, to name it to the loader.
const char kThisLibrary = 0;

void worker_entry(std::shared_ptr<Handoff> handoff, std::shared_ptr<WorkerCount> count,
                  platform::ModulePin pin) {
    // The library stays loaded until this thread has ended, also when the caller unloads
    // it during the run; the reference is dropped after the thread has left its code.
    pin.release_at_thread_exit();
    std::optional<UpgradeJob> job;
    {
        std::lock_guard lock(handoff->mutex);
        if (handoff->abandoned || !handoff->job) {
            return;
        }
        job = std::move(handoff->job);
        handoff->job.reset();
        // Zeroed before the start returns, so the caller never mistakes the last run's
        // final values for this one's.
        library::status_zero();
        handoff->taken = true;
    }
    handoff->taken_signal.notify_one();
    handoff.reset();
    run_worker(std::move(*job));
    job.reset();
    (void)count;  // released last, after everything the worker held
}

// ---- the terminal ---------------------------------------------------------------------

struct Found {
    AccessPath path = AccessPath::usb;
    std::unique_ptr<DfuLink> link;
    std::uint16_t ct_terminal = 0;
    DeviceDescriptor device{};
    FunctionalBytes functional{};
    std::uint16_t application_product = 0;
    bool in_dfu_mode = false;
};

bool read_string(DfuLink& link, std::uint8_t index, std::array<std::uint8_t, 255>& text,
                 std::uint32_t& length) {
    return link.get_string_descriptor(index, text, length) == PAVO_ERROR_SUCCESS && length > 0;
}

// Searches 1 to 3. Returns 0 with `found` filled, or the start's result.
std::uint32_t find_terminal(const std::array<char, 16>& serial, std::uint16_t image_product,
                            Found& found) {
    std::array<std::uint8_t, 255> text{};
    std::uint32_t length = 0;

    // 1: already in DFU mode, under the maker's own class.
    if (auto link = find_and_open(platform::kMakerInterfaceClass, kDfuModeProduct, serial, true)) {
        if (link->i_product() != 0 && read_string(*link, link->i_product(), text, length)) {
            found.application_product = application_product_id(text.data(), length);
            found.in_dfu_mode = true;
            found.link = std::move(link);
            return UPG_OK;
        }
    }
    // 2: in application mode on the maker's driver.
    if (auto link =
            find_and_open(platform::kSmartCardReaderInterfaceClass, image_product, serial, false)) {
        if (link->i_product() != 0) {
            if (read_string(*link, link->i_product(), text, length)) {
                found.link = std::move(link);
                return UPG_OK;
            }
        } else if (link->get_functional_descriptor(found.functional) != PAVO_ERROR_SUCCESS) {
            return UPG_E_DESCRIPTOR;
        }
    }
    // 3: through the card-terminal library.
    std::array<std::uint8_t, terminal::kProductDescriptorSize> product{};
    std::int32_t number = terminal::FindCtTerminalBySerial(
        platform::kUsbDeviceInterfaceClass, image_product, std::string_view(serial.data(), 16),
        std::span<std::uint8_t, 18>(found.device), std::span<std::uint8_t, 9>(found.functional),
        std::span<std::uint8_t, 255>(product));
    if (number < 0) {
        return UPG_E_NO_DEVICE;
    }
    found.path = AccessPath::card_terminal;
    found.ct_terminal = static_cast<std::uint16_t>(number);
    return UPG_OK;
}

// The terminal's DFU attributes against what the run needs of them; UPG_OK when it can
// take the image (and give a backup, when one is asked for).
std::uint32_t check_functional(const FunctionalDescriptor& f, bool backup) {
    if (!f.can_download()) {
        return UPG_E_NO_DOWNLOAD;
    }
    // The block plan divides by wTransferSize: a terminal that offers none cannot be served.
    if (f.wTransferSize == 0) {
        return UPG_E_DESCRIPTOR;
    }
    if (!backup) {
        return UPG_OK;
    }
    if (!f.can_upload()) {
        return UPG_E_NO_UPLOAD;
    }
    return UPG_OK;
}

// Creates the backup file (only if none exists yet); checked before it is created.
std::uint32_t create_backup(const BackupPath& backup, const FunctionalDescriptor& f,
                            UpgradeJob& job) {
    if (backup.characters > kMaxBackupPath || backup.path.size() >= sizeof job.backup_path) {
        return UPG_E_HOST;
    }
    // Upload blocks land in a buffer of 2048 bytes; refuse before any file exists.
    if (f.wTransferSize > kMaxUploadBlock) {
        return UPG_E_DESCRIPTOR;
    }
    // A text that names no file is refused as the system refuses a file it cannot create.
    if (backup.unusable != 0) {
        platform::set_last_error(backup.unusable);
        return backup.unusable;
    }
    platform::Handle file = platform::kNoHandle;
    if (platform::Error error = platform::create_new_file(backup.path, file);
        error != PAVO_ERROR_SUCCESS) {
        return error;
    }
    job.backup.reset(file);
    std::memcpy(job.backup_path.data(), backup.path.c_str(), backup.path.size() + 1);
    return UPG_OK;
}

void fill_job(Found& found, const dfu::ImageInfo& info, const std::uint8_t* image,
              UpgradeJob& job) {
    const FunctionalDescriptor f = parse_functional(found.functional);
    job.path = found.path;
    job.ct_terminal = found.ct_terminal;
    job.image = image;
    job.payload_length = info.payload_length;
    job.transfer_size = f.wTransferSize;
    job.manifestation_tolerant = f.manifestation_tolerant();
    job.will_detach = f.will_detach();
    job.detach_timeout = f.wDetachTimeOut;
    const DeviceDescriptor& d = found.link ? found.link->device_descriptor() : found.device;
    job.id_product = read_le16(&d[kDescIdProduct]);
    job.bcd_device = found.in_dfu_mode ? 0 : read_le16(&d[kDescBcdDevice]);
    job.application_product = found.in_dfu_mode ? found.application_product : 0;
}

// Starts the worker with the job and waits until it has taken it over. UPG_OK then; when
// it does not, the job (terminal, backup file) is released here.
std::uint32_t hand_over(UpgradeJob job, std::shared_ptr<WorkerCount> count) {
    auto handoff = std::make_shared<Handoff>();
    handoff->job = std::move(job);
    try {
        std::thread(worker_entry, handoff, std::move(count),
                    platform::ModulePin(platform::pin_module(&kThisLibrary)))
            .detach();
    } catch (const std::system_error&) {
        return UPG_E_HOST;  // `handoff` still owns the job and releases it
    }

    std::unique_lock lock(handoff->mutex);
    if (handoff->taken_signal.wait_for(lock, std::chrono::milliseconds(kStartHandshakeMs),
                                       [&] { return handoff->taken; })) {
        return UPG_OK;
    }
    handoff->abandoned = true;
    handoff->job.reset();  // releases the terminal and closes the backup file
    return UPG_E_HOST;
}

}  // namespace

std::array<char, 16> normalize_serial(const char* serial) {
    std::array<char, 16> copy{};
    for (std::size_t i = 0; i < copy.size() && serial[i] != '\0'; ++i) {
        copy[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(serial[i])));
    }
    return copy;
}

std::uint32_t start_upgrade(const char* serial, std::uint32_t serial_length, const PpuMember* image,
                            const BackupPath* backup) {
    if (serial == nullptr || serial_length > kSerialLength) {
        return UPG_E_MEMORY;
    }
    if (image == nullptr) {
        platform::set_last_error(PAVO_ERROR_INVALID_PARAMETER);
        return PAVO_ERROR_INVALID_PARAMETER;
    }
    // Before anything is touched: no terminal opened, no backup file created.
    std::shared_ptr<WorkerCount> count = claim_worker();
    if (!count) {
        return UPG_E_HOST;
    }
    ImageInfo info;
    if (std::uint32_t result =
            check_image(image->data, static_cast<std::int32_t>(image->size), info);
        result != UPG_OK) {
        return result;
    }
    const std::array<char, 16> wanted = normalize_serial(serial);

    Found found;
    if (std::uint32_t result = find_terminal(wanted, info.idProduct, found); result != UPG_OK) {
        return result;
    }
    // From here on `found.link` (USB) is released by its destructor on every early return.
    if (found.link &&
        found.link->get_functional_descriptor(found.functional) != PAVO_ERROR_SUCCESS) {
        return UPG_E_DESCRIPTOR;
    }
    const FunctionalDescriptor f = parse_functional(found.functional);
    if (std::uint32_t result = check_functional(f, backup != nullptr); result != UPG_OK) {
        return result;
    }
    UpgradeJob job;
    fill_job(found, info, image->data, job);
    if (backup != nullptr) {
        if (std::uint32_t result = create_backup(*backup, f, job); result != UPG_OK) {
            return result;
        }
    }
    job.link = std::move(found.link);
    if (job.link && !job.link->is_winusb()) {
        job.watch = RemovalWatch::start(*job.link);
        if (job.watch && job.watch->signalled()) {
            return UPG_E_REMOVED;
        }
    }
    std::copy(wanted.begin(), wanted.end(), job.serial.begin());
    return hand_over(std::move(job), std::move(count));
}

std::uint32_t get_dfu_attributes(const char* serial, std::uint32_t serial_length,
                                 std::uint32_t* attributes) {
    if (serial == nullptr || serial_length > kSerialLength || attributes == nullptr) {
        return UPG_E_MEMORY;
    }
    const std::array<char, 16> wanted = normalize_serial(serial);
    FunctionalBytes f{};
    auto from_link = [&](std::unique_ptr<DfuLink> link) {
        if (link->get_functional_descriptor(f) != PAVO_ERROR_SUCCESS) {
            return UPG_E_DESCRIPTOR;
        }
        *attributes = parse_functional(f).bmAttributes;
        return UPG_OK;
    };
    if (auto link = find_and_open(platform::kMakerInterfaceClass, kDfuModeProduct, wanted, true)) {
        return from_link(std::move(link));
    }
    if (auto link =
            find_and_open(platform::kSmartCardReaderInterfaceClass, kAnyProduct, wanted, false)) {
        return from_link(std::move(link));
    }
    if (terminal::FindCtDfuDescriptor(platform::kUsbDeviceInterfaceClass,
                                      std::string_view(wanted.data(), wanted.size()),
                                      std::span<std::uint8_t, 9>(f)) >= 0) {
        *attributes = parse_functional(f).bmAttributes;
        return UPG_OK;
    }
    return UPG_E_CONNECT;
}

bool wait_for_workers(std::chrono::milliseconds timeout) {
    std::unique_lock lock(workers().mutex);
    return workers().done.wait_for(lock, timeout, [] { return workers().running == 0; });
}

}  // namespace pavo::dfu
