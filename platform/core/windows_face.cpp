/*
 * Builds the texts a Windows PC writes for a device (device paths, hardware-ID multi-strings,
 * driver and registry keys, COM friendly names) and parses them back, comparing without regard to
 * ASCII case. NoticeFanOut passes device-interface notices to callbacks registered per interface
 * class. Each registration holds a shared reference to the fan-out's state and a listener record
 * that the state points to. Closing a registration removes that record under the same two locks
 * that deliver takes, so a notice is never passed to a listener that has been removed.
 */
#include "pavo/platform/windows_face.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "pavo/platform/backend.h"

namespace pavo::platform {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "vid_2f3a&pid_NNNN#" comes before the instance in a device path.
constexpr std::size_t kVendorProductPartLength = 18;
// serial_from_device_path reads exactly this many characters, starting right after the vendor and
// product part.
constexpr std::size_t kPathSerialLength = 16;
// Product texts that would be read as a port: the first "com" of the name is the port's.
constexpr std::string_view kPlainSerialDescription = "VELT USB Serial Port";

}  // namespace

// ---- comparing ----

bool starts_with_text(std::string_view text, std::string_view prefix) {
    // A prefix longer than the text is rejected before any characters are compared.
    return text.size() >= prefix.size() && same_text(text.substr(0, prefix.size()), prefix);
}

std::size_t find_text(std::string_view text, std::string_view part, std::size_t from) {
    if (from > text.size()) {
        return std::string_view::npos;
    }
    // The search starts at `from` and compares characters through lower_char, so "COM" matches
    // "com".
    auto at =
        std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), part.begin(),
                    part.end(), [](char x, char y) { return lower_char(x) == lower_char(y); });
    // An empty `part` is found at `from`, even when `from` equals the text's size.
    return at == text.end() && !part.empty() ? std::string_view::npos
                                             : static_cast<std::size_t>(at - text.begin());
}

// The lower-case form serves as the key, so names that differ only in case land on the same entry.
std::string lookup_key(std::string_view name) {
    return to_lower(name);
}

// ---- forms the PC writes ----

std::string stored_class(std::string_view setup_class) {
    return to_lower(setup_class);
}

// With product 0x00a1, instance "ABC" and class "{X}", the path ends "&pid_00a1#ABC#{x}". The ids
// use lower-case hex, the class is lowered and the instance is kept as given.
std::string usb_device_path(std::uint16_t product_id, std::string_view instance,
                            std::string_view interface_class) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", kMakerVendorId, product_id);
    std::string path = "\\\\?\\usb#";
    path += ids;
    path += '#';
    path += instance;
    path += '#';
    path += to_lower(interface_class);
    return path;
}

// Holds two IDs separated by an embedded NUL: the first with the revision, the second without it.
// The readers below look only at the first.
std::string usb_hardware_ids(std::uint16_t product_id, std::uint16_t bcd_device) {
    char text[80];
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X&REV_%04X", kMakerVendorId, product_id,
                  bcd_device);
    std::string value(text);
    value.push_back('\0');
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", kMakerVendorId, product_id);
    value += text;
    return value;
}

// Pads to four digits, so 7 gives "0007"; a number above 9999 prints wider.
std::string driver_instance(unsigned number) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u", number);
    return std::string(text);
}

std::string driver_key(std::string_view setup_class, std::string_view instance) {
    return stored_class(setup_class) + "\\" + std::string(instance);
}

// A product text that contains "com" is replaced, so that com_port_from_friendly_name cannot take
// the product's "com" for the port's. Port 3 with no product gives "VELT USB Serial Port (COM3)".
std::string com_friendly_name(std::string_view product, std::uint16_t port) {
    std::string_view description = product;
    if (product.empty() || find_text(product, "com") != std::string_view::npos) {
        description = kPlainSerialDescription;
    }
    return std::string(description) + " (COM" + std::to_string(port) + ")";
}

std::string network_adapter_key(std::string_view instance) {
    return std::string(kNetworkAdapterClassKey) + std::string(instance);
}

std::string tcpip_interface_key(std::string_view interface_id) {
    return std::string(kTcpipInterfacesKey) + std::string(interface_id);
}

