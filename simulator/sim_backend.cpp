/*
 * Stands in for the platform layer with a simulated PC built from a Scenario. It answers device
 * searches, opens, the maker driver's ioctls, WinUSB calls, file sync, registry reads and device
 * notifications from the PC's terminals, which are guarded by the pc mutex. Each terminal request
 * goes through begin_request, which logs it and applies the terminal's scripted faults before the
 * DFU handlers run. Device handles remember the terminal's generation, so a handle opened before a
 * removal stops reaching the terminal afterwards. A scheduler thread runs delayed work such as
 * removal notices and returns to the bus, with time scaled by time_scale. The free functions at
 * the end let tests inspect and drive the active simulated PC, and build one from scenario text, a
 * file or an environment variable.
 */
#include "sim_backend.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "pavo/platform/events.h"
#include "pavo/platform/files.h"
#include "pavo/platform/handles.h"
#include "pavo/text_case.h"
#include "sim_system.h"
#include "usb_terminal.h"

namespace pavo::sim {

using platform::Error;

namespace {

// The maker's driver requests, as the driver defines them.
constexpr std::uint32_t kIoctlReset = 0x00312448;
constexpr std::uint32_t kIoctlDetach = 0x00312450;
constexpr std::uint32_t kIoctlGetDeviceDescriptor = 0x00312456;
constexpr std::uint32_t kIoctlGetFunctionalDescriptor = 0x0031245A;
constexpr std::uint32_t kIoctlGetStatus = 0x0031245E;
constexpr std::uint32_t kIoctlClrStatus = 0x00312461;
// Both transfer codes map to a download or an upload. Which of the two a terminal accepts depends
// on its endpoint count, as the transfer case checks.
constexpr std::uint32_t kIoctlTransfer = 0x0031246D;
constexpr std::uint32_t kIoctlGetState = 0x00312472;
constexpr std::uint32_t kIoctlTransferEp = 0x00312479;
constexpr std::uint32_t kIoctlRegisterRemovalEvent = 0x00312810;
constexpr std::uint32_t kIoctlGetStringDescriptor = 0x0031281A;
constexpr std::uint32_t kIoctlGetInterfaceDescriptor = 0x0031281E;

// Only winusb_get_descriptor uses this: string descriptors other than index 0 must be asked for in
// this language, or the request fails.
constexpr std::uint16_t kLanguageEnglishUs = 0x0409;

using platform::same_text;

// `reported` (a `returned` fault): only that many bytes are written when they are fewer
// than the reply, and that count is reported even when it is more than was written.
Error copy_reply(const std::vector<std::uint8_t>& reply, void* out, std::uint32_t out_size,
                 std::uint32_t& returned, std::optional<std::uint32_t> reported = std::nullopt) {
    // A null or zero-sized buffer fails before anything is written, even when the reply itself is
    // empty.
    if (out == nullptr || out_size == 0) {
        return PAVO_ERROR_INSUFFICIENT_BUFFER;
    }
    returned = static_cast<std::uint32_t>(std::min<std::size_t>(reply.size(), out_size));
    // Example: an 18-byte reply into a 64-byte buffer with reported 8 copies 8 bytes and reports
    // 8. With reported 40 it copies all 18 bytes, and the next line reports 40.
    returned = std::min(returned, reported.value_or(returned));
    std::memcpy(out, reply.data(), returned);
    // The reported count replaces the written count, so a caller can be told of more bytes than
    // its buffer received.
    returned = reported.value_or(returned);
    return PAVO_ERROR_SUCCESS;
}

}  // namespace

// ---- handle objects --------------------------------------------------------------------

struct SimDevice final : platform::HandleObject, std::enable_shared_from_this<SimDevice> {
    // Takes the terminal's generation at open. leave_bus_locked and arrive both raise it, so this
    // handle never reaches the terminal again after it leaves the bus, even once it comes back.
    SimDevice(std::shared_ptr<PcShared> shared, const std::shared_ptr<Terminal>& terminal)
        : HandleObject(platform::HandleKind::device),
          shared_(std::move(shared)),
          terminal_(terminal),
          generation_(terminal->generation) {}
    // Frees the terminal for a new open only while it is still the terminal this handle opened.
    // After a re-arrival the open flag belongs to whatever handle opened it since.
    ~SimDevice() override {
        std::lock_guard lock(shared_->mutex);
        if (auto terminal = terminal_.lock(); terminal && terminal->generation == generation_) {
            terminal->open = false;
        }
    }
    // The terminal while it is still the device this handle was opened on (pc mutex held).
    std::shared_ptr<Terminal> live() const {
        // A weak reference, so an open handle does not keep a terminal alive. A terminal that is
        // absent, or that has a newer generation, reads as gone.
        auto terminal = terminal_.lock();
        if (!terminal || !terminal->present || terminal->generation != generation_) {
            return nullptr;
        }
        return terminal;
    }
    // Keeps the PC state and its mutex alive for the destructor, even when the handle outlives the
    // backend.
    std::shared_ptr<PcShared> shared_;
    std::weak_ptr<Terminal> terminal_;
    std::uint32_t generation_;
};

// Holds its SimDevice, so the terminal stays marked open while the interface exists.
// winusb_terminal can then apply the same generation check through live().
struct SimWinUsb final : platform::HandleObject {
    explicit SimWinUsb(std::shared_ptr<SimDevice> device)
        : HandleObject(platform::HandleKind::winusb), device_(std::move(device)) {}
    std::shared_ptr<SimDevice> device_;
};

// Holds its own copy of the registry key taken at open. Later changes to the scenario's registry
// do not reach an open key.
struct SimRegistryKey final : platform::HandleObject {
    explicit SimRegistryKey(RegistryKey key)
        : HandleObject(platform::HandleKind::registry_key), key_(std::move(key)) {}
    RegistryKey key_;
};

namespace {

// What the scripted faults decided for one request.
struct FaultOutcome {
    bool decided = false;  // the request ends with `error` (and 0 bytes)
    Error error = PAVO_ERROR_SUCCESS;
    bool late_status = false;  // a download block is taken, the error shows at GETSTATUS
    // The DFU status that a late_status fault stores in pending_status, and only after the
    // download succeeds.
    std::uint8_t status = 0;
    std::optional<std::uint8_t> blength;    // a descriptor goes out with this bLength
    std::optional<std::uint32_t> returned;  // the reply is cut to, or claimed as, this count
};

// Only byte 0 is overwritten, and an empty descriptor is returned unchanged. The descriptor
// arrives by value, so the terminal's own data is never altered.
std::vector<std::uint8_t> with_blength(std::vector<std::uint8_t> descriptor,
                                       const FaultOutcome& fault) {
    if (fault.blength && !descriptor.empty()) {
        descriptor[0] = *fault.blength;
    }
    return descriptor;
}

}  // namespace

// Logs the request and applies the terminal's faults for it.
static FaultOutcome begin_request(SimBackend& bus, Terminal& terminal, RequestRecord record) {
    // The request is logged and counted before any fault is looked at, so requests that a fault
    // ends still show in terminal_info.
    terminal.requests.push(record);
    ++terminal.request_counts[static_cast<std::size_t>(record.op)];
    FaultOutcome outcome;
    for (Fault& fault : terminal.faults) {
        if (fault.op != record.op) {
            continue;
        }
        // seen counts every matching request, fired or not. With after=2 the first two requests
        // pass and the fault fires from the third on. times=0 means no limit on firing.
        ++fault.seen;
        // Once a fault has ended the request or deferred its status, later matching faults still
        // count it but do not fire. blength and returned faults do not stop a later fault from
        // deciding the same request.
        if (outcome.decided || outcome.late_status || fault.seen <= fault.after ||
            (fault.times != 0 && fault.fired >= fault.times)) {
            continue;
        }
        ++fault.fired;
        switch (fault.action) {
            case FaultAction::error:
                outcome.decided = true;
                outcome.error = fault.error;
                break;
            case FaultAction::empty:
                // A driver's download returns no bytes even when it works: the block goes
                // out as usual. Over WinUSB it does not, and 0 bytes are reported sent.
                outcome.decided = !(record.op == Op::dnload && record.code != 0);
                break;
            case FaultAction::remove:
                // The terminal leaves the bus for good: its removal events are signalled and its
                // notices are scheduled. The caller's shared pointer still keeps it alive while
                // the request returns not connected.
                bus.leave_bus_locked(terminal, false, false, 0);
                outcome.decided = true;
                outcome.error = PAVO_ERROR_DEVICE_NOT_CONNECTED;
                break;
            case FaultAction::stall:
                outcome.decided = true;
                // The request ends with whatever stall reports for this terminal.
                outcome.error = stall(terminal);
                break;
            case FaultAction::blength:
                outcome.blength = static_cast<std::uint8_t>(fault.length);
                break;
            case FaultAction::returned:
                outcome.returned = fault.length;
                break;
            case FaultAction::status:
                if (record.op == Op::dnload) {
                    outcome.late_status = true;
                    outcome.status = fault.status;
                } else {
                    // A manifestation whose poll time is over has finished before the
                    // request arrives, as the request itself would find it.
                    for (const TerminalRef& ref : bus.pc().terminals) {
                        if (ref.get() == &terminal) {
                            finish_manifestation(bus, ref);
                        }
                    }
                    // Non-download requests find the terminal already in dfuERROR with the
                    // scripted status, before their own handler runs.
                    terminal.state = DfuState::dfuERROR;
                    terminal.status = fault.status;
                }
                break;
        }
    }
    return outcome;
}

// ---- the backend ----------------------------------------------------------------------

namespace {
// Counts SimBackends that have been constructed and not yet destroyed, across all threads.
std::atomic<std::size_t> g_live_pcs{0};
}  // namespace

std::size_t live_simulated_pcs() {
    return g_live_pcs.load();
}

// Runtime fields restart from the scenario's start values: presence, mode, and appIDLE or dfuIDLE
// to match the mode. The scheduler starts only after the PC is in place, because its tasks read
// it.
SimBackend::SimBackend(Scenario scenario)
    : shared_(std::make_shared<PcShared>()), time_scale_(scenario.time_scale) {
    ++g_live_pcs;
    shared_->pc = std::move(scenario);
    for (auto& terminal : shared_->pc.terminals) {
        terminal->present = terminal->present_at_start;
        terminal->in_dfu = terminal->start_in_dfu;
        terminal->state = terminal->in_dfu ? DfuState::dfuIDLE : DfuState::appIDLE;
    }
    // The thread captures this, so the destructor must join it before any member is destroyed.
    scheduler_ = std::thread([this] { scheduler_loop(); });
    note_started(*this);
}

// stopping_ is set under task_mutex_, so the loop cannot check it and then sleep through the
// notify. Tasks not yet due are never run.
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

// Example: ms=100 with time_scale 0.01 gives 100 × 1e6 × 0.01 = 1,000,000 ns, which is 1 ms. A
// time_scale of 0 makes every delay zero.
std::chrono::nanoseconds SimBackend::real_time(std::uint32_t ms) const {
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(ms) * 1e6 * time_scale_));
}

