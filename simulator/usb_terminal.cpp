/*
 * Produces the USB descriptors a simulated DFU terminal reports and runs its DFU state machine for
 * download, upload, status, state, clear, abort, detach, a PIN-based detach and a bus reset. Work
 * a real device does in the background, such as busy blocks and manifestation, is finished by
 * settle at the start of the next request, or by timers scheduled through later. Timers take the
 * pc mutex and skip a terminal that has left the bus or whose generation has changed. Leaving the
 * bus and coming back, at run time or in DFU mode, goes through leave_bus_locked. Callers hold the
 * pc mutex.
 */
#include "usb_terminal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "image_versions.h"
#include "sim_backend.h"

namespace pavo::sim {
namespace {

using platform::Error;

// DFU functional descriptor bmAttributes bits: bitCanDnload, bitManifestationTolerant and
// bitWillDetach.
constexpr std::uint8_t kAttrCanDnload = 0x01;
constexpr std::uint8_t kAttrManifestationTolerant = 0x04;
constexpr std::uint8_t kAttrWillDetach = 0x08;

// Little-endian, low byte first: 0x0200 becomes 00 02.
void put16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// In DFU mode without a scripted name the text is built from the run-time product_id: 0x1A2B gives
// "DFU PID_1A2B".
std::string product_text(const Terminal& terminal) {
    if (!terminal.in_dfu) {
        return terminal.product;
    }
    if (!terminal.dfu.product.empty()) {
        return terminal.dfu.product;
    }
    char text[32];
    std::snprintf(text, sizeof text, "DFU PID_%04X", terminal.product_id);
    return text;
}

// A block or a manifestation finishes in the background while the host waits for
// bwPollTimeout; the simulator finishes it when the host comes back.
void settle(SimBackend& bus, const TerminalRef& terminal) {
    // Example with busy_polls 3: the download leaves block_pending true and busy_left 2. Each
    // GETSTATUS then answers dfuDNBUSY, and each later settle takes one off busy_left. After three
    // busy replies block_pending is false, and the next GETSTATUS reaches dfuDNLOAD_IDLE.
    if (terminal->state == DfuState::dfuDNBUSY) {
        // A streak of busy replies: the block is still being written.
        terminal->block_pending = terminal->busy_left > 0;
        if (terminal->busy_left > 0) {
            --terminal->busy_left;
        }
        terminal->state = DfuState::dfuDNLOAD_SYNC;
    }
    finish_manifestation(bus, terminal);
}

// Runs `action` after `ms` (and at least `floor` of real time) unless the terminal has left
// the bus meanwhile.
template <typename Action>
void later(SimBackend& bus, const TerminalRef& terminal, std::uint32_t ms, Action action,
           std::chrono::nanoseconds floor = std::chrono::nanoseconds{0}) {
    // Only a weak pointer and the generation are captured, so a pending timer keeps no terminal
    // alive. The action runs only if, under the pc mutex, the terminal is still present with the
    // same generation.
    std::weak_ptr<Terminal> weak = terminal;
    std::uint32_t generation = terminal->generation;
    SimBackend* owner = &bus;
    bus.schedule(ms, floor, [owner, weak, generation, action] {
        TerminalRef alive = weak.lock();
        if (!alive) {
            return;
        }
        std::lock_guard lock(owner->pc_mutex());
        if (alive->present && alive->generation == generation) {
            action(*owner, alive);
        }
    });
}

// The terminal leaves the bus and comes back after restart_after_ms.
void restart(SimBackend& bus, Terminal& terminal) {
    // A failed manifestation leaves the terminal in DFU mode, where it reports the error.
    bool back_in_dfu = terminal.manifest_status != 0;
    bus.leave_bus_locked(terminal, true, back_in_dfu, terminal.restart_after_ms);
}

}  // namespace

std::uint16_t current_product_id(const Terminal& terminal) {
    return terminal.in_dfu ? terminal.dfu.product_id : terminal.product_id;
}

// 18 bytes. String index 1 is always given; 2 and 3 only when product_index or serial_index is
// set, matching what string_descriptor answers.
std::vector<std::uint8_t> device_descriptor(const Terminal& terminal) {
    std::vector<std::uint8_t> d = {18, 1};
    put16(d, 0x0200);                  // bcdUSB
    d.insert(d.end(), {0, 0, 0, 64});  // class, subclass, protocol, bMaxPacketSize0
    put16(d, terminal.vendor_id);
    put16(d, current_product_id(terminal));
    put16(d, terminal.bcd_device);
    d.push_back(1);                               // iManufacturer
    d.push_back(terminal.product_index ? 2 : 0);  // iProduct
    d.push_back(terminal.serial_index ? 3 : 0);   // iSerialNumber
    d.push_back(1);                               // bNumConfigurations
    return d;
}

// Interface 0, alternate setting 0, no interface string; the endpoint count comes from the
// scripted DFU settings.
std::vector<std::uint8_t> interface_descriptor(const Terminal& terminal) {
    // Application-specific class 0xFE, DFU subclass 1; protocol 1 at run time, 2 in DFU mode.
    return {9,
            4,
            0,
            0,
            terminal.dfu.num_endpoints,
            0xFE,
            1,
            static_cast<std::uint8_t>(terminal.in_dfu ? 2 : 1),
            0};
}

// The 9-byte DFU functional descriptor (type 0x21): bmAttributes, wDetachTimeOut, wTransferSize
// and bcdDFUVersion, each 16-bit field little-endian.
std::vector<std::uint8_t> functional_descriptor(const Terminal& terminal) {
    std::vector<std::uint8_t> d = {9, 0x21, terminal.dfu.attributes};
    put16(d, terminal.dfu.detach_timeout_ms);
    put16(d, terminal.dfu.transfer_size);
    put16(d, terminal.dfu.dfu_version);
    return d;
}

// A scripted configuration is returned as it is. Otherwise wTotalLength is the three 9-byte
// descriptors plus extra_config: 7 extra bytes give 34.
std::vector<std::uint8_t> configuration_set(const Terminal& terminal) {
    if (!terminal.dfu.configuration.empty()) {
        return terminal.dfu.configuration;
    }
    auto total = static_cast<std::uint16_t>(27 + terminal.dfu.extra_config.size());
    std::vector<std::uint8_t> d = {9, 2};
    put16(d, total);
    d.insert(d.end(), {1, 1, 0, 0x80, 50});  // one interface, value 1, bus powered, 100 mA
    auto iface = interface_descriptor(terminal);
    auto functional = functional_descriptor(terminal);
    d.insert(d.end(), iface.begin(), iface.end());
    d.insert(d.end(), functional.begin(), functional.end());
    d.insert(d.end(), terminal.dfu.extra_config.begin(), terminal.dfu.extra_config.end());
    return d;
}

// Index 0 is the language list. The other strings are UTF-16LE made by zero-extending each byte,
// and they are cut to 126 characters so bLength, 2 + 2 × 126 = 254, fits in a byte: "VELT" gives
// bLength 10. False means the terminal has no such string.
bool string_descriptor(const Terminal& terminal, std::uint8_t index,
                       std::vector<std::uint8_t>& descriptor) {
    std::string text;
    switch (index) {
        case 0:
            descriptor = {4, 3, 0x09, 0x04};
            return true;  // English (US)
        case 1:
            text = "VELT";
            break;
        case 2:
            if (!terminal.product_index) {
                return false;
            }
            text = product_text(terminal);
            break;
        case 3:
            if (!terminal.serial_index) {
                return false;
            }
            text = terminal.serial;
            break;
        default:
            return false;
    }
    text.resize(std::min<std::size_t>(text.size(), 126));
    descriptor = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        descriptor.push_back(static_cast<std::uint8_t>(c));
        descriptor.push_back(0);
    }
    return true;
}

