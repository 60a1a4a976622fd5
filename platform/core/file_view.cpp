// The view's ownership of its mapping handle, the same on every platform; the mapping itself
// is made by each platform's map_file_read_only.
#include <utility>

#include "pavo/platform/files.h"
#include "pavo/platform/handles.h"

namespace pavo::platform {

FileView::FileView(FileView&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, kNoHandle)) {}

FileView& FileView::operator=(FileView&& other) noexcept {
    if (this != &other) {
        if (mapping_ != kNoHandle) {
            close_handle(mapping_);
        }
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapping_ = std::exchange(other.mapping_, kNoHandle);
    }
    return *this;
}

FileView::~FileView() {
    if (mapping_ != kNoHandle) {
        close_handle(mapping_);
    }
}

}  // namespace pavo::platform
