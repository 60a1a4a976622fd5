/*
 * Provides a simulated PC as a platform backend. Its device, USB and registry calls find nothing
 * or report no connected device. Device-notice registrations are kept in a list that
 * deliver_notice walks to call each matching callback. Each wait is logged and its length scaled
 * by the scenario's time_scale. The free functions below build a SimBackend from scenario text, a
 * file or the PAVO_SIM_SCENARIO variable and install it with platform::set_backend. wait_log and
 * clear_wait_log reach the installed backend only when it is a SimBackend.
 */
#include "sim_backend.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace pavo::sim {

using platform::Error;

// Its destructor locks the owner's mutexes, so the owning SimBackend has to outlive every
// registration it hands out.
struct SimBackend::Registration final : platform::HandleObject {
    Registration(SimBackend& owner, std::string interface_class,
                 platform::DeviceNoticeCallback callback, void* context)
        : HandleObject(platform::HandleKind::notification),
          owner_(owner),
          interface_class_(std::move(interface_class)),
          callback_(callback),
          context_(context) {}
    // Locks are taken in the same order as deliver_notice does, so the pointer cannot vanish while
    // a callback from it runs; a callback dropping its own registration on the delivering thread
    // re-enters the recursive mutex instead of deadlocking.
    ~Registration() override {
        std::lock_guard delivery(owner_.delivery_mutex_);
        std::lock_guard lock(owner_.mutex_);
        std::erase(owner_.registrations_, this);
    }
    SimBackend& owner_;
    std::string interface_class_;
    platform::DeviceNoticeCallback callback_;
    void* context_;
};

SimBackend::SimBackend(Scenario scenario) : scenario_(std::move(scenario)) {}

// The simulated PC lists no interfaces, so callers see an empty class rather than an error.
Error SimBackend::get_class_devices(std::string_view, std::vector<platform::DeviceInterface>& set) {
    set.clear();
    return PAVO_ERROR_SUCCESS;
}

Error SimBackend::open_device(std::string_view, platform::ObjectRef&) {
    return PAVO_ERROR_FILE_NOT_FOUND;
}

// Every transfer-like call zeroes its byte count before failing, so callers never read a stale
// count.
Error SimBackend::device_io_control(platform::HandleObject&, std::uint32_t, const void*,
                                    std::uint32_t, void*, std::uint32_t, std::uint32_t& returned) {
    returned = 0;
    return PAVO_ERROR_DEVICE_NOT_CONNECTED;
}

Error SimBackend::winusb_initialize(platform::HandleObject&, platform::ObjectRef&) {
    return PAVO_ERROR_INVALID_HANDLE;
}

Error SimBackend::winusb_get_descriptor(platform::HandleObject&, std::uint8_t, std::uint8_t,
                                        std::uint16_t, void*, std::uint32_t,
                                        std::uint32_t& returned) {
    returned = 0;
    return PAVO_ERROR_DEVICE_NOT_CONNECTED;
}

Error SimBackend::winusb_control_transfer(platform::HandleObject&, const platform::UsbSetupPacket&,
                                          void*, std::uint32_t& transferred) {
    transferred = 0;
    return PAVO_ERROR_DEVICE_NOT_CONNECTED;
}

Error SimBackend::winusb_reset_device(platform::HandleObject&) {
    return PAVO_ERROR_DEVICE_NOT_CONNECTED;
}

Error SimBackend::registry_open_key(std::string_view, platform::ObjectRef&) {
    return PAVO_ERROR_FILE_NOT_FOUND;
}

Error SimBackend::registry_query_value(platform::HandleObject&, std::string_view,
                                       platform::RegistryType&, void*, std::uint32_t&) {
    return PAVO_ERROR_FILE_NOT_FOUND;
}

Error SimBackend::register_device_notifications(std::string_view interface_class,
                                                platform::DeviceNoticeCallback callback,
                                                void* context, platform::ObjectRef& registration) {
    // The list keeps only the raw pointer; the returned ObjectRef owns the object, and its
    // destructor erases the pointer again.
    auto object =
        std::make_shared<Registration>(*this, std::string(interface_class), callback, context);
    {
        std::lock_guard lock(mutex_);
        registrations_.push_back(object.get());
    }
    registration = std::move(object);
    return PAVO_ERROR_SUCCESS;
}

