// Where an open gets its keys: the content key from the file that PAVO_CONTENT_KEY_FILE
// names, the trust anchor embedded at build time or, where the build allows it, from the
// file that PAVO_TRUST_ANCHOR_FILE names. The content key never appears in any message.
#pragma once

#include <string>

#include "ppu_package.h"

enum class PpuKeyResult {
    Ok,
    ContentKeyNotSet,       // PAVO_CONTENT_KEY_FILE is not set or empty
    ContentKeyUnreadable,   // the key file cannot be read
    ContentKeyMalformed,    // not 64 hexadecimal characters with an optional line end
    TrustAnchorUnreadable,  // the override file cannot be read
    TrustAnchorMalformed,   // not a PEM RSA public key
    CryptoFailed,           // the cryptographic library failed reading the trust anchor
};

// What happened and what to do; never contains key material. The text of CryptoFailed
// names the call that failed (ppu_crypto_failure).
const char* PpuKeyResultText(PpuKeyResult result);

// Reads a content key file: exactly 64 hexadecimal characters, optionally followed by one
// line end ("\n" or "\r\n"). `key` is left zero on failure.
PpuKeyResult ReadContentKeyFile(const char* path, uint8_t key[kPpuKeyLength]);

// Decodes a key text held in memory by the same rule.
PpuKeyResult DecodeContentKey(const char* text, size_t length, uint8_t key[kPpuKeyLength]);

// The trust anchor this program uses: the override file when the build allows one and
// PAVO_TRUST_ANCHOR_FILE is set, otherwise the embedded key. Settings are read with
// secure_getenv on Linux: a set-user-ID or privileged start ignores them.
PpuKeyResult LoadTrustAnchor(std::string* pem);

// True when `pem` holds an RSA public key in SubjectPublicKeyInfo form.
bool IsRsaPublicKeyPem(const std::string& pem);

// Both keys from the settings.
PpuKeyResult LoadPpuKeys(PpuKeys* keys);

// The embedded trust anchor (generated at build time).
extern const char kEmbeddedTrustAnchor[];
// Whether this build honours PAVO_TRUST_ANCHOR_FILE.
extern const bool kTrustAnchorOverrideAllowed;
