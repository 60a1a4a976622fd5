// The simulator's few calls into the operating system that differ between POSIX and Win32
// (sim_system_posix.cpp, sim_system_win32.cpp).
#pragma once

#include "ct_host.h"

namespace pavo::sim {

// A C runtime descriptor, open for reading and writing, whose writes are kept nowhere (the
// sink for a backup the scenario discards); -1 when the system cannot give one.
int open_discard_sink();

// The attach call a simulated CT-API library exports, or null when `library` (the loaded
// module the platform layer hands over) has none – a real CT-API library.
PavoSimCtAttachFn find_ctapi_attach(void* library);

}  // namespace pavo::sim
