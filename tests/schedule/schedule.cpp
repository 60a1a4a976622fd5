/*
 * Builds upgrade-run schedules from their numbers and moves them between memory and JSON.
 * `generate` seeds a `Prng` with the schedule number and draws every field in a fixed order, so
 * the same number always yields the same `Schedule`. `case_json` writes each field plus the
 * simulator scenario that `scenario_json` derives from them. `parse_case` reads those fields back
 * into a `Schedule` and skips the scenario. `simpler_variants` offers one-step simplifications
 * that a shrink loop tries until a failure stops repeating.
 */
#include "schedule.h"

#include <json.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

namespace pavo::schedule {

// Adds a fixed odd increment to the state, then scrambles a copy with xor-shifts and multiplies.
// Every call moves the stream on, and two `Prng`s seeded alike return the same sequence.
std::uint64_t Prng::next() {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Returns a value in [0, n) by remainder; n == 0 yields 0 rather than dividing by zero. For
// example, `next()` giving 10 with n = 4 returns 2.
std::uint32_t Prng::below(std::uint32_t n) {
    return n == 0 ? 0 : static_cast<std::uint32_t>(next() % n);
}

// The "com" and "lan" roads are card terminals, which `scenario_json` describes with a nested USB
// face in DFU mode; every other road is a USB terminal.
bool is_card_terminal_road(const Schedule& s) {
    return s.road == "com" || s.road == "lan";
}

// Picks one of two static tables by road; the caller gets a reference that stays valid for the
// whole program.
const WizardVersions& wizard_versions(const Schedule& s) {
    // The maker's driver names three-part versions in its product text; a card terminal
    // tells them in its CT-BCS data (below, firmware 2.3.0 and loader 1.0.0).
    static const WizardVersions kDriver{
        "ZEPHA VELT 510 vita V 5.2.14 V.1.3.0 RTM", "5.2.14", "1.3.0", 0x050300, 0x010300, 0x0503};
    static const WizardVersions kCardTerminal{
        "ZEPHA VELT 510 vita V 2.3.0 V.1.0.0 RTM", "2.3.0", "1.0.0", 0x031300, 0x010000, 0x0319};
    return is_card_terminal_road(s) ? kCardTerminal : kDriver;
}

namespace {

// The worker's limits and their neighbours, and plain values.
constexpr std::uint32_t kBusyPolls[] = {0,      1,      5,       5,       40,      899998,
                                        899999, 900000, 1799999, 3599999, 3600000, 16777215};
// Like the busy polls above, the table puts boundary values beside typical ones, and a value
// listed twice has two slots to be picked from.
constexpr std::uint32_t kManifestPolls[] = {0,     1,      50,     50,      89999,   90000,
                                            90001, 899999, 900000, 1799999, 1800000, 16777215};
// How many busy replies come in a row; `make_usb_fault` multiplies by this plus one to size the
// range of `getstatus` faults.
constexpr std::uint32_t kBusyStreaks[] = {0, 1, 1, 1, 2, 3, 7, 40};
// Holds 0, which `blocks_of` counts as one block and `generate` treats as a unit of 1.
constexpr std::uint32_t kTransferSizes[] = {0, 1, 64, 1000, 1024, 1024, 2048, 2049, 4096};
constexpr std::uint32_t kDetachTimeouts[] = {0, 1000, 1000, 65535};
// Within the worker's waits, or well past all of them (so that no run sits on an edge that
// only the clock decides).
constexpr std::uint32_t kArrivals[] = {0, 500, 500, 20000, 40000, 1000000000};
// Restart delays, split the same way as the arrival delays above: within the waits or far past
// them.
constexpr std::uint32_t kRestarts[] = {0, 500, 500, 300000, 1000000000};
constexpr std::uint32_t kLeaves[] = {0, 100, 3000};
// Device release numbers drawn into `bcd_device`; 0x0203 is also the value `simpler_variants`
// shrinks toward.
constexpr std::uint32_t kBcdDevices[] = {0x0202, 0x0203, 0x0203, 0x0301};
// PIN replies kept as text and copied unchanged into `pin_replies` and the JSON.
constexpr const char* kPinWords[] = {"90 00", "90 00", "90 00", "64 02", "63 C2", "63 C2",
                                     "69 41", "69 41", "64 00", "64 00", "63 00", "64 01",
                                     "64 03", "64 08", "64 10", "64 20", "69 00"};
// Operations met during the transfer; `make_usb_fault` draws from this list 70 percent of the
// time, otherwise from the start operations below.
constexpr const char* kTransferOps[] = {"dnload",   "dnload",    "getstatus", "getstatus", "upload",
                                        "getstate", "clrstatus", "reset",     "abort"};
constexpr const char* kStartOps[] = {"open",
                                     "winusb_initialize",
                                     "device_descriptor",
                                     "config_descriptor",
                                     "string_descriptor",
                                     "functional_descriptor",
                                     "interface_descriptor",
                                     "detach",
                                     "register_removal"};
// What a faulted operation does; the error code and status that `make_usb_fault` draws alongside
// are stored with every fault, whatever the action.
constexpr const char* kActions[] = {"error", "error", "empty", "remove", "status", "stall"};
// Error codes passed to the fault unchanged.
constexpr std::uint32_t kErrors[] = {31, 31, 5, 995, 1167, 121};
// Card terminal commands a `CtFault` may target; only the com and lan roads get such faults.
constexpr const char* kCtCommands[] = {"read_descriptor_01",
                                       "read_descriptor_02",
                                       "read_descriptor_03",
                                       "read_descriptor_04",
                                       "get_status",
                                       "verify_admin_pin",
                                       "init"};
constexpr const char* kCtActions[] = {"fail", "wrong_length", "status"};
constexpr const char* kCtWords[] = {"6A 82", "6F 00", "69 85", "64 01"};

// Rounds up: payload 2049 with transfer size 1024 gives 2 + 1 = 3 blocks. A zero transfer size
// counts as one block, so the division never sees zero.
std::uint32_t blocks_of(const Schedule& s) {
    if (s.transfer_size == 0) {
        return 1;
    }
    return s.payload / s.transfer_size + (s.payload % s.transfer_size != 0 ? 1 : 0);
}

// Sizes `after` to how often the operation occurs, so the fault usually lands inside the run. With
// 3 blocks, `dnload` draws from 0..5; `getstatus` with 1 busy poll draws from 3 × 2 + 4 = 10
// slots. Reads `payload`, `transfer_size`, `busy_polls` and `flash_size`, so these must be set
// before the call.
UsbFault make_usb_fault(Prng& prng, const Schedule& s) {
    UsbFault f;
    bool transfer = prng.chance(70);
    f.op = transfer ? prng.pick(kTransferOps) : prng.pick(kStartOps);
    std::uint32_t blocks = blocks_of(s);
    std::uint32_t range = 4;
    if (f.op == "dnload") {
        range = blocks + 3;
    } else if (f.op == "getstatus") {
        range = blocks * (s.busy_polls + 1) + 4;
    } else if (f.op == "upload" && s.transfer_size != 0) {
        // An upload spans the flash in transfer-size steps; a zero transfer size keeps the default
        // range of 4.
        range = s.flash_size / s.transfer_size + 3;
    }
    f.after = prng.below(range);
    constexpr std::uint32_t kTimes[] = {1, 1, 1, 2, 0};
    f.times = prng.pick(kTimes);
    f.action = prng.pick(kActions);
    f.error = prng.pick(kErrors);
    // A nonzero status from 1 to 15, drawn even when the action does not use it.
    f.status = 1 + prng.below(15);
    return f;
}

// The fault lands on one of the first four uses of the command (`after` from 0 to 3).
CtFault make_ct_fault(Prng& prng) {
    CtFault f;
    f.command = prng.pick(kCtCommands);
    f.action = prng.pick(kCtActions);
    f.after = prng.below(4);
    constexpr std::uint32_t kTimes[] = {1, 1, 2, 0};
    f.times = prng.pick(kTimes);
    f.status_word = prng.pick(kCtWords);
    return f;
}

}  // namespace

// A wizard run sends at least `kWizardMinPayload` bytes, whatever payload the schedule carries.
std::uint32_t sent_payload(const Schedule& s) {
    return s.wizard ? std::max(s.payload, kWizardMinPayload) : s.payload;
}

// Each field depends on every draw before it, so inserting, removing or reordering a draw changes
// every later field for every number. A `--schedule=N` replay would then run a different schedule.
Schedule generate(std::uint64_t schedule_number) {
    Prng prng(schedule_number);
    Schedule s;
    s.number = schedule_number;
    // Taken from the number, not the `Prng`, so it uses no draw; every `kWizardShare`-th number is
    // a wizard run.
    s.wizard = schedule_number % kWizardShare == 0;
    constexpr const char* kRoads[] = {"driver", "driver", "driver", "winusb",
                                      "winusb", "com",    "lan"};
    s.road = prng.pick(kRoads);
    // A WinUSB terminal is reached only in DFU mode; the maker's driver in either.
    s.start_in_dfu = s.road == "winusb" || (s.road == "driver" && prng.chance(30));
    // Drawn on every road, though only `scenario_json` for a card terminal uses it.
    s.dfu_road = prng.chance(50) ? "winusb" : "driver";
    s.backup = prng.chance(40);
    s.winusb_reset = prng.chance(85);
    s.bcd_device = prng.pick(kBcdDevices);
    // Each attribute bit is drawn on its own, with its own chance of being set.
    s.attributes = (prng.chance(97) ? 0x01u : 0u) | (prng.chance(93) ? 0x02u : 0u) |
                   (prng.chance(50) ? 0x04u : 0u) | (prng.chance(50) ? 0x08u : 0u);
    // Seventy percent of schedules use 1024; the rest pick from the table, which may give 0.
    s.transfer_size = prng.chance(70) ? 1024 : prng.pick(kTransferSizes);
    s.detach_timeout_ms = prng.pick(kDetachTimeouts);
    s.num_endpoints = prng.chance(30) ? 2 : 0;
    // Up to 30 blocks: an exact multiple of the block, or a short block at the end.
    std::uint32_t unit = std::max<std::uint32_t>(s.transfer_size, 1);
    // The block count shrinks as blocks grow: a unit of 1024 gives 20000 / 1024 = 19, so 0..18
    // blocks; units up to 666 allow 0..29.
    std::uint32_t blocks = prng.below(std::max<std::uint32_t>(1, std::min(30u, 20000 / unit)));
    // The tail runs from 1 to unit, so even with a tail the payload may land on a whole block.
    // Three 1024-byte blocks give 3073..4096 bytes.
    s.payload = blocks * unit + (prng.chance(30) ? 0 : 1 + prng.below(unit));
    // Zero blocks with no tail would leave 0 bytes, so the payload is raised to at least 8.
    s.payload = std::max<std::uint32_t>(s.payload, 8);
    // Mostly a flash that carries an image header; sometimes one too short for it.
    s.flash_size = prng.chance(10) ? prng.below(300) : 226 + prng.below(6000);
    // Some nonzero flashes become exact multiples of the unit, one to four blocks long.
    if (s.flash_size != 0 && prng.chance(20)) {
        s.flash_size = unit * (1 + prng.below(4));  // the upload ends with an empty block
    }
    s.busy_poll_ms = prng.chance(60) ? 5 : prng.pick(kBusyPolls);
    s.busy_polls = prng.pick(kBusyStreaks);
    s.manifest_poll_ms = prng.chance(60) ? 50 : prng.pick(kManifestPolls);
    s.leave_after_ms = prng.pick(kLeaves);
    s.dfu_arrival_after_ms = prng.chance(75) ? 500 : prng.pick(kArrivals);
    s.restart_after_ms = prng.chance(75) ? 500 : prng.pick(kRestarts);
    // Nine in ten schedules finish manifestation with status 0; the rest get 1 to 15.
    s.manifest_status = prng.chance(90) ? 0 : 1 + prng.below(15);
    // About a third of schedules script 1 to 4 PIN replies; the rest have none.
    if (prng.chance(35)) {
        std::uint32_t count = 1 + prng.below(4);
        for (std::uint32_t i = 0; i < count; ++i) {
            s.pin_replies.emplace_back(prng.pick(kPinWords));
        }
    }
    // About two thirds of schedules get 1 to 3 USB faults. They are made after every field they
    // read is final, so their ranges match the run.
    if (!prng.chance(35)) {
        std::uint32_t count = 1 + prng.below(3);
        for (std::uint32_t i = 0; i < count; ++i) {
            s.faults.push_back(make_usb_fault(prng, s));
        }
    }
    // Card terminal faults exist only on card terminal roads, and at most one per schedule.
    if (is_card_terminal_road(s) && prng.chance(30)) {
        s.ct_faults.push_back(make_ct_fault(prng));
    }
    if (s.wizard) {
        // The wizard lists only terminals in application mode (one in DFU mode tells no
        // version): its terminal starts there, a WinUSB one on the maker's driver instead.
        // It upgrades the VELT 510 vita, which has no LAN road (that is the VELT 520's,
        // whose serial is its adapter's address): a LAN schedule takes the COM road.
        s.start_in_dfu = false;
        if (s.road == "winusb") {
            s.road = "driver";
        } else if (s.road == "lan") {
            s.road = "com";
        }
        // Drawn last, so that every other field of a schedule stays what its number gave
        // before this option existed.
        s.renamed_after_restart = s.road == "driver" && prng.chance(25);
    }
    return s;
}

namespace {

// Writes a quoted hex string with at least four digits: 0x203 becomes "0x0203" in quotes. The
// 16-byte buffer holds the widest value, 8 digits plus prefix and quotes.
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "\"0x%04X\"", value);
    return text;
}

// Wraps the text in quotes with no escaping, so it suits only the fixed words and names this code
// supplies.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Writes the faults as a JSON array of objects, with a comma between items and none before the
// first.
std::string usb_faults_json(const Schedule& s) {
    std::string out = "[";
    for (std::size_t i = 0; i < s.faults.size(); ++i) {
        const UsbFault& f = s.faults[i];
        out += (i ? ", " : "") + std::string("{\"op\": ") + quoted(f.op) +
               ", \"after\": " + std::to_string(f.after) +
               ", \"times\": " + std::to_string(f.times) + ", \"action\": " + quoted(f.action) +
               ", \"error\": " + std::to_string(f.error) +
               ", \"status\": " + std::to_string(f.status) + "}";
    }
    return out + "]";
}

std::string ct_faults_json(const Schedule& s) {
    std::string out = "[";
    for (std::size_t i = 0; i < s.ct_faults.size(); ++i) {
        const CtFault& f = s.ct_faults[i];
        out += (i ? ", " : "") + std::string("{\"command\": ") + quoted(f.command) +
               ", \"action\": " + quoted(f.action) + ", \"after\": " + std::to_string(f.after) +
               ", \"times\": " + std::to_string(f.times) +
               ", \"status\": " + quoted(f.status_word) + "}";
    }
    return out + "]";
}

// An empty list gives "[]", which `parse_case` reads back as no replies.
std::string pin_json(const Schedule& s) {
    std::string out = "[";
    for (std::size_t i = 0; i < s.pin_replies.size(); ++i) {
        out += (i ? ", " : "") + quoted(s.pin_replies[i]);
    }
    return out + "]";
}

// The members of a USB terminal (or of a card terminal's USB face in DFU mode).
std::string usb_members(const Schedule& s) {
    return "\"dfu_arrival_after_ms\": " + std::to_string(s.dfu_arrival_after_ms) +
           ", \"restart_after_ms\": " + std::to_string(s.restart_after_ms) +
           ", \"leave_after_ms\": " + std::to_string(s.leave_after_ms) +
           ", \"manifest_status\": " + std::to_string(s.manifest_status) +
           ", \"flash_size\": " + std::to_string(s.flash_size) +
           ", \"dfu\": {\"attributes\": " + hex(s.attributes) +
           ", \"detach_timeout_ms\": " + std::to_string(s.detach_timeout_ms) +
           ", \"transfer_size\": " + std::to_string(s.transfer_size) +
           ", \"num_endpoints\": " + std::to_string(s.num_endpoints) +
           ", \"busy_poll_ms\": " + std::to_string(s.busy_poll_ms) +
           ", \"busy_polls\": " + std::to_string(s.busy_polls) +
           ", \"manifest_poll_ms\": " + std::to_string(s.manifest_poll_ms) +
           "}, \"faults\": " + usb_faults_json(s);
}

}  // namespace

