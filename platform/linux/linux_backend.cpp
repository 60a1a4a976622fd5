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
#include "pavo/platform/windows_face.h"
#include "udev_util.h"

namespace pavo::linuxusb {
namespace {

using platform::Error;

constexpr Error kErrorInvalidFunction = 1;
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
    if (number(attribute(device, "idVendor"), 16) != platform::kMakerVendorId) {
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
    const std::string& instance = device.serial.empty() ? device.sys_name : device.serial;
    std::vector<std::pair<std::string, std::string>> result;
    for (std::string_view interface_class : classes) {
        result.emplace_back(interface_class, platform::usb_device_path(device.product_id, instance,
                                                                       interface_class));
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
        property(platform::DeviceProperty::class_guid) =
            platform::stored_class(platform::kNetworkAdapterSetupClass);
        property(platform::DeviceProperty::driver) = *device.adapter_driver_key;
    } else if (device.com_port) {
        property(platform::DeviceProperty::class_guid) =
            platform::stored_class(platform::kPortsSetupClass);
        property(platform::DeviceProperty::driver) = platform::driver_key(
            platform::kPortsSetupClass, platform::driver_instance(*device.com_port));
        property(platform::DeviceProperty::friendly_name) =
            platform::com_friendly_name(device.product, *device.com_port);
    }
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

class LinuxBackend final : public platform::Backend {
  public:
    LinuxBackend(libusb_context* usb, UdevRef<udev> udev_context)
        : usb_(usb), udev_(std::move(udev_context)) {}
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

  private:
    std::vector<UsbDevice> enumerate();
    const std::vector<UsbDevice>& walk_locked();
    bool bus_changed_locked();
    void remember_locked(const std::vector<UsbDevice>& devices);
    std::optional<UsbDevice> from_walk(std::string_view path);
    std::optional<UsbDevice> remembered(std::string_view path);
    std::optional<UsbDevice> searched(std::string_view path);
    Error open_node(const UsbDevice& found, platform::ObjectRef& object);
    bool start_monitor_locked();
    bool drain_watch_locked();
    void monitor_loop(udev_monitor* monitor);
    void announce(const std::string& action, udev_device* device);

    libusb_context* usb_;
    UdevRef<udev> udev_;
    std::mutex mutex_;
    // Device nodes of the open terminals. A node is new after every re-enumeration, so a
    // stale handle of a terminal that has left the bus never blocks its return.
    std::set<std::string> open_;
    // The sysfs device behind each device path the latest search handed out (by lookup
    // key): an open goes straight to it instead of walking the bus again.
    std::map<std::string, std::string> found_;
    // The latest walk of the bus, which answers every question about the devices until udev
    // reports any change on the bus: a listing's two class searches, the opens that follow
    // and the lookups of a version query then cost one walk. Without the udev monitor there
    // is no telling when a walk has gone stale, and every question walks again.
    std::optional<std::vector<UsbDevice>> walk_;
    // A second udev socket, read only under `mutex_`: by a question before it trusts the walk
    // and by the monitor's thread (so that it never fills). Reading an event and dropping the
    // walk are one step, so a walk taken after an event was read is never dropped for it.
    UdevRef<udev_monitor> watch_;
    platform::NoticeFanOut notices_;
    // What each terminal showed when it arrived: on removal its attributes are gone.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> shown_;
    UdevRef<udev_monitor> monitor_;
    int wake_fd_ = -1;
    std::thread monitor_thread_;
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
    watch_.reset();
    monitor_.reset();
    udev_.reset();
    libusb_exit(usb_);
}

std::vector<UsbDevice> LinuxBackend::enumerate() {
    std::vector<UsbDevice> result;
    UdevRef<udev_enumerate> scan(udev_enumerate_new(udev_.get()));
    if (!scan) {
        return result;
    }
    udev_enumerate_add_match_subsystem(scan.get(), "usb");
    udev_enumerate_add_match_property(scan.get(), "DEVTYPE", "usb_device");
    udev_enumerate_scan_devices(scan.get());
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan.get())) {
        UdevRef<udev_device> device(
            udev_device_new_from_syspath(udev_.get(), udev_list_entry_get_name(entry)));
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
    return result;
}

// Whether udev has reported anything on the bus since the walk was taken. Without the
// monitor every question counts as a change.
bool LinuxBackend::bus_changed_locked() {
    if (!monitor_thread_.joinable()) {
        return !start_monitor_locked();  // starting it took a walk
    }
    return drain_watch_locked();
}

// Reads every event waiting in the watch; true when there was one (or the socket failed).
bool LinuxBackend::drain_watch_locked() {
    bool changed = false;
    pollfd pending{udev_monitor_get_fd(watch_.get()), POLLIN, 0};
    // Bounded: a bus that never stops changing must not keep a question waiting.
    for (int i = 0; i < 4096; ++i) {
        int ready = ::poll(&pending, 1, 0);
        if (ready == 0) {
            break;
        }
        changed = true;
        if (ready < 0) {
            break;
        }
        // An event, or the socket's error (events lost to a full buffer): read, it is not
        // reported again, and the monitor's thread does not wake for it for ever.
        UdevRef<udev_device> event(udev_monitor_receive_device(watch_.get()));
    }
    return changed;
}

const std::vector<UsbDevice>& LinuxBackend::walk_locked() {
    if (bus_changed_locked()) {
        walk_.reset();
    }
    if (!walk_) {
        walk_ = enumerate();
        remember_locked(*walk_);
    }
    return *walk_;
}

Error LinuxBackend::get_class_devices(std::string_view interface_class,
                                      std::vector<platform::DeviceInterface>& set) {
    set.clear();
    std::vector<UsbDevice> devices;
    {
        std::lock_guard lock(mutex_);
        devices = walk_locked();
    }
    // The ports follow the setting as it is now, which no udev event announces.
    assign_com_ports(devices);
    for (const UsbDevice& device : devices) {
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
            property(platform::DeviceProperty::hardware_id) =
                platform::usb_hardware_ids(device.product_id, device.bcd_device);
            // A DFU-mode terminal on Linux is driven from user space, like a WinUSB device.
            std::string_view setup_class =
                same_text(interface_class, platform::kMakerInterfaceClass)
                    ? platform::kWinUsbSetupClass
                    : platform::kUsbSetupClass;
            property(platform::DeviceProperty::class_guid) = platform::stored_class(setup_class);
            property(platform::DeviceProperty::driver) = platform::driver_key(
                setup_class,
                platform::driver_instance(static_cast<unsigned>(device.address) % 10000u));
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

void LinuxBackend::remember_locked(const std::vector<UsbDevice>& devices) {
    found_.clear();
    for (const UsbDevice& device : devices) {
        for (const auto& [interface_class, path] : interfaces_of(device)) {
            found_[platform::lookup_key(path)] = device.sys_path;  // the last one, as a walk
        }
    }
}

// The device the current walk found behind `path`, while the bus has not changed since.
std::optional<UsbDevice> LinuxBackend::from_walk(std::string_view path) {
    std::lock_guard lock(mutex_);
    if (bus_changed_locked()) {
        walk_.reset();
    }
    if (!walk_) {
        return std::nullopt;
    }
    auto it = found_.find(platform::lookup_key(path));
    if (it == found_.end()) {
        return std::nullopt;
    }
    for (const UsbDevice& device : *walk_) {
        if (device.sys_path != it->second) {
            continue;
        }
        for (const auto& [interface_class, entry_path] : interfaces_of(device)) {
            if (same_text(entry_path, path)) {
                return device;
            }
        }
    }
    return std::nullopt;
}

// The device a search handed `path` out for, read again from its own sysfs entry: still
// there and still showing that path (a terminal that re-enumerated in another mode shows
// another path, and one that left has no attributes).
std::optional<UsbDevice> LinuxBackend::remembered(std::string_view path) {
    std::string sys_path;
    {
        std::lock_guard lock(mutex_);
        auto it = found_.find(platform::lookup_key(path));
        if (it == found_.end()) {
            return std::nullopt;
        }
        sys_path = it->second;
    }
    UdevRef<udev_device> device(udev_device_new_from_syspath(udev_.get(), sys_path.c_str()));
    UsbDevice found;
    if (!device || !read_device(device.get(), found)) {
        return std::nullopt;
    }
    for (const auto& [interface_class, entry_path] : interfaces_of(found)) {
        if (same_text(entry_path, path)) {
            return found;
        }
    }
    return std::nullopt;
}

// A path no search handed out, or one whose device has changed since: one walk of the bus.
std::optional<UsbDevice> LinuxBackend::searched(std::string_view path) {
    std::lock_guard lock(mutex_);
    bus_changed_locked();  // the walk below sees whatever that was
    walk_ = enumerate();
    remember_locked(*walk_);
    const std::vector<UsbDevice>& devices = *walk_;
    // Two terminals showing one path: the later in port order answers, as it always has.
    std::optional<UsbDevice> target;
    for (const UsbDevice& device : devices) {
        for (const auto& [entry_class, entry_path] : interfaces_of(device)) {
            if (same_text(entry_path, path)) {
                target = device;
            }
        }
    }
    return target;
}

Error LinuxBackend::open_device(std::string_view path, platform::ObjectRef& object) {
    std::optional<UsbDevice> target = from_walk(path);
    bool from_current_walk = target.has_value();
    if (!target) {
        target = remembered(path);
    }
    if (!target) {
        target = searched(path);
    }
    if (!target) {
        return PAVO_ERROR_FILE_NOT_FOUND;
    }
    Error result = open_node(*target, object);
    if (result == PAVO_ERROR_FILE_NOT_FOUND && from_current_walk) {
        // The device left before udev said so: the bus as it is now answers.
        {
            std::lock_guard lock(mutex_);
            walk_.reset();
        }
        target = searched(path);
        if (!target) {
            return PAVO_ERROR_FILE_NOT_FOUND;
        }
        result = open_node(*target, object);
    }
    return result;
}

Error LinuxBackend::open_node(const UsbDevice& found, platform::ObjectRef& object) {
    const UsbDevice* target = &found;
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
    registration = notices_.add(interface_class, callback, context);
    return PAVO_ERROR_SUCCESS;
}

bool LinuxBackend::start_monitor_locked() {
    if (monitor_thread_.joinable()) {
        return true;
    }
    auto listening = [this] {
        UdevRef<udev_monitor> monitor(udev_monitor_new_from_netlink(udev_.get(), "udev"));
        if (!monitor ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", "usb_device") <
                0 ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) < 0 ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "net", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor.get()) < 0) {
            monitor.reset();
        }
        return monitor;
    };
    UdevRef<udev_monitor> monitor = listening();
    UdevRef<udev_monitor> watch = listening();
    if (!monitor || !watch) {
        return false;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        return false;
    }
    // Terminals present now: their removal must be announced with the paths they had. The
    // monitor already listens, so a change during this walk is seen at the next question.
    walk_ = enumerate();
    remember_locked(*walk_);
    for (const UsbDevice& device : *walk_) {
        shown_[device.sys_path] = interfaces_of(device);
    }
    monitor_ = std::move(monitor);
    watch_ = std::move(watch);
    monitor_thread_ = std::thread([this, raw = monitor_.get()] { monitor_loop(raw); });
    return true;
}

void LinuxBackend::monitor_loop(udev_monitor* monitor) {
    pollfd fds[3] = {{udev_monitor_get_fd(monitor), POLLIN, 0},
                     {wake_fd_, POLLIN, 0},
                     {udev_monitor_get_fd(watch_.get()), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        if (fds[2].revents != 0) {
            std::lock_guard lock(mutex_);
            if (drain_watch_locked()) {
                walk_.reset();
            }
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
    for (const auto& [interface_class, path] : interfaces) {
        notices_.deliver(event_type, interface_class, path);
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
    UdevRef<udev> udev_context(udev_new());
    if (!udev_context) {
        libusb_exit(usb);
        why = "libudev cannot start";
        return nullptr;
    }
    return std::make_unique<LinuxBackend>(usb, std::move(udev_context));
}

}  // namespace pavo::linuxusb

namespace pavo::linuxusb {
namespace {

// Part of the platform library: the table has it before any backend is chosen.
const bool registered = platform::register_backend("linux", &make_backend);

}  // namespace
}  // namespace pavo::linuxusb
