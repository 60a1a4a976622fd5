// The requests to the maker's driver as a faulty driver would answer them, with a named pipe
// opened for overlapped I/O standing in for the driver's device: a read that no data ever
// completes is a request that never ends. Under Wine, which has no such driver.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <string>

#include "overlapped_request.h"

namespace {

using pavo::win32::IssueRequest;
using pavo::win32::overlapped_request;

// Both ends of a pipe, each opened for overlapped I/O.
struct Pipe {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE device = INVALID_HANDLE_VALUE;
    Pipe() {
        const std::wstring name =
            L"\\\\.\\pipe\\pavo-driver-stand-in-" + std::to_wstring(GetCurrentProcessId());
        server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
        device = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    }
    ~Pipe() {
        CloseHandle(device);
        CloseHandle(server);
    }
    // The "driver" answers: bytes the next read of the device receives.
    void answer(const std::string& bytes) const {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD written = 0;
        if (!WriteFile(server, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                       &overlapped)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
            ASSERT_TRUE(GetOverlappedResult(server, &overlapped, &written, TRUE));
        }
        CloseHandle(overlapped.hEvent);
        ASSERT_EQ(written, bytes.size());
    }
};

TEST(DriverReplies, ARequestThatNeverEndsIsCancelledAndTheNextOneWorks) {
    Pipe pipe;
    ASSERT_NE(pipe.server, INVALID_HANDLE_VALUE);
    ASSERT_NE(pipe.device, INVALID_HANDLE_VALUE);
    std::uint32_t out_size = 6;
    const IssueRequest read = [&](OVERLAPPED& overlapped, const void*, void* out, DWORD& count) {
        return ReadFile(pipe.device, out, out_size, &count, &overlapped);
    };
    std::array<char, 6> reply{};
    std::uint32_t returned = 99;
    // No answer comes: the wait ends at its limit (a short one here), with the timeout.
    EXPECT_EQ(
        overlapped_request(pipe.device, read, nullptr, 0, reply.data(), out_size, 50, returned),
        PAVO_ERROR_TIMEOUT);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(reply, (std::array<char, 6>{}));

    // Had the first read not been cancelled it would take this answer, and the next request
    // would wait in vain behind it.
    pipe.answer("DFU-ok");
    EXPECT_EQ(overlapped_request(pipe.device, read, nullptr, 0, reply.data(), out_size,
                                 pavo::win32::kDriverRequestLimitMs, returned),
              PAVO_ERROR_SUCCESS);
    EXPECT_EQ(returned, 6u);
    EXPECT_EQ(std::string(reply.data(), reply.size()), "DFU-ok");
}

TEST(DriverReplies, AByteCountBeyondTheOutputBufferIsCapped) {
    // A driver that fills the 2 bytes of a detach reply and reports 2048.
    const IssueRequest lying = [](OVERLAPPED&, const void*, void* out, DWORD& count) {
        if (out != nullptr) {
            static_cast<char*>(out)[0] = '\x90';
            static_cast<char*>(out)[1] = '\x00';
        }
        count = 2048;
        return TRUE;
    };
    std::array<char, 8> buffer;
    buffer.fill('\xEE');
    std::uint32_t returned = 0;
    ASSERT_EQ(overlapped_request(INVALID_HANDLE_VALUE, lying, nullptr, 0, buffer.data(), 2,
                                 pavo::win32::kDriverRequestLimitMs, returned),
              PAVO_ERROR_SUCCESS);
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(buffer[0], '\x90');
    for (std::size_t i = 2; i < buffer.size(); ++i) {
        EXPECT_EQ(buffer[i], '\xEE') << "byte " << i << " lies beyond the output buffer";
    }
    // A request without an output buffer returns no bytes, whatever the driver says.
    ASSERT_EQ(overlapped_request(INVALID_HANDLE_VALUE, lying, nullptr, 0, nullptr, 0,
                                 pavo::win32::kDriverRequestLimitMs, returned),
              PAVO_ERROR_SUCCESS);
    EXPECT_EQ(returned, 0u);
}

TEST(DriverReplies, TheDetachWaitsForThePinEntryAndTheOthersForOneUsbExchange) {
    EXPECT_EQ(pavo::win32::driver_request_limit_ms(0x00312450), pavo::win32::kPinEntryLimitMs);
    for (std::uint32_t code : {0x00312448u, 0x00312456u, 0x0031245Eu, 0x0031246Du, 0x00312472u,
                               0x00312479u, 0x00312810u, 0x0031281Au}) {
        EXPECT_EQ(pavo::win32::driver_request_limit_ms(code), pavo::win32::kDriverRequestLimitMs)
            << std::hex << code;
    }
}

}  // namespace
