#include "overlapped_request.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace pavo::win32 {
namespace {

constexpr std::uint32_t kDetach = 0x00312450;

// What the driver may write into until the request has ended: the OVERLAPPED record, its
// event and both buffers.
struct RequestRecord {
    OVERLAPPED overlapped{};
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    ~RequestRecord() {
        if (overlapped.hEvent != nullptr) {
            CloseHandle(overlapped.hEvent);
        }
    }
};

}  // namespace

std::uint32_t driver_request_limit_ms(std::uint32_t code) {
    return code == kDetach ? kPinEntryLimitMs : kDriverRequestLimitMs;
}

platform::Error overlapped_request(HANDLE file, const IssueRequest& issue, const void* in,
                                   std::uint32_t in_size, void* out, std::uint32_t out_size,
                                   std::uint32_t limit_ms, std::uint32_t& returned) {
    returned = 0;
    auto record = std::make_unique<RequestRecord>();
    record->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (record->overlapped.hEvent == nullptr) {
        return static_cast<platform::Error>(GetLastError());
    }
    if (in != nullptr && in_size > 0) {
        record->in.assign(static_cast<const std::uint8_t*>(in),
                          static_cast<const std::uint8_t*>(in) + in_size);
    }
    if (out != nullptr && out_size > 0) {
        record->out.assign(out_size, 0);
    }
    DWORD count = 0;
    if (!issue(record->overlapped, record->in.empty() ? nullptr : record->in.data(),
               record->out.empty() ? nullptr : record->out.data(), count)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            return static_cast<platform::Error>(error);
        }
        const DWORD waited = WaitForSingleObject(record->overlapped.hEvent, limit_ms);
        if (waited != WAIT_OBJECT_0) {
            // Overdue (or the wait failed): cancel it, and give it its time to end, since
            // the driver writes into the record until it has.
            CancelIoEx(file, &record->overlapped);
            if (WaitForSingleObject(record->overlapped.hEvent, kCancelLimitMs) != WAIT_OBJECT_0) {
                (void)record.release();  // still the driver's: never freed
                return PAVO_ERROR_TIMEOUT;
            }
            GetOverlappedResult(file, &record->overlapped, &count, FALSE);
            return PAVO_ERROR_TIMEOUT;
        }
        if (!GetOverlappedResult(file, &record->overlapped, &count, FALSE)) {
            return static_cast<platform::Error>(GetLastError());
        }
    }
    // A driver's byte count is no reason to read beyond what was received.
    returned = std::min<std::uint32_t>(count, out != nullptr ? out_size : 0);
    if (returned > 0) {
        std::memcpy(out, record->out.data(), returned);
    }
    return PAVO_ERROR_SUCCESS;
}

}  // namespace pavo::win32
