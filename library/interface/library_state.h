// What the library holds between calls: the status record (upgrade_status.h) and two
// manual-reset events that ConfigurationChange sets when a device interface arrives or is
// removed. The worker resets and waits on them while a terminal re-enumerates.
#pragma once

#include "pavo/platform/types.h"

namespace pavo::library {

// Library load: the status lock, then the arrival and removal events (not signalled).
void library_attach();
// Library unload: closes the removal and arrival events and marks them absent, so that a
// late ConfigurationChange does nothing; then deletes the status lock.
void library_detach();

// The events, or kNoHandle when the library is not loaded.
platform::Handle arrival_event();
platform::Handle removal_event();

}  // namespace pavo::library
