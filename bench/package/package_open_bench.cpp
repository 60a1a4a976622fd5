// Opening a package against a one-process OpenSSL floor for the same file: read it, verify
// its signature (RSA-4096, SHA-512) and decrypt every member in place (AES-256-CBC), all
// through EVP directly and nothing else. For 16 and 64 MiB packages it reports the open's
// CPU time over the floor's (target at most 1.05) and the open's peak heap over the package
// size (target at most 1.15 plus a constant).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "openssl_handles.h"
#include "ppu_builder.h"
#include "ppu_package.h"

// The heap bytes in use and their peak, counted by wrapping glibc's allocator (OpenSSL's
// allocations included, as it allocates through malloc): this machine's /proc does not
// keep a reliable resident-set peak, and the allocator's count sees the open alone rather
// than the whole process with its fixtures.
std::atomic<size_t> g_heapInUse{0};
// The highest g_heapInUse seen since the last reset; BM_OpenPeakMemory sets it to the bytes in use
// just before each open.
std::atomic<size_t> g_heapPeak{0};

namespace {

// Counts the usable size, which can exceed the size requested, so that a release subtracts exactly
// what was added. A failed allocation counts nothing. compare_exchange_weak reloads `peak` when it
// fails, so the loop ends once this value is stored or a larger one is already there.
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

// Subtracts the block's usable size, matching what CountAllocation added for it.
void CountRelease(void* pointer) {
    if (pointer != nullptr) {
        g_heapInUse.fetch_sub(malloc_usable_size(pointer));
    }
}

}  // namespace

extern "C" {
// glibc's own allocator entry points, which let the wrappers below reach the real allocator
// instead of calling themselves.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);

// Defining malloc, calloc, realloc and free here replaces them for the whole process, so OpenSSL's
// allocations are counted as well.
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
// The old block is uncounted first because realloc may move or free it. On success the new block
// is counted. On failure with a nonzero size the old block is still live and is counted again.
// With size 0 and a null result the old block is gone, so nothing is counted.
void* realloc(void* old, size_t size) {
    CountRelease(old);
    void* pointer = __libc_realloc(old, size);
    CountAllocation(pointer != nullptr ? pointer : (size == 0 ? nullptr : old));
    return pointer;
}
// Counted before __libc_free: malloc_usable_size cannot be asked about a freed block.
void free(void* pointer) {
    CountRelease(pointer);
    __libc_free(pointer);
}
}

namespace {

constexpr size_t kMiB = 1024 * 1024;

struct SigningKeys {
    std::string privatePem;
    std::string publicPem;
};

// Generates one RSA-4096 key on the first call and keeps it for the process, so every fixture
// shares a single slow key generation. BIO_get_mem_data returns the length, and the text is copied
// by that length rather than up to a terminator.
const SigningKeys& Signer() {
    static const SigningKeys keys = [] {
        SigningKeys made;
        UniquePkey key(EVP_RSA_gen(4096));
        UniqueBio priv(BIO_new(BIO_s_mem()));
        UniqueBio pub(BIO_new(BIO_s_mem()));
        PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        PEM_write_bio_PUBKEY(pub.get(), key.get());
        char* data = nullptr;
        long length = BIO_get_mem_data(priv.get(), &data);
        made.privatePem.assign(data, static_cast<size_t>(length));
        length = BIO_get_mem_data(pub.get(), &data);
        made.publicPem.assign(data, static_cast<size_t>(length));
        return made;
    }();
    return keys;
}

// A package of `mib` MiB stored in a temporary folder: pretreatment, bootloader and a
// firmware image of random bytes filling the rest.
struct Fixture {
    std::string dir;
    std::string path;
    PpuKeys keys;
    size_t fileSize = 0;
    // Offset and length of the first four members' cipher texts, filled from the built file's
    // headers.
    std::vector<std::pair<size_t, size_t>> members;  // cipher-text offset and length
    uint8_t iv[kPpuIvLength];

    // mkdtemp rewrites the XXXXXX in place, so the string's buffer must be writable. Any failure
    // aborts, since no benchmark could run without the package.
    explicit Fixture(size_t mib) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pavo-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        dir = pattern;
        path = dir + "/FW_BENCH.ppu";
        RAND_bytes(keys.contentKey, kPpuKeyLength);
        keys.trustAnchorPem = Signer().publicPem;

