// Loads the simulator's library for PAVO_PLATFORM=sim on Windows, by the same rules as on
// Linux: the product ships without it (it is the package velt-firmware-upgrade-simulator),
// so the core only knows where it would be: in the simulator folder beside the platform
// DLL (the installed layout), or right beside it (the build tree), or where
// PAVO_SIM_LIBRARY says.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend_table.h"
#include "win32_text.h"

namespace pavo::platform {
namespace {

constexpr const char* kSimulatorFile = "libpavo_sim.dll";
constexpr const char* kSimulatorPackage = "velt-firmware-upgrade-simulator";

// The folder this platform DLL was loaded from, with its closing backslash; empty when the
// loader cannot tell.
std::string platform_folder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&register_backend), &self)) {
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
        path.resize(path.size() * 2);  // cut short: a longer path than MAX_PATH
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string() : utf8_text(path.substr(0, slash + 1));
}

std::vector<std::string> candidates() {
    const char* named = std::getenv("PAVO_SIM_LIBRARY");
    if (named != nullptr && *named != '\0') {
        return {named};
    }
    const std::string folder = platform_folder();
    return {folder + "simulator\\" + kSimulatorFile, folder + kSimulatorFile};
}

}  // namespace

bool load_simulator_library() {
    std::string tried;
    std::string why;
    for (const std::string& path : candidates()) {
        // Kept for the life of the process (never freed): its backend and its threads
        // outlive any caller. A missing candidate or dependency shows no error box.
        DWORD old_mode = 0;
        SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_mode);
        HMODULE library = LoadLibraryW(wide_text(path).c_str());
        const DWORD error = GetLastError();
        SetThreadErrorMode(old_mode, nullptr);
        if (library != nullptr) {
            return true;
        }
        tried += tried.empty() ? path : ", " + path;
        why = "Windows error " + std::to_string(error);
    }
    std::fprintf(stderr,
                 "PAVO_PLATFORM=sim asks for the simulator, but its library cannot be loaded "
                 "(tried %s: %s), so no terminal will be found. Install the package %s, or set "
                 "PAVO_SIM_LIBRARY to the path of %s.\n",
                 tried.c_str(), why.c_str(), kSimulatorPackage, kSimulatorFile);
    return false;
}

}  // namespace pavo::platform
