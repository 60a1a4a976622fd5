/*
 * Logs each request a simulated terminal receives and runs that terminal's scripted faults for its
 * operation, which decide whether the request ends early, goes through with a changed bLength, or
 * reports a different byte count. The resulting FaultOutcome is then applied by the caller through
 * with_blength and copy_reply. begin_request can change terminal state or remove the terminal from
 * the bus, so callers hold the pc mutex.
 */
#include "usb_requests.h"

#include <algorithm>
#include <cstring>

#include "usb_terminal.h"

namespace pavo::sim {

using platform::Error;

// A null or zero-sized buffer fails before anything is written, even when the reply is empty.
// Example: a reply of 10 bytes into 8 with reported 20 writes 8 bytes and reports 20; with
// reported 5 it writes 5 and reports 5.
Error copy_reply(const std::vector<std::uint8_t>& reply, void* out, std::uint32_t out_size,
                 std::uint32_t& returned, std::optional<std::uint32_t> reported) {
    if (out == nullptr || out_size == 0) {
        return PAVO_ERROR_INSUFFICIENT_BUFFER;
    }
    returned = static_cast<std::uint32_t>(std::min<std::size_t>(reply.size(), out_size));
    returned = std::min(returned, reported.value_or(returned));
    std::memcpy(out, reply.data(), returned);
    returned = reported.value_or(returned);
    return PAVO_ERROR_SUCCESS;
}

// The descriptor is taken by value, so the caller's copy stays untouched; an empty descriptor
// comes back unchanged.
std::vector<std::uint8_t> with_blength(std::vector<std::uint8_t> descriptor,
                                       const FaultOutcome& fault) {
    if (fault.blength && !descriptor.empty()) {
        descriptor[0] = *fault.blength;
    }
    return descriptor;
}

// The request is logged and counted before any fault runs, so requests that a fault ends still
// appear in the log and counts.
FaultOutcome begin_request(SimBackend& bus, Terminal& terminal, RequestRecord record) {
    terminal.requests.push(record);
    ++terminal.request_counts[static_cast<std::size_t>(record.op)];
    FaultOutcome outcome;
    for (Fault& fault : terminal.faults) {
        if (fault.op != record.op) {
            continue;
        }
        ++fault.seen;
        // Every matching fault counts the request in `seen`, even after an earlier fault has
        // decided. It fires only from request after+1 on, and times 0 means no limit. Example:
        // after 2, times 1 fires on the third matching request only. blength and returned faults
        // do not decide, so later faults can still fire with them.
        if (outcome.decided || outcome.late_status || fault.seen <= fault.after ||
            (fault.times != 0 && fault.fired >= fault.times)) {
            continue;
        }
        ++fault.fired;
        switch (fault.action) {
            case FaultAction::error:
                outcome.decided = true;
                outcome.error = fault.error;
                break;
            case FaultAction::empty:
                // A driver's download returns no bytes even when it works: the block goes
                // out as usual. Over WinUSB it does not, and 0 bytes are reported sent.
                outcome.decided = !(record.op == Op::dnload && record.code != 0);
                break;
            case FaultAction::remove:
                // The terminal is taken off the bus at once, inside the request, so the caller
                // sees it disconnected.
                bus.leave_bus_locked(terminal, false, false, 0);
                outcome.decided = true;
                outcome.error = PAVO_ERROR_DEVICE_NOT_CONNECTED;
                break;
            case FaultAction::stall:
                outcome.decided = true;
                outcome.error = stall(terminal);
                break;
            case FaultAction::blength:
                outcome.blength = static_cast<std::uint8_t>(fault.length);
                break;
            case FaultAction::returned:
                outcome.returned = fault.length;
                break;
            case FaultAction::status:
                // On a download the status waits for GETSTATUS; on any other request the terminal
                // is in dfuERROR with that status before the request is handled.
                if (record.op == Op::dnload) {
                    outcome.late_status = true;
                    outcome.status = fault.status;
                } else {
                    // A manifestation whose poll time is over has finished before the
                    // request arrives, as the request itself would find it.
                    for (const TerminalRef& ref : bus.pc().terminals) {
                        // finish_manifestation needs the shared reference, so the one that owns
                        // this terminal is looked up among the PC's terminals.
                        if (ref.get() == &terminal) {
                            finish_manifestation(bus, ref);
                        }
                    }
                    terminal.state = DfuState::dfuERROR;
                    terminal.status = fault.status;
                }
                break;
        }
    }
    return outcome;
}
}  // namespace pavo::sim
