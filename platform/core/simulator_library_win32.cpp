/*
 * Finds the folder of the module that holds register_backend, with its closing separator, or an
 * empty text when Windows cannot tell, and loads a library that stays loaded for the life of the
 * process.
 */
#include <windows.h>

#include <string>

#include "backend_table.h"
#include "library_loading.h"
#include "simulator_library.h"
#include "win32_text.h"

namespace pavo::platform {

const char* const kSimulatorLibraryFile = "libpavo_sim.dll";
const char kFolderSeparator = '\\';

std::string platform_folder() {
    HMODULE self = nullptr;
    // Asks Windows for the module by an address inside it, without adding a reference, so nothing
    // has to be released afterwards.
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
        // A length equal to the buffer size means the name was cut short, so the buffer is doubled
        // and Windows is asked again.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);  // cut short: a longer path than MAX_PATH
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string() : utf8_text(path.substr(0, slash + 1));
}

bool load_library_for_good(const std::string& path, std::string& why) {
    return load_library_at(path, why) != nullptr;  // never freed
}

}  // namespace pavo::platform
