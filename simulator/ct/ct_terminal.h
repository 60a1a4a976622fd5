// The card-terminal roads' part of a simulated terminal: a terminal on a COM port ("com")
// or behind a USB network link ("lan"), reached through the simulated CT-API library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ct_host.h"
#include "sim_pc.h"

namespace pavo::sim {

// The terminal commands the simulated terminal knows; faults name them.
enum class CtCommandKind {
    read_descriptor_01,
    read_descriptor_02,
    read_descriptor_03,
    read_descriptor_04,
    get_status,
    verify_admin_pin,
    init,  // not a command: CT_init itself, so that a fault can refuse one channel of several
    other,
};

struct CtFault {
    enum class Action {
        fail,          // CT_data fails (transmission error) and returns no response
        wrong_length,  // CT_data succeeds but reports `length` bytes (default: one too many)
        status,        // the terminal answers with `status_word` alone
    };
    CtCommandKind command = CtCommandKind::other;
    Action action = Action::fail;
    std::optional<std::uint16_t> length;
    std::array<std::uint8_t, 2> status_word{0x6F, 0x00};
    std::uint32_t after = 0;  // commands of this kind that pass first
    std::uint32_t times = 1;  // how often it fires; 0: every time from then on
    // run-time
    std::uint32_t seen = 0;
    std::uint32_t fired = 0;
};

inline constexpr std::uint16_t kCtLanTerminalNumber = 17920;
inline constexpr std::uint16_t kCtLanTcpPort = 9700;

struct CtTerminal {
    // ---- from the scenario ----
    std::uint16_t com_port = 0;  // "com": the port it answers on
    // The USB-device-class entry's friendly name; absent: the property is not set.
    std::optional<std::string> friendly_name;
    std::string device_desc;
    // "lan": the adapter's instance number in its driver key and the address the terminal
    // answers on (what the PC's network settings must lead to).
    std::string adapter_instance;
    std::string terminal_address;
    std::vector<std::uint8_t> manufacturer_data;              // GET STATUS data (tag 0x46 object)
    std::optional<std::vector<std::uint8_t>> descriptor_run;  // READ DESCRIPTOR 04 data
    bool init_fails = false;
    bool close_fails = false;  // CT_close reports a failure (the channel closes all the same)
    std::vector<CtFault> faults;

    // ---- run-time state, guarded by SimBackend::pc_mutex() ----
    bool open = false;
    std::uint16_t open_ctn = 0;
    std::vector<std::vector<std::uint8_t>> commands;  // every command received, in order
    std::vector<std::uint16_t> offered;  // the response room the host offered with each
    // The last LAN parameter record handed to the CT-API library ("lan" terminals only).
    std::optional<std::array<std::uint8_t, PAVO_SIM_CT_LAN_RECORD_SIZE>> lan_parameters;
};

// The table that SimBackend::attach_ctapi hands to a simulated CT-API library. Does nothing
// for a library that is not the simulator's.
void attach_simulated_ctapi(void* library);

}  // namespace pavo::sim
