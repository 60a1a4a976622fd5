// The simulated PC's model: the terminals a scenario puts on it, the device interfaces
// they show, and the registry. One SimBackend owns one SimPc; every field below that
// changes while the PC runs is guarded by SimBackend::pc_mutex().
//
// The USB roads (the maker's driver, WinUSB) live in driver_requests.cpp and
// winusb_requests.cpp, which decode the requests, and usb_terminal.cpp, which answers them.
// Other roads (the card-terminal roads "com" and "lan" in ct/) plug in through RoadHooks:
// they parse their own scenario members into `Terminal::ct` and say which device
// interfaces their terminals show.
#pragma once

#include <json.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pavo/platform/backend_support.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/registry.h"
#include "pavo/platform/winusb.h"
#include "recent_log.h"

namespace pavo::sim {

inline constexpr std::uint16_t kVendorId = 0x2F3A;
inline constexpr std::uint16_t kDfuProductId = 0xDF55;

// How the terminal is attached. "driver" and "winusb" are USB roads; "com" and "lan" are
// reached through the CT-API library.
enum class Road { driver, winusb, com, lan };

// The DFU 1.1 device states (bState).
enum class DfuState : std::uint8_t {
    appIDLE = 0,
    appDETACH = 1,
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuMANIFEST_WAIT_RESET = 8,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10,
};

// The operations a fault can hit. Names are the scenario's ("op").
enum class Op {
    open,
    winusb_initialize,
    device_descriptor,
    config_descriptor,
    string_descriptor,
    functional_descriptor,
    interface_descriptor,
    detach,
    reset,
    register_removal,
    dnload,
    upload,
    getstatus,
    clrstatus,
    getstate,
    abort,
    count,
};
const char* op_name(Op op);
bool op_from_name(std::string_view name, Op& op);

// What a fault does when it fires.
enum class FaultAction {
    error,     // the request fails with `error` (a Windows error number)
    empty,     // the request succeeds and returns 0 bytes
    remove,    // the terminal leaves the bus; the request fails with ERROR_DEVICE_NOT_CONNECTED
    status,    // DFU_DNLOAD/UPLOAD is taken, then the device reports bStatus `status` in dfuERROR
    stall,     // the request stalls: it fails with ERROR_GEN_FAILURE, the device goes to
               // dfuERROR with errSTALLEDPKT
    blength,   // a descriptor is sent as usual but its bLength byte says `length`
    returned,  // the request reports `length` bytes: a cut-off reply, or a count that lies
};

struct Fault {
    Op op = Op::getstatus;
    std::uint32_t after = 0;  // requests of `op` that pass before it fires
    std::uint32_t times = 1;  // how often it fires; 0 means every time from then on
    FaultAction action = FaultAction::error;
    std::uint32_t error = 31;  // ERROR_GEN_FAILURE
    std::uint8_t status = 14;  // errUNKNOWN
    std::uint16_t length = 0;  // bLength for `blength`, the byte count for `returned`
    // run-time
    std::uint32_t seen = 0;
    std::uint32_t fired = 0;
};

// How many bytes of a driver request's input a record keeps: enough for every fixed input
// (string index, wDetachTimeOut, an event handle); a block's bytes are in `received`.
inline constexpr std::size_t kRecordedInputBytes = 8;

// One request as the terminal saw it: the driver request's code (0 for WinUSB) or the
// control transfer's setup fields, and the data length asked for or sent. A driver
// request also keeps its buffers as the caller passed them: whether each is there, its
// size, and the first bytes of the input.
struct RequestRecord {
    Op op = Op::getstatus;
    std::uint32_t code = 0;
    platform::UsbSetupPacket setup{};
    std::uint32_t length = 0;
    bool has_input = false;
    bool has_output = false;
    std::uint32_t input_size = 0;
    std::uint32_t output_size = 0;
    std::array<std::uint8_t, kRecordedInputBytes> input{};
};

// The terminal's DFU interface as its descriptors describe it, and how its DFU mode
// behaves.
struct DfuSettings {
    std::uint8_t attributes =
        0x0F;  // bitCanDnload|bitCanUpload|bitManifestationTolerant|bitWillDetach
    std::uint16_t detach_timeout_ms = 1000;
    std::uint16_t transfer_size = 1024;
    std::uint16_t dfu_version = 0x0110;
    std::uint8_t num_endpoints = 0;
    std::uint32_t busy_poll_ms = 5;       // bwPollTimeout reported in dfuDNBUSY
    std::uint32_t busy_polls = 1;         // dfuDNBUSY replies per block (0: none)
    std::uint32_t manifest_poll_ms = 50;  // bwPollTimeout reported in dfuMANIFEST
    // Extra bytes appended to the WinUSB configuration set (a real device may report more
    // than the 27 bytes of configuration, interface and functional descriptor).
    std::vector<std::uint8_t> extra_config;
    // The whole configuration set as sent, in place of the one built from the members above
    // (empty: built).
    std::vector<std::uint8_t> configuration;
    std::uint16_t product_id = kDfuProductId;  // idProduct in DFU mode
    std::string product;                       // DFU-mode product string; "" = "DFU PID_xxxx"
};

// Shape of the device path, as different PCs show it.
enum class PathCase { lower, upper };

struct CtTerminal;  // the card-terminal roads' own part, defined in ct/

struct Terminal {
    // ---- from the scenario (never changed while the PC runs) ----
    Road road = Road::driver;
    std::string serial;   // the serial-number string descriptor, as the terminal reports it
    std::string product;  // application-mode product string
    std::uint16_t product_id = 0x1302;  // application-mode idProduct
    std::uint16_t bcd_device = 0x0203;
    // idVendor of a USB terminal; another vendor's device shows its own in its hardware ID,
    // device path and device descriptor.
    std::uint16_t vendor_id = kVendorId;
    // The hardware-ID strings the PC shows for the terminal's USB device, in order, in place
    // of the usual two (empty: the usual ones).
    std::vector<std::string> hardware_ids;
    bool serial_index = true;   // false: iSerialNumber 0
    bool product_index = true;  // false: iProduct 0
    PathCase path_case = PathCase::lower;
    bool start_in_dfu = false;
    bool present_at_start = true;
    // false: after a manifested download the terminal goes on reporting the versions it
    // had before (a terminal whose new firmware did not take), whatever the image says.
    bool reports_image_versions = true;
    // false: the terminal takes the firmware version of a structured image but keeps its
    // loader version (a loader that did not take).
    bool reports_image_loader = true;
    // true: a terminal that tells bcdDevice-style versions; after a structured image it
    // reports the image's firmware major and minor as a BCD version (bcdDevice and the
    // "V.xx.yy" of its product text), as it does for a legacy image.
    bool reports_bcd_versions = false;
    // Not empty: the application-mode product string once the terminal has restarted into
    // a manifested image (a new firmware may name itself differently); the image's
    // versions are then written into it as into the first one.
    std::string product_after_restart;
    // Status words answering successive IOCTL_DFU_DETACH requests; once they are used up
    // every further request is answered 90 00.
    std::vector<std::array<std::uint8_t, 2>> pin_replies;
    // Whether an accepted detach puts the terminal into appDETACH (a broken firmware may
    // not), and how long it takes to leave the bus and to come back in DFU mode.
    bool enters_app_detach = true;
    std::uint32_t leave_after_ms = 100;
    std::uint32_t dfu_arrival_after_ms = 500;
    // After manifestation: how long until the terminal is back in application mode; the
    // bStatus it reports when it stays in DFU mode instead (0: it restarts).
    std::uint32_t restart_after_ms = 500;
    std::uint8_t manifest_status = 0;
    DfuSettings dfu;
    std::vector<std::uint8_t> flash;  // initial flash contents (what an upload reads)
    // A faulty terminal whose upload never ends: every DFU_UPLOAD gets a full block.
    bool endless_upload = false;
    std::vector<Fault> faults;
    std::shared_ptr<CtTerminal> ct;  // set by the card-terminal roads only
    // Card-terminal roads: after an accepted PIN the terminal restarts on USB in DFU mode,
    // bound to WinUSB or to the maker's driver.
    Road dfu_road = Road::winusb;

