// Chooses the backend of this process on first use.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "backend_table.h"
#include "pavo/platform/backend.h"

namespace pavo::platform {
namespace {

std::mutex g_mutex;
std::atomic<Backend*> g_current{nullptr};
// Replaced backends stay alive until the process ends: a thread that is still inside a
// call of the old backend must never find it destroyed.
std::vector<std::unique_ptr<Backend>>& backends() {
    static std::vector<std::unique_ptr<Backend>>& all = *new std::vector<std::unique_ptr<Backend>>;
    return all;
}

// Unset, PAVO_PLATFORM means the PC this runs on: real terminals through the Linux backend
// where the build has it. The simulator is only ever used when asked for by name; a backend
// that cannot start, or a name no backend has, gives a PC without terminals and a message
// that says so.
const char* default_backend_name() {
    return find_backend("linux") != nullptr ? "linux" : "sim";
}

std::unique_ptr<Backend> backend_from_environment() {
    const char* set = std::getenv("PAVO_PLATFORM");
    const std::string name = set != nullptr && *set != '\0' ? set : default_backend_name();
    BackendFactory factory = find_backend(name);
    if (factory == nullptr && name == "sim") {
        if (!load_simulator_library()) {
            return make_empty_backend();
        }
        factory = find_backend(name);
    }
    if (factory == nullptr) {
        std::fprintf(stderr,
                     "PAVO_PLATFORM=%s is not a platform this build knows, so no real terminal "
                     "will be found. Set PAVO_PLATFORM=linux for the terminals of this PC, "
                     "PAVO_PLATFORM=sim for the simulator, or leave it unset.\n",
                     name.c_str());
        return make_empty_backend();
    }
    std::string why;
    if (auto started = factory(why)) {
        return started;
    }
    std::fprintf(stderr,
                 "The terminals of this PC cannot be reached (%s), so none will be found. "
                 "Check that udev runs and that /dev/bus/usb is readable; "
                 "PAVO_PLATFORM=sim runs the simulator instead.\n",
                 why.c_str());
    return make_empty_backend();
}

}  // namespace

Backend& backend() {
    Backend* current = g_current.load(std::memory_order_acquire);
    if (current != nullptr) {
        return *current;
    }
    std::lock_guard lock(g_mutex);
    current = g_current.load(std::memory_order_relaxed);
    if (current == nullptr) {
        backends().push_back(backend_from_environment());
        current = backends().back().get();
        g_current.store(current, std::memory_order_release);
    }
    return *current;
}

void set_backend(std::unique_ptr<Backend> replacement) {
    std::lock_guard lock(g_mutex);
    backends().push_back(std::move(replacement));
    g_current.store(backends().back().get(), std::memory_order_release);
}

}  // namespace pavo::platform
