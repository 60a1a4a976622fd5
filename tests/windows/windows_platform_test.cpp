// The platform layer on the Win32 API, run under Wine: what Wine can give it without
// terminals. Error numbers are compared with what Windows itself reports.
#include <gtest/gtest.h>
#include <windows.h>
// clang-format off
#include <dbt.h>
// clang-format on

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pavo/platform/ctapi.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/files.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/language.h"
#include "pavo/platform/notifications.h"
#include "pavo/platform/registry.h"

namespace pp = pavo::platform;

namespace {

// The process id in the name keeps test programs that run at the same time from sharing a file.
// GetTempPathA returns the folder with a trailing backslash, so plain concatenation is enough.
std::string temp_path(const char* name) {
    char folder[MAX_PATH] = {};
    GetTempPathA(sizeof folder, folder);
    return std::string(folder) + "pavo-" + std::to_string(GetCurrentProcessId()) + "-" + name;
}

class TempFile {
  public:
    // A file left behind by an earlier run is deleted first. Otherwise create_new_file would fail
    // with ERROR_FILE_EXISTS.
    explicit TempFile(const char* name) : path_(temp_path(name)) { DeleteFileA(path_.c_str()); }
    ~TempFile() { DeleteFileA(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

TEST(WindowsFiles, NewFileIsWrittenMappedAndNeverReplaced) {
    TempFile temp("backup.bak");
    pp::Handle raw = pp::kNoHandle;
    ASSERT_EQ(pp::create_new_file(temp.path(), raw), 0u);
    // UniqueHandle takes over raw and closes it on reset or destruction, which the final count of
    // file handles checks.
    pp::UniqueHandle file(raw);
    const char text[] = "DFU image";
    std::uint32_t written = 0;
    ASSERT_EQ(pp::write_file(file.get(), text, sizeof text, written), 0u);
    EXPECT_EQ(written, sizeof text);
    std::uint64_t size = 0;
    ASSERT_EQ(pp::get_file_size(file.get(), size), 0u);
    EXPECT_EQ(size, sizeof text);
    {
        // The view is scoped so its destruction can be seen: one mapping handle is counted while
        // it lives, none after.
        pp::FileView view;
        ASSERT_EQ(pp::map_file_read_only(file.get(), view), 0u);
        ASSERT_EQ(view.size(), sizeof text);
        EXPECT_EQ(std::memcmp(view.data(), text, sizeof text), 0);
        EXPECT_EQ(pp::open_handle_count(pp::HandleKind::file_mapping), 1u);
    }
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::file_mapping), 0u);

    // An existing file is never touched: ERROR_FILE_EXISTS, as CreateFile reports it.
    pp::Handle second = pp::kNoHandle;
    EXPECT_EQ(pp::create_new_file(temp.path(), second), 80u);
    EXPECT_EQ(second, pp::kNoHandle);
    // The layer also keeps the failing code as its last error, the same 80.
    EXPECT_EQ(pp::last_error(), 80u);
    file.reset();
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::file), 0u);
}

// A zero-length file has nothing to map. The layer reports PAVO_ERROR_FILE_INVALID and leaves the
// view without data.
TEST(WindowsFiles, EmptyFileCannotBeMapped) {
    TempFile temp("empty.bak");
    pp::Handle raw = pp::kNoHandle;
    ASSERT_EQ(pp::create_new_file(temp.path(), raw), 0u);
    pp::UniqueHandle file(raw);
    pp::FileView view;
    EXPECT_EQ(pp::map_file_read_only(file.get(), view), PAVO_ERROR_FILE_INVALID);
    EXPECT_EQ(view.data(), nullptr);
}

TEST(WindowsFiles, ErrorsPassThroughUnchanged) {
    // The folder does not exist, so Windows' own CreateFileA gives the expected code, which must
    // reach the caller unchanged.
    const std::string path = temp_path("no-such-folder\\backup.bak");
    HANDLE direct = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_EQ(direct, INVALID_HANDLE_VALUE);
    const DWORD expected = GetLastError();
    pp::Handle raw = pp::kNoHandle;
    EXPECT_EQ(pp::create_new_file(path, raw), expected);
    EXPECT_EQ(expected, 3u);  // ERROR_PATH_NOT_FOUND
}

