// Administrator PIN entry on a terminal reached through the CT-API library: the terminal
// prompts for the PIN on its own keypad; the host keeps asking once a second while the
// terminal cannot start yet or the PIN was wrong, and publishes notices meanwhile.
#pragma once

#include <cstdint>

#include "pavo/platform/types.h"

namespace pavo::terminal {

// Cycle limits of one PIN entry: the answer after the last allowed cycle ends it.
inline constexpr std::uint32_t kPinWrongCycles = 299;
inline constexpr std::uint32_t kPinDisplayCycles = 299;
inline constexpr std::uint32_t kPinNoInputRetries = 2;
// How long the host waits on the removal event between two commands.
inline constexpr std::uint32_t kPinRetryWaitMs = 1000;

// Runs the PIN dialogue on CT-API terminal `terminal`, waiting on `removal_event` between
// cycles. Result: 0 accepted; 17 the terminal was removed during a wait; 21 to 27 the PIN
// results (21 also when the wait itself fails); UPG_E_BUSY when the terminal refused the
// command; -1 when the channel does not open, an exchange fails or the answer is not one
// the dialogue knows. Writes only the notices PIN_ADJUST_DISPLAY and PIN_WRONG to the
// upgrade status.
[[nodiscard]] std::int32_t CtEnterAdminPin(std::uint16_t terminal, platform::Handle removal_event);

}  // namespace pavo::terminal
