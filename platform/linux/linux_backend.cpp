#include "linux_backend.h"

#include <fcntl.h>
#include <libudev.h>
#include <libusb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "linux_network.h"
#include "linux_serial.h"
#include "pavo/platform/backend_support.h"
#include "pavo/platform/devices.h"
#include "pavo/platform/registry.h"
#include "pavo/text_case.h"

namespace pavo::linuxusb {
namespace {

using platform::Error;

constexpr std::uint16_t kVendorId = 0x2F3A;
constexpr Error kErrorInvalidFunction = 1;
constexpr std::string_view kUsbSetupClass = "{36fc9e60-c465-11cf-8056-444553540000}";
constexpr std::string_view kPortsSetupClass = "{4d36e978-e325-11ce-bfc1-08002be10318}";
// Long enough for a terminal that writes a block before it answers; a real stall or a
// vanished device ends a transfer much sooner.
constexpr unsigned kTransferTimeoutMs = 5000;

using platform::same_text;

// ---- one terminal as udev shows it ----

struct UsbDevice {
    std::string sys_path;
    std::string sys_name;  // "1-1": stands in for a serial the terminal does not report
    std::string node;      // the usbfs device node, /dev/bus/usb/BBB/DDD
    std::uint16_t product_id = 0;
    std::uint16_t bcd_device = 0;
    std::string serial;
    std::string product;
    int bus = 0;
    int address = 0;
    bool in_dfu = false;  // an interface FE/01/02 (DFU mode) in its configuration
    // Application mode only: the card-terminal road the terminal offers, a network
    // interface (LAN terminal) or else a serial line with its CT-API port.
    std::optional<std::string> adapter_driver_key;
    std::string tty;
    std::optional<std::uint16_t> com_port;
};

struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
template <typename T>
using UdevRef = std::unique_ptr<T, UdevUnref>;

std::string attribute(udev_device* device, const char* name) {
    const char* value = udev_device_get_sysattr_value(device, name);
    std::string text = value != nullptr ? value : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

unsigned long number(const std::string& text, int base) {
    if (text.empty()) {
        return 0;
    }
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, base);
    return end != nullptr && *end == '\0' ? value : 0;
}

// The configuration the kernel cached: a DFU-mode terminal has an interface of class
// 0xFE, subclass 1 (DFU), protocol 2 (DFU mode).
bool has_dfu_mode_interface(const std::string& sys_path) {
    std::ifstream in(sys_path + "/descriptors", std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::size_t offset = bytes.size() >= 18 ? 18 : bytes.size();
    while (offset + 2 <= bytes.size()) {
        std::size_t length = bytes[offset];
        if (length < 2 || offset + length > bytes.size()) {
            break;
        }
        if (bytes[offset + 1] == 4 && length >= 9 && bytes[offset + 5] == 0xFE &&
            bytes[offset + 6] == 0x01 && bytes[offset + 7] == 0x02) {
            return true;
        }
        offset += length;
    }
    return false;
}

bool read_device(udev_device* device, UsbDevice& out) {
    if (number(attribute(device, "idVendor"), 16) != kVendorId) {
        return false;
    }
    out.sys_path = udev_device_get_syspath(device);
    out.sys_name = udev_device_get_sysname(device);
    const char* node = udev_device_get_devnode(device);
    out.node = node != nullptr ? node : "";
    out.product_id = static_cast<std::uint16_t>(number(attribute(device, "idProduct"), 16));
    out.bcd_device = static_cast<std::uint16_t>(number(attribute(device, "bcdDevice"), 16));
    out.serial = attribute(device, "serial");
    out.product = attribute(device, "product");
    out.bus = static_cast<int>(number(attribute(device, "busnum"), 10));
    out.address = static_cast<int>(number(attribute(device, "devnum"), 10));
    out.in_dfu = has_dfu_mode_interface(out.sys_path);
    return true;
}

// A terminal in application mode is reached through the CT-API library: over its network
// interface when it has one, else over its serial line.
void find_ct_road(udev_device* device, UsbDevice& found) {
    if (auto index = first_interface_below(device)) {
        found.adapter_driver_key = adapter_driver_key(*index);
    }
    if (!found.adapter_driver_key) {
        found.tty = first_tty_below(device);
    }
}

// A port that two ttys would share names neither: a CT-API channel on it could reach the
// other terminal.
void assign_com_ports(std::vector<UsbDevice>& devices) {
    std::vector<TtyPortRule> rules = tty_port_rules_from_environment();
    std::map<std::uint16_t, int> uses;
    for (UsbDevice& device : devices) {
        if (!device.tty.empty()) {
            device.com_port = ct_port_of_tty(device.tty, rules);
            if (device.com_port) {
                ++uses[*device.com_port];
            }
        }
    }
    for (UsbDevice& device : devices) {
        if (device.com_port && uses[*device.com_port] > 1) {
            device.com_port.reset();
        }
    }
}

// The interface classes a terminal shows and its device path in each.
std::vector<std::pair<std::string, std::string>> interfaces_of(const UsbDevice& device) {
    std::vector<std::string_view> classes;
    if (device.in_dfu) {
        classes.push_back(platform::kMakerInterfaceClass);
    }
    classes.push_back(platform::kUsbDeviceInterfaceClass);
    char ids[32];
    std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", kVendorId, device.product_id);
    const std::string& instance = device.serial.empty() ? device.sys_name : device.serial;
    std::vector<std::pair<std::string, std::string>> result;
    for (std::string_view interface_class : classes) {
        result.emplace_back(interface_class, "\\\\?\\usb#" + std::string(ids) + "#" + instance +
                                                 "#" + to_lower(std::string(interface_class)));
    }
    return result;
}

// The card-terminal road of a USB-device entry, as the library reads it: a network adapter's
// driver key, or a port's class with "(COMn)" in the friendly name.
void describe_ct_road(const UsbDevice& device, platform::DeviceInterface& entry) {
    auto property = [&entry](platform::DeviceProperty which) -> std::optional<std::string>& {
        return entry.properties[static_cast<int>(which)];
    };
    // Here the friendly name is read only for a COM port: a product text such as
    // "Comfort 500" must never pass for one.
    property(platform::DeviceProperty::friendly_name).reset();
    if (device.adapter_driver_key) {
        const std::string& key = *device.adapter_driver_key;
        property(platform::DeviceProperty::class_guid) = key.substr(0, key.find('\\'));
        property(platform::DeviceProperty::driver) = key;
    } else if (device.com_port) {
        char instance[8];
        std::snprintf(instance, sizeof instance, "\\%04u", unsigned{*device.com_port});
        property(platform::DeviceProperty::class_guid) = std::string(kPortsSetupClass);
        property(platform::DeviceProperty::driver) = std::string(kPortsSetupClass) + instance;
        property(platform::DeviceProperty::friendly_name) =
            com_friendly_name(device.product, *device.com_port);
    }
}

std::string hardware_id(const UsbDevice& device) {
    char text[80];
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X&REV_%04X", kVendorId,
                  device.product_id, device.bcd_device);
    std::string value(text);
    value.push_back('\0');
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", kVendorId, device.product_id);
    return value + text;
}

Error from_libusb(int code) {
    switch (code) {
        case LIBUSB_SUCCESS:
            return PAVO_ERROR_SUCCESS;
        case LIBUSB_ERROR_NO_DEVICE:
            return PAVO_ERROR_DEVICE_NOT_CONNECTED;
        case LIBUSB_ERROR_ACCESS:
            return PAVO_ERROR_ACCESS_DENIED;
        case LIBUSB_ERROR_BUSY:
            return PAVO_ERROR_SHARING_VIOLATION;
        case LIBUSB_ERROR_NOT_FOUND:
            return PAVO_ERROR_FILE_NOT_FOUND;
        case LIBUSB_ERROR_TIMEOUT:
            return PAVO_ERROR_SEM_TIMEOUT;
        case LIBUSB_ERROR_NO_MEM:
            return PAVO_ERROR_NOT_ENOUGH_MEMORY;
        case LIBUSB_ERROR_INVALID_PARAM:
            return PAVO_ERROR_INVALID_PARAMETER;
        default:
            return PAVO_ERROR_GEN_FAILURE;  // a stall and everything a device can do wrong
    }
}

class LinuxBackend;

// An open terminal. Only one handle per terminal, as on the PC the library was built for.
struct LinuxDevice final : platform::HandleObject, std::enable_shared_from_this<LinuxDevice> {
    LinuxDevice(LinuxBackend& owner, std::string key, int fd, libusb_device_handle* handle)
        : HandleObject(platform::HandleKind::device),
          owner_(owner),
          key_(std::move(key)),
          fd_(fd),
          handle_(handle) {}
    ~LinuxDevice() override;

