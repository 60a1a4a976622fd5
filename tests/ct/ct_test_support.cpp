/*
 * Builds the JSON text of simulated card-terminal scenarios and runs the fixture around each
 * card-terminal test. SetUp starts an empty simulation and then attaches the library state;
 * TearDown detaches it and then checks that no CT-API channel and no platform handle is still
 * open. Tests call activate with text built by the three builders to replace the empty scenario.
 */
#include "ct_test_support.h"

#include <cstdlib>

#include "interface/library_state.h"
#include "pavo/platform/handles.h"
#include "pavo/sim/ct.h"
#include "pavo/sim/sim.h"

namespace ct_test {
namespace {

#ifdef PAVO_SIM_CTAPI_FILE
// The test program run by hand loads the simulated library too; ctest sets it explicitly.
[[maybe_unused]] const int kLibraryChosen = setenv("PAVO_CTAPI_LIBRARY", PAVO_SIM_CTAPI_FILE, 0);
#endif

}  // namespace

// `serial` and `extra` are pasted in unescaped, and `extra` sits just before the closing brace, so
// it must begin with its own comma.
std::string com_terminal(std::string_view serial, int port, std::string_view extra) {
    return "{\"road\": \"com\", \"serial\": \"" + std::string(serial) +
           "\", \"product\": \"VELT 510 vita\", \"product_id\": \"0x1302\", \"com_port\": " +
           std::to_string(port) + std::string(extra) + "}";
}

std::string lan_terminal(std::string_view serial, std::string_view extra) {
    return "{\"road\": \"lan\", \"serial\": \"" + std::string(serial) +
           "\", \"product\": \"VELT 520 LAN\", \"product_id\": \"0x1312\"" + std::string(extra) +
           "}";
}

std::string scenario(std::initializer_list<std::string> terminals) {
    // A time scale of 0 makes simulated waits take no real time.
    std::string json = "{\"format\": 1, \"time_scale\": 0, \"terminals\": [";
    bool first = true;
    for (const std::string& terminal : terminals) {
        // The separator goes before every terminal but the first, so `{a, b}` gives `[a, b]` and
        // an empty list gives `[]`.
        json += (first ? "" : ", ") + terminal;
        first = false;
    }
    return json + "]}";
}

void CtTest::SetUp() {
    // Each test starts from a scenario without terminals, so one that never calls activate sees no
    // terminal at all.
    pavo::sim::activate_empty(0.0);
    pavo::library::library_attach();
}

void CtTest::TearDown() {
    // Detaching comes before the counts, so they only see what is still open once the library has
    // let go.
    pavo::library::library_detach();
    EXPECT_EQ(pavo::sim::ct_open_channels(), 0u) << "a CT-API channel was left open";
    EXPECT_EQ(pavo::platform::open_handle_count(), 0u) << "a handle was left open";
}

void CtTest::activate(const std::string& json) {
    std::string error;
    // The ASSERT only leaves this helper, not the calling test. The message carries the parser's
    // error and the offending text.
    ASSERT_TRUE(pavo::sim::activate_scenario_text(json, &error)) << error << "\n" << json;
}

}  // namespace ct_test
