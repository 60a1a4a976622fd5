// The simulated PC as a platform backend.
#pragma once

#include <mutex>
#include <vector>

#include "pavo/platform/backend.h"
#include "pavo/sim/sim.h"
#include "scenario.h"

namespace pavo::sim {

// Finds nothing in its device, USB and registry calls; only notifications and waits have
// behaviour.
class SimBackend final : public platform::Backend {
public:
    explicit SimBackend(Scenario scenario);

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
                                          std::uint16_t language, void* buffer,
                                          std::uint32_t size, std::uint32_t& returned) override;
    platform::Error winusb_control_transfer(platform::HandleObject& interface_object,
                                            const platform::UsbSetupPacket& setup, void* buffer,
                                            std::uint32_t& transferred) override;
    platform::Error winusb_reset_device(platform::HandleObject& interface_object) override;
    platform::Error registry_open_key(std::string_view subkey, platform::ObjectRef& key) override;
    platform::Error registry_query_value(platform::HandleObject& key, std::string_view name,
                                         platform::RegistryType& type, void* data,
                                         std::uint32_t& size) override;
    platform::Error register_device_notifications(std::string_view interface_class,
                                                  platform::DeviceNoticeCallback callback,
                                                  void* context,
                                                  platform::ObjectRef& registration) override;
    // Logs every call and returns ms scaled by the scenario's time_scale.
    std::chrono::nanoseconds wait_duration(platform::WaitKind kind, std::uint32_t ms) override;

    // Sends a device-interface notice to every registration for `interface_class`.
    void deliver_notice(std::uint32_t event_type, std::string_view interface_class,
                        std::string_view device_path);

    // Returns a copy taken under mutex_, so the log can be read while other threads keep waiting.
    std::vector<WaitRecord> wait_log() const;
    void clear_wait_log();

private:
    struct Registration;

    // wait_duration reads its time_scale.
    Scenario scenario_;
    // Guards waits_ and registrations_; it is mutable so the const wait_log can lock it.
    mutable std::mutex mutex_;
    std::vector<WaitRecord> waits_;
    // Not owning: each object belongs to the ObjectRef handed out by
    // register_device_notifications, and its destructor erases its own entry.
    std::vector<Registration*> registrations_;
    // Held while callbacks run, so that an unregistration waits for a running callback; it
    // is recursive because a callback may unregister itself.
    std::recursive_mutex delivery_mutex_;
};

}  // namespace pavo::sim
