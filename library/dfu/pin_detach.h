// The detach with administrator PIN over the maker's driver: the terminal prompts for the
// PIN on its own keypad and answers with a status word; wrong PINs and a display that is
// not ready are published as notices while the dialogue keeps asking.
#pragma once

#include <array>
#include <cstdint>

#include "dfu/dfu_link.h"

namespace pavo::dfu {

// What the terminal's status word asks of the dialogue.
enum class PinAnswer {
    accepted,
    failed,          // ends the dialogue with `result`
    wrong_pin,       // notice 129, ask again
    adjust_display,  // notice 128 (until a wrong PIN was seen), ask again
    entry_timeout,   // ask again, at most twice
};

struct PinVerdict {
    PinAnswer answer;
    std::uint32_t result;  // for `failed`
};

PinVerdict classify_pin_reply(std::uint8_t sw1, std::uint8_t sw2);

// Limits of the dialogue.
inline constexpr std::uint32_t kMaxWrongPinReplies = 300;
inline constexpr std::uint32_t kMaxDisplayReplies = 300;
inline constexpr std::uint32_t kMaxEntryTimeouts = 3;
inline constexpr std::uint32_t kAskAgainWaitMs = 1000;

// Runs the whole step. `watch_event` is the link's removal-watch event or kNoHandle;
// `removal_event` the library's removal event. Returns 0 when the terminal accepted and is
// on its way to DFU mode; otherwise a Windows error of a request, 13 for an empty reply,
// UPG_E_BUSY for a terminal that is not idle or refuses as busy, or one of the status
// codes 17 and 21 to 27. When the host resets the terminal and no removal watch can be
// waited on, the link's device handle is closed here.
[[nodiscard]] std::uint32_t detach_with_pin(DfuLink& link, platform::Handle watch_event,
                                            bool will_detach, platform::Handle removal_event,
                                            std::uint16_t detach_timeout);

}  // namespace pavo::dfu
