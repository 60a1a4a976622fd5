/*
 * Helpers for the package tests: temporary folders, RSA-4096 signing key pairs, random content
 * keys, firmware images with a DFU suffix, catalog texts, package opening and shell commands. A
 * signing key is first loaded from a PEM file under PKG_TEST_KEY_DIR. It is generated and written
 * there only when no valid 4096-bit key is found. Each key accessor holds its result in a
 * function-local static, so one process builds each key at most once. OpenSSL, mkdtemp and
 * file-write failures are reported through the non-fatal ADD_FAILURE, so callers still get an
 * empty or partial result and the test runs on.
 */
#include "package_fixture.h"
#include "openssl_handles.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace pkgtest {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the writable string buffer ends up naming
    // the created folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "pavo-pkg-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary folder";
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when the folder is gone or cannot
    // be removed.
    std::filesystem::remove_all(path_, ignored);
}

namespace {

std::string BioText(BIO* bio) {
    char* data = nullptr;
    // data points into the BIO's own buffer; the returned string copies length bytes, so it
    // outlives the BIO.
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

// Fills kPpuKeyLength bytes from the OpenSSL generator once, on construction; a generator failure
// is recorded as a test failure.
struct RandomKey {
    uint8_t bytes[kPpuKeyLength];
    RandomKey() {
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            ADD_FAILURE() << "RAND_bytes failed";
        }
    }
};

}  // namespace

KeyPair MakeKeyPair() {
    KeyPair pair;
    // Generating a 4096-bit key takes seconds, which is why the cached pairs below exist.
    UniquePkey key(EVP_RSA_gen(4096));
    UniqueBio priv(BIO_new(BIO_s_mem()));
    UniqueBio pub(BIO_new(BIO_s_mem()));
    // The key, both memory BIOs and both PEM writes must all succeed; the private key is written
    // without a cipher, so it is plain PEM.
    if (!key || !priv || !pub ||
        PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
        ADD_FAILURE() << "cannot make an RSA-4096 key pair";
        // On any failure the pair is returned with both texts empty.
        return pair;
    }
    pair.privatePem = BioText(priv.get());
    pair.publicPem = BioText(pub.get());
    return pair;
}

namespace {

// RSA-4096 keys take seconds to make and ctest runs every test in a process of its own, so
// the pairs made at test time are kept in the build tree and reused by later processes.
KeyPair PairFromPrivatePem(const std::string& privatePem) {
    KeyPair pair;
    UniqueBio in(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())));
    // An empty or non-PEM text yields no key, so a missing cache file lands in the refusal below.
    UniquePkey key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    UniqueBio pub(BIO_new(BIO_s_mem()));
    // A key of any size other than 4096 bits is treated like no key at all.
    if (!key || EVP_PKEY_get_bits(key.get()) != 4096 || !pub ||
        PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
        // An empty privatePem is the caller's sign that it must generate a new pair.
        return pair;
    }
    pair.privatePem = privatePem;
    pair.publicPem = BioText(pub.get());
    return pair;
}

KeyPair CachedKeyPair(const char* name) {
    // For example, the name "test-signing-key" gives PKG_TEST_KEY_DIR/test-signing-key.pem.
    const std::string path = std::string(PKG_TEST_KEY_DIR) + "/" + name + ".pem";
    const Bytes cached = ReadFile(path);
    KeyPair pair = PairFromPrivatePem(std::string(cached.begin(), cached.end()));
    if (!pair.privatePem.empty()) {
        return pair;
    }
    // Only the private PEM is written below; the public half is derived again from it on the next
    // read.
    pair = MakeKeyPair();
    std::error_code ignored;
    std::filesystem::create_directories(PKG_TEST_KEY_DIR, ignored);
    // Written aside and renamed, so that a test running in parallel never reads half a key.
    const std::string temporary = path + "." + std::to_string(getpid());
    WriteText(temporary, pair.privatePem);
    // Rename errors are ignored: the generated pair is still returned and used by this process.
    std::filesystem::rename(temporary, path, ignored);
    return pair;
}

}  // namespace

const KeyPair& SigningKey() {
    // Initialised on first call only, and the initialisation is thread-safe in C++11.
    static const KeyPair pair = CachedKeyPair("test-signing-key");
    return pair;
}

const KeyPair& OtherSigningKey() {
    static const KeyPair pair = CachedKeyPair("test-other-signing-key");
    return pair;
}

// Each function has its own static, so ContentKey and OtherContentKey are drawn independently.
const uint8_t* ContentKey() {
    static const RandomKey key;
    return key.bytes;
}

const uint8_t* OtherContentKey() {
    static const RandomKey key;
    return key.bytes;
}

