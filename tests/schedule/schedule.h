// A fault schedule: one terminal, its behaviour and its scripted faults for one whole
// upgrade run, generated from its number. It is written as a simulator scenario so that a
// failing run can be read and replayed, and kept as a case file (the schedule's own fields
// plus the scenario it gives, for the reader).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pavo::schedule {

// splitmix64: the same numbers on every compiler and library.
class Prng {
  public:
    explicit Prng(std::uint64_t start) : state_(start) {}
    std::uint64_t next();
    // A number in [0, n); 0 when n is 0.
    std::uint32_t below(std::uint32_t n);
    // True with `percent` chance.
    bool chance(std::uint32_t percent) { return below(100) < percent; }
    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N]) {
        return items[below(static_cast<std::uint32_t>(N))];
    }

  private:
    std::uint64_t state_;
};

struct UsbFault {
    std::string op;
    std::uint32_t after = 0;
    std::uint32_t times = 1;
    std::string action;
    std::uint32_t error = 31;
    std::uint32_t status = 0;
};

struct CtFault {
    std::string command;
    std::string action;
    std::uint32_t after = 0;
    std::uint32_t times = 1;
    std::string status_word;  // for "status"
};

struct Schedule {
    std::uint64_t number = 0;
    // Run through the wizard's dialog instead of the library's exports (a share of the
    // schedules, chosen by number): the terminal then also shows versions the wizard can
    // read, and the package fits them.
    bool wizard = false;
    std::string road = "driver";      // driver, winusb, com, lan
    bool start_in_dfu = false;        // USB roads
    std::string dfu_road = "winusb";  // card-terminal roads: the USB face in DFU mode
    bool backup = false;
    bool winusb_reset = true;
    std::uint32_t bcd_device = 0x0203;
    std::uint32_t attributes = 0x0F;
    std::uint32_t transfer_size = 1024;
    std::uint32_t detach_timeout_ms = 1000;
    std::uint32_t num_endpoints = 0;
    std::uint32_t payload = 3000;
    std::uint32_t flash_size = 2000;
    std::uint32_t busy_poll_ms = 5;
    std::uint32_t busy_polls = 1;
    std::uint32_t manifest_poll_ms = 50;
    std::uint32_t leave_after_ms = 100;
    std::uint32_t dfu_arrival_after_ms = 500;
    std::uint32_t restart_after_ms = 500;
    std::uint32_t manifest_status = 0;
    // A wizard run's terminal on the maker's driver that names no versions once it has
    // restarted into the image: its product text then carries only the BCD "V.xx.yy" of the
    // image's firmware, which the wizard must judge the run by.
    bool renamed_after_restart = false;
    std::vector<std::string> pin_replies;
    std::vector<UsbFault> faults;
    std::vector<CtFault> ct_faults;
};

inline constexpr const char* kSerial = "FA17SCHED0000001";

// One schedule in this many runs through the wizard.
inline constexpr std::uint64_t kWizardShare = 4;

// What a wizard schedule's terminal reports before the run, and what its package brings.
// Versions are three-part (major << 16 | minor << 8 | patch).
struct WizardVersions {
    const char* product;           // the product text (a "V" text for the maker's driver)
    const char* catalog_firmware;  // the catalog's supported versions: the terminal's own
    const char* catalog_loader;
    std::uint32_t image_firmware;  // the image's
    std::uint32_t image_loader;
    std::uint16_t image_bcd_device;  // the image's suffix
};
const WizardVersions& wizard_versions(const Schedule& s);

// The payload a run sends: the schedule's own, or for a wizard run its package's image,
// which needs room for the version header (at least 512 bytes).
inline constexpr std::uint32_t kWizardMinPayload = 512;
std::uint32_t sent_payload(const Schedule& s);

bool is_card_terminal_road(const Schedule& s);

Schedule generate(std::uint64_t number);

// The scenario (JSON) the schedule runs against, at `time_scale`.
std::string scenario_json(const Schedule& s, double time_scale, std::uint32_t self_detach_floor_ms);

// The case file: the schedule's fields and, for the reader, its scenario.
std::string case_json(const Schedule& s, double time_scale, std::uint32_t self_detach_floor_ms);
bool parse_case(const std::string& text, Schedule& s, std::string& error);

// Smaller variants of `s`, simplest first: one fault, PIN reply or option less, or one
// number brought back towards its plain value.
std::vector<Schedule> simpler_variants(const Schedule& s);

}  // namespace pavo::schedule
