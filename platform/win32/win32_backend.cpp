#include "win32_backend.h"

#include "win32_internal.h"
// clang-format off
#include <winusb.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "overlapped_request.h"
#include "pavo/platform/events.h"
#include "win32_text.h"

namespace pavo::win32 {
namespace {

using platform::utf8_text;
using platform::wide_text;

using platform::HandleKind;
using platform::HandleObject;
using platform::ObjectRef;

// The maker's driver request that hands it an event to signal on removal: 4 bytes, the
// event's handle value.
constexpr std::uint32_t kRegisterRemovalEvent = 0x00312810;

class OwnedHandle {
  public:
    explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// Sets the layer's event when the driver signals its Win32 twin; ends when the device is
// closed.
class RemovalBridge {
  public:
    RemovalBridge(HANDLE removal, platform::Handle layer_event)
        : removal_(removal), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (stop_.get() != nullptr) {
            thread_ = std::thread([this, layer_event] {
                HANDLE both[2] = {removal_.get(), stop_.get()};
                if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) {
                    platform::set_event(layer_event);
                }
            });
        }
    }
    RemovalBridge(const RemovalBridge&) = delete;
    RemovalBridge& operator=(const RemovalBridge&) = delete;
    ~RemovalBridge() {
        if (thread_.joinable()) {
            SetEvent(stop_.get());
            thread_.join();
        }
    }
    bool running() const { return thread_.joinable(); }

  private:
    OwnedHandle removal_;
    OwnedHandle stop_;
    std::thread thread_;
};

class Device final : public HandleObject {
  public:
    explicit Device(HANDLE file) : HandleObject(HandleKind::device), file_(file) {}
    OwnedHandle file_;
    // Declared after the file, so the bridge ends before the device handle closes.
    std::unique_ptr<RemovalBridge> bridge_;
};

class WinUsbInterface final : public HandleObject {
  public:
    explicit WinUsbInterface(WINUSB_INTERFACE_HANDLE usb)
        : HandleObject(HandleKind::winusb), usb_(usb) {}
    ~WinUsbInterface() override { WinUsb_Free(usb_); }
    WINUSB_INTERFACE_HANDLE usb_;
};

class RegistryKey final : public HandleObject {
  public:
    explicit RegistryKey(HKEY key) : HandleObject(HandleKind::registry_key), key_(key) {}
    ~RegistryKey() override { RegCloseKey(key_); }
    HKEY key_;
};

// A synchronous request on a handle opened for overlapped I/O: the request may complete
// later, so its completion is waited for, within the request's limit.
Error io_control(HANDLE file, std::uint32_t code, const void* in, std::uint32_t in_size, void* out,
                 std::uint32_t out_size, std::uint32_t& returned) {
    const IssueRequest issue = [&](OVERLAPPED& overlapped, const void* in_copy, void* out_copy,
                                   DWORD& count) {
        return DeviceIoControl(file, code, const_cast<void*>(in_copy), in_size, out_copy, out_size,
                               &count, &overlapped);
    };
    return overlapped_request(file, issue, in, in_size, out, out_size,
                              driver_request_limit_ms(code), returned);
}

// The driver gets a Win32 event of our own; the bridge passes its signal on to the layer's.
Error register_removal(Device& device, const void* in, std::uint32_t in_size,
                       std::uint32_t& returned) {
    if (in == nullptr || in_size != 4) {
        return PAVO_ERROR_INVALID_PARAMETER;
    }
    platform::Handle layer_event = platform::kNoHandle;
    std::memcpy(&layer_event, in, sizeof layer_event);
    HANDLE removal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (removal == nullptr) {
        return system_error();
    }
    // Handle values of a 64-bit process fit in 32 bits, which is what the driver takes.
    const auto value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(removal));
    const Error error = io_control(device.file_.get(), kRegisterRemovalEvent, &value, sizeof value,
                                   nullptr, 0, returned);
    if (error != PAVO_ERROR_SUCCESS) {
        CloseHandle(removal);
        return error;
    }
    device.bridge_.reset();
    device.bridge_ = std::make_unique<RemovalBridge>(removal, layer_event);
    return device.bridge_->running() ? PAVO_ERROR_SUCCESS : PAVO_ERROR_NOT_ENOUGH_MEMORY;
}

class Win32Backend final : public platform::Backend {
  public:
    const char* name() const override { return "win32"; }

    Error get_class_devices(std::string_view interface_class,
                            std::vector<platform::DeviceInterface>& set) override {
        return read_interface_set(interface_class, set);
    }