// The status is kept for the next GETSTATUS, and the host sees the stall as a general failure.
Error stall(Terminal& terminal, std::uint8_t status) {
    terminal.state = DfuState::dfuERROR;
    terminal.status = status;
    return PAVO_ERROR_GEN_FAILURE;
}

// manifest_done makes this run once per manifestation. flash takes the received image whatever
// manifest_status is; the new product name and image versions are taken only on success. A
// tolerant terminal returns to dfuIDLE at its next GETSTATUS. Otherwise it waits for a reset, or,
// when it detaches by itself, restarts after leave_after_ms.
void finish_manifestation(SimBackend& bus, const TerminalRef& terminal) {
    Terminal& t = *terminal;
    if (t.state != DfuState::dfuMANIFEST || t.manifest_done) {
        return;
    }
    t.flash = t.received;
    t.manifest_done = true;
    if (t.manifest_status == 0 && !t.product_after_restart.empty()) {
        t.product = t.product_after_restart;
    }
    if (t.manifest_status == 0 && t.reports_image_versions) {
        take_image_versions(t, t.received);  // what it reports once it has restarted
    }
    if ((t.dfu.attributes & kAttrManifestationTolerant) != 0) {
        t.state = DfuState::dfuMANIFEST_SYNC;
        return;
    }
    t.state = DfuState::dfuMANIFEST_WAIT_RESET;
    if ((t.dfu.attributes & kAttrWillDetach) != 0) {
        // The host waits a little longer than the poll timeout before it watches for the
        // restart; leaving sooner would look like a removal during manifestation. At very
        // small time scales the real-time floor keeps that order.
        later(
            bus, terminal, t.leave_after_ms,
            [](SimBackend& owner, const TerminalRef& alive) { restart(owner, *alive); },
            std::chrono::milliseconds(bus.pc().self_detach_floor_ms));
    }
}

