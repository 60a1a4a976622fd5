/*
 * Puts the simulator's USB terminals on a umockdev testbed as usbdevfs nodes and sysfs records, so
 * a host using libusb and libudev finds and drives them. Impl either owns a SimBackend built from
 * a scenario or borrows the process's active one. start makes a Port for each eligible terminal
 * and subscribes to the model's device notices, and resync then shows or hides each port to follow
 * the model's presence and generation. Ioctls on a node reach handle through on_ioctl, where
 * control urbs become the model's WinUSB control transfers, complete at submission and queue for
 * reaping. The bus mutex guards ports and testbed calls and is always taken before the model's
 * pc_mutex.
 */
#include "mock_usb_bus.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "pavo/platform/devices.h"
#include "scenario.h"
#include "sim_backend.h"
#include "usb_terminal.h"

namespace pavo::mockusb {
namespace {

using platform::Error;

// Writes two uppercase digits per byte, high nibble first: {0x12, 0xAB} gives "12AB". The same
// text fills both the node's contents and the descriptors attribute in show.
std::string hex_upper(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

// Deleter that lets unique_ptr drop one GObject reference on umockdev objects; a null pointer is
// skipped.
struct GObjectUnref {
    void operator()(void* object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
using TestbedRef = std::unique_ptr<UMockdevTestbed, GObjectUnref>;
using IoctlBaseRef = std::unique_ptr<UMockdevIoctlBase, GObjectUnref>;
using IoctlDataRef = std::unique_ptr<UMockdevIoctlData, GObjectUnref>;

// Asks umockdev for the client memory at offset, length bytes long, as a child data object owned
// by the returned reference. On failure the GError is freed and null comes back; every caller then
// completes the ioctl with EFAULT.
IoctlDataRef resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
    GError* error = nullptr;
    UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error != nullptr) {
        g_error_free(error);
        return nullptr;
    }
    return IoctlDataRef(child);
}

}  // namespace

// One terminal's place on the mocked bus.
struct Port {
    // Shared with the model; its present, in_dfu and generation fields are read only under
    // pc_mutex.
    sim::TerminalRef terminal;
    std::string sys_path;  // without the /sys prefix
    std::string node;      // the usbdevfs node while shown, else ""
    int tty_number = -1;   // a card-terminal terminal's serial line: ttyACM<n>
    std::string tty_path;  // its sysfs path (without /sys) while shown, else ""
    // The terminal's generation when this port was last shown; resync reshows the port when the
    // model's value moves on.
    std::uint32_t generation = 0;
    // Counts successful shows, so a terminal that restarts once after its first showing reaches 2.
    int appearances = 0;
    bool unplugged = false;      // the cable is out, whatever the model says
    platform::ObjectRef device;  // the model's handles for this appearance
    platform::ObjectRef winusb;
    // Urbs already answered and written back, handed out oldest first by reap; cleared on hide.
    std::deque<IoctlDataRef> completed;  // urbs waiting to be reaped
    // Kept for the bus's whole life, not dropped on hide, so the destructor can cut every one of
    // them off from this Impl.
    std::vector<IoctlBaseRef> handlers;  // one per node the terminal ever had
};

struct MockUsbBus::Impl {
    // A bus with its own simulator, built from a parsed scenario; model points into owned.
    explicit Impl(sim::Scenario scenario)
        : owned(std::make_unique<sim::SimBackend>(std::move(scenario))), model(owned.get()) {}
    // A bus on the process's active simulator; model points into kept, which holds it alive.
    explicit Impl(sim::ActiveSim active) : kept(std::move(active)), model(&**kept) {}

    std::unique_ptr<sim::SimBackend> owned;  // null when the bus serves the process's simulator
    // The process's simulator stays alive while the bus serves it, also once replaced.
    std::optional<sim::ActiveSim> kept;
    // The simulator every port talks to, whichever of the two constructors set it.
    sim::SimBackend* model;
    TestbedRef testbed;
    platform::ObjectRef registration;
    mutable std::mutex mutex;  // guards ports and every testbed call; taken before pc_mutex
    mutable std::condition_variable changed;
    std::deque<Port> ports;  // never relocated: a port owns live umockdev objects
    // Each show takes the next number, so a terminal that comes back gets a new node (first show:
    // /dev/bus/usb/001/002, minor 1). Requests on its old node then find no port and get ENODEV.
    int next_device_number = 2;

