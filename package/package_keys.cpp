#include "package_keys.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "package_crypto.h"

namespace {

struct FileClose {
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

#if defined(_WIN32)
std::wstring wide_path(const char* path) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (length <= 1) {
        return {};
    }
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), length);
    wide.resize(static_cast<size_t>(length) - 1);
    return wide;
}

std::string utf8_text(const wchar_t* wide) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return {};
    }
    std::string text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), length, nullptr, nullptr);
    text.resize(static_cast<size_t>(length) - 1);
    return text;
}
#endif

// Paths are UTF-8 as everywhere in this system. The file is never inherited by a program
// started meanwhile: close-on-exec ("e") on Linux, not inheritable ("N") on Windows.
std::FILE* open_for_reading(const char* path) {
#if defined(_WIN32)
    const std::wstring wide = wide_path(path);
    return wide.empty() ? nullptr : _wfopen(wide.c_str(), L"rbN");
#else
    return std::fopen(path, "rbe");
#endif
}

// Reads a whole small file; false when it cannot be read or exceeds `limit` bytes.
bool ReadSmallFile(const char* path, size_t limit, std::string* content) {
    std::unique_ptr<std::FILE, FileClose> file(open_for_reading(path));
    if (!file) {
        return false;
    }
    content->clear();
    char buffer[4096];
    size_t got = 0;
    bool fits = true;
    while (fits && (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        content->append(buffer, got);
        fits = content->size() <= limit;
    }
    pavo::crypto::wipe(buffer, sizeof buffer);  // it may have held the content key
    return fits && std::ferror(file.get()) == 0;
}

// A setting from the environment, empty when unset. A program started set-user-ID or with
// other privileges than its caller's ignores these (secure_getenv): the caller must not
// choose the keys of a process that can do more than the caller can.
std::string setting(const char* name) {
#if defined(_WIN32)
    const std::wstring wide_name(name, name + std::strlen(name));
    const wchar_t* value = _wgetenv(wide_name.c_str());
    return value != nullptr ? utf8_text(value) : std::string();
#else
    const char* value = secure_getenv(name);
    return value != nullptr ? std::string(value) : std::string();
#endif
}

}  // namespace

PpuKeys::~PpuKeys() {
    pavo::crypto::wipe(contentKey, sizeof contentKey);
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
        case PpuKeyResult::CryptoFailed: {
            static thread_local char text[320];
            std::snprintf(text, sizeof text,
                          "The system's cryptography failed while it read the trust anchor "
                          "(%s). Try again; if it fails again, report this message.",
                          ppu_crypto_failure());
            return text;
        }
    }
    return "Unknown key error.";
}

PpuKeyResult DecodeContentKey(const char* text, size_t length, uint8_t key[kPpuKeyLength]) {
    pavo::crypto::wipe(key, kPpuKeyLength);
    constexpr size_t kDigits = 2 * kPpuKeyLength;
    size_t digits = length;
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
            pavo::crypto::wipe(key, kPpuKeyLength);
            return PpuKeyResult::ContentKeyMalformed;
        }
        key[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return PpuKeyResult::Ok;
}

PpuKeyResult ReadContentKeyFile(const char* path, uint8_t key[kPpuKeyLength]) {
    pavo::crypto::wipe(key, kPpuKeyLength);
    std::string text;
    // A few bytes more than the longest valid file, so that an overlong one is malformed.
    const bool read = path != nullptr && ReadSmallFile(path, 2 * kPpuKeyLength + 2, &text);
    PpuKeyResult result = PpuKeyResult::ContentKeyUnreadable;
    if (read) {
        result = DecodeContentKey(text.data(), text.size(), key);
    } else if (path != nullptr && !text.empty()) {
        result = PpuKeyResult::ContentKeyMalformed;  // readable, but far too long
    }
    pavo::crypto::wipe(text.data(), text.size());
    return result;
}

PpuKeyResult LoadTrustAnchor(std::string* pem) {
    const std::string override_path = setting("PAVO_TRUST_ANCHOR_FILE");
    if (kTrustAnchorOverrideAllowed && !override_path.empty()) {
        constexpr size_t kPemLimit = 64 * 1024;
        if (!ReadSmallFile(override_path.c_str(), kPemLimit, pem)) {
            pem->clear();
            return PpuKeyResult::TrustAnchorUnreadable;
        }
    } else {
        pem->assign(kEmbeddedTrustAnchor);
    }
    std::string failure;
    switch (pavo::crypto::read_rsa_public_key(pem->data(), pem->size(), nullptr, &failure)) {
        case pavo::crypto::KeyResult::rsa:
            return PpuKeyResult::Ok;
        case pavo::crypto::KeyResult::not_rsa_key:
            return PpuKeyResult::TrustAnchorMalformed;
        case pavo::crypto::KeyResult::failed:
            break;
    }
    note_ppu_crypto_failure(failure);
    return PpuKeyResult::CryptoFailed;
}

PpuKeyResult LoadPpuKeys(PpuKeys* keys) {
    const std::string key_path = setting("PAVO_CONTENT_KEY_FILE");
    if (key_path.empty()) {
        return PpuKeyResult::ContentKeyNotSet;
    }
    if (PpuKeyResult rc = ReadContentKeyFile(key_path.c_str(), keys->contentKey);
        rc != PpuKeyResult::Ok) {
        return rc;
    }
    return LoadTrustAnchor(&keys->trustAnchorPem);
}
