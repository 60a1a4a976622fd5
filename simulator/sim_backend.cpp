#include "sim_backend.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "pavo/platform/events.h"
#include "pavo/text_case.h"
#include "sim_system.h"
#include "usb_requests.h"
#include "usb_terminal.h"

namespace pavo::sim {

using platform::Error;
using platform::same_text;

struct SimRegistryKey final : platform::HandleObject {
    explicit SimRegistryKey(RegistryKey key)
        : HandleObject(platform::HandleKind::registry_key), key_(std::move(key)) {}
    RegistryKey key_;
};

// ---- the backend ----------------------------------------------------------------------

namespace {
std::atomic<std::size_t> g_live_pcs{0};
}  // namespace

std::size_t live_simulated_pcs() {
    return g_live_pcs.load();
}

SimBackend::SimBackend(Scenario scenario)
    : shared_(std::make_shared<PcShared>()), time_scale_(scenario.time_scale) {
    ++g_live_pcs;
    shared_->pc = std::move(scenario);
    for (auto& terminal : shared_->pc.terminals) {
        terminal->present = terminal->present_at_start;
        terminal->in_dfu = terminal->start_in_dfu;
        terminal->state = terminal->in_dfu ? DfuState::dfuIDLE : DfuState::appIDLE;
    }
    scheduler_ = std::thread([this] { scheduler_loop(); });
    note_started(*this);
}

SimBackend::~SimBackend() {
    note_ended(*this);
    {
        std::lock_guard lock(task_mutex_);
        stopping_ = true;
    }
    task_changed_.notify_all();
    scheduler_.join();
    --g_live_pcs;
}

std::chrono::nanoseconds SimBackend::real_time(std::uint32_t ms) const {
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(ms) * 1e6 * time_scale_));
}

void SimBackend::schedule(std::uint32_t ms, std::function<void()> task) {
    schedule(ms, std::chrono::nanoseconds{0}, std::move(task));
}

void SimBackend::schedule(std::uint32_t ms, std::chrono::nanoseconds floor,
                          std::function<void()> task) {
    {
        std::lock_guard lock(task_mutex_);
        tasks_.push_back({std::chrono::steady_clock::now() + std::max(real_time(ms), floor),
                          task_order_++, std::move(task)});
    }
    task_changed_.notify_all();
}

void SimBackend::scheduler_loop() {
    std::unique_lock lock(task_mutex_);
    while (!stopping_) {
        if (tasks_.empty()) {
            task_changed_.wait(lock);
            continue;
        }
        auto next =
            std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
        if (next->due > std::chrono::steady_clock::now()) {
            // A copy: the wait unlocks, and a task scheduled meanwhile may move the list.
            const auto due = next->due;
            task_changed_.wait_until(lock, due);
            continue;
        }
        std::function<void()> run = std::move(next->run);
        tasks_.erase(next);
        lock.unlock();
        run();
        lock.lock();
    }
}

SimBackend::InterfaceList SimBackend::interfaces_of_locked(const Terminal& terminal) const {
    std::vector<std::pair<std::string, std::string>> result;
    std::vector<std::string_view> classes;
    const std::optional<Road> usb = usb_road(terminal);
    if (usb == Road::driver && !terminal.in_dfu) {
        classes = {platform::kMakerInterfaceClass, platform::kSmartCardReaderInterfaceClass};
    } else if (usb) {
        classes = {platform::kMakerInterfaceClass};
    }
    if (usb) {
        classes.push_back(platform::kUsbDeviceInterfaceClass);
        for (std::string_view interface_class : classes) {
            result.emplace_back(interface_class, device_path(terminal, current_product_id(terminal),
                                                             interface_class));
        }
        return result;
    }
    if (const RoadHooks* hooks = find_road(terminal.road)) {
        for (std::string_view interface_class :
             {platform::kUsbDeviceInterfaceClass, platform::kMakerInterfaceClass,
              platform::kSmartCardReaderInterfaceClass}) {
            std::vector<platform::DeviceInterface> set;
            hooks->interfaces(terminal, interface_class, set);
            for (const auto& entry : set) {
                result.emplace_back(interface_class, entry.path.value_or(""));
            }
        }
    }
    return result;
}

