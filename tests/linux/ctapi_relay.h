// The CT-API relay between two processes on the mocked USB bus: pavo-mock-usb holds the
// simulated terminals, the program it runs (the wizard) loads libpavo_ctapi_relay.so as its
// CT-API library, and every CT-API call of that program travels over a Unix socket
// (PAVO_MOCK_CTAPI_SOCKET) to the tool, which answers it with its simulated CT-API library.
// So a terminal that is a COM-port terminal in application mode and a USB device in DFU
// mode is one terminal for both roads, as a real one is.
//
// One call per connection: a request header and its bytes, then a response header and its
// bytes. Both ends run on the same machine, so the fields keep the machine's byte order.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pavo::mockusb {

inline constexpr const char* kCtRelaySocketVariable = "PAVO_MOCK_CTAPI_SOCKET";

enum class CtRelayCall : std::uint8_t { init = 1, data = 2, close = 3, set_tcp_parms = 4 };

struct CtRelayRequest {
    CtRelayCall call;
    std::uint8_t dad;
    std::uint8_t sad;
    std::uint8_t reserved;
    std::uint16_t ctn;
    std::uint16_t pn;
    std::uint16_t length;    // bytes that follow: the command, or the LAN parameter record
    std::uint16_t capacity;  // CT_data: the caller's response buffer
};

struct CtRelayResponse {
    std::int8_t result;
    std::uint8_t dad;
    std::uint8_t sad;
    std::uint8_t reserved;
    std::uint16_t length;  // response bytes that follow
    std::uint16_t reserved2;
};

// Whole transfers over a stream socket; false when the peer has gone.
inline bool read_all(int fd, void* data, std::size_t size) {
    auto* at = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, at, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool write_all(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The tool's end: answers each call with the process's own CT-API library.
class CtRelayServer {
  public:
    // Listens on a new socket in a private folder; null (and `error` says why) on failure.
    static std::unique_ptr<CtRelayServer> start(std::string& error);
    CtRelayServer(const CtRelayServer&) = delete;
    CtRelayServer& operator=(const CtRelayServer&) = delete;
    ~CtRelayServer();

    const std::string& socket_path() const;

    struct Impl;

  private:
    explicit CtRelayServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pavo::mockusb