void SimBackend::schedule(std::uint32_t ms, std::function<void()> task) {
    schedule(ms, std::chrono::nanoseconds{0}, std::move(task));
}

// The delay is at least floor, even when scaled time is shorter. task_order_ gives tasks that fall
// due together their scheduling order.
void SimBackend::schedule(std::uint32_t ms, std::chrono::nanoseconds floor,
                          std::function<void()> task) {
    {
        std::lock_guard lock(task_mutex_);
        tasks_.push_back({std::chrono::steady_clock::now() + std::max(real_time(ms), floor),
                          task_order_++, std::move(task)});
    }
    task_changed_.notify_all();
}

// Tasks run one at a time on this thread, earliest due first and ties by order. task_mutex_ is
// released while a task runs, so the task may schedule more.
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
        // The task is moved out and erased before unlocking, so no iterator is used once another
        // thread can change the list.
        std::function<void()> run = std::move(next->run);
        tasks_.erase(next);
        lock.unlock();
        run();
        lock.lock();
    }
}

// On a USB road, a driver terminal in app mode shows the maker and smart-card reader classes, and
// any other case shows the maker class only. Each then also gets the USB device class. A driver
// terminal therefore shows three paths in app mode and two in DFU. Other roads ask their hooks for
// all three classes, and a road with no hooks shows nothing.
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