std::string ContentKeyHex(const uint8_t* key) {
    std::string hex;
    // Two hex digits plus the terminating NUL; byte 0x0a becomes "0a", so the result has 2 *
    // kPpuKeyLength characters.
    char digits[3];
    for (size_t i = 0; i < kPpuKeyLength; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", key[i]);
        hex += digits;
    }
    return hex;
}

void FillKeys(PpuKeys* keys, const uint8_t* contentKey, const KeyPair& anchor) {
    // Copies exactly kPpuKeyLength bytes, so contentKey must point at that many.
    std::copy(contentKey, contentKey + kPpuKeyLength, keys->contentKey);
    // Only the public half serves as the trust anchor.
    keys->trustAnchorPem = anchor.publicPem;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    // trunc replaces whatever the file held before.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // The stream state covers both a failed open and a failed write.
    if (!out) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

void WriteText(const std::string& path, const std::string& text) {
    WriteFile(path, Bytes(text.begin(), text.end()));
    // Key files must be private to be used; any other text is none the worse for it.
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector, because the failed stream yields the end
    // iterator at once.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes MakeStructuredImage(uint32_t firmware, uint32_t loader, size_t size, uint8_t fill) {
    // at() throws std::out_of_range when size is below 356, because the loader and firmware words
    // fill bytes 348 to 355.
    Bytes image(size, fill);
    // Little-endian: byte i takes bits 8i to 8i+7, so 0x05020E at 352 is written as 0E 02 05 00.
    auto put = [&](size_t offset, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) {
            image.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    put(0, 0x00010100u);  // generation 1 (structured), layout 1
    put(348, loader);
    put(352, firmware);
    return image;
}

Bytes WithDfuSuffix(Bytes image) {
    // Twelve fixed suffix bytes; together with the four CRC bytes appended below they make the 16
    // that closes the list.
    const uint8_t fields[] = {0x19, 0x03, 0x02, 0x13, 0x3A, 0x2F, 0x10, 0x01, 'U', 'F', 'D', 16};
    image.insert(image.end(), std::begin(fields), std::end(fields));
    // The CRC-32 register over the file and the suffix so far, never inverted at the end.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : image) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // One reflected CRC-32 step per bit: shift right, and xor in 0xEDB88320 when the bit
            // shifted out was 1.
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? 0xEDB88320u : 0u);
        }
    }
    // The register is appended low byte first.
    for (int i = 0; i < 4; ++i) {
        image.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    }
    return image;
}

std::string MakeCatalog(const std::vector<ListedFile>& files) {
    // File names are inserted without JSON escaping, so they must contain no quotes or
    // backslashes.
    std::string catalog =
        "{\n  \"Catalog version\": \"2\",\n  \"PPU Header version\": \"1\",\n"
        "  \"DFU files have PPU header\": true,\n"
        "  \"Overview\": {\"Company\": \"Test maker\", \"Subject\": \"Test package\"},\n"
        "  \"Terminal information\": {\"Terminal type\": \"510\",\n"
        "    \"Bootloader supported versions\": [{\"Version\": \"1.3.0\"}],\n"
        "    \"Firmware supported versions\": [{\"Version\": \"5.2.14\"}]},\n"
        "  \"File list\": [";
    for (size_t i = 0; i < files.size(); ++i) {
        // Only elements after the first are preceded by a comma.
        catalog += (i == 0 ? "\n" : ",\n");
        catalog += "    {\"File name\": \"" + files[i].fileName + "\", \"Subject\": \"" +
                   files[i].fileName + " image\", \"Type\": \"" + files[i].type + "\"}";
    }
    catalog += "\n  ]\n}\n";
    return catalog;
}

std::vector<std::string> DownloadOrder(const PpuPackage* package) {
    std::vector<std::string> names;
    // Follows the next links from package->files; each node must carry a member.
    for (const PpuFileNode* node = package->files; node != nullptr; node = node->next) {
        names.emplace_back(node->member->name);
    }
    return names;
}

Opened Open(const std::string& path, const uint8_t* contentKey, const KeyPair& anchor) {
    Opened opened;
    // The package is owned by opened.package before the open, so it is released even when the open
    // fails.
    opened.package.reset(NewPpuPackage());
    PpuKeys keys;
    FillKeys(&keys, contentKey, anchor);
    opened.ok = OpenPpuPackageWithKeys(path.c_str(), opened.package.get(), &keys, &opened.result);
    return opened;
}

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

int RunCommand(const std::string& command, std::string* output) {
    // 2>&1 folds stderr into the captured output; pclose as the deleter closes the pipe on every
    // return path.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
    if (!pipe) {
        return -1;
    }
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        text.append(buffer, got);
    }
    // release() hands the pipe to this pclose, so the deleter does not close it a second time.
    const int status = pclose(pipe.release());
    if (output != nullptr) {
        *output = text;
    }
    // A command ended by a signal reports -1, the same value as a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pkgtest