        // 256 KiB + 768 KiB = 1 MiB, and the firmware takes (mib − 1) MiB minus 8 KiB. For 16 that
        // is 15,720,448 bytes, so the member contents total 8 KiB under `mib` MiB.
        std::vector<PpuBuildImage> images = {{"pre.dfu", Bytes(256 * 1024, 0x11)},
                                             {"boot.dfu", Bytes(768 * 1024, 0x22)},
                                             {"fw.dfu", Bytes((mib - 1) * kMiB - 8 * 1024, 0x33)}};
        // Replaces the firmware's 0x33 fill with random bytes; the two small members keep their
        // constant fill.
        RAND_bytes(images[2].data.data(), static_cast<int>(images[2].data.size()));
        const std::string catalog = R"({"Catalog version": "2", "File list": [
            {"File name": "pre.dfu", "Type": "Pretreatment"},
            {"File name": "boot.dfu", "Type": "Bootloader"},
            {"File name": "fw.dfu", "Type": "Firmware"}]})";
        Bytes file;
        std::string error;
        if (!BuildPpuPackage(catalog, images, keys.contentKey, "FW_BENCH.ppu", Signer().privatePem,
                             &file, &error)) {
            std::fprintf(stderr, "cannot build the package: %s\n", error.c_str());
            std::abort();
        }
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
        fileSize = file.size();
        // Derived from the same name given to BuildPpuPackage above. The floor decrypts with this
        // IV.
        ComputePpuIv("FW_BENCH.ppu", iv);
        // Where the members' cipher texts lie, read from the headers as written.
        size_t offset = 0;
        // Each header is one block. The member's size is octal text at offset 124 of that header,
        // and its data is padded up to whole blocks: a size of one block plus one byte advances
        // the offset by three blocks, header included.
        for (int i = 0; i < 4; ++i) {
            const size_t size =
                std::strtoull(reinterpret_cast<const char*>(&file[offset + 124]), nullptr, 8);
            members.emplace_back(offset + kPpuBlockLength, size);
            offset +=
                kPpuBlockLength + (size + kPpuBlockLength - 1) / kPpuBlockLength * kPpuBlockLength;
        }
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;
};

// One fixture per size, built on first use and kept until exit. Every benchmark with the same
// argument opens the same file, and building it happens before any CPU reading is taken.
Fixture& Shared(size_t mib) {
    static std::map<size_t, std::unique_ptr<Fixture>> fixtures;
    auto& fixture = fixtures[mib];
    if (!fixture) {
        fixture = std::make_unique<Fixture>(mib);
    }
    return *fixture;
}

// CPU time of every thread in the process, so work done on other threads during an open is counted
// too.
double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Per package size: the least CPU per open seen over all runs of each benchmark (the
// machine is shared, so the least is the one least disturbed), and the peak of the last run.
struct Figures {
    double openCpu = 0;
    double floorCpu = 0;
    double peakRatio = 0;
    double pairedRatio = 0;
};
// Keyed by package size in MiB; main prints it after every benchmark has run.
std::map<size_t, Figures> g_figures;

// Zero means no figure yet. Example: runs of 0.21, 0.19 and 0.20 s leave 0.19.
void KeepLeast(double* figure, double seconds) {
    if (*figure == 0 || seconds < *figure) {
        *figure = seconds;
    }
}

void BM_OpenPackage(benchmark::State& state) {
    const auto mib = static_cast<size_t>(state.range(0));
    Fixture& f = Shared(mib);
    const double start = ProcessCpuSeconds();
    for (auto _ : state) {
        UniquePpuPackage package(NewPpuPackage());
        const bool ok = OpenPpuPackageWithKeys(f.path.c_str(), package.get(), &f.keys, nullptr);
        if (!ok) {
            state.SkipWithError("the package does not open");
            return;
        }
        benchmark::DoNotOptimize(package->files);
    }
    // With Repetitions(5), this runs five times per size and keeps the least CPU per open.
    KeepLeast(&g_figures[mib].openCpu,
              (ProcessCpuSeconds() - start) / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.fileSize));
}

// The floor: what any open must do, with OpenSSL and the file alone.
bool OpenSslFloor(const Fixture& f) {
    // The whole file goes into one buffer, as the floor decrypts it in place.
    const int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::unique_ptr<uint8_t, decltype(&std::free)> file(
        static_cast<uint8_t*>(std::malloc(f.fileSize)), std::free);
    size_t done = 0;
    // Handles short reads. End of file or an error stops the loop, and the size check below then
    // fails.
    while (done < f.fileSize) {
        const ssize_t got = read(fd, file.get() + done, f.fileSize - done);
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    close(fd);
    if (done != f.fileSize) {
        return false;
    }
    // The signature is the file's last kPpuSignatureLength bytes and covers everything before
    // them.
    const size_t signedLength = f.fileSize - kPpuSignatureLength;
    UniqueBio bio(BIO_new_mem_buf(f.keys.trustAnchorPem.data(),
                                  static_cast<int>(f.keys.trustAnchorPem.size())));
    UniquePkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    UniqueMdCtx md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyCtx = nullptr;
    // SHA-512 with PKCS#1 v1.5 padding, set on the key context that EVP_DigestVerifyInit hands
    // back; that context belongs to `md` and is not freed separately. EVP_DigestVerify returns 1
    // only for a valid signature.
    if (EVP_DigestVerifyInit(md.get(), &keyCtx, EVP_sha512(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestVerify(md.get(), file.get() + signedLength, kPpuSignatureLength, file.get(),
                         signedLength) != 1) {
        return false;
    }
    // Each member is decrypted in place with a fresh context, the same key and the same IV.
    // EVP_DecryptFinal_ex checks the padding and writes the last plain bytes after those
    // DecryptUpdate produced.
    for (const auto& [offset, size] : f.members) {
        UniqueCipherCtx ctx(EVP_CIPHER_CTX_new());
        uint8_t* data = file.get() + offset;
        int updated = 0;
        int finished = 0;
        if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, f.keys.contentKey, f.iv) !=
                1 ||
            EVP_DecryptUpdate(ctx.get(), data, &updated, data, static_cast<int>(size)) != 1 ||
            EVP_DecryptFinal_ex(ctx.get(), data + updated, &finished) != 1) {
            return false;
        }
    }
    // Keeps the decrypted buffer counted as used.
    benchmark::DoNotOptimize(file.get());
    return true;
}

void BM_OpenSslFloor(benchmark::State& state) {
    const auto mib = static_cast<size_t>(state.range(0));
    Fixture& f = Shared(mib);
    const double start = ProcessCpuSeconds();
    for (auto _ : state) {
        if (!OpenSslFloor(f)) {
            state.SkipWithError("the floor could not read, verify or decrypt the package");
            return;
        }
    }
    KeepLeast(&g_figures[mib].floorCpu,
              (ProcessCpuSeconds() - start) / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.fileSize));
}