// Blocks longer than wTransferSize, or any block at run time or without bitCanDnload, stall. Only
// a non-empty block in dfuIDLE starts a download. Later blocks are taken only in dfuDNLOAD_IDLE,
// that is after a GETSTATUS. A zero-length block there ends the download.
Error dfu_dnload(SimBackend& bus, const TerminalRef& terminal, const std::uint8_t* data,
                 std::uint32_t length) {
    Terminal& t = *terminal;
    settle(bus, terminal);
    if (!t.in_dfu || (t.dfu.attributes & kAttrCanDnload) == 0 || length > t.dfu.transfer_size) {
        return stall(t);
    }
    if (t.state == DfuState::dfuIDLE && length > 0) {
        t.received.clear();  // a new download begins
        t.manifest_done = false;
    } else if (t.state != DfuState::dfuDNLOAD_IDLE) {
        return stall(t);  // includes a zero-length request in dfuIDLE
    }
    if (length == 0) {
        t.state = DfuState::dfuMANIFEST_SYNC;
        return PAVO_ERROR_SUCCESS;
    }
    t.received.insert(t.received.end(), data, data + length);
    // busy_polls 0 means the next GETSTATUS finds the block written.
    t.block_pending = t.dfu.busy_polls > 0;
    t.busy_left = t.block_pending ? t.dfu.busy_polls - 1 : 0;
    t.state = DfuState::dfuDNLOAD_SYNC;
    return PAVO_ERROR_SUCCESS;
}

// An upload starts at offset 0 from dfuIDLE and continues from dfuUPLOAD_IDLE. Example: 100 bytes
// of flash read in 64-byte blocks gives 64 bytes, then 36, and the short frame returns to dfuIDLE.
// When the flash is an exact multiple of the block size, a final zero-length reply ends it.
Error dfu_upload(SimBackend& bus, const TerminalRef& terminal, std::uint8_t* buffer,
                 std::uint32_t capacity, std::uint32_t& returned) {
    Terminal& t = *terminal;
    returned = 0;
    settle(bus, terminal);
    if (!t.in_dfu || (t.state != DfuState::dfuIDLE && t.state != DfuState::dfuUPLOAD_IDLE)) {
        return stall(t);
    }
    if (t.state == DfuState::dfuIDLE) {
        t.upload_offset = 0;
    }
    if (t.endless_upload) {
        // A pattern that changes from block to block, with nothing stored behind it.
        std::memset(buffer, static_cast<int>((t.upload_offset / capacity) & 0xFF), capacity);
        t.upload_offset += capacity;
        returned = capacity;
        t.state = DfuState::dfuUPLOAD_IDLE;
        return PAVO_ERROR_SUCCESS;
    }
    // An offset past the end of the flash gives 0 bytes left.
    std::size_t left = t.flash.size() - std::min(t.upload_offset, t.flash.size());
    auto n = static_cast<std::uint32_t>(std::min<std::size_t>(left, capacity));
    if (n > 0) {
        std::memcpy(buffer, t.flash.data() + t.upload_offset, n);
    }
    t.upload_offset += n;
    returned = n;
    // A short frame ends the upload.
    t.state = n < capacity ? DfuState::dfuIDLE : DfuState::dfuUPLOAD_IDLE;
    return PAVO_ERROR_SUCCESS;
}

