// Closing handles, counting the open ones, and the one-owner wrapper every caller uses.
#pragma once

#include <cstddef>
#include <utility>

#include "pavo/platform/export.h"
#include "pavo/platform/types.h"

namespace pavo::platform {

// What kind of object a handle refers to; the counters are kept per kind.
enum class HandleKind {
    event,
    device,
    winusb,
    file,
    file_mapping,
    registry_key,
    notification,
    kind_count,
};

// Releases the object behind `handle` (for WinUSB this is WinUsb_Free, for a notification
// registration the unregistration). Closing kNoHandle or an unknown handle fails with
// ERROR_INVALID_HANDLE and changes nothing.
PAVO_PLATFORM_API Error close_handle(Handle handle);

// Open handles of one kind, or of all kinds: tests assert these are zero after a run.
PAVO_PLATFORM_API std::size_t open_handle_count(HandleKind kind);
PAVO_PLATFORM_API std::size_t open_handle_count();

// Owns one handle and closes it exactly once.
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle handle) : handle_(handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != kNoHandle; }
    // Gives up ownership without closing.
    Handle release() { return std::exchange(handle_, kNoHandle); }
    void reset(Handle handle = kNoHandle) {
        if (handle_ != kNoHandle) {
            close_handle(handle_);
        }
        handle_ = handle;
    }

  private:
    Handle handle_ = kNoHandle;
};

}  // namespace pavo::platform