    Error open_device(std::string_view path, ObjectRef& device) override {
        const std::wstring name = wide_text(path);
        if (name.empty()) {
            return PAVO_ERROR_FILE_NOT_FOUND;
        }
        // No sharing: a terminal in use elsewhere cannot be opened. Overlapped, because
        // WinUSB needs it.
        HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return system_error();
        }
        device = std::make_shared<Device>(file);
        return PAVO_ERROR_SUCCESS;
    }

    Error device_io_control(HandleObject& object, std::uint32_t code, const void* in,
                            std::uint32_t in_size, void* out, std::uint32_t out_size,
                            std::uint32_t& returned) override {
        auto& device = static_cast<Device&>(object);
        if (code == kRegisterRemovalEvent) {
            return register_removal(device, in, in_size, returned);
        }
        return io_control(device.file_.get(), code, in, in_size, out, out_size, returned);
    }

    Error winusb_initialize(HandleObject& object, ObjectRef& interface_object) override {
        WINUSB_INTERFACE_HANDLE usb = nullptr;
        if (!WinUsb_Initialize(static_cast<Device&>(object).file_.get(), &usb)) {
            return system_error();
        }
        interface_object = std::make_shared<WinUsbInterface>(usb);
        return PAVO_ERROR_SUCCESS;
    }

    Error winusb_get_descriptor(HandleObject& object, std::uint8_t type, std::uint8_t index,
                                std::uint16_t language, void* buffer, std::uint32_t size,
                                std::uint32_t& returned) override {
        ULONG count = 0;
        if (!WinUsb_GetDescriptor(static_cast<WinUsbInterface&>(object).usb_, type, index, language,
                                  static_cast<PUCHAR>(buffer), size, &count)) {
            return system_error();
        }
        returned = count;
        return PAVO_ERROR_SUCCESS;
    }

    Error winusb_control_transfer(HandleObject& object, const platform::UsbSetupPacket& setup,
                                  void* buffer, std::uint32_t& transferred) override {
        WINUSB_SETUP_PACKET packet{};
        packet.RequestType = setup.bmRequestType;
        packet.Request = setup.bRequest;
        packet.Value = setup.wValue;
        packet.Index = setup.wIndex;
        packet.Length = setup.wLength;
        ULONG count = 0;
        if (!WinUsb_ControlTransfer(static_cast<WinUsbInterface&>(object).usb_, packet,
                                    static_cast<PUCHAR>(buffer), setup.wLength, &count, nullptr)) {
            return system_error();
        }
        transferred = count;
        return PAVO_ERROR_SUCCESS;
    }

    // WinUSB resets pipes, not devices; a port reset needs a kernel driver.
    Error winusb_reset_device(HandleObject& /*object*/) override {
        return PAVO_ERROR_NOT_SUPPORTED;
    }

    // The ANSI calls, as the LAN settings are read: sizes count bytes of 8-bit text.
    // Always the 64-bit view of the registry, where Windows keeps the adapters' settings.
    Error registry_open_key(std::string_view subkey, ObjectRef& key) override {
        const std::string name(subkey);
        HKEY opened = nullptr;
        const LONG error =
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &opened);
        if (error != ERROR_SUCCESS) {
            return static_cast<Error>(error);
        }
        key = std::make_shared<RegistryKey>(opened);
        return PAVO_ERROR_SUCCESS;
    }

    Error registry_query_value(HandleObject& key, std::string_view value_name,
                               platform::RegistryType& type, void* data,
                               std::uint32_t& size) override {
        const std::string name(value_name);
        DWORD stored_type = 0;
        DWORD length = size;
        const LONG error =
            RegQueryValueExA(static_cast<RegistryKey&>(key).key_, name.c_str(), nullptr,
                             &stored_type, static_cast<BYTE*>(data), &length);
        if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) {
            return static_cast<Error>(error);
        }
        type = static_cast<platform::RegistryType>(stored_type);
        size = length;
        return static_cast<Error>(error);
    }

    Error register_device_notifications(std::string_view interface_class,
                                        platform::DeviceNoticeCallback callback, void* context,
                                        ObjectRef& registration) override {
        return register_interface_notices(interface_class, callback, context, registration);
    }

    // Real time: a wait lasts what it asks for.
    std::chrono::nanoseconds wait_duration(platform::WaitKind /*kind*/, std::uint32_t ms) override {
        return std::chrono::milliseconds(ms);
    }
};

}  // namespace

std::unique_ptr<platform::Backend> make_win32_backend() {
    return std::make_unique<Win32Backend>();
}

}  // namespace pavo::win32

namespace pavo::win32 {
namespace {

std::unique_ptr<platform::Backend> make_registered_backend(std::string& why) {
    (void)why;
    return make_win32_backend();
}

// The PC's own devices on Windows, chosen when PAVO_PLATFORM is unset or "win32".
const bool registered = platform::register_backend("win32", &make_registered_backend);

}  // namespace
}  // namespace pavo::win32
