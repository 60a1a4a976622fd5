// Chooses the backend of this process on first use.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pavo/platform/backend.h"
#ifdef _WIN32
#include "win32_backend.h"
#else
#include "pavo/sim/sim.h"
#endif
#ifdef PAVO_HAVE_LINUX_BACKEND
#include "linux_backend.h"
#endif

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
// where the build has it. The simulator is only ever used when asked for by name, or when
// the Linux backend cannot start (then with an empty PC unless a scenario is named, and
// with a message that says so).
#ifdef _WIN32
// The Windows build has the PC's own devices only (the simulator is not built for Windows).
std::unique_ptr<Backend> backend_from_environment() {
    const char* set = std::getenv("PAVO_PLATFORM");
    if (set != nullptr && *set != '\0' && std::strcmp(set, "win32") != 0) {
        std::fprintf(stderr,
                     "PAVO_PLATFORM=%s is not a platform this build knows; the terminals of "
                     "this PC are used. Leave PAVO_PLATFORM unset or set it to win32.\n",
                     set);
    }
    return win32::make_win32_backend();
}
#else
std::unique_ptr<Backend> backend_from_environment() {
    const char* set = std::getenv("PAVO_PLATFORM");
    const bool named = set != nullptr && *set != '\0';
#ifdef PAVO_HAVE_LINUX_BACKEND
    const char* name = named ? set : "linux";
#else
    const char* name = named ? set : "sim";
#endif
    if (std::strcmp(name, "sim") == 0) {
        return sim::make_backend_from_environment();
    }
#ifdef PAVO_HAVE_LINUX_BACKEND
    if (std::strcmp(name, "linux") == 0) {
        std::string why;
        if (auto linux_backend = linuxusb::make_backend(why)) {
            return linux_backend;
        }
        std::fprintf(stderr,
                     "The terminals of this PC cannot be reached (%s), so none will be found. "
                     "Check that udev runs and that /dev/bus/usb is readable; "
                     "PAVO_PLATFORM=sim runs the simulator instead.\n",
                     why.c_str());
        return sim::make_backend_from_environment();
    }
#endif
    std::fprintf(stderr,
                 "PAVO_PLATFORM=%s is not a platform this build knows, so no real terminal "
                 "will be found. Set PAVO_PLATFORM=linux for the terminals of this PC, "
                 "PAVO_PLATFORM=sim for the simulator, or leave it unset.\n",
                 name);
    return sim::make_backend_from_environment();
}
#endif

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
