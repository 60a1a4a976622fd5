// DFU files: the image check, the CRC convention against zlib and dfu-suffix, and the
// suffix builder for backups.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dfu/dfu_file.h"
#include "pavo/platform/files.h"
#include "pavo/platform/handles.h"
#include "pavo/result_codes.h"
#include "pavo/sim/sim.h"

namespace fs = std::filesystem;
namespace pp = pavo::platform;
using pavo::dfu::check_image;
using pavo::dfu::ImageInfo;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The common CRC-32 of zlib, an implementation independent of ours.
std::uint32_t common_crc32(const Bytes& bytes, std::size_t length) {
    // Seeded with 0L, zlib returns the finished CRC-32; length may be shorter than the vector, so
    // a prefix such as a file without its dwCRC can be hashed.
    return static_cast<std::uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(length)));
}

// Little-endian as in the DFU suffix: 0x1302 is stored as 0x02 then 0x13.
void put_le16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Byte i gets bits 8i to 8i+7, low byte first.
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Deterministic, varied bytes: 3, 10, 17 and so on, wrapping at 256; because 7 is odd, any 256
// consecutive bytes are all different.
Bytes payload_of(std::size_t size) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
    }
    return payload;
}

// A DFU file with the given suffix fields; dwCRC is the complement of zlib's CRC-32
// unless `crc` is given.
Bytes dfu_file(Bytes payload, std::uint16_t vendor, std::uint16_t product,
               const char* signature = "UFD", std::optional<std::uint32_t> crc = {}) {
    // Appends the 16-byte DFU suffix after the payload: bcdDevice 0x0530, idProduct, idVendor,
    // bcdDFU 0x0100, three signature bytes, bLength 16, then dwCRC.
    std::size_t at = payload.size();
    payload.resize(at + 16);
    put_le16(payload, at + 0, 0x0530);
    put_le16(payload, at + 2, product);
    put_le16(payload, at + 4, vendor);
    put_le16(payload, at + 6, 0x0100);
    payload[at + 8] = static_cast<std::uint8_t>(signature[0]);
    payload[at + 9] = static_cast<std::uint8_t>(signature[1]);
    payload[at + 10] = static_cast<std::uint8_t>(signature[2]);
    payload[at + 11] = 16;
    // dwCRC covers everything before it, the payload and the first 12 suffix bytes, so it is
    // computed only after those are written; a 300-byte payload is hashed over 312 bytes.
    put_le32(payload, at + 12, crc ? *crc : ~common_crc32(payload, at + 12));
    return payload;
}

// Wraps check_image with the size cast to int32_t; info is copied out only when asked for,
// whatever the result.
std::uint32_t check(const Bytes& file, ImageInfo* out = nullptr) {
    ImageInfo info;
    std::uint32_t result = check_image(file.data(), static_cast<std::int32_t>(file.size()), info);
    if (out != nullptr) {
        *out = info;
    }
    return result;
}

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/pavo-dfu-XXXXXX";
        // mkdtemp replaces the XXXXXX in place and creates the directory; path_ copies the name
        // before the stack pattern goes away.
        path_ = mkdtemp(pattern);
    }
    // Deletes the directory together with everything written into it.
    ~TempDir() { fs::remove_all(path_); }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file; the empty braces are the end-of-stream iterator.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

int run(const std::string& command) {
    // Output is discarded; only the exit code matters.
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    // A command ended by a signal reports -1, which no test accepts as success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(DfuCrc, IsTheComplementOfTheCommonCrc32) {
    // Covers empty input, a single byte, sizes on either side of 8, and a large odd size.
    for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 63u, 4096u, 100003u}) {
        Bytes bytes = payload_of(size);
        // From kCrcPreset, crc_update returns the register without the final inversion, which is
        // why it equals the complement of zlib's result.
        EXPECT_EQ(pavo::dfu::crc_update(pavo::dfu::kCrcPreset, bytes.data(), bytes.size()),
                  ~common_crc32(bytes, size))
            << "size " << size;
    }
}

TEST(DfuCrc, KnownCheckValue) {
    // The check value of CRC-32 for "123456789" is 0xCBF43926; dwCRC keeps its complement.
    const std::uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // ~0xCBF43926 = 0x340BC6D9, each hex digit x becoming 0xF minus x.
    EXPECT_EQ(pavo::dfu::crc_update(pavo::dfu::kCrcPreset, text, sizeof text), 0x340BC6D9u);
}