// The default CT-API library's exported counter shows that CT_init reached that library: one call
// raises it by one. With no terminal, the call answers -1.
TEST(WindowsCtApi, TheDefaultLibraryIsLoadedByNameAndCalled) {
    EXPECT_STREQ(pp::ctapi_library_name(), "ctvelt32.dll");
    const pp::CtApi* api = pp::ctapi();
    ASSERT_NE(api, nullptr);
    HMODULE library = GetModuleHandleA("ctvelt32.dll");
    ASSERT_NE(library, nullptr);
    using CountFn = int (*)();
    auto count = reinterpret_cast<CountFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, "stand_in_init_calls")));
    ASSERT_NE(count, nullptr);
    const int before = count();
    EXPECT_EQ(api->CT_init(3, 3), -1);
    EXPECT_EQ(count(), before + 1);
}

// Wine takes the system language from the locale it starts in; the German and French runs
// (see CMakeLists.txt) name the identifier they expect in PAVO_TEST_LANGID.
TEST(WindowsLanguage, IsTheSystemDefaultLanguage) {
    EXPECT_EQ(pp::system_default_language(), GetSystemDefaultLangID());
    if (const char* expected = std::getenv("PAVO_TEST_LANGID")) {
        EXPECT_EQ(pp::system_default_language(), std::strtoul(expected, nullptr, 16));
    }
}

// With no terminals the maker's class is empty. The USB class may still list Wine's own devices,
// and each of them must carry a path. Text that is not a class is rejected as
// PAVO_ERROR_INVALID_PARAMETER.
TEST(WindowsDevices, SetsOfAPcWithoutTerminals) {
    std::vector<pp::DeviceInterface> set;
    ASSERT_EQ(pp::get_class_devices(pp::kMakerInterfaceClass, set), 0u);
    EXPECT_TRUE(set.empty());
    ASSERT_EQ(pp::get_class_devices(pp::kUsbDeviceInterfaceClass, set), 0u);
    for (const pp::DeviceInterface& device : set) {
        EXPECT_TRUE(device.path.has_value());  // Wine gives every interface its detail
    }
    EXPECT_EQ(pp::get_class_devices("not a class", set), PAVO_ERROR_INVALID_PARAMETER);
}

TEST(WindowsDevices, OpeningAMissingDeviceReportsWhatWindowsReports) {
    // This path has the form of a terminal's interface path but names no present device. Opening
    // it fails, and the layer's code must equal the one Windows gives for the same open. No device
    // handle may stay counted.
    const std::string path =
        "\\\\?\\usb#vid_2f3a&pid_1302#0123456789abcdef#{3f9c61d2-7a45-4e1b-9d08-52c4e7a1b36f}";
    HANDLE direct = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_EQ(direct, INVALID_HANDLE_VALUE);
    const DWORD expected = GetLastError();
    pp::Handle raw = pp::kNoHandle;
    EXPECT_EQ(pp::open_device(path, raw), expected);
    EXPECT_NE(expected, 0u);
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::device), 0u);
}

void ignore_notice(void*, std::uint32_t, const PavoDeviceBroadcastHeader*) {}

// Each registration counts as one notification handle. Closing both brings the count back to zero.
TEST(WindowsNotifications, RegisteredAndReleased) {
    pp::Handle raw = pp::kNoHandle;
    ASSERT_EQ(pp::register_device_notifications(pp::kUsbDeviceInterfaceClass, ignore_notice,
                                                nullptr, raw),
              0u);
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::notification), 1u);
    pp::Handle second = pp::kNoHandle;
    ASSERT_EQ(pp::register_device_notifications(pp::kSmartCardReaderInterfaceClass, ignore_notice,
                                                nullptr, second),
              0u);
    EXPECT_EQ(pp::close_handle(second), 0u);
    EXPECT_EQ(pp::close_handle(raw), 0u);
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::notification), 0u);
}

// What a registration's callback received.
struct Received {
    // Guards the vectors, which the callback fills and the test reads.
    std::mutex mutex;
    std::vector<std::uint32_t> events;
    std::vector<std::string> classes;
    std::vector<std::string> paths;
};

// A failed ASSERT here only returns from the callback. The header is cast to the full notice only
// after its type and size match.
void record_notice(void* context, std::uint32_t event, const PavoDeviceBroadcastHeader* header) {
    auto* received = static_cast<Received*>(context);
    ASSERT_EQ(header->device_type, PAVO_DBT_DEVTYP_DEVICEINTERFACE);
    ASSERT_EQ(header->size, sizeof(PavoDeviceInterfaceNotice));
    const auto* notice = reinterpret_cast<const PavoDeviceInterfaceNotice*>(header);
    std::lock_guard lock(received->mutex);
    received->events.push_back(event);
    received->classes.emplace_back(notice->class_guid);
    received->paths.emplace_back(notice->device_path);
}

