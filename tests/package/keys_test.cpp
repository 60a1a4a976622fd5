#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "package_fixture.h"
#include "package_keys.h"

namespace {

using pkgtest::TempDir;

// Sets an environment variable for one scope and restores the old value after it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

const std::string kHex = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";

TEST(ContentKey, AcceptsExactlySixtyFourHexDigitsAndOneLineEnd) {
    struct Case {
        std::string text;
        bool ok;
    };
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

TEST(ContentKey, FileErrorsAreToldApart) {
    TempDir dir;
    pkgtest::WriteText(dir.File("good"), kHex + "\n");
    pkgtest::WriteText(dir.File("short"), kHex.substr(2));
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
                          {dir.path(), PpuKeyResult::ContentKeyUnreadable}};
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
        ScopedEnv key("PAVO_CONTENT_KEY_FILE", std::nullopt);
        PpuKeys keys;
        EXPECT_EQ(LoadPpuKeys(&keys), PpuKeyResult::ContentKeyNotSet);
    }
    {
        ScopedEnv key("PAVO_CONTENT_KEY_FILE", keyFile);
        ScopedEnv anchor("PAVO_TRUST_ANCHOR_FILE", std::nullopt);
        PpuKeys keys;
        ASSERT_EQ(LoadPpuKeys(&keys), PpuKeyResult::Ok);
        EXPECT_EQ(keys.trustAnchorPem, std::string(kEmbeddedTrustAnchor));
        EXPECT_TRUE(IsRsaPublicKeyPem(keys.trustAnchorPem)) << "the embedded anchor is usable";
        EXPECT_EQ(keys.contentKey[16], 0xFF);
    }
}

TEST(Keys, ProductionBuildIgnoresTheOverride) {
    if (kTrustAnchorOverrideAllowed) {
        GTEST_SKIP() << "this build honours PAVO_TRUST_ANCHOR_FILE";
    }
    ScopedEnv anchor("PAVO_TRUST_ANCHOR_FILE", "/nonexistent/anchor.pem");
    std::string pem;
    EXPECT_EQ(LoadTrustAnchor(&pem), PpuKeyResult::Ok);
    EXPECT_EQ(pem, std::string(kEmbeddedTrustAnchor));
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

    ScopedEnv anchor("PAVO_TRUST_ANCHOR_FILE", dir.File("anchor.pem"));
    {
        ScopedEnv key("PAVO_CONTENT_KEY_FILE", keyFile);
        UniquePpuPackage package(NewPpuPackage());
        PpuOpenResult result = PpuOpenResult::Ok;
        EXPECT_TRUE(OpenPpuPackage(dir.File("FW.ppu").c_str(), package.get(), &result))
            << PpuOpenResultText(result);
    }
    {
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

}  // namespace