    // Only shown ports have a node, so a hidden port never matches.
    Port* port_by_node(const char* node) {
        for (Port& port : ports) {
            if (!port.node.empty() && port.node == node) {
                return &port;
            }
        }
        return nullptr;
    }
    // First port whose terminal has this serial, or null.
    Port* port_by_serial(std::string_view serial) {
        for (Port& port : ports) {
            if (port.terminal->serial == serial) {
                return &port;
            }
        }
        return nullptr;
    }
    const Port* port_by_serial(std::string_view serial) const {
        for (const Port& port : ports) {
            if (port.terminal->serial == serial) {
                return &port;
            }
        }
        return nullptr;
    }

    void resync();
    void show(Port& port);
    void show_tty(Port& port);
    void hide(Port& port);
    Error transfer(Port& port, const platform::UsbSetupPacket& setup, std::uint8_t* data,
                   std::uint32_t& transferred);
    bool handle(UMockdevIoctlClient* client);
    void submit(Port& port, UMockdevIoctlClient* client);
    void reap(Port& port, UMockdevIoctlClient* client);
};

namespace {

// GLib signal callback for every ioctl on an attached node. handle returns true on every path, so
// umockdev never treats a request as unhandled.
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    return static_cast<MockUsbBus::Impl*>(user)->handle(client) ? TRUE : FALSE;
}

// Any model notice leads to a full resync; the event type and data are ignored, since resync reads
// the model's state directly.
void on_notice(void* context, std::uint32_t, const PavoDeviceBroadcastHeader*) {
    auto* impl = static_cast<MockUsbBus::Impl*>(context);
    std::lock_guard lock(impl->mutex);
    impl->resync();
}

}  // namespace

// A card-terminal terminal in application mode is a USB serial device: its serial line
// appears below its first interface, as the kernel's cdc_acm driver shows it. It is added
// before the device itself, so that the device's "add" event never reaches a host program
// while the line is still missing. The line has no /dev node: nothing here opens it (the
// CT-API calls go through the relay), and umockdev cannot make the same node twice.
void MockUsbBus::Impl::show_tty(Port& port) {
    const std::string name = "ttyACM" + std::to_string(port.tty_number);
    // The interface is named after the device's last path part: "/.../usb1/1-1" gives "1-1:1.0",
    // and the line's path becomes "/.../1-1/1-1:1.0/tty/ttyACM0".
    const std::string interface_name = port.sys_path.substr(port.sys_path.rfind('/') + 1) + ":1.0";
    const std::string path = port.sys_path + "/" + interface_name + "/tty/" + name;
    char record[512];
    // MINOR and the dev attribute both carry the port's tty number, so they agree.
    std::snprintf(record, sizeof record,
                  "P: %s\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/%s\nE: MAJOR=166\n"
                  "E: MINOR=%d\nA: dev=166:%d\\n\n",
                  path.c_str(), name.c_str(), port.tty_number, port.tty_number);
    GError* error = nullptr;
    // On failure tty_path stays empty, and hide then skips the line.
    if (!umockdev_testbed_add_from_string(testbed.get(), record, &error)) {
        std::fprintf(stderr, "mock USB bus: cannot add %s: %s\n", path.c_str(),
                     error != nullptr ? error->message : "unknown error");
        if (error != nullptr) {
            g_error_free(error);
        }
        return;
    }
    port.tty_path = path;
}

// Snapshots everything it needs from the model under pc_mutex, then builds and adds the record
// without that lock. The descriptors are the device descriptor followed by the configuration set,
// and the recorded generation lets resync notice a later restart.
void MockUsbBus::Impl::show(Port& port) {
    std::vector<std::uint8_t> descriptors;
    std::uint16_t product_id = 0;
    std::string product;
    bool serial_line = false;
    {
        std::lock_guard pc(model->pc_mutex());
        descriptors = sim::device_descriptor(*port.terminal);
        std::vector<std::uint8_t> configuration = sim::configuration_set(*port.terminal);
        descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
        product_id = sim::current_product_id(*port.terminal);
        port.generation = port.terminal->generation;
        // The serial line exists only for a COM-port terminal that is in application mode.
        serial_line = port.tty_number >= 0 && !port.terminal->in_dfu;
        std::vector<std::uint8_t> text;
        // String index 2. Starting at byte 2 skips the descriptor header and then keeps the low
        // byte of each UTF-16LE unit: {len, 3, 'V', 0, 'E', 0} gives "VE". i + 1 < size keeps a
        // trailing odd byte out.
        if (sim::string_descriptor(*port.terminal, 2, text)) {
            // The kernel shows the product string in sysfs; the terminal's are plain ASCII.
            for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
                product.push_back(static_cast<char>(text[i]));
            }
        }
    }
    int number = next_device_number++;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", number);
    // The N: line is given a literal "%s" as its argument. The hex text is put in afterwards (see
    // the replace below), so its length never counts against this 1024-byte buffer. MINOR is the
    // device number less one, and PRODUCT holds vendor, product and bcdDevice in unpadded hex.
    char properties[1024];
    std::snprintf(properties, sizeof properties,
                  "P: %s\n"
                  "N: bus/usb/001/%03d=%s\n"
                  "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=%s\nE: DRIVER=usb\n"
                  "E: BUSNUM=001\nE: DEVNUM=%03d\nE: MAJOR=189\nE: MINOR=%d\n"
                  "E: PRODUCT=%x/%x/%x\nE: ID_VENDOR_ID=%04x\nE: ID_MODEL_ID=%04x\n"
                  "E: ID_SERIAL_SHORT=%s\n"
                  "A: busnum=1\\n\nA: devnum=%d\\n\nA: speed=12\\n\nA: bConfigurationValue=1\\n\n"
                  "A: bNumConfigurations=1\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\n"
                  "A: dev=189:%d\\n\n",
                  port.sys_path.c_str(), number, "%s", node, number, number - 1, sim::kVendorId,
                  product_id, port.terminal->bcd_device, sim::kVendorId, product_id,
                  port.terminal->serial.c_str(), number, sim::kVendorId, product_id, number - 1);
    // The node's contents and the descriptors attribute hold the same bytes: what the
    // kernel would show for the device's cached descriptors.
    std::string record = properties;
    std::string hex = hex_upper(descriptors);
    // The first "%s" in the record is the placeholder in the N: line, because nothing formatted
    // before it contains one.
    record.replace(record.find("%s"), 2, hex);
    record += "H: descriptors=" + hex + "\n";
    char attributes[64];
    std::snprintf(attributes, sizeof attributes, "A: bcdDevice=%04x\\n\n",
                  port.terminal->bcd_device);
    record += attributes;
    // Only strings the terminal reports appear, as in sysfs.
    if (port.terminal->serial_index) {
        record += "A: serial=" + port.terminal->serial + "\\n\n";
    }
    if (!product.empty()) {
        record += "A: product=" + product + "\\n\n";
    }

