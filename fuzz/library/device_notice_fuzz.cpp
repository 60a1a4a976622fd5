// Sequences of device-change notices: the records the platform layer makes and hands to its
// registrations (a path cut to fit, always closed by a NUL), and the library's
// ConfigurationChange, which must wake the worker for exactly the arrivals and removals of
// device interfaces among them and for nothing else. Each notice of the input is a byte for
// the event, a byte for the device type, two for the size the header claims and a path up
// to the next NUL.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "PavoDFUUpgrade.h"
#include "interface/library_state.h"
#include "pavo/device_notice.h"
#include "pavo/platform/events.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/windows_face.h"

namespace pp = pavo::platform;

namespace {

constexpr std::string_view kClass = "{3f9c61d2-7a45-4e1b-9d08-52c4e7a1b36f}";

struct Heard {
    std::size_t count = 0;
    std::string path;
    std::uint32_t event = 0;
};

void hear(void* context, std::uint32_t event, const PavoDeviceBroadcastHeader* header) {
    auto* heard = static_cast<Heard*>(context);
    const auto* notice = reinterpret_cast<const PavoDeviceInterfaceNotice*>(header);
    if (header->size != sizeof *notice || header->device_type != PAVO_DBT_DEVTYP_DEVICEINTERFACE ||
        std::memchr(notice->device_path, '\0', sizeof notice->device_path) == nullptr) {
        std::abort();  // a record the library could read past its end
    }
    ++heard->count;
    heard->event = event;
    heard->path = notice->device_path;
}

std::uint32_t event_of(std::uint8_t selector) {
    switch (selector % 4) {
        case 0:
            return PAVO_DBT_DEVICEARRIVAL;
        case 1:
            return PAVO_DBT_DEVICEQUERYREMOVE;
        case 2:
            return PAVO_DBT_DEVICEREMOVECOMPLETE;
        default:
            return 0x8000u + selector;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pavo::library::library_attach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pp::Handle arrival = pavo::library::arrival_event();
    const pp::Handle removal = pavo::library::removal_event();
    pp::reset_event(arrival);
    pp::reset_event(removal);
    bool want_arrival = false;
    bool want_removal = false;

    Heard heard;
    pp::NoticeFanOut fan_out;
    pp::ObjectRef registration = fan_out.add(kClass, &hear, &heard);
    std::size_t delivered = 0;

    std::size_t at = 0;
    while (at + 4 <= size) {
        const std::uint32_t event = event_of(data[at]);
        const std::uint32_t type = data[at + 1] % 8;
        const auto claimed = static_cast<std::uint32_t>(data[at + 2] | data[at + 3] << 8);
        at += 4;
        const auto* start = reinterpret_cast<const char*>(data + at);
        const std::size_t length = strnlen(start, size - at);
        const std::string path(start, length);
        at += length + 1;

        // The record as a PC's broadcast: the whole structure is there, whatever size the
        // header claims.
        PavoDeviceInterfaceNotice notice{};
        notice.header.size = claimed;
        notice.header.device_type = type;
        path.copy(notice.device_path, sizeof notice.device_path - 1);
        ConfigurationChange(event, &notice);
        if (type == PAVO_DBT_DEVTYP_DEVICEINTERFACE) {
            want_arrival = want_arrival || event == PAVO_DBT_DEVICEARRIVAL;
            want_removal = want_removal || event == PAVO_DBT_DEVICEREMOVECOMPLETE;
        }

        // The same notice as the platform layer hands it on, to its own class only.
        const bool ours = (type & 1) != 0;
        fan_out.deliver(event, ours ? kClass : "{a5dcbf10-6530-11d2-901f-00c04fb951ed}", path);
        if (ours) {
            ++delivered;
            // The path holds no NUL (it ends at the first); a long one is cut to fit.
            const std::size_t kept = std::min(path.size(), sizeof notice.device_path - 1);
            if (heard.count != delivered || heard.event != event ||
                heard.path != std::string_view(path).substr(0, kept)) {
                std::abort();
            }
        } else if (heard.count != delivered) {
            std::abort();
        }
    }
    ConfigurationChange(PAVO_DBT_DEVICEARRIVAL, nullptr);
    if (pp::event_is_set(arrival) != want_arrival || pp::event_is_set(removal) != want_removal) {
        std::abort();
    }
    registration.reset();
    return 0;
}