// A class listed in failing_class_sets fails the whole search with no entries, since set was
// cleared first.
Error SimBackend::get_class_devices(std::string_view interface_class,
                                    std::vector<platform::DeviceInterface>& set) {
    set.clear();
    std::lock_guard lock(pc_mutex());
    for (const std::string& failing : pc().failing_class_sets) {
        if (same_text(failing, interface_class)) {
            return PAVO_ERROR_INVALID_PARAMETER;
        }
    }
    // found_ is rebuilt on every search. It maps every path of every present USB terminal,
    // whatever class was asked for, so opening any path from the latest search is a direct lookup.
    // Paths from hook roads are not added.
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
            // WinUSB terminals report the WinUSB setup class for every interface. Otherwise the
            // USB device interface gets the USB setup class, and the others get the maker class in
            // DFU or the smart-card reader setup class in app mode.
            if (usb_road(*terminal) == Road::winusb) {
                setup_class = platform::kWinUsbSetupClass;
            } else if (same_text(interface_class, platform::kUsbDeviceInterfaceClass)) {
                setup_class = platform::kUsbSetupClass;
            } else {
                setup_class = terminal->in_dfu ? platform::kMakerInterfaceClass
                                               : platform::kSmartCardReaderSetupClass;
            }
            // Terminals with PathCase::upper report the class upper-cased, and all others report
            // it through stored_class.
            property(platform::DeviceProperty::class_guid) =
                terminal->path_case == PathCase::upper ? to_upper(setup_class)
                                                       : platform::stored_class(setup_class);
            // Every entry gets driver instance 0.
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

// Gives back the terminal only if it is present, on a USB road and showing this path now. A change
// of mode changes its interface list, so a path it showed before may no longer match.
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
        // A cached entry can be stale or expired. Only a terminal that still shows the path is
        // accepted; otherwise the full walk decides.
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
    // Other threads wait until no terminal is mid-arrival, so an open made in reply to an arrival
    // notice finds the terminal fully in place. The arrival thread itself is exempt, because it
    // delivers those notices and would otherwise wait on itself.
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
    // Faults are applied before the sharing check, so a scripted error wins over a busy terminal.
    // A decided fault that carries success still fails, because an open needs a handle.
    FaultOutcome fault = begin_request(*this, *terminal, record);
    if (fault.decided) {
        return fault.error != PAVO_ERROR_SUCCESS ? fault.error : PAVO_ERROR_GEN_FAILURE;
    }
    // Only one handle per terminal at a time. The flag is cleared when that SimDevice is released
    // or when the terminal leaves the bus.
    if (terminal->open) {
        return PAVO_ERROR_SHARING_VIOLATION;
    }
    terminal->open = true;
    device = std::make_shared<SimDevice>(shared_, terminal);
    return PAVO_ERROR_SUCCESS;
}

