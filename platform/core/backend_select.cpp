// Chooses the backend of this process on first use.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "backend_table.h"
#include "library_loading.h"
#include "pavo/platform/backend.h"

namespace pavo::platform {

// A backend and the number of calls inside it. A slot outlives its backend and is used
// again for a later one: a thread may still count itself in on a slot it read just before
// a replacement (it then finds the slot no longer current and counts itself out).
struct BackendSlot {
    std::unique_ptr<Backend> backend;
    std::atomic<std::uint64_t> uses{0};
};

namespace {

std::mutex g_mutex;
std::atomic<BackendSlot*> g_current{nullptr};
// Guarded by g_mutex: replaced backends still alive, and slots whose backend was freed.
std::vector<BackendSlot*>& replaced_slots() {
    static std::vector<BackendSlot*>& all = *new std::vector<BackendSlot*>;
    return all;
}
std::vector<BackendSlot*>& free_slots() {
    static std::vector<BackendSlot*>& all = *new std::vector<BackendSlot*>;
    return all;
}

BackendSlot* slot_for(std::unique_ptr<Backend> backend) {
    BackendSlot* slot = nullptr;
    if (free_slots().empty()) {
        slot = new BackendSlot;  // kept for the process's life, see BackendSlot
    } else {
        slot = free_slots().back();
        free_slots().pop_back();
    }
    slot->backend = std::move(backend);
    return slot;
}

// Takes out of their slots the replaced backends that no call uses and that nothing refers
// to any more (g_mutex held); the caller destroys them after releasing the lock, since a
// backend may join its own threads on the way out. The order of the two reads matters: the
// slot left g_current before its uses are read, so a call that counted itself in after
// that read sees the new backend and counts itself out without touching the old one.
std::vector<std::unique_ptr<Backend>> retire_unused_backends() {
    std::vector<std::unique_ptr<Backend>> unused;
    std::vector<BackendSlot*>& replaced = replaced_slots();
    for (auto it = replaced.begin(); it != replaced.end();) {
        BackendSlot* slot = *it;
        if (slot->uses.load() == 0 && slot->backend->can_be_freed()) {
            unused.push_back(std::move(slot->backend));
            free_slots().push_back(slot);
            it = replaced.erase(it);
        } else {
            ++it;
        }
    }
    return unused;
}

// Unset, PAVO_PLATFORM means the PC this runs on: real terminals through the Linux or the
// Win32 backend, whichever the build has. The simulator is only ever used when asked for by
// name; a backend that cannot start, or a name no backend has, gives a PC without terminals
// and a message that says so.
const char* default_backend_name() {
    for (const char* own_pc : {"linux", "win32"}) {
        if (find_backend(own_pc) != nullptr) {
            return own_pc;
        }
    }
    return "sim";
}

std::unique_ptr<Backend> backend_from_environment() {
    const char* set = test_hook_setting("PAVO_PLATFORM");
    const std::string name = set != nullptr ? set : default_backend_name();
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
                     "will be found. Set PAVO_PLATFORM=%s for the terminals of this PC, "
                     "PAVO_PLATFORM=sim for the simulator, or leave it unset.\n",
                     name.c_str(), default_backend_name());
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

// A use counts itself in on the current slot and keeps it only if the slot is still current
// afterwards (all accesses sequentially consistent; see retire_unused_backends).
BackendUse::BackendUse() : slot_(nullptr), backend_(nullptr) {
    for (;;) {
        BackendSlot* slot = g_current.load();
        if (slot == nullptr) {
            std::lock_guard lock(g_mutex);
            if (g_current.load() == nullptr) {
                g_current.store(slot_for(backend_from_environment()));
            }
            continue;
        }
        slot->uses.fetch_add(1);
        if (g_current.load() == slot) {
            slot_ = slot;
            backend_ = slot->backend.get();
            return;
        }
        slot->uses.fetch_sub(1);
    }
}

BackendUse::~BackendUse() {
    if (slot_ != nullptr) {
        slot_->uses.fetch_sub(1);
    }
}

BackendUse backend() {
    return BackendUse();
}

void set_backend(std::unique_ptr<Backend> replacement) {
    std::vector<std::unique_ptr<Backend>> unused;
    {
        std::lock_guard lock(g_mutex);
        BackendSlot* old = g_current.exchange(slot_for(std::move(replacement)));
        if (old != nullptr) {
            replaced_slots().push_back(old);
        }
        unused = retire_unused_backends();
    }
    unused.clear();  // destroyed here, outside the lock
}

}  // namespace pavo::platform
