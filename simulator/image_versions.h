// A terminal that restarts with a new image reports that image's versions: the simulator
// reads them from the image header, as the wizard does, and puts them where the terminal
// shows its versions (bcdDevice, a "V." product text, the CT-BCS manufacturer data).
#pragma once

#include <cstdint>
#include <vector>

#include "sim_pc.h"

namespace pavo::sim {

struct ImageVersions {
    bool three_part = false;  // structured header: major/minor/patch; legacy: BCD words
    std::uint32_t firmware = 0;
    std::uint32_t loader = 0;
};

// False when the payload has no header this system knows.
bool read_image_versions(const std::vector<std::uint8_t>& payload, ImageVersions& versions);

// Applies the versions of `payload` to what `terminal` reports from now on; an image
// without a known header changes nothing. Call with the PC's lock held.
void take_image_versions(Terminal& terminal, const std::vector<std::uint8_t>& payload);

}  // namespace pavo::sim
