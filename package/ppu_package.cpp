// Opening a package: the whole file is read once into memory and its signature checked
// before any of its bytes reach the tar or JSON code; members are then decrypted in place
// inside that same verified buffer, so a file changed on disk after the check cannot slip in
// and an open costs the file's size once, not twice.
#include "ppu_package.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "package_crypto.h"
#include "package_keys.h"
#include "pavo/json_member.h"
#include "pavo/platform/files.h"
#include "pavo/platform/handles.h"
#include "pavo/text_case.h"

namespace {

// Deleter for the file buffer, which ReadWholeFile gets from std::malloc, so the unique_ptr
// releases it with std::free and not delete.
struct FreeBytes {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
};

// Offsets into a member's 512-byte tar header: the name starts the block, and the size is a
// 12-byte octal field at byte 124.
constexpr size_t kNameOffset = 0;
constexpr size_t kSizeOffset = 124;
constexpr size_t kSizeLength = 12;
// One AES block of slack, kept off the largest member length so that a member plus one block still
// fits a signed 32-bit length.
constexpr size_t kCipherBlock = pavo::crypto::kAesBlockLength;

// What the cryptographic library said when it last failed on this thread, for the texts of
// PpuOpenResult::CryptoFailed and PpuKeyResult::CryptoFailed: the result codes stay plain
// values that callers copy and compare.
thread_local char g_crypto_failure[160];
// The composed CryptoFailed message that PpuOpenResultText returns. It is rewritten on each such
// call, so the pointer stays good only until the next call on the same thread.
thread_local char g_crypto_failure_text[480];

// Every reader takes a `result` that may be null, so each store of a reason goes through here.
void SetResult(PpuOpenResult* result, PpuOpenResult value) {
    if (result != nullptr) {
        *result = value;
    }
}

// Gives a NUL-terminated heap copy of a JSON string. It returns null both for a value that is
// absent or not a string and for a failed allocation, so callers check the value's type to tell
// the two apart.
char* CopyString(const json_value* value) {
    if (value == nullptr || value->type != json_string) {
        return nullptr;
    }
    auto* copy = static_cast<char*>(std::malloc(value->u.string.length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, value->u.string.ptr, value->u.string.length);
        copy[value->u.string.length] = '\0';
    }
    return copy;
}

// Compares by length and then by bytes, so a JSON string with an embedded NUL never equals a
// shorter C string that is its prefix.
bool JsonStringEquals(const json_value* value, const char* text) {
    return value != nullptr && value->type == json_string &&
           value->u.string.length == std::strlen(text) &&
           std::memcmp(value->u.string.ptr, text, value->u.string.length) == 0;
}

// The strings may be null (std::free accepts that), so an entry left half built by MakeFileEntry
// can be released here.
void FreeFileEntry(PpuFileEntry* entry) {
    if (entry == nullptr) {
        return;
    }
    std::free(entry->subject);
    std::free(entry->fileName);
    std::free(entry->type);
    std::free(entry);
}

// The member's data lies inside the package's buffer and goes with it.
void FreeMember(PpuMember* member) {
    if (member == nullptr) {
        return;
    }
    FreeFileEntry(member->entry);
    std::free(member);
}

// Clears data and size after wiping, so a later wipe_ppu_plain_text or FreePpuPackage does not
// touch the same bytes again, nor bytes in a buffer already freed.
void wipe_member_data(PpuMember* member) {
    if (member != nullptr && member->data != nullptr) {
        pavo::crypto::wipe(member->data, member->size);
        member->data = nullptr;
        member->size = 0;
    }
}

// A member left out of the package: its plain text must not stay behind in the buffer.
void drop_member(PpuMember* member) {
    wipe_member_data(member);
    FreeMember(member);
}

// The header's size field: octal digits after leading blanks, up to the first other byte.
uint64_t ReadOctalSize(const uint8_t* field) {
    // Example: the field "   0001750" skips three blanks and reads 1750 octal = 1×512 + 7×64 + 5×8
    // = 1000. The first byte that is not an octal digit, such as NUL or a blank, ends the number.
    size_t i = 0;
    while (i < kSizeLength && field[i] == ' ') {
        ++i;
    }
    uint64_t size = 0;
    for (; i < kSizeLength && field[i] >= '0' && field[i] <= '7'; ++i) {
        size = size * 8 + static_cast<uint64_t>(field[i] - '0');
    }
    return size;
}

// Archive members may carry ".enc" (any letter case) after the name the catalog gives.
void CutEncSuffix(char* name) {
    // Only the text after the last dot is tested: "fw.bin.ENC" becomes "fw.bin", while
    // "fw.enc.bin" and "fw.bin" stay as they are.
    char* dot = std::strrchr(name, '.');
    if (dot != nullptr && pavo::same_text(dot, ".enc")) {
        *dot = '\0';
    }
}

// The first file-list element whose "File name" is exactly `name`.
const json_value* FindFileListElement(const json_value* list, const char* name) {
    // Elements that are not objects are skipped. When two elements name the same file, the earlier
    // one wins, and a later duplicate can never be chosen.
    for (unsigned i = 0; i < list->u.array.length; ++i) {
        const json_value* element = list->u.array.values[i];
        if (element->type != json_object) {
            continue;
        }
        for (unsigned j = 0; j < element->u.object.length; ++j) {
            const json_object_entry& member = element->u.object.values[j];
            if (pavo::json_name(member) == "File name" && JsonStringEquals(member.value, name)) {
                return element;
            }
        }
    }
    return nullptr;
}

// Copies the element's three strings into a zero-filled entry that the member owns. "Subject" and
// "Type" may be absent, and then they stay null.
PpuFileEntry* MakeFileEntry(const json_value* element) {
    auto* entry = static_cast<PpuFileEntry*>(std::calloc(1, sizeof(PpuFileEntry)));
    if (entry == nullptr) {
        return nullptr;
    }
    const json_value* subject = pavo::json_member(element, "Subject");
    const json_value* type = pavo::json_member(element, "Type");
    entry->fileName = CopyString(pavo::json_member(element, "File name"));
    entry->subject = CopyString(subject);
    entry->type = CopyString(type);
    // A null fileName here can only mean a failed copy, because FindFileListElement chose this
    // element for a string "File name". A null subject or type counts as a failure only when the
    // element does hold that key as a string.
    if (entry->fileName == nullptr ||
        (subject != nullptr && subject->type == json_string && entry->subject == nullptr) ||
        (type != nullptr && type->type == json_string && entry->type == nullptr)) {
        FreeFileEntry(entry);
        return nullptr;
    }
    return entry;
}

// Pretreatment images go first (the last one read leads), then bootloaders (likewise),
// then firmware in reading order. Returns kPpuUnknownType for a member it does not link;
// the caller still owns that member then.
int LinkByType(PpuPackage* package, PpuMember* member) {
    // A type of null, that is an element without a string "Type", is handled like any other
    // unknown type.
    const char* type = member->entry->type;
    if (type == nullptr) {
        return kPpuUnknownType;
    }
    const bool pretreatment = std::strcmp(type, "Pretreatment") == 0;
    const bool bootloader = std::strcmp(type, "Bootloader") == 0;
    const bool firmware = std::strcmp(type, "Firmware") == 0;
    if (!pretreatment && !bootloader && !firmware) {
        return kPpuUnknownType;
    }
    auto* node = static_cast<PpuFileNode*>(std::calloc(1, sizeof(PpuFileNode)));
    if (node == nullptr) {
        return kPpuOutOfMemory;
    }
    node->member = member;
    // Example: members read as P1, B1, F1, P2, B2 give the list P2, P1, B2, B1, F1. A pretreatment
    // image is put at the head, a bootloader just after the pretreatment run, and firmware at the
    // tail.
    PpuFileNode** link = &package->files;
    if (bootloader) {
        while (*link != nullptr &&
               std::strcmp(PpuMemberType((*link)->member), "Pretreatment") == 0) {
            link = &(*link)->next;
        }
    } else if (firmware) {
        while (*link != nullptr) {
            link = &(*link)->next;
        }
    }
    node->next = *link;
    *link = node;
    return kPpuOk;
}

// One "File list": a member read from the archive per element, in archive order.
int ReadFileList(const PpuSource* file, PpuPackage* package, const json_value* list, size_t* offset,
                 bool* hasFirmware, bool* refused, PpuOpenResult* result) {
    // A "File list" that is not an array reads no members, and the key is otherwise ignored.
    if (list->type != json_array) {
        return kPpuOk;
    }
    // Each element costs the next archive member, which is matched to an element by its name, not
    // by its index. A list of n elements therefore reads exactly n members from *offset on.
    for (unsigned i = 0; i < list->u.array.length; ++i) {
        auto* member = static_cast<PpuMember*>(std::calloc(1, sizeof(PpuMember)));
        if (member == nullptr) {
            SetResult(result, PpuOpenResult::OutOfMemory);
            return kPpuOutOfMemory;
        }
        // drop_member wipes whatever plain text the member got before its read failed. On a
        // failure the result has already been set by ReadPpuMember.
        if (int rc = ReadPpuMember(file, PPU_KIND_FILE, member, offset, result); rc != kPpuOk) {
            drop_member(member);
            return rc;
        }
        // The ".enc" suffix is cut before the lookup, so "fw.bin.enc" in the archive matches the
        // catalog's "fw.bin".
        CutEncSuffix(member->name);
        const json_value* element = FindFileListElement(list, member->name);
        // Setting `refused` with a return of 0 makes ReadPpuContents stop the pass and keep this
        // reason, so the open fails.
        if (element == nullptr) {
            drop_member(member);
            SetResult(result, PpuOpenResult::MemberUnnamed);
            *refused = true;
            return kPpuOk;
        }
        member->entry = MakeFileEntry(element);
        if (member->entry == nullptr) {
            drop_member(member);
            SetResult(result, PpuOpenResult::OutOfMemory);
            *refused = true;
            return kPpuOk;
        }
        // A member of an unknown type, or one whose node cannot be had, is left out and
        // reading goes on.
        if (LinkByType(package, member) != kPpuOk) {
            drop_member(member);
            continue;
        }
        // This is safe because LinkByType succeeded, which proves that the type is non-null and
        // one of its three names.
        if (std::strcmp(member->entry->type, "Firmware") == 0) {
            *hasFirmware = true;
        }
    }
    return kPpuOk;
}

// Reads the whole file into one private buffer. The open does not block, so that a FIFO or a
// device is refused at once instead of waiting for a writer; only a regular file of a size a
// package can have is read.
PpuOpenResult ReadWholeFile(const char* path, std::unique_ptr<uint8_t, FreeBytes>* bytes,
                            size_t* size) {
    namespace platform = pavo::platform;
    // The file kind is read back only when the open fails, to tell a path that is not a regular
    // file from one that cannot be opened at all.
    platform::Handle opened = platform::kNoHandle;
    platform::FileKind kind = platform::FileKind::missing;
    if (platform::open_file_for_reading(path, opened, kind) != 0) {
        // A folder keeps the answer it always had: it cannot be opened as a package.
        return kind == platform::FileKind::other ? PpuOpenResult::NotAFile
                                                 : PpuOpenResult::CannotOpen;
    }
    // The handle is closed on every return below, the early failures included.
    const platform::UniqueHandle file(opened);
    uint64_t length = 0;
    if (platform::get_file_size(file.get(), length) != 0) {
        return PpuOpenResult::CannotOpen;
    }
    // A file of 512 bytes or less leaves no archive before the signature. Because of this check,
    // the caller's size − kPpuSignatureLength is always at least 1.
    if (length <= kPpuSignatureLength) {
        return PpuOpenResult::TooShort;
    }
    if (length > kPpuMaxFileSize) {
        return PpuOpenResult::TooLarge;
    }
    // Both casts are exact, since the length has just been bounded by kPpuMaxFileSize (256 MiB),
    // which fits size_t and uint32_t.
    bytes->reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length))));
    if (!*bytes) {
        return PpuOpenResult::OutOfMemory;
    }
    uint32_t got = 0;
    // A short count means that the file shrank after its size was taken. The buffer is then
    // refused instead of being read with a tail that was never filled.
    if (platform::read_file_at(file.get(), 0, bytes->get(), static_cast<uint32_t>(length), got) !=
            0 ||
        got != length) {
        return PpuOpenResult::CannotOpen;  // an error, or the file shrank while we read
    }
    *size = static_cast<size_t>(length);
    return PpuOpenResult::Ok;
}

}  // namespace

