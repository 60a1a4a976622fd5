// The simulated CT-API terminals: what a COM-port or LAN terminal answers to the terminal
// commands, the channels the simulated CT-API library has open, and the table through which
// that library reaches the simulated PC that is active at the time of each call.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "ct_terminal.h"
#include "pavo/sim/ct.h"
#include "sim_backend.h"
#include "sim_system.h"
#include "usb_terminal.h"

namespace pavo::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Short names for the CT-API return codes; each is narrowed to int8_t, the return type of every
// function in the host table, so the negative codes keep their values.
constexpr std::int8_t kOk = PAVO_CT_OK;
constexpr std::int8_t kErrInvalid = PAVO_CT_ERR_INVALID;
constexpr std::int8_t kErrTrans = PAVO_CT_ERR_TRANS;
constexpr std::int8_t kErrMemory = PAVO_CT_ERR_MEMORY;
constexpr std::int8_t kErrHtsi = PAVO_CT_ERR_HTSI;

// Addresses of a CT-API exchange: the command goes from the host to the terminal, the
// answer comes back the other way.
constexpr std::uint8_t kTerminalAddress = 1;
// host_data accepts a command only when *dad is kTerminalAddress and *sad is kHostAddress, and it
// swaps the two in the answer it writes back.
constexpr std::uint8_t kHostAddress = 2;

// Maps a command APDU to the kind the simulated terminal answers. A READ DESCRIPTOR with P2 from 1
// to 4 becomes the enum member that far past read_descriptor_01, so 20 71 00 03 00 gives
// read_descriptor_03; this needs the four descriptor kinds to be consecutive in CtCommandKind. Any
// other length or byte gives other. This function never returns init, which only host_init passes
// to firing_fault.
CtCommandKind classify(const std::uint8_t* command, std::uint16_t length) {
    if (length == 5 && command[0] == 0x20 && command[1] == 0x71 && command[2] == 0x00 &&
        command[4] == 0x00 && command[3] >= 1 && command[3] <= 4) {
        return static_cast<CtCommandKind>(static_cast<int>(CtCommandKind::read_descriptor_01) +
                                          command[3] - 1);
    }
    if (length == 5 && command[0] == 0x20 && command[1] == 0x13 && command[2] == 0x00 &&
        command[3] == 0x46 && command[4] == 0x00) {
        return CtCommandKind::get_status;
    }
    if (length == 4 && command[0] == 0x20 && command[1] == 0x51 && command[2] == 0x00 &&
        command[3] == 0x10) {
        return CtCommandKind::verify_admin_pin;
    }
    return CtCommandKind::other;
}

