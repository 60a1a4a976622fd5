// Basic vocabulary of the platform layer: handles, Windows error numbers, timeouts.
#pragma once

#include <cstdint>

#include "pavo/platform/export.h"
#include "pavo/win_errors.h"

namespace pavo::platform {

// An open object of the layer (event, device file, WinUSB interface, file, registry key,
// notification registration). Like the PC's handles it is a small number that can be
// passed between threads and written into a driver request; 0 is "none".
using Handle = std::uint32_t;
inline constexpr Handle kNoHandle = 0;

// 0 for success, otherwise a Windows system error number (pavo/win_errors.h).
using Error = std::uint32_t;

// Timeout that never expires.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// The calling thread's last system error, as the PC keeps it: the layer sets it when one of
// its calls fails, and the library reports it where the PC's would.
PAVO_PLATFORM_API Error last_error();
PAVO_PLATFORM_API void set_last_error(Error error);

}  // namespace pavo::platform