// Each code gives a fixed text, except CryptoFailed, which is composed into the thread-local
// buffer along with the last noted library failure.
const char* PpuOpenResultText(PpuOpenResult result) {
    switch (result) {
        case PpuOpenResult::Ok:
            return "The package opened and its signature verified.";
        case PpuOpenResult::NoPath:
            return "No package file was given. Choose a .ppu file.";
        case PpuOpenResult::PathIsDirectory:
            return "The path names a folder, not a package file. Choose a .ppu file.";
        case PpuOpenResult::CannotOpen:
            return "The package file cannot be opened or read. Check that it exists and that "
                   "you may read it.";
        case PpuOpenResult::NotAFile:
            return "The path does not name a regular file (it is a pipe, a device or the "
                   "like). Choose a .ppu file.";
        case PpuOpenResult::TooShort:
            return "The file is too short to be a package (512 bytes or less). Choose a "
                   "complete .ppu file.";
        case PpuOpenResult::TooLarge:
            return "The file is too large to be a package (more than 256 MiB). Choose a .ppu "
                   "file from the maker.";
        case PpuOpenResult::KeysUnavailable:
            return "The keys needed to open packages are not available. Check "
                   "PAVO_CONTENT_KEY_FILE and the trust anchor.";
        case PpuOpenResult::BadSignature:
            return "The package signature does not verify: the file was changed, damaged, or "
                   "not signed by the maker. Obtain the package again from the maker.";
        case PpuOpenResult::CatalogUnreadable:
            return "The package catalog cannot be read. Obtain the package again.";
        case PpuOpenResult::CatalogInvalid:
            return "The package catalog does not parse. The package was built for another "
                   "file name or with another content key: keep the name it was delivered "
                   "with and check PAVO_CONTENT_KEY_FILE.";
        case PpuOpenResult::MemberUnreadable:
            return "A member listed in the catalog is missing or cut short. Obtain the "
                   "package again.";
        case PpuOpenResult::MemberEmpty:
            return "The package holds a member of size 0. Obtain the package again.";
        case PpuOpenResult::MemberTooLarge:
            return "A member's size runs past the end of the file. Obtain the package again.";
        case PpuOpenResult::MemberUnnamed:
            return "The package holds a member that its catalog does not list. Obtain the "
                   "package again.";
        case PpuOpenResult::NoFirmware:
            return "The package holds no firmware image. Choose a package with firmware.";
        case PpuOpenResult::OutOfMemory:
            return "There is not enough memory to open the package. Close other programs and "
                   "try again.";
        case PpuOpenResult::CryptoFailed:
            std::snprintf(g_crypto_failure_text, sizeof g_crypto_failure_text,
                          "The system's cryptography failed while the package was opened "
                          "(%s), so it was not opened. Try again; if it fails again, report "
                          "this message.",
                          ppu_crypto_failure());
            return g_crypto_failure_text;
    }
    // Reached only by a value outside the enumeration, since every named value returns from the
    // switch.
    return "The package cannot be opened.";
}

