// The core's own view of the backend table and the two backends it always has at hand: the
// simulator's library, loaded on demand, and a PC without terminals.
#pragma once

#include <memory>
#include <string_view>

#include "pavo/platform/backend.h"

namespace pavo::platform {

// The factory registered under `name`, or null.
BackendFactory find_backend(std::string_view name);

// Loads the simulator's library (which registers "sim" as it loads). False, with a message
// on stderr that names the package to install, when it cannot be loaded.
bool load_simulator_library();

// A PC without terminals: what a process gets when the backend it asked for cannot start,
// so that it runs and finds nothing instead of failing in every call.
std::unique_ptr<Backend> make_empty_backend();

}  // namespace pavo::platform
