// DfuLink: an open USB connection to one terminal, over the maker's driver
// (VendorDriverLink) or over WinUSB (WinUsbLink), carrying the DFU 1.1 class requests and
// the descriptor reads. find_and_open() is the one search every caller uses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "dfu/dfu_protocol.h"
#include "dfu/driver_requests.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/types.h"

namespace pavo::dfu {

using platform::Error;
using platform::Handle;

inline constexpr std::uint16_t kAnyProduct = 0xFFFF;
inline constexpr std::uint16_t kDfuModeProduct = 0xDF55;
inline constexpr std::uint16_t kProductMask = 0xFFF0;
inline constexpr std::size_t kSerialLength = 16;
inline constexpr std::uint32_t kStringDescriptorCapacity = 255;

// Device descriptor fields the library uses.
inline constexpr std::size_t kDeviceDescriptorLength = 18;
inline constexpr std::size_t kDescIdProduct = 10;
inline constexpr std::size_t kDescBcdDevice = 12;
inline constexpr std::size_t kDescIProduct = 15;
inline constexpr std::size_t kDescISerialNumber = 16;

inline constexpr std::size_t kInterfaceDescriptorLength = 9;
inline constexpr std::size_t kIfNumEndpoints = 4;

// The DFU-mode configuration set read over WinUSB: configuration, interface and DFU
// functional descriptor, exactly this long.
inline constexpr std::uint32_t kDfuConfigurationLength = 27;

using DeviceDescriptor = std::array<std::uint8_t, kDeviceDescriptorLength>;

class DfuLink {
  public:
    DfuLink(platform::UniqueHandle device, platform::UniqueHandle winusb,
            const DeviceDescriptor& descriptor);
    DfuLink(const DfuLink&) = delete;
    DfuLink& operator=(const DfuLink&) = delete;
    // Frees the WinUSB handle first, then closes the device handle (if the link still owns
    // it).
    virtual ~DfuLink();

    const DeviceDescriptor& device_descriptor() const { return descriptor_; }
    std::uint16_t id_product() const { return read_le16(&descriptor_[kDescIdProduct]); }
    std::uint16_t bcd_device() const { return read_le16(&descriptor_[kDescBcdDevice]); }
    std::uint8_t i_product() const { return descriptor_[kDescIProduct]; }
    std::uint8_t i_serial_number() const { return descriptor_[kDescISerialNumber]; }

    // The two kinds differ in what they offer beyond the class requests: only the maker's
    // driver has a PIN-confirmed detach and a removal watch.
    virtual bool is_winusb() const = 0;
    // The device handle requests go to (it may belong to a removal watch by now).
    Handle device() const { return device_value_; }
    Handle winusb() const { return winusb_.get(); }

    // Each returns 0 or a Windows error. A reply is taken only whole, else 13
    // (ERROR_INVALID_DATA): a status reply of exactly 6 bytes, a state reply of 1, a
    // functional descriptor of 9 whose bLength says 9, an interface descriptor of 9 whose
    // bLength says no more, and a string descriptor of at least 1 byte and no fewer than its
    // bLength says.
    [[nodiscard]] virtual Error get_string_descriptor(std::uint8_t index,
                                                      std::array<std::uint8_t, 255>& descriptor,
                                                      std::uint32_t& length) = 0;
    [[nodiscard]] virtual Error get_functional_descriptor(FunctionalBytes& descriptor) = 0;
    [[nodiscard]] virtual Error get_interface_descriptor(
        std::array<std::uint8_t, 9>& descriptor) = 0;
    [[nodiscard]] virtual Error dnload(const std::uint8_t* block, std::uint32_t length) = 0;
    // May receive 0 bytes: a short block that ends an upload.
    [[nodiscard]] virtual Error upload(std::uint8_t* buffer, std::uint32_t capacity,
                                       std::uint32_t& received) = 0;
    [[nodiscard]] virtual Error getstatus(StatusReply& reply) = 0;
    [[nodiscard]] virtual Error clrstatus() = 0;
    [[nodiscard]] virtual Error getstate(std::uint8_t& state) = 0;
    // The host's reset of the terminal: the driver's reset request, or the platform's port
    // reset for WinUSB where it offers one (elsewhere it fails).
    [[nodiscard]] virtual Error reset() = 0;
    // The maker's detach: the terminal asks for the administrator PIN and answers with a
    // status word when the entry is over. `returned` tells how many of its 2 bytes came.
    // WinUSB has none: ERROR_NOT_SUPPORTED.
    [[nodiscard]] virtual Error detach(std::uint16_t detach_timeout,
                                       std::array<std::uint8_t, 2>& status_word,
                                       std::uint32_t& returned) = 0;
    // Fits the transfers to the DFU interface's bNumEndpoints (the maker's driver has a
    // request of its own for each); once per run, before the first block.
    virtual void use_endpoints(std::uint8_t endpoints) = 0;