PpuPackage* NewPpuPackage() {
    // Zero-filled, so that FreePpuPackage and wipe_ppu_plain_text can release a record that the
    // reading pass filled only in part.
    return static_cast<PpuPackage*>(std::calloc(1, sizeof(PpuPackage)));
}

const char* PpuBaseName(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return nullptr;
    }
    // Windows file names never hold either separator, so splitting at both keeps the
    // name a package was built for, on this system and on the maker's.
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    // Example: "C:\pkgs\a.ppu" and "pkgs/a.ppu" both give "a.ppu", while "pkgs/" gives null. The
    // result points into `path`, and no copy is made.
    return base[0] == '\0' ? nullptr : base;
}

bool ComputePpuIv(const char* baseName, uint8_t iv[kPpuIvLength]) {
    std::string failure;
    return compute_ppu_iv(baseName, iv, &failure);
}

// The IV is the first 16 of the 32 SHA-256 bytes of the base name. A package that is renamed
// therefore decrypts with another IV, and its catalog fails to parse.
bool compute_ppu_iv(const char* base_name, uint8_t iv[kPpuIvLength], std::string* failure) {
    uint8_t digest[pavo::crypto::kSha256Length];
    if (base_name == nullptr ||
        !pavo::crypto::sha256(base_name, std::strlen(base_name), digest, failure)) {
        return false;
    }
    std::memcpy(iv, digest, kPpuIvLength);
    return true;
}

