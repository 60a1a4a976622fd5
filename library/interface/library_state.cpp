/*
 * Keeps the arrival and removal events in atomics, so ConfigurationChange can read them from the
 * caller's thread while load and unload replace them. Attach resets the status record first and
 * then creates both events. Detach takes each event out, leaving kNoHandle, before closing it, and
 * ends the status record last.
 */
#include "library_state.h"

#include <atomic>

#include "pavo/platform/events.h"
#include "pavo/platform/handles.h"
#include "upgrade_status.h"

namespace pavo::library {
namespace {

std::atomic<platform::Handle> g_arrival{platform::kNoHandle};
std::atomic<platform::Handle> g_removal{platform::kNoHandle};

platform::Handle create_notice_event() {
    platform::Handle event = platform::kNoHandle;
    // Manual reset and not signalled at creation, as ConfigurationChange and the worker expect.
    platform::create_event(true, false, event);
    return event;
}

}  // namespace

void library_attach() {
    status_create();
    g_arrival.store(create_notice_event());
    g_removal.store(create_notice_event());
}

void library_detach() {
    // Readers then see kNoHandle rather than a handle that is about to be closed.
    platform::Handle removal = g_removal.exchange(platform::kNoHandle);
    platform::Handle arrival = g_arrival.exchange(platform::kNoHandle);
    if (removal != platform::kNoHandle) {
        platform::close_handle(removal);
    }
    if (arrival != platform::kNoHandle) {
        platform::close_handle(arrival);
    }
    status_delete();
}

platform::Handle arrival_event() {
    return g_arrival.load();
}
platform::Handle removal_event() {
    return g_removal.load();
}

}  // namespace pavo::library
