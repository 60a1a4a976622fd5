#include "linux_serial.h"
#include "pavo/text_case.h"

#include <libudev.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace pavo::linuxusb {
namespace {

// CT-API libraries address their network terminal with this number; a serial port must
// never be given it.
constexpr std::uint32_t kLanTerminalNumber = 17920;
constexpr std::string_view kPlainDescription = "VELT USB Serial Port";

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
    rules.clear();
    std::vector<TtyPortRule> parsed;
    for (;;) {
        std::size_t comma = text.find(',');
        std::string entry = trimmed(text.substr(0, comma));
        std::size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            return false;
        }
        TtyPortRule rule;
        rule.prefix = trimmed(std::string_view(entry).substr(0, equals));
        auto first = small_number(trimmed(std::string_view(entry).substr(equals + 1)));
        if (!all_letters(rule.prefix) || !first || *first == 0 || *first > 0xFFFF) {
            return false;
        }
        rule.first = *first;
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
    const char* setting = std::getenv("PAVO_CT_TTY_PORTS");
    std::string_view text =
        setting != nullptr && *setting != '\0' ? std::string_view(setting) : kDefaultTtyPorts;
    std::vector<TtyPortRule> rules;
    if (!parse_tty_port_rules(text, rules)) {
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
        if (tty_name.size() <= rule.prefix.size() || !tty_name.starts_with(rule.prefix)) {
            continue;
        }
        auto number = small_number(tty_name.substr(rule.prefix.size()));
        if (!number) {
            continue;
        }
        std::uint32_t port = rule.first + *number;
        if (port > 0xFFFF || port == kLanTerminalNumber) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
}

std::string com_friendly_name(std::string_view product, std::uint16_t port) {
    const std::string lower = pavo::to_lower(product);
    std::string_view description = product;
    if (product.empty() || lower.find("com") != std::string::npos) {
        description = kPlainDescription;
    }
    return std::string(description) + " (COM" + std::to_string(port) + ")";
}

std::string first_tty_below(udev_device* usb_device) {
    udev* context = udev_device_get_udev(usb_device);
    std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> scan(
        udev_enumerate_new(context), &udev_enumerate_unref);
    if (!scan || udev_enumerate_add_match_parent(scan.get(), usb_device) < 0 ||
        udev_enumerate_add_match_subsystem(scan.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(scan.get()) < 0) {
        return {};
    }
    std::string first_path;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan.get())) {
        std::string path = udev_list_entry_get_name(entry);
        if (first_path.empty() || path < first_path) {
            first_path = std::move(path);
        }
    }
    std::size_t slash = first_path.rfind('/');
    return slash == std::string::npos ? std::string() : first_path.substr(slash + 1);
}

}  // namespace pavo::linuxusb
