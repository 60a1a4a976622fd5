// The cost of one ListVELTDevices call on the Linux backend as the number of terminals on
// the bus grows, with umockdev's mocked bus standing in for sysfs and usbfs. The counter
// "per_terminal" is the calling thread's CPU time of one call (the library, the backend and
// its sysfs reads; the mocked devices answer on umockdev's own thread) divided by the
// terminals it listed: flat when the listing stays proportional to the terminals. The wall
// time also holds the mocked devices' answers and the machine's other load.
//
// Run under the wrapper: umockdev-wrapper build/bench/discovery/linux_discovery_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "linux_backend.h"
#include "mock_usb_bus.h"
#include "pavo/platform/backend.h"
#include "pavo/platform/devices.h"

namespace {

// `count` terminals in DFU mode on WinUSB: each is opened and asked for its strings.
std::string dfu_terminals(int count) {
    std::string json = "{\"format\": 1, \"time_scale\": 0, \"terminals\": [";
    for (int i = 0; i < count; ++i) {
        char serial[24];
        std::snprintf(serial, sizeof serial, "%016X", 0xC000u + static_cast<unsigned>(i));
        json += std::string(i == 0 ? "" : ", ") + "{\"road\": \"winusb\", \"serial\": \"" + serial +
                "\", \"mode\": \"dfu\", \"product\": \"VELT 510 vita\", "
                "\"dfu\": {\"product\": \"DFU PID_1302\"}}";
    }
    return json + "]}";
}

void BM_ListVELTDevicesOnLinux(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    std::string error;
    auto bus = pavo::mockusb::MockUsbBus::create(dfu_terminals(count), error);
    if (!bus) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto backend = pavo::linuxusb::make_backend(error);
    if (!backend) {
        state.SkipWithError(error.c_str());
        return;
    }
    pavo::platform::set_backend(std::move(backend));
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
    if (listed != static_cast<std::size_t>(count) * 17 + 1) {
        state.SkipWithError("not every terminal was listed");
    }
    state.counters["per_terminal"] = benchmark::Counter(
        count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetComplexityN(count);
}
BENCHMARK(BM_ListVELTDevicesOnLinux)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// One listing (buffers large enough, so no size query) right after udev has reported a
// change on the bus: the backend cannot answer from an earlier walk and walks once. The
// change is sent outside the timed part.
void BM_ListVELTDevicesOnLinuxAfterAChange(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    std::string error;
    auto bus = pavo::mockusb::MockUsbBus::create(dfu_terminals(count), error);
    if (!bus) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto backend = pavo::linuxusb::make_backend(error);
    if (!backend) {
        state.SkipWithError(error.c_str());
        return;
    }
    pavo::platform::set_backend(std::move(backend));
    // A walk before the first change, outside the listings measured: an earlier walk the
    // change makes useless, as on a PC where the wizard has listed the terminals before.
    std::vector<pavo::platform::DeviceInterface> earlier;
    pavo::platform::get_class_devices(pavo::platform::kMakerInterfaceClass, earlier);
    const std::string first = bus->serials().front();
    std::vector<char> products(static_cast<std::size_t>(count) * 64 + 1, '\0');
    std::vector<char> serials(static_cast<std::size_t>(count) * 17 + 1, '\0');
    std::uint32_t listed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!bus->send_change(first)) {
            state.SkipWithError("the change could not be sent");
            break;
        }
        state.ResumeTiming();
        auto product_size = static_cast<std::uint32_t>(products.size());
        auto serial_size = static_cast<std::uint32_t>(serials.size());
        ListVELTDevices(products.data(), &product_size, serials.data(), &serial_size);
        listed = serial_size;
        benchmark::DoNotOptimize(products.data());
    }
    if (listed != static_cast<std::uint32_t>(count) * 17 + 1) {
        state.SkipWithError("not every terminal was listed");
    }
    state.counters["per_terminal"] = benchmark::Counter(
        count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetComplexityN(count);
}
BENCHMARK(BM_ListVELTDevicesOnLinuxAfterAChange)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
