// The simulated PC as a platform backend.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pavo/platform/backend.h"
#include "pavo/platform/windows_face.h"
#include "pavo/sim/sim.h"
#include "recent_log.h"
#include "scenario.h"

namespace pavo::sim {

// The model and its lock. Device handles keep a reference, so a handle closed after its
// simulator was replaced still finds a live lock.
struct PcShared {
    std::mutex mutex;
    SimPc pc;
};

class SimBackend final : public platform::Backend {
  public:
    explicit SimBackend(Scenario scenario);
    ~SimBackend() override;

    const char* name() const override { return "sim"; }

    platform::Error get_class_devices(std::string_view interface_class,
                                      std::vector<platform::DeviceInterface>& set) override;
    platform::Error open_device(std::string_view path, platform::ObjectRef& device) override;
    platform::Error device_io_control(platform::HandleObject& device, std::uint32_t code,
                                      const void* in, std::uint32_t in_size, void* out,
                                      std::uint32_t out_size, std::uint32_t& returned) override;
    platform::Error winusb_initialize(platform::HandleObject& device,
                                      platform::ObjectRef& interface_object) override;
    platform::Error winusb_get_descriptor(platform::HandleObject& interface_object,
                                          std::uint8_t type, std::uint8_t index,
                                          std::uint16_t language, void* buffer, std::uint32_t size,
                                          std::uint32_t& returned) override;
    platform::Error winusb_control_transfer(platform::HandleObject& interface_object,
                                            const platform::UsbSetupPacket& setup, void* buffer,
                                            std::uint32_t& transferred) override;
    platform::Error winusb_reset_device(platform::HandleObject& interface_object) override;
    platform::Error create_new_file(std::string_view path, int& descriptor) override;
    platform::Error sync_file(std::string_view path) override;
    platform::Error registry_open_key(std::string_view subkey, platform::ObjectRef& key) override;
    platform::Error registry_query_value(platform::HandleObject& key, std::string_view name,
                                         platform::RegistryType& type, void* data,
                                         std::uint32_t& size) override;
    platform::Error register_device_notifications(std::string_view interface_class,
                                                  platform::DeviceNoticeCallback callback,
                                                  void* context,
                                                  platform::ObjectRef& registration) override;
    std::chrono::nanoseconds wait_duration(platform::WaitKind kind, std::uint32_t ms) override;
    // Hands a simulated CT-API library its way to this PC (defined in ct/ct_model.cpp).
    void attach_ctapi(void* library) override;
    // Once no notice registration is left: handle objects of other kinds refer only to the
    // model (PcShared), never to the backend.
    bool can_be_freed() const override;

    // Sends a device-interface notice to every registration for `interface_class`.
    void deliver_notice(std::uint32_t event_type, std::string_view interface_class,
                        std::string_view device_path);

    std::vector<WaitRecord> wait_log() const;
    WaitTotals wait_totals() const;
    void clear_wait_log();

    // A device notice as it was sent; the newest kNoticesKept are kept (control.h).
    struct NoticeRecord {
        std::uint32_t event_type = 0;
        std::string interface_class;
        std::string device_path;
    };
    static constexpr std::size_t kNoticesKept = 256;
    std::vector<NoticeRecord> notices() const;

    // The model, guarded by pc_mutex().
    SimPc& pc() { return shared_->pc; }
    std::mutex& pc_mutex() { return shared_->mutex; }
    // Real time of `ms` platform milliseconds, like the waits but not recorded.
    std::chrono::nanoseconds real_time(std::uint32_t ms) const;

    // Runs `task` on the backend's scheduler thread after `ms` platform milliseconds. The
    // task runs without pc_mutex held.
    void schedule(std::uint32_t ms, std::function<void()> task);
    // The same, but never sooner than `floor` of real time.
    void schedule(std::uint32_t ms, std::chrono::nanoseconds floor, std::function<void()> task);

    // Takes `terminal` off the bus now (pc_mutex held): handles go stale, the driver's
    // removal events and the removal notices follow at once on the scheduler thread. When
    // `back_after_ms` is set, the terminal comes back after that time, in DFU mode when
    // `back_in_dfu`, else in application mode.
    // Interface classes and device paths a terminal shows.
    using InterfaceList = std::vector<std::pair<std::string, std::string>>;
    // With `notices_now`, the removal notices are handed to the caller to deliver once it
    // has released pc_mutex, instead of following on the scheduler thread.
    void leave_bus_locked(Terminal& terminal, bool comes_back, bool back_in_dfu,
                          std::uint32_t back_after_ms, InterfaceList* notices_now = nullptr);
    // Puts `terminal` back on the bus now and announces it (pc_mutex not held).
    void arrive(const std::shared_ptr<Terminal>& terminal, bool in_dfu);

  private:
    struct Task {
        std::chrono::steady_clock::time_point due;
        std::uint64_t order;
        std::function<void()> run;
    };
    void scheduler_loop();
    InterfaceList interfaces_of_locked(const Terminal& terminal) const;
    // The present USB terminal that shows `path` now, or null (pc_mutex held).
    std::shared_ptr<Terminal> shows_path_locked(const std::shared_ptr<Terminal>& terminal,
                                                std::string_view path) const;
    std::shared_ptr<Terminal> terminal_at_locked(std::string_view path);

    std::shared_ptr<PcShared> shared_;
    double time_scale_;
    mutable std::mutex mutex_;
    RecentLog<WaitRecord> waits_;
    std::uint64_t wait_ms_total_ = 0;
    std::deque<NoticeRecord> sent_notices_;
    platform::NoticeFanOut fan_out_;
    // The terminal behind each device path the latest search handed out (by lookup key;
    // pc_mutex held): an open finds its terminal without building every terminal's paths.
    std::unordered_map<std::string, std::weak_ptr<Terminal>> found_;
    // Where each registry key lies in pc().registry, by lookup key (pc_mutex held).
    std::unordered_map<std::string, std::size_t> registry_index_;
    std::size_t registry_indexed_ = 0;  // the keys indexed so far
    // A terminal becomes usable once all its arrival notices are out, as on the PC, where the
    // arrival completes before a program's open of the device goes through: otherwise a late
    // notice of one arrival could be taken for the next one.
    std::condition_variable arrivals_done_;
    std::thread::id arrival_thread_;

    std::mutex task_mutex_;
    std::condition_variable task_changed_;
    std::vector<Task> tasks_;
    std::uint64_t task_order_ = 0;
    bool stopping_ = false;
    std::thread scheduler_;
};

// The process's backend when it is a simulator (else empty), kept alive while this lives.
class ActiveSim {
  public:
    ActiveSim() : use_(platform::backend()), sim_(dynamic_cast<SimBackend*>(use_.get())) {}
    explicit operator bool() const { return sim_ != nullptr; }
    SimBackend* operator->() const { return sim_; }
    SimBackend& operator*() const { return *sim_; }

  private:
    platform::BackendUse use_;
    SimBackend* sim_;
};
inline ActiveSim active_backend() {
    return ActiveSim();
}

// Each simulator says when it starts and ends, so that PAVO_SIM_RECORD can write the last
// one's terminals at exit (record.cpp).
void note_started(SimBackend& sim);
void note_ended(SimBackend& sim);

}  // namespace pavo::sim