// Builds the single-terminal scenario the simulator runs. The clock settings come from the caller,
// so one schedule can be written at either clock.
std::string scenario_json(const Schedule& s, double time_scale,
                          std::uint32_t self_detach_floor_ms) {
    char scale[32];
    // Up to eight significant digits, enough to carry the clock's time scale without a long tail.
    std::snprintf(scale, sizeof scale, "%.8g", time_scale);
    // A wizard run names the product by its full product text for its road; other runs use the
    // short name.
    const std::string product = s.wizard ? wizard_versions(s).product : "VELT 510 vita";
    std::string terminal = "{\"road\": " + quoted(s.road) + ", \"serial\": " + quoted(kSerial) +
                           ", \"product\": " + quoted(product) + ", \"product_id\": \"0x1302\"" +
                           ", \"bcd_device\": " + hex(s.bcd_device) +
                           ", \"pin_replies\": " + pin_json(s);
    // Only wizard runs on the driver road can have this set, so only they change product text
    // after the restart.
    if (s.renamed_after_restart) {
        terminal +=
            ", \"product_after_restart\": \"ZEPHA VELT 510 vita V.02.03\""
            ", \"reports_bcd_versions\": true";
    }
    // A card terminal starts in application mode, and its USB members describe the DFU-mode face
    // it takes on `dfu_road`.
    if (is_card_terminal_road(s)) {
        if (s.road == "com") {
            terminal += ", \"com_port\": 3";
        }
        if (s.wizard) {
            // CT-BCS data of a mobile terminal of the first maker: firmware 2.3.0, loader 1.0.0.
            terminal += ", \"manufacturer_data\": \"FPZEPHAST 5101.00\\u00d7" +
                        std::string(32, ' ') + "002003000         00001001000000\"";
        }
        terminal += ", \"ct_faults\": " + ct_faults_json(s) +
                    ", \"dfu_mode\": {\"road\": " + quoted(s.dfu_road) + ", " + usb_members(s) +
                    "}}";
    } else {
        // A USB terminal states its starting mode directly, taken from `start_in_dfu`.
        terminal += std::string(", \"mode\": ") + (s.start_in_dfu ? "\"dfu\"" : "\"application\"") +
                    ", " + usb_members(s) + "}";
    }
    return std::string("{\"format\": 1, \"time_scale\": ") + scale +
           ", \"self_detach_floor_ms\": " + std::to_string(self_detach_floor_ms) +
           ", \"winusb_reset\": " + (s.winusb_reset ? "true" : "false") + ", \"terminals\": [" +
           terminal + "]}";
}