    if (serial_line) {
        show_tty(port);
    }
    // The device logic listens before the device is announced: a host that opens the node
    // as soon as its "add" uevent arrives must find it answering, as a real device does.
    port.node = node;
    GError* error = nullptr;
    // A new handler for each appearance, connected with this Impl as user data; the destructor
    // disconnects it by that data.
    IoctlBaseRef handler(umockdev_ioctl_base_new());
    g_signal_connect_data(handler.get(), "handle-ioctl", reinterpret_cast<GCallback>(on_ioctl),
                          this, nullptr, static_cast<GConnectFlags>(0));
    if (!umockdev_testbed_attach_ioctl(testbed.get(), node, handler.get(), &error)) {
        std::fprintf(stderr, "mock USB bus: cannot serve %s: %s\n", node,
                     error != nullptr ? error->message : "unknown error");
        if (error != nullptr) {
            g_error_free(error);
            error = nullptr;
        }
    }
    // Kept even if attaching failed, so that every handler connected to this Impl can be
    // disconnected.
    port.handlers.push_back(std::move(handler));
    // If adding fails the node is cleared, so the port counts as hidden, appearances stays
    // unchanged and the next resync tries to show it again.
    if (!umockdev_testbed_add_from_string(testbed.get(), record.c_str(), &error)) {
        std::fprintf(stderr, "mock USB bus: cannot add %s: %s\n", port.sys_path.c_str(),
                     error != nullptr ? error->message : "unknown error");
        if (error != nullptr) {
            g_error_free(error);
        }
        port.node.clear();
        return;
    }
    ++port.appearances;
    // Adding the device has sent its "add" uevent already.
    changed.notify_all();
}

