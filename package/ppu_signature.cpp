// The maker's signature over the archive region: RSA-4096, PKCS#1 v1.5, SHA-512.
#include <string>

#include "package_crypto.h"
#include "package_keys.h"
#include "ppu_package.h"

// Only a PEM that read_rsa_public_key classifies as an RSA key gives true; no key is kept and the
// failure text is dropped.
bool IsRsaPublicKeyPem(const std::string& pem) {
    std::string failure;
    return pavo::crypto::read_rsa_public_key(pem.data(), pem.size(), nullptr, &failure) ==
           pavo::crypto::KeyResult::rsa;
}

// Null pointers and a zero length come back as invalid before any cryptography runs; otherwise the
// signature is always taken to be kPpuSignatureLength bytes long.
pavo::crypto::VerifyResult verify_ppu_signature(const uint8_t* file, size_t signed_length,
                                                const uint8_t* signature, const char* anchor_pem,
                                                size_t anchor_length, std::string* failure) {
    // A signed length of 0 is how the reading pass refuses a package.
    if (file == nullptr || signed_length == 0 || signature == nullptr) {
        return pavo::crypto::VerifyResult::invalid;
    }
    return pavo::crypto::verify_rsa_pkcs1_sha512(
        file, signed_length, signature, kPpuSignatureLength, anchor_pem, anchor_length, failure);
}

bool VerifyPpuSignature(const uint8_t* file, size_t signed_length, const uint8_t* signature,
                        const char* anchor_pem, size_t anchor_length) {
    std::string failure;
    const pavo::crypto::VerifyResult verdict =
        verify_ppu_signature(file, signed_length, signature, anchor_pem, anchor_length, &failure);
    // Only a failed verdict is passed on to note_ppu_crypto_failure; an invalid one, such as a
    // refused package, is not noted, and both give false.
    if (verdict == pavo::crypto::VerifyResult::failed) {
        note_ppu_crypto_failure(failure);
    }
    return verdict == pavo::crypto::VerifyResult::valid;
}
