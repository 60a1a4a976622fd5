// The C control API (pavo/sim/control.h) and PAVO_SIM_RECORD: what each terminal of the
// active simulator holds, copied under the PC's lock, and written to files at exit.
#include "pavo/sim/control.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ct_terminal.h"
#include "sim_backend.h"

namespace pavo::sim {
namespace {

// The newest simulator still alive: the one whose terminals the exit record writes.
std::atomic<SimBackend*> g_newest{nullptr};
std::once_flag g_record_once;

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

int mode_of(const Terminal& terminal) {
    if (!terminal.present) {
        return PAVO_SIM_MODE_ABSENT;
    }
    return terminal.in_dfu ? PAVO_SIM_MODE_DFU : PAVO_SIM_MODE_APPLICATION;
}

template <std::size_t N>
void copy_text(char (&target)[N], std::string_view text) {
    const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    if (n > 0) {  // an empty view may have no storage at all
        std::memcpy(target, text.data(), n);
    }
    target[n] = '\0';
}

std::string_view manufacturer_text(const Terminal& terminal) {
    if (!terminal.ct) {
        return {};
    }
    const auto& data = terminal.ct->manufacturer_data;
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// One terminal as the API hands it out, copied under the PC's lock.
struct Snapshot {
    PavoSimTerminalState state{};
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> flash;
};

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

std::size_t copy_bytes(const std::vector<std::uint8_t>& bytes, std::uint8_t* buffer,
                       std::size_t capacity) {
    // An empty vector may hold no storage at all: memcpy must never see its null.
    if (buffer != nullptr && capacity > 0 && !bytes.empty()) {
        std::memcpy(buffer, bytes.data(), bytes.size() < capacity ? bytes.size() : capacity);
    }
    return bytes.size();
}

// ---- the record -----------------------------------------------------------------------

// The scenario's texts go into JSON strings: quotes, backslashes and control characters
// are escaped, UTF-8 text is copied as it is. Byte strings (a card terminal's manufacturer
// data) are no UTF-8: each byte above 0x7F becomes the character of that number.
std::string json_string(std::string_view text, bool bytes = false) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || (bytes && byte > 0x7F)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

bool write_bytes(const std::string& path, const void* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

const char* mode_name(int mode) {
    switch (mode) {
        case PAVO_SIM_MODE_APPLICATION:
            return "application";
        case PAVO_SIM_MODE_DFU:
            return "dfu";
        default:
            return "absent";
    }
}

std::string summary_entry(std::size_t index, const PavoSimTerminalState& s) {
    char numbers[160];
    std::snprintf(numbers, sizeof numbers,
                  "\"product_id\": \"0x%04X\", \"bcd_device\": \"0x%04X\", \"dfu_state\": %u, "
                  "\"dfu_status\": %u, \"received_bytes\": %zu, \"flash_bytes\": %zu",
                  s.product_id, s.bcd_device, s.dfu_state, s.dfu_status, s.received_size,
                  s.flash_size);
    const std::string base = "terminal-" + std::to_string(index);
    return "    {\"index\": " + std::to_string(index) + ", \"serial\": " + json_string(s.serial) +
           ", \"road\": " + json_string(s.road) + ", \"mode\": " + json_string(mode_name(s.mode)) +
           ", \"product\": " + json_string(s.product) +
           ", \"manufacturer_data\": " + json_string(s.manufacturer_data, true) + ", " + numbers +
           ", \"received\": " + json_string(base + ".received") +
           ", \"flash\": " + json_string(base + ".flash") + "}";
}

bool record_into(const std::string& folder) {
    std::vector<Snapshot> terminals;
    for (std::size_t i = 0;; ++i) {
        Snapshot s;
        if (!snapshot(i, s)) {
            break;
        }
        terminals.push_back(std::move(s));
    }
    std::string summary = "{\n  \"terminals\": [\n";
    for (std::size_t i = 0; i < terminals.size(); ++i) {
        const std::string base = folder + "/terminal-" + std::to_string(i);
        if (!write_bytes(base + ".received", terminals[i].received.data(),
                         terminals[i].received.size()) ||
            !write_bytes(base + ".flash", terminals[i].flash.data(), terminals[i].flash.size())) {
            return false;
        }
        summary += summary_entry(i, terminals[i].state);
        summary += i + 1 < terminals.size() ? ",\n" : "\n";
    }
    summary += "  ],\n  \"notices\": " + std::to_string(pavo_sim_notice_count()) + "\n}\n";
    return write_bytes(folder + "/summary.json", summary.data(), summary.size());
}

void report_record_failure(const char* folder) {
    std::fprintf(stderr,
                 "simulator: the terminals cannot be recorded in %s (%s). Create the folder "
                 "and make it writable, or unset PAVO_SIM_RECORD.\n",
                 folder, std::strerror(errno));
}

void record_at_exit() {
    const char* folder = std::getenv("PAVO_SIM_RECORD");
    if (folder == nullptr || *folder == '\0' || g_newest.load() == nullptr) {
        return;
    }
    // A failure is said on stderr; the exit status stays the program's own.
    (void)pavo_sim_record(folder);
}

}  // namespace

void note_started(SimBackend& sim) {
    g_newest.store(&sim);
    // Registered once the first simulator exists, so that everything of this library it
    // needs is alive when it runs.
    std::call_once(g_record_once, [] { std::atexit(record_at_exit); });
}

void note_ended(SimBackend& sim) {
    SimBackend* expected = &sim;
    g_newest.compare_exchange_strong(expected, nullptr);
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
    if (state == nullptr || !snapshot(index, s)) {
        return -1;
    }
    *state = s.state;
    return 0;
}

size_t pavo_sim_terminal_received(size_t index, uint8_t* buffer, size_t capacity) {
    Snapshot s;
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
    const auto notices = sim->notices();
    if (index >= notices.size()) {
        return -1;
    }
    notice->event_type = notices[index].event_type;
    copy_text(notice->interface_class, notices[index].interface_class);
    copy_text(notice->device_path, notices[index].device_path);
    return 0;
}

int pavo_sim_record(const char* folder) {
    if (folder == nullptr || *folder == '\0') {
        errno = EINVAL;
        report_record_failure("(no folder)");
        return -1;
    }
    if (!record_into(folder)) {
        report_record_failure(folder);
        return -1;
    }
    return 0;
}

}  // extern "C"
