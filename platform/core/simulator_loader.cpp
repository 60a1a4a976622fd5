// Loads the simulator's library for PAVO_PLATFORM=sim. The product ships without it (it is
// the package velt-firmware-upgrade-simulator), so the core only knows where it would be:
// in the simulator folder beside the platform library (the installed layout), or right
// beside it (the build tree), or where PAVO_SIM_LIBRARY says.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend_table.h"
#include "pavo/environment.h"
#include "simulator_library.h"

namespace pavo::platform {
namespace {

constexpr const char* kSimulatorPackage = "velt-firmware-upgrade-simulator";

std::vector<std::string> candidates() {
    const char* named = pavo::environment_setting("PAVO_SIM_LIBRARY");
    if (named != nullptr && *named != '\0') {
        return {named};
    }
    const std::string folder = platform_folder();
    return {folder + "simulator" + kFolderSeparator + kSimulatorLibraryFile,
            folder + kSimulatorLibraryFile};
}

}  // namespace

bool load_simulator_library() {
    std::string tried;
    std::string why;
    for (const std::string& path : candidates()) {
        if (load_library_for_good(path, why)) {
            return true;
        }
        tried += tried.empty() ? path : ", " + path;
    }
    std::fprintf(stderr,
                 "PAVO_PLATFORM=sim asks for the simulator, but its library cannot be loaded "
                 "(tried %s: %s), so no terminal will be found. Install the package %s, or set "
                 "PAVO_SIM_LIBRARY to the path of %s.\n",
                 tried.c_str(), why.c_str(), kSimulatorPackage, kSimulatorLibraryFile);
    return false;
}

}  // namespace pavo::platform