// Steps in order: handle type, a live terminal, a driver road, mapping the code, faults, then the
// handler. Failures before begin_request are not logged.
Error SimBackend::device_io_control(platform::HandleObject& object, std::uint32_t code,
                                    const void* in, std::uint32_t in_size, void* out,
                                    std::uint32_t out_size, std::uint32_t& returned) {
    returned = 0;
    auto* device = dynamic_cast<SimDevice*>(&object);
    if (device == nullptr) {
        return PAVO_ERROR_INVALID_HANDLE;
    }
    std::lock_guard lock(pc_mutex());
    std::shared_ptr<Terminal> terminal = device->live();
    if (!terminal) {
        return PAVO_ERROR_DEVICE_NOT_CONNECTED;
    }
    if (usb_road(*terminal) != Road::driver) {
        return kErrorInvalidFunction;  // the maker's driver is not bound to this device
    }
    const auto* input = static_cast<const std::uint8_t*>(in);
    // has_output needs a buffer and a non-zero size, while record.has_output notes only whether a
    // buffer pointer was passed.
    bool has_output = out != nullptr && out_size > 0;

    RequestRecord record;
    record.code = code;
    record.has_input = in != nullptr;
    record.has_output = out != nullptr;
    record.input_size = in_size;
    record.output_size = out_size;
    if (in != nullptr) {
        // Only the first kRecordedInputBytes are kept, while input_size keeps the full length.
        std::memcpy(record.input.data(), in, std::min<std::size_t>(in_size, kRecordedInputBytes));
    }
    switch (code) {
        case kIoctlReset:
            record.op = Op::reset;
            break;
        case kIoctlDetach:
            record.op = Op::detach;
            break;
        case kIoctlGetDeviceDescriptor:
            record.op = Op::device_descriptor;
            break;
        case kIoctlGetFunctionalDescriptor:
            record.op = Op::functional_descriptor;
            break;
        case kIoctlGetStatus:
            record.op = Op::getstatus;
            break;
        case kIoctlClrStatus:
            record.op = Op::clrstatus;
            break;
        case kIoctlGetState:
            record.op = Op::getstate;
            break;
        case kIoctlRegisterRemovalEvent:
            record.op = Op::register_removal;
            break;
        case kIoctlGetStringDescriptor:
            record.op = Op::string_descriptor;
            break;
        case kIoctlGetInterfaceDescriptor:
            record.op = Op::interface_descriptor;
            break;
        case kIoctlTransfer:
        case kIoctlTransferEp:
            // The direction comes from whether an output buffer is present. For example, a call
            // with a 64-byte output buffer is an upload of length 64.
            record.op = has_output ? Op::upload : Op::dnload;
            record.length = has_output ? out_size : in_size;
            break;
        default:
            // An unknown code returns here, before it is logged or counted.
            return kErrorInvalidFunction;
    }
    FaultOutcome fault = begin_request(*this, *terminal, record);
    if (fault.decided) {
        return fault.error;
    }

    Error error = PAVO_ERROR_SUCCESS;
    switch (record.op) {
        case Op::reset:
            return usb_reset(*this, terminal);
        case Op::detach: {
            // The request needs at least two input bytes. The two-byte reply comes from
            // pin_detach.
            if (in == nullptr || in_size < 2) {
                return PAVO_ERROR_INVALID_PARAMETER;
            }
            std::array<std::uint8_t, 2> word{};
            error = pin_detach(*this, terminal, word);
            if (error == PAVO_ERROR_SUCCESS) {
                error = copy_reply({word[0], word[1]}, out, out_size, returned);
            }
            return error;
        }
        case Op::device_descriptor:
            // Descriptor replies apply both the blength and returned faults. Replies for getstatus
            // and getstate apply only returned.
            return copy_reply(with_blength(device_descriptor(*terminal), fault), out, out_size,
                              returned, fault.returned);
        case Op::functional_descriptor:
            return copy_reply(with_blength(functional_descriptor(*terminal), fault), out, out_size,
                              returned, fault.returned);
        case Op::interface_descriptor:
            return copy_reply(with_blength(interface_descriptor(*terminal), fault), out, out_size,
                              returned, fault.returned);
        case Op::string_descriptor: {
            std::vector<std::uint8_t> descriptor;
            if (in == nullptr || in_size < 1) {
                return PAVO_ERROR_INVALID_PARAMETER;
            }
            // input[0] selects the string index.
            if (!string_descriptor(*terminal, input[0], descriptor)) {
                return PAVO_ERROR_GEN_FAILURE;  // the terminal stalls the request
            }
            return copy_reply(with_blength(std::move(descriptor), fault), out, out_size, returned,
                              fault.returned);
        }
        case Op::getstatus: {
            std::array<std::uint8_t, 6> reply{};
            error = dfu_getstatus(*this, terminal, reply);
            if (error == PAVO_ERROR_SUCCESS) {
                error = copy_reply({reply.begin(), reply.end()}, out, out_size, returned,
                                   fault.returned);
            }
            return error;
        }
        case Op::getstate: {
            std::uint8_t state = 0;
            error = dfu_getstate(*this, terminal, state);
            if (error == PAVO_ERROR_SUCCESS) {
                error = copy_reply({state}, out, out_size, returned, fault.returned);
            }
            return error;
        }
        case Op::clrstatus:
            return dfu_clrstatus(*this, terminal);
        case Op::register_removal: {
            // The input carries a 4-byte event handle, which must name an existing event.
            // Registrations pile up, duplicates included, until the terminal leaves the bus, which
            // signals and drops them all.
            if (in == nullptr || in_size < 4) {
                return PAVO_ERROR_INVALID_PARAMETER;
            }
            std::uint32_t handle = 0;
            std::memcpy(&handle, in, 4);
            if (!platform::lookup_handle(handle, platform::HandleKind::event)) {
                return PAVO_ERROR_INVALID_HANDLE;
            }
            terminal->removal_events.push_back(handle);
            return PAVO_ERROR_SUCCESS;
        }
        case Op::dnload:
        case Op::upload: {
            // The driver sends transfers of an interface with two or more endpoints over
            // them, and transfers of a smaller one over the default pipe; the wrong request
            // reaches nothing.
            bool wants_ep = terminal->dfu.num_endpoints >= 2;
            // Example: with num_endpoints 1, only kIoctlTransfer is accepted and kIoctlTransferEp
            // is refused. With 2 or more it is the other way round.
            if ((code == kIoctlTransferEp) != wants_ep) {
                return PAVO_ERROR_INVALID_PARAMETER;
            }
            // The driver tells download from upload by which buffer is there: with both it
            // cannot tell.
            if (has_output && in != nullptr && in_size > 0) {
                return PAVO_ERROR_INVALID_PARAMETER;
            }
            // An upload returns here, so the input checks below apply only to downloads.
            if (record.op == Op::upload) {
                return dfu_upload(*this, terminal, static_cast<std::uint8_t*>(out), out_size,
                                  returned);
            }
            if (in_size > 0 && in == nullptr) {
                return PAVO_ERROR_INVALID_PARAMETER;
            }
            error = dfu_dnload(*this, terminal, input, in_size);
            // The block has already been taken. The scripted status is stored only now, so that
            // GETSTATUS reports it later.
            if (error == PAVO_ERROR_SUCCESS && fault.late_status) {
                terminal->pending_status = fault.status;
            }
            return error;
        }
        default:
            return kErrorInvalidFunction;
    }
}

