// The platform layer's device notices for one interface class, recorded for a test to wait
// on and compare.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pavo/device_notice.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/notifications.h"

namespace pavo::testing_support {

class NoticeLog {
  public:
    using Notice = std::pair<std::uint32_t, std::string>;  // event type, device path

    // False when the platform refuses the registration.
    bool listen(std::string_view interface_class) {
        platform::Handle raw = platform::kNoHandle;
        if (platform::register_device_notifications(interface_class, record, this, raw) != 0) {
            return false;
        }
        registration_ = platform::UniqueHandle(raw);
        return true;
    }

    // The notices once `count` have come; a safety net of 30 s, not a measurement: the
    // notices follow the bus at once.
    std::vector<Notice> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return notices_.size() >= count; });
        return notices_;
    }

  private:
    static void record(void* context, std::uint32_t event_type,
                       const PavoDeviceBroadcastHeader* header) {
        auto* log = static_cast<NoticeLog*>(context);
        const auto* notice = reinterpret_cast<const PavoDeviceInterfaceNotice*>(header);
        std::lock_guard lock(log->mutex_);
        log->notices_.emplace_back(event_type, notice->device_path);
        log->changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Notice> notices_;
    // Last, so that it is released first: no notice arrives once the log is going.
    platform::UniqueHandle registration_;
};

}  // namespace pavo::testing_support
