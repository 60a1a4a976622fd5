// The content key file: the text in memory and the same bytes read from a file. A key is
// taken only as 64 hexadecimal characters with at most one line end; both roads must agree,
// a refused key must leave the key zero, and a taken key must be the digits' value.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "package_keys.h"

namespace {

struct KeyFile {
    KeyFile() {
        // Memory-backed where the PC has it: the file is written for every input.
        char pattern[] = "/dev/shm/pavo-key-fuzz-XXXXXX";
        char fallback[] = "/tmp/pavo-key-fuzz-XXXXXX";
        int fd = mkstemp(pattern);
        path = pattern;
        if (fd < 0) {
            fd = mkstemp(fallback);
            path = fallback;
        }
        if (fd < 0) {
            std::abort();
        }
        close(fd);
    }
    ~KeyFile() { unlink(path.c_str()); }
    std::string path;
};

bool well_formed(const std::uint8_t* data, std::size_t size) {
    std::size_t digits = size;
    if (digits >= 2 && data[digits - 2] == '\r' && data[digits - 1] == '\n') {
        digits -= 2;
    } else if (digits >= 1 && data[digits - 1] == '\n') {
        digits -= 1;
    }
    if (digits != 2 * kPpuKeyLength) {
        return false;
    }
    for (std::size_t i = 0; i < digits; ++i) {
        if (std::isxdigit(data[i]) == 0) {
            return false;
        }
    }
    return true;
}

unsigned nibble(std::uint8_t c) {
    return static_cast<unsigned>(std::isdigit(c) != 0 ? c - '0' : std::tolower(c) - 'a' + 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static KeyFile file;
    const std::string text(reinterpret_cast<const char*>(data), size);  // exactly the bytes

    std::uint8_t decoded[kPpuKeyLength];
    std::fill(decoded, decoded + kPpuKeyLength, 0xA5);
    const PpuKeyResult from_text = DecodeContentKey(text.data(), text.size(), decoded);

    FILE* out = std::fopen(file.path.c_str(), "wb");
    if (out == nullptr || std::fwrite(data, 1, size, out) != size || std::fclose(out) != 0) {
        std::abort();
    }
    std::uint8_t read[kPpuKeyLength];
    std::fill(read, read + kPpuKeyLength, 0x5A);
    const PpuKeyResult from_file = ReadContentKeyFile(file.path.c_str(), read);

    const bool expected = well_formed(data, size);
    if ((from_text == PpuKeyResult::Ok) != expected || from_file != from_text) {
        std::abort();
    }
    for (std::size_t i = 0; i < kPpuKeyLength; ++i) {
        const std::uint8_t want =
            expected ? static_cast<std::uint8_t>(nibble(data[2 * i]) << 4 | nibble(data[2 * i + 1]))
                     : 0;
        if (decoded[i] != want || read[i] != want) {
            std::abort();
        }
    }
    return 0;
}
