// A simulated terminal's USB device: its descriptors, the DFU 1.1 state machine and the
// maker's detach with administrator PIN. Every call runs with SimBackend::pc_mutex() held
// and acts on one present terminal; the backend has already checked the handle, logged the
// request and applied scripted faults.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "pavo/platform/types.h"
#include "sim_pc.h"

namespace pavo::sim {

class SimBackend;

inline constexpr platform::Error kErrorInvalidFunction = 1;
inline constexpr std::uint8_t kErrStalledPkt = 15;

std::vector<std::uint8_t> device_descriptor(const Terminal& terminal);
// Configuration, DFU interface and DFU functional descriptor (27 bytes), then any extra
// bytes the scenario adds.
std::vector<std::uint8_t> configuration_set(const Terminal& terminal);
std::vector<std::uint8_t> interface_descriptor(const Terminal& terminal);
std::vector<std::uint8_t> functional_descriptor(const Terminal& terminal);
// False when the terminal has no string of that index.
bool string_descriptor(const Terminal& terminal, std::uint8_t index,
                       std::vector<std::uint8_t>& descriptor);
std::uint16_t current_product_id(const Terminal& terminal);

// Puts the state machine into dfuERROR with `status`; the request that caused it fails
// like a stalled control transfer.
platform::Error stall(Terminal& terminal, std::uint8_t status = kErrStalledPkt);

using TerminalRef = std::shared_ptr<Terminal>;

platform::Error dfu_dnload(SimBackend& bus, const TerminalRef& terminal, const std::uint8_t* data,
                           std::uint32_t length);
platform::Error dfu_upload(SimBackend& bus, const TerminalRef& terminal, std::uint8_t* buffer,
                           std::uint32_t capacity, std::uint32_t& returned);
platform::Error dfu_getstatus(SimBackend& bus, const TerminalRef& terminal,
                              std::array<std::uint8_t, 6>& reply);
platform::Error dfu_getstate(SimBackend& bus, const TerminalRef& terminal, std::uint8_t& state);
platform::Error dfu_clrstatus(SimBackend& bus, const TerminalRef& terminal);
platform::Error dfu_abort(SimBackend& bus, const TerminalRef& terminal);
// DFU_DETACH as a control transfer (no PIN): application mode goes to appDETACH.
platform::Error dfu_detach(SimBackend& bus, const TerminalRef& terminal);
// The maker's detach: the terminal asks for the administrator PIN and answers with the
// next scripted status word; an accepted PIN detaches it.
platform::Error pin_detach(SimBackend& bus, const TerminalRef& terminal,
                           std::array<std::uint8_t, 2>& status_word);
// A USB reset of the terminal.
platform::Error usb_reset(SimBackend& bus, const TerminalRef& terminal);

// After `leave_after_ms` the terminal leaves the bus and, `dfu_arrival_after_ms` later,
// arrives in DFU mode (a card-terminal terminal that accepted the administrator PIN).
void restart_in_dfu_mode_later(SimBackend& bus, const TerminalRef& terminal);

// Manifestation, if the terminal is in dfuMANIFEST and has not finished it yet.
void finish_manifestation(SimBackend& bus, const TerminalRef& terminal);

}  // namespace pavo::sim