// When the buffers differ, the cipher text is first copied into `output` and then decrypted there.
// The caller's `output` needs the slack the header states.
size_t DecryptPpuMember(const uint8_t* cipherText, size_t length, const uint8_t* key,
                        const uint8_t* iv, uint8_t* output) {
    if (output != cipherText) {
        std::memmove(output, cipherText, length);
    }
    size_t plain_length = 0;
    std::string failure;
    if (pavo::crypto::aes256_cbc_decrypt_in_place(output, length, key, iv, &plain_length,
                                                  &failure) ==
        pavo::crypto::DecryptResult::failed) {
        // On a library failure, every byte of `output` is wiped and 0 is returned, and the reason
        // is kept for ppu_crypto_failure.
        pavo::crypto::wipe(output, length);
        note_ppu_crypto_failure(failure);
        return 0;
    }
    return plain_length;
}

void note_ppu_crypto_failure(const std::string& what) {
    // Longer texts are cut to 159 characters, so the buffer always ends in a NUL.
    std::snprintf(g_crypto_failure, sizeof g_crypto_failure, "%s", what.c_str());
}

const char* ppu_crypto_failure() {
    // The buffer starts zeroed on each thread, so "no detail" is returned until a failure has been
    // noted there.
    return g_crypto_failure[0] != '\0' ? g_crypto_failure : "no detail";
}