// Appends a 16-bit value little-endian, as USB descriptors store it: 0x1234 appends 34 then 12.
void put16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFFu));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// USB string descriptor: length byte, type 3, then each character as a UTF-16LE unit with a zero
// high byte. "AB" gives {6, 3, 'A', 0, 'B', 0}.
Bytes ct_string_descriptor(std::string_view text) {
    Bytes bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

// 18-byte USB device descriptor: 8 fixed bytes (bcdUSB 2.00, no class, packet size 64), three
// 16-bit fields, then four index and count bytes. That is 8 + 6 + 4 = 18. A string index is 0 when
// the scenario has turned that string off, which matches answer() giving 6A 82 for it.
Bytes ct_device_descriptor(const Terminal& terminal) {
    Bytes bytes{18, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 64};
    put16(bytes, kVendorId);
    put16(bytes, terminal.product_id);
    put16(bytes, terminal.bcd_device);
    bytes.push_back(1);                               // iManufacturer
    bytes.push_back(terminal.product_index ? 2 : 0);  // iProduct
    bytes.push_back(terminal.serial_index ? 3 : 0);   // iSerialNumber
    bytes.push_back(1);                               // bNumConfigurations
    return bytes;
}

// Configuration, DFU interface and DFU functional descriptor, as the terminal's DFU
// interface will show them once it runs in DFU mode.
Bytes descriptor_run(const Terminal& terminal) {
    if (terminal.ct->descriptor_run) {
        return *terminal.ct->descriptor_run;
    }
    // wTotalLength 27 covers the 9-byte configuration, the 9-byte interface and the 9-byte DFU
    // functional descriptor built below. The functional descriptor is 3 bytes followed by three
    // 16-bit fields.
    Bytes bytes{9, 0x02, 27, 0, 1, 1, 0, 0x80, 50};
    Bytes interface_descriptor{9, 0x04, 0, 0, 0, 0xFE, 0x01, 0x02, 0};
    bytes.insert(bytes.end(), interface_descriptor.begin(), interface_descriptor.end());
    bytes.insert(bytes.end(), {9, 0x21, terminal.dfu.attributes});
    put16(bytes, terminal.dfu.detach_timeout_ms);
    put16(bytes, terminal.dfu.transfer_size);
    put16(bytes, terminal.dfu.dfu_version);
    return bytes;
}

Bytes with_status(Bytes data, std::uint8_t sw1, std::uint8_t sw2) {
    data.push_back(sw1);
    data.push_back(sw2);
    return data;
}

// Status word 6A 82 with no data, given for a string descriptor the terminal does not have.
Bytes not_found() {
    return {0x6A, 0x82};
}

// The terminal's answer, data and status word.
Bytes answer(Terminal& terminal, CtCommandKind kind) {
    // Each successful case ends in 90 00. The PIN case gives only a status word. init and other
    // end in 6D 00.
    switch (kind) {
        case CtCommandKind::read_descriptor_01:
            return with_status(ct_device_descriptor(terminal), 0x90, 0x00);
        case CtCommandKind::read_descriptor_02:
            if (!terminal.product_index) {
                return not_found();
            }
            return with_status(ct_string_descriptor(terminal.product), 0x90, 0x00);
        case CtCommandKind::read_descriptor_03:
            if (!terminal.serial_index) {
                return not_found();
            }
            return with_status(ct_string_descriptor(terminal.serial), 0x90, 0x00);
        case CtCommandKind::read_descriptor_04:
            return with_status(descriptor_run(terminal), 0x90, 0x00);
        case CtCommandKind::get_status:
            return with_status(terminal.ct->manufacturer_data, 0x90, 0x00);
        case CtCommandKind::verify_admin_pin:
            // Once the scripted answers are used up the terminal accepts.
            if (terminal.pin_reply_next < terminal.pin_replies.size()) {
                // Scripted PIN replies are used once each, in scenario order; pin_reply_next keeps
                // counting across channels because it lives on the terminal.
                const auto& word = terminal.pin_replies[terminal.pin_reply_next++];
                return {word[0], word[1]};
            }
            return {0x90, 0x00};
        case CtCommandKind::init:
        case CtCommandKind::other:
            break;
    }
    return {0x6D, 0x00};  // instruction not supported
}

// Returns the first fault in scenario order for this kind that fires on this call. seen counts
// matching calls before this one. With after 2 and times 1, calls one and two pass, call three
// fires, and later calls pass again; times 0 fires on every call from after onward. A fault later
// in the list does not count a call that an earlier one fired on.
CtFault* firing_fault(CtTerminal& ct, CtCommandKind kind) {
    for (CtFault& fault : ct.faults) {
        if (fault.command != kind) {
            continue;
        }
        std::uint32_t seen = fault.seen++;
        if (seen >= fault.after && (fault.times == 0 || fault.fired < fault.times)) {
            ++fault.fired;
            return &fault;
        }
    }
    return nullptr;
}

// Checks the stored 70-byte LAN record byte by byte. Bytes 0-1 hold the LAN terminal number
// little-endian. Bytes 2-23 hold the terminal's address as text, which must end in a NUL inside
// those 22 bytes. Bytes 24-25 hold the TCP port. Two fixed texts start at 26 and 47, and each must
// be followed only by zeros up to the next field or the record's end. Without a record set by
// host_set_tcp_parms, no LAN terminal is reached.
bool lan_record_reaches(const CtTerminal& ct) {
    if (!ct.lan_parameters) {
        return false;
    }
    const auto& record = *ct.lan_parameters;
    auto text_at = [&record](std::size_t offset, std::size_t size) {
        const char* start = reinterpret_cast<const char*>(record.data() + offset);
        return std::string_view(start, strnlen(start, size));
    };
    auto all_zero_from = [&record](std::size_t offset, std::size_t end) {
        return std::all_of(record.begin() + static_cast<std::ptrdiff_t>(offset),
                           record.begin() + static_cast<std::ptrdiff_t>(end),
                           [](std::uint8_t b) { return b == 0; });
    };
    std::string_view address = text_at(2, 22);
    return record[0] == (kCtLanTerminalNumber & 0xFF) && record[1] == (kCtLanTerminalNumber >> 8) &&
           address.size() < 22 && address == ct.terminal_address &&
           record[24] == (kCtLanTcpPort & 0xFF) && record[25] == (kCtLanTcpPort >> 8) &&
           text_at(26, 21) == "velt" && all_zero_from(26 + 4, 47) && text_at(47, 21) == "bcslan" &&
           all_zero_from(47 + 6, 70);
}

// Finds the terminal holding channel ctn, whether or not it is still present; host_data tells a
// vanished terminal apart from an unknown number.
Terminal* open_terminal(SimPc& pc, std::uint16_t ctn) {
    for (const auto& terminal : pc.terminals) {
        if (terminal->ct && terminal->ct->open && terminal->ct->open_ctn == ctn) {
            return terminal.get();
        }
    }
    return nullptr;
}

// A port number equal to the LAN terminal number is always taken as the LAN road. A COM terminal
// on that same port number is therefore never found.
Terminal* terminal_on_port(SimPc& pc, std::uint16_t pn) {
    for (const auto& terminal : pc.terminals) {
        if (!terminal->ct || !terminal->present) {
            continue;
        }
        bool reached = pn == kCtLanTerminalNumber
                           ? terminal->road == Road::lan && lan_record_reaches(*terminal->ct)
                           : terminal->road == Road::com && terminal->ct->com_port == pn;
        if (reached) {
            return terminal.get();
        }
    }
    return nullptr;
}

std::int8_t host_init(std::uint16_t ctn, std::uint16_t pn) {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return kErrHtsi;
    }
    // Each table function takes the PC's mutex, so calls from library threads do not interleave
    // with tests reading or replacing the PC.
    std::lock_guard lock(sim->pc_mutex());
    if (open_terminal(sim->pc(), ctn) != nullptr) {
        return kErrInvalid;  // this terminal number is in use
    }
    Terminal* terminal = terminal_on_port(sim->pc(), pn);
    // Checks run in this order. Because of short-circuiting, an init fault's counters only move on
    // calls that would otherwise succeed. A terminal already open under another number also gives
    // -10.
    if (terminal == nullptr || terminal->ct->open || terminal->ct->init_fails ||
        firing_fault(*terminal->ct, CtCommandKind::init) != nullptr) {
        return kErrTrans;
    }
    terminal->ct->open = true;
    terminal->ct->open_ctn = ctn;
    return kOk;
}

