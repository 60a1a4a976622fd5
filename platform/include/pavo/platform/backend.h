// The small interface every platform backend implements (the simulator, the Linux
// backend). The public calls of the layer check handles and arguments, then hand over to
// the backend chosen for this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pavo/platform/devices.h"
#include "pavo/platform/export.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/notifications.h"
#include "pavo/platform/registry.h"
#include "pavo/platform/winusb.h"

namespace pavo::platform {

// Anything a handle can refer to. The handle table keeps a shared reference, so an object
// stays alive while a call on another thread still uses it after its handle was closed.
class PAVO_PLATFORM_API HandleObject {
  public:
    explicit HandleObject(HandleKind kind) : kind_(kind) {}
    HandleObject(const HandleObject&) = delete;
    HandleObject& operator=(const HandleObject&) = delete;
    virtual ~HandleObject() = default;
    HandleKind kind() const { return kind_; }

  private:
    HandleKind kind_;
};

using ObjectRef = std::shared_ptr<HandleObject>;

// Why a thread waits; the simulator records each wait with its reason and duration.
enum class WaitKind { event, sleep };

class PAVO_PLATFORM_API Backend {
  public:
    Backend() = default;
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;
    virtual ~Backend() = default;

    virtual const char* name() const = 0;

    virtual Error get_class_devices(std::string_view interface_class,
                                    std::vector<DeviceInterface>& set) = 0;
    // Returns an object of kind HandleKind::device.
    virtual Error open_device(std::string_view path, ObjectRef& device) = 0;
    virtual Error device_io_control(HandleObject& device, std::uint32_t code, const void* in,
                                    std::uint32_t in_size, void* out, std::uint32_t out_size,
                                    std::uint32_t& returned) = 0;

    // Returns an object of kind HandleKind::winusb.
    virtual Error winusb_initialize(HandleObject& device, ObjectRef& interface_object) = 0;
    virtual Error winusb_get_descriptor(HandleObject& interface_object, std::uint8_t type,
                                        std::uint8_t index, std::uint16_t language, void* buffer,
                                        std::uint32_t size, std::uint32_t& returned) = 0;
    virtual Error winusb_control_transfer(HandleObject& interface_object,
                                          const UsbSetupPacket& setup, void* buffer,
                                          std::uint32_t& transferred) = 0;
    virtual Error winusb_reset_device(HandleObject& interface_object) = 0;

    // Returns an object of kind HandleKind::registry_key.
    virtual Error registry_open_key(std::string_view subkey, ObjectRef& key) = 0;
    virtual Error registry_query_value(HandleObject& key, std::string_view name, RegistryType& type,
                                       void* data, std::uint32_t& size) = 0;

    // Returns an object of kind HandleKind::notification; destroying it unregisters.
    virtual Error register_device_notifications(std::string_view interface_class,
                                                DeviceNoticeCallback callback, void* context,
                                                ObjectRef& registration) = 0;

    // How long a wait of `ms` platform milliseconds lasts in real time (the simulator runs
    // faster than real time and records what was asked for). Not called for kInfinite.
    virtual std::chrono::nanoseconds wait_duration(WaitKind kind, std::uint32_t ms) = 0;

    // Opens a file descriptor for a new file at `path` (read and write, never an existing
    // file). The PC's own disk by default; a simulated PC may put new files elsewhere.
    virtual Error create_new_file(std::string_view path, int& descriptor);

    // Brings a closed file at `path` and its entry in its folder to the disk, so that a
    // power cut after this returns loses neither (see sync_file in files.h).
    virtual Error sync_file(std::string_view path);

    // Called once after the CT-API library was loaded with dlopen (`library` is its handle),
    // so that a backend can connect a simulated card-terminal library to itself.
    virtual void attach_ctapi(void* library) { (void)library; }

    // Whether this backend, once replaced and no longer called, may be destroyed: false
    // while objects it handed out (handles) still refer to it. A backend that cannot tell
    // keeps the default and lives as long as the process.
    virtual bool can_be_freed() const { return false; }
};

struct BackendSlot;

// One use of the process's backend, held for the length of a call: a backend replaced
// meanwhile stays alive until no use of it is left.
class PAVO_PLATFORM_API BackendUse {
  public:
    BackendUse();
    ~BackendUse();
    BackendUse(BackendUse&& other) noexcept : slot_(other.slot_), backend_(other.backend_) {
        other.slot_ = nullptr;
        other.backend_ = nullptr;
    }
    BackendUse(const BackendUse&) = delete;
    BackendUse& operator=(const BackendUse&) = delete;
    BackendUse& operator=(BackendUse&&) = delete;
    Backend* operator->() const { return backend_; }
    Backend& operator*() const { return *backend_; }
    Backend* get() const { return backend_; }

  private:
    BackendSlot* slot_;
    Backend* backend_;
};

// Makes a backend; null when it cannot start, with `why` saying what failed.
using BackendFactory = std::unique_ptr<Backend> (*)(std::string& why);

// Adds a backend under `name` ("linux", "sim") to the table the core chooses from. A backend
// calls this as its library is loaded, so the core needs to know no backend. False when the
// name is taken already (the first one stays).
PAVO_PLATFORM_API bool register_backend(std::string_view name, BackendFactory factory);

// The backend of this process, chosen on first use from PAVO_PLATFORM: a backend of the
// table by name ("sim" loads the simulator's library first when it is not in the process);
// unset means "linux" where the build has it, else "sim". Call through the returned use,
// as in `backend()->open_device(...)`: the use ends with the full expression.
PAVO_PLATFORM_API BackendUse backend();

// Replaces the backend of this process (tests, and the simulator's own control calls).
// Handles of the previous backend stay valid objects but talk to no device any more. A
// replaced backend is freed by a later replacement, once no call uses it and it says that
// nothing refers to it any more (Backend::can_be_freed).
PAVO_PLATFORM_API void set_backend(std::unique_ptr<Backend> backend);

// Handle table shared by the core and the backends.
PAVO_PLATFORM_API Handle insert_handle(ObjectRef object);
PAVO_PLATFORM_API ObjectRef lookup_handle(Handle handle);
PAVO_PLATFORM_API ObjectRef lookup_handle(Handle handle, HandleKind kind);

}  // namespace pavo::platform
