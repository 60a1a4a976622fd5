// The package's crypto seam against known answers, in the Linux build (OpenSSL) and the
// Windows build (CNG under Wine) alike: the same cases, the same verdicts. The cipher texts
// were made with `openssl enc -aes-256-cbc -K 0001…1f -iv a0a1…af`.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "package_crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace crypto = pavo::crypto;

Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string Hex(const uint8_t* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 15];
    }
    return hex;
}

const Bytes kKey = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kIv = FromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
// "Firmware block!" (15 bytes) and one byte of padding: one block.
const std::string kOneBlockPlain = "Firmware block!";
const Bytes kOneBlock = FromHex("90b93cd9acf468e466887a4fe5b2cddb");
// The fox sentence (43 bytes) and five bytes of padding: three blocks.
const std::string kFox = "The quick brown fox jumps over the lazy dog";
const Bytes kFoxCipher = FromHex(
    "64bac78bf92341822f9cb229d5199006d90c3bab4f7eaa663a51e8c75086e82cabdf122926fa3b24d4f3c9bafa5"
    "236b6");

TEST(CryptoSeam, HashesGiveTheStandardDigests) {
    struct Case {
        std::string input;
        std::string sha256;
        std::string sha512;
    };
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c2"
         "3a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d"
         "2877eec2f63b931bd47417a81a538327af927da3e"},
    };
    for (const Case& c : cases) {
        uint8_t digest256[crypto::kSha256Length];
        uint8_t digest512[crypto::kSha512Length];
        std::string failure;
        ASSERT_TRUE(crypto::sha256(c.input.data(), c.input.size(), digest256, &failure)) << failure;
        ASSERT_TRUE(crypto::sha512(c.input.data(), c.input.size(), digest512, &failure)) << failure;
        EXPECT_EQ(Hex(digest256, sizeof digest256), c.sha256) << '"' << c.input << '"';
        EXPECT_EQ(Hex(digest512, sizeof digest512), c.sha512) << '"' << c.input << '"';
    }
}

struct Decrypted {
    crypto::DecryptResult result;
    size_t plainLength;
    Bytes data;  // the whole buffer after the call
};

Decrypted Decrypt(Bytes data, const Bytes& iv = kIv) {
    Decrypted out{};
    std::string failure;
    out.result = crypto::aes256_cbc_decrypt_in_place(data.data(), data.size(), kKey.data(),
                                                     iv.data(), &out.plainLength, &failure);
    EXPECT_NE(out.result, crypto::DecryptResult::failed) << failure;
    out.data = std::move(data);
    return out;
}

TEST(CryptoSeam, DecryptsInPlaceAndCutsThePadding) {
    const Decrypted one = Decrypt(kOneBlock);
    EXPECT_EQ(one.result, crypto::DecryptResult::ok);
    ASSERT_EQ(one.plainLength, kOneBlockPlain.size());
    EXPECT_EQ(Bytes(one.data.begin(), one.data.begin() + 15), Text(kOneBlockPlain));

    const Decrypted fox = Decrypt(kFoxCipher);
    EXPECT_EQ(fox.result, crypto::DecryptResult::ok);
    ASSERT_EQ(fox.plainLength, kFox.size());
    EXPECT_EQ(Bytes(fox.data.begin(), fox.data.begin() + 43), Text(kFox));
}

