// Making packages: ustar archive, members encrypted with the content key and this package's
// initialisation vector, the catalog first, and the RSA signature appended. Used by the
// package tool and by the tests' fixtures, which also need the pieces to make broken ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ppu_package.h"

using Bytes = std::vector<uint8_t>;

// The name the catalog member gets in the archive.
inline constexpr const char* kCatalogMemberName = "catalog.json";

// One ustar header block for a regular file. `declaredSize` is what the size field says.
// False when the name does not fit the 100-byte name field.
bool AppendTarHeader(Bytes* archive, const std::string& name, uint64_t declaredSize);

// Header and data, the data padded with zeros to the next block.
bool AppendTarMember(Bytes* archive, const std::string& name, const Bytes& data);

// The two zero blocks that end an archive.
void AppendTarEnd(Bytes* archive);

// AES-256-CBC with PKCS#7 padding.
bool EncryptPpuMember(const Bytes& plain, const uint8_t key[kPpuKeyLength],
                      const uint8_t iv[kPpuIvLength], Bytes* cipherText);

// A PKCS#1 v1.5 RSA signature with SHA-512 over `data`, by the private key in `privatePem`
// (unencrypted PEM). The key must be RSA-4096 so that the signature has 512 bytes.
bool SignPpuArchive(const uint8_t* data, size_t size, const std::string& privatePem,
                    Bytes* signature, std::string* error);

struct PpuBuildImage {
    std::string memberName;  // the archive name: the catalog's "File name", ".enc" optional
    Bytes data;              // the plain DFU image
};

// Checks that the images and the catalog fit together the way the reader needs: the
// catalog is strict JSON with a "File list", every image is listed, as many images as
// list elements, and at least one listed "Firmware" image. True when they fit.
bool CheckPpuBuildInput(const std::string& catalogText, const std::vector<PpuBuildImage>& images,
                        std::string* error);

// The whole package for the file name `baseName`: catalog member, the images in the given
// order, end of archive, signature.
bool BuildPpuPackage(const std::string& catalogText, const std::vector<PpuBuildImage>& images,
                     const uint8_t key[kPpuKeyLength], const std::string& baseName,
                     const std::string& privatePem, Bytes* package, std::string* error);
