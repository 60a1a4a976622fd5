// An opened upgrade package (.ppu): a tar archive of AES-256-CBC encrypted members, the
// catalog first, followed by a 512-byte RSA-4096 signature over the archive. The records
// are plain heap records (calloc/free) because PpuMember crosses into the library.
#pragma once

#include <pavo/ppu_member.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "package_crypto.h"
#include "ppu_catalog.h"

inline constexpr size_t kPpuBlockLength = 512;
inline constexpr size_t kPpuSignatureLength = 512;
inline constexpr size_t kPpuKeyLength = 32;
inline constexpr size_t kPpuIvLength = 16;
// The largest file taken for a package, checked before anything is read: opening holds the
// whole file in memory, its members decrypted where they lie. Terminal images are a few MiB, so
// this leaves room for many of them and still bounds what a wrong file can cost.
inline constexpr uint64_t kPpuMaxFileSize = uint64_t{256} * 1024 * 1024;

// The catalog's file-list element that names a member. Strings are heap copies.
struct PpuFileEntry {
    char* subject;   // "Subject", may be null
    char* fileName;  // "File name"
    char* type;      // "Type": "Pretreatment", "Bootloader" or "Firmware"; may be null
};

// One node of the files list, in download order.
struct PpuFileNode {
    PpuMember* member;
    PpuFileNode* next;
};

// Allocated zero-filled by the caller (NewPpuPackage) and released with FreePpuPackage.
struct PpuPackage {
    PpuMember* catalogMember;  // the first archive member, kind PPU_KIND_CATALOG
    PpuFileNode* files;        // listed members in download order
    PpuFileNode* cursor;       // the image an upgrade run works on; the reader leaves it null
    PpuCatalog* catalog;
    uint8_t signature[kPpuSignatureLength];  // the last 512 bytes of the file
    // The verified file, members decrypted in place: every member's data points into it.
    // Null when the reading pass ran over a buffer its caller keeps.
    uint8_t* buffer;
    size_t buffer_size;
};

// The keys one open needs. The content key is a secret: never log or show it; the record
// wipes itself when it goes out of scope.
struct PpuKeys {
    uint8_t contentKey[kPpuKeyLength] = {};
    std::string trustAnchorPem;  // PEM SubjectPublicKeyInfo of the maker's RSA-4096 key
    PpuKeys() = default;
    PpuKeys(const PpuKeys&) = delete;
    PpuKeys& operator=(const PpuKeys&) = delete;
    ~PpuKeys();
};

// Why an open failed. The wizard shows one text for all of them; the package tool and the
// tests tell them apart.
enum class PpuOpenResult {
    Ok,
    NoPath,             // null or empty path
    PathIsDirectory,    // the path ends with a separator
    CannotOpen,         // the file cannot be opened or read
    NotAFile,           // neither a regular file nor a folder (a FIFO, a device …): refused
                        // without reading
    TooShort,           // 512 bytes or less: no room for an archive and its signature
    TooLarge,           // more than kPpuMaxFileSize bytes: refused without reading
    KeysUnavailable,    // content key or trust anchor missing or malformed
    BadSignature,       // the signature does not verify with the trust anchor
    CatalogUnreadable,  // the catalog member's header or data cannot be read
    CatalogInvalid,     // the catalog is not strict JSON
    MemberUnreadable,   // a listed member is missing or cut short
    MemberEmpty,        // a member of size 0
    MemberTooLarge,     // a member's size runs past the end of the file
    MemberUnnamed,      // no file-list element names an archive member
    NoFirmware,         // no member of type "Firmware"
    OutOfMemory,
    CryptoFailed,  // a call of the cryptographic library failed (ppu_crypto_failure says
                   // which): nothing is known of the package
};

// What happened and what to do, in one English sentence pair for the package tool. The text
// of CryptoFailed names the call that failed last on this thread.
const char* PpuOpenResultText(PpuOpenResult result);

// What the cryptographic library said when it last failed on this thread ("BCryptDecrypt
// failed: 0xC0000001"), kept by note_ppu_crypto_failure for the result texts.
void note_ppu_crypto_failure(const std::string& what);
const char* ppu_crypto_failure();

