// The WinUSB road: the interface an open device hands out, and each control transfer decoded
// in one table – standard GET_DESCRIPTOR by descriptor type, the DFU class requests by
// bRequest – to the operation it logs and the handler that answers it.
#include <algorithm>
#include <array>

#include "usb_requests.h"
#include "usb_terminal.h"

namespace pavo::sim {

using platform::Error;

namespace {

// Any string index other than 0 is answered only for this wLanguageId. For example, string 2 asked
// for with 0x0407 stalls before the terminal's strings are even consulted.
constexpr std::uint16_t kLanguageEnglishUs = 0x0409;

// The terminal behind a WinUSB interface, while it is still on the bus (pc mutex held).
std::shared_ptr<Terminal> winusb_terminal(platform::HandleObject& object) {
    // Any other kind of handle object gives null here, and so does a terminal that has left the
    // bus. Every caller reports null as PAVO_ERROR_DEVICE_NOT_CONNECTED.
    auto* iface = dynamic_cast<SimWinUsb*>(&object);
    return iface != nullptr ? iface->device->live() : nullptr;
}

// ---- GET_DESCRIPTOR, by descriptor type --------------------------------------------------

// False when the terminal stalls the request.
using DescriptorHandler = bool (*)(const Terminal& terminal, std::uint8_t index,
                                   std::uint16_t language, std::vector<std::uint8_t>& descriptor);

// Index and language are ignored. Every device descriptor request gets the terminal's one device
// descriptor, whatever its wValue low byte or wIndex.
bool give_device_descriptor(const Terminal& terminal, std::uint8_t /*index*/,
                            std::uint16_t /*language*/, std::vector<std::uint8_t>& descriptor) {
    descriptor = device_descriptor(terminal);
    return true;
}

// Configuration 0 is the only one. Any other index stalls, and winusb_get_descriptor turns the
// stall into PAVO_ERROR_GEN_FAILURE.
bool give_configuration(const Terminal& terminal, std::uint8_t index, std::uint16_t /*language*/,
                        std::vector<std::uint8_t>& descriptor) {
    if (index != 0) {
        return false;
    }
    descriptor = configuration_set(terminal);
    return true;
}

bool give_string(const Terminal& terminal, std::uint8_t index, std::uint16_t language,
                 std::vector<std::uint8_t>& descriptor) {
    // The terminal's strings are in US English only; string 0 lists the languages.
    return (index == 0 || language == kLanguageEnglishUs) &&
           string_descriptor(terminal, index, descriptor);
}

// There is one row per descriptor type, the high byte of wValue. Each row gives the Op that is
// logged for the request and the handler that builds the bytes.
struct DescriptorRequest {
    std::uint8_t type;
    Op op;
    DescriptorHandler give;
};

constexpr DescriptorRequest kDescriptorRequests[] = {
    {1, Op::device_descriptor, give_device_descriptor},
    {2, Op::config_descriptor, give_configuration},
    {3, Op::string_descriptor, give_string},
};

// A type the terminal does not know is logged as a device descriptor request, and stalls.
constexpr DescriptorRequest kUnknownDescriptor = {0, Op::device_descriptor, nullptr};

// The result is a reference into the table or to kUnknownDescriptor, so it is never null. The
// caller checks give for null instead.
const DescriptorRequest& find_descriptor_request(std::uint8_t type) {
    for (const DescriptorRequest& request : kDescriptorRequests) {
        if (request.type == type) {
            return request;
        }
    }
    return kUnknownDescriptor;
}

// ---- the DFU class requests, by bRequest ---------------------------------------------------

struct ClassCall {
    // This is the packet as the host sent it. Handlers take wLength from it as the size of the
    // data stage.
    const platform::UsbSetupPacket& setup;
    // The host buffer. It may be null only when wLength is 0, which the dispatcher checks before
    // any handler runs.
    std::uint8_t* data;
    // Bound to the caller's out-parameter, which is already zeroed. Handlers report the byte count
    // the host sees directly through it.
    std::uint32_t& transferred;
    // The undecided outcome from begin_request. Handlers read late_status, status and returned
    // from it.
    const FaultOutcome& fault;
};

using ClassHandler = Error (*)(SimBackend& bus, const TerminalRef& terminal, const ClassCall& call);

Error answer_detach(SimBackend& bus, const TerminalRef& terminal, const ClassCall& /*call*/) {
    return dfu_detach(bus, terminal);
}

// On success the whole wLength counts as transferred. When the fault has late_status, its status
// is stored as the terminal's pending_status, and the download itself still succeeds.
Error answer_dnload(SimBackend& bus, const TerminalRef& terminal, const ClassCall& call) {
    Error error = dfu_dnload(bus, terminal, call.data, call.setup.wLength);
    if (error == PAVO_ERROR_SUCCESS) {
        call.transferred = call.setup.wLength;
        if (call.fault.late_status) {
            terminal->pending_status = call.fault.status;
        }
    }
    return error;
}

// dfu_upload writes straight into the host buffer, treats wLength as its capacity and sets
// transferred itself.
Error answer_upload(SimBackend& bus, const TerminalRef& terminal, const ClassCall& call) {
    return dfu_upload(bus, terminal, call.data, call.setup.wLength, call.transferred);
}

// The 6-byte status reply is copied only when the host asked for data. With wLength 0 the request
// succeeds and nothing is transferred, though the DFU state handling in dfu_getstatus has still
// run.
Error answer_getstatus(SimBackend& bus, const TerminalRef& terminal, const ClassCall& call) {
    std::array<std::uint8_t, 6> reply{};
    Error error = dfu_getstatus(bus, terminal, reply);
    if (error == PAVO_ERROR_SUCCESS && call.setup.wLength > 0) {
        error = copy_reply({reply.begin(), reply.end()}, call.data, call.setup.wLength,
                           call.transferred, call.fault.returned);
    }
    return error;
}

Error answer_clrstatus(SimBackend& bus, const TerminalRef& terminal, const ClassCall& /*call*/) {
    return dfu_clrstatus(bus, terminal);
}

// This is the same pattern as GETSTATUS, with a one-byte reply that holds the state.
Error answer_getstate(SimBackend& bus, const TerminalRef& terminal, const ClassCall& call) {
    std::uint8_t state = 0;
    Error error = dfu_getstate(bus, terminal, state);
    if (error == PAVO_ERROR_SUCCESS && call.setup.wLength > 0) {
        error = copy_reply({state}, call.data, call.setup.wLength, call.transferred,
                           call.fault.returned);
    }
    return error;
}

Error answer_abort(SimBackend& bus, const TerminalRef& terminal, const ClassCall& /*call*/) {
    return dfu_abort(bus, terminal);
}

struct ClassRequest {
    std::uint8_t request;
    Op op;
    bool device_to_host;  // the direction bit the request must carry
    ClassHandler answer;
};

// The bRequest values run 0 to 6. UPLOAD, GETSTATUS and GETSTATE are the only rows flagged
// device-to-host.
constexpr ClassRequest kClassRequests[] = {
    {0, Op::detach, false, answer_detach},       {1, Op::dnload, false, answer_dnload},
    {2, Op::upload, true, answer_upload},        {3, Op::getstatus, true, answer_getstatus},
    {4, Op::clrstatus, false, answer_clrstatus}, {5, Op::getstate, true, answer_getstate},
    {6, Op::abort, false, answer_abort},
};

// The result is null for any bRequest above 6, and the control-transfer path then stalls the
// terminal.
const ClassRequest* find_class_request(std::uint8_t request) {
    for (const ClassRequest& entry : kClassRequests) {
        if (entry.request == request) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

// Only a SimDevice whose terminal is still on the bus is accepted. The request is logged and
// faults are applied before the road check, so a terminal on another road is still recorded as
// having been asked. A decided fault that carries success becomes GEN_FAILURE, so that success is
// never returned without an interface object.
Error SimBackend::winusb_initialize(platform::HandleObject& object,
                                    platform::ObjectRef& interface_object) {
    auto* device = dynamic_cast<SimDevice*>(&object);
    if (device == nullptr) {
        return PAVO_ERROR_INVALID_HANDLE;
    }
    std::lock_guard lock(pc_mutex());
    std::shared_ptr<Terminal> terminal = device->live();
    if (!terminal) {
        return PAVO_ERROR_DEVICE_NOT_CONNECTED;
    }
    RequestRecord record;
    record.op = Op::winusb_initialize;
    if (FaultOutcome fault = begin_request(*this, *terminal, record); fault.decided) {
        return fault.error != PAVO_ERROR_SUCCESS ? fault.error : PAVO_ERROR_GEN_FAILURE;
    }
    if (usb_road(*terminal) != Road::winusb) {
        return kErrorInvalidFunction;
    }
    // The interface keeps a shared reference to its device, which winusb_terminal later follows
    // through iface->device.
    interface_object = std::make_shared<SimWinUsb>(device->shared_from_this());
    return PAVO_ERROR_SUCCESS;
}
Error SimBackend::winusb_get_descriptor(platform::HandleObject& object, std::uint8_t type,
                                        std::uint8_t index, std::uint16_t language, void* buffer,
                                        std::uint32_t size, std::uint32_t& returned) {
    // The count is zeroed before any early return, so a failure never leaves a stale count behind.
    returned = 0;
    std::lock_guard lock(pc_mutex());
    std::shared_ptr<Terminal> terminal = winusb_terminal(object);
    if (!terminal) {
        return PAVO_ERROR_DEVICE_NOT_CONNECTED;
    }
    const DescriptorRequest& request = find_descriptor_request(type);
    RequestRecord record;
    // This is the setup packet a host stack would send, so both routes log alike. wValue is
    // type<<8 | index, so type 3 with index 2 gives 0x0302. wLength is size capped at 0xFFFF,
    // while record.length keeps the size uncapped.
    record.setup = {0x80, 6, static_cast<std::uint16_t>((type << 8) | index), language,
                    static_cast<std::uint16_t>(std::min<std::uint32_t>(size, 0xFFFF))};
    record.length = size;
    record.op = request.op;
    FaultOutcome fault = begin_request(*this, *terminal, record);
    // A decided fault's error is returned as it stands, with returned left at 0.
    if (fault.decided) {
        return fault.error;
    }
    std::vector<std::uint8_t> descriptor;
    // An unknown type, whose give is null, and a refused index or language both end as
    // PAVO_ERROR_GEN_FAILURE.
    if (request.give == nullptr || !request.give(*terminal, index, language, descriptor)) {
        return PAVO_ERROR_GEN_FAILURE;
    }
    return copy_reply(with_blength(std::move(descriptor), fault), buffer, size, returned,
                      fault.returned);
}

Error SimBackend::winusb_control_transfer(platform::HandleObject& object,
                                          const platform::UsbSetupPacket& setup, void* buffer,
                                          std::uint32_t& transferred) {
    // Standard GET_DESCRIPTOR goes to winusb_get_descriptor before this function takes the pc
    // mutex, because winusb_get_descriptor locks that mutex itself.
    transferred = 0;
    // Standard GET_DESCRIPTOR on the default pipe, as a host stack sends it.
    if (setup.bmRequestType == 0x80 && setup.bRequest == 6) {
        // wValue 0x0302, for example, splits into type 3 and index 2. wIndex carries the language
        // ID and wLength the buffer size.
        return winusb_get_descriptor(object, static_cast<std::uint8_t>(setup.wValue >> 8),
                                     static_cast<std::uint8_t>(setup.wValue & 0xFF), setup.wIndex,
                                     buffer, setup.wLength, transferred);
    }
    std::lock_guard lock(pc_mutex());
    std::shared_ptr<Terminal> terminal = winusb_terminal(object);
    if (!terminal) {
        return PAVO_ERROR_DEVICE_NOT_CONNECTED;
    }
    // A data stage needs a buffer, but a request with wLength 0 may pass null.
    if (setup.wLength > 0 && buffer == nullptr) {
        return PAVO_ERROR_INVALID_PARAMETER;
    }
    // Only class requests to interface 0 are accepted: 0x21 for host-to-device and 0xA1 for
    // device-to-host. Anything else fails here without being logged and without touching the DFU
    // state.
    bool class_out = setup.bmRequestType == 0x21;
    bool class_in = setup.bmRequestType == 0xA1;
    if ((!class_out && !class_in) || setup.wIndex != 0) {
        return PAVO_ERROR_GEN_FAILURE;  // a request the terminal does not know: stall
    }
    const ClassRequest* request = find_class_request(setup.bRequest);
    // The direction bit must fit the request.
    if (request == nullptr || request->device_to_host != class_in) {
        // A bRequest above 6 or a wrong direction goes through stall(). That puts the state
        // machine into dfuERROR, and the request is never logged.
        return stall(*terminal);
    }
    RequestRecord record;
    record.setup = setup;
    record.length = setup.wLength;
    record.op = request->op;
    FaultOutcome fault = begin_request(*this, *terminal, record);
    if (fault.decided) {
        return fault.error;
    }
    // Handlers write the count through call.transferred into this function's transferred
    // parameter.
    const ClassCall call{setup, static_cast<std::uint8_t*>(buffer), transferred, fault};
    return request->answer(*this, terminal, call);
}

// The request is logged and faults are applied before the PC's winusb_reset setting is checked, so
// an unsupported reset is still recorded.
Error SimBackend::winusb_reset_device(platform::HandleObject& object) {
    // A port reset of the simulated PC's USB hub, as a Linux host offers it.
    std::lock_guard lock(pc_mutex());
    std::shared_ptr<Terminal> terminal = winusb_terminal(object);
    if (!terminal) {
        return PAVO_ERROR_DEVICE_NOT_CONNECTED;
    }
    RequestRecord record;
    record.op = Op::reset;
    if (FaultOutcome fault = begin_request(*this, *terminal, record); fault.decided) {
        return fault.error;
    }
    if (!pc().winusb_reset) {
        return PAVO_ERROR_NOT_SUPPORTED;
    }
    return usb_reset(*this, terminal);
}
}  // namespace pavo::sim
