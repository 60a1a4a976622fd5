/*
 * Tests the loading of package keys: a content key given as 64 hex digits and decoded into
 * kPpuKeyLength bytes, and an RSA trust anchor that is either embedded in the build or, where
 * kTrustAnchorOverrideAllowed is set, read from a file. ScopedEnv sets one environment variable
 * for a scope, so each case sees only the settings it names and the process gets its old values
 * back afterwards. The KeyPlaces fixture points XDG_CONFIG_HOME into a temporary folder, clears
 * both PAVO settings and passes its own system folder, so lookup order and file-mode rules are
 * checked without touching real folders. Tests that depend on the override skip themselves, or
 * take the other branch, according to kTrustAnchorOverrideAllowed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "openssl_handles.h"
#include "package_fixture.h"
#include "package_keys.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

using pkgtest::TempDir;

// Sets an environment variable for one scope and restores the old value after it.
class ScopedEnv {
  public:
    // The old value is saved before anything changes so the destructor can restore it, and
    // std::nullopt means the variable is removed. Only the pointer to name is kept, so the name
    // must outlive the object; every caller here passes a string literal.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        // The text is copied into old_ at once, because the buffer getenv returns may be reused by
        // the setenv or unsetenv that follows.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // If the variable did not exist before, it is removed again rather than set to an empty
    // string.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // A copy would restore the same variable twice, and the second restore could overwrite a value
    // set in between.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Mixed case, so the decoder must accept both. Traced bytes: 0 is 0x00, 5 is 0x55, 16 is 0xFF (the
// first upper-case pair, at digit 32), 30 is 0x11 and 31 is 0x00.
const std::string kHex = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";

TEST(ContentKey, AcceptsExactlySixtyFourHexDigitsAndOneLineEnd) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Only one trailing "\n" or "\r\n" is allowed. A lone "\r", two newlines, a space on either
    // side, 63 or 65 digits, a non-hex "g" and empty text are all refused.
    const Case cases[] = {
        {kHex, true},          {kHex + "\n", true},
        {kHex + "\r\n", true}, {kHex + "\n\n", false},
        {kHex + " ", false},   {kHex + "\r", false},
        {" " + kHex, false},   {kHex.substr(1), false},
        {kHex + "0", false},   {kHex.substr(0, 63) + "g", false},
        {"", false},
    };
    for (const Case& c : cases) {
        uint8_t key[kPpuKeyLength];
        // The key is pre-filled with 0x5A, so the failure check below proves the decoder zeroes
        // its output rather than merely leaving it untouched.
        std::memset(key, 0x5A, sizeof key);
        EXPECT_EQ(DecodeContentKey(c.text.data(), c.text.size(), key) == PpuKeyResult::Ok, c.ok)
            << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(key[0], 0x00);
            EXPECT_EQ(key[5], 0x55);
            EXPECT_EQ(key[16], 0xFF);
            EXPECT_EQ(key[31], 0x00);
            EXPECT_EQ(key[30], 0x11);
        } else {
            EXPECT_EQ(Bytes(key, key + kPpuKeyLength), Bytes(kPpuKeyLength, 0)) << "left zero";
        }
    }
}

// ReadContentKeyFile gives a different result for each fault: text of the wrong length is
// Malformed, a missing path is Unreadable and a directory is NotAFile.
TEST(ContentKey, FileErrorsAreToldApart) {
    TempDir dir;
    pkgtest::WriteText(dir.File("good"), kHex + "\n");
    // Dropping the first two characters leaves 62 valid digits, so only the length is wrong.
    pkgtest::WriteText(dir.File("short"), kHex.substr(2));
    // Each 'a' is a valid hex digit, so this file is refused only because of its size.
    pkgtest::WriteText(dir.File("long"), std::string(100000, 'a'));
    pkgtest::WriteText(dir.File("empty"), "");
    struct Case {
        std::string path;
        PpuKeyResult expected;
    };
    const Case cases[] = {{dir.File("good"), PpuKeyResult::Ok},
                          {dir.File("short"), PpuKeyResult::ContentKeyMalformed},
                          {dir.File("long"), PpuKeyResult::ContentKeyMalformed},
                          {dir.File("empty"), PpuKeyResult::ContentKeyMalformed},
                          {dir.File("missing"), PpuKeyResult::ContentKeyUnreadable},
                          {dir.path(), PpuKeyResult::ContentKeyNotAFile}};
    for (const Case& c : cases) {
        uint8_t key[kPpuKeyLength];
        EXPECT_EQ(ReadContentKeyFile(c.path.c_str(), key), c.expected) << c.path;
    }
}

TEST(Keys, ComeFromTheSettings) {
    TempDir dir;
    const std::string keyFile = dir.File("content.key");
    pkgtest::WriteText(keyFile, kHex + "\n");
    {
        // With no key setting, the result is ContentKeyNotSet rather than an error about some
        // file.
        ScopedEnv key("PAVO_CONTENT_KEY_FILE", std::nullopt);
        PpuKeys keys;
        EXPECT_EQ(LoadPpuKeys(&keys), PpuKeyResult::ContentKeyNotSet);
    }
    {
        ScopedEnv key("PAVO_CONTENT_KEY_FILE", keyFile);
        ScopedEnv anchor("PAVO_TRUST_ANCHOR_FILE", std::nullopt);
        PpuKeys keys;
        ASSERT_EQ(LoadPpuKeys(&keys), PpuKeyResult::Ok);
        // With no anchor setting, the embedded anchor is used, byte for byte.
        EXPECT_EQ(keys.trustAnchorPem, std::string(kEmbeddedTrustAnchor));
        EXPECT_TRUE(IsRsaPublicKeyPem(keys.trustAnchorPem)) << "the embedded anchor is usable";
        // Byte 16 of kHex is 0xFF, which shows the key really came from the named file.
        EXPECT_EQ(keys.contentKey[16], 0xFF);
    }
}

// A public key in PEM of another algorithm than RSA: made here, never stored.
std::string PublicPemOf(EVP_PKEY* key) {
    // The public key is written into a memory BIO. BIO_get_mem_data returns a pointer into memory
    // the BIO owns, so the bytes are copied into a string before the BIO is freed. On failure, an
    // empty string is returned and the test is marked failed.
    UniqueBio bio(BIO_new(BIO_s_mem()));
    if (key == nullptr || !bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
        ADD_FAILURE() << "cannot write the public key";
        return {};
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// The trust anchor must be an RSA public key: a key of another algorithm in the same PEM
// form is refused as an anchor, and nothing verifies under it.
TEST(Keys, OnlyAnRsaPublicKeyIsATrustAnchor) {
    // The non-RSA keys are generated at run time, so no key material is stored in the test.
    UniquePkey ec256(EVP_EC_gen("P-256"));
    UniquePkey ec521(EVP_EC_gen("P-521"));
    UniquePkey ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    struct Case {
        const char* what;
        std::string pem;
        bool rsa;
    };
    // The RSA private-key PEM is also expected to fail: only an RSA public key counts as an
    // anchor.
    const Case cases[] = {
        {"RSA-4096", pkgtest::SigningKey().publicPem, true},
        {"EC P-256", PublicPemOf(ec256.get()), false},
        {"EC P-521", PublicPemOf(ec521.get()), false},
        {"Ed25519", PublicPemOf(ed25519.get()), false},
        {"RSA private key", pkgtest::SigningKey().privatePem, false},
    };
    const Bytes data = {1, 2, 3, 4};
    Bytes signature;
    std::string error;
    // This genuine RSA signature is the one the RSA case must accept.
    ASSERT_TRUE(SignPpuArchive(data.data(), data.size(), pkgtest::SigningKey().privatePem,
                               &signature, &error))
        << error;
    // An EC signature in DER, padded to the signature's 512 bytes, as a forger would place it.
    Bytes ecSignature(kPpuSignatureLength, 0);
    {
        UniqueMdCtx ctx(EVP_MD_CTX_new());
        // EVP_DigestSign reads length as the buffer's capacity and writes back the DER length; the
        // trailing zeros stay in place.
        size_t length = ecSignature.size();
        ASSERT_TRUE(
            ctx &&
            EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, ec521.get()) == 1 &&
            EVP_DigestSign(ctx.get(), ecSignature.data(), &length, data.data(), data.size()) == 1);
    }
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This guards the false expectations below: an empty PEM from a failed PublicPemOf would
        // make them pass for the wrong reason.
        ASSERT_NE(c.pem.find("-----BEGIN "), std::string::npos);
        EXPECT_EQ(IsRsaPublicKeyPem(c.pem), c.rsa);
        // The RSA cases get the real RSA signature and the others get the P-521 signature, so each
        // non-RSA key is offered a signature from a key of its own kind.
        const Bytes& signed_by = c.rsa ? signature : ecSignature;
        EXPECT_EQ(VerifyPpuSignature(data.data(), data.size(), signed_by.data(), c.pem.data(),
                                     c.pem.size()),
                  c.rsa);
        // Only builds that read the anchor file can report TrustAnchorMalformed for a non-RSA key.
        if (kTrustAnchorOverrideAllowed) {
            pkgtest::WriteText(dir.File("anchor.pem"), c.pem);
            ScopedEnv anchor("PAVO_TRUST_ANCHOR_FILE", dir.File("anchor.pem"));
            std::string pem;
            EXPECT_EQ(LoadTrustAnchor(&pem),
                      c.rsa ? PpuKeyResult::Ok : PpuKeyResult::TrustAnchorMalformed);
        }
    }
}

// A build given a production trust anchor judges every package by the anchor it embeds,
// whatever PAVO_TRUST_ANCHOR_FILE names: a missing file, garbage, or a real key whose
// packages would then open.
TEST(Keys, ProductionBuildIgnoresTheOverride) {
    if (kTrustAnchorOverrideAllowed) {
        GTEST_SKIP() << "this build honours PAVO_TRUST_ANCHOR_FILE";
    }
    TempDir dir;
    pkgtest::WriteText(dir.File("anchor.pem"), pkgtest::SigningKey().publicPem);
    pkgtest::WriteText(dir.File("garbage.pem"), "not a key\n");
    // A missing file, a real public key and garbage all give Ok with the embedded anchor, so
    // neither a read error nor the file's content reaches the result.
    for (const std::string& path : {std::string("/nonexistent/anchor.pem"), dir.File("anchor.pem"),
                                    dir.File("garbage.pem")}) {
        SCOPED_TRACE(path);
        ScopedEnv anchor("PAVO_TRUST_ANCHOR_FILE", path);
        std::string pem;
        EXPECT_EQ(LoadTrustAnchor(&pem), PpuKeyResult::Ok);
        EXPECT_EQ(pem, std::string(kEmbeddedTrustAnchor));
    }
}

// The same through a whole open: a package signed with the key that the override names is
// refused for its signature, as any package not signed by the embedded anchor's owner.
TEST(Keys, ProductionBuildRefusesPackagesSignedForTheOverride) {
    if (kTrustAnchorOverrideAllowed) {
        GTEST_SKIP() << "this build honours PAVO_TRUST_ANCHOR_FILE";
    }
    TempDir dir;
    const std::string keyFile = dir.File("content.key");
    // The content key is valid, so any refusal must come from the signature.
    pkgtest::WriteText(keyFile, pkgtest::ContentKeyHex(pkgtest::ContentKey()));
    pkgtest::WriteText(dir.File("anchor.pem"), pkgtest::SigningKey().publicPem);
    Bytes file;
    std::string error;
    // The package is signed with the private half of the key in the override file. Only the
    // override would make that signature verify.
    ASSERT_TRUE(BuildPpuPackage(pkgtest::MakeCatalog({{"fw", "Firmware"}}),
                                {{"fw", pkgtest::MakeStructuredImage(0x05020E, 0x010300, 600, 1)}},
                                pkgtest::ContentKey(), "FW.ppu", pkgtest::SigningKey().privatePem,
                                &file, &error))
        << error;
    pkgtest::WriteFile(dir.File("FW.ppu"), file);
    ScopedEnv key("PAVO_CONTENT_KEY_FILE", keyFile);
    ScopedEnv anchor("PAVO_TRUST_ANCHOR_FILE", dir.File("anchor.pem"));
    UniquePpuPackage package(NewPpuPackage());
    PpuOpenResult result = PpuOpenResult::Ok;
    // keyResult starts at a value other than Ok, so the Ok expected below must have been written
    // by the call.
    PpuKeyResult keyResult = PpuKeyResult::ContentKeyNotSet;
    EXPECT_FALSE(OpenPpuPackage(dir.File("FW.ppu").c_str(), package.get(), &result, &keyResult));
    EXPECT_EQ(keyResult, PpuKeyResult::Ok);
    EXPECT_EQ(result, PpuOpenResult::BadSignature) << PpuOpenResultText(result);
}

TEST(Keys, TrustAnchorOverride) {
    if (!kTrustAnchorOverrideAllowed) {
        GTEST_SKIP() << "this build ignores PAVO_TRUST_ANCHOR_FILE";
    }
    TempDir dir;
    pkgtest::WriteText(dir.File("anchor.pem"), pkgtest::SigningKey().publicPem);
    pkgtest::WriteText(dir.File("private.pem"), pkgtest::SigningKey().privatePem);
    pkgtest::WriteText(dir.File("garbage.pem"), "not a key\n");
    struct Case {
        std::string path;
        PpuKeyResult expected;
    };
    // A private key and garbage are both Malformed, while a missing file is Unreadable. When the
    // result is Ok, the loaded PEM must equal the file's text exactly.
    const Case cases[] = {{dir.File("anchor.pem"), PpuKeyResult::Ok},
                          {dir.File("private.pem"), PpuKeyResult::TrustAnchorMalformed},
                          {dir.File("garbage.pem"), PpuKeyResult::TrustAnchorMalformed},
                          {dir.File("missing.pem"), PpuKeyResult::TrustAnchorUnreadable}};
    for (const Case& c : cases) {
        ScopedEnv anchor("PAVO_TRUST_ANCHOR_FILE", c.path);
        std::string pem;
        EXPECT_EQ(LoadTrustAnchor(&pem), c.expected) << c.path;
        if (c.expected == PpuKeyResult::Ok) {
            EXPECT_EQ(pem, pkgtest::SigningKey().publicPem);
        }
    }
}

TEST(Keys, OpenWithSettingsUsesTheConfiguredKeys) {
    if (!kTrustAnchorOverrideAllowed) {
        GTEST_SKIP() << "this build ignores PAVO_TRUST_ANCHOR_FILE";
    }
    TempDir dir;
    const std::string keyFile = dir.File("content.key");
    pkgtest::WriteText(keyFile, pkgtest::ContentKeyHex(pkgtest::ContentKey()));
    pkgtest::WriteText(dir.File("anchor.pem"), pkgtest::SigningKey().publicPem);
    Bytes file;
    std::string error;
    ASSERT_TRUE(BuildPpuPackage(pkgtest::MakeCatalog({{"fw", "Firmware"}}),
                                {{"fw", pkgtest::MakeStructuredImage(0x05020E, 0x010300, 600, 1)}},
                                pkgtest::ContentKey(), "FW.ppu", pkgtest::SigningKey().privatePem,
                                &file, &error))
        << error;
    pkgtest::WriteFile(dir.File("FW.ppu"), file);

    // The anchor setting holds for both blocks; only the content-key setting changes between them.
    ScopedEnv anchor("PAVO_TRUST_ANCHOR_FILE", dir.File("anchor.pem"));
    {
        ScopedEnv key("PAVO_CONTENT_KEY_FILE", keyFile);
        UniquePpuPackage package(NewPpuPackage());
        PpuOpenResult result = PpuOpenResult::Ok;
        EXPECT_TRUE(OpenPpuPackage(dir.File("FW.ppu").c_str(), package.get(), &result))
            << PpuOpenResultText(result);
    }
    {
        // A named but missing key file is an error (ContentKeyUnreadable). It does not fall
        // through to another place, and the open reports KeysUnavailable.
        ScopedEnv key("PAVO_CONTENT_KEY_FILE", dir.File("missing.key"));
        UniquePpuPackage package(NewPpuPackage());
        PpuOpenResult result = PpuOpenResult::Ok;
        PpuKeyResult keyResult = PpuKeyResult::Ok;
        EXPECT_FALSE(
            OpenPpuPackage(dir.File("FW.ppu").c_str(), package.get(), &result, &keyResult));
        EXPECT_EQ(result, PpuOpenResult::KeysUnavailable);
        EXPECT_EQ(keyResult, PpuKeyResult::ContentKeyUnreadable);
    }
}

// ---- where the keys are looked for ------------------------------------------------------

// A user's configuration folder and a system folder of the test's own: the system's folder
// is a parameter of the loading calls, which the programs give /etc/velt-firmware-upgrade.
class KeyPlaces : public ::testing::Test {
  protected:
    // The user folder lies under XDG_CONFIG_HOME, which config_ sets to dir_.path() + "/config".
    std::string User(const std::string& name) const {
        return dir_.path() + "/config/velt-firmware-upgrade/" + name;
    }
    std::string System(const std::string& name) const { return system_ + "/" + name; }
    // chmod sets the exact mode even when the file already exists, so the process umask cannot
    // change what a case tests.
    void Put(const std::string& path, const std::string& text, mode_t mode) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        pkgtest::WriteText(path, text);
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
    // Each key byte becomes the digit doubled, so 'b' gives 0xBB in every byte.
    static std::string Hex(char digit) { return std::string(64, digit) + "\n"; }

    // Members are set up in declaration order, so dir_ must come before system_ and config_, which
    // read its path. They are also destroyed in reverse order, so the environment is restored
    // before the folder is removed.
    TempDir dir_;
    std::string system_ = dir_.path() + "/etc/velt-firmware-upgrade";
    ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path() + "/config"};
    // Both settings are cleared so the host's own values cannot leak into a case.
    ScopedEnv key_{"PAVO_CONTENT_KEY_FILE", std::nullopt};
    ScopedEnv anchor_{"PAVO_TRUST_ANCHOR_FILE", std::nullopt};
};

TEST_F(KeyPlaces, TheContentKeyComesFromTheFirstPlaceThatHoldsOne) {
    struct Case {
        const char* what;
        bool setting, user, system;
        // The search order is: the setting, then the user's file, then the system's file.
        uint8_t expected;  // the byte the key is made of; 0: none found
    };
    const Case cases[] = {
        {"all three: the setting", true, true, true, 0xAA},
        {"the user's and the system's: the user's", false, true, true, 0xBB},
        {"only the system's", false, false, true, 0xCC},
        {"none", false, false, false, 0},
    };
    for (const Case& c : cases) {
        // Put only adds files, so every case first removes whatever the previous case left behind.
        std::filesystem::remove_all(dir_.path() + "/config");
        std::filesystem::remove_all(system_);
        std::filesystem::remove(dir_.File("named.key"));
        // named.key always exists but is read only when the setting names it, which shows the
        // setting alone chooses it.
        Put(dir_.File("named.key"), Hex('a'), 0600);
        if (c.user) {
            Put(User("content.key"), Hex('b'), 0600);
        }
        if (c.system) {
            Put(System("content.key"), Hex('c'), 0600);
        }
        ScopedEnv key(
            "PAVO_CONTENT_KEY_FILE",
            c.setting ? std::optional<std::string>(dir_.File("named.key")) : std::nullopt);
        PpuKeys keys;
        const PpuKeyResult result = load_ppu_keys_from(&keys, system_);
        if (c.expected == 0) {
            EXPECT_EQ(result, PpuKeyResult::ContentKeyNotSet) << c.what;
        } else {
            ASSERT_EQ(result, PpuKeyResult::Ok) << c.what << ": " << PpuKeyResultText(result);
            EXPECT_EQ(keys.contentKey[0], c.expected) << c.what;
            EXPECT_EQ(keys.contentKey[31], c.expected) << c.what;
        }
    }
}

TEST_F(KeyPlaces, WithoutXdgConfigHomeTheUsersFolderIsInHome) {
    // A relative XDG_CONFIG_HOME is ignored, and the user folder falls back to HOME/.config.
    ScopedEnv config("XDG_CONFIG_HOME", std::string("relative/is/ignored"));
    ScopedEnv home("HOME", dir_.File("home"));
    Put(dir_.File("home/.config/velt-firmware-upgrade/content.key"), Hex('d'), 0600);
    // A system key is present too, so reading 0xDD proves the user's file in HOME came first.
    Put(System("content.key"), Hex('c'), 0600);
    EXPECT_EQ(ppu_user_key_folder(), dir_.File("home/.config/velt-firmware-upgrade"));
    uint8_t key[kPpuKeyLength] = {};
    ASSERT_EQ(load_content_key_from(key, system_), PpuKeyResult::Ok);
    EXPECT_EQ(key[0], 0xDD);
}

TEST_F(KeyPlaces, NoContentKeySaysWhereItIsLookedFor) {
    uint8_t key[kPpuKeyLength] = {};
    ASSERT_EQ(load_content_key_from(key, system_), PpuKeyResult::ContentKeyNotSet);
    // The message must name the setting, both files with the user's before the system's, and the
    // chmod 600 hint.
    const std::string text = PpuKeyResultText(PpuKeyResult::ContentKeyNotSet);
    for (const std::string& part : {std::string("PAVO_CONTENT_KEY_FILE"), User("content.key"),
                                    System("content.key"), std::string("chmod 600")}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
    }
    EXPECT_LT(text.find(User("content.key")), text.find(System("content.key"))) << text;
    // The programs' own places, as the man pages give them.
    EXPECT_EQ(ppu_system_key_folder(), "/etc/velt-firmware-upgrade");
    EXPECT_EQ(ppu_user_key_folder(), dir_.path() + "/config/velt-firmware-upgrade");
}

// As ssh does for private keys: a content key that another user may read or change is not
// used, wherever it lies, and the text says how to mend it. It is not passed over either:
// the file behind it is not taken instead.
TEST_F(KeyPlaces, AContentKeyOthersMayReadOrWriteIsRefused) {
    Put(System("content.key"), Hex('c'), 0600);
    struct Case {
        mode_t mode;
        bool used;
    };
    // Any group or other bit, read or write, refuses the file. Owner-only modes (0400, 0600, 0700)
    // are all accepted.
    const Case cases[] = {{0600, true},  {0400, true},  {0700, true},  {0640, false},
                          {0620, false}, {0604, false}, {0602, false}, {0644, false}};
    for (const Case& c : cases) {
        // The same file is rewritten with each case's mode.
        Put(User("content.key"), Hex('b'), c.mode);
        uint8_t key[kPpuKeyLength] = {};
        const PpuKeyResult result = load_content_key_from(key, system_);
        EXPECT_EQ(result, c.used ? PpuKeyResult::Ok : PpuKeyResult::ContentKeyExposed)
            << std::oct << c.mode;
        // When the user's key is refused, key[0] stays 0 instead of 0xCC: the system's key behind
        // it is not taken.
        EXPECT_EQ(key[0], c.used ? 0xBB : 0) << std::oct << c.mode;
        if (!c.used) {
            const std::string text = PpuKeyResultText(result);
            EXPECT_NE(text.find("chmod 600 " + User("content.key")), std::string::npos) << text;
            EXPECT_NE(text.find("other users"), std::string::npos) << text;
        }
        // The file the setting names follows the same rule.
        ScopedEnv named("PAVO_CONTENT_KEY_FILE", User("content.key"));
        EXPECT_EQ(ReadContentKeyFile(User("content.key").c_str(), key),
                  c.used ? PpuKeyResult::Ok : PpuKeyResult::ContentKeyExposed);
    }
}

TEST_F(KeyPlaces, TheTrustAnchorComesFromTheFirstPlaceWhereTheBuildAllowsOne) {
    const std::string mine = pkgtest::SigningKey().publicPem;
    const std::string other = pkgtest::OtherSigningKey().publicPem;
    Put(System("content.key"), Hex('c'), 0600);
    // The two places hold different keys, so the PEM that comes back shows which place won.
    Put(System("trust-anchor.pem"), other, 0644);
    Put(User("trust-anchor.pem"), mine, 0644);
    std::string pem;
    ASSERT_EQ(load_trust_anchor_from(&pem, system_), PpuKeyResult::Ok);
    if (!kTrustAnchorOverrideAllowed) {
        // A production build looks at no file, wherever it lies.
        EXPECT_EQ(pem, std::string(kEmbeddedTrustAnchor));
        return;
    }
    EXPECT_EQ(pem, mine) << "the user's before the system's";
    std::filesystem::remove(User("trust-anchor.pem"));
    ASSERT_EQ(load_trust_anchor_from(&pem, system_), PpuKeyResult::Ok);
    EXPECT_EQ(pem, other) << "the system's";
    std::filesystem::remove(System("trust-anchor.pem"));
    ASSERT_EQ(load_trust_anchor_from(&pem, system_), PpuKeyResult::Ok);
    EXPECT_EQ(pem, std::string(kEmbeddedTrustAnchor)) << "none: the built-in one";
}

// The trust anchor is public: others may read it, but no other user may change it.
TEST_F(KeyPlaces, ATrustAnchorOthersMayWriteIsRefused) {
    if (!kTrustAnchorOverrideAllowed) {
        GTEST_SKIP() << "this build reads no trust anchor file";
    }
    struct Case {
        mode_t mode;
        bool used;
    };
    // Read bits for group and other are allowed, but any group or other write bit (0664, 0646)
    // refuses the file, and the message gives the "chmod go-w" command for it.
    const Case cases[] = {{0644, true}, {0600, true}, {0444, true}, {0664, false}, {0646, false}};
    for (const Case& c : cases) {
        Put(User("trust-anchor.pem"), pkgtest::SigningKey().publicPem, c.mode);
        std::string pem;
        const PpuKeyResult result = load_trust_anchor_from(&pem, system_);
        EXPECT_EQ(result, c.used ? PpuKeyResult::Ok : PpuKeyResult::TrustAnchorExposed)
            << std::oct << c.mode;
        if (!c.used) {
            const std::string text = PpuKeyResultText(result);
            EXPECT_NE(text.find("chmod go-w " + User("trust-anchor.pem")), std::string::npos)
                << text;
        }
    }
}

}  // namespace
