#include "dfu/removal_watch.h"

#include <cstring>
#include <system_error>

#include "dfu/driver_requests.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/events.h"

namespace pavo::dfu {
namespace {

constexpr int kRegisterAttempts = 25;
constexpr std::uint32_t kRegisterRetryMs = 100;
constexpr std::uint32_t kReadyTimeoutMs = 5000;

// A driver that is still setting up the device answers the registration with an invalid
// handle for a while; anything else is final.
Error register_removal_event(Handle device, Handle event) {
    std::uint8_t value[4];
    std::memcpy(value, &event, sizeof value);
    Error error = PAVO_ERROR_SUCCESS;
    for (int attempt = 1; attempt <= kRegisterAttempts; ++attempt) {
        std::uint32_t returned = 0;
        error = platform::device_io_control(device, IOCTL_DFU_REGISTER_REMOVAL_EVENT, value,
                                            sizeof value, nullptr, 0, returned);
        if (error != PAVO_ERROR_INVALID_HANDLE) {
            return error;
        }
        if (attempt < kRegisterAttempts) {
            platform::sleep_ms(kRegisterRetryMs);
        }
    }
    return error;
}

void watch(Handle ready, Handle device, Handle event) {
    platform::set_event(ready);
    // Whatever ends the wait, the device handle is released here and nowhere else.
    platform::wait_for(event, platform::kInfinite);
    platform::close_handle(device);
}

}  // namespace

std::unique_ptr<RemovalWatch> RemovalWatch::start(DfuLink& link) {
    if (link.is_winusb()) {
        return nullptr;
    }
    Handle raw = platform::kNoHandle;
    if (platform::create_event(true, false, raw) != PAVO_ERROR_SUCCESS) {
        return nullptr;
    }
    platform::UniqueHandle event(raw);
    if (platform::create_event(true, false, raw) != PAVO_ERROR_SUCCESS) {
        return nullptr;
    }
    platform::UniqueHandle ready(raw);

    if (register_removal_event(link.device(), event.get()) != PAVO_ERROR_SUCCESS) {
        return nullptr;
    }
    std::thread watcher;
    try {
        watcher = std::thread(watch, ready.get(), link.device(), event.get());
    } catch (const std::system_error&) {
        return nullptr;  // the link still owns its device handle
    }
    // The watcher closes the device from now on.
    link.take_device().release();
    platform::wait_for(ready.get(), kReadyTimeoutMs);
    return std::unique_ptr<RemovalWatch>(new RemovalWatch(std::move(event), std::move(watcher)));
}

RemovalWatch::RemovalWatch(platform::UniqueHandle event, std::thread watcher)
    : event_(std::move(event)), watcher_(std::move(watcher)) {}

RemovalWatch::~RemovalWatch() {
    signal();
    if (watcher_.joinable()) {
        watcher_.join();
    }
}

bool RemovalWatch::signalled() const {
    return platform::event_is_set(event_.get());
}

void RemovalWatch::signal() {
    if (!signalled()) {
        platform::set_event(event_.get());
    }
}

}  // namespace pavo::dfu