    // Closes the device handle now when the link still owns it.
    void close_device();
    void free_winusb();
    // Hands the device handle over (to a removal watch); requests still go to it, and fail
    // with an invalid handle once its new owner has closed it.
    platform::UniqueHandle take_device() { return std::move(device_); }

  protected:
    platform::UniqueHandle device_;
    platform::UniqueHandle winusb_;
    Handle device_value_;
    DeviceDescriptor descriptor_;
};

class VendorDriverLink final : public DfuLink {
  public:
    using DfuLink::DfuLink;
    bool is_winusb() const override { return false; }

    Error get_string_descriptor(std::uint8_t index, std::array<std::uint8_t, 255>& descriptor,
                                std::uint32_t& length) override;
    Error get_functional_descriptor(FunctionalBytes& descriptor) override;
    Error get_interface_descriptor(std::array<std::uint8_t, 9>& descriptor) override;
    Error dnload(const std::uint8_t* block, std::uint32_t length) override;
    Error upload(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t& received) override;
    Error getstatus(StatusReply& reply) override;
    Error clrstatus() override;
    Error getstate(std::uint8_t& state) override;
    Error reset() override;
    Error detach(std::uint16_t detach_timeout, std::array<std::uint8_t, 2>& status_word,
                 std::uint32_t& returned) override;
    void use_endpoints(std::uint8_t endpoints) override {
        transfer_request_ = transfer_request_for(endpoints);
    }

    // The transfer request use_endpoints() chose.
    std::uint32_t transfer_request() const { return transfer_request_; }

  private:
    std::uint32_t transfer_request_ = IOCTL_DFU_TRANSFER;
};

class WinUsbLink final : public DfuLink {
  public:
    using DfuLink::DfuLink;
    bool is_winusb() const override { return true; }

    Error get_string_descriptor(std::uint8_t index, std::array<std::uint8_t, 255>& descriptor,
                                std::uint32_t& length) override;
    Error get_functional_descriptor(FunctionalBytes& descriptor) override;
    Error get_interface_descriptor(std::array<std::uint8_t, 9>& descriptor) override;
    Error dnload(const std::uint8_t* block, std::uint32_t length) override;
    Error upload(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t& received) override;
    Error getstatus(StatusReply& reply) override;
    Error clrstatus() override;
    Error getstate(std::uint8_t& state) override;
    Error reset() override;
    Error detach(std::uint16_t detach_timeout, std::array<std::uint8_t, 2>& status_word,
                 std::uint32_t& returned) override;
    void use_endpoints(std::uint8_t /*endpoints*/) override {}  // one default pipe for all

  private:
    // Bytes `offset` to `offset + 8` of the exactly 27-byte configuration set, when the
    // descriptor there has type `type`.
    Error config_part(std::size_t offset, std::uint8_t type, std::array<std::uint8_t, 9>& out);
};

// The reply rules every USB descriptor and DFU reply goes through, on both roads and in the
// enumeration. A reply that is cut short or whose count is not what it should be fails with
// 13: the caller's buffer would otherwise be read with bytes the terminal never sent.
//
// A reply of fixed size: exactly `size` bytes.
[[nodiscard]] Error exact_reply(Error error, std::uint32_t returned, std::uint32_t size);
// A descriptor read into `asked` bytes: some bytes, no more than asked for, and none fewer
// than its own bLength (byte 0) says.
[[nodiscard]] Error whole_descriptor(Error error, const std::uint8_t* descriptor,
                                     std::uint32_t returned, std::uint32_t asked);
// The 18-byte device descriptor: exactly 18 bytes, whole by its bLength.
[[nodiscard]] Error whole_device_descriptor(Error error, const DeviceDescriptor& descriptor,
                                            std::uint32_t returned);

// Finds the terminal with `serial` (16 characters, already upper-cased; a shorter serial is
// padded with zeros) among the present interfaces of `interface_class` whose product
// matches `wanted_product` under the mask 0xFFF0 (kAnyProduct: any), and opens it. A
// WinUSB-bound terminal becomes a WinUsbLink only when `allow_winusb`. Null when none
// matched. `unanswered`, when given, is set when a listed device that may be the terminal
// (its hardware ID names a matching product) could not be opened or asked for its serial:
// then "not found" does not mean "not there".
[[nodiscard]] std::unique_ptr<DfuLink> find_and_open(std::string_view interface_class,
                                                     std::uint16_t wanted_product,
                                                     const std::array<char, kSerialLength>& serial,
                                                     bool allow_winusb, bool* unanswered = nullptr);

// The product identifier a DFU-mode terminal has in application mode, from the "PID_" in
// its product string descriptor (`length` bytes received); 0xFFFF when there is none.
std::uint16_t application_product_id(const std::uint8_t* descriptor, std::uint32_t length);

}  // namespace pavo::dfu
