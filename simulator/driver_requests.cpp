// The maker's driver road: each driver request (an IOCTL code) decoded in one table to the
// operation it logs and the handler that answers it, as the DFU state machine reads them.
#include <algorithm>
#include <array>
#include <cstring>

#include "usb_requests.h"
#include "usb_terminal.h"

namespace pavo::sim {

using platform::Error;

namespace {

// The maker's driver requests, as the driver defines them.
constexpr std::uint32_t kIoctlReset = 0x00312448;
constexpr std::uint32_t kIoctlDetach = 0x00312450;
constexpr std::uint32_t kIoctlGetDeviceDescriptor = 0x00312456;
constexpr std::uint32_t kIoctlGetFunctionalDescriptor = 0x0031245A;
constexpr std::uint32_t kIoctlGetStatus = 0x0031245E;
constexpr std::uint32_t kIoctlClrStatus = 0x00312461;
constexpr std::uint32_t kIoctlTransfer = 0x0031246D;
constexpr std::uint32_t kIoctlGetState = 0x00312472;
constexpr std::uint32_t kIoctlTransferEp = 0x00312479;
constexpr std::uint32_t kIoctlRegisterRemovalEvent = 0x00312810;
constexpr std::uint32_t kIoctlGetStringDescriptor = 0x0031281A;
constexpr std::uint32_t kIoctlGetInterfaceDescriptor = 0x0031281E;

// One driver request as it reached the terminal, with what its faults decided.
struct DriverCall {
    // The raw code lets answer_transfer tell the plain transfer request from the endpoint one,
    // since both share one table entry's handler.
    std::uint32_t code;
    // For a transfer this is upload or dnload as device_io_control chose it from the buffers, not
    // the dnload the table holds.
    Op op;
    const void* in;
    std::uint32_t in_size;
    void* out;
    std::uint32_t out_size;
    // The caller's byte count, already zeroed by device_io_control; handlers fill it through
    // copy_reply or dfu_upload.
    std::uint32_t& returned;
    // The outcome begin_request gave this record; only an undecided one reaches a handler, where
    // its returned, late_status and status fields shape the answer.
    const FaultOutcome& fault;
};

using DriverHandler = Error (*)(SimBackend& bus, const TerminalRef& terminal,
                                const DriverCall& call);

// Reset takes no buffers; the result is whatever usb_reset gives.
Error answer_reset(SimBackend& bus, const TerminalRef& terminal, const DriverCall& /*call*/) {
    return usb_reset(bus, terminal);
}

Error answer_detach(SimBackend& bus, const TerminalRef& terminal, const DriverCall& call) {
    // Detach needs at least two input bytes; on success the two-byte word from pin_detach is
    // copied to the output.
    if (call.in == nullptr || call.in_size < 2) {
        return PAVO_ERROR_INVALID_PARAMETER;
    }
    std::array<std::uint8_t, 2> word{};
    Error error = pin_detach(bus, terminal, word);
    if (error == PAVO_ERROR_SUCCESS) {
        error = copy_reply({word[0], word[1]}, call.out, call.out_size, call.returned);
    }
    return error;
}

// Each descriptor handler builds the descriptor, lets with_blength apply the fault to it, and
// hands the fault's returned value to copy_reply.
Error answer_device_descriptor(SimBackend& /*bus*/, const TerminalRef& terminal,
                               const DriverCall& call) {
    return copy_reply(with_blength(device_descriptor(*terminal), call.fault), call.out,
                      call.out_size, call.returned, call.fault.returned);
}

Error answer_functional_descriptor(SimBackend& /*bus*/, const TerminalRef& terminal,
                                   const DriverCall& call) {
    return copy_reply(with_blength(functional_descriptor(*terminal), call.fault), call.out,
                      call.out_size, call.returned, call.fault.returned);
}

Error answer_interface_descriptor(SimBackend& /*bus*/, const TerminalRef& terminal,
                                  const DriverCall& call) {
    return copy_reply(with_blength(interface_descriptor(*terminal), call.fault), call.out,
                      call.out_size, call.returned, call.fault.returned);
}

Error answer_string_descriptor(SimBackend& /*bus*/, const TerminalRef& terminal,
                               const DriverCall& call) {
    std::vector<std::uint8_t> descriptor;
    // The first input byte is the string index; an index string_descriptor does not know is
    // answered with GEN_FAILURE, as a stall.
    if (call.in == nullptr || call.in_size < 1) {
        return PAVO_ERROR_INVALID_PARAMETER;
    }
    if (!string_descriptor(*terminal, static_cast<const std::uint8_t*>(call.in)[0], descriptor)) {
        return PAVO_ERROR_GEN_FAILURE;  // the terminal stalls the request
    }
    return copy_reply(with_blength(std::move(descriptor), call.fault), call.out, call.out_size,
                      call.returned, call.fault.returned);
}

// The six-byte status reply is copied out only when dfu_getstatus succeeds; otherwise its error
// passes through and returned stays zero.
Error answer_getstatus(SimBackend& bus, const TerminalRef& terminal, const DriverCall& call) {
    std::array<std::uint8_t, 6> reply{};
    Error error = dfu_getstatus(bus, terminal, reply);
    if (error == PAVO_ERROR_SUCCESS) {
        error = copy_reply({reply.begin(), reply.end()}, call.out, call.out_size, call.returned,
                           call.fault.returned);
    }
    return error;
}

Error answer_getstate(SimBackend& bus, const TerminalRef& terminal, const DriverCall& call) {
    std::uint8_t state = 0;
    Error error = dfu_getstate(bus, terminal, state);
    if (error == PAVO_ERROR_SUCCESS) {
        error = copy_reply({state}, call.out, call.out_size, call.returned, call.fault.returned);
    }
    return error;
}

Error answer_clrstatus(SimBackend& bus, const TerminalRef& terminal, const DriverCall& /*call*/) {
    return dfu_clrstatus(bus, terminal);
}

Error answer_register_removal(SimBackend& /*bus*/, const TerminalRef& terminal,
                              const DriverCall& call) {
    // The input carries a four-byte event handle, read with memcpy so the buffer need not be
    // aligned; it must name an existing event handle.
    if (call.in == nullptr || call.in_size < 4) {
        return PAVO_ERROR_INVALID_PARAMETER;
    }
    std::uint32_t handle = 0;
    std::memcpy(&handle, call.in, 4);
    if (!platform::lookup_handle(handle, platform::HandleKind::event)) {
        return PAVO_ERROR_INVALID_HANDLE;
    }
    // Each registration appends, so the same handle registered twice is kept twice.
    terminal->removal_events.push_back(handle);
    return PAVO_ERROR_SUCCESS;
}

Error answer_transfer(SimBackend& bus, const TerminalRef& terminal, const DriverCall& call) {
    // The driver sends transfers of an interface with two or more endpoints over them, and
    // transfers of a smaller one over the default pipe; the wrong request reaches nothing.
    bool wants_ep = terminal->dfu.num_endpoints >= 2;
    // With num_endpoints 2 or more only kIoctlTransferEp is accepted; with 1 or 0 only
    // kIoctlTransfer, and the other code gets INVALID_PARAMETER.
    if ((call.code == kIoctlTransferEp) != wants_ep) {
        return PAVO_ERROR_INVALID_PARAMETER;
    }
    // The driver tells download from upload by which buffer is there: with both it cannot
    // tell.
    bool has_output = call.out != nullptr && call.out_size > 0;
    if (has_output && call.in != nullptr && call.in_size > 0) {
        return PAVO_ERROR_INVALID_PARAMETER;
    }
    // device_io_control set upload exactly when a non-null, non-empty output buffer was given;
    // out_size bounds what dfu_upload writes.
    if (call.op == Op::upload) {
        return dfu_upload(bus, terminal, static_cast<std::uint8_t*>(call.out), call.out_size,
                          call.returned);
    }
    // A download with in_size 0 reaches dfu_dnload as a zero-length block even with a null input.
    if (call.in_size > 0 && call.in == nullptr) {
        return PAVO_ERROR_INVALID_PARAMETER;
    }
    Error error =
        dfu_dnload(bus, terminal, static_cast<const std::uint8_t*>(call.in), call.in_size);
    // With a late_status fault the download itself succeeds, and fault.status is left in the
    // terminal's pending_status.
    if (error == PAVO_ERROR_SUCCESS && call.fault.late_status) {
        terminal->pending_status = call.fault.status;
    }
    return error;
}

// `transfer` marks entries whose op is replaced per call by upload or dnload and whose data length
// is logged.
struct DriverRequest {
    std::uint32_t code;
    Op op;  // a transfer's is upload or dnload, by which buffer is there
    bool transfer;
    DriverHandler answer;
};

// Codes must be unique: find_driver_request returns the first match of its linear search over
// these twelve entries.
constexpr DriverRequest kDriverRequests[] = {
    {kIoctlReset, Op::reset, false, answer_reset},
    {kIoctlDetach, Op::detach, false, answer_detach},
    {kIoctlGetDeviceDescriptor, Op::device_descriptor, false, answer_device_descriptor},
    {kIoctlGetFunctionalDescriptor, Op::functional_descriptor, false, answer_functional_descriptor},
    {kIoctlGetStatus, Op::getstatus, false, answer_getstatus},
    {kIoctlClrStatus, Op::clrstatus, false, answer_clrstatus},
    {kIoctlGetState, Op::getstate, false, answer_getstate},
    {kIoctlRegisterRemovalEvent, Op::register_removal, false, answer_register_removal},
    {kIoctlGetStringDescriptor, Op::string_descriptor, false, answer_string_descriptor},
    {kIoctlGetInterfaceDescriptor, Op::interface_descriptor, false, answer_interface_descriptor},
    {kIoctlTransfer, Op::dnload, true, answer_transfer},
    {kIoctlTransferEp, Op::dnload, true, answer_transfer},
};

const DriverRequest* find_driver_request(std::uint32_t code) {
    for (const DriverRequest& request : kDriverRequests) {
        if (request.code == code) {
            return &request;
        }
    }
    return nullptr;
}

}  // namespace

Error SimBackend::device_io_control(platform::HandleObject& object, std::uint32_t code,
                                    const void* in, std::uint32_t in_size, void* out,
                                    std::uint32_t out_size, std::uint32_t& returned) {
    // Zeroed first so that every return before a handler reports no bytes.
    returned = 0;
    // Only SimDevice handles can take driver requests; any other handle object gets
    // INVALID_HANDLE.
    auto* device = dynamic_cast<SimDevice*>(&object);
    if (device == nullptr) {
        return PAVO_ERROR_INVALID_HANDLE;
    }
    // The PC lock is held for the whole request, handler included, because terminal state, logs
    // and faults are shared with other calls.
    std::lock_guard lock(pc_mutex());
    // live() gives null when the device is no longer connected, reported as DEVICE_NOT_CONNECTED.
    std::shared_ptr<Terminal> terminal = device->live();
    if (!terminal) {
        return PAVO_ERROR_DEVICE_NOT_CONNECTED;
    }
    if (usb_road(*terminal) != Road::driver) {
        return kErrorInvalidFunction;  // the maker's driver is not bound to this device
    }
    const DriverRequest* request = find_driver_request(code);
    if (request == nullptr) {
        return kErrorInvalidFunction;
    }
    // Needs a non-null pointer and a nonzero size, whereas record.has_output below notes only
    // whether the pointer is non-null.
    bool has_output = out != nullptr && out_size > 0;
    RequestRecord record;
    record.code = code;
    record.has_input = in != nullptr;
    record.has_output = out != nullptr;
    record.input_size = in_size;
    record.output_size = out_size;
    if (in != nullptr) {
        // At most kRecordedInputBytes of the input are kept; a shorter input fills only its own
        // size.
        std::memcpy(record.input.data(), in, std::min<std::size_t>(in_size, kRecordedInputBytes));
    }
    record.op = request->op;
    // For example, a transfer with out_size 64 is logged as an upload of 64, and one with only
    // in_size 1024 as a dnload of 1024.
    if (request->transfer) {
        record.op = has_output ? Op::upload : Op::dnload;
        record.length = has_output ? out_size : in_size;
    }
    // begin_request logs the record and applies the scenario's faults; a decided outcome ends the
    // request with its error and no handler runs.
    FaultOutcome fault = begin_request(*this, *terminal, record);
    if (fault.decided) {
        return fault.error;
    }
    const DriverCall call{code, record.op, in, in_size, out, out_size, returned, fault};
    return request->answer(*this, terminal, call);
}

}  // namespace pavo::sim