// Writes every field `parse_case` reads, one per line, then the scenario, which `parse_case`
// ignores. A case file replays exactly as written and does not depend on `generate` still giving
// the same schedule for its number.
std::string case_json(const Schedule& s, double time_scale, std::uint32_t self_detach_floor_ms) {
    auto number = [](const char* name, std::uint64_t value) {
        return std::string("  \"") + name + "\": " + std::to_string(value) + ",\n";
    };
    std::string out = "{\n";
    out += number("schedule", s.number);
    out += "  \"wizard\": " + std::string(s.wizard ? "true" : "false") + ",\n";
    out += "  \"road\": " + quoted(s.road) + ",\n";
    out += "  \"start_in_dfu\": " + std::string(s.start_in_dfu ? "true" : "false") + ",\n";
    out += "  \"dfu_road\": " + quoted(s.dfu_road) + ",\n";
    out += "  \"backup\": " + std::string(s.backup ? "true" : "false") + ",\n";
    out += "  \"winusb_reset\": " + std::string(s.winusb_reset ? "true" : "false") + ",\n";
    out += number("bcd_device", s.bcd_device);
    out += number("attributes", s.attributes);
    out += number("transfer_size", s.transfer_size);
    out += number("detach_timeout_ms", s.detach_timeout_ms);
    out += number("num_endpoints", s.num_endpoints);
    out += number("payload", s.payload);
    out += number("flash_size", s.flash_size);
    out += number("busy_poll_ms", s.busy_poll_ms);
    out += number("busy_polls", s.busy_polls);
    out += number("manifest_poll_ms", s.manifest_poll_ms);
    out += number("leave_after_ms", s.leave_after_ms);
    out += number("dfu_arrival_after_ms", s.dfu_arrival_after_ms);
    out += number("restart_after_ms", s.restart_after_ms);
    out += number("manifest_status", s.manifest_status);
    out +=
        "  \"renamed_after_restart\": " + std::string(s.renamed_after_restart ? "true" : "false") +
        ",\n";
    out += "  \"pin_replies\": " + pin_json(s) + ",\n";
    out += "  \"faults\": " + usb_faults_json(s) + ",\n";
    out += "  \"ct_faults\": " + ct_faults_json(s) + ",\n";
    out += "  \"scenario\": " + scenario_json(s, time_scale, self_detach_floor_ms) + "\n}\n";
    return out;
}

