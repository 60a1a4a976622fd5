// The package's cryptography through the system's own provider, CNG (the Windows build):
// bcrypt for the hashes, AES and RSA, crypt32 to read the PEM public key.
//
// CNG answers with NTSTATUS codes. Only success and failure are told apart: the codes of one
// failure differ between Windows versions and Wine, so they are shown, never compared.
#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "package_crypto.h"

namespace pavo::crypto {
namespace {

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

bool fail(std::string* failure, const char* call, unsigned long code) {
    if (failure != nullptr) {
        char text[96];
        std::snprintf(text, sizeof text, "%s failed: 0x%08lX", call, code);
        *failure = text;
    }
    return false;
}

bool fail_status(std::string* failure, const char* call, NTSTATUS status) {
    return fail(failure, call, static_cast<unsigned long>(status));
}

struct AlgorithmClose {
    void operator()(void* algorithm) const { BCryptCloseAlgorithmProvider(algorithm, 0); }
};
using UniqueAlgorithm = std::unique_ptr<void, AlgorithmClose>;

struct KeyDestroy {
    void operator()(void* key) const { BCryptDestroyKey(key); }
};
using UniqueKey = std::unique_ptr<void, KeyDestroy>;

struct HashDestroy {
    void operator()(void* hash) const { BCryptDestroyHash(hash); }
};
using UniqueHash = std::unique_ptr<void, HashDestroy>;

// What CryptDecodeObjectEx allocated with CRYPT_DECODE_ALLOC_FLAG.
struct LocalRelease {
    void operator()(void* memory) const { LocalFree(memory); }
};

bool open_algorithm(const wchar_t* name, UniqueAlgorithm* algorithm, std::string* failure) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, name, nullptr, 0);
    if (!succeeded(status)) {
        return fail_status(failure, "BCryptOpenAlgorithmProvider", status);
    }
    algorithm->reset(handle);
    return true;
}

bool digest(const wchar_t* name, const void* data, size_t length, uint8_t* out, size_t out_length,
            std::string* failure) {
    UniqueAlgorithm algorithm;
    if (!open_algorithm(name, &algorithm, failure)) {
        return false;
    }
    BCRYPT_HASH_HANDLE handle = nullptr;
    NTSTATUS status = BCryptCreateHash(algorithm.get(), &handle, nullptr, 0, nullptr, 0, 0);
    if (!succeeded(status)) {
        return fail_status(failure, "BCryptCreateHash", status);
    }
    const UniqueHash hash(handle);
    // The call takes a 32-bit length: longer input goes in pieces.
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t left = length;
    while (left > 0) {
        const ULONG piece = left > 0x40000000 ? 0x40000000 : static_cast<ULONG>(left);
        status = BCryptHashData(hash.get(), const_cast<PUCHAR>(bytes), piece, 0);
        if (!succeeded(status)) {
            return fail_status(failure, "BCryptHashData", status);
        }
        bytes += piece;
        left -= piece;
    }
    status = BCryptFinishHash(hash.get(), out, static_cast<ULONG>(out_length), 0);
    if (!succeeded(status)) {
        return fail_status(failure, "BCryptFinishHash", status);
    }
    return true;
}

// One CBC decryption call over whole blocks. `iv` is a copy the call may change.
bool decrypt_blocks(BCRYPT_KEY_HANDLE key, const uint8_t* input, size_t length, uint8_t* iv,
                    uint8_t* output, ULONG flags, ULONG* got, std::string* failure) {
    const NTSTATUS status = BCryptDecrypt(
        key, const_cast<PUCHAR>(input), static_cast<ULONG>(length), nullptr, iv,
        static_cast<ULONG>(kAesBlockLength), output, static_cast<ULONG>(length), got, flags);
    if (!succeeded(status)) {
        return fail_status(failure, "BCryptDecrypt", status);
    }
    return true;
}

// The PKCS#7 padding of a final block: its length (1 to 16) when the last byte names a
// length and every padding byte holds it, else 0. Checked here rather than by
// BCRYPT_BLOCK_PADDING, which under Wine looks at the last byte alone and would take blocks
// that OpenSSL refuses. The signature has been checked before anything is decrypted, so
// there is no padding oracle to guard against; the check still looks at every byte.
size_t padding_length(const uint8_t block[kAesBlockLength]) {
    const uint8_t pad = block[kAesBlockLength - 1];
    if (pad == 0 || pad > kAesBlockLength) {
        return 0;
    }
    uint8_t differ = 0;
    for (size_t i = kAesBlockLength - pad; i < kAesBlockLength; ++i) {
        differ = static_cast<uint8_t>(differ | (block[i] ^ pad));
    }
    return differ == 0 ? pad : 0;
}

