// The package reader on arbitrary archives. The signature is not part of this target: it
// calls the reading pass that runs once a signature has verified. So that the fuzzer can
// reach the JSON and linking code, the input is taken as a plain archive and each member
// that fits in the input is encrypted with a fixed key before the reader sees it; headers
// whose size is 0 or runs past the input are passed on untouched.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ppu_builder.h"
#include "ppu_package.h"

namespace {

const uint8_t kFuzzKey[kPpuKeyLength] = {0x46, 0x55, 0x5A, 0x5A};  // not a real key

uint64_t OctalField(const uint8_t* field) {
    size_t i = 0;
    while (i < 12 && field[i] == ' ') {
        ++i;
    }
    uint64_t value = 0;
    for (; i < 12 && field[i] >= '0' && field[i] <= '7'; ++i) {
        value = value * 8 + static_cast<uint64_t>(field[i] - '0');
    }
    return value;
}

Bytes EncryptArchive(const uint8_t* data, size_t size, const uint8_t* iv) {
    Bytes archive;
    size_t offset = 0;
    while (size - offset >= kPpuBlockLength) {
        Bytes header(data + offset, data + offset + kPpuBlockLength);
        offset += kPpuBlockLength;
        const uint64_t declared = OctalField(&header[124]);
        if (declared == 0 || declared > size - offset) {
            archive.insert(archive.end(), header.begin(), header.end());
            continue;
        }
        Bytes cipher;
        EncryptPpuMember(Bytes(data + offset, data + offset + declared), kFuzzKey, iv, &cipher);
        char digits[13];
        std::snprintf(digits, sizeof digits, "%011llo",
                      static_cast<unsigned long long>(cipher.size()));
        std::memcpy(&header[124], digits, 12);
        archive.insert(archive.end(), header.begin(), header.end());
        archive.insert(archive.end(), cipher.begin(), cipher.end());
        archive.insert(archive.end(),
                       (kPpuBlockLength - cipher.size() % kPpuBlockLength) % kPpuBlockLength, 0);
        offset += (declared + kPpuBlockLength - 1) / kPpuBlockLength * kPpuBlockLength;
        offset = offset > size ? size : offset;
    }
    archive.insert(archive.end(), data + offset, data + size);
    archive.insert(archive.end(), kPpuSignatureLength, 0);
    return archive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PpuSource source{};
    source.key = kFuzzKey;
    ComputePpuIv("FUZZ.ppu", source.iv);
    Bytes archive = EncryptArchive(data, size, source.iv);
    source.bytes = archive.data();
    source.size = archive.size();
    UniquePpuPackage package(NewPpuPackage());
    size_t signedLength = 0;
    ReadPpuContents(&source, package.get(), &signedLength, nullptr);
    return 0;
}
