// The udev objects the Linux backend holds, each with one owner, and the walk every road
// takes from a terminal's USB device to the device of a subsystem below it.
#pragma once

#include <libudev.h>

#include <memory>
#include <string>

namespace pavo::linuxusb {

struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
template <typename T>
using UdevRef = std::unique_ptr<T, UdevUnref>;

// The first device of `subsystem` below `parent`, in sysfs order (a terminal's first tty,
// its first network interface); null when it has none.
UdevRef<udev_device> first_child_of_subsystem(udev_device* parent, const char* subsystem);

}  // namespace pavo::linuxusb
