// One request to the maker's driver on a handle opened for overlapped I/O, with the rules a
// faulty driver cannot break: the wait is bounded by the longest the request may take,
// an overdue request is cancelled and its cancellation waited for, and the byte count it
// reports never exceeds the output buffer. Windows only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>

#include "pavo/platform/backend.h"

namespace pavo::win32 {

// The longest one request may legitimately take. Every request is one USB exchange, which
// the USB stack itself ends within seconds; the detach answers only once the administrator
// has entered the PIN on the keypad (or the terminal gave up on the entry, which it reports
// itself).
inline constexpr std::uint32_t kDriverRequestLimitMs = 30000;
inline constexpr std::uint32_t kPinEntryLimitMs = 10 * 60 * 1000;
// How long a cancelled request may take to end before its buffers are given up for lost.
inline constexpr std::uint32_t kCancelLimitMs = 5000;

std::uint32_t driver_request_limit_ms(std::uint32_t code);

// Issues the request: `issue` starts it on `overlapped` with the record's own copies of the
// input and output buffers and returns what DeviceIoControl returns, with the byte count of
// a request that completed at once in `count`.
using IssueRequest =
    std::function<BOOL(OVERLAPPED& overlapped, const void* in, void* out, DWORD& count)>;

// Runs one request and copies its reply to `out`: success with `returned` (at most
// `out_size`), the request's own error, or PAVO_ERROR_TIMEOUT when it did not end within
// `limit_ms` and was cancelled. The buffers the driver works on belong to a record of this
// call; should the driver not even end a cancelled request, that record is left to it.
platform::Error overlapped_request(HANDLE file, const IssueRequest& issue, const void* in,
                                   std::uint32_t in_size, void* out, std::uint32_t out_size,
                                   std::uint32_t limit_ms, std::uint32_t& returned);

}  // namespace pavo::win32
