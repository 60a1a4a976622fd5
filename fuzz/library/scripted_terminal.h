// A platform backend with one terminal whose every reply comes from the fuzz input, in the
// order the library asks. Each request takes one byte: 0 is success, any other value picks
// one of the errors a USB stack gives. A request that reads then takes a length byte and as
// many bytes of reply (fewer when the input ends); a request that writes takes a byte that
// says how much of it went out. Once the input is spent every request fails as for a
// terminal that left the bus, so that every run comes to an end. Waits take no real time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pavo/platform/backend.h"
#include "pavo/platform/windows_face.h"
#include "pavo/win_errors.h"

namespace fuzzing {

namespace pp = pavo::platform;

inline constexpr char kSerial[] = "0123456789ABCDEF";

class ScriptedTerminal final : public pp::Backend {
  public:
    // The first byte chooses the road: even for WinUSB, odd for the maker's driver.
    ScriptedTerminal(const std::uint8_t* data, std::size_t size)
        : winusb_(size == 0 || (data[0] & 1) == 0),
          script_(size == 0 ? data : data + 1, data + size) {}

    const char* name() const override { return "scripted"; }

    pp::Error get_class_devices(std::string_view interface_class,
                                std::vector<pp::DeviceInterface>& set) override {
        set.clear();
        const bool maker = interface_class == pp::kMakerInterfaceClass;
        if (!maker && interface_class != pp::kSmartCardReaderInterfaceClass) {
            return PAVO_ERROR_SUCCESS;
        }
        pp::DeviceInterface entry;
        entry.path = std::string("\\\\?\\usb#vid_2f3a&pid_df55#") + kSerial;
        entry.properties[static_cast<int>(pp::DeviceProperty::hardware_id)] =
            pp::usb_hardware_ids(maker ? 0xDF55 : 0x0011, 0x0100);
        entry.properties[static_cast<int>(pp::DeviceProperty::class_guid)] =
            winusb_ && maker ? std::string(pp::kWinUsbSetupClass) : std::string("{maker}");
        set.push_back(entry);
        return PAVO_ERROR_SUCCESS;
    }
    pp::Error open_device(std::string_view, pp::ObjectRef& device) override {
        show("open", 0);
        const pp::Error error = outcome();
        if (error == PAVO_ERROR_SUCCESS) {
            device = std::make_shared<pp::HandleObject>(pp::HandleKind::device);
        }
        return error;
    }
    pp::Error device_io_control(pp::HandleObject&, std::uint32_t, const void*, std::uint32_t,
                                void* out, std::uint32_t out_size,
                                std::uint32_t& returned) override {
        show("ioctl", out_size);
        return read_reply(out, out_size, returned);
    }
    pp::Error winusb_initialize(pp::HandleObject&, pp::ObjectRef& interface_object) override {
        show("winusb", 0);
        const pp::Error error = outcome();
        if (error == PAVO_ERROR_SUCCESS) {
            interface_object = std::make_shared<pp::HandleObject>(pp::HandleKind::winusb);
        }
        return error;
    }
    pp::Error winusb_get_descriptor(pp::HandleObject&, std::uint8_t, std::uint8_t, std::uint16_t,
                                    void* buffer, std::uint32_t size,
                                    std::uint32_t& returned) override {
        show("descriptor", size);
        return read_reply(buffer, size, returned);
    }
    pp::Error winusb_control_transfer(pp::HandleObject&, const pp::UsbSetupPacket& setup,
                                      void* buffer, std::uint32_t& transferred) override {
        show("control", setup.bRequest);
        if ((setup.bmRequestType & 0x80) != 0) {
            return read_reply(buffer, setup.wLength, transferred);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const pp::Error error = outcome_locked();
        transferred = 0;
        if (error == PAVO_ERROR_SUCCESS) {
            const std::uint8_t short_by = next_locked();
            transferred = short_by < 0x80 ? setup.wLength
                                          : setup.wLength - std::min<std::uint32_t>(
                                                                short_by & 0x7Fu, setup.wLength);
        }
        return error;
    }
    pp::Error winusb_reset_device(pp::HandleObject&) override {
        show("reset", 0);
        return outcome();
    }
    pp::Error registry_open_key(std::string_view, pp::ObjectRef&) override {
        return PAVO_ERROR_FILE_NOT_FOUND;
    }
    pp::Error registry_query_value(pp::HandleObject&, std::string_view, pp::RegistryType&, void*,
                                   std::uint32_t&) override {
        return PAVO_ERROR_FILE_NOT_FOUND;
    }
    pp::Error register_device_notifications(std::string_view, pp::DeviceNoticeCallback, void*,
                                            pp::ObjectRef& registration) override {
        registration = std::make_shared<pp::HandleObject>(pp::HandleKind::notification);
        return PAVO_ERROR_SUCCESS;
    }
    // Virtual time: the library's waits are counted in its own milliseconds and return at
    // once, so a terminal that keeps the worker waiting costs no real time.
    std::chrono::nanoseconds wait_duration(pp::WaitKind, std::uint32_t) override {
        return std::chrono::nanoseconds(0);
    }
    bool can_be_freed() const override { return true; }

  private:
    std::uint8_t next_locked() {
        if (at_ >= script_.size()) {
            return 0;
        }
        return script_[at_++];
    }
    // PAVO_FUZZ_SHOW=1 lists the requests as they are answered, to write the corpus' first inputs
    // by.
    void show(const char* request, std::uint32_t detail) const {
        if (std::getenv("PAVO_FUZZ_SHOW") != nullptr) {
            std::fprintf(stderr, "  %-12s %5u at byte %zu\n", request, detail, at_);
        }
    }
    pp::Error outcome_locked() {
        static constexpr pp::Error kErrors[] = {PAVO_ERROR_GEN_FAILURE, PAVO_ERROR_SEM_TIMEOUT,
                                                PAVO_ERROR_DEVICE_NOT_CONNECTED,
                                                PAVO_ERROR_INVALID_DATA};
        if (at_ >= script_.size()) {
            return PAVO_ERROR_DEVICE_NOT_CONNECTED;
        }
        const std::uint8_t pick = script_[at_++];
        return pick == 0 ? PAVO_ERROR_SUCCESS : kErrors[pick % std::size(kErrors)];
    }
    pp::Error outcome() {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcome_locked();
    }
    pp::Error read_reply(void* buffer, std::uint32_t size, std::uint32_t& returned) {
        std::lock_guard<std::mutex> lock(mutex_);
        returned = 0;
        const pp::Error error = outcome_locked();
        if (error != PAVO_ERROR_SUCCESS) {
            return error;
        }
        // A stack never reports more than the buffer holds.
        const std::size_t wanted = std::min<std::size_t>(next_locked(), size);
        const std::size_t given = std::min(wanted, script_.size() - at_);
        if (buffer != nullptr && given > 0) {
            std::memcpy(buffer, script_.data() + at_, given);
        }
        at_ += given;
        returned = static_cast<std::uint32_t>(wanted);
        return PAVO_ERROR_SUCCESS;
    }

    std::mutex mutex_;
    bool winusb_;
    std::vector<std::uint8_t> script_;
    std::size_t at_ = 0;
};

}  // namespace fuzzing