int ReadPpuMember(const PpuSource* file, int32_t kind, PpuMember* member, size_t* offset,
                  PpuOpenResult* result) {
    // The first test is done before the subtraction, so that an *offset already past the end
    // (SIZE_MAX after an earlier member) cannot wrap around to a large remainder.
    if (*offset > file->size || file->size - *offset < kPpuBlockLength) {
        SetResult(result, PpuOpenResult::MemberUnreadable);
        return kPpuReadFailed;
    }
    const uint8_t* header = file->bytes + *offset;
    *offset += kPpuBlockLength;
    // The name field is copied whole and then terminated, so a name that fills the field still
    // ends in a NUL.
    std::memcpy(member->name, header + kNameOffset, PPU_MEMBER_NAME_LENGTH);
    member->name[PPU_MEMBER_NAME_LENGTH] = '\0';
    member->kind = kind;

    const uint64_t size = ReadOctalSize(header + kSizeOffset);
    // The size is also 0 when its field holds no octal digits. Only an all-zero block is read as
    // the end of the archive; any other block of size 0 counts as an empty member.
    if (size == 0) {
        // An all-zero block is the end of the archive: the member is missing, not empty.
        const bool endOfArchive =
            std::all_of(header, header + kPpuBlockLength, [](uint8_t byte) { return byte == 0; });
        SetResult(result,
                  endOfArchive ? PpuOpenResult::MemberUnreadable : PpuOpenResult::MemberEmpty);
        return kPpuReadFailed;
    }
    // The library reads the size as a signed 32-bit length.
    if (size > file->size - *offset || size > INT32_MAX - kCipherBlock) {
        SetResult(result, PpuOpenResult::MemberTooLarge);
        return kPpuReadFailed;
    }
    const auto length = static_cast<size_t>(size);
    // The cipher text is overwritten by its plain text inside the verified buffer, and no separate
    // copy is made.
    uint8_t* data = file->bytes + *offset;
    size_t plain_length = 0;
    std::string failure;
    if (pavo::crypto::aes256_cbc_decrypt_in_place(data, length, file->key, file->iv, &plain_length,
                                                  &failure) ==
        pavo::crypto::DecryptResult::failed) {
        // Whatever the library got to decrypt before it failed belongs to no member: wiped.
        pavo::crypto::wipe(data, length);
        note_ppu_crypto_failure(failure);
        SetResult(result, PpuOpenResult::CryptoFailed);
        return kPpuReadFailed;
    }
    // A padding that does not check out keeps the blocks before it; the signature has
    // judged the file already.
    member->data = data;
    member->size = static_cast<uint32_t>(plain_length);
    // The data is padded to whole tar blocks: a length of 1000 moves *offset by 1024. An
    // overflowing sum is clamped to SIZE_MAX, which makes the next read fail its bounds check.
    const size_t padded = (length + kPpuBlockLength - 1) / kPpuBlockLength * kPpuBlockLength;
    *offset = padded > SIZE_MAX - *offset ? SIZE_MAX : *offset + padded;
    return kPpuOk;
}