    LinuxBackend& owner_;
    std::string key_;
    int fd_;  // the device node; libusb borrows it and leaves closing it to us
    libusb_device_handle* handle_;
    std::mutex mutex_;  // one request on the default pipe at a time
    bool claimed_ = false;
};

struct LinuxWinUsb final : platform::HandleObject {
    explicit LinuxWinUsb(std::shared_ptr<LinuxDevice> device)
        : HandleObject(platform::HandleKind::winusb), device_(std::move(device)) {}
    ~LinuxWinUsb() override {
        std::lock_guard lock(device_->mutex_);
        if (device_->claimed_) {
            libusb_release_interface(device_->handle_, 0);
            device_->claimed_ = false;
        }
    }
    std::shared_ptr<LinuxDevice> device_;
};

struct Registration;

class LinuxBackend final : public platform::Backend {
  public:
    LinuxBackend(libusb_context* usb, udev* udev_context) : usb_(usb), udev_(udev_context) {}
    ~LinuxBackend() override;

    const char* name() const override { return "linux"; }

    Error get_class_devices(std::string_view interface_class,
                            std::vector<platform::DeviceInterface>& set) override;
    Error open_device(std::string_view path, platform::ObjectRef& device) override;
    Error device_io_control(platform::HandleObject&, std::uint32_t, const void*, std::uint32_t,
                            void*, std::uint32_t, std::uint32_t& returned) override {
        // No maker's driver on Linux: the terminal answers only on its USB pipes.
        returned = 0;
        return kErrorInvalidFunction;
    }
    Error winusb_initialize(platform::HandleObject& device,
                            platform::ObjectRef& interface_object) override;
    Error winusb_get_descriptor(platform::HandleObject& interface_object, std::uint8_t type,
                                std::uint8_t index, std::uint16_t language, void* buffer,
                                std::uint32_t size, std::uint32_t& returned) override;
    Error winusb_control_transfer(platform::HandleObject& interface_object,
                                  const platform::UsbSetupPacket& setup, void* buffer,
                                  std::uint32_t& transferred) override;
    Error winusb_reset_device(platform::HandleObject& interface_object) override;
    Error registry_open_key(std::string_view subkey, platform::ObjectRef& key) override {
        // Only a LAN terminal's adapter settings are asked for.
        return open_registry_key(subkey, current_interfaces(), network_root(), key);
    }
    Error registry_query_value(platform::HandleObject& key, std::string_view name,
                               platform::RegistryType& type, void* data,
                               std::uint32_t& size) override {
        return query_registry_value(key, name, type, data, size);
    }
    Error register_device_notifications(std::string_view interface_class,
                                        platform::DeviceNoticeCallback callback, void* context,
                                        platform::ObjectRef& registration) override;
    std::chrono::nanoseconds wait_duration(platform::WaitKind, std::uint32_t ms) override {
        return std::chrono::milliseconds(ms);
    }