// The reply is bStatus, a 3-byte little-endian bwPollTimeout, bState and iString 0, taken after
// the transition: a poll of 300 ms gives 2C 01 00. pending_status, when set, replaces the status
// and is cleared. The first GETSTATUS after the last block starts manifestation and schedules its
// end after manifest_poll_ms.
Error dfu_getstatus(SimBackend& bus, const TerminalRef& terminal,
                    std::array<std::uint8_t, 6>& reply) {
    Terminal& t = *terminal;
    settle(bus, terminal);
    std::uint32_t poll = 0;
    switch (t.state) {
        case DfuState::dfuDNLOAD_SYNC:
            if (t.pending_status != 0) {
                t.status = std::exchange(t.pending_status, 0);
                t.state = DfuState::dfuERROR;
            } else if (t.block_pending) {
                t.state = DfuState::dfuDNBUSY;
                poll = t.dfu.busy_poll_ms;
            } else {
                t.state = DfuState::dfuDNLOAD_IDLE;
            }
            break;
        case DfuState::dfuMANIFEST_SYNC:
            if (t.manifest_done) {
                t.state = DfuState::dfuIDLE;  // a manifestation-tolerant terminal is done
            } else {
                t.state = DfuState::dfuMANIFEST;
                poll = t.dfu.manifest_poll_ms;
                later(bus, terminal, poll, [](SimBackend& owner, const TerminalRef& alive) {
                    finish_manifestation(owner, alive);
                });
            }
            break;
        case DfuState::dfuMANIFEST_WAIT_RESET:
            return PAVO_ERROR_GEN_FAILURE;  // waits for a reset and answers nothing
        default:
            break;
    }
    reply = {t.status,
             static_cast<std::uint8_t>(poll & 0xFF),
             static_cast<std::uint8_t>((poll >> 8) & 0xFF),
             static_cast<std::uint8_t>((poll >> 16) & 0xFF),
             static_cast<std::uint8_t>(t.state),
             0};
    return PAVO_ERROR_SUCCESS;
}

// Settling first means the state reported includes background work that is now finished.
Error dfu_getstate(SimBackend& bus, const TerminalRef& terminal, std::uint8_t& state) {
    settle(bus, terminal);
    if (terminal->state == DfuState::dfuMANIFEST_WAIT_RESET) {
        return PAVO_ERROR_GEN_FAILURE;
    }
    state = static_cast<std::uint8_t>(terminal->state);
    return PAVO_ERROR_SUCCESS;
}

// Only dfuERROR can be cleared; anything else stalls.
Error dfu_clrstatus(SimBackend& bus, const TerminalRef& terminal) {
    Terminal& t = *terminal;
    settle(bus, terminal);
    if (t.state != DfuState::dfuERROR) {
        return stall(t);
    }
    t.state = DfuState::dfuIDLE;
    t.status = 0;
    t.block_pending = false;
    return PAVO_ERROR_SUCCESS;
}

