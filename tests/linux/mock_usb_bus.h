// Simulated USB terminals on umockdev's mocked USB bus: the simulator's own terminal model
// (its descriptors and DFU state machine) answers the usbdevfs requests of real host
// software – libusb, dfu-util, our Linux backend – in this process and in its children.
//
// The program must run under `umockdev-wrapper`. The terminals of the scenario that use the
// "winusb" road appear as USB devices (bus 1, one port each); when the model takes a
// terminal off the bus (a reset, a restart after manifestation) the device is removed with
// a "remove" uevent, and when it comes back it is added again under a new device number,
// with the descriptors of its new mode, as a real re-enumeration does.
//
// A "com" terminal whose DFU mode is on WinUSB appears too: in application mode as a USB
// serial device with the line ttyACM<n> (n counts the "com" terminals on the bus from 0; the
// Linux backend's default gives ttyACM0 the CT-API port 1), in DFU mode as above.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pavo/sim/sim.h"

namespace pavo::mockusb {

class MockUsbBus {
  public:
    // Builds the bus from a scenario; null (and `error` says why) when the scenario is
    // invalid or the process does not run under umockdev-wrapper.
    static std::unique_ptr<MockUsbBus> create(std::string_view scenario_json, std::string& error);
    // Builds the bus over the process's active simulator (PAVO_PLATFORM unset or "sim", a
    // scenario activated), so that the process's own CT-API calls reach the same terminals.
    // The bus must end before that simulator is replaced.
    static std::unique_ptr<MockUsbBus> create_on_active_simulator(std::string& error);

    MockUsbBus(const MockUsbBus&) = delete;
    MockUsbBus& operator=(const MockUsbBus&) = delete;
    ~MockUsbBus();

    // The serials of the terminals on the mocked bus, in port order.
    std::vector<std::string> serials() const;
    // The model's view of a terminal, found by its serial (false: no such terminal).
    bool terminal_info(std::string_view serial, sim::TerminalInfo& info) const;
    // How often the terminal has appeared on the mocked bus so far.
    int appearances(std::string_view serial) const;
    // The usbdevfs node the terminal has now ("" while it is off the bus).
    std::string device_node(std::string_view serial) const;
    // Waits until the terminal has appeared `count` times and is on the bus; false when
    // that has not happened after `limit_ms` of real time (a safety net, not a measurement).
    bool wait_for_appearance(std::string_view serial, int count, int limit_ms) const;
    // Takes the terminal's cable out (its removal uevent sent, its sysfs entry gone) and puts
    // it back (a new device number, its arrival uevent sent), as a user at the PC does; the
    // model's own notices do not bring an unplugged terminal back. False: no such terminal.
    bool unplug(std::string_view serial);
    bool plug(std::string_view serial);
    // Sends a "change" uevent for the terminal, as udev does when a rule or an attribute of
    // a device changes: the terminal stays as it is. False: no such terminal on the bus.
    bool send_change(std::string_view serial);

    struct Impl;

  private:
    explicit MockUsbBus(std::unique_ptr<Impl> impl);
    static std::unique_ptr<MockUsbBus> start(std::unique_ptr<Impl> impl, std::string& error);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pavo::mockusb