// The ratio itself, measured in pairs: each iteration opens the package and runs the floor
// once each, in alternating order, so that the load of a shared machine, which drifts over
// seconds, weighs on both alike.
void BM_OpenOverFloor(benchmark::State& state) {
    const auto mib = static_cast<size_t>(state.range(0));
    Fixture& f = Shared(mib);
    double open = 0;
    double floor = 0;
    bool open_first = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const double start = ProcessCpuSeconds();
            // When open_first is true, turn 0 opens and turn 1 runs the floor; the next iteration
            // swaps them, giving open-floor, floor-open, and so on.
            if ((turn == 0) == open_first) {
                UniquePpuPackage package(NewPpuPackage());
                if (!OpenPpuPackageWithKeys(f.path.c_str(), package.get(), &f.keys, nullptr)) {
                    state.SkipWithError("the package does not open");
                    return;
                }
                open += ProcessCpuSeconds() - start;
            } else {
                if (!OpenSslFloor(f)) {
                    state.SkipWithError("the floor could not read, verify or decrypt the package");
                    return;
                }
                floor += ProcessCpuSeconds() - start;
            }
        }
        open_first = !open_first;
    }
    // A ratio of CPU totals over at least 3 s of pairs (MinTime(3)). It stays 0 when no floor time
    // was measured, and main then prints no paired line.
    g_figures[mib].pairedRatio = floor > 0 ? open / floor : 0;
    state.counters["open_over_floor"] = g_figures[mib].pairedRatio;
}

void BM_OpenPeakMemory(benchmark::State& state) {
    const auto mib = static_cast<size_t>(state.range(0));
    Fixture& f = Shared(mib);
    double ratio = 0;
    for (auto _ : state) {
        // Taking the baseline outside timing: `before` includes whatever the fixture and benchmark
        // hold, and only the rise above it is charged to the open.
        state.PauseTiming();
        const size_t before = g_heapInUse.load();
        g_heapPeak.store(before);
        state.ResumeTiming();
        UniquePpuPackage package(NewPpuPackage());
        if (!OpenPpuPackageWithKeys(f.path.c_str(), package.get(), &f.keys, nullptr)) {
            state.SkipWithError("the package does not open");
            return;
        }
        state.PauseTiming();
        // The package is still held here, so its lasting allocations are inside the peak. Example:
        // 2 MiB before and a peak of 20.4 MiB on a 16 MiB file gives 1.15.
        ratio = static_cast<double>(g_heapPeak.load() - before) / static_cast<double>(f.fileSize);
        state.ResumeTiming();
    }
    // Keeps the last of the three iterations (Iterations(3)).
    g_figures[mib].peakRatio = ratio;
    state.counters["peak_over_package_size"] = ratio;
}

BENCHMARK(BM_OpenSslFloor)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_OpenPackage)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_OpenOverFloor)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_OpenPeakMemory)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// A main of its own so the ratios can be printed after the benchmarks. Arguments the benchmark
// library does not recognise end the program with 1.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The map is walked in ascending size. Each line appears only if its figure was set, so
    // benchmarks left out by a filter print nothing.
    for (const auto& [mib, figures] : g_figures) {
        if (figures.pairedRatio > 0) {
            std::printf(
                "%zu MiB: open CPU / OpenSSL floor CPU, measured in pairs: %.3f (target at "
                "most 1.05)\n",
                mib, figures.pairedRatio);
        }
        if (figures.openCpu > 0 && figures.floorCpu > 0) {
            std::printf("%zu MiB: least open CPU / least OpenSSL floor CPU: %.3f\n", mib,
                        figures.openCpu / figures.floorCpu);
        }
        if (figures.peakRatio > 0) {
            std::printf(
                "%zu MiB: peak heap of an open / package size: %.3f (target at most "
                "1.15)\n",
                mib, figures.peakRatio);
        }
    }
    return 0;
}