    void release(const std::string& key) {
        std::lock_guard lock(mutex_);
        open_.erase(key);
    }
    void unregister(Registration* registration);

  private:
    std::vector<UsbDevice> enumerate();
    bool start_monitor_locked();
    void monitor_loop(udev_monitor* monitor);
    void announce(const std::string& action, udev_device* device);

    libusb_context* usb_;
    udev* udev_;
    std::mutex mutex_;
    // Device nodes of the open terminals. A node is new after every re-enumeration, so a
    // stale handle of a terminal that has left the bus never blocks its return.
    std::set<std::string> open_;
    std::vector<Registration*> registrations_;
    // What each terminal showed when it arrived: on removal its attributes are gone.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> shown_;
    std::recursive_mutex delivery_mutex_;  // held while callbacks run
    UdevRef<udev_monitor> monitor_;
    int wake_fd_ = -1;
    std::thread monitor_thread_;
};

struct Registration final : platform::HandleObject {
    Registration(LinuxBackend& owner, std::string interface_class,
                 platform::DeviceNoticeCallback callback, void* context)
        : HandleObject(platform::HandleKind::notification),
          owner_(owner),
          interface_class_(std::move(interface_class)),
          callback_(callback),
          context_(context) {}
    ~Registration() override { owner_.unregister(this); }
    LinuxBackend& owner_;
    std::string interface_class_;
    platform::DeviceNoticeCallback callback_;
    void* context_;
};

LinuxDevice::~LinuxDevice() {
    libusb_close(handle_);
    ::close(fd_);
    owner_.release(key_);
}

LinuxBackend::~LinuxBackend() {
    if (monitor_thread_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof one);
        monitor_thread_.join();
    }
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
    monitor_.reset();
    udev_unref(udev_);
    libusb_exit(usb_);
}

std::vector<UsbDevice> LinuxBackend::enumerate() {
    std::vector<UsbDevice> result;
    UdevRef<udev_enumerate> scan(udev_enumerate_new(udev_));
    if (!scan) {
        return result;
    }
    udev_enumerate_add_match_subsystem(scan.get(), "usb");
    udev_enumerate_add_match_property(scan.get(), "DEVTYPE", "usb_device");
    udev_enumerate_scan_devices(scan.get());
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan.get())) {
        UdevRef<udev_device> device(
            udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry)));
        UsbDevice found;
        if (device && read_device(device.get(), found)) {
            if (!found.in_dfu) {
                find_ct_road(device.get(), found);
            }
            result.push_back(std::move(found));
        }
    }
    // Sysfs order is the order of the ports, as a PC lists its devices.
    std::sort(result.begin(), result.end(),
              [](const UsbDevice& a, const UsbDevice& b) { return a.sys_path < b.sys_path; });
    assign_com_ports(result);
    return result;
}