TEST(DfuCrc, CanBeComputedInPieces) {
    Bytes bytes = payload_of(1000);
    std::uint32_t crc = pavo::dfu::kCrcPreset;
    // Feeding the returned register back in continues the CRC: 13 plus 987 bytes gives the same
    // value as all 1000 at once.
    crc = pavo::dfu::crc_update(crc, bytes.data(), 13);
    crc = pavo::dfu::crc_update(crc, bytes.data() + 13, 987);
    EXPECT_EQ(crc, ~common_crc32(bytes, 1000));
}

TEST(ImageCheck, AcceptsAValidFileAndReportsPayloadAndProduct) {
    ImageInfo info;
    // The file is 5016 bytes; payload_length counts only the 5000 bytes before the suffix.
    ASSERT_EQ(check(dfu_file(payload_of(5000), 0x2F3A, 0x1302), &info), UPG_OK);
    EXPECT_EQ(info.payload_length, 5000u);
    EXPECT_EQ(info.idProduct, 0x1302);
}

TEST(ImageCheck, RefusesInTheDocumentedOrder) {
    const Bytes good = dfu_file(payload_of(300), 0x2F3A, 0x1302);
    Bytes bad_crc = good;
    // Byte 10 lies inside the 300-byte payload, so only the CRC can catch the flip.
    bad_crc[10] ^= 0x01;
    const Bytes other_vendor = dfu_file(payload_of(300), 0x1234, 0x1302);
    Bytes other_vendor_bad_crc = other_vendor;
    // Flips the top bit of dwCRC's last byte, so this file fails both the vendor and the CRC
    // check.
    other_vendor_bad_crc.back() ^= 0x80;
    const Bytes common_crc_stored =
        dfu_file(payload_of(300), 0x2F3A, 0x1302, "UFD", common_crc32(good, good.size() - 4));
    // dfu_file recomputes dwCRC over XYZ, so only the signature differs from a good file.
    const Bytes wrong_signature = dfu_file(payload_of(300), 0x2F3A, 0x1302, "XYZ");

    struct Case {
        const char* name;
        // Refers to the Bytes above, which outlive the array.
        const Bytes& file;
        std::uint32_t expected;
    } cases[] = {
        {"one flipped payload bit", bad_crc, UPG_E_FILE_CRC},
        {"vendor 0x1234", other_vendor, UPG_E_VENDOR_ID},
        {"wrong vendor and wrong CRC: CRC first", other_vendor_bad_crc, UPG_E_FILE_CRC},
        {"common CRC-32 stored instead of the register", common_crc_stored, UPG_E_FILE_CRC},
        {"signature bytes are not checked", wrong_signature, UPG_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check(c.file), c.expected) << c.name;
    }
}

TEST(ImageCheck, LengthAndPointerFaults) {
    // An 80-byte file; the cases pass shorter views of it.
    const Bytes good = dfu_file(payload_of(64), 0x2F3A, 0x1302);
    ImageInfo info;
    // Length -1 or a null pointer returns the preset last error, or 87 when it is 0; length 0
    // gives 1006 even with a null pointer; lengths -2, 15 and 16 give 1006; 17 bytes pass the
    // length check and fail on the CRC, because bytes 1 to 16 are payload and not a suffix.
    struct Case {
        const char* name;
        const std::uint8_t* data;
        std::int32_t length;
        pp::Error last_error;
        std::uint32_t expected;
    } cases[] = {
        {"length -1 reports the last error", good.data(), -1, 5, 5},
        {"length -1 with last error 0 still fails", good.data(), -1, 0, 87},
        {"length 0", good.data(), 0, 5, 1006},
        {"length 0 wins over a null pointer", nullptr, 0, 5, 1006},
        {"null data reports the last error", nullptr, 64, 6, 6},
        {"null data with last error 0 still fails", nullptr, 64, 0, 87},
        {"shorter than a suffix", good.data(), 15, 0, 1006},
        {"other negative length", good.data(), -2, 0, 1006},
        {"a suffix and no payload", good.data(), 16, 0, 1006},
        {"one payload byte is checked like any file", good.data(), 17, 0, UPG_E_FILE_CRC},
    };
    for (const Case& c : cases) {
        // Set before each call so a returned last error can be told apart from a fixed code.
        pp::set_last_error(c.last_error);
        EXPECT_EQ(check_image(c.data, c.length, info), c.expected) << c.name;
    }
}