// Windows' own record of an interface notice for `path`.
std::vector<std::uint64_t> interface_record(const GUID& interface_class, const std::wstring& path) {
    // dbcc_name already holds one wide character in the structure, so size times two leaves room
    // for the terminator. uint64 storage keeps the record aligned, and the added element covers
    // the remainder of bytes / 8.
    const std::size_t bytes = sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + path.size() * 2;
    std::vector<std::uint64_t> storage(bytes / 8 + 1);
    auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
    record->dbcc_size = static_cast<DWORD>(bytes);
    record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record->dbcc_classguid = interface_class;
    std::memcpy(record->dbcc_name, path.c_str(), (path.size() + 1) * 2);
    return storage;
}

// The notices Windows sends to the registration's window reach the callback in the layer's
// record: the class as braced upper-case text, the path as UTF-8, cut to fit.
TEST(WindowsNotifications, WindowsNoticesReachTheCallbackAsTheLayersRecord) {
    Received received;
    pp::Handle raw = pp::kNoHandle;
    ASSERT_EQ(
        pp::register_device_notifications(pp::kMakerInterfaceClass, record_notice, &received, raw),
        0u);
    pp::UniqueHandle registration(raw);
    // The registration's window is found by class name among message-only windows, so messages can
    // be sent to it as Windows would.
    HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"PavoDeviceNotices", nullptr);
    ASSERT_NE(window, nullptr);

    const GUID maker = {
        0x3F9C61D2, 0x7A45, 0x4E1B, {0x9D, 0x08, 0x52, 0xC4, 0xE7, 0xA1, 0xB3, 0x6F}};
    const std::wstring path = LR"(\\?\usb#vid_2f3a&pid_1302#0123456789abcdef#{3f9c61d2})";
    auto arrival = interface_record(maker, path);
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                 reinterpret_cast<LPARAM>(arrival.data()));
    // A 400-character path is longer than the layer's record holds. It arrives cut to
    // PAVO_DEVICE_PATH_CAPACITY - 1 characters, which leaves room for the terminator.
    auto removal = interface_record(maker, std::wstring(400, L'x'));
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE,
                 reinterpret_cast<LPARAM>(removal.data()));
    // A port notice is no interface notice: not forwarded.
    DEV_BROADCAST_HDR port{};
    port.dbch_size = sizeof port;
    port.dbch_devicetype = DBT_DEVTYP_PORT;
    SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&port));

    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.events.size(), 2u);
    EXPECT_EQ(received.events[0], PAVO_DBT_DEVICEARRIVAL);
    EXPECT_EQ(received.events[1], PAVO_DBT_DEVICEREMOVECOMPLETE);
    // The class is passed on as braced upper-case text, while the path keeps its own case.
    EXPECT_EQ(received.classes[0], "{3F9C61D2-7A45-4E1B-9D08-52C4E7A1B36F}");
    EXPECT_EQ(received.paths[0], R"(\\?\usb#vid_2f3a&pid_1302#0123456789abcdef#{3f9c61d2})");
    EXPECT_EQ(received.paths[1], std::string(PAVO_DEVICE_PATH_CAPACITY - 1, 'x'));
}

TEST(WindowsRegistry, MissingKeysAndValuesAreTheRegistrysOwnErrors) {
    pp::Handle raw = pp::kNoHandle;
    // 2 is ERROR_FILE_NOT_FOUND, which the registry also reports for a missing key.
    EXPECT_EQ(pp::registry_open_key("SOFTWARE\\Pavo\\NoSuchKey", raw), 2u);
    ASSERT_EQ(pp::registry_open_key("SYSTEM\\CurrentControlSet\\Control", raw), 0u);
    pp::UniqueHandle key(raw);
    pp::RegistryType type = pp::RegistryType::none;
    char data[16] = {};
    // size goes in as the buffer's capacity.
    std::uint32_t size = sizeof data;
    EXPECT_EQ(pp::registry_query_value(key.get(), "PavoNoSuchValue", type, data, size), 2u);
    key.reset();
    EXPECT_EQ(pp::open_handle_count(pp::HandleKind::registry_key), 0u);
}

}  // namespace