Error LinuxBackend::get_class_devices(std::string_view interface_class,
                                      std::vector<platform::DeviceInterface>& set) {
    set.clear();
    for (const UsbDevice& device : enumerate()) {
        for (const auto& [entry_class, path] : interfaces_of(device)) {
            if (!same_text(entry_class, interface_class)) {
                continue;
            }
            platform::DeviceInterface entry;
            entry.path = path;
            auto property =
                [&entry](platform::DeviceProperty which) -> std::optional<std::string>& {
                return entry.properties[static_cast<int>(which)];
            };
            property(platform::DeviceProperty::hardware_id) = hardware_id(device);
            // A DFU-mode terminal on Linux is driven from user space, like a WinUSB device.
            std::string setup_class = same_text(interface_class, platform::kMakerInterfaceClass)
                                          ? std::string(platform::kWinUsbSetupClass)
                                          : std::string(kUsbSetupClass);
            property(platform::DeviceProperty::class_guid) = setup_class;
            char instance[8];
            std::snprintf(instance, sizeof instance, "%04d", device.address % 10000);
            property(platform::DeviceProperty::driver) = setup_class + "\\" + instance;
            if (!device.product.empty()) {
                property(platform::DeviceProperty::friendly_name) = device.product;
                property(platform::DeviceProperty::device_desc) = device.product;
            }
            if (same_text(interface_class, platform::kUsbDeviceInterfaceClass)) {
                describe_ct_road(device, entry);
            }
            set.push_back(std::move(entry));
        }
    }
    return PAVO_ERROR_SUCCESS;
}

Error LinuxBackend::open_device(std::string_view path, platform::ObjectRef& object) {
    const UsbDevice* target = nullptr;
    std::vector<UsbDevice> devices = enumerate();
    for (const UsbDevice& device : devices) {
        for (const auto& [entry_class, entry_path] : interfaces_of(device)) {
            if (same_text(entry_path, path)) {
                target = &device;
            }
        }
    }
    if (target == nullptr) {
        return PAVO_ERROR_FILE_NOT_FOUND;
    }
    {
        std::lock_guard lock(mutex_);
        if (open_.count(target->node) != 0) {
            return PAVO_ERROR_SHARING_VIOLATION;
        }
        open_.insert(target->node);
    }
    // The node udev named is the device right now; libusb's own device list may not have
    // caught up with an arrival yet, so it is handed the open node instead of searching it.
    int fd = ::open(target->node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int open_error = errno;
        release(target->node);
        return open_error == EACCES || open_error == EPERM    ? PAVO_ERROR_ACCESS_DENIED
               : open_error == ENOENT || open_error == ENODEV ? PAVO_ERROR_FILE_NOT_FOUND
                                                              : PAVO_ERROR_GEN_FAILURE;
    }
    libusb_device_handle* handle = nullptr;
    int result = libusb_wrap_sys_device(usb_, static_cast<intptr_t>(fd), &handle);
    if (result != LIBUSB_SUCCESS) {
        ::close(fd);
        release(target->node);
        return from_libusb(result);
    }
    object = std::make_shared<LinuxDevice>(*this, target->node, fd, handle);
    return PAVO_ERROR_SUCCESS;
}

