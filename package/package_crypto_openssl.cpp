// The package's cryptography through OpenSSL's EVP interface (the Linux build).
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <memory>

#include "package_crypto.h"

namespace pavo::crypto {
namespace {

// Deleter that calls the OpenSSL free function given as a template argument; as an empty type it
// adds no size to the unique_ptr aliases below, which release each object on every return path.
template <auto Release>
struct OpenSslRelease {
    template <typename Object>
    void operator()(Object* object) const {
        Release(object);
    }
};
using UniqueBio = std::unique_ptr<BIO, OpenSslRelease<&BIO_free>>;
using UniquePkey = std::unique_ptr<EVP_PKEY, OpenSslRelease<&EVP_PKEY_free>>;
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, OpenSslRelease<&EVP_MD_CTX_free>>;
using UniqueCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, OpenSslRelease<&EVP_CIPHER_CTX_free>>;

// Records which call failed when the caller asked for a text, and always returns false so that a
// caller can end with return fail(...).
bool fail(std::string* failure, const char* call) {
    if (failure != nullptr) {
        *failure = std::string(call) + " failed";
    }
    return false;
}

// Hashes the whole buffer in one EVP_Digest call; a result length other than out_length, the size
// the caller's buffer was made for, also counts as failure.
bool digest(const EVP_MD* type, const void* data, size_t length, uint8_t* out, size_t out_length,
            const char* what, std::string* failure) {
    unsigned int got = 0;
    if (EVP_Digest(data, length, out, &got, type, nullptr) != 1 || got != out_length) {
        return fail(failure, what);
    }
    return true;
}

// Null when the text is no PEM "PUBLIC KEY" or the key in it is not RSA.
UniquePkey read_public_key(const char* pem, size_t length) {
    // BIO_new_mem_buf takes an int length, so a text longer than INT_MAX is refused before the
    // cast; an empty text holds no key.
    if (pem == nullptr || length == 0 || length > INT_MAX) {
        return nullptr;
    }
    UniqueBio bio(BIO_new_mem_buf(pem, static_cast<int>(length)));
    if (!bio) {
        return nullptr;
    }
    // Reads a SubjectPublicKeyInfo block, leaving key null when it does not parse; a key of
    // another type, such as EC, is then dropped so that callers only ever get RSA keys.
    UniquePkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        key.reset();
    }
    return key;
}

}  // namespace

bool sha256(const void* data, size_t length, uint8_t out[kSha256Length], std::string* failure) {
    return digest(EVP_sha256(), data, length, out, kSha256Length, "EVP_Digest (SHA-256)", failure);
}

bool sha512(const void* data, size_t length, uint8_t out[kSha512Length], std::string* failure) {
    return digest(EVP_sha512(), data, length, out, kSha512Length, "EVP_Digest (SHA-512)", failure);
}

DecryptResult aes256_cbc_decrypt_in_place(uint8_t* data, size_t length,
                                          const uint8_t key[kAesKeyLength],
                                          const uint8_t iv[kAesBlockLength], size_t* plain_length,
                                          std::string* failure) {
    *plain_length = 0;
    // One block of headroom keeps the input length, and what the update and final steps may
    // output, within the int the EVP calls count in.
    if (length > INT_MAX - kAesBlockLength) {
        fail(failure, "EVP_DecryptUpdate (more than 2 GiB)");
        return DecryptResult::failed;
    }
    UniqueCipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        fail(failure, "EVP_CIPHER_CTX_new");
        return DecryptResult::failed;
    }
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1) {
        fail(failure, "EVP_DecryptInit_ex");
        return DecryptResult::failed;
    }
    // CBC reads each block before it writes it, so input and output may be the same bytes.
    // With padding on, the update holds the final block back for the final step.
    int updated = 0;
    if (EVP_DecryptUpdate(ctx.get(), data, &updated, data, static_cast<int>(length)) != 1) {
        fail(failure, "EVP_DecryptUpdate");
        return DecryptResult::failed;
    }
    *plain_length = static_cast<size_t>(updated);
    int finished = 0;
    // The final step checks and strips the PKCS#7 padding of the held-back block; a failure here
    // is bad_padding, not failed, sets no failure text, and plain_length keeps only the update's
    // count.
    if (EVP_DecryptFinal_ex(ctx.get(), data + updated, &finished) != 1) {
        return DecryptResult::bad_padding;
    }
    *plain_length += static_cast<size_t>(finished);
    return DecryptResult::ok;
}

// Returns only rsa or not_rsa_key: text that is no PEM public key and a key of another type both
// give not_rsa_key. bits, when asked for, is the modulus size, such as 2048.
KeyResult read_rsa_public_key(const char* pem, size_t pem_length, unsigned* bits,
                              std::string* /*failure*/) {
    UniquePkey key = read_public_key(pem, pem_length);
    if (!key) {
        return KeyResult::not_rsa_key;
    }
    if (bits != nullptr) {
        *bits = static_cast<unsigned>(EVP_PKEY_get_bits(key.get()));
    }
    return KeyResult::rsa;
}

VerifyResult verify_rsa_pkcs1_sha512(const uint8_t* data, size_t length, const uint8_t* signature,
                                     size_t signature_length, const char* pem, size_t pem_length,
                                     std::string* failure) {
    // A key that cannot be read makes the signature invalid; only a library fault while setting up
    // the check gives failed.
    UniquePkey key = read_public_key(pem, pem_length);
    if (!key) {
        return VerifyResult::invalid;
    }
    UniqueMdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* key_ctx = nullptr;  // owned by ctx
    // The RSA padding is set on the key context that EVP_DigestVerifyInit creates and returns
    // through key_ctx, so it can only follow the init.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &key_ctx, EVP_sha512(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(key_ctx, RSA_PKCS1_PADDING) != 1) {
        fail(failure, "EVP_DigestVerifyInit");
        return VerifyResult::failed;
    }
    // 1 is a good signature; 0 and the negative codes are a signature that does not check
    // out (of another length, made with another key, over other bytes).
    return EVP_DigestVerify(ctx.get(), signature, signature_length, data, length) == 1
               ? VerifyResult::valid
               : VerifyResult::invalid;
}

// OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop as a dead store, as it
// may a plain memset before memory is released; null or empty ranges are skipped.
void wipe(void* data, size_t length) {
    if (data != nullptr && length > 0) {
        OPENSSL_cleanse(data, length);
    }
}

}  // namespace pavo::crypto
