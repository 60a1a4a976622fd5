// The simulator is not built for Windows: PAVO_PLATFORM=sim there finds no simulator and
// says so, and the process gets the PC without terminals.
#include <cstdio>

#include "backend_table.h"

namespace pavo::platform {

bool load_simulator_library() {
    std::fprintf(stderr,
                 "PAVO_PLATFORM=sim: the simulator is not part of the Windows build, so no "
                 "terminal will be found. Leave PAVO_PLATFORM unset for the terminals of this "
                 "PC.\n");
    return false;
}

}  // namespace pavo::platform
