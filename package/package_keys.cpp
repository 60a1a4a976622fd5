/*
 * Finds, reads and checks the two keys a package open needs. For each key, ppu_key_file_places
 * lists where to look: the file an environment setting names, alone, else the user's folder and
 * then the system's. read_small_file reads a candidate with a size cap and, outside Windows, a
 * mode check, and the loaders map its FileRead outcome to a PpuKeyResult. The content key is
 * decoded from hexadecimal into the caller's buffer, which is left zeroed when a read fails; the
 * trust anchor starts as the embedded PEM, may be replaced by a file, and is then checked to be an
 * RSA public key. Readers record their file in the thread-local g_key_file for PpuKeyResultText,
 * so ask for a result's text on the same thread before the next load.
 */
#include "package_keys.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "package_crypto.h"
#include "pavo/platform/files.h"
#include "pavo/platform/handles.h"
#include "pavo/win_errors.h"

namespace {

// Value of one hexadecimal digit in either case, so 'b' and 'B' both give 11; any other character
// gives -1, which DecodeContentKey treats as malformed.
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
// The first call, with -1 as length, measures the UTF-8 size including the terminating NUL; 0 (a
// failed conversion) and 1 (an empty string) both give an empty result. For L"ab" it returns 3,
// the second call fills three bytes and the resize drops the NUL.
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

// The file the last key result on this thread was about, or for a content key found nowhere
// the places it was looked for; the result texts name it.
thread_local std::string g_key_file;

// Chooses which permission bits read_small_file counts as exposing the file.
enum class KeyFile { content_key, trust_anchor };

// The outcomes of one read, which each key's loader maps to its own PpuKeyResult.
enum class FileRead { ok, missing, unreadable, not_a_file, exposed, too_long };

#if defined(_WIN32)
// Windows guards files with access lists, not mode bits: the key folders are the user's
// profile and ProgramData, whose inherited lists the administrator sets.
FileRead read_small_file(const char* path, KeyFile, size_t limit, std::string* content) {
    namespace platform = pavo::platform;
    platform::Handle opened = platform::kNoHandle;
    platform::FileKind kind = platform::FileKind::missing;
    if (const platform::Error error = platform::open_file_for_reading(path, opened, kind);
        error != 0) {
        // A failed open still reports the kind of path it found, so a folder is told apart from a
        // missing file.
        if (kind == platform::FileKind::folder || kind == platform::FileKind::other) {
            return FileRead::not_a_file;
        }
        return error == PAVO_ERROR_FILE_NOT_FOUND || error == PAVO_ERROR_PATH_NOT_FOUND
                   ? FileRead::missing
                   : FileRead::unreadable;
    }
    const platform::UniqueHandle file(opened);
    uint64_t size = 0;
    if (platform::get_file_size(file.get(), size) != 0) {
        return FileRead::unreadable;
    }
    // Checked before the buffer is sized, so an oversized file is never read into memory.
    if (size > limit) {
        return FileRead::too_long;
    }
    content->assign(static_cast<size_t>(size), '\0');
    uint32_t got = 0;
    if (platform::read_file_at(file.get(), 0, content->data(), static_cast<uint32_t>(size), got) !=
        0) {
        return FileRead::unreadable;
    }
    // The read may return fewer bytes than the size taken just before; the content is trimmed to
    // those actually read.
    content->resize(got);
    return FileRead::ok;
}
#else
// Closes the descriptor on each return from read_small_file; the -1 of a failed open is left
// alone.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Opened without waiting, so that a FIFO or a device is refused at once instead of blocking
// the program past Ctrl-C, and judged by the descriptor itself, so that nothing can be put
// in the file's place between the look and the read. Never inherited by a started program.
FileRead read_small_file(const char* path, KeyFile which, size_t limit, std::string* content) {
    const Descriptor file{::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) {
        // ENOTDIR, where a part of the path is a file, counts as missing like ENOENT, so an
        // unnamed place is passed over rather than refused.
        return errno == ENOENT || errno == ENOTDIR ? FileRead::missing : FileRead::unreadable;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        return FileRead::unreadable;
    }
    if (!S_ISREG(info.st_mode)) {
        return FileRead::not_a_file;
    }
    // As ssh does for private keys: a content key others may read is no secret any more, and
    // a key file (the public trust anchor too) that others may change is not the owner's.
    const mode_t loose = which == KeyFile::content_key ? S_IRWXG | S_IRWXO : S_IWGRP | S_IWOTH;
    if ((info.st_mode & loose) != 0) {
        return FileRead::exposed;
    }
    content->clear();
    char buffer[4096];
    bool fits = true;
    ssize_t got = 0;
    // Reads until end of file, retrying reads a signal interrupted, and stops once the text
    // exceeds limit, so at most limit plus one buffer is held; any other read error leaves got
    // negative.
    while (fits && (got = ::read(file.fd, buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        content->append(buffer, static_cast<size_t>(got));
        fits = content->size() <= limit;
    }
    pavo::crypto::wipe(buffer, sizeof buffer);  // it may have held the content key
    if (got < 0) {
        return FileRead::unreadable;
    }
    return fits ? FileRead::ok : FileRead::too_long;
}
#endif

// A setting from the environment, empty when unset. A program started set-user-ID or with
// other privileges than its caller's ignores these (secure_getenv): the caller must not
// choose the keys of a process that can do more than the caller can.
std::string setting(const char* name) {
#if defined(_WIN32)
    // Widens the name byte by byte, which suits the ASCII setting names passed in this file.
    const std::wstring wide_name(name, name + std::strlen(name));
    const wchar_t* value = _wgetenv(wide_name.c_str());
    return value != nullptr ? utf8_text(value) : std::string();
#else
    const char* value = secure_getenv(name);
    return value != nullptr ? std::string(value) : std::string();
#endif
}

}  // namespace

// Wipes the content key when the keys are destroyed, so its bytes do not outlive the object.
PpuKeys::~PpuKeys() {
    pavo::crypto::wipe(contentKey, sizeof contentKey);
}

const char* PpuKeyResultText(PpuKeyResult result) {
    // Holds the built message; the returned pointer stays valid until the next call on this
    // thread, while the fixed cases return string literals instead.
    static thread_local std::string text;
    const std::string& file = g_key_file;
    switch (result) {
        case PpuKeyResult::Ok:
            return "The keys are ready.";
        case PpuKeyResult::ContentKeyNotSet: {
            std::string places;
            // After a failed search g_key_file already holds the joined list; when it is empty the
            // places are worked out again from the current settings and the system folder.
            const std::vector<std::string> looked =
                file.empty() ? ppu_key_file_places("PAVO_CONTENT_KEY_FILE", kPpuContentKeyFileName,
                                                   ppu_system_key_folder())
                             : std::vector<std::string>{file};
            for (const std::string& place : looked) {
                places += (places.empty() ? "" : ", then ") + place;
            }
            text =
                "No content key was found. It is looked for in the file that "
                "PAVO_CONTENT_KEY_FILE names, else in " +
                places +
                ". Put the maker's content key (64 hexadecimal characters) into one of "
                "these files, readable only by its owner (chmod 600 FILE).";
            return text.c_str();
        }
        case PpuKeyResult::ContentKeyUnreadable:
            text = "The content key file " + file +
                   " cannot be read. Check that it exists and that this user may read it.";
            return text.c_str();
        case PpuKeyResult::ContentKeyMalformed:
            text = "The content key file " + file +
                   " is malformed. It must hold exactly 64 hexadecimal characters, optionally "
                   "followed by a line end.";
            return text.c_str();
        case PpuKeyResult::ContentKeyNotAFile:
            text = "The content key file " + file +
                   " is not a regular file (it is a pipe, a device, a folder or a socket). Put "
                   "the key into a regular file.";
            return text.c_str();
        case PpuKeyResult::ContentKeyExposed:
            text = "The content key file " + file +
                   " may be read or changed by other users, so it is not used. Make it private "
                   "to its owner: chmod 600 " +
                   file;
            return text.c_str();
        case PpuKeyResult::TrustAnchorUnreadable:
            text = "The trust anchor file " + file +
                   " cannot be read. Check that this user may read it, or remove it (unset "
                   "PAVO_TRUST_ANCHOR_FILE) to use the built-in trust anchor.";
            return text.c_str();
        case PpuKeyResult::TrustAnchorMalformed:
            // Names no file, because the PEM that failed the check may be the embedded one rather
            // than a file's.
            return "The trust anchor is not a PEM RSA public key. Use the maker's public key "
                   "in PEM form (BEGIN PUBLIC KEY).";
        case PpuKeyResult::TrustAnchorNotAFile:
            text = "The trust anchor file " + file +
                   " is not a regular file (it is a pipe, a device, a folder or a socket). Put "
                   "the maker's public key into a regular file.";
            return text.c_str();
        case PpuKeyResult::TrustAnchorExposed:
            text = "The trust anchor file " + file +
                   " may be changed by other users, so it is not used. Let only its owner "
                   "write it: chmod go-w " +
                   file;
            return text.c_str();
        case PpuKeyResult::CryptoFailed: {
            text = std::string(
                       "The system's cryptography failed while it read the trust "
                       "anchor (") +
                   ppu_crypto_failure() + "). Try again; if it fails again, report this message.";
            return text.c_str();
        }
    }
    // Reached only for a value outside the enumerators, such as an integer cast to PpuKeyResult.
    return "Unknown key error.";
}

std::string ppu_system_key_folder() {
#if defined(_WIN32)
    const std::string data = setting("ProgramData");
    // An unset ProgramData gives an empty folder, which ppu_key_file_places then leaves out.
    return data.empty() ? std::string() : data + "\\VELT Firmware Upgrade";
#else
    return "/etc/velt-firmware-upgrade";
#endif
}

std::string ppu_user_key_folder() {
#if defined(_WIN32)
    const std::string data = setting("APPDATA");
    return data.empty() ? std::string() : data + "\\VELT Firmware Upgrade";
#else
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG base directories say.
    const std::string config = setting("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME=cfg, being relative, is ignored, and HOME=/home/u then gives
    // /home/u/.config/velt-firmware-upgrade.
    if (!config.empty() && config[0] == '/') {
        return config + "/velt-firmware-upgrade";
    }
    const std::string home = setting("HOME");
    return home.empty() ? std::string() : home + "/.config/velt-firmware-upgrade";
#endif
}

std::vector<std::string> ppu_key_file_places(const char* setting_name, const char* file_name,
                                             const std::string& system_folder) {
    const std::string named = setting(setting_name);
    if (!named.empty()) {
        return {named};  // a file named on purpose is used or refused, never passed over
    }
#if defined(_WIN32)
    const char* separator = "\\";
#else
    const char* separator = "/";
#endif
    std::vector<std::string> places;
    // User folder first, then the system's, skipping empty ones; with HOME=/home/u and no settings
    // the content key places are /home/u/.config/velt-firmware-upgrade/content.key, then
    // /etc/velt-firmware-upgrade/content.key. The list may be empty.
    for (const std::string& folder : {ppu_user_key_folder(), system_folder}) {
        if (!folder.empty()) {
            places.push_back(folder + separator + file_name);
        }
    }
    return places;
}

PpuKeyResult DecodeContentKey(const char* text, size_t length, uint8_t key[kPpuKeyLength]) {
    // Zeroed first so that each malformed outcome leaves the key all zero.
    pavo::crypto::wipe(key, kPpuKeyLength);
    constexpr size_t kDigits = 2 * kPpuKeyLength;
    size_t digits = length;
    // Accepts 64 characters, 65 ending in a line feed, or 66 ending in carriage return and line
    // feed; the length test comes first, so text[kDigits] is read only when it exists.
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
        // Two digits make one byte, high digit first: "a7" gives 10 * 16 + 7 = 167.
        key[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return PpuKeyResult::Ok;
}

namespace {

// Reads the content key file at `path`; Missing (only from here) when there is none.
PpuKeyResult read_content_key_at(const char* path, uint8_t key[kPpuKeyLength], bool* missing) {
    pavo::crypto::wipe(key, kPpuKeyLength);
    *missing = false;
    // Recorded before the read so that the result text, whatever it is, names this path.
    g_key_file = path != nullptr ? path : "";
    std::string text;
    // A few bytes more than the longest valid file, so that an overlong one is malformed.
    const FileRead read =
        path != nullptr ? read_small_file(path, KeyFile::content_key, 2 * kPpuKeyLength + 2, &text)
                        : FileRead::missing;
    // The default covers unreadable and also missing, so a missing file reads as
    // ContentKeyUnreadable to a caller that ignores the missing flag.
    PpuKeyResult result = PpuKeyResult::ContentKeyUnreadable;
    switch (read) {
        case FileRead::ok:
            result = DecodeContentKey(text.data(), text.size(), key);
            break;
        case FileRead::missing:
            *missing = true;
            break;
        case FileRead::unreadable:
            break;
        case FileRead::not_a_file:
            result = PpuKeyResult::ContentKeyNotAFile;
            break;
        case FileRead::exposed:
            result = PpuKeyResult::ContentKeyExposed;
            break;
        case FileRead::too_long:
            result = PpuKeyResult::ContentKeyMalformed;  // readable, but far too long
            break;
    }
    // The text held the key's digits, so it is wiped on every path before the string is destroyed.
    pavo::crypto::wipe(text.data(), text.size());
    return result;
}

}  // namespace

// The missing flag is dropped: a missing path, or a null one, gives ContentKeyUnreadable.
PpuKeyResult ReadContentKeyFile(const char* path, uint8_t key[kPpuKeyLength]) {
    bool missing = false;
    return read_content_key_at(path, key, &missing);
}

PpuKeyResult load_content_key_from(uint8_t key[kPpuKeyLength], const std::string& system_folder) {
    const std::vector<std::string> places =
        ppu_key_file_places("PAVO_CONTENT_KEY_FILE", kPpuContentKeyFileName, system_folder);
    const bool named = !setting("PAVO_CONTENT_KEY_FILE").empty();
    // Only an unnamed missing file moves on to the next place; any other outcome, malformed or
    // exposed included, ends the search, so a bad user file never falls back to the system one.
    for (const std::string& place : places) {
        bool missing = false;
        const PpuKeyResult result = read_content_key_at(place.c_str(), key, &missing);
        if (!missing || named) {
            return result;  // a missing file that was named is unreadable, not absent
        }
    }
    // Every place was missing: the key is zeroed and g_key_file lists each place, as in "A, then
    // B", for the ContentKeyNotSet text.
    pavo::crypto::wipe(key, kPpuKeyLength);
    g_key_file.clear();
    for (const std::string& place : places) {
        g_key_file += (g_key_file.empty() ? "" : ", then ") + place;
    }
    return PpuKeyResult::ContentKeyNotSet;
}

PpuKeyResult load_content_key(uint8_t key[kPpuKeyLength]) {
    return load_content_key_from(key, ppu_system_key_folder());
}

PpuKeyResult load_trust_anchor_from(std::string* pem, const std::string& system_folder) {
    // The embedded PEM is the default, kept when overrides are off or no place holds a file.
    pem->assign(kEmbeddedTrustAnchor);
    // A build meant to trust only the maker's key looks at no file at all.
    if (kTrustAnchorOverrideAllowed) {
        const bool named = !setting("PAVO_TRUST_ANCHOR_FILE").empty();
        for (const std::string& place : ppu_key_file_places(
                 "PAVO_TRUST_ANCHOR_FILE", kPpuTrustAnchorFileName, system_folder)) {
            constexpr size_t kPemLimit = 64 * 1024;
            std::string text;
            // Recorded before the read so that the failure texts name this place.
            g_key_file = place;
            const FileRead read =
                read_small_file(place.c_str(), KeyFile::trust_anchor, kPemLimit, &text);
            if (read == FileRead::missing && !named) {
                continue;
            }
            // Any outcome but success or an unnamed missing file ends the search and clears pem;
            // too_long (over 64 KiB) and a missing named file both become TrustAnchorUnreadable.
            if (read != FileRead::ok) {
                pem->clear();
                return read == FileRead::not_a_file ? PpuKeyResult::TrustAnchorNotAFile
                       : read == FileRead::exposed  ? PpuKeyResult::TrustAnchorExposed
                                                    : PpuKeyResult::TrustAnchorUnreadable;
            }
            *pem = std::move(text);
            // The first file found wins; later places are not read.
            break;
        }
    }
    std::string failure;
    // Checks whichever PEM was chosen, embedded or read from a file; a failed check hands the
    // library's text to note_ppu_crypto_failure.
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

PpuKeyResult LoadTrustAnchor(std::string* pem) {
    return load_trust_anchor_from(pem, ppu_system_key_folder());
}

PpuKeyResult load_ppu_keys_from(PpuKeys* keys, const std::string& system_folder) {
    // The content key comes first; when it fails, the trust anchor is not read and trustAnchorPem
    // is left as it was.
    if (PpuKeyResult rc = load_content_key_from(keys->contentKey, system_folder);
        rc != PpuKeyResult::Ok) {
        return rc;
    }
    return load_trust_anchor_from(&keys->trustAnchorPem, system_folder);
}

PpuKeyResult LoadPpuKeys(PpuKeys* keys) {
    return load_ppu_keys_from(keys, ppu_system_key_folder());
}
