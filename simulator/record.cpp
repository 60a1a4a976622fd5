// PAVO_SIM_RECORD: at exit, what each terminal of the newest simulator holds is written to
// a folder – its received and flashed bytes, and a summary.json (docs/simulator.md).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pavo/sim/control.h"
#include "sim_backend.h"
#include "terminal_snapshot.h"

namespace pavo::sim {
namespace {

// The newest simulator still alive: the one whose terminals the exit record writes.
std::atomic<SimBackend*> g_newest{nullptr};
std::once_flag g_record_once;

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