// Removes the serial line before the device, the reverse of show. Clearing the node stops requests
// from matching the port. Dropping the queued urbs and the model's handles makes the next
// appearance's first transfer open the terminal afresh.
void MockUsbBus::Impl::hide(Port& port) {
    if (!port.tty_path.empty()) {
        std::string tty = "/sys" + port.tty_path;
        umockdev_testbed_uevent(testbed.get(), tty.c_str(), "remove");
        umockdev_testbed_remove_device(testbed.get(), tty.c_str());
        port.tty_path.clear();
    }
    std::string sys = "/sys" + port.sys_path;
    // The removal alone sends no event; a host program learns of it from the uevent.
    umockdev_testbed_uevent(testbed.get(), sys.c_str(), "remove");
    umockdev_testbed_remove_device(testbed.get(), sys.c_str());
    port.node.clear();
    port.completed.clear();
    port.winusb.reset();
    port.device.reset();
    changed.notify_all();
}

// Caller holds mutex. For each port, presence means the model says present and the cable is not
// pulled. A shown port is hidden when absent or when its generation moved, then shown again if
// present. For example, a restart that bumps the generation from 1 to 2 while the terminal stays
// present hides and reshows the port in one pass, with a new node and one more appearance.
void MockUsbBus::Impl::resync() {
    for (Port& port : ports) {
        bool present = false;
        std::uint32_t generation = 0;
        {
            std::lock_guard pc(model->pc_mutex());
            present = port.terminal->present && !port.unplugged;
            generation = port.terminal->generation;
        }
        if (!port.node.empty() && (!present || generation != port.generation)) {
            hide(port);
        }
        if (port.node.empty() && present) {
            show(port);
        }
    }
}

// Opens the model's device and WinUSB handle on the first transfer of an appearance, using the
// path for the terminal's current product ID. A terminal that is gone, or restarted since this
// node was shown, answers DEVICE_NOT_CONNECTED. A failed open resets the device handle so that a
// later transfer tries again.
Error MockUsbBus::Impl::transfer(Port& port, const platform::UsbSetupPacket& setup,
                                 std::uint8_t* data, std::uint32_t& transferred) {
    if (!port.winusb) {
        std::string path;
        {
            std::lock_guard pc(model->pc_mutex());
            if (!port.terminal->present || port.terminal->generation != port.generation) {
                return PAVO_ERROR_DEVICE_NOT_CONNECTED;
            }
            path = sim::device_path(*port.terminal, sim::current_product_id(*port.terminal),
                                    platform::kMakerInterfaceClass);
        }
        Error error = model->open_device(path, port.device);
        if (error == PAVO_ERROR_SUCCESS) {
            error = model->winusb_initialize(*port.device, port.winusb);
        }
        if (error != PAVO_ERROR_SUCCESS) {
            port.device.reset();
            return error;
        }
    }
    return model->winusb_control_transfer(*port.winusb, setup, data, transferred);
}

