// Compiled into each module that delay-loads libpavo_platform.dll (see CMakeLists.txt). The
// delay-load helper asks the notice hook below for the DLL before it would call
// LoadLibraryA with the bare name; the hook hands it the module loaded from our own folder.
#include "own_folder_platform.h"

#include <windows.h>

#include <delayimp.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace pavo::win32 {
namespace {

constexpr const char* kPlatformFile = "libpavo_platform.dll";
constexpr const wchar_t* kPlatformFileWide = L"libpavo_platform.dll";

// Set once; a second load by a racing first call only counts the same module once more.
std::atomic<HMODULE> g_platform{nullptr};

// The folder of the module this code is linked into, with its closing backslash; empty
// when Windows cannot tell.
std::wstring own_folder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&own_folder), &self)) {
        return {};
    }
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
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

bool load_from_own_folder();

FARPROC WINAPI hand_out_platform(unsigned notice, PDelayLoadInfo info) {
    if (notice != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr ||
        lstrcmpiA(info->szDll, kPlatformFile) != 0) {
        return nullptr;
    }
    // A DLL loaded it at process attach (or did not load at all); a program that links this
    // loads it at its first call. Returning null would make the helper search for it by the
    // bare name, which is what must never happen: without it the program cannot run.
    if (!load_from_own_folder()) {
        ExitProcess(ERROR_MOD_NOT_FOUND);
    }
    return reinterpret_cast<FARPROC>(g_platform.load());
}

bool load_from_own_folder() {
    if (g_platform.load() != nullptr) {
        return true;
    }
    const std::wstring folder = own_folder();
    if (folder.empty()) {
        std::fprintf(stderr,
                     "The folder of this library cannot be found (Windows error %lu), so "
                     "its platform library %s cannot be loaded. Reinstall the program.\n",
                     GetLastError(), kPlatformFile);
        return false;
    }
    const std::wstring path = folder + kPlatformFileWide;
    DWORD old_mode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_mode);
    // Its own imports are looked for beside it and in System32 only.
    const HMODULE platform = LoadLibraryExW(
        path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    const DWORD error = GetLastError();
    SetThreadErrorMode(old_mode, nullptr);
    if (platform == nullptr) {
        std::fprintf(stderr,
                     "The platform library %ls cannot be loaded (Windows error %lu). It "
                     "belongs in the same folder as this library: reinstall the program.\n",
                     path.c_str(), error);
        return false;
    }
    g_platform.store(platform);
    return true;
}

}  // namespace

bool load_platform_from_own_folder() {
    return load_from_own_folder();
}

}  // namespace pavo::win32

// The delay-load helper's notice hook (declared extern "C" by <delayimp.h>).
PfnDliHook __pfnDliNotifyHook2 = pavo::win32::hand_out_platform;
