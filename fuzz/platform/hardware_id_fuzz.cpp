// The hardware-ID multi-string of a device: the maker's vendor check and the product
// identifier after "PID_". Both look at the first string only; the product is exactly four
// hexadecimal digits. The reader is checked against a plain model of that rule, and the
// hardware IDs the PC's answers are built from must read back as the product they name.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "pavo/platform/windows_face.h"

namespace pp = pavo::platform;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::optional<std::uint16_t> model_product(std::string_view ids) {
    const std::string first = lower(ids.substr(0, ids.find('\0')));
    const std::size_t marker = first.find("pid_");
    if (marker == std::string::npos || first.size() < marker + 8) {
        return std::nullopt;
    }
    std::uint16_t product = 0;
    for (std::size_t i = marker + 4; i < marker + 8; ++i) {
        const auto c = static_cast<unsigned char>(first[i]);
        if (std::isxdigit(c) == 0) {
            return std::nullopt;
        }
        product = static_cast<std::uint16_t>(product << 4 |
                                             (std::isdigit(c) != 0 ? c - '0' : c - 'a' + 10));
    }
    return product;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string ids(reinterpret_cast<const char*>(data), size);  // exactly the bytes
    if (pp::product_from_hardware_id(ids) != model_product(ids)) {
        std::abort();
    }
    const std::string first = lower(std::string_view(ids).substr(0, ids.find('\0')));
    if (pp::is_maker_hardware_id(ids) != (first.find("vid_2f3a") != std::string::npos)) {
        std::abort();
    }
    if (size >= 4) {
        const auto product = static_cast<std::uint16_t>(data[0] | data[1] << 8);
        const auto bcd = static_cast<std::uint16_t>(data[2] | data[3] << 8);
        const std::string built = pp::usb_hardware_ids(product, bcd);
        if (!pp::is_maker_hardware_id(built) || pp::product_from_hardware_id(built) != product) {
            std::abort();
        }
    }
    return 0;
}
