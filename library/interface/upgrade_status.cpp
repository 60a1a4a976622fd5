/*
 * Keeps the one upgrade status record behind a mutex, with an atomic flag that turns every write
 * and read into a no-op between unload and the next load. Each setter changes one field in its own
 * locked step. A snapshot copies all four fields under the same lock.
 */
#include "upgrade_status.h"

#include <atomic>
#include <mutex>

#include "pavo/platform/trace.h"

namespace pavo::library {
namespace {

// The record and its lock live in static storage; `g_alive` stands for the lock having
// been created by the load and not yet deleted by the unload.
std::mutex g_lock;
UpgradeStatus g_status;
std::atomic<bool> g_alive{false};

template <typename Update>
void write(Update update) {
    // After unload, writes are dropped silently.
    if (!g_alive.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard guard(g_lock);
    update(g_status);
}

}  // namespace

void status_create() {
    std::lock_guard guard(g_lock);
    // Each load starts from an all-zero record.
    g_status = UpgradeStatus{};
    g_alive.store(true, std::memory_order_release);
}

void status_delete() {
    g_alive.store(false, std::memory_order_release);
}

void status_zero() {
    // Four separate locked writes: a snapshot taken in between can show some fields zeroed and
    // others still holding the previous run's values.
    write([](UpgradeStatus& s) { s.uploadedBytes = 0; });
    write([](UpgradeStatus& s) { s.downloadPercent = 0; });
    write([](UpgradeStatus& s) { s.phase = 0; });
    write([](UpgradeStatus& s) { s.statusCode = 0; });
}

void status_set_phase(std::int32_t phase) {
    if (pavo::platform::trace_on()) {
        pavo::platform::trace_line("upgrade phase %d", phase);
    }
    write([phase](UpgradeStatus& s) { s.phase = phase; });
}

void status_set_code(std::int32_t code) {
    if (pavo::platform::trace_on()) {
        pavo::platform::trace_line("upgrade status code %d", code);
    }
    write([code](UpgradeStatus& s) { s.statusCode = code; });
}

void status_set_percent(std::int32_t percent) {
    write([percent](UpgradeStatus& s) { s.downloadPercent = percent; });
}

void status_add_uploaded(std::int32_t bytes) {
    // Accumulates across calls; only status_zero or a new load brings it back to 0.
    write([bytes](UpgradeStatus& s) { s.uploadedBytes += bytes; });
}

UpgradeStatus status_snapshot() {
    // Before load or after unload the caller reads zeros.
    if (!g_alive.load(std::memory_order_acquire)) {
        return {};
    }
    std::lock_guard guard(g_lock);
    return g_status;
}

}  // namespace pavo::library
