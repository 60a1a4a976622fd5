/*
 * Finds the device of a given subsystem below a parent through a udev enumeration, taking the
 * match with the smallest syspath so that the answer does not depend on the order udev lists them
 * in.
 */
#include "udev_util.h"

namespace pavo::linuxusb {

UdevRef<udev_device> first_child_of_subsystem(udev_device* parent, const char* subsystem) {
    udev* context = udev_device_get_udev(parent);
    UdevRef<udev_enumerate> scan(udev_enumerate_new(context));
    if (!scan || udev_enumerate_add_match_parent(scan.get(), parent) < 0 ||
        udev_enumerate_add_match_subsystem(scan.get(), subsystem) < 0 ||
        udev_enumerate_scan_devices(scan.get()) < 0) {
        return nullptr;
    }
    std::string first_path;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan.get())) {
        std::string path = udev_list_entry_get_name(entry);
        // Paths compare as strings, so ".../ttyACM10" sorts before ".../ttyACM2".
        if (first_path.empty() || path < first_path) {
            first_path = std::move(path);
        }
    }
    if (first_path.empty()) {
        return nullptr;
    }
    // The enumeration is released on return; the caller owns the new device reference.
    return UdevRef<udev_device>(udev_device_new_from_syspath(context, first_path.c_str()));
}

}  // namespace pavo::linuxusb
