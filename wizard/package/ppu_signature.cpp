// The maker's signature over the archive region: RSA-4096, PKCS#1 v1.5, SHA-512.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <memory>

#include "openssl_handles.h"
#include "package_keys.h"
#include "ppu_package.h"

namespace {

// Parses a PEM public key from a counted buffer and returns it only if it is RSA; the caller owns
// the result. Empty input, a length beyond INT_MAX (BIO_new_mem_buf takes an int) or a key that
// does not parse gives null.
EVP_PKEY* ReadPpuPublicKey(const char* pem, size_t length) {
    if (pem == nullptr || length == 0 || length > INT_MAX) {
        return nullptr;
    }
    UniqueBio bio(BIO_new_mem_buf(pem, static_cast<int>(length)));
    if (!bio) {
        return nullptr;
    }
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

}  // namespace

bool IsRsaPublicKeyPem(const std::string& pem) {
    UniquePkey key(ReadPpuPublicKey(pem.data(), pem.size()));
    return key != nullptr;
}

// True only if `signature`, read as kPpuSignatureLength bytes, verifies as SHA-512 with PKCS#1
// v1.5 padding over the first signedLength bytes of `file` under the anchor key; every failure
// gives false.
bool VerifyPpuSignature(const uint8_t* file, size_t signedLength, const uint8_t* signature,
                        const char* anchorPem, size_t anchorLength) {
    if (file == nullptr || signedLength == 0 || signature == nullptr) {
        return false;
    }
    UniquePkey key(ReadPpuPublicKey(anchorPem, anchorLength));
    if (!key) {
        return false;
    }
    UniqueMdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyCtx = nullptr;  // owned by ctx
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &keyCtx, EVP_sha512(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) != 1) {
        return false;
    }
    // EVP_DigestVerify returns 1 on a match; 0 and negative errors both count as failure.
    return EVP_DigestVerify(ctx.get(), signature, kPpuSignatureLength, file, signedLength) == 1;
}
