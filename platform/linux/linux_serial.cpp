/*
 * Turns the PAVO_CT_TTY_PORTS setting into prefix rules and maps a tty name to a CT-API port
 * number with them. parse_tty_port_rules splits the text at commas and checks each NAME=FIRST
 * pair, handing back rules only when the whole list is valid. tty_port_rules_from_environment
 * falls back to the default list when the setting is unset or empty and reports a bad setting
 * once. ct_port_of_tty tries the rules in order, and the first prefix followed by a number decides
 * the answer. first_tty_below takes the tty name from the shared udev walk.
 */
#include "linux_serial.h"
#include "pavo/text_case.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pavo/environment.h"
#include "udev_util.h"

namespace pavo::linuxusb {
namespace {

// CT-API libraries address their network terminal with this number; a serial port must
// never be given it.
constexpr std::uint32_t kLanTerminalNumber = 17920;

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

bool all_letters(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) != 0;
    });
}

// A decimal number of at most 5 digits; none when it is longer or not a number.
std::optional<std::uint32_t> small_number(std::string_view text) {
    // The five-digit limit keeps the value at most 99999, so the loop cannot overflow; leading
    // zeros are accepted, so "007" gives 7.
    if (!all_digits(text) || text.size() > 5) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

}  // namespace

bool parse_tty_port_rules(std::string_view text, std::vector<TtyPortRule>& rules) {
    // Rules are built in `parsed` and moved in only at the end, so every early false leaves
    // `rules` empty.
    rules.clear();
    std::vector<TtyPortRule> parsed;
    for (;;) {
        std::size_t comma = text.find(',');
        // With no comma left, substr(0, npos) takes the rest of the text; an empty entry, as after
        // a trailing comma in "ttyACM=1,", has no '=' and fails the whole list.
        std::string entry = trimmed(text.substr(0, comma));
        std::size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            return false;
        }
        TtyPortRule rule;
        rule.prefix = trimmed(std::string_view(entry).substr(0, equals));
        auto first = small_number(trimmed(std::string_view(entry).substr(equals + 1)));
        // small_number allows up to 99999, so FIRST needs its own 16-bit bound; 0 is refused as
        // well.
        if (!all_letters(rule.prefix) || !first || *first == 0 || *first > 0xFFFF) {
            return false;
        }
        rule.first = *first;
        // A repeated NAME rejects the whole list rather than letting one rule win.
        for (const TtyPortRule& earlier : parsed) {
            if (earlier.prefix == rule.prefix) {
                return false;
            }
        }
        parsed.push_back(std::move(rule));
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    rules = std::move(parsed);
    return true;
}

std::vector<TtyPortRule> tty_port_rules_from_environment() {
    const char* setting = pavo::environment_setting("PAVO_CT_TTY_PORTS");
    std::string_view text =
        setting != nullptr && *setting != '\0' ? std::string_view(setting) : kDefaultTtyPorts;
    std::vector<TtyPortRule> rules;
    if (!parse_tty_port_rules(text, rules)) {
        // The static flag prints the message at most once per process, while each call still
        // returns the empty rules.
        static std::once_flag reported;
        std::call_once(reported, [&text] {
            std::fprintf(stderr,
                         "PAVO_CT_TTY_PORTS=%.*s is not a list like \"%.*s\"; terminals on a "
                         "serial line get no CT-API port until it is corrected.\n",
                         static_cast<int>(text.size()), text.data(),
                         static_cast<int>(kDefaultTtyPorts.size()), kDefaultTtyPorts.data());
        });
    }
    return rules;
}

std::optional<std::uint16_t> ct_port_of_tty(std::string_view tty_name,
                                            const std::vector<TtyPortRule>& rules) {
    for (const TtyPortRule& rule : rules) {
        // The tty name must have something after the prefix, so a bare "ttyACM" is skipped; with
        // rules "tty=1,ttyACM=5", "ttyACM0" leaves "ACM0" for "tty", which is not a number, so the
        // next rule gives 5.
        if (tty_name.size() <= rule.prefix.size() || !tty_name.starts_with(rule.prefix)) {
            continue;
        }
        auto number = small_number(tty_name.substr(rule.prefix.size()));
        if (!number) {
            continue;
        }
        // Default rules and "ttyUSB3" give 101 + 3 = 104; first is at most 65535 and number at
        // most 99999, so the sum fits in 32 bits.
        std::uint32_t port = rule.first + *number;
        // A matching rule that gives a bad port ends the search with none instead of trying later
        // rules.
        if (port > 0xFFFF || port == kLanTerminalNumber) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
}

std::string first_tty_below(udev_device* usb_device) {
    UdevRef<udev_device> tty = first_child_of_subsystem(usb_device, "tty");
    // Both a missing tty child and a missing sysname give "".
    const char* name = tty ? udev_device_get_sysname(tty.get()) : nullptr;
    return name != nullptr ? std::string(name) : std::string();
}

}  // namespace pavo::linuxusb
