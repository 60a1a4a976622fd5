/*
 * Carries DFU class requests and USB descriptor reads to a terminal over one of two transports:
 * VendorDriverLink sends each request as a device I/O control to the maker's driver, and
 * WinUsbLink sends USB control transfers on the default pipe through WinUSB. Every reply passes
 * exact_reply, whole_descriptor or nine_byte_descriptor before the caller sees it, so a short or
 * overlong reply becomes ERROR_INVALID_DATA instead of stale buffer bytes. find_and_open() walks
 * the listed interfaces, opens each through open_interface(), and keeps the first whose product
 * and serial string match. application_product_id() reads a hex product number out of a product
 * string descriptor.
 */
#include "dfu/dfu_link.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "device_property.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/winusb.h"
#include "pavo/text_case.h"

namespace pavo::dfu {
namespace {

// Language ID passed when asking WinUSB for a string descriptor; the USB descriptor type codes
// follow the USB standard.
constexpr std::uint16_t kLangEnglishUs = 0x0409;
constexpr std::uint8_t kDescTypeDevice = 1;
constexpr std::uint8_t kDescTypeConfiguration = 2;
constexpr std::uint8_t kDescTypeString = 3;
constexpr std::uint8_t kDescTypeInterface = 4;
// Room for the WinUSB configuration read; only a reply of exactly kDfuConfigurationLength bytes is
// accepted from it.
constexpr std::uint32_t kConfigurationCapacity = 256;

std::uint16_t upper_unit(std::uint16_t unit) {
    // Only ASCII a to z are shifted; every other UTF-16 unit, including non-ASCII letters, is
    // returned unchanged.
    return (unit >= 'a' && unit <= 'z') ? static_cast<std::uint16_t>(unit - ('a' - 'A')) : unit;
}

// Code unit `i` of a string descriptor's text; units past the text read as 0.
std::uint16_t text_unit(const std::uint8_t* descriptor, std::uint32_t length, std::size_t i) {
    // A unit counts only if both of its bytes lie inside both the received length and the
    // descriptor's own bLength. Example: bLength 6 gives units 0 and 1 (bytes 2 to 5); unit 2 at
    // offset 6 reads as 0.
    std::size_t valid = std::min<std::size_t>(length, descriptor[0]);
    std::size_t offset = 2 + 2 * i;
    if (valid < 2 || offset + 1 >= valid) {
        return 0;
    }
    return read_le16(descriptor + offset);
}

bool serial_matches(const std::array<std::uint8_t, 255>& descriptor, std::uint32_t length,
                    const std::array<char, kSerialLength>& serial) {
    // Compares exactly kSerialLength units; because units past the text read as 0, a serial padded
    // with zeros matches only a text that ends where its padding starts.
    for (std::size_t i = 0; i < kSerialLength; ++i) {
        std::uint16_t unit = upper_unit(text_unit(descriptor.data(), length, i));
        if (unit != static_cast<unsigned char>(serial[i])) {
            return false;
        }
    }
    return true;
}

// A 9-byte descriptor: all 9 bytes, and a bLength of no more than that; a functional
// descriptor (`exactly_nine`) must say 9.
Error nine_byte_descriptor(Error error, const std::uint8_t* descriptor, std::uint32_t returned,
                           bool exactly_nine) {
    // exact_reply runs first, so the count must be exactly 9 before whole_descriptor checks that
    // bLength claims no more than 9; an error passed in survives both unchanged.
    error = whole_descriptor(exact_reply(error, returned, 9), descriptor, returned, 9);
    if (error == PAVO_ERROR_SUCCESS && exactly_nine && descriptor[0] != 9) {
        return PAVO_ERROR_INVALID_DATA;
    }
    return error;
}

}  // namespace

// Only a success is turned into ERROR_INVALID_DATA; a transport error passes through as it was.
Error exact_reply(Error error, std::uint32_t returned, std::uint32_t size) {
    if (error == PAVO_ERROR_SUCCESS && returned != size) {
        return PAVO_ERROR_INVALID_DATA;
    }
    return error;
}

Error whole_descriptor(Error error, const std::uint8_t* descriptor, std::uint32_t returned,
                       std::uint32_t asked) {
    // The checks short-circuit, so byte 0 is read as bLength only once at least one byte has come.
    if (error == PAVO_ERROR_SUCCESS &&
        (returned == 0 || returned > asked || returned < descriptor[0])) {
        return PAVO_ERROR_INVALID_DATA;
    }
    return error;
}

Error whole_device_descriptor(Error error, const DeviceDescriptor& descriptor,
                              std::uint32_t returned) {
    // Needs exactly 18 bytes and a bLength of at most 18.
    return whole_descriptor(exact_reply(error, returned, kDeviceDescriptorLength),
                            descriptor.data(), returned, kDeviceDescriptorLength);
}

// ---- DfuLink --------------------------------------------------------------------------

DfuLink::DfuLink(platform::UniqueHandle device, platform::UniqueHandle winusb,
                 const DeviceDescriptor& descriptor)
    : device_(std::move(device)),
      winusb_(std::move(winusb)),
      device_value_(device_.get()),
      descriptor_(descriptor) {}

DfuLink::~DfuLink() {
    // The WinUSB handle was initialised on the device handle, and it is released before that
    // device handle.
    winusb_.reset();
    device_.reset();
}

void DfuLink::free_winusb() {
    // device_value_ is left as it was, so device() keeps returning the old raw value after the
    // handles are gone.
    winusb_.reset();
}

void DfuLink::close_device() {
    winusb_.reset();
    device_.reset();
}

// ---- VendorDriverLink -----------------------------------------------------------------

Error VendorDriverLink::get_string_descriptor(std::uint8_t index,
                                              std::array<std::uint8_t, 255>& descriptor,
                                              std::uint32_t& length) {
    // Zeroing first means bytes the driver does not write read as 0 rather than as a previous
    // reply.
    descriptor.fill(0);
    // The only input is the one-byte descriptor index.
    Error error = platform::device_io_control(device(), IOCTL_DFU_GET_STRING_DESCRIPTOR, &index, 1,
                                              descriptor.data(), kStringDescriptorCapacity, length);
    return whole_descriptor(error, descriptor.data(), length, kStringDescriptorCapacity);
}

Error VendorDriverLink::get_functional_descriptor(FunctionalBytes& descriptor) {
    std::uint32_t returned = 0;
    // No input; the reply must be a 9-byte descriptor whose bLength is exactly 9.
    Error error = platform::device_io_control(device(), IOCTL_DFU_GET_FUNCTIONAL_DESCRIPTOR,
                                              nullptr, 0, descriptor.data(), 9, returned);
    return nine_byte_descriptor(error, descriptor.data(), returned, true);
}

Error VendorDriverLink::get_interface_descriptor(std::array<std::uint8_t, 9>& descriptor) {
    std::uint32_t returned = 0;
    Error error = platform::device_io_control(device(), IOCTL_DFU_GET_INTERFACE_DESCRIPTOR, nullptr,
                                              0, descriptor.data(), 9, returned);
    // Passing false lets an interface descriptor's bLength be 9 or less.
    return nine_byte_descriptor(error, descriptor.data(), returned, false);
}

Error VendorDriverLink::dnload(const std::uint8_t* block, std::uint32_t length) {
    std::uint32_t returned = 0;
    // Goes through whichever transfer request use_endpoints() last chose, or IOCTL_DFU_TRANSFER if
    // it has not been called.
    return platform::device_io_control(device(), transfer_request_, block, length, nullptr, 0,
                                       returned);
}

Error VendorDriverLink::upload(std::uint8_t* buffer, std::uint32_t capacity,
                               std::uint32_t& received) {
    // `received` is whatever the driver reports, which may be 0 for the short block that ends an
    // upload.
    return platform::device_io_control(device(), transfer_request_, nullptr, 0, buffer, capacity,
                                       received);
}

Error VendorDriverLink::getstatus(StatusReply& reply) {
    std::uint32_t returned = 0;
    Error error = platform::device_io_control(device(), IOCTL_DFU_GETSTATUS, nullptr, 0,
                                              reply.data(), kStatusLength, returned);
    // A status reply is taken only when it is exactly kStatusLength bytes long.
    return exact_reply(error, returned, kStatusLength);
}

Error VendorDriverLink::clrstatus() {
    std::uint32_t returned = 0;
    return platform::device_io_control(device(), IOCTL_DFU_CLRSTATUS, nullptr, 0, nullptr, 0,
                                       returned);
}

Error VendorDriverLink::getstate(std::uint8_t& state) {
    std::uint32_t returned = 0;
    Error error =
        platform::device_io_control(device(), IOCTL_DFU_GETSTATE, nullptr, 0, &state, 1, returned);
    return exact_reply(error, returned, 1);
}

Error VendorDriverLink::reset() {
    std::uint32_t returned = 0;
    return platform::device_io_control(device(), IOCTL_DFU_RESET, nullptr, 0, nullptr, 0, returned);
}

Error VendorDriverLink::detach(std::uint16_t detach_timeout,
                               std::array<std::uint8_t, 2>& status_word, std::uint32_t& returned) {
    // The timeout goes to the driver as two bytes, low byte first: 0x1388 is sent as 0x88, 0x13.
    std::uint8_t input[2] = {static_cast<std::uint8_t>(detach_timeout & 0xFF),
                             static_cast<std::uint8_t>(detach_timeout >> 8)};
    // Cleared first, so a status word of fewer than 2 bytes leaves its missing bytes at 0;
    // `returned` tells how many came.
    status_word = {0, 0};
    return platform::device_io_control(device(), IOCTL_DFU_DETACH, input, 2, status_word.data(), 2,
                                       returned);
}

// ---- WinUsbLink -----------------------------------------------------------------------

namespace {

// Builds one setup packet with wIndex 0 and wLength equal to the buffer length; the transfer's
// count of bytes moved goes back in `transferred`.
Error control(Handle winusb, std::uint8_t request_type, std::uint8_t request, void* data,
              std::uint16_t length, std::uint32_t& transferred) {
    platform::UsbSetupPacket setup;
    setup.bmRequestType = request_type;
    setup.bRequest = request;
    setup.wValue = 0;  // 0 for every block as well, not a block number
    setup.wIndex = 0;
    setup.wLength = length;
    return platform::winusb_control_transfer(winusb, setup, data, transferred);
}

}  // namespace

Error WinUsbLink::get_string_descriptor(std::uint8_t index,
                                        std::array<std::uint8_t, 255>& descriptor,
                                        std::uint32_t& length) {
    descriptor.fill(0);
    // Asks for the string in US English; unlike the driver road, the language must be named here.
    Error error =
        platform::winusb_get_descriptor(winusb(), kDescTypeString, index, kLangEnglishUs,
                                        descriptor.data(), kStringDescriptorCapacity, length);
    return whole_descriptor(error, descriptor.data(), length, kStringDescriptorCapacity);
}

Error WinUsbLink::config_part(std::size_t offset, std::uint8_t type,
                              std::array<std::uint8_t, 9>& out) {
    // The whole configuration set is read every time, and only one 9-byte descriptor of it is
    // kept.
    std::array<std::uint8_t, kConfigurationCapacity> config{};
    std::uint32_t returned = 0;
    Error error = platform::winusb_get_descriptor(winusb(), kDescTypeConfiguration, 0, 0,
                                                  config.data(), kConfigurationCapacity, returned);
    if (error != PAVO_ERROR_SUCCESS) {
        return error;
    }
    // Only the terminal's own DFU-mode layout is trusted: any other configuration may put
    // different descriptors at these offsets.
    if (returned != kDfuConfigurationLength || config[offset + 1] != type) {
        return PAVO_ERROR_INVALID_DATA;
    }
    // The set holds these 9 bytes whole; the descriptor must not claim more of them.
    error = nine_byte_descriptor(PAVO_ERROR_SUCCESS, config.data() + offset, 9,
                                 type == kDfuFunctionalDescriptorType);
    if (error == PAVO_ERROR_SUCCESS) {
        // `out` is written only on success; on any failure it keeps what the caller had in it.
        std::copy_n(config.begin() + static_cast<std::ptrdiff_t>(offset), 9, out.begin());
    }
    return error;
}

Error WinUsbLink::get_functional_descriptor(FunctionalBytes& descriptor) {
    // In the 27-byte set the configuration descriptor takes bytes 0 to 8, the interface 9 to 17,
    // and the functional descriptor 18 to 26.
    return config_part(18, kDfuFunctionalDescriptorType, descriptor);
}

Error WinUsbLink::get_interface_descriptor(std::array<std::uint8_t, 9>& descriptor) {
    return config_part(9, kDescTypeInterface, descriptor);
}

Error WinUsbLink::dnload(const std::uint8_t* block, std::uint32_t length) {
    // Checked before the cast, so a length such as 0x10000 is refused instead of being sent
    // truncated to 0.
    if (length > 0xFFFF) {
        return PAVO_ERROR_INVALID_PARAMETER;  // wLength cannot carry it
    }
    std::uint32_t transferred = 0;
    // The control transfer does not write to an OUT buffer.
    Error error = control(winusb(), kClassRequestOut, DFU_DNLOAD, const_cast<std::uint8_t*>(block),
                          static_cast<std::uint16_t>(length), transferred);
    // A block that did not go out whole never reaches the flash: the terminal would still
    // answer dfuDNLOAD-IDLE and manifest an image with a gap.
    if (error == PAVO_ERROR_SUCCESS && transferred != length) {
        return PAVO_ERROR_GEN_FAILURE;
    }
    return error;
}

Error WinUsbLink::upload(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t& received) {
    // Same bound as dnload; a reply shorter than `capacity` is passed back as it came.
    if (capacity > 0xFFFF) {
        return PAVO_ERROR_INVALID_PARAMETER;
    }
    return control(winusb(), kClassRequestIn, DFU_UPLOAD, buffer,
                   static_cast<std::uint16_t>(capacity), received);
}

Error WinUsbLink::getstatus(StatusReply& reply) {
    std::uint32_t transferred = 0;
    // A status reply over WinUSB is held to exactly kStatusLength bytes, the same as on the driver
    // road.
    Error error =
        control(winusb(), kClassRequestIn, DFU_GETSTATUS, reply.data(), kStatusLength, transferred);
    return exact_reply(error, transferred, kStatusLength);
}

Error WinUsbLink::clrstatus() {
    std::uint32_t transferred = 0;
    return control(winusb(), kClassRequestOut, DFU_CLRSTATUS, nullptr, 0, transferred);
}

Error WinUsbLink::getstate(std::uint8_t& state) {
    std::uint32_t transferred = 0;
    Error error = control(winusb(), kClassRequestIn, DFU_GETSTATE, &state, 1, transferred);
    return exact_reply(error, transferred, 1);
}

Error WinUsbLink::reset() {
    // The platform's port reset.
    return platform::winusb_reset_device(winusb());
}

Error WinUsbLink::detach(std::uint16_t /*detach_timeout*/, std::array<std::uint8_t, 2>& status_word,
                         std::uint32_t& returned) {
    // Outputs are cleared, so a caller that reads them after this failure sees no stale status
    // word.
    status_word = {0, 0};
    returned = 0;
    return PAVO_ERROR_NOT_SUPPORTED;
}

// ---- the search -----------------------------------------------------------------------

namespace {

// Opens one interface and reads its device descriptor; null when it does not answer.
std::unique_ptr<DfuLink> open_interface(const std::string& path, bool winusb_bound) {
    // Each handle is owned by a UniqueHandle as soon as it exists, so every early return here
    // closes what was opened.
    Handle raw = platform::kNoHandle;
    if (platform::open_device(path, raw) != PAVO_ERROR_SUCCESS) {
        return nullptr;
    }
    platform::UniqueHandle device(raw);
    DeviceDescriptor descriptor{};
    std::uint32_t returned = 0;
    if (winusb_bound) {
        Handle iface = platform::kNoHandle;
        if (platform::winusb_initialize(device.get(), iface) != PAVO_ERROR_SUCCESS) {
            return nullptr;
        }
        // The WinUSB handle is opened on the device handle and kept alongside it in the link.
        platform::UniqueHandle winusb(iface);
        Error error =
            platform::winusb_get_descriptor(winusb.get(), kDescTypeDevice, 0, 0, descriptor.data(),
                                            kDeviceDescriptorLength, returned);
        if (whole_device_descriptor(error, descriptor, returned) != PAVO_ERROR_SUCCESS) {
            return nullptr;
        }
        return std::make_unique<WinUsbLink>(std::move(device), std::move(winusb), descriptor);
    }
    // Without WinUSB, the device descriptor comes from the driver's own request.
    Error error =
        platform::device_io_control(device.get(), IOCTL_DFU_GET_DEVICE_DESCRIPTOR, nullptr, 0,
                                    descriptor.data(), kDeviceDescriptorLength, returned);
    if (whole_device_descriptor(error, descriptor, returned) != PAVO_ERROR_SUCCESS) {
        return nullptr;
    }
    // A driver link owns no WinUSB handle.
    return std::make_unique<VendorDriverLink>(std::move(device), platform::UniqueHandle(),
                                              descriptor);
}

// Whether a listed device may be of the wanted product, by the product its hardware ID
// names (a hardware ID without one may be anything).
bool product_may_match(std::string_view hardware_id, std::uint16_t wanted_product) {
    if (wanted_product == kAnyProduct) {
        return true;
    }
    const std::optional<std::uint16_t> listed = platform::product_from_hardware_id(hardware_id);
    // Compares under kProductMask, ignoring the low nibble. Example: listed 0x1234 and wanted
    // 0x1230 give 0x0004 & 0xFFF0 = 0, a match; wanted 0x1240 gives 0x0070, no match.
    return !listed || ((*listed ^ wanted_product) & kProductMask) == 0;
}

void note_unanswered(bool* unanswered, bool may_be_wanted) {
    if (unanswered != nullptr && may_be_wanted) {
        *unanswered = true;
    }
}

}  // namespace

std::unique_ptr<DfuLink> find_and_open(std::string_view interface_class,
                                       std::uint16_t wanted_product,
                                       const std::array<char, kSerialLength>& serial,
                                       bool allow_winusb, bool* unanswered) {
    // Returns null when the class cannot be listed; `unanswered` is left untouched then.
    std::vector<platform::DeviceInterface> set;
    if (platform::get_class_devices(interface_class, set) != PAVO_ERROR_SUCCESS) {
        return nullptr;
    }
    for (const platform::DeviceInterface& entry : set) {
        if (!entry.path) {
            continue;
        }
        std::optional<std::string> hardware_id =
            read_property(entry, platform::DeviceProperty::hardware_id);
        if (!hardware_id) {
            continue;
        }
        // Entries are skipped silently, without touching `unanswered`, until their hardware ID is
        // known to be the maker's.
        if (!platform::is_maker_hardware_id(*hardware_id)) {
            continue;
        }
        std::optional<std::string> class_guid =
            read_property(entry, platform::DeviceProperty::class_guid);
        // An interface counts as WinUSB-bound when its class GUID text contains the WinUSB setup
        // class.
        bool winusb_bound =
            class_guid &&
            platform::find_text(*class_guid, platform::kWinUsbSetupClass) != std::string::npos;

        const bool may_be_wanted = product_may_match(*hardware_id, wanted_product);
        std::unique_ptr<DfuLink> link = open_interface(*entry.path, winusb_bound);
        if (!link) {
            // Only a device that may be the wanted product marks the search as inconclusive.
            note_unanswered(unanswered, may_be_wanted);
            continue;
        }
        // An iSerialNumber of 0 means there is no serial string to compare, so the device cannot
        // be the one asked for.
        if (link->i_serial_number() == 0) {
            continue;
        }
        // Checked again against the descriptor's idProduct, because a hardware ID without a
        // product let the device through.
        if (wanted_product != kAnyProduct &&
            ((link->id_product() ^ wanted_product) & kProductMask) != 0) {
            continue;
        }
        std::array<std::uint8_t, 255> descriptor{};
        std::uint32_t length = 0;
        if (link->get_string_descriptor(link->i_serial_number(), descriptor, length) !=
            PAVO_ERROR_SUCCESS) {
            // Set unconditionally: the product has already matched, so this device may be the
            // terminal.
            note_unanswered(unanswered, true);
            continue;
        }
        if (!serial_matches(descriptor, length, serial)) {
            continue;
        }
        // The first device that passes every check is returned; any later matches are not looked
        // at.
        if (link->is_winusb() && !allow_winusb) {
            // The caller speaks only the maker's driver: keep the device handle alone.
            link->free_winusb();
            // The old link gives up its device handle and is destroyed on return, closing nothing
            // that the new link now owns.
            return std::make_unique<VendorDriverLink>(link->take_device(), platform::UniqueHandle(),
                                                      link->device_descriptor());
        }
        return link;
    }
    return nullptr;
}

std::uint16_t application_product_id(const std::uint8_t* descriptor, std::uint32_t length) {
    // 127 units hold any string descriptor, since (255 - 2) / 2 rounds down to 126.
    std::array<std::uint16_t, 127> text{};
    std::size_t units = 0;
    if (length >= 2 && descriptor[0] >= 2) {
        // The unit count comes from bLength; text_unit also zeroes units beyond the received
        // `length`.
        units = std::min<std::size_t>((descriptor[0] - 2u) / 2u, text.size());
    }
    for (std::size_t i = 0; i < units; ++i) {
        text[i] = upper_unit(text_unit(descriptor, length, i));
    }
    static constexpr std::uint16_t kMarker[] = {'P', 'I', 'D', '_'};
    // The search runs over the whole array, and zeroed units past the text never match.
    auto found = std::search(text.begin(), text.end(), std::begin(kMarker), std::end(kMarker));
    if (found == text.end()) {
        return kAnyProduct;
    }
    std::uint32_t value = 0;
    // Hex digits are weighted from 4096 down, so four of them fill the 16 bits. Example:
    // "PID_DF55" gives 13·4096 + 15·256 + 5·16 + 5 = 0xDF55. After four digits the weight is 0 and
    // later digits add nothing; "PID_12" gives 0x1200.
    std::uint32_t weight = 4096;
    for (auto it = found + 4; it != text.end(); ++it) {
        std::uint16_t unit = *it;
        bool digit = unit >= '0' && unit <= '9';
        bool letter = unit >= 'A' && unit <= 'F';
        if (!digit && !letter) {
            break;
        }
        // 'A' to 'F' are 0x41 to 0x46, so subtracting 55 yields 10 to 15, and subtracting 48 maps
        // '0' to '9' onto 0 to 9.
        value += (unit >= 0x41 ? unit - 55u : unit - 48u) * weight;
        weight /= 16;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace pavo::dfu