// Reads the catalog from offset 0, then consumes members through each "File list" key in the order
// the document gives. Last, it takes the trailing 512 bytes as the signature.
int ReadPpuContents(const PpuSource* file, PpuPackage* package, size_t* signedLength,
                    PpuOpenResult* result) {
    *signedLength = 0;
    SetResult(result, PpuOpenResult::Ok);
    size_t offset = 0;

    package->catalogMember = static_cast<PpuMember*>(std::calloc(1, sizeof(PpuMember)));
    if (package->catalogMember == nullptr) {
        SetResult(result, PpuOpenResult::OutOfMemory);
        return kPpuOutOfMemory;
    }
    if (int rc = ReadPpuMember(file, PPU_KIND_CATALOG, package->catalogMember, &offset, result);
        rc != kPpuOk) {
        // The same reader code serves every member, so a missing header for the first member is
        // reported with the catalog's own reason.
        if (result != nullptr && *result == PpuOpenResult::MemberUnreadable) {
            *result = PpuOpenResult::CatalogUnreadable;
        }
        return rc;
    }
    const PpuMember* catalogMember = package->catalogMember;
    // The parsed document is freed on every return. The catalog record and the file entries hold
    // copies of its strings, never pointers into it.
    pavo::UniqueJsonValue document(ParsePpuCatalogText(
        reinterpret_cast<const char*>(catalogMember->data), catalogMember->size));
    if (!document) {
        SetResult(result, PpuOpenResult::CatalogInvalid);
        return kPpuOk;
    }
    package->catalog = static_cast<PpuCatalog*>(std::calloc(1, sizeof(PpuCatalog)));
    if (package->catalog == nullptr) {
        SetResult(result, PpuOpenResult::OutOfMemory);
        return kPpuOutOfMemory;
    }

    bool hasFirmware = false;
    // A document that is not an object yields no keys and no members, and so it ends as
    // NoFirmware.
    if (document->type == json_object) {
        for (unsigned i = 0; i < document->u.object.length; ++i) {
            const json_object_entry& top = document->u.object.values[i];
            int rc = kPpuOk;
            // Each "File list" key goes on from the offset the previous one left, so two lists
            // read consecutive runs of members.
            if (pavo::json_name(top) == "File list") {
                bool refused = false;
                rc =
                    ReadFileList(file, package, top.value, &offset, &hasFirmware, &refused, result);
                // A refusal by ReadFileList already carries its reason in `result`, and the pass
                // stops with *signedLength still 0.
                if (rc == kPpuOk && refused) {
                    return kPpuOk;
                }
            } else {
                rc = AddPpuCatalogKey(package->catalog, top.name, top.value);
                if (rc == kPpuOutOfMemory) {
                    SetResult(result, PpuOpenResult::OutOfMemory);
                }
            }
            if (rc != kPpuOk) {
                return rc;
            }
        }
    }
    if (!hasFirmware) {
        SetResult(result, PpuOpenResult::NoFirmware);
        return kPpuOk;
    }
    // This keeps the subtraction below from wrapping when a source is shorter than a signature.
    if (file->size < kPpuSignatureLength) {
        SetResult(result, PpuOpenResult::TooShort);
        return kPpuOk;
    }
    *signedLength = file->size - kPpuSignatureLength;
    std::memcpy(package->signature, file->bytes + *signedLength, kPpuSignatureLength);
    return kPpuOk;
}

