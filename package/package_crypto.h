// The cryptography a package needs, behind one small interface with one implementation per
// platform: OpenSSL's EVP on Linux (package_crypto_openssl.cpp) and the system's own CNG
// (bcrypt, crypt32) on Windows (package_crypto_cng.cpp). No other file of the package code
// includes a cryptographic library's headers.
//
// Every call tells apart what the input decides (a padding or a signature that does not
// check out, a text that is no RSA public key) from a call of the cryptographic library that
// failed; the latter fills `failure` with what failed ("BCryptDecrypt failed: 0xC0000001")
// and is never taken for a success by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pavo::crypto {

inline constexpr size_t kSha256Length = 32;
inline constexpr size_t kSha512Length = 64;
inline constexpr size_t kAesKeyLength = 32;
inline constexpr size_t kAesBlockLength = 16;

// SHA-256 and SHA-512 over `length` bytes; false (with `failure` filled) when the library
// failed.
bool sha256(const void* data, size_t length, uint8_t digest[kSha256Length], std::string* failure);
bool sha512(const void* data, size_t length, uint8_t digest[kSha512Length], std::string* failure);

enum class DecryptResult {
    ok,           // every block decrypted, the final block's PKCS#7 padding checked and cut
    bad_padding,  // the final block is no valid padded block: the blocks before it decrypted
    failed,       // the library failed; `failure` says how
};

// AES-256-CBC decryption of `length` bytes in place. *plain_length gets the number of plain
// bytes at the start of `data`. With bad_padding these are the whole blocks before the final
// one (all whole blocks when `length` is no multiple of 16), and the final block's plain text
// is never written to `data`: it stays the cipher text it was. With failed, *plain_length is 0
// and `data` may be partly decrypted: the caller wipes it.
DecryptResult aes256_cbc_decrypt_in_place(uint8_t* data, size_t length,
                                          const uint8_t key[kAesKeyLength],
                                          const uint8_t iv[kAesBlockLength], size_t* plain_length,
                                          std::string* failure);

enum class KeyResult {
    rsa,          // an RSA public key in SubjectPublicKeyInfo form
    not_rsa_key,  // the text is no PEM "PUBLIC KEY", or the key in it is not RSA
    failed,       // the library failed; `failure` says how
};

// Reads a PEM SubjectPublicKeyInfo text; with rsa, *bits (may be null) gets the modulus'
// length in bits.
KeyResult read_rsa_public_key(const char* pem, size_t pem_length, unsigned* bits,
                              std::string* failure);

enum class VerifyResult {
    valid,    // a PKCS#1 v1.5 signature with SHA-512 over the data, by the key's private half
    invalid,  // not such a signature, or the key text is no RSA public key
    failed,   // the library failed; `failure` says how
};

VerifyResult verify_rsa_pkcs1_sha512(const uint8_t* data, size_t length, const uint8_t* signature,
                                     size_t signature_length, const char* pem, size_t pem_length,
                                     std::string* failure);

// Overwrites `length` bytes with zeros in a way the compiler cannot drop: for key material
// and plain text about to be released.
void wipe(void* data, size_t length);

}  // namespace pavo::crypto
