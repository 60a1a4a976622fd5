// A CT-API library that knows no terminal: every channel fails to open. It counts the
// calls of CT_init and keeps the port of the last one, so a test can tell that the layer
// called through it and for which port.
#include <atomic>
#include <cstdint>

namespace {

std::atomic<int> g_init_calls{0};
std::atomic<int> g_last_port{0};
constexpr std::int8_t kErrInvalid = -1;

}  // namespace

extern "C" {

std::int8_t CT_init(std::uint16_t /*ctn*/, std::uint16_t pn) {
    g_last_port = pn;
    ++g_init_calls;
    return kErrInvalid;
}

std::int8_t CT_data(std::uint16_t /*ctn*/, std::uint8_t* /*dad*/, std::uint8_t* /*sad*/,
                    std::uint16_t /*lenc*/, const std::uint8_t* /*command*/, std::uint16_t* lenr,
                    std::uint8_t* /*response*/) {
    if (lenr != nullptr) {
        *lenr = 0;
    }
    return kErrInvalid;
}

std::int8_t CT_close(std::uint16_t /*ctn*/) {
    return kErrInvalid;
}

std::int8_t CT_set_tcp_parms(std::uint16_t /*ctn*/, void* /*parameters*/) {
    return 0;
}

int stand_in_init_calls() {
    return g_init_calls.load();
}

int stand_in_last_port() {
    return g_last_port.load();
}

}  // extern "C"
