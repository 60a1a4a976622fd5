// Loads the simulator's library for PAVO_PLATFORM=sim. The product ships without it (it is
// the package velt-firmware-upgrade-simulator), so the core only knows where it would be:
// in the simulator folder beside the platform library (the installed layout), or right
// beside it (the build tree), or where PAVO_SIM_LIBRARY says - on Windows an absolute path,
// and not in a program with administrator rights (library_loading.h).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend_table.h"
#include "library_loading.h"
#include "simulator_library.h"

namespace pavo::platform {
namespace {

constexpr const char* kSimulatorPackage = "velt-firmware-upgrade-simulator";

// Empty, with the reason in `why`, when there is nowhere to look.
std::vector<std::string> candidates(std::string& why) {
    if (const char* named = test_hook_setting("PAVO_SIM_LIBRARY")) {
        if (!accepted_library_path(named)) {
            why = std::string("PAVO_SIM_LIBRARY=") + named + " is not an absolute path";
            return {};
        }
        return {named};
    }
    const std::string folder = platform_folder();
    if (folder.empty()) {
        why = "the platform library's folder is not known";
        return {};
    }
    return {folder + "simulator" + kFolderSeparator + kSimulatorLibraryFile,
            folder + kSimulatorLibraryFile};
}

}  // namespace

bool load_simulator_library() {
    std::string tried;
    std::string why;
    for (const std::string& path : candidates(why)) {
        if (load_library_for_good(path, why)) {
            return true;
        }
        tried += tried.empty() ? path : ", " + path;
    }
    std::fprintf(stderr,
                 "PAVO_PLATFORM=sim asks for the simulator, but its library cannot be loaded "
                 "(tried %s: %s), so no terminal will be found. Install the package %s, or set "
                 "PAVO_SIM_LIBRARY to the absolute path of %s.\n",
                 tried.empty() ? "nothing" : tried.c_str(), why.c_str(), kSimulatorPackage,
                 kSimulatorLibraryFile);
    return false;
}

}  // namespace pavo::platform
