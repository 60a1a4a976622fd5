/*
 * Builds a signed package in memory: a ustar archive whose first member is the encrypted catalog,
 * followed by each encrypted DFU image in the given order and two zero blocks, with an RSA
 * signature over the whole archive appended after it. Every member is encrypted with AES-256-CBC
 * under the same content key and one IV computed from the package's base name. The tar helpers
 * only append to the caller's buffer, so the order of calls is the order in the archive.
 * CheckPpuBuildInput is a separate pass that BuildPpuPackage does not call: it parses the catalog,
 * matches each image to a "File list" element by its name with ".enc" cut, and checks each image's
 * DFU suffix and CRC.
 */
#include "ppu_builder.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "openssl_handles.h"
#include "pavo/json_member.h"

namespace {

void WriteOctal(uint8_t* field, size_t width, uint64_t value) {
    // width - 1 digits and a NUL, as GNU tar writes them.
    std::string digits(width - 1, '0');
    // Fills the digits right to left, so the zeros the string starts with stay as leading zeros:
    // width 8 and 0644 (420) give "0000644" and then the NUL. The loop stops once value reaches
    // zero, and a value with more than width - 1 octal digits keeps only its low digits.
    for (size_t i = width - 1; i-- > 0 && value != 0; value /= 8) {
        digits[i] = static_cast<char>('0' + value % 8);
    }
    std::memcpy(field, digits.data(), width - 1);
    field[width - 1] = 0;
}

// Strips a trailing ".enc" in any letter case, so "fw.dfu.ENC" becomes "fw.dfu". Names shorter
// than four bytes, or without the suffix, come back unchanged.
std::string CutEncSuffix(const std::string& name) {
    if (name.size() >= 4) {
        std::string tail = name.substr(name.size() - 4);
        for (char& c : tail) {
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        if (tail == ".enc") {
            return name.substr(0, name.size() - 4);
        }
    }
    return name;
}

// Empty both for a missing member and for any value that is not a string, so an empty text and an
// absent one look the same to callers.
std::string StringOf(const json_value* value) {
    if (value == nullptr || value->type != json_string) {
        return {};
    }
    return std::string(value->u.string.ptr, value->u.string.length);
}

// Why `image` is no DFU 1.1 file for a VELT terminal, or empty when it is one: the
// library refuses every other image before it sends a byte.
std::string DfuSuffixProblem(const Bytes& image) {
    // The suffix is the last 16 bytes, and at least one byte of image must come before it.
    constexpr std::size_t kSuffix = 16;
    if (image.size() <= kSuffix) {
        return "is too short to end in a DFU suffix";
    }
    const uint8_t* suffix = image.data() + image.size() - kSuffix;
    // Bytes 8 to 10 hold the signature letters in reverse order, and byte 11 holds the suffix
    // length, which must be 16.
    if (suffix[8] != 'U' || suffix[9] != 'F' || suffix[10] != 'D' || suffix[11] != kSuffix) {
        return "does not end in a DFU 1.1 suffix (make it with ppu-tool image)";
    }
    // The vendor ID is read little-endian from suffix bytes 4 and 5.
    const unsigned vendor = suffix[4] | (unsigned{suffix[5]} << 8);
    if (vendor != 0x2F3A) {
        char text[96];
        std::snprintf(text, sizeof text, "has the vendor 0x%04X in its DFU suffix, not 0x2F3A",
                      vendor);
        return text;
    }
    // dwCRC is the CRC-32 register over everything before it, never inverted at the end.
    const uLong crc = crc32(0L, image.data(), static_cast<uInt>(image.size() - 4));
    const uint32_t expected = ~static_cast<uint32_t>(crc);
    // Read little-endian from suffix bytes 12 to 15.
    const uint32_t stored = static_cast<uint32_t>(suffix[12]) | (uint32_t{suffix[13]} << 8) |
                            (uint32_t{suffix[14]} << 16) | (uint32_t{suffix[15]} << 24);
    if (stored != expected) {
        return "has a DFU suffix whose CRC does not match the image";
    }
    return {};
}

}  // namespace

bool AppendTarHeader(Bytes* archive, const std::string& name, uint64_t declaredSize) {
    // An empty name is refused as well as one over the limit.
    if (name.empty() || name.size() > PPU_MEMBER_NAME_LENGTH) {
        return false;
    }
    // Zero-initialised, so every field not written below stays NUL.
    uint8_t header[kPpuBlockLength] = {};
    std::memcpy(header, name.data(), name.size());
    WriteOctal(header + 100, 8, 0644);           // mode
    WriteOctal(header + 108, 8, 0);              // uid
    WriteOctal(header + 116, 8, 0);              // gid
    // Eleven octal digits, so sizes up to 8^11 - 1 bytes fit.
    WriteOctal(header + 124, 12, declaredSize);  // size
    WriteOctal(header + 136, 12, 0);             // mtime
    header[156] = '0';                           // regular file
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    // ustar counts the checksum's own eight bytes as spaces, so they are set before the sum, and
    // every other field must already hold its final value.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t byte : header) {
        sum += byte;
    }
    // Six digits and a NUL, then a space at 155: the layout GNU tar writes.
    WriteOctal(header + 148, 7, sum);
    header[155] = ' ';
    archive->insert(archive->end(), header, header + kPpuBlockLength);
    return true;
}

