// The DFU 1.1 vocabulary the library speaks: device states, class requests, the
// DFU_GETSTATUS reply and the DFU functional descriptor, with the byte layouts they arrive
// in and the records the rest of the library reads them as. Nothing else spells them out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pavo/upgrade_status.h"

namespace pavo::dfu {

constexpr std::uint16_t read_le16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Device states, as bState of a DFU_GETSTATUS or DFU_GETSTATE reply reports them.
enum class DfuState : std::uint8_t {
    appIDLE = 0,
    appDETACH = 1,
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuMANIFEST_WAIT_RESET = 8,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10,
};

// Class requests (bRequest) and the request types they go with on the default pipe. The
// library never sends DFU_DETACH or DFU_ABORT itself: the maker's driver has its own detach.
inline constexpr std::uint8_t DFU_DNLOAD = 1;
inline constexpr std::uint8_t DFU_UPLOAD = 2;
inline constexpr std::uint8_t DFU_GETSTATUS = 3;
inline constexpr std::uint8_t DFU_CLRSTATUS = 4;
inline constexpr std::uint8_t DFU_GETSTATE = 5;
inline constexpr std::uint8_t kClassRequestOut = 0x21;
inline constexpr std::uint8_t kClassRequestIn = 0xA1;

// DFU_GETSTATUS reply: the 6 bytes as they arrive, and what they say.
inline constexpr std::size_t kStatusLength = 6;
inline constexpr std::size_t kStatusBStatus = 0;
inline constexpr std::size_t kStatusPollTimeout = 1;
inline constexpr std::size_t kStatusBState = 4;
inline constexpr std::size_t kStatusIString = 5;
using StatusReply = std::array<std::uint8_t, kStatusLength>;

struct DfuStatus {
    std::uint8_t bStatus = 0;         // 0 (OK) or the terminal's error code
    std::uint32_t bwPollTimeout = 0;  // milliseconds before the next DFU_GETSTATUS
    DfuState bState = DfuState::appIDLE;
    std::uint8_t iString = 0;
};

constexpr DfuStatus parse_status(const StatusReply& reply) {
    DfuStatus status;
    // The status code reaches the caller as the run's result, where the values above the
    // DFU status range are the host's own verdicts and PIN notices: a terminal that sends one
    // must not pass it off as such.
    status.bStatus = reply[kStatusBStatus] <= DFU_STATUS_ERR_STALLEDPKT ? reply[kStatusBStatus]
                                                                        : DFU_STATUS_ERR_UNKNOWN;
    // 24 bits, little-endian.
    status.bwPollTimeout = std::uint32_t{reply[kStatusPollTimeout]} |
                           (std::uint32_t{reply[kStatusPollTimeout + 1]} << 8) |
                           (std::uint32_t{reply[kStatusPollTimeout + 2]} << 16);
    status.bState = static_cast<DfuState>(reply[kStatusBState]);
    status.iString = reply[kStatusIString];
    return status;
}

// DFU functional descriptor: the 9 bytes as they arrive, and what they say.
inline constexpr std::uint8_t kDfuFunctionalDescriptorType = 0x21;
inline constexpr std::uint16_t kDfuVersion11 = 0x0110;
inline constexpr std::size_t kFunctionalDescriptorLength = 9;
inline constexpr std::size_t kFuncAttributes = 2;
inline constexpr std::size_t kFuncDetachTimeOut = 3;
inline constexpr std::size_t kFuncTransferSize = 5;
inline constexpr std::size_t kFuncDfuVersion = 7;
inline constexpr std::uint8_t kBitCanDnload = 0x01;
inline constexpr std::uint8_t kBitCanUpload = 0x02;
inline constexpr std::uint8_t kBitManifestationTolerant = 0x04;
inline constexpr std::uint8_t kBitWillDetach = 0x08;
using FunctionalBytes = std::array<std::uint8_t, kFunctionalDescriptorLength>;

struct FunctionalDescriptor {
    std::uint8_t bmAttributes = 0;
    std::uint16_t wDetachTimeOut = 0;  // milliseconds
    std::uint16_t wTransferSize = 0;   // bytes per DFU_DNLOAD or DFU_UPLOAD block
    std::uint16_t bcdDFUVersion = 0;

    constexpr bool can_download() const { return (bmAttributes & kBitCanDnload) != 0; }
    constexpr bool can_upload() const { return (bmAttributes & kBitCanUpload) != 0; }
    constexpr bool manifestation_tolerant() const {
        return (bmAttributes & kBitManifestationTolerant) != 0;
    }
    constexpr bool will_detach() const { return (bmAttributes & kBitWillDetach) != 0; }
};

constexpr FunctionalDescriptor parse_functional(const FunctionalBytes& bytes) {
    FunctionalDescriptor functional;
    functional.bmAttributes = bytes[kFuncAttributes];
    functional.wDetachTimeOut = read_le16(&bytes[kFuncDetachTimeOut]);
    functional.wTransferSize = read_le16(&bytes[kFuncTransferSize]);
    functional.bcdDFUVersion = read_le16(&bytes[kFuncDfuVersion]);
    return functional;
}

}  // namespace pavo::dfu
