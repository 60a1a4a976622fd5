#include "dfu_file.h"

#include <zlib.h>

#include "pavo/platform/files.h"
#include "pavo/result_codes.h"

namespace pavo::dfu {
namespace {

std::uint32_t read_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void write_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void write_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// The PC reports a failure with its last error; a last error of 0 would turn that failure
// into success, so it becomes ERROR_INVALID_PARAMETER.
std::uint32_t last_error_as_failure() {
    platform::Error error = platform::last_error();
    return error != PAVO_ERROR_SUCCESS ? error : PAVO_ERROR_INVALID_PARAMETER;
}

// Where the legacy image header keeps its 16-bit firmware version word.
constexpr std::size_t kVersionWordOffsetLayout0 = 224;
constexpr std::size_t kVersionWordOffsetLayout1 = 352;

}  // namespace

std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    // zlib keeps the same register but inverts it on the way in and out of each call;
    // undoing both inversions continues our register across calls.
    return ~static_cast<std::uint32_t>(crc32_z(~crc & 0xFFFFFFFFu, data, size));
}

std::uint32_t check_image(const std::uint8_t* data, std::int32_t length, ImageInfo& info) {
    if (length == -1) {
        return last_error_as_failure();
    }
    if (length == 0) {
        return PAVO_ERROR_FILE_INVALID;
    }
    if (data == nullptr) {
        return last_error_as_failure();
    }
    // No longer than its own suffix (or a negative length): there is no firmware to send.
    // A suffix alone would take the terminal into DFU mode only to stall on an empty
    // download, so it is refused here, before any terminal is touched.
    if (length <= static_cast<std::int32_t>(kSuffixLength)) {
        return PAVO_ERROR_FILE_INVALID;
    }
    auto size = static_cast<std::size_t>(length);
    if (crc_update(kCrcPreset, data, size - 4) != read_le32(data + size - 4)) {
        return UPG_E_FILE_CRC;
    }
    const std::uint8_t* suffix = data + size - kSuffixLength;
    std::uint16_t product = read_le16(suffix + kSuffixIdProduct);
    if (read_le16(suffix + kSuffixIdVendor) != kVendorId) {
        return UPG_E_VENDOR_ID;
    }
    info.idProduct = product;
    info.payload_length = static_cast<std::uint32_t>(size - kSuffixLength);
    return UPG_OK;
}

platform::Error build_backup_suffix(platform::Handle file, std::uint16_t product, Suffix& suffix) {
    if (file == platform::kNoHandle) {
        return PAVO_ERROR_INVALID_PARAMETER;
    }
    std::uint64_t size = 0;
    if (platform::seek_file(file, 0, platform::SeekFrom::begin) != PAVO_ERROR_SUCCESS ||
        platform::get_file_size(file, size) != PAVO_ERROR_SUCCESS || size == 0) {
        return PAVO_ERROR_ACCESS_DENIED;
    }
    std::uint32_t crc = kCrcPreset;
    std::uint16_t version = 0;
    {
        platform::FileView view;
        if (platform::map_file_read_only(file, view) != PAVO_ERROR_SUCCESS) {
            return PAVO_ERROR_ACCESS_DENIED;
        }
        // A mapped view lies inside the address space, so its size fits size_t also in a
        // 32-bit process (a larger file cannot be mapped there).
        crc = crc_update(crc, view.data(), static_cast<std::size_t>(view.size()));
        std::size_t offset = 0;
        switch (view.data()[0] >> 4) {
            case 0:
                offset = kVersionWordOffsetLayout0;
                break;
            case 1:
                offset = kVersionWordOffsetLayout1;
                break;
            default:
                return PAVO_ERROR_ACCESS_DENIED;
        }
        // A backup too short to hold the version word cannot be labelled; refuse it like
        // an unknown layout instead of reading past the file.
        if (view.size() < offset + 2) {
            return PAVO_ERROR_ACCESS_DENIED;
        }
        version = read_le16(view.data() + offset);
    }  // the view is unmapped here, before the suffix is handed back

    write_le16(suffix.data() + kSuffixBcdDevice, version);
    write_le16(suffix.data() + kSuffixIdProduct, product);
    write_le16(suffix.data() + kSuffixIdVendor, kVendorId);
    write_le16(suffix.data() + kSuffixBcdDfu, kDfuVersion11);
    suffix[kSuffixSignature] = 0x55;
    suffix[kSuffixSignature + 1] = 0x46;
    suffix[kSuffixSignature + 2] = 0x44;
    suffix[kSuffixLengthField] = static_cast<std::uint8_t>(kSuffixLength);
    crc = crc_update(crc, suffix.data(), kSuffixCrc);
    write_le32(suffix.data() + kSuffixCrc, crc);
    return PAVO_ERROR_SUCCESS;
}

}  // namespace pavo::dfu