Error SimBackend::get_class_devices(std::string_view interface_class,
                                    std::vector<platform::DeviceInterface>& set) {
    set.clear();
    std::lock_guard lock(pc_mutex());
    for (const std::string& failing : pc().failing_class_sets) {
        if (same_text(failing, interface_class)) {
            return PAVO_ERROR_INVALID_PARAMETER;
        }
    }
    found_.clear();
    for (const auto& terminal : pc().terminals) {
        if (!terminal->present) {
            continue;
        }
        if (!usb_road(*terminal)) {
            if (const RoadHooks* hooks = find_road(terminal->road)) {
                hooks->interfaces(*terminal, interface_class, set);
            }
            continue;
        }
        for (const auto& [entry_class, path] : interfaces_of_locked(*terminal)) {
            // The first terminal showing a path is the one an open reaches, as in a walk.
            found_.try_emplace(platform::lookup_key(path), terminal);
            if (!same_text(entry_class, interface_class)) {
                continue;
            }
            platform::DeviceInterface entry;
            entry.path = path;
            auto property =
                [&entry](platform::DeviceProperty which) -> std::optional<std::string>& {
                return entry.properties[static_cast<int>(which)];
            };
            std::uint16_t product_id = current_product_id(*terminal);
            property(platform::DeviceProperty::hardware_id) = hardware_ids(*terminal, product_id);
            std::string_view setup_class;
            if (usb_road(*terminal) == Road::winusb) {
                setup_class = platform::kWinUsbSetupClass;
            } else if (same_text(interface_class, platform::kUsbDeviceInterfaceClass)) {
                setup_class = platform::kUsbSetupClass;
            } else {
                setup_class = terminal->in_dfu ? platform::kMakerInterfaceClass
                                               : platform::kSmartCardReaderSetupClass;
            }
            property(platform::DeviceProperty::class_guid) =
                terminal->path_case == PathCase::upper ? to_upper(setup_class)
                                                       : platform::stored_class(setup_class);
            property(platform::DeviceProperty::driver) =
                platform::driver_key(setup_class, platform::driver_instance(0));
            std::string product = terminal->product;
            property(platform::DeviceProperty::friendly_name) = product;
            property(platform::DeviceProperty::device_desc) = product;
            set.push_back(std::move(entry));
        }
    }
    return PAVO_ERROR_SUCCESS;
}

std::shared_ptr<Terminal> SimBackend::shows_path_locked(const std::shared_ptr<Terminal>& terminal,
                                                        std::string_view path) const {
    if (!terminal || !terminal->present || !usb_road(*terminal)) {
        return nullptr;
    }
    for (const auto& [entry_class, entry_path] : interfaces_of_locked(*terminal)) {
        if (same_text(entry_path, path)) {
            return terminal;
        }
    }
    return nullptr;
}

// A path the latest search handed out is looked up; a terminal that changed since (another
// mode, off the bus) or a path from elsewhere costs one walk over the terminals.
std::shared_ptr<Terminal> SimBackend::terminal_at_locked(std::string_view path) {
    if (auto it = found_.find(platform::lookup_key(path)); it != found_.end()) {
        if (auto terminal = shows_path_locked(it->second.lock(), path)) {
            return terminal;
        }
    }
    for (const auto& terminal : pc().terminals) {
        if (shows_path_locked(terminal, path)) {
            return terminal;
        }
    }
    return nullptr;
}