TEST(ImageCheck, AValidSuffixWithoutPayloadIsRefused) {
    // Nothing to send: refused as too short, however valid the suffix is.
    EXPECT_EQ(check(dfu_file({}, 0x2F3A, 0x1302)), 1006u);
    ImageInfo info;
    // One payload byte is enough: 17 bytes in all, payload_length 1.
    EXPECT_EQ(check(dfu_file(payload_of(1), 0x2F3A, 0x1302), &info), UPG_OK);
    EXPECT_EQ(info.payload_length, 1u);
}

TEST(ImageCheck, FilesMadeByDfuSuffixPass) {
    TempDir dir;
    fs::path file = dir / "firmware.dfu";
    // Writes a bare payload; dfu-suffix then appends the suffix to the same file.
    write_bytes(file, payload_of(70001));
    // -v, -p and -d set vendor, product and device, and -a adds the suffix.
    ASSERT_EQ(run(std::string(DFU_SUFFIX) + " -v 2f3a -p 1302 -d 0530 -a " + file.string()), 0);

    Bytes made = read_bytes(file);
    ImageInfo info;
    // Passing here shows that our CRC convention matches what dfu-suffix writes.
    ASSERT_EQ(check(made, &info), UPG_OK);
    EXPECT_EQ(info.payload_length, 70001u);
    EXPECT_EQ(info.idProduct, 0x1302);

    // The same file with the common CRC-32 value in dwCRC is refused.
    put_le32(made, made.size() - 4, common_crc32(made, made.size() - 4));
    EXPECT_EQ(check(made), UPG_E_FILE_CRC);
}

TEST(ImageCheck, AnotherVendorMadeByDfuSuffixIsRefused) {
    TempDir dir;
    fs::path file = dir / "other.dfu";
    write_bytes(file, payload_of(100));
    // The same tool with vendor 1234 writes a valid CRC, so the vendor check is what refuses the
    // file.
    ASSERT_EQ(run(std::string(DFU_SUFFIX) + " -v 1234 -p 1302 -d 0530 -a " + file.string()), 0);
    EXPECT_EQ(check(read_bytes(file)), UPG_E_VENDOR_ID);
}

// ---- backup suffix -----------------------------------------------------------------

class BackupSuffix : public ::testing::Test {
  protected:
    void SetUp() override { pavo::sim::activate_empty(0.001); }
    // Every handle opened through pp must be closed by now, so a leaked UniqueHandle fails the
    // test.
    void TearDown() override { EXPECT_EQ(pp::open_handle_count(), 0u); }

    // Creates the backup file through the layer, as the worker does, with `content`.
    pp::UniqueHandle create(const Bytes& content) {
        // The layer's handle is wrapped at once so that it is closed with the returned
        // UniqueHandle; tests remove backup.bak before creating it again.
        pp::Handle handle = pp::kNoHandle;
        EXPECT_EQ(pp::create_new_file((dir_ / "backup.bak").string(), handle), 0u);
        pp::UniqueHandle file(handle);
        std::uint32_t written = 0;
        // Empty content writes nothing and leaves a zero-length file.
        if (!content.empty()) {
            EXPECT_EQ(pp::write_file(handle, content.data(),
                                     static_cast<std::uint32_t>(content.size()), written),
                      0u);
        }
        return file;
    }

    // An uploaded flash image whose header layout is in the first byte's upper nibble.
    static Bytes flash(std::uint8_t first_byte, std::size_t size = 1024) {
        // Writes 0x0501 at offset 224 and 0x0319 at offset 352 only when the image is long enough
        // to hold each word.
        Bytes bytes = payload_of(size);
        bytes[0] = first_byte;
        if (size >= 226) {
            put_le16(bytes, 224, 0x0501);
        }
        if (size >= 354) {
            put_le16(bytes, 352, 0x0319);
        }
        return bytes;
    }

    fs::path path() const { return dir_ / "backup.bak"; }

    TempDir dir_;
};

