/*
 * POSIX answers for loading the simulator. The platform folder comes from dladdr on a function
 * this library contains, cut after the last slash. The simulator is opened with RTLD_NODELETE, so
 * it is never unmapped.
 */
#include <dlfcn.h>

#include "backend_table.h"
#include "simulator_library.h"

namespace pavo::platform {

const char* const kSimulatorLibraryFile = "libpavo_sim.so";
const char kFolderSeparator = '/';

std::string platform_folder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&register_backend), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool load_library_for_good(const std::string& path, std::string& why) {
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) != nullptr) {
        return true;
    }
    const char* error = dlerror();
    why = error != nullptr ? error : "unknown reason";
    return false;
}

}  // namespace pavo::platform
