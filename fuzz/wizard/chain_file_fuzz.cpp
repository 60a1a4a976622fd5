// The chain file PavoUpgrade.ini lies beside the packages, where anyone may have put it:
// any bytes must give at most six names, each a non-empty lower-case text without dots or
// control characters, or no names at all.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ui/pavo_upgrade_dlg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavo::wizard;
    const std::string content(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> names = ParseChainText(content);
    if (names.size() > static_cast<std::size_t>(kMaxChainEntries) ||
        (!names.empty() && size > 255)) {
        std::abort();
    }
    for (const std::string& name : names) {
        if (name.empty()) {
            std::abort();
        }
        for (char c : name) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || c == '.' || std::tolower(byte) != byte) {
                std::abort();
            }
        }
    }
    return 0;
}
