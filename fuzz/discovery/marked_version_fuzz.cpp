// Product strings come from the terminal: the first byte chooses the marker, the rest is
// the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal/version_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavo::terminal;
    if (size == 0) {
        return 0;
    }
    std::string_view marker = (data[0] & 1) != 0 ? "V " : "V.";
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::int32_t value = -1;
    bool three_parts = false;
    if (ParseMarkedVersion(text, marker, value, three_parts)) {
        std::int32_t limit = three_parts ? 0xFFFFFF : 0xFFFF;
        if (value < 0 || value > limit) {
            std::abort();
        }
    }
    return 0;
}
