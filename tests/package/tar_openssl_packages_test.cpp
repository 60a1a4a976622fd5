// Packages, keys and signatures made by GNU tar and the openssl command line
// (make_tar_openssl_fixtures.sh, run on the build machine), opened by the package library.
// The Linux build (OpenSSL) and the Windows build (CNG, under Wine) run this same program
// over the same files: the same members, the same bytes, the same refusals.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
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
    // The expectation is non-fatal: a missing fixture gives empty bytes, so the comparisons that
    // use them fail as well.
    EXPECT_TRUE(in.good()) << "fixture missing: " << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
    const Bytes bytes = ReadAll(path);
    return std::string(bytes.begin(), bytes.end());
}

Bytes MemberBytes(const PpuMember* member) {
    // A member whose data was dropped compares as empty rather than being read through a null
    // pointer.
    return member->data == nullptr ? Bytes() : Bytes(member->data, member->data + member->size);
}

#if defined(_WIN32)
std::wstring Wide(const std::string& text) {
    // With a null buffer and a length of -1, the call returns the wide length including the
    // terminating NUL.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    // A failed conversion returns 0; one character is still allocated so the resize below cannot
    // underflow.
    std::wstring wide(static_cast<size_t>(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
    // Drops the NUL that the -1 length counted.
    wide.resize(wide.size() - 1);
    return wide;
}
#endif

// Sets an environment variable (UTF-8, as every text of this system) for one scope and
// restores the old value after it. The tests set only variables that are unset before.
class ScopedEnv {
  public:
    // The old value is read before Set overwrites it; if the variable was unset, old_ stays empty
    // and the destructor removes it again.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        Set(value);
    }
    ~ScopedEnv() { Set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void Set(const std::optional<std::string>& value) {
#if defined(_WIN32)
        // Through the wide environment: the narrow one is in the ANSI code page.
        _wputenv_s(Wide(name_).c_str(), value ? Wide(*value).c_str() : L"");
#else
        if (value) {
            setenv(name_, value->c_str(), 1);
        } else {
            unsetenv(name_);
        }
#endif
    }
    // Only the pointer is kept, so name must outlive the object; every caller passes a string
    // literal.
    const char* name_;
    std::optional<std::string> old_;
};

struct Opened {
    // The package exists before any open, so a refused open still leaves an object whose buffer
    // and members can be inspected.
    UniquePpuPackage package{NewPpuPackage()};
    bool ok = false;
    PpuOpenResult result = PpuOpenResult::Ok;
};

Opened Open(const std::string& package, const std::string& contentKey = "content.key",
            const std::string& anchor = "signing.pub.pem") {
    Opened opened;
    PpuKeys keys;
    // The key file is checked non-fatally; the open runs even when the key could not be read.
    EXPECT_EQ(ReadContentKeyFile(Fixture("keys/" + contentKey).c_str(), keys.contentKey),
              PpuKeyResult::Ok);
    // The trust anchor goes in as PEM text in memory, not as a path.
    keys.trustAnchorPem = ReadText(Fixture("keys/" + anchor));
    opened.ok = OpenPpuPackageWithKeys(Fixture(package).c_str(), opened.package.get(), &keys,
                                       &opened.result);
    return opened;
}

TEST(TarOpensslPackages, OpenWithTheMembersAndBytesTheyWereMadeOf) {
    const Opened opened = Open("packages/FW.ppu");
    ASSERT_TRUE(opened.ok) << PpuOpenResultText(opened.result);
    const PpuPackage* package = opened.package.get();

    // The catalog member's bytes must equal catalog.json on disk, byte for byte.
    EXPECT_EQ(MemberBytes(package->catalogMember), ReadAll(Fixture("catalog.json")));
    ASSERT_NE(package->catalog, nullptr);
    EXPECT_STREQ(package->catalog->catalogVersion, "2");
    EXPECT_STREQ(package->catalog->subject, "tar and openssl");
    EXPECT_STREQ(package->catalog->terminalType, "510");

    // Download order: pretreatment, bootloader, firmware; the manual is left out.
    struct Expected {
        const char* name;
        const char* type;
        const char* image;
    };
    const Expected expected[] = {{"pre.bin", "Pretreatment", "images/pre.bin"},
                                 {"boot.bin", "Bootloader", "images/boot.bin"},
                                 {"fw.bin", "Firmware", "images/fw.bin"}};
    // The nodes are walked in list order, which is the download order.
    const PpuFileNode* node = package->files;
    for (const Expected& e : expected) {
        ASSERT_NE(node, nullptr) << e.name;
        EXPECT_STREQ(node->member->name, e.name);
        EXPECT_STREQ(PpuMemberType(node->member), e.type);
        EXPECT_EQ(node->member->kind, PPU_KIND_FILE);
        EXPECT_EQ(MemberBytes(node->member), ReadAll(Fixture(e.image))) << e.name;
        node = node->next;
    }
    // After the three expected nodes the list must end: the fourth member, of a type the catalog
    // system does not know, is not in the list.
    EXPECT_EQ(node, nullptr) << "the member of an unknown type is left out";
    // No download has started, so the cursor is still unset.
    EXPECT_EQ(package->cursor, nullptr);

    const Bytes file = ReadAll(Fixture("packages/FW.ppu"));
    // The package keeps the last kPpuSignatureLength bytes of the file as its signature.
    EXPECT_EQ(Bytes(package->signature, package->signature + kPpuSignatureLength),
              Bytes(file.end() - static_cast<long>(kPpuSignatureLength), file.end()));
}

TEST(TarOpensslPackages, RefuseWhatIsBrokenForTheSameReason) {
    struct Case {
        const char* what;
        std::string package;
        std::string contentKey;
        std::string anchor;
        PpuOpenResult expected;
    };
    const std::string key = "content.key";
    const std::string anchor = "signing.pub.pem";
    // Each case departs from the good package and the good keys in exactly one respect.
    const Case cases[] = {
        {"a byte of the firmware changed", "packages/tampered-payload/FW.ppu", key, anchor,
         PpuOpenResult::BadSignature},
        {"a byte of the signature changed", "packages/tampered-signature/FW.ppu", key, anchor,
         PpuOpenResult::BadSignature},
        {"signed with another key", "packages/other-key/FW.ppu", key, anchor,
         PpuOpenResult::BadSignature},
        {"another trust anchor", "packages/FW.ppu", key, "other.pub.pem",
         PpuOpenResult::BadSignature},
        {"a 2048-bit trust anchor", "packages/FW.ppu", key, "small.pub.pem",
         PpuOpenResult::BadSignature},
        {"signed with a 2048-bit key, its own anchor", "packages/small-key/FW.ppu", key,
         "small.pub.pem", PpuOpenResult::BadSignature},
        {"cut short", "packages/truncated/FW.ppu", key, anchor, PpuOpenResult::BadSignature},
        {"512 bytes", "packages/short/FW.ppu", key, anchor, PpuOpenResult::TooShort},
        {"no such file", "packages/missing.ppu", key, anchor, PpuOpenResult::CannotOpen},
        {"a folder's path", "packages/", key, anchor, PpuOpenResult::PathIsDirectory},
        {"stored under another name", "packages/renamed/OTHER.ppu", key, anchor,
         PpuOpenResult::CatalogInvalid},
        {"another content key", "packages/FW.ppu", "other.key", anchor,
         PpuOpenResult::CatalogInvalid},
        {"the catalog's padding broken", "packages/bad-padding-catalog/FW.ppu", key, anchor,
         PpuOpenResult::CatalogInvalid},
        {"a listed member missing", "packages/missing-member/FW.ppu", key, anchor,
         PpuOpenResult::MemberUnreadable},
        {"a member the catalog does not list", "packages/unnamed-member/FW.ppu", key, anchor,
         PpuOpenResult::MemberUnnamed},
        {"no firmware", "packages/no-firmware/FW.ppu", key, anchor, PpuOpenResult::NoFirmware},
        {"a member of size 0", "packages/empty-member/FW.ppu", key, anchor,
         PpuOpenResult::MemberEmpty},
    };
    for (const Case& c : cases) {
        const Opened opened = Open(c.package, c.contentKey, c.anchor);
        EXPECT_FALSE(opened.ok) << c.what;
        EXPECT_EQ(opened.result, c.expected) << c.what << ": " << PpuOpenResultText(opened.result);
        // A refused package keeps no plain text: its buffer is released, its members' data
        // dropped.
        const PpuPackage* package = opened.package.get();
        // Whatever the reason for refusal, the decrypted buffer must be gone.
        EXPECT_EQ(package->buffer, nullptr) << c.what;
        // The catalog member can be null when the open was refused before the catalog was read.
        if (package->catalogMember != nullptr) {
            EXPECT_EQ(package->catalogMember->data, nullptr) << c.what;
        }
        for (const PpuFileNode* node = package->files; node != nullptr; node = node->next) {
            EXPECT_EQ(node->member->data, nullptr) << c.what;
        }
    }
}

TEST(TarOpensslPackages, ABadPaddingKeepsTheBlocksBeforeIt) {
    // The firmware was encrypted without padding; its last byte, 0x7f, is no padding length.
    const Opened opened = Open("packages/bad-padding-firmware/FW.ppu");
    ASSERT_TRUE(opened.ok) << PpuOpenResultText(opened.result);
    ASSERT_NE(opened.package->files, nullptr);
    // 1008 bytes are 63 blocks of 16; the member keeps 992 bytes, which means only the final
    // block, the one with the bad padding byte, is dropped.
    const Bytes image = ReadAll(Fixture("images/fw-unpadded.bin"));
    ASSERT_EQ(image.size(), 1008u);
    EXPECT_EQ(MemberBytes(opened.package->files->member), Bytes(image.begin(), image.end() - 16));
}

TEST(TarOpensslPackages, ContentKeyFilesOfTheWrongLengthAreRefused) {
    struct Case {
        const char* file;
        PpuKeyResult expected;
    };
    const Case cases[] = {{"content.key", PpuKeyResult::Ok},
                          {"crlf.key", PpuKeyResult::Ok},
                          {"short.key", PpuKeyResult::ContentKeyMalformed},
                          {"long.key", PpuKeyResult::ContentKeyMalformed},
                          {"missing.key", PpuKeyResult::ContentKeyUnreadable},
                          {"signing.pub.pem", PpuKeyResult::ContentKeyMalformed}};
    // reference holds the key from content.key, to compare with every case that succeeds.
    uint8_t reference[kPpuKeyLength];
    ASSERT_EQ(ReadContentKeyFile(Fixture("keys/content.key").c_str(), reference), PpuKeyResult::Ok);
    for (const Case& c : cases) {
        uint8_t key[kPpuKeyLength];
        // The 0x5A fill shows whether the call cleared the key: a refused file must leave zeros,
        // not the fill or part of a key.
        std::memset(key, 0x5A, sizeof key);
        EXPECT_EQ(ReadContentKeyFile(Fixture(std::string("keys/") + c.file).c_str(), key),
                  c.expected)
            << c.file;
        const Bytes got(key, key + kPpuKeyLength);
        // crlf.key must give the same bytes as content.key.
        EXPECT_EQ(got, c.expected == PpuKeyResult::Ok ? Bytes(reference, reference + kPpuKeyLength)
                                                      : Bytes(kPpuKeyLength, 0))
            << c.file << ": the key, or zeros";
    }
}

TEST(TarOpensslPackages, TheSettingsNameTheKeys) {
    // Builds that do not allow a trust-anchor override skip this test, since the anchor cannot be
    // named by the environment.
    if (!kTrustAnchorOverrideAllowed) {
        GTEST_SKIP() << "this build ignores PAVO_TRUST_ANCHOR_FILE";
    }
    struct Case {
        const char* what;
        std::string keyFile;
        std::string anchorFile;
        bool ok;
        PpuKeyResult keyResult;
    };
    const Case cases[] = {
        {"the maker's keys", "content.key", "signing.pub.pem", true, PpuKeyResult::Ok},
        {"a key of 62 digits", "short.key", "signing.pub.pem", false,
         PpuKeyResult::ContentKeyMalformed},
        {"no key file", "missing.key", "signing.pub.pem", false,
         PpuKeyResult::ContentKeyUnreadable},
        {"a private key as anchor", "content.key", "signing.pem", false,
         PpuKeyResult::TrustAnchorMalformed},
        {"an EC key as anchor", "content.key", "ec.pub.pem", false,
         PpuKeyResult::TrustAnchorMalformed},
        {"no anchor file", "content.key", "missing.pem", false,
         PpuKeyResult::TrustAnchorUnreadable},
    };
    for (const Case& c : cases) {
        // Both variables are set anew for each case and restored by the destructors at the end of
        // that iteration, anchor first.
        ScopedEnv key("PAVO_CONTENT_KEY_FILE", Fixture("keys/" + c.keyFile));
        ScopedEnv anchor("PAVO_TRUST_ANCHOR_FILE", Fixture("keys/" + c.anchorFile));
        UniquePpuPackage package(NewPpuPackage());
        PpuOpenResult result = PpuOpenResult::Ok;
        PpuKeyResult keyResult = PpuKeyResult::Ok;
        // OpenPpuPackage reads both keys through the environment; on a key failure, keyResult
        // names the key and the open result is KeysUnavailable.
        EXPECT_EQ(
            OpenPpuPackage(Fixture("packages/FW.ppu").c_str(), package.get(), &result, &keyResult),
            c.ok)
            << c.what << ": " << PpuOpenResultText(result);
        EXPECT_EQ(keyResult, c.keyResult) << c.what << ": " << PpuKeyResultText(keyResult);
        EXPECT_EQ(result, c.ok ? PpuOpenResult::Ok : PpuOpenResult::KeysUnavailable) << c.what;
    }
    // With the content key variable removed, LoadPpuKeys reports it as not set rather than
    // unreadable.
    ScopedEnv unset("PAVO_CONTENT_KEY_FILE", std::nullopt);
    PpuKeys keys;
    EXPECT_EQ(LoadPpuKeys(&keys), PpuKeyResult::ContentKeyNotSet);
}

TEST(TarOpensslPackages, PackagesAndKeysOpenFromFoldersOfAnyName) {
    if (!kTrustAnchorOverrideAllowed) {
        GTEST_SKIP() << "this build ignores PAVO_TRUST_ANCHOR_FILE";
    }
    // Non-ASCII UTF-8 folder names; on Windows they reach the library through the wide environment
    // set by ScopedEnv.
    ScopedEnv key("PAVO_CONTENT_KEY_FILE", Fixture("keys/Schlüssel ß/content.key"));
    ScopedEnv anchor("PAVO_TRUST_ANCHOR_FILE", Fixture("keys/Schlüssel ß/signing.pub.pem"));
    UniquePpuPackage package(NewPpuPackage());
    PpuOpenResult result = PpuOpenResult::Ok;
    PpuKeyResult keyResult = PpuKeyResult::Ok;
    ASSERT_TRUE(OpenPpuPackage(Fixture("packages/Prüfung ä é ß/FW.ppu").c_str(), package.get(),
                               &result, &keyResult))
        << PpuOpenResultText(result) << " / " << PpuKeyResultText(keyResult);
    ASSERT_NE(package->files, nullptr);
    const PpuFileNode* last = package->files;
    // The last node in download order must hold the firmware image fw.bin.
    while (last->next != nullptr) {
        last = last->next;
    }
    EXPECT_EQ(MemberBytes(last->member), ReadAll(Fixture("images/fw.bin")));
}

TEST(TarOpensslPackages, TheSeamReadsOpensslKeysAndTheirLength) {
    struct Case {
        const char* file;
        crypto::KeyResult expected;
        unsigned bits;
    };
    const Case cases[] = {
        {"signing.pub.pem", crypto::KeyResult::rsa, 4096},
        {"other.pub.pem", crypto::KeyResult::rsa, 4096},
        {"small.pub.pem", crypto::KeyResult::rsa, 2048},
        {"signing.pem", crypto::KeyResult::not_rsa_key, 0},
        {"signing.pkcs1.pem", crypto::KeyResult::rsa, 4096},  // "RSA PUBLIC KEY", as OpenSSL
        {"ec.pub.pem", crypto::KeyResult::not_rsa_key, 0},
    };
    for (const Case& c : cases) {
        const std::string pem = ReadText(Fixture(std::string("keys/") + c.file));
        unsigned bits = 0;
        std::string failure;
        EXPECT_EQ(crypto::read_rsa_public_key(pem.data(), pem.size(), &bits, &failure), c.expected)
            << c.file << " " << failure;
        // bits must be 0 for every key that is not an RSA public key.
        EXPECT_EQ(bits, c.bits) << c.file;
        // IsRsaPublicKeyPem must agree with the seam, and that includes the 2048-bit key.
        EXPECT_EQ(IsRsaPublicKeyPem(pem), c.expected == crypto::KeyResult::rsa) << c.file;
    }
}

TEST(TarOpensslPackages, TheSeamJudgesOpensslSignatures) {
    const Bytes data = ReadAll(Fixture("data.bin"));
    const Bytes signature = ReadAll(Fixture("data.sig"));
    const Bytes smallSignature = ReadAll(Fixture("data-small.sig"));
    // 512 bytes is a 4096-bit signature and 256 bytes a 2048-bit one; the cases below rely on both
    // sizes.
    ASSERT_EQ(signature.size(), 512u);
    ASSERT_EQ(smallSignature.size(), 256u);
    Bytes otherData = data;
    // A one-bit change in the data must be enough to make the signature invalid.
    otherData[0] ^= 1;
    Bytes otherSignature = signature;
    otherSignature[200] ^= 1;
    Bytes smallPadded = smallSignature;
    // Zero-padding the 2048-bit signature to 512 bytes must not make it acceptable: the signature
    // length has to match the key.
    smallPadded.resize(512, 0);
    struct Case {
        const char* what;
        // The cases hold references, so the Bytes objects above must outlive the array.
        const Bytes& data;
        const Bytes& signature;
        const char* anchor;
        crypto::VerifyResult expected;
    };
    const Case cases[] = {
        {"as signed", data, signature, "signing.pub.pem", crypto::VerifyResult::valid},
        {"a data byte changed", otherData, signature, "signing.pub.pem",
         crypto::VerifyResult::invalid},
        {"a signature byte changed", data, otherSignature, "signing.pub.pem",
         crypto::VerifyResult::invalid},
        {"another key", data, signature, "other.pub.pem", crypto::VerifyResult::invalid},
        {"a 2048-bit signature, its key", data, smallSignature, "small.pub.pem",
         crypto::VerifyResult::valid},
        {"a 2048-bit signature in 512 bytes", data, smallPadded, "small.pub.pem",
         crypto::VerifyResult::invalid},
        {"a 4096-bit signature, a 2048-bit key", data, signature, "small.pub.pem",
         crypto::VerifyResult::invalid},
        {"an EC key", data, signature, "ec.pub.pem", crypto::VerifyResult::invalid},
    };
    for (const Case& c : cases) {
        const std::string pem = ReadText(Fixture(std::string("keys/") + c.anchor));
        std::string failure;
        // The failure text is printed with the case to show why the seam said what it did.
        EXPECT_EQ(
            crypto::verify_rsa_pkcs1_sha512(c.data.data(), c.data.size(), c.signature.data(),
                                            c.signature.size(), pem.data(), pem.size(), &failure),
            c.expected)
            << c.what << " " << failure;
    }
}

}  // namespace