bool OpenPpuPackageWithKeys(const char* path, PpuPackage* package, const PpuKeys* keys,
                            PpuOpenResult* result) {
    // An unusable path, or no record to fill, stops the open before any key or file is touched.
    if (path == nullptr || path[0] == '\0' || package == nullptr) {
        SetResult(result, PpuOpenResult::NoPath);
        return false;
    }
    const char* baseName = PpuBaseName(path);
    if (baseName == nullptr) {
        SetResult(result, PpuOpenResult::PathIsDirectory);
        return false;
    }
    if (keys == nullptr) {
        SetResult(result, PpuOpenResult::KeysUnavailable);
        return false;
    }
    PpuSource source{};
    source.key = keys->contentKey;
    std::string failure;
    // The IV depends only on the base name and is computed before the file is read.
    if (!compute_ppu_iv(baseName, source.iv, &failure)) {
        note_ppu_crypto_failure(failure);
        SetResult(result, PpuOpenResult::CryptoFailed);
        return false;
    }
    // Until it is handed to the package, the buffer is freed on every early return, the failed
    // signature check included.
    std::unique_ptr<uint8_t, FreeBytes> bytes;
    if (PpuOpenResult read = ReadWholeFile(path, &bytes, &source.size); read != PpuOpenResult::Ok) {
        SetResult(result, read);
        return false;
    }
    source.bytes = bytes.get();

    // Nothing of the file is decrypted or parsed before its signature holds.
    const size_t archiveLength = source.size - kPpuSignatureLength;
    switch (verify_ppu_signature(source.bytes, archiveLength, source.bytes + archiveLength,
                                 keys->trustAnchorPem.data(), keys->trustAnchorPem.size(),
                                 &failure)) {
        case pavo::crypto::VerifyResult::valid:
            break;
        case pavo::crypto::VerifyResult::invalid:
            SetResult(result, PpuOpenResult::BadSignature);
            return false;
        case pavo::crypto::VerifyResult::failed:
            note_ppu_crypto_failure(failure);
            SetResult(result, PpuOpenResult::CryptoFailed);
            return false;
    }
    package->buffer = bytes.release();
    package->buffer_size = source.size;
    size_t signedLength = 0;
    PpuOpenResult reason = PpuOpenResult::Ok;
    const int rc = ReadPpuContents(&source, package, &signedLength, &reason);
    SetResult(result, reason);
    // All three must hold: no reader error, a reason of Ok, and a pass that reached the signature.
    // A catalog refused with code 0 leaves signedLength at 0.
    const bool opened =
        rc == kPpuOk && signedLength == archiveLength && reason == PpuOpenResult::Ok;
    if (!opened) {
        // A refused package keeps its members and catalog record for the caller to inspect, but
        // none of its decrypted bytes.
        wipe_ppu_plain_text(package);
    }
    return opened;
}

bool OpenPpuPackage(const char* path, PpuPackage* package, PpuOpenResult* result,
                    PpuKeyResult* keyResult) {
    if (path == nullptr || path[0] == '\0' || package == nullptr) {
        SetResult(result, PpuOpenResult::NoPath);
        return false;
    }
    // The keys exist only for this call, and the record wipes its content key when it goes out of
    // scope.
    PpuKeys keys;
    const PpuKeyResult loaded = LoadPpuKeys(&keys);
    // The load outcome is stored whenever a pointer is given, Ok included.
    if (keyResult != nullptr) {
        *keyResult = loaded;
    }
    if (loaded != PpuKeyResult::Ok) {
        SetResult(result, PpuOpenResult::KeysUnavailable);
        return false;
    }
    return OpenPpuPackageWithKeys(path, package, &keys, result);
}

// Null for the catalog member, which has no entry, and for a listed member whose element lacked a
// string "Type".
const char* PpuMemberType(const PpuMember* member) {
    return member != nullptr && member->entry != nullptr ? member->entry->type : nullptr;
}

// Wipes the catalog's plain text and that of every listed member, then frees the package buffer
// that holds them.
void wipe_ppu_plain_text(PpuPackage* package) {
    if (package == nullptr) {
        return;
    }
    wipe_member_data(package->catalogMember);
    for (PpuFileNode* node = package->files; node != nullptr; node = node->next) {
        wipe_member_data(node->member);
    }
    // The buffer is set to null so that FreePpuPackage does not wipe or free it again. The
    // members' data pointers were already cleared by wipe_member_data.
    std::free(package->buffer);
    package->buffer = nullptr;
    package->buffer_size = 0;
}

void FreePpuPackage(PpuPackage* package) {
    if (package == nullptr) {
        return;
    }
    // The members' plain text lies in the buffer the record owns; a buffer the caller kept
    // is the caller's to wipe.
    if (package->buffer != nullptr) {
        wipe_ppu_plain_text(package);
    }
    // Members, nodes and the catalog record are separate heap blocks, and each is freed whether or
    // not the reading pass filled it.
    FreeMember(package->catalogMember);
    PpuFileNode* node = package->files;
    while (node != nullptr) {
        PpuFileNode* next = node->next;
        FreeMember(node->member);
        std::free(node);
        node = next;
    }
    FreePpuCatalog(package->catalog);
    std::free(package);
}