// The package file as one verified buffer, and the key and initialisation vector of this
// package. Members are read from here, never again from disk, and decrypted where they lie:
// a member's data points into `bytes`, which must outlive the package record.
struct PpuSource {
    uint8_t* bytes;
    size_t size;
    const uint8_t* key;  // kPpuKeyLength bytes
    uint8_t iv[kPpuIvLength];
};

// A zero-filled package record; null when memory is exhausted.
PpuPackage* NewPpuPackage();

// Opens the package at `path` with the keys from the settings (PAVO_CONTENT_KEY_FILE and
// the trust anchor). True only when the signature verified and the whole reading pass
// succeeded. The record is filled as far as the reading got; release it with
// FreePpuPackage whatever the result. `result` and `keyResult` (may be null) say why an
// open failed; keyResult is set only when result is KeysUnavailable.
enum class PpuKeyResult;
bool OpenPpuPackage(const char* path, PpuPackage* package, PpuOpenResult* result = nullptr,
                    PpuKeyResult* keyResult = nullptr);

// The same with explicit keys; `result` (may be null) says why an open failed.
bool OpenPpuPackageWithKeys(const char* path, PpuPackage* package, const PpuKeys* keys,
                            PpuOpenResult* result);

// The base name whose SHA-256 gives the initialisation vector: the text after the last
// '\\' or '/'. Null when the path is null, empty or ends with a separator.
const char* PpuBaseName(const char* path);

// The initialisation vector of a package stored under `baseName`.
bool ComputePpuIv(const char* baseName, uint8_t iv[kPpuIvLength]);
// The same, saying what failed.
bool compute_ppu_iv(const char* base_name, uint8_t iv[kPpuIvLength], std::string* failure);

// The reading pass over a verified file: the catalog member, the listed members and the
// signature. Returns a reader code (0, kPpuReadFailed, kPpuOutOfMemory); a catalog that does
// not parse, an unnamed member or a package without firmware returns 0 with *signedLength
// 0. `result` (may be null) gets the reason.
int ReadPpuContents(const PpuSource* file, PpuPackage* package, size_t* signedLength,
                    PpuOpenResult* result);

// Reads the member whose header starts at *offset, decrypts it in place (member->data points
// at its plain bytes inside file->bytes) and moves *offset to the next header. 0, kPpuReadFailed
// (header or data cut short, size 0, or a size past the end of the file) or kPpuOutOfMemory.
// `result` (may be null) gets the reason.
int ReadPpuMember(const PpuSource* file, int32_t kind, PpuMember* member, size_t* offset,
                  PpuOpenResult* result);

// AES-256-CBC decryption with PKCS#7 padding into `output`, which is either `cipherText`
// itself (decryption in place: CBC reads each block before it writes it) or a separate
// buffer with room for `length` + 16 bytes (the cipher may need one block of slack).
// Returns the number of plain bytes; when the padding does not check out, the bytes before
// the final block.
size_t DecryptPpuMember(const uint8_t* cipherText, size_t length, const uint8_t* key,
                        const uint8_t* iv, uint8_t* output);

// True when `signature` (512 bytes) is a PKCS#1 v1.5 RSA signature with SHA-512 over the
// first `signedLength` bytes of `file`, made with the private half of `anchorPem`.
// A signed length of 0 is always false.
bool VerifyPpuSignature(const uint8_t* file, size_t signedLength, const uint8_t* signature,
                        const char* anchorPem, size_t anchorLength);
// The same verdict, telling a failure of the cryptographic library (`failure` says what
// failed) from a signature that does not verify.
pavo::crypto::VerifyResult verify_ppu_signature(const uint8_t* file, size_t signed_length,
                                                const uint8_t* signature, const char* anchor_pem,
                                                size_t anchor_length, std::string* failure);

// Wipes every decrypted byte the record holds and drops its members' data, for a package
// that was refused: none of its plain text may linger in memory.
void wipe_ppu_plain_text(PpuPackage* package);

// Releases the package and everything it owns, the record included; accepts null and
// partly filled records. The plain text in a buffer the record owns is wiped first.
void FreePpuPackage(PpuPackage* package);

// The type of a listed member ("Firmware" …), or null.
const char* PpuMemberType(const PpuMember* member);

struct PpuPackageDeleter {
    void operator()(PpuPackage* package) const { FreePpuPackage(package); }
};
using UniquePpuPackage = std::unique_ptr<PpuPackage, PpuPackageDeleter>;
