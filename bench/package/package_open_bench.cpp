// Opening a 16 MiB package against what OpenSSL alone needs for the same bytes (AES-256-CBC
// decryption of every member and SHA-512 of the signed region), and the peak memory of an
// open relative to the package size. Target: at most 1.3x the time, at most 2.2x the size.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ppu_builder.h"
#include "ppu_package.h"

// The heap bytes in use and their peak, counted by wrapping glibc's allocator: this
// machine's /proc does not keep a reliable resident-set peak.
std::atomic<size_t> g_heapInUse{0};
std::atomic<size_t> g_heapPeak{0};

namespace {

void CountAllocation(void* pointer) {
    if (pointer == nullptr) {
        return;
    }
    const size_t now =
        g_heapInUse.fetch_add(malloc_usable_size(pointer)) + malloc_usable_size(pointer);
    size_t peak = g_heapPeak.load();
    while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now)) {
    }
}

void CountRelease(void* pointer) {
    if (pointer != nullptr) {
        g_heapInUse.fetch_sub(malloc_usable_size(pointer));
    }
}

}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size) {
    void* pointer = __libc_malloc(size);
    CountAllocation(pointer);
    return pointer;
}
void* calloc(size_t count, size_t size) {
    void* pointer = __libc_calloc(count, size);
    CountAllocation(pointer);
    return pointer;
}
void* realloc(void* old, size_t size) {
    CountRelease(old);
    void* pointer = __libc_realloc(old, size);
    CountAllocation(pointer != nullptr ? pointer : (size == 0 ? nullptr : old));
    return pointer;
}
void free(void* pointer) {
    CountRelease(pointer);
    __libc_free(pointer);
}
}

namespace {

constexpr size_t kMiB = 1024 * 1024;

struct Fixture {
    std::string dir;
    std::string path;
    PpuKeys keys;
    Bytes file;                                      // the package as stored
    std::vector<std::pair<size_t, size_t>> members;  // cipher-text offset and length
    uint8_t iv[kPpuIvLength];

    Fixture() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pavo-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        dir = pattern;
        path = dir + "/FW_BENCH.ppu";
        RAND_bytes(keys.contentKey, kPpuKeyLength);

        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(4096), EVP_PKEY_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), BIO_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        PEM_write_bio_PUBKEY(pub.get(), key.get());
        char* data = nullptr;
        long length = BIO_get_mem_data(priv.get(), &data);
        const std::string privatePem(data, static_cast<size_t>(length));
        length = BIO_get_mem_data(pub.get(), &data);
        keys.trustAnchorPem.assign(data, static_cast<size_t>(length));

        // Pretreatment, bootloader and firmware filling 16 MiB together with the archive.
        std::vector<PpuBuildImage> images = {{"pre.dfu", Bytes(256 * 1024, 0x11)},
                                             {"boot.dfu", Bytes(768 * 1024, 0x22)},
                                             {"fw.dfu", Bytes(15 * kMiB - 8 * 1024, 0x33)}};
        RAND_bytes(images[2].data.data(), static_cast<int>(images[2].data.size()));
        const std::string catalog = R"({"Catalog version": "2", "File list": [
            {"File name": "pre.dfu", "Type": "Pretreatment"},
            {"File name": "boot.dfu", "Type": "Bootloader"},
            {"File name": "fw.dfu", "Type": "Firmware"}]})";
        std::string error;
        if (!BuildPpuPackage(catalog, images, keys.contentKey, "FW_BENCH.ppu", privatePem, &file,
                             &error)) {
            std::fprintf(stderr, "cannot build the package: %s\n", error.c_str());
            std::abort();
        }
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
        ComputePpuIv("FW_BENCH.ppu", iv);
        // Where the members' cipher texts lie, read from the headers as written.
        size_t offset = 0;
        for (int i = 0; i < 4; ++i) {
            const size_t size =
                std::strtoull(reinterpret_cast<const char*>(&file[offset + 124]), nullptr, 8);
            members.emplace_back(offset + kPpuBlockLength, size);
            offset +=
                kPpuBlockLength + (size + kPpuBlockLength - 1) / kPpuBlockLength * kPpuBlockLength;
        }
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

double g_openSeconds = 0;
double g_peakRatio = 0;
double g_baselineSeconds = 0;

void BM_OpenPackage(benchmark::State& state) {
    Fixture& f = Shared();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        UniquePpuPackage package(NewPpuPackage());
        const bool ok = OpenPpuPackageWithKeys(f.path.c_str(), package.get(), &f.keys, nullptr);
        if (!ok) {
            state.SkipWithError("the package does not open");
            return;
        }
        benchmark::DoNotOptimize(package->files);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    g_openSeconds = elapsed.count() / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.file.size()));
}

void BM_OpenSslBaseline(benchmark::State& state) {
    Fixture& f = Shared();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const auto& [offset, size] : f.members) {
            std::unique_ptr<uint8_t, decltype(&std::free)> plain(
                static_cast<uint8_t*>(std::malloc(size + 16)), std::free);
            std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
                EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
            int updated = 0;
            int finished = 0;
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, f.keys.contentKey, f.iv);
            EVP_DecryptUpdate(ctx.get(), plain.get(), &updated, &f.file[offset],
                              static_cast<int>(size));
            EVP_DecryptFinal_ex(ctx.get(), plain.get() + updated, &finished);
            benchmark::DoNotOptimize(plain.get());
        }
        uint8_t digest[64];
        EVP_Digest(f.file.data(), f.file.size() - kPpuSignatureLength, digest, nullptr,
                   EVP_sha512(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    g_baselineSeconds = elapsed.count() / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.file.size()));
}

void BM_OpenPeakMemory(benchmark::State& state) {
    Fixture& f = Shared();
    double ratio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = g_heapInUse.load();
        g_heapPeak.store(before);
        state.ResumeTiming();
        UniquePpuPackage package(NewPpuPackage());
        OpenPpuPackageWithKeys(f.path.c_str(), package.get(), &f.keys, nullptr);
        state.PauseTiming();
        ratio =
            static_cast<double>(g_heapPeak.load() - before) / static_cast<double>(f.file.size());
        state.ResumeTiming();
    }
    g_peakRatio = ratio;
    state.counters["peak_over_package_size"] = ratio;
}

BENCHMARK(BM_OpenSslBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPackage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_openSeconds > 0 && g_baselineSeconds > 0) {
        std::printf("open / OpenSSL alone: %.2f (target at most 1.30)\n",
                    g_openSeconds / g_baselineSeconds);
    }
    if (g_peakRatio > 0) {
        std::printf("peak heap of an open / package size: %.2f (target at most 2.20)\n",
                    g_peakRatio);
    }
    return 0;
}
