// Terminals in application mode that Linux shows as a serial device (ttyACMn, ttyUSBn under
// the terminal's USB device): the CT-API port number each tty stands for, and the COM-port
// friendly name that carries it to the card-terminal roads.
//
// Which port number a CT-API library gives a tty is that library's choice, so the mapping is
// a setting: PAVO_CT_TTY_PORTS lists "NAME=FIRST" pairs, and the tty NAMEn gets port
// FIRST + n. The default, "ttyACM=1,ttyUSB=101", gives ttyACM0 port 1 (COM1, the usual
// "port n is the n-th serial line" of CT-API libraries) and ttyUSB0 port 101.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pavo/platform/windows_face.h"

struct udev_device;

namespace pavo::linuxusb {

inline constexpr std::string_view kDefaultTtyPorts = "ttyACM=1,ttyUSB=101";

struct TtyPortRule {
    std::string prefix;  // the tty name without its number: "ttyACM"
    std::uint32_t first = 0;
};

// Parses "NAME=FIRST[,NAME=FIRST…]" (NAME letters only, FIRST 1 to 65535, each NAME once).
// False, with `rules` empty, when the text is not such a list.
bool parse_tty_port_rules(std::string_view text, std::vector<TtyPortRule>& rules);

// The rules of PAVO_CT_TTY_PORTS (unset or empty: the default). An invalid setting is
// reported once on stderr and gives no rules: a guessed port could reach another terminal.
std::vector<TtyPortRule> tty_port_rules_from_environment();

// The CT-API port number of a tty ("ttyACM0" → 1 with the default rules). None when no rule
// names the tty, or the number leaves the 16-bit range or hits the LAN terminal number,
// which a CT-API library reserves for its network terminal.
std::optional<std::uint16_t> ct_port_of_tty(std::string_view tty_name,
                                            const std::vector<TtyPortRule>& rules);

// The friendly name that carries the port: "<product> (COMn)".
using platform::com_friendly_name;

// The name of the first tty below a USB device (in sysfs order), "" when it has none.
std::string first_tty_below(udev_device* usb_device);

}  // namespace pavo::linuxusb