// The final block of a one-block cipher text decrypts to D(C) xor IV: changing the vector
// sets that block to any plain text, so each padding rule is tried on its own.
TEST(CryptoSeam, ChecksEveryPaddingByteOfTheFinalBlock) {
    Bytes known = Text(kOneBlockPlain);
    known.push_back(0x01);
    struct Case {
        const char* what;
        Bytes finalBlock;  // the plain text the final block is made to decrypt to
        bool ok;
        size_t plainLength;
    };
    auto with_tail = [](Bytes tail) {
        Bytes block(16 - tail.size(), 'x');
        block.insert(block.end(), tail.begin(), tail.end());
        return block;
    };
    const std::vector<Case> cases = {
        {"one byte of padding", with_tail({0x01}), true, 15},
        {"two bytes", with_tail({0x02, 0x02}), true, 14},
        {"fifteen bytes", with_tail(Bytes(15, 0x0F)), true, 1},
        {"a whole block of padding", Bytes(16, 0x10), true, 0},
        {"padding length 0", with_tail({0x00}), false, 0},
        {"padding length 17", with_tail({0x11}), false, 0},
        {"padding length 0xFF", with_tail({0xFF}), false, 0},
        {"two bytes that differ", with_tail({0x03, 0x02}), false, 0},
        {"a padding byte inside that differs", with_tail({0x04, 0x04, 0x05, 0x04}), false, 0},
        {"sixteen bytes, the first one not 0x10",
         with_tail({0x11, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                    0x10, 0x10, 0x10}),
         false, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.finalBlock.size(), 16u) << c.what;
        Bytes iv = kIv;
        for (size_t i = 0; i < 16; ++i) {
            iv[i] = static_cast<uint8_t>(iv[i] ^ known[i] ^ c.finalBlock[i]);
        }
        const Decrypted got = Decrypt(kOneBlock, iv);
        EXPECT_EQ(got.result, c.ok ? crypto::DecryptResult::ok : crypto::DecryptResult::bad_padding)
            << c.what;
        EXPECT_EQ(got.plainLength, c.plainLength) << c.what;
        if (c.ok) {
            EXPECT_EQ(Bytes(got.data.begin(), got.data.begin() + static_cast<long>(c.plainLength)),
                      Bytes(c.finalBlock.begin(),
                            c.finalBlock.begin() + static_cast<long>(c.plainLength)))
                << c.what;
        } else {
            EXPECT_EQ(got.data, kOneBlock) << c.what << ": a refused final block stays cipher text";
        }
    }
}

TEST(CryptoSeam, KeepsTheBlocksBeforeABadFinalBlock) {
    // A byte changed in the second cipher block changes the same byte of the final plain block
    // (and garbles the second one): the padding breaks, the first block stays as it was.
    Bytes broken = kFoxCipher;
    broken[47 - 16] ^= 0x07;  // the last plain byte becomes 0x05 ^ 0x07 = 0x02: bad padding
    const Decrypted got = Decrypt(broken);
    EXPECT_EQ(got.result, crypto::DecryptResult::bad_padding);
    ASSERT_EQ(got.plainLength, 32u);
    EXPECT_EQ(Bytes(got.data.begin(), got.data.begin() + 16), Text(kFox.substr(0, 16)));
    EXPECT_EQ(Bytes(got.data.begin() + 32, got.data.end()),
              Bytes(kFoxCipher.begin() + 32, kFoxCipher.end()))
        << "the final block's plain text is never written";
}

TEST(CryptoSeam, LengthsThatAreNoWholeNumberOfBlocks) {
    struct Case {
        size_t length;
        size_t plainLength;  // every whole block is decrypted, none is taken as final
    };
    const Case cases[] = {{0, 0}, {15, 0}, {17, 16}, {40, 32}, {47, 32}};
    for (const Case& c : cases) {
        const Bytes cut(kFoxCipher.begin(), kFoxCipher.begin() + static_cast<long>(c.length));
        const Decrypted got = Decrypt(cut);
        EXPECT_EQ(got.result, crypto::DecryptResult::bad_padding) << c.length;
        ASSERT_EQ(got.plainLength, c.plainLength) << c.length;
        EXPECT_EQ(Bytes(got.data.begin(), got.data.begin() + static_cast<long>(c.plainLength)),
                  Text(kFox.substr(0, c.plainLength)))
            << c.length;
    }
}

TEST(CryptoSeam, TextsThatAreNoRsaPublicKey) {
    const std::string cases[] = {
        "",
        "not a key\n",
        "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
        "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n",
    };
    for (const std::string& text : cases) {
        std::string failure;
        unsigned bits = 99;
        EXPECT_EQ(crypto::read_rsa_public_key(text.data(), text.size(), &bits, &failure),
                  crypto::KeyResult::not_rsa_key)
            << text << failure;
        EXPECT_EQ(bits, 99u);
        const uint8_t data[1] = {1};
        const uint8_t signature[512] = {};
        EXPECT_EQ(crypto::verify_rsa_pkcs1_sha512(data, 1, signature, sizeof signature, text.data(),
                                                  text.size(), &failure),
                  crypto::VerifyResult::invalid)
            << text << failure;
    }
}

TEST(CryptoSeam, WipeZeroesEveryByte) {
    Bytes secret(100, 0x5A);
    crypto::wipe(secret.data(), secret.size());
    EXPECT_EQ(secret, Bytes(100, 0));
}

}  // namespace
