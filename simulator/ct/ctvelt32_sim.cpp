// The simulated CT-API library: a real shared library with the four calls of a card-terminal
// library, loaded like any other through PAVO_CTAPI_LIBRARY. It holds no terminal of its
// own; every call goes to the simulated PC through the table the platform hands over.
#include <atomic>
#include <cstdint>

#include "ct_host.h"

// The library's only exports: the four calls and the attach call.
#ifdef _WIN32
#define PAVO_SIM_CTAPI_EXPORT __declspec(dllexport)
#else
#define PAVO_SIM_CTAPI_EXPORT __attribute__((visibility("default")))
#endif

namespace {

std::atomic<const PavoSimCtHost*> g_host{nullptr};

const PavoSimCtHost* host() {
    return g_host.load(std::memory_order_acquire);
}

}  // namespace

extern "C" {

PAVO_SIM_CTAPI_EXPORT void pavo_sim_ctapi_attach(const PavoSimCtHost* table) {
    if (table != nullptr && table->size != sizeof(PavoSimCtHost)) {
        return;
    }
    g_host.store(table, std::memory_order_release);
}

PAVO_SIM_CTAPI_EXPORT std::int8_t CT_init(std::uint16_t ctn, std::uint16_t pn) {
    const PavoSimCtHost* h = host();
    return h != nullptr ? h->init(ctn, pn) : static_cast<std::int8_t>(PAVO_CT_ERR_HTSI);
}

PAVO_SIM_CTAPI_EXPORT std::int8_t CT_data(std::uint16_t ctn, std::uint8_t* dad, std::uint8_t* sad,
                                          std::uint16_t lenc, const std::uint8_t* command,
                                          std::uint16_t* lenr, std::uint8_t* response) {
    const PavoSimCtHost* h = host();
    return h != nullptr ? h->data(ctn, dad, sad, lenc, command, lenr, response)
                        : static_cast<std::int8_t>(PAVO_CT_ERR_HTSI);
}

PAVO_SIM_CTAPI_EXPORT std::int8_t CT_close(std::uint16_t ctn) {
    const PavoSimCtHost* h = host();
    return h != nullptr ? h->close(ctn) : static_cast<std::int8_t>(PAVO_CT_ERR_HTSI);
}

PAVO_SIM_CTAPI_EXPORT std::int8_t CT_set_tcp_parms(std::uint16_t ctn, void* parameters) {
    const PavoSimCtHost* h = host();
    return h != nullptr ? h->set_tcp_parms(ctn, static_cast<const std::uint8_t*>(parameters),
                                           PAVO_SIM_CT_LAN_RECORD_SIZE)
                        : static_cast<std::int8_t>(PAVO_CT_ERR_HTSI);
}

}  // extern "C"