namespace {

// Lets `unique_ptr` free the parsed tree on every return path of `parse_case`.
struct JsonFree {
    void operator()(json_value* value) const { json_value_free(value); }
};

// Linear search for a member by name; with duplicate names, the first one wins. A null or
// non-object input yields nullptr, so reading fields of a list item that is not an object finds
// nothing.
const json_value* member(const json_value* object, const char* name) {
    if (object == nullptr || object->type != json_object) {
        return nullptr;
    }
    for (unsigned i = 0; i < object->u.object.length; ++i) {
        if (std::string(object->u.object.values[i].name) == name) {
            return object->u.object.values[i].value;
        }
    }
    return nullptr;
}

// A missing member succeeds and leaves `out` unchanged, so absent fields keep the defaults of
// `Schedule{}`. A present member must be an integer from 0 to 0xFFFFFFFF, so a schedule number
// above 32 bits fails to read.
bool read(const json_value* object, const char* name, std::uint32_t& out) {
    const json_value* v = member(object, name);
    if (v == nullptr) {
        return true;
    }
    if (v->type != json_integer || v->u.integer < 0 || v->u.integer > 0xFFFFFFFFll) {
        return false;
    }
    out = static_cast<std::uint32_t>(v->u.integer);
    return true;
}

bool read(const json_value* object, const char* name, bool& out) {
    const json_value* v = member(object, name);
    if (v == nullptr) {
        return true;
    }
    if (v->type != json_boolean) {
        return false;
    }
    out = v->u.boolean != 0;
    return true;
}

bool read(const json_value* object, const char* name, std::string& out) {
    const json_value* v = member(object, name);
    if (v == nullptr) {
        return true;
    }
    if (v->type != json_string) {
        return false;
    }
    out.assign(v->u.string.ptr, v->u.string.length);
    return true;
}

// Appends each item in order and stops at the first one that does not read; items already appended
// stay in `out`.
template <typename Item, typename ReadItem>
bool read_list(const json_value* object, const char* name, std::vector<Item>& out,
               ReadItem read_item) {
    const json_value* v = member(object, name);
    if (v == nullptr) {
        return true;
    }
    if (v->type != json_array) {
        return false;
    }
    for (unsigned i = 0; i < v->u.array.length; ++i) {
        Item item;
        if (!read_item(v->u.array.values[i], item)) {
            return false;
        }
        out.push_back(item);
    }
    return true;
}

}  // namespace