// The index fills the last twelve hex digits in upper case, so 26 ends in "00000000001A".
std::string made_up_interface_id(unsigned index) {
    char text[48];
    std::snprintf(text, sizeof text, "{2F3A0000-0000-0000-0000-%012X}", index);
    return text;
}

// ---- reading them back ----

bool is_maker_hardware_id(std::string_view hardware_ids) {
    // Only the first string of the multi-string counts.
    std::string_view first = hardware_ids.substr(0, hardware_ids.find('\0'));
    return find_text(first, kMakerVendorFragment) != std::string_view::npos;
}

// Needs "PID_" followed by at least four characters in the first ID, and those four must all be
// hex digits: "PID_00A1" gives 161, while "PID_0G12" fails because from_chars stops before the
// fourth character.
std::optional<std::uint16_t> product_from_hardware_id(std::string_view hardware_ids) {
    std::string_view first = hardware_ids.substr(0, hardware_ids.find('\0'));
    const std::size_t marker = find_text(first, "PID_");
    if (marker == std::string_view::npos || first.size() - marker < 8) {
        return std::nullopt;
    }
    const std::string_view digits = first.substr(marker + 4, 4);
    std::uint16_t product = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), product, 16);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return product;
}

// Finds the setup class anywhere in the key, without regard to case.
bool is_network_adapter_driver_key(std::string_view driver_key) {
    return find_text(driver_key, kNetworkAdapterSetupClass) != std::string_view::npos;
}

// Takes up to four characters after the first backslash, so "{class}\0003" gives "0003".
std::optional<std::string_view> adapter_instance_from_driver_key(std::string_view driver_key) {
    std::size_t slash = driver_key.find('\\');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    return driver_key.substr(slash + 1, 4);
}

// Skips any characters after the first "com", then reads digits, so "Port (COM12)" gives 12. A
// missing "com" or a missing digit gives 0.
std::uint32_t com_port_from_friendly_name(std::string_view friendly_name) {
    std::size_t com = find_text(friendly_name, "com");
    if (com == std::string_view::npos) {
        return 0;
    }
    std::size_t i = com + 3;
    while (i < friendly_name.size() && !is_digit(friendly_name[i])) {
        ++i;
    }
    std::uint32_t number = 0;
    for (; i < friendly_name.size() && is_digit(friendly_name[i]); ++i) {
        number = number * 10 + static_cast<std::uint32_t>(friendly_name[i] - '0');
        if (number > 0xFFFF) {
            // No terminal number can carry it; cutting it to 16 bits would name another port.
            return 0;
        }
    }
    return number;
}

std::size_t maker_vendor_in_path(std::string_view path) {
    return find_text(path, kMakerVendorFragment);
}

// Expects the layout that usb_device_path writes; the serial is lowered, and any character that is
// not a hex digit rejects the whole path.
std::optional<std::string> serial_from_device_path(std::string_view path) {
    const std::size_t vendor = maker_vendor_in_path(path);
    if (vendor == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t start = vendor + kVendorProductPartLength;
    if (start + kPathSerialLength > path.size()) {
        return std::nullopt;
    }
    std::string serial = to_lower(path.substr(start, kPathSerialLength));
    for (char c : serial) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return std::nullopt;
        }
    }
    return serial;
}