// The upper nibble picks the offset: 0x05 reads 0x0501 from offset 224, 0x17 reads 0x0319 from
// 352, and 0x25 and 0xF0 are refused with 5.
TEST_F(BackupSuffix, VersionWordComesFromTheHeaderLayout) {
    struct Case {
        std::uint8_t first_byte;
        pp::Error expected;
        std::uint16_t bcdDevice;
    } cases[] = {{0x05, 0, 0x0501}, {0x17, 0, 0x0319}, {0x25, 5, 0}, {0xF0, 5, 0}};
    for (const Case& c : cases) {
        // create() makes backup.bak anew each round, so the previous round's file is removed
        // first.
        fs::remove(path());
        pp::UniqueHandle file = create(flash(c.first_byte));
        pavo::dfu::Suffix suffix{};
        ASSERT_EQ(pavo::dfu::build_backup_suffix(file.get(), 0x1302, suffix), c.expected)
            << std::hex << int(c.first_byte);
        if (c.expected == 0) {
            // Fields are checked in suffix order; bcdDFU here is 0x0110, unlike the 0x0100 that
            // dfu_file writes, and dwCRC is left to the completed-backup test.
            EXPECT_EQ(suffix[0] | (suffix[1] << 8), c.bcdDevice);
            EXPECT_EQ(suffix[2] | (suffix[3] << 8), 0x1302);
            EXPECT_EQ(suffix[4] | (suffix[5] << 8), 0x2F3A);
            EXPECT_EQ(suffix[6] | (suffix[7] << 8), 0x0110);
            EXPECT_EQ(std::string(suffix.begin() + 8, suffix.begin() + 11), "UFD");
            EXPECT_EQ(suffix[11], 16);
        }
    }
}

TEST_F(BackupSuffix, RefusesWhatCannotBeLabelled) {
    pavo::dfu::Suffix suffix{};
    // No handle gives 87; an empty file or one too short for its version word gives 5.
    EXPECT_EQ(pavo::dfu::build_backup_suffix(pp::kNoHandle, 0x1302, suffix), 87u);
    {
        // The block closes the empty file's handle before the file is removed below.
        pp::UniqueHandle empty = create({});
        EXPECT_EQ(pavo::dfu::build_backup_suffix(empty.get(), 0x1302, suffix), 5u);
    }
    fs::remove(path());
    // Too short to hold the version word of its layout: refused, never read past the end.
    pp::UniqueHandle short_file = create(flash(0x15, 300));
    EXPECT_EQ(pavo::dfu::build_backup_suffix(short_file.get(), 0x1302, suffix), 5u);
}

TEST_F(BackupSuffix, CompletedBackupPassesOurCheckAndDfuSuffix) {
    const Bytes uploaded = flash(0x05, 6000);
    {
        pp::UniqueHandle file = create(uploaded);
        pavo::dfu::Suffix suffix{};
        ASSERT_EQ(pavo::dfu::build_backup_suffix(file.get(), 0x1302, suffix), 0u);
        // The suffix has to follow the uploaded bytes, whatever position building it left the
        // handle at.
        ASSERT_EQ(pp::seek_file(file.get(), 0, pp::SeekFrom::end), 0u);
        std::uint32_t written = 0;
        ASSERT_EQ(pp::write_file(file.get(), suffix.data(), 16, written), 0u);
    }
    // Read back only after the block has closed the handle.
    Bytes completed = read_bytes(path());
    ASSERT_EQ(completed.size(), uploaded.size() + 16);
    EXPECT_TRUE(std::equal(uploaded.begin(), uploaded.end(), completed.begin()));
    ImageInfo info;
    // Our check accepts the result, so the built dwCRC covers the uploaded bytes and the first 12
    // suffix bytes.
    EXPECT_EQ(check(completed, &info), UPG_OK);
    EXPECT_EQ(info.payload_length, uploaded.size());
    // dfu-suffix -c checks the completed file as well.
    EXPECT_EQ(run(std::string(DFU_SUFFIX) + " -c " + path().string()), 0);
}

// ---- backup limit ------------------------------------------------------------------

TEST(BackupLimit, AsLongAsACompletedBackupStaysAnImageAndUploadedBytesCanCount) {
    // The completed backup is itself a DFU file, whose length is a signed 32-bit value.
    EXPECT_EQ(std::uint64_t{pavo::dfu::kMaxBackupPayload} + 16u, 2147483647u);
    // The limit is 2147483631 payload bytes; there is room exactly when uploaded plus block is at
    // most that: 2147483583 + 2048 reaches it and passes, one byte more does not, and at the limit
    // only a zero-length block fits.
    struct Case {
        std::uint64_t uploaded;
        std::uint32_t block;
        bool room;
    } cases[] = {
        {0, 2048, true},
        {2147483631u - 2048u, 2048, true},  // ends exactly at the limit
        {2147483631u - 2047u, 2048, false},
        {2147483631u, 0, true},  // the zero-length block that completes such a backup
        {2147483631u, 1, false},
        {2147483631u, 2048, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pavo::dfu::backup_has_room(c.uploaded, c.block), c.room)
            << c.uploaded << " + " << c.block;
    }
}
