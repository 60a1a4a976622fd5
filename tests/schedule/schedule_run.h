// One upgrade run against a schedule's simulated terminal - through the library's exports,
// or for a wizard schedule through the wizard's dialog - and the invariants every run must
// keep whatever its faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "schedule.h"

namespace pavo::schedule {

// The start result of a wizard schedule whose dialog started no run.
inline constexpr std::uint32_t kNoRunStarted = 0xFFFFFFFFu;

struct RunOutcome {
    std::uint32_t start_result = 0;
    std::string wizard;  // a wizard schedule: what the wizard ended with
    std::int32_t phase = 0;
    std::int32_t code = 0;
    std::uint64_t virtual_ms = 0;  // the waits the library asked for, summed
    std::vector<std::string> violations;
    std::string requests;  // what reached the terminal, in order
};

// How fast the simulated PC runs: one platform second in `time_scale` real seconds; the
// real pause before the host's waits that race the terminal's own delays (the worker's
// start, the terminal's arrival and restart), so that on a loaded machine the terminal's
// far shorter delays still end first; and the real time a terminal that detaches itself
// after manifestation stays at least, so that the host's poll wait, which it must outlast,
// ends first even when the loaded machine keeps the host's thread waiting. That floor lies
// inside the host's restart wait, which begins with the pause: a terminal that stayed
// longer would be found still in DFU mode, not answering, and the run would rightly fail.
struct Clock {
    double time_scale;
    std::chrono::milliseconds pause;
    std::chrono::milliseconds self_detach_floor;
};
// Thousands of runs a minute.
inline constexpr Clock kFastClock{0.00001, std::chrono::milliseconds(25),
                                  std::chrono::milliseconds(5)};
// Ten times slower, with longer pauses and floor: a failure seen at the fast clock is
// confirmed here before it counts, so that a machine too loaded for the fast clock fails no
// build.
inline constexpr Clock kSlowClock{0.0001, std::chrono::milliseconds(150),
                                  std::chrono::milliseconds(50)};
static_assert(kFastClock.self_detach_floor * 3 <= kFastClock.pause &&
                  kSlowClock.self_detach_floor * 3 <= kSlowClock.pause,
              "a self-detaching terminal must be back well within the host's restart wait");

// Runs `s` once; `violations` is empty when every invariant held.
RunOutcome run_schedule(const Schedule& s, const Clock& clock);

}  // namespace pavo::schedule
