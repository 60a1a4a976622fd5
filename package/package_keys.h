// Where an open gets its keys. The content key: the file that PAVO_CONTENT_KEY_FILE names,
// else content.key in the user's folder ($XDG_CONFIG_HOME/velt-firmware-upgrade, by default
// ~/.config/velt-firmware-upgrade; %APPDATA%\VELT Firmware Upgrade on Windows), else in the
// system's folder (/etc/velt-firmware-upgrade; %ProgramData%\VELT Firmware Upgrade). The
// trust anchor: embedded at build time; where the build allows an override, the file that
// PAVO_TRUST_ANCHOR_FILE names or trust-anchor.pem in the same two folders replaces it. A
// key file must be a regular file, and on Linux one that no other user may change (nor, for
// the content key, read). The content key never appears in any message.
#pragma once

#include <string>
#include <vector>

#include "ppu_package.h"

enum class PpuKeyResult {
    Ok,
    ContentKeyNotSet,       // no content key file in any of the places it is looked for
    ContentKeyUnreadable,   // the key file cannot be read
    ContentKeyMalformed,    // not 64 hexadecimal characters with an optional line end
    TrustAnchorUnreadable,  // the override file cannot be read
    TrustAnchorMalformed,   // not a PEM RSA public key
    CryptoFailed,           // the cryptographic library failed reading the trust anchor
    ContentKeyNotAFile,     // a pipe, a device, a folder or a socket, not a regular file
    ContentKeyExposed,      // other users may read or change the key file
    TrustAnchorNotAFile,    // a pipe, a device, a folder or a socket, not a regular file
    TrustAnchorExposed,     // other users may change the trust anchor file
};

// What happened and what to do; never contains key material. The texts name the file the
// last key result on this thread was about (ContentKeyNotSet: every place looked in);
// CryptoFailed names the call that failed (ppu_crypto_failure).
const char* PpuKeyResultText(PpuKeyResult result);

// The names of the key files in the key folders.
inline constexpr char kPpuContentKeyFileName[] = "content.key";
inline constexpr char kPpuTrustAnchorFileName[] = "trust-anchor.pem";

// The system's key folder: /etc/velt-firmware-upgrade (%ProgramData%\VELT Firmware Upgrade).
std::string ppu_system_key_folder();
// The user's key folder, empty when neither XDG_CONFIG_HOME (absolute) nor HOME is set.
std::string ppu_user_key_folder();

// The files a key is looked for in, in order: the file the setting names when it is set
// (and then that one alone), else `file_name` in the user's and in `system_folder`.
std::vector<std::string> ppu_key_file_places(const char* setting_name, const char* file_name,
                                             const std::string& system_folder);

// Reads a content key file: exactly 64 hexadecimal characters, optionally followed by one
// line end ("\n" or "\r\n"), in a regular file that on Linux no other user may read or
// change. `key` is left zero on failure.
PpuKeyResult ReadContentKeyFile(const char* path, uint8_t key[kPpuKeyLength]);

// Decodes a key text held in memory by the same rule.
PpuKeyResult DecodeContentKey(const char* text, size_t length, uint8_t key[kPpuKeyLength]);

// The content key from the first of its places that holds a file (ppu_key_file_places).
// `system_folder` replaces the system's folder for the tests; programs use ppu_system_key_folder.
PpuKeyResult load_content_key(uint8_t key[kPpuKeyLength]);
PpuKeyResult load_content_key_from(uint8_t key[kPpuKeyLength], const std::string& system_folder);

// The trust anchor this program uses: where the build allows an override, the first of its
// places that holds a file; otherwise, and when none does, the embedded key. Settings are
// read with secure_getenv on Linux: a set-user-ID or privileged start ignores them.
PpuKeyResult LoadTrustAnchor(std::string* pem);
PpuKeyResult load_trust_anchor_from(std::string* pem, const std::string& system_folder);

// True when `pem` holds an RSA public key in SubjectPublicKeyInfo form.
bool IsRsaPublicKeyPem(const std::string& pem);

// Both keys from their places.
PpuKeyResult LoadPpuKeys(PpuKeys* keys);
PpuKeyResult load_ppu_keys_from(PpuKeys* keys, const std::string& system_folder);

// The embedded trust anchor (generated at build time).
extern const char kEmbeddedTrustAnchor[];
// Whether this build lets a file replace the embedded trust anchor.
extern const bool kTrustAnchorOverrideAllowed;
