// A string descriptor whose bLength may lie about the bytes that came.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "terminal/version_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavo::terminal;
    // A copy of exactly the received bytes, so that the sanitizer sees any read past them.
    std::vector<std::uint8_t> descriptor(data, data + size);
    (void)ParseBcdVersion(descriptor);
    if (string_descriptor_text(descriptor).size() > (size < 2 ? 0 : (size - 2) / 2)) {
        std::abort();
    }
    return 0;
}
