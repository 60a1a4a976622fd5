// A cryptographic library that fails is reported with what failed, and a package is never
// opened through it. Runs only where the library was taken away on purpose: in the Linux
// build under an OpenSSL configuration with the null provider alone
// (no_crypto_provider.cnf), in the Windows build under Wine without the GnuTLS library that
// Wine's CNG does its AES and RSA with. Every test asserts that the failure happened, so a
// run where the library still works fails instead of passing.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "package_crypto.h"
#include "package_keys.h"
#include "ppu_package.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace crypto = pavo::crypto;

std::string Fixture(const std::string& name) {
    return std::string(TAR_OPENSSL_FIXTURES) + "/" + name;
}

Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "fixture missing: " << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The name of the library's call that failed opens the text, as the user reads it.
#if defined(_WIN32)
const char* const kFailedCall = "Crypt";  // BCrypt… and Crypt… calls
const char* const kCode = "failed: 0x";
#else
const char* const kFailedCall = "EVP_";
const char* const kCode = " failed";
#endif

bool Names(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(CryptoFailure, APackageIsNeverOpenedThroughAFailingLibrary) {
    PpuKeys keys;
    ASSERT_EQ(ReadContentKeyFile(Fixture("keys/content.key").c_str(), keys.contentKey),
              PpuKeyResult::Ok);
    const Bytes anchor = ReadAll(Fixture("keys/signing.pub.pem"));
    keys.trustAnchorPem.assign(anchor.begin(), anchor.end());
    UniquePpuPackage package(NewPpuPackage());
    PpuOpenResult result = PpuOpenResult::Ok;
    EXPECT_FALSE(
        OpenPpuPackageWithKeys(Fixture("packages/FW.ppu").c_str(), package.get(), &keys, &result));
    EXPECT_EQ(result, PpuOpenResult::CryptoFailed);
    const std::string text = PpuOpenResultText(result);
    EXPECT_TRUE(Names(text, "The system's cryptography failed")) << text;
    EXPECT_TRUE(Names(text, kFailedCall) && Names(text, kCode)) << text;
    EXPECT_EQ(package->buffer, nullptr);
    EXPECT_EQ(package->files, nullptr);
}

TEST(CryptoFailure, TheReadingPassStopsAtAMemberItCannotDecrypt) {
    Bytes file = ReadAll(Fixture("packages/FW.ppu"));
    const Bytes original = file;
    PpuKeys keys;
    ASSERT_EQ(ReadContentKeyFile(Fixture("keys/content.key").c_str(), keys.contentKey),
              PpuKeyResult::Ok);
    PpuSource source{};
    source.bytes = file.data();
    source.size = file.size();
    source.key = keys.contentKey;  // the vector stays zero: the cipher fails before it matters
    UniquePpuPackage package(NewPpuPackage());
    size_t signedLength = 99;
    PpuOpenResult result = PpuOpenResult::Ok;
    EXPECT_EQ(ReadPpuContents(&source, package.get(), &signedLength, &result), kPpuReadFailed);
    EXPECT_EQ(result, PpuOpenResult::CryptoFailed);
    EXPECT_EQ(signedLength, 0u);
    ASSERT_NE(package->catalogMember, nullptr);
    EXPECT_EQ(package->catalogMember->data, nullptr);
    EXPECT_TRUE(Names(ppu_crypto_failure(), kFailedCall)) << ppu_crypto_failure();
    // The catalog's cipher text is wiped, not left half decrypted; the header before it stays.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 512),
              Bytes(original.begin(), original.begin() + 512));
    EXPECT_EQ(Bytes(file.begin() + 512, file.begin() + 1024), Bytes(512, 0));
}

TEST(CryptoFailure, TheSeamSaysWhichCallFailed) {
    Bytes data(64, 0xAB);
    const Bytes key(crypto::kAesKeyLength, 1);
    const Bytes iv(crypto::kAesBlockLength, 2);
    size_t plainLength = 99;
    std::string failure;
    EXPECT_EQ(crypto::aes256_cbc_decrypt_in_place(data.data(), data.size(), key.data(), iv.data(),
                                                  &plainLength, &failure),
              crypto::DecryptResult::failed);
    EXPECT_EQ(plainLength, 0u);
    EXPECT_TRUE(Names(failure, kFailedCall) && Names(failure, kCode)) << failure;

    const Bytes pem = ReadAll(Fixture("keys/signing.pub.pem"));
    const Bytes signature = ReadAll(Fixture("data.sig"));
    const Bytes signedData = ReadAll(Fixture("data.bin"));
    failure.clear();
    EXPECT_NE(crypto::verify_rsa_pkcs1_sha512(
                  signedData.data(), signedData.size(), signature.data(), signature.size(),
                  reinterpret_cast<const char*>(pem.data()), pem.size(), &failure),
              crypto::VerifyResult::valid)
        << "a signature is never taken as valid by a library that fails";
}

TEST(CryptoFailure, ATrustAnchorThatCannotBeReadIsNoMalformedOne) {
#if defined(_WIN32)
    // Reading a key needs no digest or cipher in OpenSSL, but CNG imports it with the RSA
    // code that is missing here.
    const Bytes pem = ReadAll(Fixture("keys/signing.pub.pem"));
    std::string failure;
    EXPECT_EQ(crypto::read_rsa_public_key(reinterpret_cast<const char*>(pem.data()), pem.size(),
                                          nullptr, &failure),
              crypto::KeyResult::failed);
    EXPECT_TRUE(Names(failure, "CryptImportPublicKeyInfoEx2 failed: 0x")) << failure;

    // The same through the settings: the anchor is not called malformed, and the text says
    // what failed.
    if (kTrustAnchorOverrideAllowed) {
        _putenv_s("PAVO_TRUST_ANCHOR_FILE", Fixture("keys/signing.pub.pem").c_str());
        std::string anchor;
        EXPECT_EQ(LoadTrustAnchor(&anchor), PpuKeyResult::CryptoFailed);
        _putenv_s("PAVO_TRUST_ANCHOR_FILE", "");
    }
    note_ppu_crypto_failure("stale");
    std::string anchor;
    EXPECT_EQ(LoadTrustAnchor(&anchor), PpuKeyResult::CryptoFailed) << "the embedded anchor";
    const std::string text = PpuKeyResultText(PpuKeyResult::CryptoFailed);
    EXPECT_TRUE(Names(text, "CryptImportPublicKeyInfoEx2 failed: 0x")) << text;
#else
    GTEST_SKIP() << "OpenSSL reads a key without a provider's cipher";
#endif
}

}  // namespace
