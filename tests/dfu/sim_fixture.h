// A simulated PC per test, the library's status record and events, and the check that a
// test leaves no handle open.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "interface/library_state.h"
#include "pavo/platform/handles.h"
#include "pavo/sim/sim.h"

namespace pavo::test {

inline std::array<char, 16> serial_of(std::string_view text) {
    std::array<char, 16> serial{};
    for (std::size_t i = 0; i < serial.size() && i < text.size(); ++i) {
        serial[i] = text[i];
    }
    return serial;
}

class SimFixture : public ::testing::Test {
  protected:
    void SetUp() override { library::library_attach(); }
    void TearDown() override {
        sim::set_wait_hook({});
        library::library_detach();
        EXPECT_EQ(platform::open_handle_count(), 0u) << "a handle was left open";
    }
    // `terminals`: the JSON objects of the scenario's terminal list.
    static void activate(const std::string& terminals, double time_scale = 0.0001) {
        std::string error;
        std::string text = R"({"format": 1, "time_scale": )" + std::to_string(time_scale) +
                           R"(, "terminals": [)" + terminals + "]}";
        ASSERT_TRUE(sim::activate_scenario_text(text, &error)) << error;
    }
    static sim::TerminalInfo info(std::string_view serial) {
        sim::TerminalInfo result;
        EXPECT_TRUE(sim::terminal_info(serial, result)) << serial;
        return result;
    }
};

}  // namespace pavo::test