// Reads the client's usbdevfs_urb. Only control urbs that hold at least the 8-byte setup are
// served, and the buffer is resolved through the urb's buffer pointer for buffer_length bytes.
void MockUsbBus::Impl::submit(Port& port, UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    IoctlDataRef urb_data = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urb_data) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb urb{};
    std::memcpy(&urb, urb_data->data, sizeof urb);
    if (urb.type != USBDEVFS_URB_TYPE_CONTROL || urb.buffer_length < 8) {
        // The terminal has only its default pipe.
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    IoctlDataRef buffer = resolve(urb_data.get(), offsetof(usbdevfs_urb, buffer),
                                  static_cast<std::size_t>(urb.buffer_length));
    if (!buffer) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    const std::uint8_t* raw = buffer->data;
    platform::UsbSetupPacket setup;
    setup.bmRequestType = raw[0];
    setup.bRequest = raw[1];
    // Setup fields are little-endian: raw[6] = 0x00 and raw[7] = 0x04 give wLength 1024.
    setup.wValue = static_cast<std::uint16_t>(raw[2] | (raw[3] << 8));
    setup.wIndex = static_cast<std::uint16_t>(raw[4] | (raw[5] << 8));
    setup.wLength = static_cast<std::uint16_t>(raw[6] | (raw[7] << 8));
    // The data stage follows the setup in the same buffer, so buffer_length 1032 allows wLength up
    // to 1024. buffer_length is at least 8 here, so the subtraction cannot go negative.
    if (setup.wLength > urb.buffer_length - 8) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    std::uint32_t transferred = 0;
    // Data moves through the client buffer just after the setup.
    Error error = transfer(port, setup, buffer->data + 8, transferred);
    // A vanished terminal fails the submission itself with ENODEV rather than completing the urb.
    if (error == PAVO_ERROR_DEVICE_NOT_CONNECTED) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    // Anything else the terminal refuses, it refuses the way a USB device can: a stall.
    urb.status = error == PAVO_ERROR_SUCCESS ? 0 : -EPIPE;
    urb.actual_length = error == PAVO_ERROR_SUCCESS ? static_cast<int>(transferred) : 0;
    // The urb's status and actual length are written back into client memory before it is queued.
    std::memcpy(urb_data->data, &urb, sizeof urb);
    // The resolved urb is queued so that reap can give the client back this same urb's address.
    port.completed.push_back(std::move(urb_data));
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Both blocking and non-blocking reaps answer EAGAIN when nothing is queued, since every urb
// completes at submission and waiting could never help. Otherwise the oldest urb's address goes
// into the client's pointer slot, so urbs are reaped in submission order.
void MockUsbBus::Impl::reap(Port& port, UMockdevIoctlClient* client) {
    if (port.completed.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return;
    }
    IoctlDataRef slot = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*));
    if (!slot) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    umockdev_ioctl_data_set_ptr(slot.get(), 0, port.completed.front().get());
    port.completed.pop_front();
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Runs on umockdev's ioctl thread under the bus mutex, finds the port from the node being used,
// and answers every request before returning.
bool MockUsbBus::Impl::handle(UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex);
    Port* port = port_by_node(umockdev_ioctl_client_get_devnode(client));
    if (port == nullptr) {
        // A node of an earlier appearance: the device it named is gone.
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return true;
    }
    unsigned long request = umockdev_ioctl_client_get_request(client);
    switch (request) {
        case USBDEVFS_SUBMITURB:
            submit(*port, client);
            return true;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            reap(*port, client);
            return true;
        case USBDEVFS_DISCARDURB:
            // Every urb completes at submission: there is never one left to discard.
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return true;
        case USBDEVFS_GET_CAPABILITIES: {
            // Four zero bytes: no optional capability is reported.
            IoctlDataRef caps = resolve(umockdev_ioctl_client_get_arg(client), 0, 4);
            if (caps) {
                std::memset(caps->data, 0, 4);
            }
            umockdev_ioctl_client_complete(client, caps ? 0 : -1, caps ? 0 : EFAULT);
            return true;
        }
        case USBDEVFS_CONNECTINFO: {
            // Asked when a host wraps an already open node.
            IoctlDataRef info =
                resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_connectinfo));
            if (info) {
                usbdevfs_connectinfo connect{};
                // The device number is read back from the node's last three digits:
                // "/dev/bus/usb/001/007" gives 7.
                connect.devnum =
                    static_cast<unsigned>(std::stoi(port->node.substr(port->node.size() - 3)));
                std::memcpy(info->data, &connect, sizeof connect);
            }
            umockdev_ioctl_client_complete(client, info ? 0 : -1, info ? 0 : EFAULT);
            return true;
        }
        case USBDEVFS_GET_SPEED:
            umockdev_ioctl_client_complete(client, 2, 0);  // full speed, as the terminal runs
            return true;
        // These succeed without effect: the model keeps no interface, configuration or halt state
        // for this bus.
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_DISCONNECT_CLAIM:
        case USBDEVFS_CLEAR_HALT:
            umockdev_ioctl_client_complete(client, 0, 0);
            return true;
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            // No kernel driver is bound to the terminal.
            umockdev_ioctl_client_complete(client, -1, ENODATA);
            return true;
        // Taken under pc_mutex after the bus mutex, keeping the lock order. An absent terminal
        // answers ENODEV.
        case USBDEVFS_RESET: {
            // The model takes the terminal off the bus (and brings it back) on its own
            // scheduler; the mocked bus follows through its notices.
            std::lock_guard pc(model->pc_mutex());
            Error error = port->terminal->present ? sim::usb_reset(*model, port->terminal)
                                                  : PAVO_ERROR_DEVICE_NOT_CONNECTED;
            umockdev_ioctl_client_complete(client, error == PAVO_ERROR_SUCCESS ? 0 : -1,
                                           error == PAVO_ERROR_SUCCESS ? 0 : ENODEV);
            return true;
        }
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return true;
    }
}