    // ---- run-time state, guarded by SimBackend::pc_mutex() ----
    bool present = true;
    bool in_dfu = false;
    bool open = false;  // opened without sharing: a second open fails
    DfuState state = DfuState::appIDLE;
    std::uint8_t status = 0;  // bStatus
    std::size_t pin_reply_next = 0;
    std::vector<std::uint8_t> received;  // bytes of the current download, in order
    std::size_t upload_offset = 0;
    bool block_pending = false;       // a block was taken and is being written (dfuDNBUSY)
    std::uint32_t busy_left = 0;      // dfuDNBUSY replies still to give for that block
    std::uint8_t pending_status = 0;  // a scripted bStatus the next DFU_GETSTATUS reports
    bool manifest_done = false;
    std::vector<std::uint32_t> removal_events;  // handle values registered with the driver
    RecentLog<RequestRecord> requests;          // the latest requests that reached it
    std::array<std::uint64_t, static_cast<std::size_t>(Op::count)> request_counts{};  // all
    std::uint32_t generation = 0;  // bumps on every bus change; stale handles then fail
    bool arriving = false;         // its arrival notices are being delivered
};

using platform::RegistryValue;

struct RegistryKey {
    std::string path;  // below HKEY_LOCAL_MACHINE, compared without regard to case
    std::vector<RegistryValue> values;
};

// Everything a scenario describes.
struct Scenario {
    int format = 1;
    // Real time per platform time: 0.001 runs a one-second wait in one millisecond.
    double time_scale = 1.0;
    // Real time a terminal that detaches itself after manifestation stays at least: the
    // host's wait for the poll timeout must end first, and at a tiny time_scale a loaded
    // machine can take longer than the scaled delays to schedule the host's thread.
    std::uint32_t self_detach_floor_ms = 5;
    // Whether the PC can reset a WinUSB-bound device (a Linux host can through libusb).
    bool winusb_reset = true;
    // Where new files go (the library's backup files): the PC's disk, or a sink that takes
    // every byte and keeps none, so that a test can write gigabytes without a disk.
    bool discard_new_files = false;
    // Interface classes whose device information set the PC cannot give.
    std::vector<std::string> failing_class_sets;
    // A disk that takes the bytes but fails to bring them to the disk (an I/O error on
    // fsync): a file that must survive a power cut cannot be made.
    bool new_files_unsyncable = false;
    std::vector<std::shared_ptr<Terminal>> terminals;
    std::vector<RegistryKey> registry;
};
using SimPc = Scenario;

// A road that lives in its own file. It registers itself when the simulator's library is
// loaded (a namespace-scope `static const bool registered = register_road({...});`).
struct RoadHooks {
    std::string_view name;  // the scenario's "road" value
    Road road;
    // Reads the road's own members of one terminal object (the common members are read
    // already) into `terminal`, and may add registry keys to `pc`. Must refuse unknown
    // members: call check_terminal_members() with its own member names.
    bool (*parse)(const json_value* object, Terminal& terminal, SimPc& pc, std::string& error);
    // Appends the device interfaces the terminal shows in `interface_class` right now.
    // Runs with pc_mutex held.
    void (*interfaces)(const Terminal& terminal, std::string_view interface_class,
                       std::vector<platform::DeviceInterface>& set);
};
bool register_road(const RoadHooks& hooks);
const RoadHooks* find_road(std::string_view name);
const RoadHooks* find_road(Road road);

// The road by which the terminal is on USB right now, if any: "driver" and "winusb"
// terminals always; a card-terminal terminal only while it runs in DFU mode.
std::optional<Road> usb_road(const Terminal& terminal);

// Reads the members of a USB terminal ("mode", "dfu", "flash", "faults" …) into `terminal`;
// the card-terminal roads use it for the USB face a terminal shows in DFU mode.
bool parse_usb_members(const json_value* object, Terminal& terminal, std::string& error);

// Refuses members of a terminal object that are neither common nor in `road_members`.
bool check_terminal_members(const json_value* object,
                            std::initializer_list<std::string_view> road_members,
                            std::string& error);

// The device path every road shows, "\\?\usb#vid_2f3a&pid_1302#SERIAL#{class}", in the
// terminal's letter case and with its vendor.
std::string device_path(const Terminal& terminal, std::uint16_t product_id,
                        std::string_view interface_class);
// The hardware-ID multi-string of a USB device of the terminal, with its vendor.
std::string hardware_ids(const Terminal& terminal, std::uint16_t product_id);

}  // namespace pavo::sim