void SimBackend::deliver_notice(std::uint32_t event_type, std::string_view interface_class,
                                std::string_view device_path) {
    // Zero-initialized, and %.*s copies at most the buffer size minus one, always ending in a NUL;
    // a longer class or path is cut short, and matching uses the cut class text.
    PavoDeviceInterfaceNotice notice{};
    notice.header.size = sizeof notice;
    notice.header.device_type = PAVO_DBT_DEVTYP_DEVICEINTERFACE;
    std::snprintf(notice.class_guid, sizeof notice.class_guid, "%.*s",
                  static_cast<int>(interface_class.size()), interface_class.data());
    std::snprintf(notice.device_path, sizeof notice.device_path, "%.*s",
                  static_cast<int>(device_path.size()), device_path.data());

    // Held from before collecting the targets until the last callback returns; an unregistration
    // on another thread waits here.
    std::lock_guard delivery(delivery_mutex_);
    // Targets are copied under mutex_ so the callbacks run without it, letting a callback register
    // again without deadlocking.
    std::vector<Registration*> targets;
    {
        std::lock_guard lock(mutex_);
        for (Registration* registration : registrations_) {
            // Case-insensitive, so a class written in upper-case hex matches a registration
            // written in lower case.
            if (strcasecmp(registration->interface_class_.c_str(), notice.class_guid) == 0) {
                targets.push_back(registration);
            }
        }
    }
    for (Registration* registration : targets) {
        registration->callback_(registration->context_, event_type, &notice.header);
    }
}

std::chrono::nanoseconds SimBackend::wait_duration(platform::WaitKind kind, std::uint32_t ms) {
    {
        std::lock_guard lock(mutex_);
        waits_.push_back({kind, ms});
    }
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(ms) * 1e6 * scenario_.time_scale));
}

std::vector<WaitRecord> SimBackend::wait_log() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

void SimBackend::clear_wait_log() {
    std::lock_guard lock(mutex_);
    waits_.clear();
}

// ---- control --------------------------------------------------------------------------

namespace {

SimBackend* active_sim() { return dynamic_cast<SimBackend*>(&platform::backend()); }

bool read_file(const std::string& path, std::string& text, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open scenario file " + path;
        return false;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    text = contents.str();
    return true;
}

}  // namespace

// An unset or empty variable gives an empty scenario silently; an unreadable or unparsable file
// gives the same, with a message on stderr.
std::unique_ptr<platform::Backend> make_backend_from_environment() {
    Scenario scenario;
    const char* path = std::getenv("PAVO_SIM_SCENARIO");
    if (path != nullptr && *path != '\0') {
        std::string text;
        std::string error;
        if (!read_file(path, text, error) || !parse_scenario(text, scenario, error)) {
            std::fprintf(stderr, "simulator: %s; the simulated PC has no terminals.\n",
                         error.c_str());
            // Whatever the failed read left in scenario is discarded.
            scenario = Scenario();
        }
    }
    return std::make_unique<SimBackend>(std::move(scenario));
}

// On a parse failure the current backend stays installed; the error text is written only when
// error is not null.
bool activate_scenario_text(std::string_view json, std::string* error) {
    Scenario scenario;
    std::string message;
    if (!parse_scenario(json, scenario, message)) {
        if (error != nullptr) {
            *error = message;
        }
        return false;
    }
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
    // The error pointer is passed on, so a parse failure reports through it too.
    return activate_scenario_text(text, error);
}

// Installs a scenario with no terminals, only changing how fast waits pass.
void activate_empty(double time_scale) {
    Scenario scenario;
    scenario.time_scale = time_scale;
    platform::set_backend(std::make_unique<SimBackend>(std::move(scenario)));
}

std::vector<WaitRecord> wait_log() {
    SimBackend* sim = active_sim();
    // Gives an empty log when another backend is installed.
    return sim != nullptr ? sim->wait_log() : std::vector<WaitRecord>{};
}

void clear_wait_log() {
    if (SimBackend* sim = active_sim()) {
        sim->clear_wait_log();
    }
}

}  // namespace pavo::sim
