// The control API: what a test or a tool asks of the active simulator and does with it –
// C++ (pavo/sim/sim.h) and C (pavo/sim/control.h). Each answer is copied under the PC's lock.
#include "pavo/sim/control.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ct_terminal.h"
#include "scenario.h"
#include "sim_backend.h"
#include "terminal_snapshot.h"

namespace pavo::sim {
namespace {

// The snapshot's road field gets fixed text; a Road value outside the four cases falls out of the
// switch and yields the empty string.
const char* road_name(Road road) {
    switch (road) {
        case Road::driver:
            return "driver";
        case Road::winusb:
            return "winusb";
        case Road::com:
            return "com";
        case Road::lan:
            return "lan";
    }
    return "";
}

// Presence is checked first, so an absent terminal reports ABSENT whatever in_dfu still holds.
int mode_of(const Terminal& terminal) {
    if (!terminal.present) {
        return PAVO_SIM_MODE_ABSENT;
    }
    return terminal.in_dfu ? PAVO_SIM_MODE_DFU : PAVO_SIM_MODE_APPLICATION;
}

// Copies at most N-1 bytes and always terminates: a 20-byte text into char[16] keeps its first 15
// bytes and byte 15 becomes NUL. A NUL inside the text is copied like any byte, so a C reader sees
// the text end there.
template <std::size_t N>
void copy_text(char (&target)[N], std::string_view text) {
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    if (n > 0) {  // an empty view may have no storage at all
        std::memcpy(target, text.data(), n);
    }
    target[n] = '\0';
}

// The raw manufacturer bytes viewed as text, empty when the terminal has no ct; the view points
// into the terminal, so it is read while the caller still holds the lock.
std::string_view manufacturer_text(const Terminal& terminal) {
    if (!terminal.ct) {
        return {};
    }
    const auto& data = terminal.ct->manufacturer_data;
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Returns the full size even when fewer bytes fit, so a call with a null buffer or zero capacity
// reports the size, and a second call with that capacity gets every byte.
std::size_t copy_bytes(const std::vector<std::uint8_t>& bytes, std::uint8_t* buffer,
                       std::size_t capacity) {
    // An empty vector may hold no storage at all: memcpy must never see its null.
    if (buffer != nullptr && capacity > 0 && !bytes.empty()) {
        std::memcpy(buffer, bytes.data(), bytes.size() < capacity ? bytes.size() : capacity);
    }
    return bytes.size();
}

// The first terminal whose serial equals `serial`, or null; the caller must hold pc_mutex, since
// the list is read without locking.
std::shared_ptr<Terminal> find_terminal_locked(SimBackend& sim, std::string_view serial) {
    for (const auto& terminal : sim.pc().terminals) {
        if (terminal->serial == serial) {
            return terminal;
        }
    }
    return nullptr;
}

// Copies the received and flash bytes as well as their sizes, so the snapshot stays usable after
// the lock is released and the terminal changes.
Snapshot snapshot_locked(const Terminal& terminal) {
    Snapshot s;
    copy_text(s.state.serial, terminal.serial);
    copy_text(s.state.road, road_name(terminal.road));
    s.state.mode = mode_of(terminal);
    s.state.product_id = terminal.product_id;
    s.state.bcd_device = terminal.bcd_device;
    copy_text(s.state.product, terminal.product);
    copy_text(s.state.manufacturer_data, manufacturer_text(terminal));
    s.state.dfu_state = static_cast<std::uint8_t>(terminal.state);
    s.state.dfu_status = terminal.status;
    s.state.received_size = terminal.received.size();
    s.state.flash_size = terminal.flash.size();
    s.received = terminal.received;
    s.flash = terminal.flash;
    return s;
}

}  // namespace

// False when no simulator is active or index is past the end of the terminal list; `out` is then
// left as it was.
bool snapshot(std::size_t index, Snapshot& out) {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return false;
    }
    std::lock_guard lock(sim->pc_mutex());
    const auto& terminals = sim->pc().terminals;
    if (index >= terminals.size()) {
        return false;
    }
    out = snapshot_locked(*terminals[index]);
    return true;
}

bool terminal_info(std::string_view serial, TerminalInfo& info) {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return false;
    }
    std::lock_guard lock(sim->pc_mutex());
    auto terminal = find_terminal_locked(*sim, serial);
    if (!terminal) {
        return false;
    }
    // Reset first, so nothing from an earlier call survives, such as requests or counts of another
    // terminal.
    info = TerminalInfo{};
    info.present = terminal->present;
    info.in_dfu = terminal->in_dfu;
    info.open = terminal->open;
    info.state = static_cast<std::uint8_t>(terminal->state);
    info.status = terminal->status;
    info.received = terminal->received;
    info.flash = terminal->flash;
    for (const RequestRecord& record : terminal->requests.entries()) {
        RequestInfo request;
        request.op = op_name(record.op);
        request.code = record.code;
        request.setup = record.setup;
        request.length = record.length;
        request.has_input = record.has_input;
        request.has_output = record.has_output;
        request.input_size = record.input_size;
        request.output_size = record.output_size;
        if (record.has_input) {
            // input_size counts what the request carried, but a record keeps at most
            // kRecordedInputBytes of it; the copy stops there while input_size still shows the
            // full count.
            request.input.assign(record.input.begin(),
                                 record.input.begin() +
                                     std::min<std::size_t>(record.input_size, kRecordedInputBytes));
        }
        info.requests.push_back(std::move(request));
    }
    info.requests_total = terminal->requests.total();
    for (std::size_t op = 0; op < terminal->request_counts.size(); ++op) {
        // Only ops with a nonzero count get a map entry, so a missing name means zero requests of
        // that op.
        if (terminal->request_counts[op] != 0) {
            info.request_counts[op_name(static_cast<Op>(op))] = terminal->request_counts[op];
        }
    }
    info.pin_replies_used = terminal->pin_reply_next;
    info.removal_registrations = terminal->removal_events.size();
    return true;
}

