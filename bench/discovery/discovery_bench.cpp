// The cost of one ListVELTDevices call (sizes, then the lists) as the number of terminals
// grows; the fitted complexity shows whether it stays proportional to the terminals.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "pavo/sim/sim.h"

namespace {

// The simulated CT-API library, unless the caller chose another.
[[maybe_unused]] const int kLibraryChosen = setenv("PAVO_CTAPI_LIBRARY", PAVO_SIM_CTAPI_FILE, 0);

// `count` terminals, cycling through the maker's driver, WinUSB, COM and LAN roads.
std::string mixed_pc(int count) {
    std::string json = "{\"format\": 1, \"time_scale\": 0, \"terminals\": [";
    for (int i = 0; i < count; ++i) {
        char serial[24];
        std::snprintf(serial, sizeof serial, "%016X", 0xB000u + static_cast<unsigned>(i));
        std::string terminal;
        switch (i % 4) {
            case 0:
                terminal = "{\"road\": \"driver\", \"serial\": \"" + std::string(serial) +
                           "\", \"product\": \"VELT 510 vita\"}";
                break;
            case 1:
                terminal = "{\"road\": \"winusb\", \"serial\": \"" + std::string(serial) +
                           "\", \"product\": \"VELT 520 vita\"}";
                break;
            case 2:
                terminal =
                    "{\"road\": \"com\", \"serial\": \"" + std::string(serial) +
                    "\", \"product\": \"VELT 510 COM\", \"com_port\": " + std::to_string(i + 1) +
                    "}";
                break;
            default:
                // Each LAN terminal on its own adapter.
                char instance[12];
                std::snprintf(instance, sizeof instance, "%04d", i % 10000);
                terminal = "{\"road\": \"lan\", \"serial\": \"" + std::string(serial) +
                           "\", \"product\": \"VELT 520 LAN\", \"adapter_instance\": \"" +
                           instance + "\"}";
                break;
        }
        json += (i == 0 ? "" : ", ") + terminal;
    }
    return json + "]}";
}

void BM_ListVELTDevices(benchmark::State& state) {
    auto count = static_cast<int>(state.range(0));
    std::string error;
    if (!pavo::sim::activate_scenario_text(mixed_pc(count), &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::size_t listed = 0;
    for (auto _ : state) {
        std::uint32_t product_size = 0;
        std::uint32_t serial_size = 0;
        ListVELTDevices(nullptr, &product_size, nullptr, &serial_size);
        std::vector<char> products(product_size, '\0');
        std::vector<char> serials(serial_size, '\0');
        ListVELTDevices(products.data(), &product_size, serials.data(), &serial_size);
        listed = serial_size;
        benchmark::DoNotOptimize(products.data());
    }
    // Every terminal is listed with a 16-character serial.
    if (listed != static_cast<std::size_t>(count) * 17 + 1) {
        state.SkipWithError("not every terminal was listed");
    }
    state.SetComplexityN(count);
}
BENCHMARK(BM_ListVELTDevices)->RangeMultiplier(2)->Range(4, 32)->Complexity(benchmark::oN);

}  // namespace
