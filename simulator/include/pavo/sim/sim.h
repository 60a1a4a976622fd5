// Control of the simulated PC, for tests, benchmarks and the demo. The simulated PC is
// described by a scenario (JSON, documented in docs/simulator.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pavo/platform/backend.h"

namespace pavo::sim {

// One wait that the layer was asked for, in platform milliseconds.
struct WaitRecord {
    platform::WaitKind kind;
    std::uint32_t ms;
};

// The backend for PAVO_PLATFORM=sim: the scenario named by PAVO_SIM_SCENARIO, or an empty
// PC when it is unset. A scenario that cannot be read is reported on stderr and gives an
// empty PC, so that a wrong path is seen but nothing crashes.
std::unique_ptr<platform::Backend> make_backend_from_environment();

// Makes a simulator with the given scenario the process's backend. Returns false and fills
// `error` when the scenario is not valid (the backend is then left as it was).
bool activate_scenario_text(std::string_view json, std::string* error = nullptr);
bool activate_scenario_file(const std::string& path, std::string* error = nullptr);
// An empty PC (no terminals) with waits running `time_scale` times real time.
void activate_empty(double time_scale = 1.0);

// How many entries of a log that grows with every call the simulator keeps: the requests
// each terminal saw, and the waits. Older entries are dropped; the counts below still
// cover them.
inline constexpr std::size_t kRecentLogEntries = 4096;

// The waits recorded by the active simulator since it was activated or last cleared: the
// latest kRecentLogEntries of them, and the number and sum of all of them.
std::vector<WaitRecord> wait_log();
struct WaitTotals {
    std::uint64_t count = 0;
    std::uint64_t ms = 0;
};
WaitTotals wait_totals();
void clear_wait_log();
// Called on the waiting thread each time a wait or sleep begins (after it was recorded), so
// that a test can look at what the waiting code has published at that moment. An empty
// function removes the hook.
void set_wait_hook(std::function<void(const WaitRecord&)> hook);

// How many simulated PCs exist now: the active one, and replaced ones that a call or an
// open notice registration still uses (they are freed by a later activation once unused).
std::size_t live_simulated_pcs();

// ---- inspecting and handling a simulated USB terminal (found by its serial) ----

// One request that reached the terminal: its operation ("getstatus", "dnload", "detach" …,
// the names of the scenario's faults), the driver request's code (0 over WinUSB) or the
// control transfer's setup fields, and the data length. A request to the maker's driver
// also shows its buffers as the caller passed them: whether an input and an output buffer
// were given (a pointer that is not null), their sizes, and the input's first bytes (at
// most 8: a string index, wDetachTimeOut, an event handle; a block's bytes are in
// `received`).
struct RequestInfo {
    std::string op;
    std::uint32_t code = 0;
    platform::UsbSetupPacket setup{};
    std::uint32_t length = 0;
    bool has_input = false;
    bool has_output = false;
    std::uint32_t input_size = 0;
    std::uint32_t output_size = 0;
    std::vector<std::uint8_t> input{};
};

struct TerminalInfo {
    bool present = false;
    bool in_dfu = false;
    bool open = false;                   // a device handle is open on it
    std::uint8_t state = 0;              // DFU bState
    std::uint8_t status = 0;             // DFU bStatus
    std::vector<std::uint8_t> received;  // bytes of the last download, in order
    std::vector<std::uint8_t> flash;     // what an upload reads (the last manifested image)
    std::vector<RequestInfo> requests;   // the latest kRecentLogEntries, oldest first
    std::uint64_t requests_total = 0;    // every request since activation or clear_requests
    std::map<std::string, std::uint64_t, std::less<>> request_counts;  // by operation, all
    std::size_t pin_replies_used = 0;
    std::size_t removal_registrations = 0;  // events registered with the driver right now
};

// False when the active simulator has no terminal with that serial.
bool terminal_info(std::string_view serial, TerminalInfo& info);
// Plugs a terminal in or pulls it out, with the notices the PC would send. A terminal
// plugged in after it manifested an image comes up as its restart would (application mode,
// or DFU mode when the manifestation failed); any other keeps the mode it had.
bool set_terminal_present(std::string_view serial, bool present);
// Forgets the requests seen so far (and their counts).
bool clear_requests(std::string_view serial);

}  // namespace pavo::sim