bool set_terminal_present(std::string_view serial, bool present) {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return false;
    }
    std::shared_ptr<Terminal> terminal;
    SimBackend::InterfaceList gone;
    bool in_dfu = false;
    {
        std::lock_guard lock(sim->pc_mutex());
        terminal = find_terminal_locked(*sim, serial);
        if (!terminal) {
            return false;
        }
        if (!present) {
            // leave_bus_locked gathers the removed interfaces into `gone`; their notices and any
            // arrival are sent only once the lock is released.
            sim->leave_bus_locked(*terminal, false, false, 0, &gone);
        }
        // A terminal that has manifested an image boots what its restart would: the new
        // firmware, or DFU mode when the manifestation failed. Otherwise it keeps its mode.
        in_dfu = terminal->manifest_done ? terminal->manifest_status != 0 : terminal->in_dfu;
    }
    // Announced before returning, so that a test knows the notices have been delivered.
    for (const auto& [interface_class, path] : gone) {
        sim->deliver_notice(PAVO_DBT_DEVICEREMOVECOMPLETE, interface_class, path);
    }
    // A terminal that is already present and asked to be present again gets a fresh arrival with
    // no removal before it.
    if (present) {
        sim->arrive(terminal, in_dfu);
    }
    return true;
}

bool clear_requests(std::string_view serial) {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return false;
    }
    std::lock_guard lock(sim->pc_mutex());
    auto terminal = find_terminal_locked(*sim, serial);
    if (!terminal) {
        return false;
    }
    // Empties the request log and zeroes every per-op count, so later terminal_info calls show
    // only requests made after this.
    terminal->requests.clear();
    terminal->request_counts = {};
    return true;
}

bool activate_scenario_text(std::string_view json, std::string* error) {
    Scenario scenario;
    std::string message;
    // A scenario that fails to parse leaves the active backend in place; only on success does a
    // new SimBackend replace it.
    if (!parse_scenario(json, scenario, message)) {
        if (error != nullptr) {
            *error = message;
        }
        return false;
    }
    platform::set_backend(std::make_unique<SimBackend>(std::move(scenario)));
    return true;
}

bool activate_scenario_file(const std::string& path, std::string* error) {
    std::string text;
    std::string message;
    if (!read_scenario_file(path, text, message)) {
        // The message reaches the caller only through a non-null `error`; with null it is dropped
        // and only false remains.
        if (error != nullptr) {
            *error = message;
        }
        return false;
    }
    return activate_scenario_text(text, error);
}

// A scenario with nothing but its time scale set.
void activate_empty(double time_scale) {
    Scenario scenario;
    scenario.time_scale = time_scale;
    platform::set_backend(std::make_unique<SimBackend>(std::move(scenario)));
}

// With no active simulator these return empty results or do nothing, rather than reporting a
// failure.
std::vector<WaitRecord> wait_log() {
    const ActiveSim sim = active_backend();
    return sim ? sim->wait_log() : std::vector<WaitRecord>{};
}

WaitTotals wait_totals() {
    const ActiveSim sim = active_backend();
    return sim ? sim->wait_totals() : WaitTotals{};
}

void clear_wait_log() {
    if (const ActiveSim sim = active_backend()) {
        sim->clear_wait_log();
    }
}

}  // namespace pavo::sim

using namespace pavo::sim;

extern "C" {

size_t pavo_sim_terminal_count(void) {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return 0;
    }
    std::lock_guard lock(sim->pc_mutex());
    return sim->pc().terminals.size();
}

int pavo_sim_terminal_state(size_t index, PavoSimTerminalState* state) {
    Snapshot s;
    // -1 for a null state, no active simulator or an index past the end; 0 once the state is
    // copied.
    if (state == nullptr || !snapshot(index, s)) {
        return -1;
    }
    *state = s.state;
    return 0;
}

size_t pavo_sim_terminal_received(size_t index, uint8_t* buffer, size_t capacity) {
    Snapshot s;
    // 0 both when no terminal is at index and when its received bytes are empty.
    return snapshot(index, s) ? copy_bytes(s.received, buffer, capacity) : 0;
}

size_t pavo_sim_terminal_flash(size_t index, uint8_t* buffer, size_t capacity) {
    Snapshot s;
    return snapshot(index, s) ? copy_bytes(s.flash, buffer, capacity) : 0;
}

size_t pavo_sim_notice_count(void) {
    const ActiveSim sim = active_backend();
    return sim ? sim->notices().size() : 0;
}

int pavo_sim_notice(size_t index, PavoSimNotice* notice) {
    const ActiveSim sim = active_backend();
    if (!sim || notice == nullptr) {
        return -1;
    }
    // One copy of the list serves both the index check and the read, so they always agree.
    const auto notices = sim->notices();
    if (index >= notices.size()) {
        return -1;
    }
    notice->event_type = notices[index].event_type;
    copy_text(notice->interface_class, notices[index].interface_class);
    copy_text(notice->device_path, notices[index].device_path);
    return 0;
}

}  // extern "C"