// Resets the schedule first, so no field survives from a previous use. The chained `&&` stops at
// the first member with the wrong type, and the error text does not say which member it was.
bool parse_case(const std::string& text, Schedule& s, std::string& error) {
    std::unique_ptr<json_value, JsonFree> root(json_parse(text.data(), text.size()));
    if (!root || root->type != json_object) {
        error = "the case is not a JSON object";
        return false;
    }
    s = Schedule{};
    const json_value* o = root.get();
    std::uint32_t schedule_number = 0;
    bool ok = read(o, "schedule", schedule_number) && read(o, "wizard", s.wizard) &&
              read(o, "road", s.road) && read(o, "start_in_dfu", s.start_in_dfu) &&
              read(o, "dfu_road", s.dfu_road) && read(o, "backup", s.backup) &&
              read(o, "winusb_reset", s.winusb_reset) && read(o, "bcd_device", s.bcd_device) &&
              read(o, "attributes", s.attributes) && read(o, "transfer_size", s.transfer_size) &&
              read(o, "detach_timeout_ms", s.detach_timeout_ms) &&
              read(o, "num_endpoints", s.num_endpoints) && read(o, "payload", s.payload) &&
              read(o, "flash_size", s.flash_size) && read(o, "busy_poll_ms", s.busy_poll_ms) &&
              read(o, "busy_polls", s.busy_polls) &&
              read(o, "manifest_poll_ms", s.manifest_poll_ms) &&
              read(o, "leave_after_ms", s.leave_after_ms) &&
              read(o, "dfu_arrival_after_ms", s.dfu_arrival_after_ms) &&
              read(o, "restart_after_ms", s.restart_after_ms) &&
              read(o, "manifest_status", s.manifest_status) &&
              read(o, "renamed_after_restart", s.renamed_after_restart);
    // Set even when reading failed; the number is then whatever was read before the failure, or 0.
    s.number = schedule_number;
    ok = ok &&
         read_list(o, "pin_replies", s.pin_replies, [](const json_value* v, std::string& word) {
             if (v->type != json_string) {
                 return false;
             }
             word.assign(v->u.string.ptr, v->u.string.length);
             return true;
         });
    ok = ok && read_list(o, "faults", s.faults, [](const json_value* v, UsbFault& f) {
             return read(v, "op", f.op) && read(v, "after", f.after) && read(v, "times", f.times) &&
                    read(v, "action", f.action) && read(v, "error", f.error) &&
                    read(v, "status", f.status);
         });
    ok = ok && read_list(o, "ct_faults", s.ct_faults, [](const json_value* v, CtFault& f) {
             return read(v, "command", f.command) && read(v, "action", f.action) &&
                    read(v, "after", f.after) && read(v, "times", f.times) &&
                    read(v, "status", f.status_word);
         });
    if (!ok) {
        error = "a member of the case has the wrong type";
    }
    return ok;
}

