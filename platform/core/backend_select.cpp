// Chooses the backend of this process on first use.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pavo/platform/backend.h"
#include "pavo/sim/sim.h"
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

std::unique_ptr<Backend> backend_from_environment() {
    const char* name = std::getenv("PAVO_PLATFORM");
    if (name == nullptr || *name == '\0' || std::strcmp(name, "sim") == 0) {
        return sim::make_backend_from_environment();
    }
#ifdef PAVO_HAVE_LINUX_BACKEND
    if (std::strcmp(name, "linux") == 0) {
        std::string why;
        if (auto linux_backend = linuxusb::make_backend(why)) {
            return linux_backend;
        }
        std::fprintf(stderr, "PAVO_PLATFORM=linux cannot be used (%s); using the simulator.\n",
                     why.c_str());
        return sim::make_backend_from_environment();
    }
#endif
    std::fprintf(stderr,
                 "PAVO_PLATFORM=%s is not a platform this build knows; using the simulator. "
                 "Set PAVO_PLATFORM=sim or leave it unset.\n",
                 name);
    return sim::make_backend_from_environment();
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