Error SimBackend::open_device(std::string_view path, platform::ObjectRef& device) {
    std::unique_lock lock(pc_mutex());
    if (std::this_thread::get_id() != arrival_thread_) {
        arrivals_done_.wait(lock, [this] {
            for (const auto& terminal : pc().terminals) {
                if (terminal->arriving) {
                    return false;
                }
            }
            return true;
        });
    }
    std::shared_ptr<Terminal> terminal = terminal_at_locked(path);
    if (!terminal) {
        return PAVO_ERROR_FILE_NOT_FOUND;
    }
    RequestRecord record;
    record.op = Op::open;
    FaultOutcome fault = begin_request(*this, *terminal, record);
    if (fault.decided) {
        return fault.error != PAVO_ERROR_SUCCESS ? fault.error : PAVO_ERROR_GEN_FAILURE;
    }
    if (terminal->open) {
        return PAVO_ERROR_SHARING_VIOLATION;
    }
    terminal->open = true;
    device = std::make_shared<SimDevice>(shared_, terminal);
    return PAVO_ERROR_SUCCESS;
}

Error SimBackend::create_new_file(std::string_view path, int& descriptor) {
    bool discard = false;
    {
        std::lock_guard lock(pc_mutex());
        discard = pc().discard_new_files;
    }
    if (!discard) {
        return Backend::create_new_file(path, descriptor);
    }
    descriptor = open_discard_sink();
    return descriptor < 0 ? PAVO_ERROR_GEN_FAILURE : PAVO_ERROR_SUCCESS;
}

Error SimBackend::sync_file(std::string_view path) {
    bool discard = false;
    bool unsyncable = false;
    {
        std::lock_guard lock(pc_mutex());
        discard = pc().discard_new_files;
        unsyncable = pc().new_files_unsyncable;
    }
    if (unsyncable) {
        return 1117;  // ERROR_IO_DEVICE, what a failing disk reports
    }
    // A sink keeps nothing that could reach a disk.
    return discard ? PAVO_ERROR_SUCCESS : Backend::sync_file(path);
}

Error SimBackend::registry_open_key(std::string_view subkey, platform::ObjectRef& key) {
    std::lock_guard lock(pc_mutex());
    // The scenario fills the registry before the first read; a key added later is indexed
    // when it is first asked for. Of two keys with one name the first answers.
    for (; registry_indexed_ < pc().registry.size(); ++registry_indexed_) {
        registry_index_.try_emplace(platform::lookup_key(pc().registry[registry_indexed_].path),
                                    registry_indexed_);
    }
    auto it = registry_index_.find(platform::lookup_key(subkey));
    if (it == registry_index_.end()) {
        return PAVO_ERROR_FILE_NOT_FOUND;
    }
    key = std::make_shared<SimRegistryKey>(pc().registry[it->second]);
    return PAVO_ERROR_SUCCESS;
}

Error SimBackend::registry_query_value(platform::HandleObject& object, std::string_view name,
                                       platform::RegistryType& type, void* data,
                                       std::uint32_t& size) {
    auto* key = dynamic_cast<SimRegistryKey*>(&object);
    if (key == nullptr) {
        return PAVO_ERROR_INVALID_HANDLE;
    }
    return platform::read_registry_value(key->key_.values, name, type, data, size);
}

Error SimBackend::register_device_notifications(std::string_view interface_class,
                                                platform::DeviceNoticeCallback callback,
                                                void* context, platform::ObjectRef& registration) {
    registration = fan_out_.add(interface_class, callback, context);
    return PAVO_ERROR_SUCCESS;
}

bool SimBackend::can_be_freed() const {
    // A registration still open may be the way a test or the wizard reaches this PC.
    return fan_out_.size() == 0;
}

void SimBackend::deliver_notice(std::uint32_t event_type, std::string_view interface_class,
                                std::string_view device_path) {
    {
        std::lock_guard lock(mutex_);
        if (sent_notices_.size() == kNoticesKept) {
            sent_notices_.pop_front();
        }
        sent_notices_.push_back(
            {event_type, std::string(interface_class), std::string(device_path)});
    }
    fan_out_.deliver(event_type, interface_class, device_path);
}

namespace {

std::mutex g_hook_mutex;
std::function<void(const WaitRecord&)> g_wait_hook;

}  // namespace

void set_wait_hook(std::function<void(const WaitRecord&)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_wait_hook = std::move(hook);
}

