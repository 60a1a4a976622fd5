// A PC without terminals. Device sets are empty, nothing opens, and device notices can be
// registered but never come: the wizard and the library run as on a PC with nothing
// plugged in, which is what the user was told.
#include "backend_table.h"

namespace pavo::platform {
namespace {

// Every call answers as if nothing were plugged in. Scans succeed empty, opens report not found,
// and calls on an object report PAVO_ERROR_INVALID_HANDLE.
class EmptyBackend final : public Backend {
  public:
    const char* name() const override { return "none"; }

    // Succeeds with no entries, so a scan finds nothing rather than failing.
    Error get_class_devices(std::string_view, std::vector<DeviceInterface>& set) override {
        set.clear();
        return PAVO_ERROR_SUCCESS;
    }
    // Any path is not found, as for a device that was unplugged.
    Error open_device(std::string_view, ObjectRef&) override { return PAVO_ERROR_FILE_NOT_FOUND; }
    Error device_io_control(HandleObject&, std::uint32_t, const void*, std::uint32_t, void*,
                            std::uint32_t, std::uint32_t& returned) override {
        // Out-counts are zeroed on each failing path, so a caller never reads a stale size.
        returned = 0;
        return PAVO_ERROR_INVALID_HANDLE;
    }
    Error winusb_initialize(HandleObject&, ObjectRef&) override {
        return PAVO_ERROR_INVALID_HANDLE;
    }
    Error winusb_get_descriptor(HandleObject&, std::uint8_t, std::uint8_t, std::uint16_t, void*,
                                std::uint32_t, std::uint32_t& returned) override {
        returned = 0;
        return PAVO_ERROR_INVALID_HANDLE;
    }
    Error winusb_control_transfer(HandleObject&, const UsbSetupPacket&, void*,
                                  std::uint32_t& transferred) override {
        transferred = 0;
        return PAVO_ERROR_INVALID_HANDLE;
    }
    Error winusb_reset_device(HandleObject&) override { return PAVO_ERROR_INVALID_HANDLE; }
    Error registry_open_key(std::string_view, ObjectRef&) override {
        return PAVO_ERROR_FILE_NOT_FOUND;
    }
    Error registry_query_value(HandleObject&, std::string_view, RegistryType&, void*,
                               std::uint32_t& size) override {
        // A size of 0 tells the caller that nothing was read.
        size = 0;
        return PAVO_ERROR_INVALID_HANDLE;
    }
    Error register_device_notifications(std::string_view, DeviceNoticeCallback, void*,
                                        ObjectRef& registration) override {
        // A real notification handle is made, so the caller can hold it and close it; the callback
        // is never called.
        registration = std::make_shared<HandleObject>(HandleKind::notification);
        return PAVO_ERROR_SUCCESS;
    }
    std::chrono::nanoseconds wait_duration(WaitKind, std::uint32_t ms) override {
        // Waits last exactly as long as asked, with milliseconds converted one to one.
        return std::chrono::milliseconds(ms);
    }
};

}  // namespace

std::unique_ptr<Backend> make_empty_backend() {
    // Each call makes a new backend, owned by the caller.
    return std::make_unique<EmptyBackend>();
}

}  // namespace pavo::platform
