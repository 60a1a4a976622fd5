// Keys, folders and images for the package tests. The keys are made afresh for every test
// program: no key of these tests is ever stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ppu_builder.h"
#include "ppu_package.h"

namespace pkgtest {

// A temporary folder that removes itself and its files.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// An RSA-4096 key pair as PEM texts.
struct KeyPair {
    std::string privatePem;
    std::string publicPem;
};
KeyPair MakeKeyPair();

// The keys every test of a program shares: made once, on first use.
const KeyPair& SigningKey();
const KeyPair& OtherSigningKey();
const uint8_t* ContentKey();       // kPpuKeyLength bytes
const uint8_t* OtherContentKey();  // a different one
std::string ContentKeyHex(const uint8_t* key);

// PpuKeys for an open with the test keys.
void FillKeys(PpuKeys* keys, const uint8_t* contentKey, const KeyPair& anchor);

void WriteFile(const std::string& path, const Bytes& bytes);
// Private to its owner (0600), as a key file must be.
void WriteText(const std::string& path, const std::string& text);
Bytes ReadFile(const std::string& path);

// A firmware image with a structured header (layout 1) carrying the given three-part
// versions, `size` bytes in all, and a recognisable fill byte.
Bytes MakeStructuredImage(uint32_t firmware, uint32_t loader, size_t size, uint8_t fill);

// `image` followed by a DFU 1.1 suffix of the maker (vendor 0x2F3A, product 0x1302) with
// its CRC: a file that ppu-tool build and the library take as a DFU image.
Bytes WithDfuSuffix(Bytes image);

// A catalog whose "File list" has one element per (file name, type) pair.
struct ListedFile {
    std::string fileName;
    std::string type;
};
std::string MakeCatalog(const std::vector<ListedFile>& files);

// The member names of a package's files list, in download order.
std::vector<std::string> DownloadOrder(const PpuPackage* package);

// Opens `path` with the given keys; the package is released by the returned owner.
struct Opened {
    UniquePpuPackage package;
    bool ok = false;
    PpuOpenResult result = PpuOpenResult::Ok;
};
Opened Open(const std::string& path, const uint8_t* contentKey = ContentKey(),
            const KeyPair& anchor = SigningKey());

// Runs a command line through the shell; returns its exit status and its output.
int RunCommand(const std::string& command, std::string* output = nullptr);
std::string ShellQuote(const std::string& text);

}  // namespace pkgtest