MockUsbBus::MockUsbBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Takes the lock, hides every shown port so its devices leave the testbed, and disconnects every
// handler this Impl was connected to.
MockUsbBus::~MockUsbBus() {
    // No notice may arrive while the bus is taken down.
    impl_->registration.reset();
    std::lock_guard lock(impl_->mutex);
    for (Port& port : impl_->ports) {
        if (!port.node.empty()) {
            impl_->hide(port);
        }
        // The testbed may outlive this bus in umockdev's own references: a late request
        // must not reach it.
        for (const IoctlBaseRef& handler : port.handlers) {
            g_signal_handlers_disconnect_matched(handler.get(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                 nullptr, impl_.get());
        }
    }
}

// A parse failure returns null with the parser's error text.
std::unique_ptr<MockUsbBus> MockUsbBus::create(std::string_view scenario_json, std::string& error) {
    sim::Scenario scenario;
    if (!sim::parse_scenario(scenario_json, scenario, error)) {
        return nullptr;
    }
    return start(std::make_unique<Impl>(std::move(scenario)), error);
}

// Needs the process's platform to be the simulator; otherwise returns null with an explanation.
std::unique_ptr<MockUsbBus> MockUsbBus::create_on_active_simulator(std::string& error) {
    sim::ActiveSim active = sim::active_backend();
    if (!active) {
        error = "the process's platform is not the simulator: leave PAVO_PLATFORM unset or \"sim\"";
        return nullptr;
    }
    return start(std::make_unique<Impl>(std::move(active)), error);
}

// Ports take sysfs names 1-1, 1-2 and so on in scenario order, and only COM-port terminals take
// tty numbers, counting from 0. For [winusb, com with DFU on winusb, other] the first two become
// 1-1 and 1-2 (ttyACM0) and the third is skipped. Notices are subscribed before the first resync,
// so a change made after that resync is not missed.
std::unique_ptr<MockUsbBus> MockUsbBus::start(std::unique_ptr<Impl> impl, std::string& error) {
    impl->testbed.reset(umockdev_testbed_new());
    if (!umockdev_in_mock_environment()) {
        error = "the mocked USB bus needs umockdev: run the program under umockdev-wrapper";
        return nullptr;
    }
    int port_number = 1;
    int tty_number = 0;
    for (const auto& terminal : impl->model->pc().terminals) {
        // WinUSB terminals, and COM-port terminals whose DFU mode is on WinUSB: a Linux host
        // drives both from user space.
        const bool com =
            terminal->road == sim::Road::com && terminal->dfu_road == sim::Road::winusb;
        if (terminal->road != sim::Road::winusb && !com) {
            continue;
        }
        Port& port = impl->ports.emplace_back();
        port.terminal = terminal;
        port.sys_path = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port_number++);
        if (com) {
            port.tty_number = tty_number++;
        }
    }
    if (impl->ports.empty()) {
        error =
            "the scenario has no terminal on the \"winusb\" road (or a \"com\" terminal "
            "with its DFU mode there) to put on the mocked bus";
        return nullptr;
    }
    Error status = impl->model->register_device_notifications(
        platform::kUsbDeviceInterfaceClass, on_notice, impl.get(), impl->registration);
    if (status != PAVO_ERROR_SUCCESS) {
        error = "the simulator refused the bus notices";
        return nullptr;
    }
    {
        std::lock_guard lock(impl->mutex);
        impl->resync();
    }
    return std::unique_ptr<MockUsbBus>(new MockUsbBus(std::move(impl)));
}