bool AppendTarMember(Bytes* archive, const std::string& name, const Bytes& data) {
    if (!AppendTarHeader(archive, name, data.size())) {
        return false;
    }
    archive->insert(archive->end(), data.begin(), data.end());
    // With a 512-byte block, 700 bytes of data get 324 zero bytes after them. Data that is an
    // exact multiple of the block gets no padding.
    const size_t rest = data.size() % kPpuBlockLength;
    if (rest != 0) {
        archive->insert(archive->end(), kPpuBlockLength - rest, 0);
    }
    return true;
}

void AppendTarEnd(Bytes* archive) {
    archive->insert(archive->end(), 2 * kPpuBlockLength, 0);
}

bool EncryptPpuMember(const Bytes& plain, const uint8_t key[kPpuKeyLength],
                      const uint8_t iv[kPpuIvLength], Bytes* cipherText) {
    // The output buffer is the input plus 32 bytes, and its length passes through int, so this
    // limit keeps both in range.
    if (plain.size() > INT_MAX - 32) {
        return false;
    }
    UniqueCipherCtx ctx(EVP_CIPHER_CTX_new());
    // PKCS#7 adds 1 to 16 bytes, so 32 spare bytes always hold the final block. For example, 100
    // plain bytes give 112, and 96 also give 112 because a whole padding block is added.
    cipherText->assign(plain.size() + 32, 0);
    int updated = 0;
    int finished = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipherText->data(), &updated, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipherText->data() + updated, &finished) != 1) {
        // On any failure the output is emptied, so no partial cipher text is left behind.
        cipherText->clear();
        return false;
    }
    cipherText->resize(static_cast<size_t>(updated) + static_cast<size_t>(finished));
    return true;
}

bool SignPpuArchive(const uint8_t* data, size_t size, const std::string& privatePem,
                    Bytes* signature, std::string* error) {
    // BIO_new_mem_buf takes an int length, hence the limit.
    if (privatePem.size() > INT_MAX) {
        *error = "the signing key file is far too large to be a PEM key";
        return false;
    }
    UniqueBio bio(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())));
    // A null BIO leaves the key null, and the next test reports that as an unreadable key.
    UniquePkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        *error = "the signing key is not an unencrypted PEM RSA private key";
        return false;
    }
    // EVP_PKEY_get_size is the RSA modulus length in bytes, so this admits only the key size whose
    // signature fills kPpuSignatureLength exactly.
    if (EVP_PKEY_get_size(key.get()) != static_cast<int>(kPpuSignatureLength)) {
        *error = "the signing key must be RSA-4096 (its signatures must have 512 bytes)";
        return false;
    }
    UniqueMdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyCtx = nullptr;  // owned by ctx
    size_t length = kPpuSignatureLength;
    signature->assign(kPpuSignatureLength, 0);
    // DigestSignInit creates the key context, so the padding can only be set after it. The
    // returned length is checked as well, so a signature of any other length counts as a failure.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &keyCtx, EVP_sha512(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(ctx.get(), signature->data(), &length, data, size) != 1 ||
        length != kPpuSignatureLength) {
        *error = "OpenSSL could not sign the archive";
        signature->clear();
        return false;
    }
    return true;
}