Error SimBackend::winusb_initialize(platform::HandleObject& object,
                                    platform::ObjectRef& interface_object) {
    auto* device = dynamic_cast<SimDevice*>(&object);
    if (device == nullptr) {
        return PAVO_ERROR_INVALID_HANDLE;
    }
    std::lock_guard lock(pc_mutex());
    std::shared_ptr<Terminal> terminal = device->live();
    if (!terminal) {
        return PAVO_ERROR_DEVICE_NOT_CONNECTED;
    }
    RequestRecord record;
    record.op = Op::winusb_initialize;
    // The fault runs before the road check, so a scripted error also shows on a terminal that is
    // not on the WinUSB road.
    if (FaultOutcome fault = begin_request(*this, *terminal, record); fault.decided) {
        return fault.error != PAVO_ERROR_SUCCESS ? fault.error : PAVO_ERROR_GEN_FAILURE;
    }
    if (usb_road(*terminal) != Road::winusb) {
        return kErrorInvalidFunction;
    }
    // shared_from_this works because open_device creates every SimDevice with make_shared.
    interface_object = std::make_shared<SimWinUsb>(device->shared_from_this());
    return PAVO_ERROR_SUCCESS;
}

}  // namespace pavo::sim

namespace pavo::sim {

namespace {

// The terminal behind a WinUSB interface, while it is still on the bus (pc mutex held).
std::shared_ptr<Terminal> winusb_terminal(platform::HandleObject& object) {
    // An object of the wrong type gives null here, which callers report as not connected rather
    // than as an invalid handle.
    auto* iface = dynamic_cast<SimWinUsb*>(&object);
    return iface != nullptr ? iface->device_->live() : nullptr;
}

}  // namespace

Error SimBackend::winusb_get_descriptor(platform::HandleObject& object, std::uint8_t type,
                                        std::uint8_t index, std::uint16_t language, void* buffer,
                                        std::uint32_t size, std::uint32_t& returned) {
    returned = 0;
    std::lock_guard lock(pc_mutex());
    std::shared_ptr<Terminal> terminal = winusb_terminal(object);
    if (!terminal) {
        return PAVO_ERROR_DEVICE_NOT_CONNECTED;
    }
    RequestRecord record;
    // The request is logged as the standard GET_DESCRIPTOR it stands for. For example, type 3
    // index 2 gives wValue 0x0302, and wLength is capped at 0xFFFF.
    record.setup = {0x80, 6, static_cast<std::uint16_t>((type << 8) | index), language,
                    static_cast<std::uint16_t>(std::min<std::uint32_t>(size, 0xFFFF))};
    record.length = size;
    switch (type) {
        case 1:
            record.op = Op::device_descriptor;
            break;
        case 2:
            record.op = Op::config_descriptor;
            break;
        case 3:
            record.op = Op::string_descriptor;
            break;
        default:
            // An unknown type is logged as a device descriptor request, and then fails in the
            // switch below.
            record.op = Op::device_descriptor;
            break;
    }
    FaultOutcome fault = begin_request(*this, *terminal, record);
    if (fault.decided) {
        return fault.error;
    }
    std::vector<std::uint8_t> descriptor;
    switch (type) {
        case 1:
            descriptor = device_descriptor(*terminal);
            break;
        case 2:
            // Only configuration 0 exists.
            if (index != 0) {
                return PAVO_ERROR_GEN_FAILURE;
            }
            descriptor = configuration_set(*terminal);
            break;
        case 3:
            // The terminal's strings are in US English only; string 0 lists the languages.
            if ((index != 0 && language != kLanguageEnglishUs) ||
                !string_descriptor(*terminal, index, descriptor)) {
                return PAVO_ERROR_GEN_FAILURE;
            }
            break;
        default:
            return PAVO_ERROR_GEN_FAILURE;
    }
    return copy_reply(with_blength(std::move(descriptor), fault), buffer, size, returned,
                      fault.returned);
}

Error SimBackend::winusb_control_transfer(platform::HandleObject& object,
                                          const platform::UsbSetupPacket& setup, void* buffer,
                                          std::uint32_t& transferred) {
    transferred = 0;
    // Standard GET_DESCRIPTOR on the default pipe, as a host stack sends it.
    if (setup.bmRequestType == 0x80 && setup.bRequest == 6) {
        // Forwarded before the pc mutex is taken, since winusb_get_descriptor takes the mutex
        // itself.
        return winusb_get_descriptor(object, static_cast<std::uint8_t>(setup.wValue >> 8),
                                     static_cast<std::uint8_t>(setup.wValue & 0xFF), setup.wIndex,
                                     buffer, setup.wLength, transferred);
    }
    std::lock_guard lock(pc_mutex());
    std::shared_ptr<Terminal> terminal = winusb_terminal(object);
    if (!terminal) {
        return PAVO_ERROR_DEVICE_NOT_CONNECTED;
    }
    if (setup.wLength > 0 && buffer == nullptr) {
        return PAVO_ERROR_INVALID_PARAMETER;
    }
    auto* data = static_cast<std::uint8_t*>(buffer);
    RequestRecord record;
    record.setup = setup;
    record.length = setup.wLength;
    bool class_out = setup.bmRequestType == 0x21;
    bool class_in = setup.bmRequestType == 0xA1;
    // Only class requests to interface 0 get past this point. Anything else fails without being
    // logged.
    if ((!class_out && !class_in) || setup.wIndex != 0) {
        return PAVO_ERROR_GEN_FAILURE;  // a request the terminal does not know: stall
    }
    switch (setup.bRequest) {
        case 0:
            record.op = Op::detach;
            break;
        case 1:
            record.op = Op::dnload;
            break;
        case 2:
            record.op = Op::upload;
            break;
        case 3:
            record.op = Op::getstatus;
            break;
        case 4:
            record.op = Op::clrstatus;
            break;
        case 5:
            record.op = Op::getstate;
            break;
        case 6:
            record.op = Op::abort;
            break;
        default:
            return stall(*terminal);
    }
    // The direction bit must fit the request.
    bool wants_in =
        record.op == Op::upload || record.op == Op::getstatus || record.op == Op::getstate;
    // Example: GETSTATUS sent with bmRequestType 0x21 stalls, and so does DNLOAD sent with 0xA1.
    if (wants_in != class_in) {
        return stall(*terminal);
    }
    FaultOutcome fault = begin_request(*this, *terminal, record);
    if (fault.decided) {
        return fault.error;
    }
    Error error = PAVO_ERROR_SUCCESS;
    switch (record.op) {
        case Op::abort:
            return dfu_abort(*this, terminal);
        case Op::detach:
            return dfu_detach(*this, terminal);
        case Op::dnload:
            error = dfu_dnload(*this, terminal, data, setup.wLength);
            if (error == PAVO_ERROR_SUCCESS) {
                // The whole wLength counts as sent, but only on success.
                transferred = setup.wLength;
                if (fault.late_status) {
                    terminal->pending_status = fault.status;
                }
            }
            return error;
        case Op::upload:
            return dfu_upload(*this, terminal, data, setup.wLength, transferred);
        case Op::getstatus: {
            std::array<std::uint8_t, 6> reply{};
            error = dfu_getstatus(*this, terminal, reply);
            // A zero wLength still runs the handler's state change, then succeeds with nothing
            // copied, because copy_reply would refuse a zero-sized buffer.
            if (error == PAVO_ERROR_SUCCESS && setup.wLength > 0) {
                error = copy_reply({reply.begin(), reply.end()}, data, setup.wLength, transferred,
                                   fault.returned);
            }
            return error;
        }
        case Op::getstate: {
            std::uint8_t state = 0;
            error = dfu_getstate(*this, terminal, state);
            if (error == PAVO_ERROR_SUCCESS && setup.wLength > 0) {
                error = copy_reply({state}, data, setup.wLength, transferred, fault.returned);
            }
            return error;
        }
        case Op::clrstatus:
            return dfu_clrstatus(*this, terminal);
        default:
            return PAVO_ERROR_GEN_FAILURE;
    }
}

Error SimBackend::winusb_reset_device(platform::HandleObject& object) {
    // A port reset of the simulated PC's USB hub, as a Linux host offers it.
    std::lock_guard lock(pc_mutex());
    std::shared_ptr<Terminal> terminal = winusb_terminal(object);
    if (!terminal) {
        return PAVO_ERROR_DEVICE_NOT_CONNECTED;
    }
    RequestRecord record;
    record.op = Op::reset;
    // The fault is applied before the scenario's support flag, so a scripted error shows even
    // where reset is unsupported.
    if (FaultOutcome fault = begin_request(*this, *terminal, record); fault.decided) {
        return fault.error;
    }
    if (!pc().winusb_reset) {
        return PAVO_ERROR_NOT_SUPPORTED;
    }
    return usb_reset(*this, terminal);
}

Error SimBackend::create_new_file(std::string_view path, int& descriptor) {
    bool discard = false;
    {
        // The flag is read under the pc mutex, which is released before any file work.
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
    // An unsyncable setting wins over a discard sink.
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
    // The key is copied into the handle, so its values are read later without the pc mutex.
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
    // No lock is needed here, because the handle reads its own copy of the key.
    return platform::read_registry_value(key->key_.values, name, type, data, size);
}

Error SimBackend::register_device_notifications(std::string_view interface_class,
                                                platform::DeviceNoticeCallback callback,
                                                void* context, platform::ObjectRef& registration) {
    // Each registration adds to fan_out_, which can_be_freed checks.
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
        // Only the latest kNoticesKept notices are kept, and the oldest is dropped when the log is
        // full. Delivery happens after the lock is released, so callbacks may call back into the
        // backend.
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

// The hook is process-wide and shared by every SimBackend.
std::mutex g_hook_mutex;
std::function<void(const WaitRecord&)> g_wait_hook;

}  // namespace

void set_wait_hook(std::function<void(const WaitRecord&)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_wait_hook = std::move(hook);
}

// The wait is logged and totalled under mutex_. The hook is copied under its own lock and called
// with no lock held, so it may set a new hook or read the log. The real sleep is the scaled time.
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

// Clears both the entries and the running total of milliseconds.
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
    // The interfaces are captured before any state changes, so the notices name the paths the
    // terminal showed while present.
    auto gone = interfaces_of_locked(terminal);
    terminal.present = false;
    terminal.open = false;
    // Raising the generation cuts off every handle opened before. For example, generation 4
    // becomes 5, and any SimDevice holding 4 now reads as gone.
    ++terminal.generation;
    terminal.block_pending = false;
    // The driver signals its registered events at once: whoever waits on one must see the
    // removal before any later request fails for it. The PC's notices follow.
    for (std::uint32_t event : terminal.removal_events) {
        platform::set_event(event);
    }
    terminal.removal_events.clear();
    // A caller that passes notices_now delivers the removals itself, outside the pc mutex.
    // Otherwise they go out from the scheduler thread, because this caller holds the pc mutex.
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
    // A weak reference and the generation after the bump. If the terminal is plugged in or out by
    // hand before the delay ends, its generation moves on and the return is skipped.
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

// Resets a terminal's session state and brings it onto the bus. A DFU arrival after a failed
// manifestation starts in dfuERROR with the manifestation status, and an app arrival forgets the
// manifestation. An already present terminal is left as it is.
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
        // arriving and arrival_thread_ make opens on other threads wait until every arrival notice
        // below has been delivered.
        t.arriving = true;
        arrival_thread_ = std::this_thread::get_id();
    }
    // Notices are delivered without the pc mutex, so callbacks may open the new paths straight
    // away.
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

// ---- control --------------------------------------------------------------------------

namespace {

// Through the platform layer's open, which does not wait: a FIFO or a device named as the
// scenario is refused at once instead of holding the program past Ctrl-C.
bool read_file(const std::string& path, std::string& text, std::string& error) {
    platform::Handle opened = platform::kNoHandle;
    platform::FileKind kind = platform::FileKind::missing;
    if (platform::open_file_for_reading(path, opened, kind) != PAVO_ERROR_SUCCESS) {
        // The message depends on whether the open found something other than a regular file or
        // found nothing it could open.
        error = kind == platform::FileKind::folder || kind == platform::FileKind::other
                    ? "scenario file " + path +
                          " is not a regular file (a pipe, a device, a folder or a socket)"
                    : "cannot open scenario file " + path;
        return false;
    }
    const platform::UniqueHandle file(opened);
    std::uint64_t size = 0;
    std::uint32_t got = 0;
    if (platform::get_file_size(file.get(), size) != PAVO_ERROR_SUCCESS ||
        size > 64 * 1024 * 1024) {
        error = "cannot read scenario file " + path;
        return false;
    }
    text.assign(static_cast<std::size_t>(size), '\0');
    if (platform::read_file_at(file.get(), 0, text.data(), static_cast<std::uint32_t>(size), got) !=
        PAVO_ERROR_SUCCESS) {
        error = "cannot read scenario file " + path;
        return false;
    }
    // A short read trims the text to the bytes actually read.
    text.resize(got);
    return true;
}

// Serials are compared exactly, and the first terminal with a match is returned.
std::shared_ptr<Terminal> find_terminal_locked(SimBackend& sim, std::string_view serial) {
    for (const auto& terminal : sim.pc().terminals) {
        if (terminal->serial == serial) {
            return terminal;
        }
    }
    return nullptr;
}

}  // namespace

// Takes a snapshot under the pc mutex. It returns false when no simulated PC is active or no
// terminal has this serial.
bool terminal_info(std::string_view serial, TerminalInfo& info) {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return false;
    }
    std::lock_guard lock(sim->pc_mutex());
    auto terminal = find_terminal_locked(*sim, serial);
    if (!terminal) {
        return false;
    }
    info = TerminalInfo{};
    info.present = terminal->present;
    info.in_dfu = terminal->in_dfu;
    info.open = terminal->open;
    info.state = static_cast<std::uint8_t>(terminal->state);
    info.status = terminal->status;
    info.received = terminal->received;
    info.flash = terminal->flash;
    for (const RequestRecord& record : terminal->requests.entries()) {
        RequestInfo request;
        request.op = op_name(record.op);
        request.code = record.code;
        request.setup = record.setup;
        request.length = record.length;
        request.has_input = record.has_input;
        request.has_output = record.has_output;
        request.input_size = record.input_size;
        request.output_size = record.output_size;
        // Only as many input bytes as were recorded are copied, never more than
        // kRecordedInputBytes.
        if (record.has_input) {
            request.input.assign(record.input.begin(),
                                 record.input.begin() +
                                     std::min<std::size_t>(record.input_size, kRecordedInputBytes));
        }
        info.requests.push_back(std::move(request));
    }
    // The count of all requests, which can exceed the entries still held in the log.
    info.requests_total = terminal->requests.total();
    for (std::size_t op = 0; op < terminal->request_counts.size(); ++op) {
        if (terminal->request_counts[op] != 0) {
            // Only operations seen at least once appear, keyed by their name.
            info.request_counts[op_name(static_cast<Op>(op))] = terminal->request_counts[op];
        }
    }
    info.pin_replies_used = terminal->pin_reply_next;
    info.removal_registrations = terminal->removal_events.size();
    return true;
}

