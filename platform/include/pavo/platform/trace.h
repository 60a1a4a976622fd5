// A support trace on stderr: every device request and reply and every status change, one
// line each, prefixed "pavo-trace:". Off unless PAVO_TRACE is set to a value other than
// "0" (the wizard's -v sets it). Lines carry request codes, setup packets, sizes, results,
// parameters, descriptors and status replies; never a payload that could hold secrets: the
// package's content key never passes this layer, and firmware blocks – downloaded or read
// back into a backup, on the maker's driver (its direct-input requests) or over WinUSB
// (DFU_DNLOAD, DFU_UPLOAD) – are shown by their size only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pavo/platform/export.h"

namespace pavo::platform {

// True when tracing is on; read once from the environment, then cached.
PAVO_PLATFORM_API bool trace_on();

// One trace line (printf format, no line break needed). Call only after trace_on().
PAVO_PLATFORM_API void trace_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The first `shown` bytes of `data` as hexadecimal ("01 a2 ..." and "…" when cut), for a
// line of trace_line. Writes at most `capacity` bytes including the closing NUL.
PAVO_PLATFORM_API void trace_bytes(char* text, std::size_t capacity, const void* data,
                                   std::size_t size, std::size_t shown);

}  // namespace pavo::platform
