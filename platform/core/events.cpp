// Events as a mutex, a condition variable and a flag. All events share one condition
// variable, which makes waiting for several events at once simple; the library waits on at
// most a handful of events, so the shared wake-ups cost nothing that matters.
#ifndef _WIN32
#include <sys/prctl.h>
#endif

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pavo/platform/backend.h"
#include "pavo/platform/events.h"

namespace pavo::platform {
namespace {

// Never destroyed: a detached thread (a worker, a removal watcher) may still wait on or set
// an event while the process exits.
struct EventSync {
    std::mutex mutex;
    std::condition_variable changed;
};
EventSync& sync() {
    static EventSync& instance = *new EventSync;
    return instance;
}

class Event final : public HandleObject {
  public:
    Event(bool manual_reset, bool set)
        : HandleObject(HandleKind::event), manual_reset_(manual_reset), set_(set) {}
    bool manual_reset_;
    bool set_;  // guarded by sync().mutex
};

std::shared_ptr<Event> find_event(Handle handle) {
    return std::static_pointer_cast<Event>(lookup_handle(handle, HandleKind::event));
}

Error fail(Error error) {
    set_last_error(error);
    return error;
}

}  // namespace

Error create_event(bool manual_reset, bool initially_set, Handle& event) {
    event = insert_handle(std::make_shared<Event>(manual_reset, initially_set));
    return PAVO_ERROR_SUCCESS;
}

Error set_event(Handle handle) {
    auto event = find_event(handle);
    if (!event) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    {
        std::lock_guard lock(sync().mutex);
        event->set_ = true;
    }
    sync().changed.notify_all();
    return PAVO_ERROR_SUCCESS;
}

Error reset_event(Handle handle) {
    auto event = find_event(handle);
    if (!event) {
        return fail(PAVO_ERROR_INVALID_HANDLE);
    }
    std::lock_guard lock(sync().mutex);
    event->set_ = false;
    return PAVO_ERROR_SUCCESS;
}

bool event_is_set(Handle handle) {
    auto event = find_event(handle);
    if (!event) {
        return false;
    }
    std::lock_guard lock(sync().mutex);
    return event->set_;
}

WaitOutcome wait_for_multiple(std::span<const Handle> handles, bool wait_all,
                              std::uint32_t timeout_ms) {
    std::vector<std::shared_ptr<Event>> events;
    events.reserve(handles.size());
    for (Handle handle : handles) {
        auto event = find_event(handle);
        if (!event) {
            set_last_error(PAVO_ERROR_INVALID_HANDLE);
            return {WaitResult::failed, 0};
        }
        events.push_back(std::move(event));
    }
    if (events.empty()) {
        set_last_error(PAVO_ERROR_INVALID_PARAMETER);
        return {WaitResult::failed, 0};
    }

    // Returns the outcome once satisfied; consumes auto-reset events that end the wait.
    auto satisfied = [&](WaitOutcome& outcome) {
        if (wait_all) {
            for (const auto& event : events) {
                if (!event->set_) {
                    return false;
                }
            }
            for (const auto& event : events) {
                if (!event->manual_reset_) {
                    event->set_ = false;
                }
            }
            outcome = {WaitResult::signaled, 0};
            return true;
        }
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i]->set_) {
                if (!events[i]->manual_reset_) {
                    events[i]->set_ = false;
                }
                outcome = {WaitResult::signaled, i};
                return true;
            }
        }
        return false;
    };

    // Every wait is reported to the backend, also one that ends at once: the simulator's
    // record of what was asked for must not depend on thread timing.
    std::chrono::nanoseconds real{0};
    if (timeout_ms != kInfinite) {
        real = backend()->wait_duration(WaitKind::event, timeout_ms);
    }
    WaitOutcome outcome{WaitResult::timeout, 0};
    std::unique_lock lock(sync().mutex);
    if (satisfied(outcome)) {
        return outcome;
    }
    if (timeout_ms == 0) {
        return outcome;
    }
    if (timeout_ms == kInfinite) {
        sync().changed.wait(lock, [&] { return satisfied(outcome); });
        return outcome;
    }
    if (!sync().changed.wait_for(lock, real, [&] { return satisfied(outcome); })) {
        outcome = {WaitResult::timeout, 0};
    }
    return outcome;
}

WaitResult wait_for(Handle event, std::uint32_t timeout_ms) {
    return wait_for_multiple(std::span<const Handle>(&event, 1), false, timeout_ms).result;
}

void sleep_ms(std::uint32_t ms) {
    if (ms == kInfinite) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(24));
        }
    }
    std::this_thread::sleep_for(backend()->wait_duration(WaitKind::sleep, ms));
}

void prefer_precise_waits() {
#ifndef _WIN32
    prctl(PR_SET_TIMERSLACK, 1UL);
#endif
    // Windows has no per-thread slack: its waits end on the system timer's tick, which only
    // a process-wide timer resolution would change.
}

}  // namespace pavo::platform
