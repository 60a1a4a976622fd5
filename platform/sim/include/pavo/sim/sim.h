// Control of the simulated PC, for tests, benchmarks and the demo. The simulated PC is
// described by a scenario (JSON, documented in docs/simulator.md).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pavo/platform/backend.h"

namespace pavo::sim {

// One wait that the layer was asked for, in platform milliseconds.
struct WaitRecord {
    platform::WaitKind kind;
    std::uint32_t ms;
};

// The backend for PAVO_PLATFORM=sim: the scenario named by PAVO_SIM_SCENARIO, or an empty
// PC when it is unset. A scenario that cannot be read is reported on stderr and gives an
// empty PC, so that a wrong path is seen but nothing crashes.
std::unique_ptr<platform::Backend> make_backend_from_environment();

// Makes a simulator with the given scenario the process's backend. Returns false and fills
// `error` when the scenario is not valid (the backend is then left as it was).
bool activate_scenario_text(std::string_view json, std::string* error = nullptr);
bool activate_scenario_file(const std::string& path, std::string* error = nullptr);
// An empty PC (no terminals) with waits running `time_scale` times real time.
void activate_empty(double time_scale = 1.0);

// The waits recorded by the active simulator since it was activated or last cleared.
std::vector<WaitRecord> wait_log();
void clear_wait_log();

}  // namespace pavo::sim
