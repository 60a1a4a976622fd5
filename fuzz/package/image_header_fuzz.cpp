// The image header and the DFU suffix of a firmware image from the package: the header word,
// the versions it points at, the loader word of a legacy header and the suffix versions. The
// image is held in exactly its bytes, so that a read past its end is an ASan report; a result
// must keep the readers' promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image_header.h"
#include "pavo/result_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    std::uint8_t* image = bytes.empty() ? nullptr : bytes.data();

    std::uint32_t word = 0;
    const int header = ReadImageHeaderWord(image, bytes.size(), &word);
    if ((header == 0) != (size >= 4)) {
        std::abort();
    }
    PpuMember member{};
    std::strcpy(member.name, "image.dfu");
    member.kind = PPU_KIND_FILE;
    member.data = image;
    member.size = static_cast<std::uint32_t>(bytes.size());
    std::uint32_t member_word = 0;
    if (ReadImageHeaderWord(&member, &member_word) != header || member_word != word) {
        std::abort();
    }

    // Every header word, not only the one the bytes hold: the layout bits decide the offsets.
    const std::uint32_t words[] = {word,        word & 0x00FF0FF0u, 0x00010100u,
                                   0x00010200u, 0x00000000u,        0x00000010u};
    for (const std::uint32_t tried : words) {
        ImageVersions versions;
        const std::uint32_t result = ReadImageVersions(image, bytes.size(), tried, &versions);
        if (image == nullptr ? result != kImageVersionsMissingArgument
                             : result != 0 && result != UPG_E_FIRMWARE_FORMAT) {
            std::abort();
        }
        if (result == 0 && (versions.firmwareText.empty() || versions.loaderText.empty())) {
            std::abort();
        }
        ImageVersions from_member;
        if (ReadImageVersions(&member, tried, &from_member) != result ||
            (result == 0 && (from_member.firmware != versions.firmware ||
                             from_member.loader != versions.loader))) {
            std::abort();
        }
        (void)ReadLegacyLoaderWord(image, bytes.size(), tried);
    }

    SuffixVersions suffix;
    const std::uint32_t read = ReadImageSuffixVersions(&member, &suffix);
    if (read != 0 && read != 1006 && read != 13) {
        std::abort();
    }
    if ((read == 1006) != (size < 17)) {
        std::abort();
    }
    return 0;
}