std::int8_t host_data(std::uint16_t ctn, std::uint8_t* dad, std::uint8_t* sad, std::uint16_t lenc,
                      const std::uint8_t* command, std::uint16_t* lenr, std::uint8_t* response) {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return kErrHtsi;
    }
    // Argument checks come before the lock. An empty command (lenc 0) is rejected.
    if (dad == nullptr || sad == nullptr || command == nullptr || lenr == nullptr ||
        response == nullptr || lenc == 0) {
        return kErrInvalid;
    }
    std::lock_guard lock(sim->pc_mutex());
    Terminal* terminal = open_terminal(sim->pc(), ctn);
    if (terminal == nullptr || !terminal->present) {
        return terminal == nullptr ? kErrInvalid : kErrTrans;
    }
    if (*dad != kTerminalAddress || *sad != kHostAddress) {
        return kErrInvalid;
    }
    CtTerminal& ct = *terminal->ct;
    // The command and the buffer size offered are recorded before any failure below, so
    // ct_commands and ct_offered_lengths also show calls that failed.
    ct.commands.emplace_back(command, command + lenc);
    ct.offered.push_back(*lenr);
    CtCommandKind kind = classify(command, lenc);
    Bytes reply = answer(*terminal, kind);
    std::uint16_t capacity = *lenr;
    std::uint16_t reported = static_cast<std::uint16_t>(reply.size());
    // A fail fault reports -10 with no data. A status fault replaces the whole answer with its
    // status word and still passes through the size check and the PIN check below, so a status
    // fault giving 90 00 on verify_admin_pin also restarts the terminal. A wrong_length fault
    // returns at once.
    if (CtFault* fault = firing_fault(ct, kind)) {
        switch (fault->action) {
            case CtFault::Action::fail:
                *lenr = 0;
                return kErrTrans;
            case CtFault::Action::status:
                reply.assign(fault->status_word.begin(), fault->status_word.end());
                reported = 2;
                break;
            case CtFault::Action::wrong_length:
                // The library reports a length that does not match what it wrote.
                reported = fault->length.value_or(static_cast<std::uint16_t>(reply.size() + 1));
                reply.resize(std::min<std::size_t>(reported, capacity), 0);
                std::copy(reply.begin(), reply.end(), response);
                *lenr = reported;
                *dad = kHostAddress;
                *sad = kTerminalAddress;
                return kOk;
        }
    }
    // The check uses the caller's *lenr. A 20-byte device descriptor answer against 16 offered
    // bytes gives -11 with *lenr set to 0.
    if (reply.size() > capacity) {
        *lenr = 0;
        return kErrMemory;
    }
    if (kind == CtCommandKind::verify_admin_pin && reply.size() == 2 && reply[0] == 0x90 &&
        reply[1] == 0x00) {
        // An accepted PIN: the terminal restarts on USB in DFU mode, ready for a download.
        for (const auto& candidate : sim->pc().terminals) {
            // Looks up the owning shared pointer of the raw terminal, since
            // restart_in_dfu_mode_later takes the PC's entry and not a raw pointer.
            if (candidate.get() == terminal) {
                restart_in_dfu_mode_later(*sim, candidate);
            }
        }
    }
    std::copy(reply.begin(), reply.end(), response);
    *lenr = reported;
    *dad = kHostAddress;
    *sad = kTerminalAddress;
    return kOk;
}

