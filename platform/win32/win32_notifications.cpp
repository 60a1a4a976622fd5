// Device-interface notices through a message-only window: Windows sends WM_DEVICECHANGE to
// a window registered with RegisterDeviceNotification, so each registration runs a thread
// with such a window and its message loop, and hands every arrival and removal of its class
// to the callback in the layer's notice record.
#include "win32_internal.h"
// clang-format off
#include <dbt.h>
// clang-format on

#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include "win32_internal.h"
#include "win32_text.h"

namespace pavo::win32 {
namespace {

using platform::utf8_text;
using platform::wide_text;

constexpr wchar_t kWindowClass[] = L"PavoDeviceNotices";
// Asks the window to unregister and end its thread.
constexpr UINT kStopMessage = WM_APP + 1;

// What the listener's thread reports once its window is registered, or why not.
struct Started {
    HWND window = nullptr;
    Error error = PAVO_ERROR_SUCCESS;
};

struct Listener {
    GUID interface_class{};
    platform::DeviceNoticeCallback callback = nullptr;
    void* context = nullptr;
};

void forward(const Listener& listener, WPARAM event, const DEV_BROADCAST_HDR* header) {
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        return;
    }
    const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
    PavoDeviceInterfaceNotice notice{};
    notice.header.size = sizeof notice;
    notice.header.device_type = PAVO_DBT_DEVTYP_DEVICEINTERFACE;
    const std::string guid = guid_text(device->dbcc_classguid);
    std::memcpy(notice.class_guid, guid.c_str(), sizeof notice.class_guid);
    const std::string path = utf8_text(device->dbcc_name);
    // A path longer than the record holds is cut; the record stays NUL-terminated.
    std::strncpy(notice.device_path, path.c_str(), sizeof notice.device_path - 1);
    listener.callback(listener.context, static_cast<std::uint32_t>(event), &notice.header);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* listener = reinterpret_cast<Listener*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_DEVICECHANGE && listener != nullptr &&
        (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE)) {
        forward(*listener, wparam, reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam));
        return TRUE;
    }
    if (message == kStopMessage) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// The window class belongs to this module, which stays loaded from here on: Windows does not
// unregister a DLL's classes when it unloads, and a class must never outlive its procedure.
HINSTANCE this_module() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&window_procedure), &module);
    return module;
}

bool register_window_class() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = this_module();
    window_class.lpszClassName = kWindowClass;
    return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// The window, its registration and its message loop, all on this thread. `started` tells
// the registering thread the window (or the error); the loop ends on kStopMessage.
void run_listener(Listener* listener, std::promise<Started> started) {
    if (!register_window_class()) {
        started.set_value({nullptr, system_error()});
        return;
    }
    HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  this_module(), nullptr);
    if (window == nullptr) {
        started.set_value({nullptr, system_error()});
        return;
    }
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = listener->interface_class;
    HDEVNOTIFY notify = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (notify == nullptr) {
        const Error error = system_error();
        DestroyWindow(window);
        started.set_value({nullptr, error});
        return;
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(listener));
    started.set_value({window, PAVO_ERROR_SUCCESS});
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    // The listener may be gone by now (a registration closed from its own callback).
    UnregisterDeviceNotification(notify);
    DestroyWindow(window);
}

class Registration final : public platform::HandleObject {
  public:
    Registration() : HandleObject(platform::HandleKind::notification) {}
    ~Registration() override {
        if (!thread_.joinable()) {
            return;
        }
        PostMessageW(window_, kStopMessage, 0, 0);
        // Closed from a callback of its own: the loop ends after the callback returns, and no
        // notice may reach the listener that is being destroyed here.
        if (thread_.get_id() == std::this_thread::get_id()) {
            SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            thread_.detach();
            return;
        }
        thread_.join();
    }
    Listener listener_;
    HWND window_ = nullptr;
    std::thread thread_;
};

}  // namespace

Error register_interface_notices(std::string_view interface_class,
                                 platform::DeviceNoticeCallback callback, void* context,
                                 platform::ObjectRef& registration) {
    GUID guid{};
    if (callback == nullptr || !parse_guid(interface_class, guid)) {
        return PAVO_ERROR_INVALID_PARAMETER;
    }
    auto made = std::make_shared<Registration>();
    made->listener_ = Listener{guid, callback, context};
    std::promise<Started> promise;
    std::future<Started> started = promise.get_future();
    try {
        made->thread_ = std::thread(run_listener, &made->listener_, std::move(promise));
    } catch (const std::system_error&) {
        return PAVO_ERROR_NOT_ENOUGH_MEMORY;
    }
    const Started outcome = started.get();
    if (outcome.window == nullptr) {
        made->thread_.join();  // the thread has already ended
        return outcome.error;
    }
    made->window_ = outcome.window;
    registration = std::move(made);
    return PAVO_ERROR_SUCCESS;
}

}  // namespace pavo::win32