// Each variant differs from `s` by one change. A shrink loop that takes the first failing variant
// therefore tries dropping faults, CT faults and PIN replies before nudging numbers.
std::vector<Schedule> simpler_variants(const Schedule& s) {
    std::vector<Schedule> out;
    auto with = [&](auto change) {
        Schedule v = s;
        change(v);
        out.push_back(v);
    };
    for (std::size_t i = 0; i < s.faults.size(); ++i) {
        with([i](Schedule& v) { v.faults.erase(v.faults.begin() + static_cast<long>(i)); });
    }
    for (std::size_t i = 0; i < s.ct_faults.size(); ++i) {
        with([i](Schedule& v) { v.ct_faults.erase(v.ct_faults.begin() + static_cast<long>(i)); });
    }
    for (std::size_t i = 0; i < s.pin_replies.size(); ++i) {
        with([i](Schedule& v) {
            v.pin_replies.erase(v.pin_replies.begin() + static_cast<long>(i));
        });
    }
    for (std::size_t i = 0; i < s.faults.size(); ++i) {
        if (s.faults[i].after > 0) {
            // Two steps toward zero: an `after` of 9 yields variants with 4 and 8.
            with([i](Schedule& v) { v.faults[i].after /= 2; });
            with([i](Schedule& v) { --v.faults[i].after; });
        }
        if (s.faults[i].times != 1) {
            with([i](Schedule& v) { v.faults[i].times = 1; });
        }
    }
    // Offers the plain value only when the field differs from it, so a field already plain adds no
    // repeat run. The field is a pointer to member, applied inside `with` while `towards` is still
    // running.
    auto towards = [&](std::uint32_t Schedule::*field, std::uint32_t plain) {
        if (s.*field != plain) {
            with([&](Schedule& v) { v.*field = plain; });
        }
    };
    // Each boolean is pushed toward its plain setting: no rename, no backup, WinUSB reset on.
    if (s.renamed_after_restart) {
        with([](Schedule& v) { v.renamed_after_restart = false; });
    }
    if (s.backup) {
        with([](Schedule& v) { v.backup = false; });
    }
    if (!s.winusb_reset) {
        with([](Schedule& v) { v.winusb_reset = true; });
    }
    towards(&Schedule::manifest_status, 0);
    towards(&Schedule::busy_poll_ms, 5);
    towards(&Schedule::busy_polls, 1);
    towards(&Schedule::manifest_poll_ms, 50);
    towards(&Schedule::dfu_arrival_after_ms, 500);
    towards(&Schedule::restart_after_ms, 500);
    towards(&Schedule::leave_after_ms, 100);
    towards(&Schedule::detach_timeout_ms, 1000);
    towards(&Schedule::num_endpoints, 0);
    towards(&Schedule::bcd_device, 0x0203);
    // Halves the payload but never below the floor of 8 that `generate` keeps: 13 becomes max(8,
    // 6) = 8.
    if (s.payload > 8) {
        with([](Schedule& v) { v.payload = std::max<std::uint32_t>(8, v.payload / 2); });
    }
    // Repeated halving can take the flash size down to 0, which is a case `generate` also
    // produces.
    if (s.flash_size > 0) {
        with([](Schedule& v) { v.flash_size /= 2; });
    }
    return out;
}

}  // namespace pavo::schedule