bool set_terminal_present(std::string_view serial, bool present) {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return false;
    }
    std::shared_ptr<Terminal> terminal;
    SimBackend::InterfaceList gone;
    bool in_dfu = false;
    {
        std::lock_guard lock(sim->pc_mutex());
        terminal = find_terminal_locked(*sim, serial);
        if (!terminal) {
            return false;
        }
        // Passing the gone list makes the removal notices come back here instead of being
        // scheduled.
        if (!present) {
            sim->leave_bus_locked(*terminal, false, false, 0, &gone);
        }
        // A terminal that has manifested an image boots what its restart would: the new
        // firmware, or DFU mode when the manifestation failed. Otherwise it keeps its mode.
        in_dfu = terminal->manifest_done ? terminal->manifest_status != 0 : terminal->in_dfu;
    }
    // Announced before returning, so that a test knows the notices have been delivered.
    for (const auto& [interface_class, path] : gone) {
        sim->deliver_notice(PAVO_DBT_DEVICEREMOVECOMPLETE, interface_class, path);
    }
    if (present) {
        // arrive delivers the arrival notices on this thread before returning. It does nothing for
        // a terminal that is already present.
        sim->arrive(terminal, in_dfu);
    }
    return true;
}

bool clear_requests(std::string_view serial) {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return false;
    }
    std::lock_guard lock(sim->pc_mutex());
    auto terminal = find_terminal_locked(*sim, serial);
    if (!terminal) {
        return false;
    }
    terminal->requests.clear();
    // Clears the per-operation counts as well as the log.
    terminal->request_counts = {};
    return true;
}

