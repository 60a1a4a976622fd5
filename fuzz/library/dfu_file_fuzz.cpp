// DFU files: an image the user chose is checked by its suffix before anything is sent, and a
// backup is labelled with a suffix built from the bytes the terminal uploaded. The input is
// read both ways: as a whole DFU file, and (after two bytes of product id) as an uploaded
// backup. A suffix built for a backup must make the completed file pass the image check for
// that product with exactly the uploaded bytes as payload.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dfu/dfu_file.h"
#include "pavo/platform/files.h"
#include "pavo/platform/handles.h"
#include "pavo/result_codes.h"
#include "pavo/sim/sim.h"

namespace {

namespace fs = std::filesystem;
namespace pp = pavo::platform;

struct BackupFolder {
    BackupFolder() {
        pavo::sim::activate_empty(0.001);
        char pattern[] = "/tmp/pavo-dfu-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        path = pattern;
    }
    ~BackupFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

void image_check(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> file(data, data + size);  // exactly the bytes, for ASan
    pavo::dfu::ImageInfo info;
    const std::uint32_t result =
        pavo::dfu::check_image(file.data(), static_cast<std::int32_t>(file.size()), info);
    if (result == UPG_OK && info.payload_length != size - pavo::dfu::kSuffixLength) {
        std::abort();
    }
}

void backup_suffix(const std::uint8_t* data, std::size_t size) {
    static BackupFolder folder;
    if (size < 2) {
        return;
    }
    const auto product = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    const std::vector<std::uint8_t> uploaded(data + 2, data + size);
    const fs::path path = folder.path / "backup.bak";
    pp::Handle raw = pp::kNoHandle;
    if (pp::create_new_file(path.string(), raw) != 0) {
        std::abort();
    }
    pavo::dfu::Suffix suffix{};
    pp::Error built = 0;
    {
        pp::UniqueHandle file(raw);
        std::uint32_t written = 0;
        if (!uploaded.empty() &&
            pp::write_file(raw, uploaded.data(), static_cast<std::uint32_t>(uploaded.size()),
                           written) != 0) {
            std::abort();
        }
        built = pavo::dfu::build_backup_suffix(raw, product, suffix);
    }
    fs::remove(path);
    if (built != 0) {
        return;
    }
    std::vector<std::uint8_t> completed = uploaded;
    completed.insert(completed.end(), suffix.begin(), suffix.end());
    pavo::dfu::ImageInfo info;
    if (pavo::dfu::check_image(completed.data(), static_cast<std::int32_t>(completed.size()),
                               info) != UPG_OK ||
        info.idProduct != product || info.payload_length != uploaded.size()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    image_check(data, size);
    backup_suffix(data, size);
    return 0;
}