// The PEM text's DER bytes, decoded as a SubjectPublicKeyInfo, and the RSA key made from it.
// not_rsa_key for a text that is no PEM "PUBLIC KEY" of an RSA key.
KeyResult import_rsa_public_key(const char* pem, size_t pem_length, UniqueKey* key,
                                std::string* failure) {
    if (pem == nullptr || pem_length == 0 || pem_length > INT_MAX) {
        return KeyResult::not_rsa_key;
    }
    // The labels OpenSSL's PEM_read_bio_PUBKEY takes for an RSA key: a SubjectPublicKeyInfo
    // ("PUBLIC KEY") and the bare PKCS#1 key ("RSA PUBLIC KEY"). A private key is none.
    const std::string text(pem, pem_length);
    const size_t begin = text.find("-----BEGIN ");
    if (begin == std::string::npos) {
        return KeyResult::not_rsa_key;
    }
    const bool spki = text.compare(begin, 26, "-----BEGIN PUBLIC KEY-----") == 0;
    const bool pkcs1 = text.compare(begin, 30, "-----BEGIN RSA PUBLIC KEY-----") == 0;
    if (!spki && !pkcs1) {
        return KeyResult::not_rsa_key;
    }
    const char* block = pem + begin;
    const auto block_chars = static_cast<DWORD>(pem_length - begin);
    DWORD der_length = 0;
    if (!CryptStringToBinaryA(block, block_chars, CRYPT_STRING_BASE64HEADER, nullptr, &der_length,
                              nullptr, nullptr) ||
        der_length == 0) {
        return KeyResult::not_rsa_key;
    }
    std::string der(der_length, '\0');
    auto* der_bytes = reinterpret_cast<BYTE*>(der.data());
    if (!CryptStringToBinaryA(block, block_chars, CRYPT_STRING_BASE64HEADER, der_bytes, &der_length,
                              nullptr, nullptr)) {
        return KeyResult::not_rsa_key;
    }
    std::unique_ptr<void, LocalRelease> decoded;
    CERT_PUBLIC_KEY_INFO pkcs1_info{};
    const CERT_PUBLIC_KEY_INFO* info = nullptr;
    void* allocated = nullptr;
    DWORD decoded_length = 0;
    if (spki) {
        if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der_bytes, der_length,
                                 CRYPT_DECODE_ALLOC_FLAG, nullptr, &allocated, &decoded_length)) {
            return KeyResult::not_rsa_key;
        }
        decoded.reset(allocated);
        info = static_cast<const CERT_PUBLIC_KEY_INFO*>(allocated);
        if (info->Algorithm.pszObjId == nullptr ||
            std::strcmp(info->Algorithm.pszObjId, szOID_RSA_RSA) != 0) {
            return KeyResult::not_rsa_key;
        }
    } else {
        // A PKCS#1 key is what an RSA SubjectPublicKeyInfo carries in its bit string: checked
        // to be one, then wrapped as such.
        if (!CryptDecodeObjectEx(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, der_bytes, der_length,
                                 CRYPT_DECODE_ALLOC_FLAG, nullptr, &allocated, &decoded_length)) {
            return KeyResult::not_rsa_key;
        }
        decoded.reset(allocated);
        pkcs1_info.Algorithm.pszObjId = const_cast<char*>(szOID_RSA_RSA);
        pkcs1_info.PublicKey.cbData = der_length;
        pkcs1_info.PublicKey.pbData = der_bytes;
        info = &pkcs1_info;
    }
    BCRYPT_KEY_HANDLE handle = nullptr;
    if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, const_cast<CERT_PUBLIC_KEY_INFO*>(info), 0,
                                     nullptr, &handle)) {
        fail(failure, "CryptImportPublicKeyInfoEx2", GetLastError());
        return KeyResult::failed;
    }
    key->reset(handle);
    return KeyResult::rsa;
}

// The modulus' length, from the key's public blob: Wine does not answer BCRYPT_KEY_LENGTH.
bool rsa_key_bits(BCRYPT_KEY_HANDLE key, unsigned* bits, std::string* failure) {
    ULONG size = 0;
    NTSTATUS status = BCryptExportKey(key, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0);
    if (!succeeded(status) || size < sizeof(BCRYPT_RSAKEY_BLOB)) {
        return fail_status(failure, "BCryptExportKey", status);
    }
    std::string blob(size, '\0');
    status = BCryptExportKey(key, nullptr, BCRYPT_RSAPUBLIC_BLOB,
                             reinterpret_cast<PUCHAR>(blob.data()), size, &size, 0);
    if (!succeeded(status)) {
        return fail_status(failure, "BCryptExportKey", status);
    }
    BCRYPT_RSAKEY_BLOB header{};
    std::memcpy(&header, blob.data(), sizeof header);
    *bits = header.BitLength;
    return true;
}

}  // namespace

bool sha256(const void* data, size_t length, uint8_t out[kSha256Length], std::string* failure) {
    return digest(BCRYPT_SHA256_ALGORITHM, data, length, out, kSha256Length, failure);
}

bool sha512(const void* data, size_t length, uint8_t out[kSha512Length], std::string* failure) {
    return digest(BCRYPT_SHA512_ALGORITHM, data, length, out, kSha512Length, failure);
}

