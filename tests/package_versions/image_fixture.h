// Images and packages built in memory for the version and compatibility tests.
#pragma once

#include <pavo/ppu_member.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ppu_catalog.h"
#include "ppu_package.h"

namespace fixture {

using Bytes = std::vector<std::uint8_t>;

inline void put_le16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
    bytes.at(offset) = static_cast<std::uint8_t>(value);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

inline void put_le32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// An image of `size` bytes: the header word at 0, the suffix's bcdDevice and idProduct in
// the last 16 bytes. Version fields are placed by the caller.
inline Bytes image(std::uint32_t header_word, std::size_t size, std::uint16_t bcd_device = 0x0319,
                   std::uint16_t id_product = 0xDF51) {
    Bytes bytes(size, 0);
    if (size >= 4) {
        put_le32(bytes, 0, header_word);
    }
    if (size >= 16) {
        put_le16(bytes, size - 16, bcd_device);
        put_le16(bytes, size - 14, id_product);
    }
    return bytes;
}

// Header words.
inline std::uint32_t structured_word(unsigned layout) {
    return 0x10000u | (layout << 8);
}
inline std::uint32_t legacy_word(unsigned layout) {
    return layout << 4;
}

// A structured image with its three-part versions at the layout's offsets.
inline Bytes structured_image(unsigned layout, std::uint32_t loader, std::uint32_t firmware,
                              std::size_t size = 1024) {
    Bytes bytes = image(structured_word(layout), size);
    std::size_t offset = layout == 2 ? 604 : 348;
    put_le32(bytes, offset, loader);
    put_le32(bytes, offset + 4, firmware);
    return bytes;
}

// A legacy image with its BCD versions at the layout's offsets (every layout but 0 like 1).
inline Bytes legacy_image(unsigned layout, std::uint16_t firmware, std::uint16_t loader,
                          std::size_t size = 512) {
    Bytes bytes = image(legacy_word(layout), size, firmware);
    std::size_t offset = layout == 0 ? 224 : 352;
    put_le16(bytes, offset, firmware);
    put_le16(bytes, offset + 2, loader);
    return bytes;
}

inline char* copy(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(out, text);
    return out;
}

// A package record as the reader leaves it, assembled by hand: the files list is in the
// order the images are added, so a test states the download order directly.
class Package {
  public:
    Package() : package_(NewPpuPackage()) {}

    PpuPackage* get() const { return package_.get(); }

    // The catalog, taken through the reader's own key handling.
    void set_catalog(const std::string& json) {
        json_value* document = ParsePpuCatalogText(json.data(), json.size());
        if (document == nullptr) {
            throw std::runtime_error("catalog fixture does not parse: " + json);
        }
        FreePpuCatalog(package_->catalog);
        package_->catalog = static_cast<PpuCatalog*>(std::calloc(1, sizeof(PpuCatalog)));
        for (unsigned i = 0; i < document->u.object.length; ++i) {
            const auto& entry = document->u.object.values[i];
            AddPpuCatalogKey(package_->catalog, entry.name, entry.value);
        }
        json_value_free(document);
    }

    PpuFileNode* add(const char* name, const char* type, const Bytes& data) {
        auto* member = static_cast<PpuMember*>(std::calloc(1, sizeof(PpuMember)));
        std::strncpy(member->name, name, PPU_MEMBER_NAME_LENGTH);
        member->kind = PPU_KIND_FILE;
        member->size = static_cast<std::uint32_t>(data.size());
        // An opened package's members point into its one buffer, which the package frees;
        // the fixture's members point into bytes the fixture keeps instead.
        member_bytes_.push_back(std::make_unique<std::uint8_t[]>(data.empty() ? 1 : data.size()));
        member->data = member_bytes_.back().get();
        if (!data.empty()) {
            std::memcpy(member->data, data.data(), data.size());
        }
        member->entry = static_cast<PpuFileEntry*>(std::calloc(1, sizeof(PpuFileEntry)));
        member->entry->fileName = copy(name);
        member->entry->type = copy(type);
        auto* node = static_cast<PpuFileNode*>(std::calloc(1, sizeof(PpuFileNode)));
        node->member = member;
        PpuFileNode** link = &package_->files;
        while (*link != nullptr) {
            link = &(*link)->next;
        }
        *link = node;
        return node;
    }

  private:
    std::vector<std::unique_ptr<std::uint8_t[]>> member_bytes_;
    UniquePpuPackage package_;
};

// A member that borrows the bytes of a test's vector.
inline PpuMember member_of(Bytes& bytes) {
    PpuMember member{};
    member.kind = PPU_KIND_FILE;
    member.data = bytes.data();
    member.size = static_cast<std::uint32_t>(bytes.size());
    return member;
}

}  // namespace fixture
