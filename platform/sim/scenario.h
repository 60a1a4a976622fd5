// The scenario file: what the simulated PC holds. See docs/simulator.md.
#pragma once

#include <string>
#include <string_view>

namespace pavo::sim {

struct Scenario {
    int format = 1;
    // Real time per platform time: 0.001 runs a one-second wait in one millisecond.
    double time_scale = 1.0;
};

// Parses a scenario; unknown members are refused so that a typing error in a hand-written
// scenario does not silently give a different PC.
bool parse_scenario(std::string_view text, Scenario& scenario, std::string& error);

}  // namespace pavo::sim