DecryptResult aes256_cbc_decrypt_in_place(uint8_t* data, size_t length,
                                          const uint8_t key[kAesKeyLength],
                                          const uint8_t iv[kAesBlockLength], size_t* plain_length,
                                          std::string* failure) {
    *plain_length = 0;
    if (length > ULONG_MAX - kAesBlockLength) {
        fail(failure, "BCryptDecrypt (more than 4 GiB)", 0);
        return DecryptResult::failed;
    }
    UniqueAlgorithm algorithm;
    if (!open_algorithm(BCRYPT_AES_ALGORITHM, &algorithm, failure)) {
        return DecryptResult::failed;
    }
    NTSTATUS status =
        BCryptSetProperty(algorithm.get(), BCRYPT_CHAINING_MODE,
                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                          static_cast<ULONG>(sizeof(BCRYPT_CHAIN_MODE_CBC)), 0);
    if (!succeeded(status)) {
        fail_status(failure, "BCryptSetProperty (chaining mode)", status);
        return DecryptResult::failed;
    }
    BCRYPT_KEY_HANDLE key_handle = nullptr;
    status =
        BCryptGenerateSymmetricKey(algorithm.get(), &key_handle, nullptr, 0,
                                   const_cast<PUCHAR>(key), static_cast<ULONG>(kAesKeyLength), 0);
    if (!succeeded(status)) {
        fail_status(failure, "BCryptGenerateSymmetricKey", status);
        return DecryptResult::failed;
    }
    const UniqueKey aes(key_handle);

    // The final block is decrypted on its own into a buffer of ours, so that its plain text
    // reaches `data` only when the padding holds (as with OpenSSL's final step). Its vector
    // is the cipher block before it, saved before that block is decrypted in place; the
    // vector CNG hands back is not relied on.
    const size_t whole = length / kAesBlockLength * kAesBlockLength;
    const bool has_final = whole == length && whole > 0;
    const size_t body = has_final ? whole - kAesBlockLength : whole;
    uint8_t chain[kAesBlockLength];
    uint8_t final_iv[kAesBlockLength];
    std::memcpy(chain, iv, kAesBlockLength);
    std::memcpy(final_iv, body > 0 ? data + body - kAesBlockLength : iv, kAesBlockLength);

    ULONG got = 0;
    if (body > 0) {
        if (!decrypt_blocks(aes.get(), data, body, chain, data, 0, &got, failure)) {
            return DecryptResult::failed;
        }
        if (got != body) {
            fail(failure, "BCryptDecrypt (fewer bytes than blocks)", got);
            return DecryptResult::failed;
        }
    }
    *plain_length = body;
    if (!has_final) {
        return DecryptResult::bad_padding;  // no whole final block to check
    }

    uint8_t* final_block = data + body;
    uint8_t plain[kAesBlockLength];
    std::memcpy(chain, final_iv, kAesBlockLength);
    if (!decrypt_blocks(aes.get(), final_block, kAesBlockLength, chain, plain, 0, &got, failure)) {
        wipe(plain, sizeof plain);
        *plain_length = 0;
        return DecryptResult::failed;
    }
    const size_t pad = padding_length(plain);
    if (pad == 0) {
        wipe(plain, sizeof plain);
        return DecryptResult::bad_padding;
    }
    std::memcpy(final_block, plain, kAesBlockLength - pad);
    wipe(plain, sizeof plain);
    *plain_length += kAesBlockLength - pad;
    return DecryptResult::ok;
}

KeyResult read_rsa_public_key(const char* pem, size_t pem_length, unsigned* bits,
                              std::string* failure) {
    UniqueKey key;
    const KeyResult result = import_rsa_public_key(pem, pem_length, &key, failure);
    if (result != KeyResult::rsa) {
        return result;
    }
    unsigned length = 0;
    if (!rsa_key_bits(key.get(), &length, failure)) {
        return KeyResult::failed;
    }
    if (bits != nullptr) {
        *bits = length;
    }
    return KeyResult::rsa;
}

VerifyResult verify_rsa_pkcs1_sha512(const uint8_t* data, size_t length, const uint8_t* signature,
                                     size_t signature_length, const char* pem, size_t pem_length,
                                     std::string* failure) {
    UniqueKey key;
    switch (import_rsa_public_key(pem, pem_length, &key, failure)) {
        case KeyResult::rsa:
            break;
        case KeyResult::not_rsa_key:
            return VerifyResult::invalid;
        case KeyResult::failed:
            return VerifyResult::failed;
    }
    uint8_t hashed[kSha512Length];
    if (!sha512(data, length, hashed, failure)) {
        return VerifyResult::failed;
    }
    if (signature_length > ULONG_MAX) {
        return VerifyResult::invalid;
    }
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA512_ALGORITHM};
    // Its failure is the verdict: a signature of another length, by another key or over
    // other bytes. The code it gives for that is not compared (see above).
    const NTSTATUS status = BCryptVerifySignature(
        key.get(), &padding, hashed, static_cast<ULONG>(kSha512Length),
        const_cast<PUCHAR>(signature), static_cast<ULONG>(signature_length), BCRYPT_PAD_PKCS1);
    return succeeded(status) ? VerifyResult::valid : VerifyResult::invalid;
}

void wipe(void* data, size_t length) {
    if (data != nullptr && length > 0) {
        SecureZeroMemory(data, length);
    }
}

}  // namespace pavo::crypto
