// Loads the simulator's library for PAVO_PLATFORM=sim. The product ships without it (it is
// the package velt-firmware-upgrade-simulator), so the core only knows where it would be:
// in the simulator folder beside the platform library (the installed layout), or right
// beside it (the build tree), or where PAVO_SIM_LIBRARY says.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend_table.h"

namespace pavo::platform {
namespace {

constexpr const char* kSimulatorFile = "libpavo_sim.so";
constexpr const char* kSimulatorPackage = "velt-firmware-upgrade-simulator";

// The folder this platform library was loaded from, with its closing slash; empty when the
// loader cannot tell.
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

std::vector<std::string> candidates() {
    const char* named = std::getenv("PAVO_SIM_LIBRARY");
    if (named != nullptr && *named != '\0') {
        return {named};
    }
    const std::string folder = platform_folder();
    return {folder + "simulator/" + kSimulatorFile, folder + kSimulatorFile};
}

}  // namespace

bool load_simulator_library() {
    std::string tried;
    std::string why;
    for (const std::string& path : candidates()) {
        // Kept for the life of the process: its backend and its threads outlive any caller.
        if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) != nullptr) {
            return true;
        }
        const char* error = dlerror();
        tried += tried.empty() ? path : ", " + path;
        why = error != nullptr ? error : "unknown reason";
    }
    std::fprintf(stderr,
                 "PAVO_PLATFORM=sim asks for the simulator, but its library cannot be loaded "
                 "(tried %s: %s), so no terminal will be found. Install the package %s, or set "
                 "PAVO_SIM_LIBRARY to the path of %s.\n",
                 tried.c_str(), why.c_str(), kSimulatorPackage, kSimulatorFile);
    return false;
}

}  // namespace pavo::platform
