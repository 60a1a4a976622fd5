// What tests can ask the simulated PC about its card-terminal roads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pavo::sim {

// CT-API channels open right now on the active simulator (a test ends with none).
std::size_t ct_open_channels();

// The commands that the CT-API terminal with `serial` received, in order.
std::vector<std::vector<std::uint8_t>> ct_commands(std::string_view serial);
// The response length each of those commands came with: the room the host offered.
std::vector<std::uint16_t> ct_offered_lengths(std::string_view serial);

// The last LAN parameter record that reached the LAN terminal with `serial`.
std::optional<std::array<std::uint8_t, 70>> ct_lan_parameters(std::string_view serial);

}  // namespace pavo::sim