bool CheckPpuBuildInput(const std::string& catalogText, const std::vector<PpuBuildImage>& images,
                        std::string* error) {
    pavo::UniqueJsonValue document(ParsePpuCatalogText(catalogText.data(), catalogText.size()));
    if (!document || document->type != json_object) {
        *error = "the catalog is not a strict JSON object (no comments, no trailing commas)";
        return false;
    }
    // The wizard opens catalog version 2 only, read as a decimal text.
    const json_value* version = pavo::json_member(document.get(), "Catalog version");
    const std::string version_text = StringOf(version);
    // strtol reads the leading decimal digits, so "2", "02" and "2.0" pass while "3" and "x" fail.
    // An empty or missing text is refused before strtol runs.
    if (version_text.empty() || std::strtol(version_text.c_str(), nullptr, 10) != 2) {
        *error = "the catalog's \"Catalog version\" is " +
                 (version == nullptr             ? std::string("missing")
                  : version->type != json_string ? std::string("not a text")
                                                 : "\"" + version_text + "\"") +
                 "; the wizard opens only packages of catalog version \"2\"";
        return false;
    }
    const json_value* list = pavo::json_member(document.get(), "File list");
    if (list == nullptr || list->type != json_array) {
        *error = "the catalog has no \"File list\" array";
        return false;
    }
    // Equal counts, together with a match for every image, pair each element with one image when
    // the names are distinct.
    if (list->u.array.length != images.size()) {
        *error = "the catalog lists " + std::to_string(list->u.array.length) + " files but " +
                 std::to_string(images.size()) + " images were given";
        return false;
    }
    bool firmware = false;
    for (const PpuBuildImage& image : images) {
        // Catalog names carry no ".enc", so the member name is compared with the suffix cut.
        const std::string name = CutEncSuffix(image.memberName);
        const json_value* element = nullptr;
        // The first element whose "File name" matches wins, and two images with the same name both
        // land on it.
        for (unsigned i = 0; i < list->u.array.length && element == nullptr; ++i) {
            if (StringOf(pavo::json_member(list->u.array.values[i], "File name")) == name) {
                element = list->u.array.values[i];
            }
        }
        if (element == nullptr) {
            *error = "the image \"" + image.memberName + "\" is not in the catalog's \"File list\"";
            return false;
        }
        if (image.data.empty()) {
            *error = "the image \"" + image.memberName + "\" is empty";
            return false;
        }
        if (const std::string problem = DfuSuffixProblem(image.data); !problem.empty()) {
            *error = "the image \"" + image.memberName + "\" " + problem;
            return false;
        }
        // One image listed as "Firmware" is enough.
        firmware = firmware || StringOf(pavo::json_member(element, "Type")) == "Firmware";
    }
    if (!firmware) {
        *error = "no image is listed with \"Type\": \"Firmware\"";
        return false;
    }
    return true;
}

bool BuildPpuPackage(const std::string& catalogText, const std::vector<PpuBuildImage>& images,
                     const uint8_t key[kPpuKeyLength], const std::string& baseName,
                     const std::string& privatePem, Bytes* package, std::string* error) {
    // One IV, derived from the base name, serves for the catalog and for every image.
    uint8_t iv[kPpuIvLength];
    if (!ComputePpuIv(baseName.c_str(), iv)) {
        *error = "could not compute the initialisation vector";
        return false;
    }
    package->clear();
    Bytes cipherText;
    // The catalog is encrypted as its exact text bytes, with no terminator.
    const Bytes catalog(catalogText.begin(), catalogText.end());
    // The catalog's member name is fixed, so a failure here is reported as an encryption failure.
    if (!EncryptPpuMember(catalog, key, iv, &cipherText) ||
        !AppendTarMember(package, kCatalogMemberName, cipherText)) {
        *error = "could not encrypt the catalog";
        return false;
    }
    // On any failure from here on, *package keeps what was appended before it.
    for (const PpuBuildImage& image : images) {
        if (!EncryptPpuMember(image.data, key, iv, &cipherText)) {
            *error = "could not encrypt \"" + image.memberName + "\"";
            return false;
        }
        if (!AppendTarMember(package, image.memberName, cipherText)) {
            *error = "the member name \"" + image.memberName + "\" is longer than 100 bytes";
            return false;
        }
    }
    AppendTarEnd(package);
    Bytes signature;
    // The signature covers the archive up to and including its two end blocks, and it is appended
    // after them, outside the tar structure. SignPpuArchive sets *error itself.
    if (!SignPpuArchive(package->data(), package->size(), privatePem, &signature, error)) {
        return false;
    }
    package->insert(package->end(), signature.begin(), signature.end());
    return true;
}
