// One terminal of the active simulator as the control API hands it out and the record
// writes it: copied under the PC's lock, so that its state and its bytes agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pavo/sim/control.h"

namespace pavo::sim {

// One terminal as the API hands it out, copied under the PC's lock.
struct Snapshot {
    PavoSimTerminalState state{};
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> flash;
};

// Terminal `index` of the active simulator; false when there is no such terminal.
bool snapshot(std::size_t index, Snapshot& out);

}  // namespace pavo::sim
