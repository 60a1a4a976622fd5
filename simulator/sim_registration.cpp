// The simulator offers itself as backend "sim" when its library is loaded: linked into a
// test, or loaded by the platform core for PAVO_PLATFORM=sim.
#include <string>

#include "pavo/platform/backend.h"
#include "pavo/sim/sim.h"

namespace pavo::sim {
namespace {

std::unique_ptr<platform::Backend> make_sim_backend(std::string& why) {
    why.clear();
    return make_backend_from_environment();
}

const bool registered = platform::register_backend("sim", &make_sim_backend);

}  // namespace
}  // namespace pavo::sim
