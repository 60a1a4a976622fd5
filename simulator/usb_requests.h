// What the two USB roads (the maker's driver, WinUSB) share as they take a request: the
// handle objects an open hands out, the scripted faults the request meets, and how a reply
// reaches the caller's buffer. Each road decodes its requests in one table from request to
// handler: driver_requests.cpp, winusb_requests.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim_backend.h"

namespace pavo::sim {

struct SimDevice final : platform::HandleObject, std::enable_shared_from_this<SimDevice> {
    SimDevice(std::shared_ptr<PcShared> pc_shared, const std::shared_ptr<Terminal>& opened)
        : HandleObject(platform::HandleKind::device),
          shared(std::move(pc_shared)),
          terminal(opened),
          generation(opened->generation) {}
    ~SimDevice() override {
        std::lock_guard lock(shared->mutex);
        if (auto current = terminal.lock(); current && current->generation == generation) {
            current->open = false;
        }
    }
    // The terminal while it is still the device this handle was opened on (pc mutex held).
    std::shared_ptr<Terminal> live() const {
        auto current = terminal.lock();
        if (!current || !current->present || current->generation != generation) {
            return nullptr;
        }
        return current;
    }
    std::shared_ptr<PcShared> shared;
    std::weak_ptr<Terminal> terminal;
    std::uint32_t generation;
};

struct SimWinUsb final : platform::HandleObject {
    explicit SimWinUsb(std::shared_ptr<SimDevice> opened)
        : HandleObject(platform::HandleKind::winusb), device(std::move(opened)) {}
    std::shared_ptr<SimDevice> device;
};

// What the scripted faults decided for one request.
struct FaultOutcome {
    bool decided = false;  // the request ends with `error` (and 0 bytes)
    platform::Error error = PAVO_ERROR_SUCCESS;
    bool late_status = false;  // a download block is taken, the error shows at GETSTATUS
    std::uint8_t status = 0;
    std::optional<std::uint8_t> blength;    // a descriptor goes out with this bLength
    std::optional<std::uint32_t> returned;  // the reply is cut to, or claimed as, this count
};

// Logs the request and applies the terminal's faults for it (pc mutex held).
FaultOutcome begin_request(SimBackend& bus, Terminal& terminal, RequestRecord record);

// `descriptor` with the bLength a `blength` fault gives it.
std::vector<std::uint8_t> with_blength(std::vector<std::uint8_t> descriptor,
                                       const FaultOutcome& fault);

// `reported` (a `returned` fault): only that many bytes are written when they are fewer
// than the reply, and that count is reported even when it is more than was written.
platform::Error copy_reply(const std::vector<std::uint8_t>& reply, void* out,
                           std::uint32_t out_size, std::uint32_t& returned,
                           std::optional<std::uint32_t> reported = std::nullopt);

}  // namespace pavo::sim
