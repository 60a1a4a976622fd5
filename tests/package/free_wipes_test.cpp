// FreePpuPackage wipes the plain text it releases. free() is wrapped for this program
// (-Wl,--wrap=free): the wrapper copies the package's buffer as it is handed back, so the test
// sees what the released memory still held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "package_keys.h"
#include "ppu_package.h"

// With the program linked using -Wl,--wrap=free, every call to free lands in __wrap_free below,
// and __real_free reaches the C library's own free.
extern "C" void __real_free(void* memory);  // NOLINT(bugprone-reserved-identifier)

namespace {

using Bytes = std::vector<uint8_t>;

// The wrapper compares against this address and clears it once it has copied the released buffer,
// so a null after FreePpuPackage shows that the buffer passed through free.
const void* g_watched = nullptr;
size_t g_watched_size = 0;
Bytes g_released;

// A missing file fails the expectation but still returns the bytes read, which is an empty vector,
// so the test goes on.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "fixture missing: " << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An empty needle counts as held, because std::search then returns the haystack's start.
bool Holds(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

TEST(FreePpuPackage, WipesThePlainTextOfTheBufferItReleases) {
    const std::string dir = TAR_OPENSSL_FIXTURES;
    PpuKeys keys;
    ASSERT_EQ(ReadContentKeyFile((dir + "/keys/content.key").c_str(), keys.contentKey),
              PpuKeyResult::Ok);
    const Bytes anchor = ReadAll(dir + "/keys/signing.pub.pem");
    keys.trustAnchorPem.assign(anchor.begin(), anchor.end());
    PpuPackage* package = NewPpuPackage();
    PpuOpenResult result = PpuOpenResult::Ok;
    ASSERT_TRUE(OpenPpuPackageWithKeys((dir + "/packages/FW.ppu").c_str(), package, &keys, &result))
        << PpuOpenResultText(result);
    const Bytes firmware = ReadAll(dir + "/images/fw.bin");
    const Bytes catalog = ReadAll(dir + "/catalog.json");
    // The plain text is shown to be present before the free, so the absent checks afterwards prove
    // it was wiped and not that it was never there.
    const Bytes before(package->buffer, package->buffer + package->buffer_size);
    ASSERT_TRUE(Holds(before, firmware)) << "the open decrypts in place";
    ASSERT_TRUE(Holds(before, catalog));

    // Set only after the open, so that buffers freed during the open are not caught.
    g_watched = package->buffer;
    g_watched_size = package->buffer_size;
    FreePpuPackage(package);
    ASSERT_EQ(g_watched, nullptr) << "the buffer was released";
    ASSERT_EQ(g_released.size(), before.size());
    EXPECT_FALSE(Holds(g_released, firmware));
    EXPECT_FALSE(Holds(g_released, catalog));
}

}  // namespace

// The bytes are copied before __real_free, since reading them afterwards would touch released
// memory.
extern "C" void __wrap_free(void* memory) {  // NOLINT(bugprone-reserved-identifier)
    if (memory != nullptr && memory == g_watched) {
        const auto* bytes = static_cast<const uint8_t*>(memory);
        g_released.assign(bytes, bytes + g_watched_size);
        g_watched = nullptr;
    }
    __real_free(memory);
}