std::unique_ptr<platform::Backend> make_backend_from_environment() {
    Scenario scenario;
    // An unset or empty variable gives a PC with no terminals, and so does an unreadable or
    // invalid file.
    const char* path = std::getenv("PAVO_SIM_SCENARIO");
    if (path != nullptr && *path != '\0') {
        std::string text;
        std::string error;
        if (!read_file(path, text, error) || !parse_scenario(text, scenario, error)) {
            std::fprintf(stderr,
                         "simulator: %s; the simulated PC has no terminals. Correct the file "
                         "named by PAVO_SIM_SCENARIO (see docs/simulator.md).\n",
                         error.c_str());
            // Any part parsed before the error is thrown away, and the program goes on with an
            // empty PC.
            scenario = Scenario();
        }
    }
    return std::make_unique<SimBackend>(std::move(scenario));
}

bool activate_scenario_text(std::string_view json, std::string* error) {
    Scenario scenario;
    std::string message;
    if (!parse_scenario(json, scenario, message)) {
        if (error != nullptr) {
            *error = message;
        }
        return false;
    }
    // The platform backend is replaced only after a successful parse. On failure the current
    // backend stays.
    platform::set_backend(std::make_unique<SimBackend>(std::move(scenario)));
    return true;
}

bool activate_scenario_file(const std::string& path, std::string* error) {
    std::string text;
    std::string message;
    if (!read_file(path, text, message)) {
        if (error != nullptr) {
            *error = message;
        }
        return false;
    }
    return activate_scenario_text(text, error);
}

// A PC with no terminals, changing only the time scale.
void activate_empty(double time_scale) {
    Scenario scenario;
    scenario.time_scale = time_scale;
    platform::set_backend(std::make_unique<SimBackend>(std::move(scenario)));
}

std::vector<WaitRecord> wait_log() {
    const ActiveSim sim = active_backend();
    // These wrappers return empty results when no simulated PC is active.
    return sim ? sim->wait_log() : std::vector<WaitRecord>{};
}

WaitTotals wait_totals() {
    const ActiveSim sim = active_backend();
    return sim ? sim->wait_totals() : WaitTotals{};
}

void clear_wait_log() {
    if (const ActiveSim sim = active_backend()) {
        sim->clear_wait_log();
    }
}

}  // namespace pavo::sim
