// The simulator's scenario file is written by hand and read by every test run: any text must
// give a scenario or a refusal that says why, never a crash or a half-filled PC.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavo::sim;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Scenario scenario;
    std::string error;
    if (!parse_scenario(text, scenario, error)) {
        if (error.empty() || !scenario.terminals.empty()) {
            std::abort();
        }
        return 0;
    }
    if (!error.empty() || scenario.time_scale < 0.0) {
        std::abort();
    }
    for (const auto& terminal : scenario.terminals) {
        if (terminal == nullptr) {
            std::abort();
        }
    }
    return 0;
}