Error LinuxBackend::winusb_initialize(platform::HandleObject& object,
                                      platform::ObjectRef& interface_object) {
    auto* device = dynamic_cast<LinuxDevice*>(&object);
    if (device == nullptr) {
        return PAVO_ERROR_INVALID_HANDLE;
    }
    std::lock_guard lock(device->mutex_);
    if (!device->claimed_) {
        // A kernel driver bound to the interface would own its requests; take it over.
        libusb_set_auto_detach_kernel_driver(device->handle_, 1);
        int result = libusb_claim_interface(device->handle_, 0);
        if (result != LIBUSB_SUCCESS) {
            return from_libusb(result);
        }
        device->claimed_ = true;
    }
    interface_object = std::make_shared<LinuxWinUsb>(device->shared_from_this());
    return PAVO_ERROR_SUCCESS;
}

LinuxDevice* device_of(platform::HandleObject& object) {
    auto* winusb = dynamic_cast<LinuxWinUsb*>(&object);
    return winusb != nullptr ? winusb->device_.get() : nullptr;
}

Error LinuxBackend::winusb_get_descriptor(platform::HandleObject& object, std::uint8_t type,
                                          std::uint8_t index, std::uint16_t language, void* buffer,
                                          std::uint32_t size, std::uint32_t& returned) {
    platform::UsbSetupPacket setup;
    setup.bmRequestType = 0x80;
    setup.bRequest = 6;  // GET_DESCRIPTOR
    setup.wValue = static_cast<std::uint16_t>((type << 8) | index);
    setup.wIndex = language;
    setup.wLength = static_cast<std::uint16_t>(std::min<std::uint32_t>(size, 0xFFFF));
    return winusb_control_transfer(object, setup, buffer, returned);
}

Error LinuxBackend::winusb_control_transfer(platform::HandleObject& object,
                                            const platform::UsbSetupPacket& setup, void* buffer,
                                            std::uint32_t& transferred) {
    transferred = 0;
    LinuxDevice* device = device_of(object);
    if (device == nullptr) {
        return PAVO_ERROR_INVALID_HANDLE;
    }
    if (setup.wLength > 0 && buffer == nullptr) {
        return PAVO_ERROR_INVALID_PARAMETER;
    }
    std::lock_guard lock(device->mutex_);
    int result = libusb_control_transfer(
        device->handle_, setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex,
        static_cast<unsigned char*>(buffer), setup.wLength, kTransferTimeoutMs);
    if (result < 0) {
        return from_libusb(result);
    }
    transferred = static_cast<std::uint32_t>(result);
    return PAVO_ERROR_SUCCESS;
}

Error LinuxBackend::winusb_reset_device(platform::HandleObject& object) {
    LinuxDevice* device = device_of(object);
    if (device == nullptr) {
        return PAVO_ERROR_INVALID_HANDLE;
    }
    std::lock_guard lock(device->mutex_);
    int result = libusb_reset_device(device->handle_);
    // A terminal that re-enumerates after the reset (it leaves DFU mode, or comes back with
    // other descriptors) cannot be found under the old handle: the reset did its work.
    if (result == LIBUSB_ERROR_NOT_FOUND || result == LIBUSB_ERROR_NO_DEVICE) {
        return PAVO_ERROR_SUCCESS;
    }
    return from_libusb(result);
}

// ---- device notices ----

Error LinuxBackend::register_device_notifications(std::string_view interface_class,
                                                  platform::DeviceNoticeCallback callback,
                                                  void* context,
                                                  platform::ObjectRef& registration) {
    {
        std::lock_guard lock(mutex_);
        if (!start_monitor_locked()) {
            return PAVO_ERROR_GEN_FAILURE;
        }
    }
    auto object =
        std::make_shared<Registration>(*this, std::string(interface_class), callback, context);
    {
        std::lock_guard lock(mutex_);
        registrations_.push_back(object.get());
    }
    registration = std::move(object);
    return PAVO_ERROR_SUCCESS;
}

