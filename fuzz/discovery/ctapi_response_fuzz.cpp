// Replies of the CT-API library come from a terminal and from a library we did not write:
// the reported length may lie, the bytes may be anything. The input is one CT_data reply
// (two bytes of reported length, one result byte, then the bytes written into the buffer)
// and is read as each of its consumers reads it: the DFU descriptor walk, string descriptors,
// the GET STATUS manufacturer data. The same bytes, as text, are the device texts the
// card-terminal roads take apart: friendly names, device paths and driver keys.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "terminal/ctapi_channel.h"
#include "terminal/version_query.h"

namespace {

using namespace pavo::terminal;

std::span<const std::uint8_t> g_reply;
std::uint16_t g_reported = 0;
std::int8_t g_result = 0;

// A library that writes no more than it was offered, and reports what it likes.
std::int8_t FakeCtData(std::uint16_t, std::uint8_t*, std::uint8_t*, std::uint16_t,
                       const std::uint8_t*, std::uint16_t* lenr, std::uint8_t* response) {
    std::memcpy(response, g_reply.data(), std::min<std::size_t>(g_reply.size(), *lenr));
    *lenr = g_reported;
    return g_result;
}

void descriptors(const CtResponse& response) {
    const std::span<const std::uint8_t> data = response.data();
    if (data.size() > kCtResponseCapacity - 2 ||
        (response.valid() && data.size() != response.length - 2u)) {
        std::abort();
    }
    if (auto at = find_dfu_functional_descriptor(data)) {
        if (*at + kDfuDescriptorSize > data.size() || data[*at] != kDfuDescriptorSize ||
            data[*at + 1] != 0x21) {
            std::abort();
        }
    }
    if (string_descriptor_text(data).size() > (data.size() < 2 ? 0 : (data.size() - 2) / 2)) {
        std::abort();
    }
    (void)ParseBcdVersion(data);
}

// GET STATUS: the manufacturer data is the reply's text up to its first NUL, kept only when
// it fits the caller's 130-byte buffer.
void manufacturer_status(const CtResponse& response) {
    if (!response.valid() || response.data().size() >= kManufacturerDataSize) {
        return;
    }
    const std::span<const std::uint8_t> data = response.data();
    const auto* begin = reinterpret_cast<const char*>(data.data());
    const std::string_view text(
        begin, static_cast<std::size_t>(std::find(begin, begin + data.size(), '\0') - begin));
    ManufacturerData parsed;
    const int result = ParseManufacturerData(text, parsed);
    if (result != 0 && result != kManufacturerDataMalformed &&
        result != kManufacturerDataNoMarker) {
        std::abort();
    }
    (void)inline_model_code(std::span(response.bytes).first(response.length));
}

void device_texts(std::string_view text) {
    (void)com_port_from_friendly_name(text);
    if (auto serial = serial_from_device_path(text)) {
        if (serial->size() != 16 || !std::all_of(serial->begin(), serial->end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0 &&
                       std::tolower(static_cast<unsigned char>(c)) == c;
            })) {
            std::abort();
        }
    }
    if (auto instance = adapter_instance_from_driver_key(text)) {
        if (instance->size() > 4 || instance->data() < text.data() ||
            instance->data() + instance->size() > text.data() + text.size()) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    g_reported = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    g_result = static_cast<std::int8_t>(data[2]);
    g_reply = std::span<const std::uint8_t>(data + 3, size - 3);

    pavo::platform::CtApi api;
    api.CT_data = &FakeCtData;
    CtResponse response;
    // The readers below judge the response itself, which carries the call's code too.
    static_cast<void>(ct_transmit(api, 1, kReadDfuDescriptors, response));
    descriptors(response);
    static_cast<void>(ct_transmit(api, 1, kGetManufacturerStatus, response));
    manufacturer_status(response);
    device_texts(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