// settle has already moved dfuDNBUSY to dfuDNLOAD_SYNC, so a busy block can be aborted; dfuERROR,
// dfuMANIFEST_WAIT_RESET and run-time states stall.
Error dfu_abort(SimBackend& bus, const TerminalRef& terminal) {
    Terminal& t = *terminal;
    settle(bus, terminal);
    switch (t.state) {
        case DfuState::dfuIDLE:
        case DfuState::dfuDNLOAD_SYNC:
        case DfuState::dfuDNLOAD_IDLE:
        case DfuState::dfuMANIFEST_SYNC:
        case DfuState::dfuUPLOAD_IDLE:
            t.state = DfuState::dfuIDLE;
            t.block_pending = false;
            return PAVO_ERROR_SUCCESS;
        default:
            return stall(t);
    }
}

namespace {

// A terminal that detaches by itself leaves after leave_after_ms and comes back after
// dfu_arrival_after_ms, through the same call a reset in appDETACH makes.
void enter_app_detach(SimBackend& bus, const TerminalRef& terminal) {
    Terminal& t = *terminal;
    t.state = DfuState::appDETACH;
    if ((t.dfu.attributes & kAttrWillDetach) != 0) {
        later(bus, terminal, t.leave_after_ms, [](SimBackend& owner, const TerminalRef& alive) {
            owner.leave_bus_locked(*alive, true, true, alive->dfu_arrival_after_ms);
        });
        return;
    }
    // It waits in appDETACH for the host's reset. (A real terminal gives up after
    // wDetachTimeOut; the simulated one waits, so that slow test machines see the same
    // thing as fast ones.)
}

}  // namespace

// Accepted only at run time in appIDLE; the failure changes no state.
Error dfu_detach(SimBackend& bus, const TerminalRef& terminal) {
    if (terminal->in_dfu || terminal->state != DfuState::appIDLE) {
        return PAVO_ERROR_GEN_FAILURE;
    }
    enter_app_detach(bus, terminal);
    return PAVO_ERROR_SUCCESS;
}

// Scripted status words are used in order, one per call; after the last one, and with none
// scripted, the answer is 90 00. The call succeeds even when the card refuses: the refusal is in
// status_word.
Error pin_detach(SimBackend& bus, const TerminalRef& terminal,
                 std::array<std::uint8_t, 2>& status_word) {
    Terminal& t = *terminal;
    if (t.in_dfu || t.state != DfuState::appIDLE) {
        return PAVO_ERROR_GEN_FAILURE;
    }
    status_word = {0x90, 0x00};
    if (t.pin_reply_next < t.pin_replies.size()) {
        status_word = t.pin_replies[t.pin_reply_next++];
    }
    unsigned word = (unsigned{status_word[0]} << 8) | status_word[1];
    // Example: 63 C2 and 69 00 refuse, 64 02 and 90 00 do not.
    bool refused = status_word[0] == 0x63 || (status_word[0] == 0x64 && word != 0x6402) ||
                   word == 0x6941 || word == 0x6900;
    if (!refused && t.enters_app_detach) {
        enter_app_detach(bus, terminal);
    }
    return PAVO_ERROR_SUCCESS;
}

// At run time only a terminal in appDETACH leaves, to come back after dfu_arrival_after_ms. In DFU
// mode a finished manifestation restarts the terminal; otherwise the reset brings it back after
// dfu_arrival_after_ms.
Error usb_reset(SimBackend& bus, const TerminalRef& terminal) {
    Terminal& t = *terminal;
    settle(bus, terminal);
    if (!t.in_dfu) {
        if (t.state == DfuState::appDETACH) {
            bus.leave_bus_locked(t, true, true, t.dfu_arrival_after_ms);
        }
        return PAVO_ERROR_SUCCESS;  // a reset in appIDLE changes nothing the host sees
    }
    if (t.manifest_done) {
        restart(bus, t);
    } else {
        bus.leave_bus_locked(t, true, true, t.dfu_arrival_after_ms);
    }
    return PAVO_ERROR_SUCCESS;
}

// Same timed leave and return as a terminal that detaches by itself from appDETACH.
void restart_in_dfu_mode_later(SimBackend& bus, const TerminalRef& terminal) {
    later(bus, terminal, terminal->leave_after_ms, [](SimBackend& owner, const TerminalRef& alive) {
        owner.leave_bus_locked(*alive, true, true, alive->dfu_arrival_after_ms);
    });
}

}  // namespace pavo::sim
