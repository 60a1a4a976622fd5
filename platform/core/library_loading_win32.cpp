/*
 * Windows side of loading libraries at run time. Environment settings are read once as UTF-16 and
 * cached as UTF-8. Test hooks are refused in an elevated process. Libraries load only by absolute
 * path, with their dependencies resolved beside them and in System32. load_installed_library tries
 * its folders in a fixed order (the program's, this layer's, System32, then each absolute PATH
 * entry), checks that the file exists before each load, and keeps the last loader reason for its
 * message.
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "library_loading.h"
#include "simulator_library.h"
#include "win32_text.h"

namespace pavo::platform {
namespace {

// Its own imports beside the library, then System32; never the working directory or PATH.
constexpr DWORD kOwnFolderAndSystem =
    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

bool process_is_elevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        // Treating a token that cannot be opened or read as elevated errs toward ignoring the
        // hooks.
        return true;  // unknown counts as elevated: the hooks stay off
    }
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const BOOL known =
        GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return !known || elevation.TokenIsElevated != 0;
}

// A null module names the running program. GetModuleFileNameW truncates silently, so a result that
// fills the buffer doubles it and retries, e.g. 260 to 520. The folder keeps its closing
// separator, and it is empty on failure.
std::wstring module_folder(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

bool file_exists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Accepts "C:\…" or "C:/…" and paths that begin with two separators. "C:foo" (relative to the
// drive's current folder) and "\foo" (the current drive's root) are refused.
bool absolute_wide(std::wstring_view path) {
    const bool drive =
        path.size() >= 3 &&
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
        path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
    const bool unc = path.size() >= 3 && (path[0] == L'\\' || path[0] == L'/') &&
                     (path[1] == L'\\' || path[1] == L'/');
    return drive || unc;
}

void* load_wide(const std::wstring& path, DWORD flags, std::string& why) {
    // A missing library or dependency shows no error box.
    DWORD old_mode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_mode);
    HMODULE library = LoadLibraryExW(path.c_str(), nullptr, flags);
    // Read before SetThreadErrorMode runs again, so the reason stays the loader's.
    const DWORD error = GetLastError();
    SetThreadErrorMode(old_mode, nullptr);
    if (library == nullptr) {
        why = "Windows error " + std::to_string(error);
    }
    return library;
}

}  // namespace

// Read as UTF-16 and kept as the layer's UTF-8 (getenv would give the ANSI code page's
// bytes); the first read of a name holds for the process, like the settings it chooses.
const char* library_setting(const char* name) {
    // The map is never freed and an entry never changes after it is first written, so the returned
    // pointers stay valid for the process. An unset or empty variable is kept as an empty string,
    // so later calls return null without reading it again.
    static std::mutex mutex;
    static std::map<std::string, std::string>& read = *new std::map<std::string, std::string>;
    std::lock_guard lock(mutex);
    if (auto it = read.find(name); it != read.end()) {
        return it->second.empty() ? nullptr : it->second.c_str();
    }
    const wchar_t* value = _wgetenv(wide_text(name).c_str());
    std::string& kept = read[name];
    kept = value != nullptr ? utf8_text(value) : std::string();
    return kept.empty() ? nullptr : kept.c_str();
}

const char* test_hook_setting(const char* name) {
    const char* value = library_setting(name);
    if (value == nullptr) {
        return nullptr;
    }
    // Asked once per process; the answer holds for every hook.
    static const bool elevated = process_is_elevated();
    if (!elevated) {
        return value;
    }
    static std::once_flag said;
    // Only the first hook ignored is reported, however many are asked for.
    std::call_once(said, [name] {
        std::fprintf(stderr,
                     "%s is a test setting and is ignored in a program that runs with "
                     "administrator rights: the terminals of this PC are used. Start the program "
                     "without administrator rights to use the setting.\n",
                     name);
    });
    return nullptr;
}

bool accepted_library_path(std::string_view path) {
    const std::wstring wide = wide_text(path);
    return !wide.empty() && absolute_wide(wide);
}

void* load_library_at(const std::string& path, std::string& why) {
    const std::wstring wide = wide_text(path);
    if (wide.empty() || !absolute_wide(wide)) {
        why = "not an absolute path";
        return nullptr;
    }
    return load_wide(wide, kOwnFolderAndSystem, why);
}

void unload_library(void* library) {
    if (library != nullptr) {
        FreeLibrary(static_cast<HMODULE>(library));
    }
}

void* load_installed_library(const char* file, std::string& why) {
    const std::wstring name = wide_text(file);
    std::wstring folders;
    std::string last_why;
    // Empty or relative folders are skipped. A file that is not there leaves last_why untouched,
    // so the message reflects only libraries that existed and failed to load.
    auto try_folder = [&](const std::wstring& folder) -> void* {
        if (folder.empty() || !absolute_wide(folder)) {
            return nullptr;
        }
        std::wstring path = folder;
        if (path.back() != L'\\' && path.back() != L'/') {
            path += L'\\';
        }
        path += name;
        if (!file_exists(path)) {
            return nullptr;
        }
        return load_wide(path, kOwnFolderAndSystem, last_why);
    };
    if (void* found = try_folder(module_folder(nullptr))) {
        return found;
    }
    if (void* found = try_folder(wide_text(platform_folder()))) {
        return found;
    }
    // A bare name with this flag is looked for in System32 only.
    if (void* found = load_wide(name, LOAD_LIBRARY_SEARCH_SYSTEM32, last_why)) {
        return found;
    }
    // An installer that puts its library in a folder of its own names that folder on PATH.
    const DWORD length = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path_list(length, L'\0');
    if (length > 0) {
        path_list.resize(GetEnvironmentVariableW(L"PATH", path_list.data(), length));
    }
    std::size_t start = 0;
    // Using <= lets the entry after the last ';' be tried. An empty list yields one empty entry,
    // which try_folder skips.
    while (start <= path_list.size()) {
        std::size_t end = path_list.find(L';', start);
        if (end == std::wstring::npos) {
            end = path_list.size();
        }
        std::wstring folder = path_list.substr(start, end - start);
        // Entries written in quotes are unquoted, e.g. "C:\Program Files\X" in quotes becomes
        // C:\Program Files\X.
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
            folder = folder.substr(1, folder.size() - 2);
        }
        if (void* found = try_folder(folder)) {
            return found;
        }
        start = end + 1;
    }
    // The last reason is appended unless it is empty or the loader's error 126.
    why = "not in the program's folder, this library's folder, System32 or a folder of PATH" +
          (last_why.empty() || last_why == "Windows error 126" ? std::string()
                                                               : " (last: " + last_why + ")");
    return nullptr;
}

}  // namespace pavo::platform