void LinuxBackend::unregister(Registration* registration) {
    std::lock_guard delivery(delivery_mutex_);
    std::lock_guard lock(mutex_);
    std::erase(registrations_, registration);
}

bool LinuxBackend::start_monitor_locked() {
    if (monitor_thread_.joinable()) {
        return true;
    }
    UdevRef<udev_monitor> monitor(udev_monitor_new_from_netlink(udev_, "udev"));
    if (!monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", "usb_device") < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "net", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor.get()) < 0) {
        return false;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        return false;
    }
    // Terminals present now: their removal must be announced with the paths they had.
    for (const UsbDevice& device : enumerate()) {
        shown_[device.sys_path] = interfaces_of(device);
    }
    monitor_ = std::move(monitor);
    monitor_thread_ = std::thread([this, raw = monitor_.get()] { monitor_loop(raw); });
    return true;
}

void LinuxBackend::monitor_loop(udev_monitor* monitor) {
    pollfd fds[2] = {{udev_monitor_get_fd(monitor), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        UdevRef<udev_device> device(udev_monitor_receive_device(monitor));
        if (!device) {
            continue;
        }
        const char* action = udev_device_get_action(device.get());
        if (action != nullptr) {
            announce(action, device.get());
        }
    }
}

void LinuxBackend::announce(const std::string& action, udev_device* device) {
    // A terminal's tty or network interface appears a moment after its USB device, and only
    // with it can the card-terminal roads reach the terminal: its arrival is announced as
    // the terminal's arrival once more, so that a list filled at the first notice is filled
    // again. Their removal needs no notice of its own: the USB device's removal follows.
    const char* subsystem = udev_device_get_subsystem(device);
    if (subsystem != nullptr && std::strcmp(subsystem, "usb") != 0) {
        if (action != "add") {
            return;
        }
        device = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
        if (device == nullptr) {
            return;
        }
    }
    std::vector<std::pair<std::string, std::string>> interfaces;
    std::uint32_t event_type = 0;
    std::string sys_path = udev_device_get_syspath(device);
    {
        std::lock_guard lock(mutex_);
        if (action == "add") {
            UsbDevice found;
            if (!read_device(device, found)) {
                return;
            }
            interfaces = interfaces_of(found);
            shown_[sys_path] = interfaces;
            event_type = PAVO_DBT_DEVICEARRIVAL;
        } else if (action == "remove") {
            auto it = shown_.find(sys_path);
            if (it == shown_.end()) {
                return;
            }
            interfaces = std::move(it->second);
            shown_.erase(it);
            event_type = PAVO_DBT_DEVICEREMOVECOMPLETE;
        } else {
            return;
        }
    }
    std::lock_guard delivery(delivery_mutex_);
    for (const auto& [interface_class, path] : interfaces) {
        PavoDeviceInterfaceNotice notice{};
        notice.header.size = sizeof notice;
        notice.header.device_type = PAVO_DBT_DEVTYP_DEVICEINTERFACE;
        std::snprintf(notice.class_guid, sizeof notice.class_guid, "%s", interface_class.c_str());
        std::snprintf(notice.device_path, sizeof notice.device_path, "%s", path.c_str());
        std::vector<Registration*> targets;
        {
            std::lock_guard lock(mutex_);
            for (Registration* registration : registrations_) {
                if (same_text(registration->interface_class_, interface_class)) {
                    targets.push_back(registration);
                }
            }
        }
        for (Registration* registration : targets) {
            registration->callback_(registration->context_, event_type, &notice.header);
        }
    }
}

}  // namespace

std::unique_ptr<platform::Backend> make_backend(std::string& why) {
    libusb_context* usb = nullptr;
    int result = libusb_init(&usb);
    if (result != LIBUSB_SUCCESS) {
        why = std::string("libusb cannot start: ") + libusb_strerror(result);
        return nullptr;
    }
    udev* udev_context = udev_new();
    if (udev_context == nullptr) {
        libusb_exit(usb);
        why = "libudev cannot start";
        return nullptr;
    }
    return std::make_unique<LinuxBackend>(usb, udev_context);
}

}  // namespace pavo::linuxusb