// Returns the text between the first and the second '#' after the vendor fragment; without a
// second '#' it runs to the end of the path.
std::optional<std::string_view> device_path_instance(std::string_view path) {
    const std::size_t vendor = maker_vendor_in_path(path);
    if (vendor == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t first = path.find('#', vendor);
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t second = path.find('#', first + 1);
    return path.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
}

// ---- device notices ----

PavoDeviceInterfaceNotice device_notice(std::string_view interface_class, std::string_view path) {
    // The notice starts zeroed, and "%.*s" cuts each text to its field while always closing it
    // with a NUL.
    PavoDeviceInterfaceNotice notice{};
    notice.header.size = sizeof notice;
    notice.header.device_type = PAVO_DBT_DEVTYP_DEVICEINTERFACE;
    std::snprintf(notice.class_guid, sizeof notice.class_guid, "%.*s",
                  static_cast<int>(interface_class.size()), interface_class.data());
    std::snprintf(notice.device_path, sizeof notice.device_path, "%.*s",
                  static_cast<int>(path.size()), path.data());
    return notice;
}

// The listeners are records owned by NoticeRegistration objects; a record stays valid while it is
// listed, because the registration's destructor removes it before it goes away.
struct NoticeFanOut::State {
    struct Listener {
        std::string interface_class;
        DeviceNoticeCallback callback = nullptr;
        void* context = nullptr;
        std::uint64_t id = 0;  // never reused, unlike the address of a closed registration
    };
    std::mutex mutex;  // guards `listeners` and `next_id`
    // Held while callbacks run, so that an unregistration waits for a running callback; it
    // is recursive because a callback may close a registration itself.
    std::recursive_mutex delivery;
    std::vector<const Listener*> listeners;
    std::uint64_t next_id = 1;
};

namespace {

// Holds its fan-out's state, not the fan-out: a registration closed after its backend was
// replaced unregisters from state that is still there.
struct NoticeRegistration final : HandleObject {
    // The id stays 0 until add assigns one under the mutex.
    NoticeRegistration(std::shared_ptr<NoticeFanOut::State> state, std::string interface_class,
                       DeviceNoticeCallback callback, void* context)
        : HandleObject(HandleKind::notification),
          state_(std::move(state)),
          listener_{std::move(interface_class), callback, context, 0} {}
    ~NoticeRegistration() override {
        // Takes delivery before mutex, in the same order as deliver, so the two paths cannot
        // deadlock; a delivery running on another thread is waited for.
        std::lock_guard delivery(state_->delivery);
        std::lock_guard lock(state_->mutex);
        std::erase(state_->listeners, &listener_);
    }
    std::shared_ptr<NoticeFanOut::State> state_;
    NoticeFanOut::State::Listener listener_;
};

}  // namespace

// Registrations share this state, so it outlives the fan-out while any registration is still open.
NoticeFanOut::NoticeFanOut() : state_(std::make_shared<State>()) {}

NoticeFanOut::~NoticeFanOut() = default;

ObjectRef NoticeFanOut::add(std::string_view interface_class, DeviceNoticeCallback callback,
                            void* context) {
    auto registration = std::make_shared<NoticeRegistration>(state_, std::string(interface_class),
                                                             callback, context);
    std::lock_guard lock(state_->mutex);
    // The id and the listing are set together under the mutex, so deliver never sees a listed
    // record that has no id.
    registration->listener_.id = state_->next_id++;
    state_->listeners.push_back(&registration->listener_);
    return registration;
}

void NoticeFanOut::deliver(std::uint32_t event_type, std::string_view interface_class,
                           std::string_view path) {
    PavoDeviceInterfaceNotice notice = device_notice(interface_class, path);
    // Held for the whole delivery, so deliveries run one at a time, and a registration closed on
    // another thread waits until it ends.
    std::lock_guard delivery(state_->delivery);
    // Ids are collected rather than pointers, so a record removed by an earlier callback is never
    // dereferenced.
    std::vector<std::uint64_t> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (const State::Listener* listener : state_->listeners) {
            if (same_text(listener->interface_class, interface_class)) {
                targets.push_back(listener->id);
            }
        }
    }
    for (std::uint64_t target : targets) {
        // A callback before this one may have closed this registration (on this thread:
        // any other waits for the delivery); a closed registration hears nothing more.
        std::optional<State::Listener> heard;
        {
            std::lock_guard lock(state_->mutex);
            for (const State::Listener* listener : state_->listeners) {
                if (listener->id == target) {
                    // The listener is copied so that its callback runs without the mutex, which is
                    // not recursive; a callback can then open or close registrations itself.
                    heard = *listener;
                }
            }
        }
        if (heard) {
            heard->callback(heard->context, event_type, &notice.header);
        }
    }
}

std::size_t NoticeFanOut::size() const {
    std::lock_guard lock(state_->mutex);
    // Counts the open registrations of all interface classes together.
    return state_->listeners.size();
}

}  // namespace pavo::platform
