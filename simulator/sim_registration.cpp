// The simulator offers itself as backend "sim" when its library is loaded: linked into a
// test, or loaded by the platform core for PAVO_PLATFORM=sim. Its PC is the scenario
// PAVO_SIM_SCENARIO names, or an empty one.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pavo/platform/backend.h"
#include "pavo/sim/sim.h"
#include "scenario.h"
#include "sim_backend.h"

namespace pavo::sim {

std::unique_ptr<platform::Backend> make_backend_from_environment() {
    Scenario scenario;
    const char* path = std::getenv("PAVO_SIM_SCENARIO");
    if (path != nullptr && *path != '\0') {
        std::string text;
        std::string error;
        if (!read_scenario_file(path, text, error) || !parse_scenario(text, scenario, error)) {
            std::fprintf(stderr,
                         "simulator: %s; the simulated PC has no terminals. Correct the file "
                         "named by PAVO_SIM_SCENARIO (see docs/simulator.md).\n",
                         error.c_str());
            scenario = Scenario();
        }
    }
    return std::make_unique<SimBackend>(std::move(scenario));
}

namespace {

std::unique_ptr<platform::Backend> make_sim_backend(std::string& why) {
    why.clear();
    return make_backend_from_environment();
}

const bool registered = platform::register_backend("sim", &make_sim_backend);

}  // namespace
}  // namespace pavo::sim
