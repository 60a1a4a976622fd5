// The image check's CRC against zlib's crc32 over the same 4 MiB image.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "dfu/dfu_file.h"

namespace {

// Built on the first call, before either timing loop starts, and then shared: 4 MiB (4u << 20 =
// 4,194,304 bytes) from a fixed-seed linear congruential generator. Each byte is the state's top
// eight bits, so every run and both benchmarks hash the same bytes.
const std::vector<std::uint8_t>& image() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(4u << 20);
        std::uint32_t x = 0x12345678u;
        for (auto& byte : b) {
            x = x * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(x >> 24);
        }
        return b;
    }();
    return bytes;
}

void BM_DfuCrc(benchmark::State& state) {
    const auto& bytes = image();
    for (auto _ : state) {
        // DoNotOptimize keeps the result alive, so the whole CRC is computed on every iteration.
        benchmark::DoNotOptimize(
            pavo::dfu::crc_update(pavo::dfu::kCrcPreset, bytes.data(), bytes.size()));
    }
    // Lets the report show throughput: iterations times 4,194,304 bytes.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_ZlibCrc32(benchmark::State& state) {
    const auto& bytes = image();
    for (auto _ : state) {
        // Starting value 0 is zlib's initial CRC; the cast to uInt cannot truncate 4 MiB.
        benchmark::DoNotOptimize(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_DfuCrc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);
