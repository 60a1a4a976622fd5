// The scenario file: what the simulated PC holds. See docs/simulator.md.
#pragma once

#include <string>
#include <string_view>

#include "sim_pc.h"

namespace pavo::sim {

// Parses a scenario; unknown members are refused so that a typing error in a hand-written
// scenario does not silently give a different PC.
bool parse_scenario(std::string_view text, Scenario& scenario, std::string& error);

// The text of the scenario file at `path`; `error` says why it cannot be read.
bool read_scenario_file(const std::string& path, std::string& text, std::string& error);

}  // namespace pavo::sim