// The channel is freed even when close_fails is set, so a later host_init may reuse ctn; only the
// return code shows the failure.
std::int8_t host_close(std::uint16_t ctn) {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return kErrHtsi;
    }
    std::lock_guard lock(sim->pc_mutex());
    Terminal* terminal = open_terminal(sim->pc(), ctn);
    if (terminal == nullptr) {
        return kErrInvalid;
    }
    terminal->ct->open = false;
    terminal->ct->open_ctn = 0;
    return terminal->ct->close_fails ? kErrTrans : kOk;
}

std::int8_t host_set_tcp_parms(std::uint16_t ctn, const std::uint8_t* record, std::size_t size) {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return kErrHtsi;
    }
    // Only the LAN terminal number takes a record, and only one of exactly 70 bytes. The record is
    // copied before the lock is taken.
    if (ctn != kCtLanTerminalNumber || record == nullptr || size != PAVO_SIM_CT_LAN_RECORD_SIZE) {
        return kErrInvalid;
    }
    std::array<std::uint8_t, PAVO_SIM_CT_LAN_RECORD_SIZE> copy{};
    std::copy_n(record, copy.size(), copy.begin());
    std::lock_guard lock(sim->pc_mutex());
    // The library keeps one record for the LAN terminal number; every LAN terminal on this
    // PC sees the same one.
    for (const auto& terminal : sim->pc().terminals) {
        if (terminal->ct && terminal->road == Road::lan) {
            terminal->ct->lan_parameters = copy;
        }
    }
    return kOk;
}

// size comes first so the library can compare it with its own sizeof before using any function
// pointer.
constexpr PavoSimCtHost kHost{sizeof(PavoSimCtHost), &host_init, &host_data, &host_close,
                              &host_set_tcp_parms};

// Returns the first terminal with a card-terminal part whose serial matches; the query functions
// below return empty results when none matches.
Terminal* find_by_serial(SimPc& pc, std::string_view serial) {
    for (const auto& terminal : pc.terminals) {
        if (terminal->ct && terminal->serial == serial) {
            return terminal.get();
        }
    }
    return nullptr;
}

}  // namespace

void attach_simulated_ctapi(void* library) {
    // A library without the attach symbol is left as it is, with no error.
    const PavoSimCtAttachFn attach = find_ctapi_attach(library);
    if (attach != nullptr) {
        attach(&kHost);
    }
}

void SimBackend::attach_ctapi(void* library) {
    attach_simulated_ctapi(library);
}

// Counts channels across the whole PC, whichever terminal number each one uses.
std::size_t ct_open_channels() {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return 0;
    }
    std::lock_guard lock(sim->pc_mutex());
    return static_cast<std::size_t>(
        std::count_if(sim->pc().terminals.begin(), sim->pc().terminals.end(),
                      [](const auto& terminal) { return terminal->ct && terminal->ct->open; }));
}

std::vector<std::vector<std::uint8_t>> ct_commands(std::string_view serial) {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return {};
    }
    std::lock_guard lock(sim->pc_mutex());
    Terminal* terminal = find_by_serial(sim->pc(), serial);
    // Returns a copy taken under the lock, so the caller can read it after other calls change the
    // terminal.
    return terminal != nullptr ? terminal->ct->commands : std::vector<std::vector<std::uint8_t>>{};
}

std::vector<std::uint16_t> ct_offered_lengths(std::string_view serial) {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return {};
    }
    std::lock_guard lock(sim->pc_mutex());
    Terminal* terminal = find_by_serial(sim->pc(), serial);
    return terminal != nullptr ? terminal->ct->offered : std::vector<std::uint16_t>{};
}

std::optional<std::array<std::uint8_t, 70>> ct_lan_parameters(std::string_view serial) {
    const ActiveSim sim = active_backend();
    if (!sim) {
        return std::nullopt;
    }
    std::lock_guard lock(sim->pc_mutex());
    Terminal* terminal = find_by_serial(sim->pc(), serial);
    // nullopt both when no terminal matches and when no record has been set yet.
    return terminal != nullptr ? terminal->ct->lan_parameters : std::nullopt;
}

}  // namespace pavo::sim
