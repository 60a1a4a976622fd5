// Manufacturer data comes from the terminal: any bytes must give a result or a failure,
// never a read outside the text, and a success must hold versions the parts allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal/version_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavo::terminal;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ManufacturerData parsed;
    int result = ParseManufacturerData(text, parsed);
    if (result == 0 && (parsed.firmware < 0 || parsed.firmware > 0xFFFFFF || parsed.loader < 0 ||
                        parsed.loader > 0xFFFFFF || parsed.number > 99999)) {
        std::abort();
    }
    if (result != 0 && result != kManufacturerDataMalformed &&
        result != kManufacturerDataNoMarker) {
        std::abort();
    }
    (void)inline_model_code({data, size});
    return 0;
}
