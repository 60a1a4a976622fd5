// Every request the library sends to the terminal maker's kernel driver, in one table.
// Each is a device I/O control code of device type 0x31 with any access; the low two bits
// are the transfer method. Nothing else in the library spells out a code.
#pragma once

#include <cstdint>

namespace pavo::dfu {

enum class TransferMethod : std::uint32_t { buffered = 0, in_direct = 1, out_direct = 2 };

inline constexpr std::uint32_t kDriverDeviceType = 0x31;

inline constexpr std::uint32_t IOCTL_DFU_RESET = 0x00312448;
inline constexpr std::uint32_t IOCTL_DFU_DETACH = 0x00312450;
inline constexpr std::uint32_t IOCTL_DFU_GET_DEVICE_DESCRIPTOR = 0x00312456;
inline constexpr std::uint32_t IOCTL_DFU_GET_FUNCTIONAL_DESCRIPTOR = 0x0031245A;
inline constexpr std::uint32_t IOCTL_DFU_GETSTATUS = 0x0031245E;
inline constexpr std::uint32_t IOCTL_DFU_CLRSTATUS = 0x00312461;
inline constexpr std::uint32_t IOCTL_DFU_TRANSFER = 0x0031246D;
inline constexpr std::uint32_t IOCTL_DFU_GETSTATE = 0x00312472;
inline constexpr std::uint32_t IOCTL_DFU_TRANSFER_EP = 0x00312479;
inline constexpr std::uint32_t IOCTL_DFU_REGISTER_REMOVAL_EVENT = 0x00312810;
inline constexpr std::uint32_t IOCTL_DFU_GET_STRING_DESCRIPTOR = 0x0031281A;
inline constexpr std::uint32_t IOCTL_DFU_GET_INTERFACE_DESCRIPTOR = 0x0031281E;

// What goes in and comes out. `in_size`/`out_size` are the fixed sizes; the transfers
// carry one block in (download) or up to wTransferSize bytes out (upload) and are marked
// `variable`; the string descriptor comes back in at most 255 bytes.
struct DriverRequest {
    const char* name;
    std::uint32_t code;
    TransferMethod method;
    std::uint32_t in_size;
    std::uint32_t out_size;
    bool variable;
};

inline constexpr DriverRequest kDriverRequests[] = {
    {"IOCTL_DFU_RESET", IOCTL_DFU_RESET, TransferMethod::buffered, 0, 0, false},
    {"IOCTL_DFU_DETACH", IOCTL_DFU_DETACH, TransferMethod::buffered, 2, 2, false},
    {"IOCTL_DFU_GET_DEVICE_DESCRIPTOR", IOCTL_DFU_GET_DEVICE_DESCRIPTOR, TransferMethod::out_direct,
     0, 18, false},
    {"IOCTL_DFU_GET_FUNCTIONAL_DESCRIPTOR", IOCTL_DFU_GET_FUNCTIONAL_DESCRIPTOR,
     TransferMethod::out_direct, 0, 9, false},
    {"IOCTL_DFU_GETSTATUS", IOCTL_DFU_GETSTATUS, TransferMethod::out_direct, 0, 6, false},
    {"IOCTL_DFU_CLRSTATUS", IOCTL_DFU_CLRSTATUS, TransferMethod::in_direct, 0, 0, false},
    {"IOCTL_DFU_TRANSFER", IOCTL_DFU_TRANSFER, TransferMethod::in_direct, 0, 0, true},
    {"IOCTL_DFU_GETSTATE", IOCTL_DFU_GETSTATE, TransferMethod::out_direct, 0, 1, false},
    {"IOCTL_DFU_TRANSFER_EP", IOCTL_DFU_TRANSFER_EP, TransferMethod::in_direct, 0, 0, true},
    {"IOCTL_DFU_REGISTER_REMOVAL_EVENT", IOCTL_DFU_REGISTER_REMOVAL_EVENT, TransferMethod::buffered,
     4, 0, false},
    {"IOCTL_DFU_GET_STRING_DESCRIPTOR", IOCTL_DFU_GET_STRING_DESCRIPTOR, TransferMethod::out_direct,
     1, 255, false},
    {"IOCTL_DFU_GET_INTERFACE_DESCRIPTOR", IOCTL_DFU_GET_INTERFACE_DESCRIPTOR,
     TransferMethod::out_direct, 0, 9, false},
};

// The parts of a device I/O control code.
constexpr std::uint32_t device_type_of(std::uint32_t code) {
    return code >> 16;
}
constexpr TransferMethod method_of(std::uint32_t code) {
    return static_cast<TransferMethod>(code & 3u);
}

// A code that does not carry its own method or device type would reach the driver as a
// different request: check the table once, when the library is built.
constexpr bool driver_requests_consistent() {
    for (const DriverRequest& request : kDriverRequests) {
        if (device_type_of(request.code) != kDriverDeviceType ||
            method_of(request.code) != request.method || ((request.code >> 14) & 3u) != 0) {
            return false;
        }
    }
    return true;
}
static_assert(driver_requests_consistent());

// The support trace shows the bytes of every driver request except those of direct input,
// the method that carries firmware: a request that moves blocks must use it.
constexpr bool blocks_travel_by_direct_input() {
    for (const DriverRequest& request : kDriverRequests) {
        if (request.variable && request.method != TransferMethod::in_direct) {
            return false;
        }
    }
    return true;
}
static_assert(blocks_travel_by_direct_input());

// The transfer request of an interface with `endpoints` endpoints.
constexpr std::uint32_t transfer_request_for(std::uint8_t endpoints) {
    return endpoints >= 2 ? IOCTL_DFU_TRANSFER_EP : IOCTL_DFU_TRANSFER;
}

}  // namespace pavo::dfu
