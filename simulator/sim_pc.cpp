/*
 * Keeps the process-wide table of roads that plug themselves in, maps fault operations to and from
 * their scenario names, checks a terminal object's members, and builds the hardware-ID string and
 * device path a terminal shows. Roads register once at load time and are looked up later by name
 * or by Road value under the table's mutex. Both the hardware IDs and the path start from the
 * platform's own forms and put a foreign vendor's number in place of the maker's.
 */
#include "sim_pc.h"
#include "pavo/json_member.h"

#include <cctype>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>

namespace pavo::sim {
namespace {

// Roads are only appended, never removed, so a pointer from find_road() stays valid after the lock
// is released.
struct RoadTable {
    std::mutex mutex;
    std::deque<RoadHooks> roads;  // stable addresses: find_road() hands out pointers
};

RoadTable& road_table() {
    // Never destroyed: simulator threads may look a road up while the process exits.
    static RoadTable& table = *new RoadTable;
    return table;
}

// Members any terminal object may carry whatever its road; check_terminal_members() adds the
// road's own names to these.
constexpr std::string_view kCommonMembers[] = {
    "road",
    "serial",
    "product",
    "product_id",
    "bcd_device",
    "present",
    "reports_image_versions",
    "reports_image_loader",
    "reports_bcd_versions",
    "product_after_restart",
};

// Indexed by Op value, so the order must match the enum; the static_assert checks only the count.
constexpr const char* kOpNames[] = {
    "open",
    "winusb_initialize",
    "device_descriptor",
    "config_descriptor",
    "string_descriptor",
    "functional_descriptor",
    "interface_descriptor",
    "detach",
    "reset",
    "register_removal",
    "dnload",
    "upload",
    "getstatus",
    "clrstatus",
    "getstate",
    "abort",
};
static_assert(std::size(kOpNames) == static_cast<std::size_t>(Op::count));

}  // namespace

const char* op_name(Op op) {
    return kOpNames[static_cast<std::size_t>(op)];
}

// On no match `op` is left as it was.
bool op_from_name(std::string_view name, Op& op) {
    for (std::size_t i = 0; i < std::size(kOpNames); ++i) {
        if (name == kOpNames[i]) {
            op = static_cast<Op>(i);
            return true;
        }
    }
    return false;
}

// Returns true so it can initialise a namespace-scope static; a duplicate name is not refused, and
// find_road() returns the first registered.
bool register_road(const RoadHooks& hooks) {
    RoadTable& table = road_table();
    std::lock_guard lock(table.mutex);
    table.roads.push_back(hooks);
    return true;
}

const RoadHooks* find_road(std::string_view name) {
    RoadTable& table = road_table();
    std::lock_guard lock(table.mutex);
    for (const RoadHooks& hooks : table.roads) {
        if (hooks.name == name) {
            return &hooks;
        }
    }
    return nullptr;
}

const RoadHooks* find_road(Road road) {
    RoadTable& table = road_table();
    std::lock_guard lock(table.mutex);
    for (const RoadHooks& hooks : table.roads) {
        if (hooks.road == road) {
            return &hooks;
        }
    }
    return nullptr;
}

std::optional<Road> usb_road(const Terminal& terminal) {
    if (terminal.road == Road::driver || terminal.road == Road::winusb) {
        return terminal.road;
    }
    if (terminal.in_dfu) {
        return terminal.dfu_road;
    }
    return std::nullopt;
}

// Reports the first unknown member found.
bool check_terminal_members(const json_value* object,
                            std::initializer_list<std::string_view> road_members,
                            std::string& error) {
    std::set<std::string_view> known(std::begin(kCommonMembers), std::end(kCommonMembers));
    known.insert(road_members.begin(), road_members.end());
    for (unsigned int i = 0; i < object->u.object.length; ++i) {
        const std::string_view name = json_name(object->u.object.values[i]);
        if (known.count(name) == 0) {
            error = "terminal: unknown member \"" + std::string(name) + "\"";
            return false;
        }
    }
    return true;
}

namespace {

// The platform's forms name the maker's vendor; another vendor's device names its own. The
// vendor follows `marker` ("\\VID_" in each hardware ID, "#vid_" once in a path), so a
// serial that happens to hold such text is left alone.
std::string with_vendor(std::string text, std::string_view marker, std::uint16_t vendor) {
    if (vendor == kVendorId) {
        return text;
    }
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04X", vendor);  // a path takes its own case later
    // Overwrites the four characters after each marker: with vendor 0x1234, "\\VID_2F3A&PID_..."
    // becomes "\\VID_1234&PID_...".
    for (std::size_t at = 0; (at = text.find(marker, at)) != std::string::npos;) {
        at += marker.size();
        text.replace(at, 4, digits);
        if (marker.front() == '#') {
            break;  // the path's first part; the serial follows
        }
    }
    return text;
}

}  // namespace

std::string hardware_ids(const Terminal& terminal, std::uint16_t product_id) {
    // Scenario-given IDs are used as written, without vendor substitution.
    if (!terminal.hardware_ids.empty()) {
        std::string ids;
        for (const std::string& id : terminal.hardware_ids) {
            ids += id;
            ids.push_back('\0');
        }
        // {"A","B"} becomes "A\0B": the last separator is dropped.
        ids.pop_back();  // the strings are separated as the platform's own are
        return ids;
    }
    return with_vendor(platform::usb_hardware_ids(product_id, terminal.bcd_device), "\\VID_",
                       terminal.vendor_id);
}

std::string device_path(const Terminal& terminal, std::uint16_t product_id,
                        std::string_view interface_class) {
    std::string path =
        with_vendor(platform::usb_device_path(product_id, terminal.serial, interface_class),
                    "#vid_", terminal.vendor_id);
    // The letter case applies to the whole path, serial and class included, after the vendor is
    // put in.
    for (char& c : path) {
        auto u = static_cast<unsigned char>(c);
        c = static_cast<char>(terminal.path_case == PathCase::upper ? std::toupper(u)
                                                                    : std::tolower(u));
    }
    return path;
}

}  // namespace pavo::sim
