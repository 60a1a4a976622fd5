// libpavo_ctapi_relay.so: a CT-API library for a program run by pavo-mock-usb. It holds no
// terminal of its own: each call goes to the tool over the socket named by
// PAVO_MOCK_CTAPI_SOCKET and returns what the tool's simulated terminals answered.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ctapi_relay.h"

namespace {

using pavo::mockusb::CtRelayCall;
using pavo::mockusb::CtRelayRequest;
using pavo::mockusb::CtRelayResponse;

// Results made locally without the tool: kInvalid for bad arguments, kHostError when the socket
// cannot connect or transfer, kMemory when the reply is larger than the caller's buffer.
constexpr std::int8_t kInvalid = -1;
constexpr std::int8_t kHostError = -128;  // the tool cannot be reached
constexpr std::int8_t kMemory = -11;
// CT_set_tcp_parms sends exactly this many bytes from `parameters`, and the server answers -1 to
// any other length.
constexpr std::size_t kLanRecordSize = 70;

// Closes the socket on scope exit, so every return path of relay releases it.
struct Connection {
    int fd = -1;
    ~Connection() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// The path plus its terminator must fit in sun_path. An unset variable or an overlong path returns
// false before any socket is made.
bool connect_to_tool(Connection& connection) {
    const char* path = std::getenv(pavo::mockusb::kCtRelaySocketVariable);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path == nullptr || std::strlen(path) >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    connection.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return connection.fd >= 0 &&
           ::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
               0;
}

// One call: the request and its bytes out, the response and its bytes (at most `capacity`)
// back.
std::int8_t relay(const CtRelayRequest& request, const void* bytes, CtRelayResponse& response,
                  std::uint8_t* reply, std::uint16_t capacity) {
    // One connection per call, since the server answers one request and then closes the
    // connection.
    Connection connection;
    if (!connect_to_tool(connection) ||
        !pavo::mockusb::write_all(connection.fd, &request, sizeof request) ||
        !pavo::mockusb::write_all(connection.fd, bytes, request.length) ||
        !pavo::mockusb::read_all(connection.fd, &response, sizeof response)) {
        return kHostError;
    }
    // The whole reply is read before the capacity check. When it is too large, kMemory is returned
    // and `reply` is left untouched.
    std::vector<std::uint8_t> received(response.length);
    if (!pavo::mockusb::read_all(connection.fd, received.data(), received.size())) {
        return kHostError;
    }
    if (received.size() > capacity) {
        return kMemory;
    }
    // init and close pass a null reply with capacity 0, so memcpy runs only when bytes arrived.
    if (!received.empty()) {
        std::memcpy(reply, received.data(), received.size());
    }
    return response.result;
}

CtRelayRequest make_request(CtRelayCall call, std::uint16_t ctn) {
    CtRelayRequest request{};
    request.call = call;
    request.ctn = ctn;
    return request;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int8_t CT_init(std::uint16_t ctn, std::uint16_t pn) {
    CtRelayRequest request = make_request(CtRelayCall::init, ctn);
    request.pn = pn;
    CtRelayResponse response{};
    return relay(request, nullptr, response, nullptr, 0);
}

__attribute__((visibility("default"))) std::int8_t CT_data(std::uint16_t ctn, std::uint8_t* dad,
                                                           std::uint8_t* sad, std::uint16_t lenc,
                                                           const std::uint8_t* command,
                                                           std::uint16_t* lenr,
                                                           std::uint8_t* response) {
    // A nonzero command length needs a command, and a nonzero *lenr needs a response buffer.
    if (dad == nullptr || sad == nullptr || lenr == nullptr || (lenc > 0 && command == nullptr) ||
        (*lenr > 0 && response == nullptr)) {
        return kInvalid;
    }
    CtRelayRequest request = make_request(CtRelayCall::data, ctn);
    request.dad = *dad;
    request.sad = *sad;
    request.length = lenc;
    request.capacity = *lenr;
    CtRelayResponse answer{};
    // *lenr is both the capacity sent to the tool and, afterwards, the returned length.
    std::int8_t result = relay(request, command, answer, response, *lenr);
    // On a host error dad, sad and *lenr keep the caller's values. Every other result, kMemory
    // included, writes back the answer's address bytes and length.
    if (result == kHostError) {
        return result;
    }
    *dad = answer.dad;
    *sad = answer.sad;
    *lenr = answer.length;
    return result;
}

__attribute__((visibility("default"))) std::int8_t CT_close(std::uint16_t ctn) {
    CtRelayResponse response{};
    return relay(make_request(CtRelayCall::close, ctn), nullptr, response, nullptr, 0);
}

__attribute__((visibility("default"))) std::int8_t CT_set_tcp_parms(std::uint16_t ctn,
                                                                    void* parameters) {
    // `parameters` must point at least at kLanRecordSize readable bytes, since exactly that many
    // are sent.
    if (parameters == nullptr) {
        return kInvalid;
    }
    CtRelayRequest request = make_request(CtRelayCall::set_tcp_parms, ctn);
    request.length = static_cast<std::uint16_t>(kLanRecordSize);
    CtRelayResponse response{};
    return relay(request, parameters, response, nullptr, 0);
}

}  // extern "C"