// Copies the terminal's state under the bus mutex and then pc_mutex, turning each request record
// into its operation name. Returns false for an unknown serial.
bool MockUsbBus::terminal_info(std::string_view serial, sim::TerminalInfo& info) const {
    std::lock_guard lock(impl_->mutex);
    const Port* port = impl_->port_by_serial(serial);
    if (port == nullptr) {
        return false;
    }
    std::lock_guard pc(impl_->model->pc_mutex());
    const sim::Terminal& t = *port->terminal;
    info = {};
    info.present = t.present;
    info.in_dfu = t.in_dfu;
    info.open = t.open;
    info.state = static_cast<std::uint8_t>(t.state);
    info.status = t.status;
    info.received = t.received;
    info.flash = t.flash;
    for (const sim::RequestRecord& record : t.requests.entries()) {
        info.requests.push_back(
            {sim::op_name(record.op), record.code, record.setup, record.length});
    }
    return true;
}

// Serials in port order, whether shown or not.
std::vector<std::string> MockUsbBus::serials() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> result;
    for (const Port& port : impl_->ports) {
        result.push_back(port.terminal->serial);
    }
    return result;
}

// Zero for an unknown serial.
int MockUsbBus::appearances(std::string_view serial) const {
    std::lock_guard lock(impl_->mutex);
    const Port* port = impl_->port_by_serial(serial);
    return port != nullptr ? port->appearances : 0;
}

// Empty while the port is hidden or the serial is unknown.
std::string MockUsbBus::device_node(std::string_view serial) const {
    std::lock_guard lock(impl_->mutex);
    const Port* port = impl_->port_by_serial(serial);
    return port != nullptr ? port->node : std::string();
}

// The unplugged flag overrides the model's presence, and resync hides the port at once. plug
// clears it, and the port is shown again only if the model says present.
bool MockUsbBus::unplug(std::string_view serial) {
    std::lock_guard lock(impl_->mutex);
    Port* port = impl_->port_by_serial(serial);
    if (port == nullptr) {
        return false;
    }
    port->unplugged = true;
    impl_->resync();
    return true;
}

bool MockUsbBus::plug(std::string_view serial) {
    std::lock_guard lock(impl_->mutex);
    Port* port = impl_->port_by_serial(serial);
    if (port == nullptr) {
        return false;
    }
    port->unplugged = false;
    impl_->resync();
    return true;
}

// Sends a "change" uevent for a shown device without altering its record; false while hidden or
// unknown.
bool MockUsbBus::send_change(std::string_view serial) {
    std::lock_guard lock(impl_->mutex);
    Port* port = impl_->port_by_serial(serial);
    if (port == nullptr || port->node.empty()) {
        return false;
    }
    std::string sys = "/sys" + port->sys_path;
    umockdev_testbed_uevent(impl_->testbed.get(), sys.c_str(), "change");
    return true;
}

// True once the port has appeared count times and is shown right now. For a terminal that restarts
// after its first showing, count 2 waits for the comeback. show and hide wake the wait; the result
// is false on timeout.
bool MockUsbBus::wait_for_appearance(std::string_view serial, int count, int limit_ms) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] {
        const Port* port = impl_->port_by_serial(serial);
        return port != nullptr && port->appearances >= count && !port->node.empty();
    });
}

}  // namespace pavo::mockusb
