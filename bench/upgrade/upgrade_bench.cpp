// What the host adds to a download: CPU per block against a terminal that answers at once,
// wall time against a terminal that asks for poll waits, and the cost of a status read
// while a download runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "dfu/dfu_file.h"
#include "dfu/upgrade.h"
#include "interface/library_state.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/notifications.h"
#include "pavo/sim/sim.h"

namespace {

constexpr const char* kSerial = "BENCH00000000001";

std::vector<std::uint8_t> image_of(std::size_t payload) {
    std::vector<std::uint8_t> image(payload + 16, 0x5A);
    image[0] = 0x05;
    const std::uint8_t fields[12] = {0x01, 0x05, 0x02, 0x13, 0x3A, 0x2F,
                                     0x10, 0x01, 'U',  'F',  'D',  16};
    std::copy(std::begin(fields), std::end(fields), image.begin() + static_cast<long>(payload));
    std::uint32_t crc = pavo::dfu::crc_update(pavo::dfu::kCrcPreset, image.data(), payload + 12);
    for (int i = 0; i < 4; ++i) {
        image[payload + 12 + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(crc >> (8 * i));
    }
    return image;
}

void forward(void*, std::uint32_t event_type, const PavoDeviceBroadcastHeader* data) {
    ConfigurationChange(event_type, data);
}

// A simulated PC with one DFU-mode terminal, and a stand-in for the wizard that forwards
// every device notice of that PC to the library.
void activate(double time_scale, int busy_poll_ms) {
    static std::vector<pavo::platform::UniqueHandle> registrations;
    std::string text = R"({"format": 1, "time_scale": )" + std::to_string(time_scale) +
                       R"(, "terminals": [{"road": "driver", "serial": ")" + kSerial +
                       R"(", "mode": "dfu", "dfu": {"transfer_size": 2048, "attributes": "0x07",
                          "busy_poll_ms": )" +
                       std::to_string(busy_poll_ms) + R"(, "manifest_poll_ms": 0}}]})";
    // Closed first: a PC with an open registration is not freed when it is replaced.
    registrations.clear();
    std::string error;
    if (!pavo::sim::activate_scenario_text(text, &error)) {
        std::fprintf(stderr, "scenario: %s\n", error.c_str());
        std::abort();
    }
    for (std::string_view guid :
         {pavo::platform::kMakerInterfaceClass, pavo::platform::kSmartCardReaderInterfaceClass}) {
        pavo::platform::Handle registration = pavo::platform::kNoHandle;
        pavo::platform::register_device_notifications(guid, forward, nullptr, registration);
        registrations.emplace_back(registration);
    }
}

// Runs one download to the end; false if it did not succeed. `blocks_sent` (if given) is
// set to the moment the last block had been sent (downloadPercent 100).
bool run(const std::vector<std::uint8_t>& image,
         std::chrono::steady_clock::time_point* blocks_sent = nullptr) {
    PpuMember member{};
    member.kind = PPU_KIND_FILE;
    member.data = const_cast<std::uint8_t*>(image.data());
    member.size = static_cast<std::uint32_t>(image.size());
    if (PavoDeviceFirmwareUpgrade(kSerial, 16, &member, nullptr) != 0) {
        return false;
    }
    std::int32_t uploaded = 0, percent = 0, phase = 0, code = 0;
    do {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        GetUpgradeStatus(&uploaded, &percent, &phase, &code);
        if (blocks_sent != nullptr && percent == 100 &&
            *blocks_sent == std::chrono::steady_clock::time_point{}) {
            *blocks_sent = std::chrono::steady_clock::now();
        }
    } while (!PAVO_STATUS_IS_FINAL(phase, code));
    pavo::dfu::wait_for_workers(std::chrono::seconds(60));
    return phase == PHASE_FINISHED && code == 0;
}

// 4 MiB in blocks of 2048 to a terminal that never asks to wait: the CPU the whole process
// spends on the download, library and simulated terminal together, is an upper bound for
// the library's. Setting up each iteration's simulated PC (and freeing the one before) is
// not counted; one simulated PC lives at a time, so the memory stays that of one download.
void BM_Download4MiBHostCpu(benchmark::State& state) {
    const auto image = image_of(4u << 20);
    std::size_t most_pcs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        activate(0.0, 0);
        most_pcs = std::max(most_pcs, pavo::sim::live_simulated_pcs());
        state.ResumeTiming();
        if (!run(image)) {
            state.SkipWithError("download failed");
            return;
        }
    }
    state.counters["blocks"] = 2048;
    state.counters["live_pcs"] = static_cast<double>(most_pcs);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["max_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Download4MiBHostCpu)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// A terminal that asks for 5 ms per block, in real time: the wall time from the start until
// the last block was sent, against the sum of the dfuDNBUSY waits it asked for. The
// difference is what the host adds (start, searches, requests, thread wake-ups).
void BM_DownloadPollWaitOverhead(benchmark::State& state) {
    const auto image = image_of(200 * 2048);
    double ratio = 0;
    for (auto _ : state) {
        activate(1.0, 5);
        pavo::sim::clear_wait_log();
        auto begin = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point sent{};
        if (!run(image, &sent)) {
            state.SkipWithError("download failed");
            return;
        }
        double wall = std::chrono::duration<double, std::milli>(sent - begin).count();
        double asked = 0;
        for (const auto& wait : pavo::sim::wait_log()) {
            if (wait.ms == 5 + 1) {  // bwPollTimeout 5 in dfuDNBUSY: a wait of t + 1
                asked += wait.ms;
            }
        }
        ratio = wall / asked;
        state.counters["asked_ms"] = asked;
        state.counters["wall_ms"] = wall;
    }
    state.counters["wall_per_asked"] = ratio;
}
BENCHMARK(BM_DownloadPollWaitOverhead)->Iterations(2)->Unit(benchmark::kMillisecond);

// GetUpgradeStatus while the worker writes.
void BM_GetUpgradeStatusDuringDownload(benchmark::State& state) {
    const auto image = image_of(8u << 20);
    activate(0.0, 0);
    PpuMember member{};
    member.kind = PPU_KIND_FILE;
    member.data = const_cast<std::uint8_t*>(image.data());
    member.size = static_cast<std::uint32_t>(image.size());
    PavoDeviceFirmwareUpgrade(kSerial, 16, &member, nullptr);
    std::int32_t v[4];
    for (auto _ : state) {
        GetUpgradeStatus(&v[0], &v[1], &v[2], &v[3]);
        benchmark::DoNotOptimize(v);
    }
    pavo::dfu::wait_for_workers(std::chrono::seconds(60));
}
BENCHMARK(BM_GetUpgradeStatusDuringDownload);

}  // namespace

int main(int argc, char** argv) {
    pavo::library::library_attach();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    pavo::library::library_detach();
    return 0;
}
