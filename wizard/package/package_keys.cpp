/*
 * Loads the two keys the package reader needs: a content key written as hexadecimal text in the
 * file named by PAVO_CONTENT_KEY_FILE, and a PEM RSA public trust anchor, built in or, where the
 * build allows it, read from PAVO_TRUST_ANCHOR_FILE. LoadPpuKeys reads the content key first and
 * stops at its first failure, so the trust anchor is read only after a good content key. Buffers
 * that held key bytes are wiped with OPENSSL_cleanse, and each failure maps to a PpuKeyResult that
 * PpuKeyResultText turns into a message for the user.
 */
#include "package_keys.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FileClose {
    // unique_ptr calls its deleter only for a non-null pointer, so fclose never receives null.
    void operator()(std::FILE* file) const { std::fclose(file); }
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads a whole small file; false when it cannot be read or exceeds `limit` bytes. Opened
// close-on-exec ("e"): a program started meanwhile must not inherit the key file.
bool ReadSmallFile(const char* path, size_t limit, std::string* content) {
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path, "rbe"));
    if (!file) {
        return false;
    }
    content->clear();
    char buffer[4096];
    size_t got = 0;
    bool fits = true;
    // Stops after the chunk that passes the limit, so on a false return `content` may hold up to
    // one buffer more than `limit`; ReadContentKeyFile uses that content to tell a too-long file
    // from an unreadable one.
    while (fits && (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        content->append(buffer, got);
        fits = content->size() <= limit;
    }
    OPENSSL_cleanse(buffer, sizeof buffer);  // it may have held the content key
    return fits && std::ferror(file.get()) == 0;
}

const char* Setting(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset.
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

}  // namespace

PpuKeys::~PpuKeys() {
    OPENSSL_cleanse(contentKey, sizeof contentKey);
}

const char* PpuKeyResultText(PpuKeyResult result) {
    switch (result) {
        case PpuKeyResult::Ok:
            return "The keys are ready.";
        case PpuKeyResult::ContentKeyNotSet:
            return "No content key is configured. Set PAVO_CONTENT_KEY_FILE to the file that "
                   "holds the package content key.";
        case PpuKeyResult::ContentKeyUnreadable:
            return "The content key file named by PAVO_CONTENT_KEY_FILE cannot be read. Check "
                   "that the file exists and that this user may read it.";
        case PpuKeyResult::ContentKeyMalformed:
            return "The content key file named by PAVO_CONTENT_KEY_FILE is malformed. It must "
                   "hold exactly 64 hexadecimal characters, optionally followed by a line end.";
        case PpuKeyResult::TrustAnchorUnreadable:
            return "The trust anchor file named by PAVO_TRUST_ANCHOR_FILE cannot be read. Check "
                   "the path, or unset the variable to use the built-in trust anchor.";
        case PpuKeyResult::TrustAnchorMalformed:
            return "The trust anchor is not a PEM RSA public key. Use the maker's public key "
                   "in PEM form (BEGIN PUBLIC KEY).";
    }
    return "Unknown key error.";
}

PpuKeyResult DecodeContentKey(const char* text, size_t length, uint8_t key[kPpuKeyLength]) {
    OPENSSL_cleanse(key, kPpuKeyLength);
    constexpr size_t kDigits = 2 * kPpuKeyLength;
    size_t digits = length;
    // Accepts the digits alone or followed by one LF or one CRLF; every other length is malformed.
    if (digits == kDigits + 1 && text[kDigits] == '\n') {
        digits = kDigits;
    } else if (digits == kDigits + 2 && text[kDigits] == '\r' && text[kDigits + 1] == '\n') {
        digits = kDigits;
    }
    if (digits != kDigits) {
        return PpuKeyResult::ContentKeyMalformed;
    }
    for (size_t i = 0; i < kPpuKeyLength; ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            // Wiped again so that no half-decoded key remains.
            OPENSSL_cleanse(key, kPpuKeyLength);
            return PpuKeyResult::ContentKeyMalformed;
        }
        // Two digits per byte, high digit first: "a3" gives 10 * 16 + 3 = 163.
        key[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return PpuKeyResult::Ok;
}

PpuKeyResult ReadContentKeyFile(const char* path, uint8_t key[kPpuKeyLength]) {
    OPENSSL_cleanse(key, kPpuKeyLength);
    std::string text;
    // A few bytes more than the longest valid file, so that an overlong one is malformed.
    const bool read = path != nullptr && ReadSmallFile(path, 2 * kPpuKeyLength + 2, &text);
    PpuKeyResult result = PpuKeyResult::ContentKeyUnreadable;
    if (read) {
        result = DecodeContentKey(text.data(), text.size(), key);
    } else if (path != nullptr && !text.empty()) {
        result = PpuKeyResult::ContentKeyMalformed;  // readable, but far too long
    }
    OPENSSL_cleanse(text.data(), text.size());
    return result;
}

PpuKeyResult LoadTrustAnchor(std::string* pem) {
    const char* overridePath = Setting("PAVO_TRUST_ANCHOR_FILE");
    // The override applies only when the build allows it and the variable is non-empty; otherwise
    // the embedded key is used even if the variable is set.
    if (kTrustAnchorOverrideAllowed && overridePath != nullptr) {
        constexpr size_t kPemLimit = 64 * 1024;
        if (!ReadSmallFile(overridePath, kPemLimit, pem)) {
            pem->clear();
            return PpuKeyResult::TrustAnchorUnreadable;
        }
    } else {
        pem->assign(kEmbeddedTrustAnchor);
    }
    // The file and the embedded key alike must pass the PEM RSA check.
    return IsRsaPublicKeyPem(*pem) ? PpuKeyResult::Ok : PpuKeyResult::TrustAnchorMalformed;
}

PpuKeyResult LoadPpuKeys(PpuKeys* keys) {
    const char* keyPath = Setting("PAVO_CONTENT_KEY_FILE");
    if (keyPath == nullptr) {
        return PpuKeyResult::ContentKeyNotSet;
    }
    // The key is decoded straight into keys->contentKey, which ~PpuKeys wipes.
    if (PpuKeyResult rc = ReadContentKeyFile(keyPath, keys->contentKey); rc != PpuKeyResult::Ok) {
        return rc;
    }
    return LoadTrustAnchor(&keys->trustAnchorPem);
}
