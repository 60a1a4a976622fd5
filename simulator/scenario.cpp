/*
 * Reads a simulator scenario from JSON into a Scenario. read_scenario_file loads the file's text,
 * and parse_scenario parses it, refuses unknown top-level members, then reads the PC's settings,
 * the failing class sets and each terminal in that order. Each reader leaves a field as it was
 * when its member is absent. On a wrong type or range it stops with a message naming the member,
 * and read_terminals adds the terminal's 1-based number. Terminals on the driver and winusb roads
 * are read here; other roads are read by the hooks find_road returns. Everything is built in a
 * local Scenario that is moved out only on success.
 */
#include "scenario.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "json_document.h"
#include "pavo/platform/files.h"
#include "pavo/platform/handles.h"
#include "pavo/json_member.h"

namespace pavo::sim {
namespace {

// Refuses the first member whose name is not in `known`, naming it after `where`; it checks names
// only, not types. `object` must already be a JSON object, which every caller checks first,
// because its member list is read directly.
bool check_members(const json_value* object, const std::set<std::string_view>& known,
                   const char* where, std::string& error) {
    for (unsigned int i = 0; i < object->u.object.length; ++i) {
        const std::string_view name = json_name(object->u.object.values[i]);
        if (known.count(name) == 0) {
            error = std::string(where) + ": unknown member \"" + std::string(name) + "\"";
            return false;
        }
    }
    return true;
}

// Identifiers and codes read as a JSON integer or as a text "0x1302".
bool read_unsigned(const json_value* object, const char* name, std::uint64_t max,
                   std::uint64_t& out, std::string& error) {
    // An absent member succeeds and leaves `out` untouched, which read_field relies on to keep
    // defaults.
    const json_value* value = get_member(object, name);
    if (value == nullptr) {
        return true;
    }
    std::uint64_t number = 0;
    bool ok = false;
    // A negative JSON integer fails this test and, not being a text, leaves ok false.
    if (auto integer = get_integer(value); integer && *integer >= 0) {
        number = static_cast<std::uint64_t>(*integer);
        ok = true;
    } else if (auto text = get_string(value)) {
        char* end = nullptr;
        errno = 0;
        // Base 0 reads "0x1302" as 4866, "4866" as decimal and a leading 0 as octal. `ok` also
        // requires no overflow, a hex digit first (refusing signs and spaces strtoull would skip
        // or accept) and the whole text used, so "12ab" and "" fail.
        number = std::strtoull(text->c_str(), &end, 0);
        ok = errno == 0 && !text->empty() &&
             std::isxdigit(static_cast<unsigned char>((*text)[0])) &&
             end == text->c_str() + text->size();
    }
    // One range check covers both the integer and the text form.
    if (!ok || number > max) {
        error = std::string("terminal: \"") + name + "\" must be a number from 0 to " +
                std::to_string(max) + " (an integer or a text like \"0x1302\")";
        return false;
    }
    out = number;
    return true;
}

template <typename T>
bool read_field(const json_value* object, const char* name, T& field, std::string& error) {
    // Starting from the field's current value keeps it when the member is absent. The cap is T's
    // maximum (65535 for a 16-bit T), so the cast below never truncates.
    std::uint64_t value = field;
    if (!read_unsigned(object, name, std::numeric_limits<T>::max(), value, error)) {
        return false;
    }
    field = static_cast<T>(value);
    return true;
}

bool read_text(const json_value* object, const char* name, std::string& field, std::string& error) {
    const json_value* value = get_member(object, name);
    if (value == nullptr) {
        return true;
    }
    auto text = get_string(value);
    if (!text) {
        error = std::string("terminal: \"") + name + "\" must be a text";
        return false;
    }
    field = *text;
    return true;
}

// Hexadecimal bytes; spaces between them are allowed ("90 00", "0705810240000A").
bool parse_hex(std::string_view text, std::vector<std::uint8_t>& bytes) {
    // Each call starts empty. `high` holds a byte's first digit until its second arrives, and -1
    // means none is pending. For example, "90 00" gives 0x90 then 0x00, while "A" alone leaves
    // high at 10 and the final check fails. An empty or all-space text gives no bytes and
    // succeeds.
    bytes.clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        // Maps 0-9 and a-f or A-F to 0..15.
        int digit = std::isdigit(static_cast<unsigned char>(c))
                        ? c - '0'
                        : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return high < 0;
}

bool read_hex(const json_value* object, const char* name, std::vector<std::uint8_t>& field,
              std::string& error) {
    const json_value* value = get_member(object, name);
    if (value == nullptr) {
        return true;
    }
    auto text = get_string(value);
    // parse_hex clears `field` first, so a present member replaces any earlier bytes.
    if (!text || !parse_hex(*text, field)) {
        error = std::string("terminal: \"") + name + "\" must be a text of hexadecimal bytes";
        return false;
    }
    return true;
}

// op is required and action defaults to error. The five numeric members keep the values of the
// Fault passed in when absent.
bool parse_fault(const json_value* object, Fault& fault, std::string& error) {
    if (object->type != json_object) {
        error = "fault: each fault must be an object";
        return false;
    }
    if (!check_members(object, {"op", "after", "times", "action", "error", "status", "length"},
                       "fault", error)) {
        return false;
    }
    auto op = get_string(get_member(object, "op"));
    if (!op || !op_from_name(*op, fault.op)) {
        error = "fault: \"op\" must name a request (for example \"getstatus\" or \"dnload\")";
        return false;
    }
    std::string action = "error";
    if (!read_text(object, "action", action, error)) {
        return false;
    }
    // Names are matched exactly and case-sensitively; they are distinct, so at most one entry sets
    // fault.action.
    static const std::pair<std::string_view, FaultAction> kActions[] = {
        {"error", FaultAction::error},       {"empty", FaultAction::empty},
        {"remove", FaultAction::remove},     {"status", FaultAction::status},
        {"stall", FaultAction::stall},       {"blength", FaultAction::blength},
        {"returned", FaultAction::returned},
    };
    bool found = false;
    for (const auto& [name, value] : kActions) {
        if (name == action) {
            fault.action = value;
            found = true;
        }
    }
    if (!found) {
        error =
            "fault: \"action\" must be error, empty, remove, status, stall, blength or returned";
        return false;
    }
    if (!read_field(object, "after", fault.after, error) ||
        !read_field(object, "times", fault.times, error) ||
        !read_field(object, "error", fault.error, error) ||
        !read_field(object, "status", fault.status, error) ||
        !read_field(object, "length", fault.length, error)) {
        return false;
    }
    // Checked after every member is read, so the limit holds whatever order the members come in.
    // Other actions keep the full range of fault.length's type.
    if (fault.action == FaultAction::blength && fault.length > 255) {
        error = "fault: a bLength \"length\" must be at most 255";
        return false;
    }
    return true;
}

bool parse_dfu(const json_value* object, DfuSettings& dfu, std::string& error) {
    if (object->type != json_object) {
        error = "terminal: \"dfu\" must be an object";
        return false;
    }
    if (!check_members(object,
                       {"attributes", "detach_timeout_ms", "transfer_size", "dfu_version",
                        "num_endpoints", "busy_poll_ms", "busy_polls", "manifest_poll_ms",
                        "extra_config", "configuration", "product_id", "product"},
                       "dfu", error)) {
        return false;
    }
    // The three poll values go into 64-bit locals with their own caps: 0xFFFFFF = 16777215 ms for
    // the two times, and 1000000 polls. They are stored only after every check passes, while the
    // read_field members are written into `dfu` as each is read.
    std::uint64_t poll_busy = dfu.busy_poll_ms;
    std::uint64_t poll_manifest = dfu.manifest_poll_ms;
    std::uint64_t busy_polls = dfu.busy_polls;
    if (!read_field(object, "attributes", dfu.attributes, error) ||
        !read_field(object, "detach_timeout_ms", dfu.detach_timeout_ms, error) ||
        !read_field(object, "transfer_size", dfu.transfer_size, error) ||
        !read_field(object, "dfu_version", dfu.dfu_version, error) ||
        !read_field(object, "num_endpoints", dfu.num_endpoints, error) ||
        // bwPollTimeout has three bytes
        !read_unsigned(object, "busy_poll_ms", 0xFFFFFF, poll_busy, error) ||
        !read_unsigned(object, "manifest_poll_ms", 0xFFFFFF, poll_manifest, error) ||
        !read_unsigned(object, "busy_polls", 1000000, busy_polls, error) ||
        !read_hex(object, "extra_config", dfu.extra_config, error) ||
        !read_hex(object, "configuration", dfu.configuration, error) ||
        !read_field(object, "product_id", dfu.product_id, error) ||
        !read_text(object, "product", dfu.product, error)) {
        return false;
    }
    // Limits are 256 bytes for configuration and 256 - 27 = 229 bytes for extra_config.
    if (dfu.configuration.size() > 256) {
        error = "dfu: \"configuration\" must be at most 256 bytes";
        return false;
    }
    if (dfu.extra_config.size() > 256 - 27) {
        error = "dfu: \"extra_config\" makes the configuration longer than 256 bytes";
        return false;
    }
    // These casts are exact because each value is at most 0xFFFFFF or 1000000.
    dfu.busy_poll_ms = static_cast<std::uint32_t>(poll_busy);
    dfu.manifest_poll_ms = static_cast<std::uint32_t>(poll_manifest);
    dfu.busy_polls = static_cast<std::uint32_t>(busy_polls);
    return true;
}

// The members of a USB terminal that are single values, each checked for its range.
bool read_usb_settings(const json_value* object, Terminal& terminal, std::string& error) {
    // Text members are read into defaults and validated afterwards, so an absent path_case means
    // lower and an absent mode means application. The "flash" bytes are read here, before
    // read_flash_size.
    std::string path_case = "lower";
    std::string mode = "application";
    if (!read_field(object, "vendor_id", terminal.vendor_id, error) ||
        !read_bool(object, "serial_index", terminal.serial_index, error) ||
        !read_bool(object, "product_index", terminal.product_index, error) ||
        !read_text(object, "path_case", path_case, error) ||
        !read_text(object, "mode", mode, error) ||
        !read_bool(object, "enters_app_detach", terminal.enters_app_detach, error) ||
        !read_bool(object, "endless_upload", terminal.endless_upload, error) ||
        !read_field(object, "leave_after_ms", terminal.leave_after_ms, error) ||
        !read_field(object, "dfu_arrival_after_ms", terminal.dfu_arrival_after_ms, error) ||
        !read_field(object, "restart_after_ms", terminal.restart_after_ms, error) ||
        !read_field(object, "manifest_status", terminal.manifest_status, error) ||
        !read_hex(object, "flash", terminal.flash, error)) {
        return false;
    }
    if (path_case != "lower" && path_case != "upper") {
        error = "terminal: \"path_case\" must be \"lower\" or \"upper\"";
        return false;
    }
    terminal.path_case = path_case == "upper" ? PathCase::upper : PathCase::lower;
    if (mode != "application" && mode != "dfu") {
        error = "terminal: \"mode\" must be \"application\" or \"dfu\"";
        return false;
    }
    terminal.start_in_dfu = mode == "dfu";
    // manifest_status first passes its type's range in read_field and is then narrowed to 0..15
    // here.
    if (terminal.manifest_status > 15) {
        error = "terminal: \"manifest_status\" must be a DFU bStatus (0 to 15)";
        return false;
    }
    return true;
}

bool read_flash_size(const json_value* object, Terminal& terminal, std::string& error) {
    std::uint64_t flash_size = 0;
    // Up to 16u << 20 = 16777216 bytes; 0 or an absent member keeps whatever "flash" gave.
    if (!read_unsigned(object, "flash_size", 16u << 20, flash_size, error)) {
        return false;
    }
    if (flash_size != 0) {
        // A pattern that shows misplaced or repeated blocks in a read-back.
        terminal.flash.resize(flash_size);
        for (std::size_t i = 0; i < flash_size; ++i) {
            // Byte i is (7i + i/251) mod 256. Bytes 0..2 are 0, 7 and 14, byte 250 is 214, and
            // byte 251 is (1757 + 1) mod 256 = 222, so the step of 7 gains an extra 1 every 251
            // bytes.
            terminal.flash[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
        }
    }
    return true;
}

bool read_hardware_ids(const json_value* object, Terminal& terminal, std::string& error) {
    const json_value* ids = get_member(object, "hardware_ids");
    if (ids == nullptr) {
        return true;
    }
    // An empty array is refused as well as a non-array.
    if (ids->type != json_array || ids->u.array.length == 0) {
        error =
            "terminal: \"hardware_ids\" must be an array of texts like "
            "\"USB\\\\VID_2F3A&PID_1302\"";
        return false;
    }
    for (unsigned int i = 0; i < ids->u.array.length; ++i) {
        auto text = get_string(ids->u.array.values[i]);
        // An empty text or one with an embedded NUL is refused; valid ids are appended in array
        // order.
        if (!text || text->empty() || text->find('\0') != std::string::npos) {
            error = "terminal: each of \"hardware_ids\" must be a text that is not empty";
            return false;
        }
        terminal.hardware_ids.push_back(*text);
    }
    return true;
}

bool read_pin_replies(const json_value* object, Terminal& terminal, std::string& error) {
    const json_value* replies = get_member(object, "pin_replies");
    if (replies == nullptr) {
        return true;
    }
    if (replies->type != json_array) {
        error = "terminal: \"pin_replies\" must be an array of status words like \"63 C2\"";
        return false;
    }
    // Each entry must decode to exactly two bytes: "63 C2" gives {0x63, 0xC2}, while "63" or "63
    // C2 00" is refused. An empty array adds nothing.
    for (unsigned int i = 0; i < replies->u.array.length; ++i) {
        auto text = get_string(replies->u.array.values[i]);
        std::vector<std::uint8_t> bytes;
        if (!text || !parse_hex(*text, bytes) || bytes.size() != 2) {
            error = "terminal: each of \"pin_replies\" must be a status word like \"63 C2\"";
            return false;
        }
        terminal.pin_replies.push_back({bytes[0], bytes[1]});
    }
    return true;
}

bool read_faults(const json_value* object, Terminal& terminal, std::string& error) {
    const json_value* faults = get_member(object, "faults");
    if (faults == nullptr) {
        return true;
    }
    if (faults->type != json_array) {
        error = "terminal: \"faults\" must be an array";
        return false;
    }
    for (unsigned int i = 0; i < faults->u.array.length; ++i) {
        // Each fault starts from a default Fault and is appended in array order; the first bad one
        // stops the whole read.
        Fault fault;
        if (!parse_fault(faults->u.array.values[i], fault, error)) {
            return false;
        }
        terminal.faults.push_back(fault);
    }
    return true;
}

bool parse_usb_terminal(const json_value* object, Terminal& terminal, std::string& error) {
    if (!check_terminal_members(
            object,
            {"vendor_id", "hardware_ids", "serial_index", "product_index", "path_case", "mode",
             "pin_replies", "enters_app_detach", "leave_after_ms", "dfu_arrival_after_ms",
             "restart_after_ms", "manifest_status", "dfu", "flash", "flash_size", "endless_upload",
             "faults"},
            error)) {
        return false;
    }
    // Members are read in a fixed order. Single values come first, including the "flash" bytes
    // that flash_size may overwrite, then the id and reply lists, the optional dfu object and
    // finally the faults.
    if (!read_usb_settings(object, terminal, error) || !read_flash_size(object, terminal, error) ||
        !read_hardware_ids(object, terminal, error) || !read_pin_replies(object, terminal, error)) {
        return false;
    }
    // An absent dfu object leaves terminal.dfu at its defaults; parse_dfu keeps those defaults for
    // each member not given.
    if (const json_value* dfu = get_member(object, "dfu")) {
        if (!parse_dfu(dfu, terminal.dfu, error)) {
            return false;
        }
    }
    return read_faults(object, terminal, error);
}

// Reads the members every road shares, then dispatches on the road. Driver and winusb are parsed
// here; any other name goes to the hooks find_road returns, whose parse also receives the scenario
// being built.
bool parse_terminal(const json_value* object, Terminal& terminal, Scenario& scenario,
                    std::string& error) {
    if (object->type != json_object) {
        error = "scenario: each terminal must be an object";
        return false;
    }
    auto road = get_string(get_member(object, "road"));
    if (!road) {
        error = "terminal: \"road\" is missing (\"driver\", \"winusb\", \"com\" or \"lan\")";
        return false;
    }
    auto serial = get_string(get_member(object, "serial"));
    // The 1 to 126 bound is checked on size(), the text's length in bytes.
    if (!serial || serial->empty() || serial->size() > 126) {
        error = "terminal: \"serial\" must be a text of 1 to 126 characters";
        return false;
    }
    terminal.serial = *serial;
    if (!read_text(object, "product", terminal.product, error) ||
        !read_field(object, "product_id", terminal.product_id, error) ||
        !read_field(object, "bcd_device", terminal.bcd_device, error) ||
        !read_bool(object, "present", terminal.present_at_start, error) ||
        !read_bool(object, "reports_image_versions", terminal.reports_image_versions, error) ||
        !read_bool(object, "reports_image_loader", terminal.reports_image_loader, error) ||
        !read_bool(object, "reports_bcd_versions", terminal.reports_bcd_versions, error) ||
        !read_text(object, "product_after_restart", terminal.product_after_restart, error)) {
        return false;
    }
    // The limit covers values kept from the Terminal's defaults as well as those read from the
    // scenario.
    if (terminal.product.size() > 126 || terminal.product_after_restart.size() > 126) {
        error =
            "terminal: \"product\" and \"product_after_restart\" must be at most 126 "
            "characters (a string descriptor)";
        return false;
    }
    if (*road == "driver" || *road == "winusb") {
        terminal.road = *road == "driver" ? Road::driver : Road::winusb;
        return parse_usb_terminal(object, terminal, error);
    }
    // An unknown road name is refused. A known one sets terminal.road from its hooks before their
    // parse runs.
    const RoadHooks* hooks = find_road(*road);
    if (hooks == nullptr) {
        error = "terminal: road \"" + *road + "\" is not known to this simulator";
        return false;
    }
    terminal.road = hooks->road;
    return hooks->parse(object, terminal, scenario, error);
}

// The PC's own members: the format, its clock, WinUSB's reset and how new files behave.
bool read_pc_settings(const json_value* root, Scenario& result, std::string& error) {
    // format is optional, but when given it must be the integer 1; 1.0 is a double and is refused.
    if (const json_value* format = get_member(root, "format")) {
        auto value = get_integer(format);
        if (!value || *value != 1) {
            error = "scenario: \"format\" must be 1";
            return false;
        }
    }
    if (const json_value* scale = get_member(root, "time_scale")) {
        // get_number accepts integers and fractions, so 0, 2 and 0.5 all pass; only negatives are
        // refused.
        auto value = get_number(scale);
        if (!value || *value < 0.0) {
            error = "scenario: \"time_scale\" must be a number of at least 0";
            return false;
        }
        result.time_scale = *value;
    }
    if (const json_value* floor = get_member(root, "self_detach_floor_ms")) {
        // The range is 0 to 60000 inclusive, so the cast to 32 bits is exact.
        auto value = get_integer(floor);
        if (!value || *value < 0 || *value > 60000) {
            error = "scenario: \"self_detach_floor_ms\" must be an integer from 0 to 60000";
            return false;
        }
        result.self_detach_floor_ms = static_cast<std::uint32_t>(*value);
    }
    if (const json_value* reset = get_member(root, "winusb_reset")) {
        auto value = get_bool(reset);
        if (!value) {
            error = "scenario: \"winusb_reset\" must be true or false";
            return false;
        }
        result.winusb_reset = *value;
    }
    // Three choices map onto two flags: disk leaves both false, discard sets discard_new_files,
    // and unsyncable sets new_files_unsyncable.
    std::string new_files = "disk";
    if (!read_text(root, "new_files", new_files, error)) {
        return false;
    }
    if (new_files != "disk" && new_files != "discard" && new_files != "unsyncable") {
        error = "scenario: \"new_files\" must be \"disk\", \"discard\" or \"unsyncable\"";
        return false;
    }
    result.discard_new_files = new_files == "discard";
    result.new_files_unsyncable = new_files == "unsyncable";
    return true;
}

bool read_failing_class_sets(const json_value* root, Scenario& result, std::string& error) {
    const json_value* classes = get_member(root, "failing_class_sets");
    if (classes == nullptr) {
        return true;
    }
    // texts is false for a non-array, and because it is tested first in the loop condition, the
    // array length is never read from a value that is not an array.
    bool texts = classes->type == json_array;
    for (unsigned int i = 0; texts && i < classes->u.array.length; ++i) {
        // The loop stops at the first non-text. Names read before it are already appended, but
        // parse_scenario discards result on failure.
        auto name = get_string(classes->u.array.values[i]);
        texts = name.has_value();
        if (texts) {
            result.failing_class_sets.push_back(*name);
        }
    }
    if (!texts) {
        error = "scenario: \"failing_class_sets\" must be an array of interface classes";
        return false;
    }
    return true;
}

bool read_terminals(const json_value* root, Scenario& result, std::string& error) {
    const json_value* terminals = get_member(root, "terminals");
    if (terminals == nullptr) {
        return true;
    }
    if (terminals->type != json_array) {
        error = "scenario: \"terminals\" must be an array";
        return false;
    }
    for (unsigned int i = 0; i < terminals->u.array.length; ++i) {
        // Each terminal is a new shared object, and `result` is handed to parse_terminal, which
        // passes it on to a road's parse hook.
        auto terminal = std::make_shared<Terminal>();
        if (!parse_terminal(terminals->u.array.values[i], *terminal, result, error)) {
            // The 1-based index goes in front of the message, so an error in the second terminal
            // starts with "terminal 2: ".
            error = "terminal " + std::to_string(i + 1) + ": " + error;
            return false;
        }
        result.terminals.push_back(std::move(terminal));
    }
    return true;
}

}  // namespace

bool parse_scenario(std::string_view text, Scenario& scenario, std::string& error) {
    std::string parse_error;
    // `document` owns the parsed tree. `root` and every value read below point into it, so all
    // reading finishes before this function returns.
    JsonDocument document = parse_json(text, parse_error);
    if (!document) {
        error = "scenario is not valid JSON: " + parse_error;
        return false;
    }
    const json_value* root = document.get();
    if (root->type != json_object) {
        error = "scenario: the top level must be an object";
        return false;
    }
    if (!check_members(root,
                       {"format", "time_scale", "self_detach_floor_ms", "winusb_reset", "new_files",
                        "failing_class_sets", "terminals"},
                       "scenario", error)) {
        return false;
    }
    // Reading into a fresh Scenario keeps defaults for absent members and leaves the caller's
    // scenario unchanged on any failure.
    Scenario result;
    if (!read_pc_settings(root, result, error) || !read_failing_class_sets(root, result, error) ||
        !read_terminals(root, result, error)) {
        return false;
    }
    scenario = std::move(result);
    return true;
}

// Gives code outside this file's anonymous namespace the same USB member parsing that a driver or
// winusb terminal gets.
bool parse_usb_members(const json_value* object, Terminal& terminal, std::string& error) {
    return parse_usb_terminal(object, terminal, error);
}

// Through the platform layer's open, which does not wait: a FIFO or a device named as the
// scenario is refused at once instead of holding the program past Ctrl-C.
bool read_scenario_file(const std::string& path, std::string& text, std::string& error) {
    platform::Handle opened = platform::kNoHandle;
    platform::FileKind kind = platform::FileKind::missing;
    if (platform::open_file_for_reading(path, opened, kind) != PAVO_ERROR_SUCCESS) {
        // `kind`, set by the open, chooses the message: a folder or other kind gets the
        // not-a-regular-file message, and anything else gets the plain cannot-open one.
        error = kind == platform::FileKind::folder || kind == platform::FileKind::other
                    ? "scenario file " + path +
                          " is not a regular file (a pipe, a device, a folder or a socket)"
                    : "cannot open scenario file " + path;
        return false;
    }
    const platform::UniqueHandle file(opened);
    std::uint64_t size = 0;
    std::uint32_t got = 0;
    // Files over 64 MiB (67108864 bytes) are refused, which also keeps the size within the 32-bit
    // count passed to read_file_at.
    if (platform::get_file_size(file.get(), size) != PAVO_ERROR_SUCCESS ||
        size > 64 * 1024 * 1024) {
        error = "cannot read scenario file " + path;
        return false;
    }
    // text is sized to the file first and then cut to `got`, the bytes actually read, so a short
    // read leaves no trailing NULs.
    text.assign(static_cast<std::size_t>(size), '\0');
    if (platform::read_file_at(file.get(), 0, text.data(), static_cast<std::uint32_t>(size), got) !=
        PAVO_ERROR_SUCCESS) {
        error = "cannot read scenario file " + path;
        return false;
    }
    text.resize(got);
    return true;
}

}  // namespace pavo::sim
