// The public device calls: argument and handle checks here, the work in the backend.
#include <cstring>

#include "pavo/platform/backend.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/registry.h"
#include "pavo/platform/trace.h"
#include "pavo/platform/winusb.h"

namespace pavo::platform {
namespace {

// Records the error with set_last_error and returns it, for paths that have already failed.
Error fail(Error error) {
    set_last_error(error);
    return error;
}

// Passes a backend's result through and records it with set_last_error only on failure, so a
// success leaves the last error as it was.
Error done(Error error) {
    if (error != PAVO_ERROR_SUCCESS) {
        set_last_error(error);
    }
    return error;
}

// The transfer method in the low two bits of a device I/O control code. Direct input
// (METHOD_IN_DIRECT) is how a driver takes bulk data from the caller's buffers – the
// terminal's firmware blocks in both directions, the backup among them – so the trace shows
// such a request by its sizes only. Buffered and direct-output requests carry parameters,
// descriptors and status replies, which support needs to see.
constexpr std::uint32_t kMethodInDirect = 1;
// For example, code 0x00220005 has low bits 1 and counts as bulk; low bits 0, 2 or 3 do not.
bool carries_bulk_data(std::uint32_t code) {
    return (code & 3u) == kMethodInDirect;
}

// Which control-request replies the trace shows: a standard request's (descriptors) and the
// DFU class's status and state (DFU_GETSTATUS 3, DFU_GETSTATE 5). A DFU_UPLOAD reply is
// firmware, and host-to-device data is firmware or nothing: their sizes say enough.
bool reply_shown(const UsbSetupPacket& setup) {
    // Bit 7 of bmRequestType set means device-to-host; a host-to-device request has no reply to
    // show.
    if ((setup.bmRequestType & 0x80) == 0) {
        return false;
    }
    // Bits 5 and 6 hold the request type. For example, 0xA1 gives (0xA1 >> 5) & 3 = 1, a class
    // request.
    const unsigned type = (setup.bmRequestType >> 5) & 3u;
    constexpr unsigned kStandard = 0;
    constexpr unsigned kClass = 1;
    // Vendor requests and any other class request, a DFU_UPLOAD among them, show their sizes only.
    return type == kStandard || (type == kClass && (setup.bRequest == 3 || setup.bRequest == 5));
}

}  // namespace

// The set is cleared before the backend is asked, so the backend adds to an empty set.
Error get_class_devices(std::string_view interface_class, std::vector<DeviceInterface>& set) {
    set.clear();
    return done(backend()->get_class_devices(interface_class, set));
}

// Reports the size a C-style buffer would need, counting the terminating NUL or NULs, and fills
// value only when capacity holds it. A property the device does not carry fails with
// PAVO_ERROR_INVALID_DATA.
Error read_device_property(const DeviceInterface& device, DeviceProperty property,
                           std::size_t capacity, std::string& value, std::size_t* required) {
    const auto& stored = device.properties[static_cast<int>(property)];
    if (!stored) {
        return fail(PAVO_ERROR_INVALID_DATA);
    }
    // Multi-strings end with a second NUL; every other value with one.
    std::size_t size = stored->size() + (property == DeviceProperty::hardware_id ? 2 : 1);
    // required is set before the capacity check, so a caller can pass capacity 0 to learn the
    // size. For example, a 10-character hardware id needs 12.
    if (required != nullptr) {
        *required = size;
    }
    if (size > capacity) {
        return fail(PAVO_ERROR_INSUFFICIENT_BUFFER);
    }
    // value is left untouched on every failure.
    value = *stored;
    return PAVO_ERROR_SUCCESS;
}

// device is reset first, so a failure never leaves an earlier handle in it. The trace line is
// written for success and failure alike.
Error open_device(std::string_view path, Handle& device) {
    device = kNoHandle;
    ObjectRef object;
    Error error = backend()->open_device(path, object);
    if (trace_on()) {
        trace_line("open %.*s -> result %u", static_cast<int>(path.size()), path.data(), error);
    }
    if (error != PAVO_ERROR_SUCCESS) {
        return fail(error);
    }
    // Only a successful open makes a handle; the backend's object is moved into the handle table.
    device = insert_handle(std::move(object));
    return PAVO_ERROR_SUCCESS;
}

Error device_io_control(Handle device, std::uint32_t code, const void* in, std::uint32_t in_size,
                        void* out, std::uint32_t out_size, std::uint32_t& returned) {
    returned = 0;
    // A handle of another kind, such as an event, is rejected here like an unknown one, before the
    // backend sees it.
    ObjectRef object = lookup_handle(device, HandleKind::device);
    if (!object) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    // done records a failure before the trace is written. The reply is dumped only up to returned,
    // which the backend sets.
    const Error error =
        done(backend()->device_io_control(*object, code, in, in_size, out, out_size, returned));
    if (trace_on()) {
        char request[64] = "";
        char reply[64] = "";
        // Bulk requests leave both byte fields empty, so firmware never lands in the trace.
        if (!carries_bulk_data(code)) {
            trace_bytes(request, sizeof request, in, in_size, 16);
            trace_bytes(reply, sizeof reply, out, returned, 16);
        }
        trace_line("driver request 0x%08x in %u [%s] -> result %u, out %u [%s]", code, in_size,
                   request, error, returned, reply);
    }
    return error;
}

Error winusb_initialize(Handle device, Handle& interface_handle) {
    interface_handle = kNoHandle;
    ObjectRef object = lookup_handle(device, HandleKind::device);
    if (!object) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    ObjectRef iface;
    // The interface gets its own handle of kind winusb, which the descriptor, control and reset
    // calls look up. The device handle is not closed here.
    Error error = backend()->winusb_initialize(*object, iface);
    if (error != PAVO_ERROR_SUCCESS) {
        return fail(error);
    }
    interface_handle = insert_handle(std::move(iface));
    return PAVO_ERROR_SUCCESS;
}

// returned is zeroed before the handle check, so a rejected call reports no bytes.
Error winusb_get_descriptor(Handle interface_handle, std::uint8_t type, std::uint8_t index,
                            std::uint16_t language, void* buffer, std::uint32_t size,
                            std::uint32_t& returned) {
    returned = 0;
    ObjectRef iface = lookup_handle(interface_handle, HandleKind::winusb);
    if (!iface) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    return done(
        backend()->winusb_get_descriptor(*iface, type, index, language, buffer, size, returned));
}

Error winusb_control_transfer(Handle interface_handle, const UsbSetupPacket& setup, void* buffer,
                              std::uint32_t& transferred) {
    transferred = 0;
    ObjectRef iface = lookup_handle(interface_handle, HandleKind::winusb);
    if (!iface) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    const Error error =
        done(backend()->winusb_control_transfer(*iface, setup, buffer, transferred));
    if (trace_on()) {
        char reply[64] = "";
        // The reply is dumped only for requests reply_shown accepts and only up to transferred
        // bytes. The setup fields are traced in every case.
        if (reply_shown(setup)) {
            trace_bytes(reply, sizeof reply, buffer, transferred, 8);
        }
        trace_line(
            "control request type 0x%02x request %u value 0x%04x index %u length %u -> "
            "result %u, transferred %u [%s]",
            setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength, error,
            transferred, reply);
    }
    return error;
}

Error winusb_reset_device(Handle interface_handle) {
    ObjectRef iface = lookup_handle(interface_handle, HandleKind::winusb);
    if (!iface) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    // The reset is traced whether it worked or not.
    const Error error = done(backend()->winusb_reset_device(*iface));
    if (trace_on()) {
        trace_line("reset device -> result %u", error);
    }
    return error;
}

// Works like open_device, but the handle is a registry key that registry_query_value accepts.
Error registry_open_key(std::string_view subkey, Handle& key) {
    key = kNoHandle;
    ObjectRef object;
    Error error = backend()->registry_open_key(subkey, object);
    if (error != PAVO_ERROR_SUCCESS) {
        return fail(error);
    }
    key = insert_handle(std::move(object));
    return PAVO_ERROR_SUCCESS;
}

Error registry_query_value(Handle key, std::string_view name, RegistryType& type, void* data,
                           std::uint32_t& size) {
    ObjectRef object = lookup_handle(key, HandleKind::registry_key);
    if (!object) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    // Only the handle is checked here. The size handshake, for a short buffer or a size-only
    // query, is the backend's.
    return done(backend()->registry_query_value(*object, name, type, data, size));
}

Error register_device_notifications(std::string_view interface_class, DeviceNoticeCallback callback,
                                    void* context, Handle& registration) {
    registration = kNoHandle;
    // A null callback fails with PAVO_ERROR_INVALID_PARAMETER before the backend is asked.
    if (callback == nullptr) {
        return fail(PAVO_ERROR_INVALID_PARAMETER);
    }
    ObjectRef object;
    Error error =
        backend()->register_device_notifications(interface_class, callback, context, object);
    if (error != PAVO_ERROR_SUCCESS) {
        return fail(error);
    }
    registration = insert_handle(std::move(object));
    return PAVO_ERROR_SUCCESS;
}

}  // namespace pavo::platform