std::chrono::nanoseconds SimBackend::wait_duration(platform::WaitKind kind, std::uint32_t ms) {
    {
        std::lock_guard lock(mutex_);
        waits_.push({kind, ms});
        wait_ms_total_ += ms;
    }
    std::function<void(const WaitRecord&)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_wait_hook;
    }
    if (hook) {
        hook(WaitRecord{kind, ms});
    }
    return real_time(ms);
}

std::vector<WaitRecord> SimBackend::wait_log() const {
    std::lock_guard lock(mutex_);
    return {waits_.entries().begin(), waits_.entries().end()};
}

WaitTotals SimBackend::wait_totals() const {
    std::lock_guard lock(mutex_);
    return {waits_.total(), wait_ms_total_};
}

std::vector<SimBackend::NoticeRecord> SimBackend::notices() const {
    std::lock_guard lock(mutex_);
    return {sent_notices_.begin(), sent_notices_.end()};
}

void SimBackend::clear_wait_log() {
    std::lock_guard lock(mutex_);
    waits_.clear();
    wait_ms_total_ = 0;
}

void SimBackend::leave_bus_locked(Terminal& terminal, bool comes_back, bool back_in_dfu,
                                  std::uint32_t back_after_ms, InterfaceList* notices_now) {
    if (!terminal.present) {
        return;
    }
    auto gone = interfaces_of_locked(terminal);
    terminal.present = false;
    terminal.open = false;
    ++terminal.generation;
    terminal.block_pending = false;
    // The driver signals its registered events at once: whoever waits on one must see the
    // removal before any later request fails for it. The PC's notices follow.
    for (std::uint32_t event : terminal.removal_events) {
        platform::set_event(event);
    }
    terminal.removal_events.clear();
    if (notices_now != nullptr) {
        *notices_now = std::move(gone);
    } else {
        schedule(0, [this, gone] {
            for (const auto& [interface_class, path] : gone) {
                deliver_notice(PAVO_DBT_DEVICEREMOVECOMPLETE, interface_class, path);
            }
        });
    }
    if (!comes_back) {
        return;
    }
    std::shared_ptr<Terminal> self;
    for (const auto& candidate : pc().terminals) {
        if (candidate.get() == &terminal) {
            self = candidate;
        }
    }
    std::weak_ptr<Terminal> weak = self;
    std::uint32_t generation = terminal.generation;
    schedule(back_after_ms, [this, weak, generation, back_in_dfu] {
        auto alive = weak.lock();
        if (!alive) {
            return;
        }
        {
            std::lock_guard lock(pc_mutex());
            if (alive->present || alive->generation != generation) {
                return;  // plugged in or out by hand meanwhile
            }
        }
        arrive(alive, back_in_dfu);
    });
}

void SimBackend::arrive(const std::shared_ptr<Terminal>& terminal, bool in_dfu) {
    std::vector<std::pair<std::string, std::string>> shown;
    {
        std::lock_guard lock(pc_mutex());
        Terminal& t = *terminal;
        if (t.present) {
            return;
        }
        t.present = true;
        t.in_dfu = in_dfu;
        ++t.generation;
        t.block_pending = false;
        t.pending_status = 0;
        t.upload_offset = 0;
        if (in_dfu && t.manifest_done && t.manifest_status != 0) {
            t.state = DfuState::dfuERROR;
            t.status = t.manifest_status;
        } else {
            t.state = in_dfu ? DfuState::dfuIDLE : DfuState::appIDLE;
            t.status = 0;
        }
        if (!in_dfu) {
            t.manifest_done = false;
        }
        shown = interfaces_of_locked(t);
        t.arriving = true;
        arrival_thread_ = std::this_thread::get_id();
    }
    for (const auto& [interface_class, path] : shown) {
        deliver_notice(PAVO_DBT_DEVICEARRIVAL, interface_class, path);
    }
    {
        std::lock_guard lock(pc_mutex());
        terminal->arriving = false;
        arrival_thread_ = std::thread::id();
    }
    arrivals_done_.notify_all();
}

}  // namespace pavo::sim
