// Events, waits and sleeps. Every wait of the library goes through here, so that the
// simulator can run them faster than real time and record what was asked for.
#pragma once

#include <cstdint>
#include <span>

#include "pavo/platform/export.h"
#include "pavo/platform/types.h"

namespace pavo::platform {

enum class WaitResult {
    signaled,  // the object (or, for wait_all, every object) is signalled; see `index`
    timeout,
    failed,  // an invalid handle or no objects; last_error() tells why
};

struct WaitOutcome {
    WaitResult result = WaitResult::failed;
    std::size_t index = 0;  // for a single signalled object of wait_any: its position
};

// A manual-reset or auto-reset event. Fails with ERROR_NOT_ENOUGH_MEMORY when the layer
// cannot create one.
PAVO_PLATFORM_API Error create_event(bool manual_reset, bool initially_set, Handle& event);
PAVO_PLATFORM_API Error set_event(Handle event);
PAVO_PLATFORM_API Error reset_event(Handle event);
// True when the event is signalled right now (a zero-timeout wait without recording).
PAVO_PLATFORM_API bool event_is_set(Handle event);

// Waits up to `timeout_ms` (kInfinite for no limit) for one event.
PAVO_PLATFORM_API WaitResult wait_for(Handle event, std::uint32_t timeout_ms);
// Waits for any one (wait_all false) or all (wait_all true) of the events.
PAVO_PLATFORM_API WaitOutcome wait_for_multiple(std::span<const Handle> events, bool wait_all,
                                                std::uint32_t timeout_ms);

// Sleeps the calling thread for `ms` milliseconds of platform time.
PAVO_PLATFORM_API void sleep_ms(std::uint32_t ms);

// Asks the system to end the calling thread's timed waits as close to their deadline as it
// can (on Linux the thread's timer slack, 50 us by default, becomes 1 us). For a thread
// that waits many short times in a row.
PAVO_PLATFORM_API void prefer_precise_waits();

}  // namespace pavo::platform
