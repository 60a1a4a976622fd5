// What the Linux backend reads from sysfs about a USB device: the numeric attributes
// (idVendor, idProduct, bcdDevice in hexadecimal, busnum and devnum in decimal) and the
// descriptors file the kernel caches, whose configuration set tells a terminal in DFU mode.
// The readers live inside the backend's source, which is compiled into this target as it is.
// The input is one attribute text, a NUL, then the bytes of a descriptors file.
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "linux_backend.cpp"  // NOLINT(bugprone-suspicious-include): its readers are internal

namespace {

struct DeviceFolder {
    DeviceFolder() {
        // Memory-backed where the PC has it: a file is written for every input.
        char pattern[] = "/dev/shm/pavo-sysfs-fuzz-XXXXXX";
        char fallback[] = "/tmp/pavo-sysfs-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        made = made != nullptr ? made : mkdtemp(fallback);
        if (made == nullptr) {
            std::abort();
        }
        path = made;
    }
    ~DeviceFolder() {
        unlink((path + "/descriptors").c_str());
        rmdir(path.c_str());
    }
    std::string path;
};

// A number is taken only when the text is that number and nothing else.
void check_number(const std::string& text, int base) {
    const unsigned long value = pavo::linuxusb::number(text, base);
    if (value == 0) {
        return;
    }
    std::string_view digits(text);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-' ||
                            std::isspace(static_cast<unsigned char>(digits.front())) != 0)) {
        return;  // strtoul's own leniency: the kernel never writes these
    }
    if (base == 16 && digits.size() > 2 && digits[0] == '0' && (digits[1] | 0x20) == 'x') {
        digits.remove_prefix(2);
    }
    unsigned long model = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), model, base);
    if (error == std::errc::result_out_of_range && value == ULONG_MAX) {
        return;  // strtoul saturates; the kernel's attributes are 16-bit and never reach it
    }
    if (error != std::errc{} || end != digits.data() + digits.size() || model != value) {
        std::abort();
    }
}

// Some interface descriptor after the device descriptor, whole inside the file, names the
// DFU-mode class, subclass and protocol.
bool holds_dfu_mode_interface(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t at = 18; at + 9 <= bytes.size(); ++at) {
        if (bytes[at + 1] == 4 && bytes[at] >= 9 && at + bytes[at] <= bytes.size() &&
            bytes[at + 5] == 0xFE && bytes[at + 6] == 0x01 && bytes[at + 7] == 0x02) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static DeviceFolder folder;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string text = input.substr(0, split);
    check_number(text, 16);
    check_number(text, 10);

    const std::vector<std::uint8_t> descriptors(
        split == std::string::npos ? data + size : data + split + 1, data + size);
    FILE* out = std::fopen((folder.path + "/descriptors").c_str(), "wb");
    if (out == nullptr ||
        std::fwrite(descriptors.data(), 1, descriptors.size(), out) != descriptors.size() ||
        std::fclose(out) != 0) {
        std::abort();
    }
    if (pavo::linuxusb::has_dfu_mode_interface(folder.path) &&
        !holds_dfu_mode_interface(descriptors)) {
        std::abort();
    }
    return 0;
}
