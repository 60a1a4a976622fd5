// Terminals arriving and leaving: forwarded to the library while its worker waits for the
// terminal, taken as the terminal's return after a download, a list refresh otherwise.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "PavoDFUUpgrade.h"
#include "pavo/text_case.h"
#include "ui/pavo_upgrade_dlg.h"
#include "ui/texts.h"

namespace pavo::wizard {

namespace {

// Where the device path starts in a device-interface notice.
constexpr std::size_t kPathOffset = offsetof(PavoDeviceInterfaceNotice, device_path);

}  // namespace

bool CPavoUpgradeDlg::OnDeviceChange(std::uint32_t event, const PavoDeviceBroadcastHeader* header) {
    if (header == nullptr || header->device_type != PAVO_DBT_DEVTYP_DEVICEINTERFACE) {
        return true;
    }
    selectedIndex_ = 0;
    if (runState_ == RUN_ACTIVE) {
        ForwardToLibrary(event, header);
    } else if (runState_ == RUN_DOWNLOADED) {
        // Only an arrival can be the terminal's return: at a removal the terminal found in
        // the list may be leaving, still in DFU mode with its old firmware, and judging it
        // then would show a verdict its real return could no longer correct.
        if (downloadComplete_) {
            FillDeviceList();
            if (event == PAVO_DBT_DEVICEARRIVAL) {
                ArrivalCheck();
            }
        }
    } else {
        FillDeviceList();
        if (downloadComplete_ && !resultShown_ && event == PAVO_DBT_DEVICEARRIVAL) {
            ArrivalCheck();
        }
    }
    return true;
}

void CPavoUpgradeDlg::ForwardToLibrary(std::uint32_t event,
                                       const PavoDeviceBroadcastHeader* header) {
    if (header->size <= kPathOffset) {
        return;
    }
    // The path is read only within the record the header says it has.
    const char* path_start = reinterpret_cast<const char*>(header) + kPathOffset;
    const std::size_t room = header->size - kPathOffset;
    const std::size_t length = strnlen(path_start, room);
    if (length >= header->size || length == room) {
        return;
    }
    const std::string path = to_lower(std::string_view(path_start, length));
    make_lower(deviceSerial_);
    const std::size_t vendor = platform::maker_vendor_in_path(path);
    if (vendor == std::string::npos) {
        return;
    }
    if (deviceSerial_[0] != '\0' && path.find(deviceSerial_, vendor) != std::string::npos) {
        configurationChange_(event, header);
        return;
    }
    // A terminal in DFU mode reports no serial number; the system makes up an instance
    // identifier with '&' for it.
    const auto instance = platform::device_path_instance(path);
    if (instance && instance->find('&') != std::string_view::npos) {
        configurationChange_(event, header);
    }
}

void CPavoUpgradeDlg::ArrivalCheck() {
    // Both serial texts are compared in upper case, and the terminal's serial stays upper
    // case afterwards, whether or not the terminal is listed yet.
    const int row = TerminalRow();
    make_upper(deviceSerial_);
    if (row < 0) {
        return;  // a later notice or the recheck tries again
    }
    const bool while_downloaded = runState_ == RUN_DOWNLOADED;
    if (!ReadBackVersions()) {
        return;
    }
    // The same verdict as the end of the run and the recheck reach for the same terminal.
    ShowReadBack(pendingMessage_, while_downloaded ? ReadBackPath::ArrivalWhileDownloaded
                                                   : ReadBackPath::ArrivalAfterwards);
}

std::string CPavoUpgradeDlg::ArrivalFirmwareAfterText() const {
    if (terminal_.versionMode == 1) {
        return FirmwareAfterText();
    }
    const auto back = static_cast<std::uint16_t>(readBackFirmware_);
    const auto back_loader = static_cast<std::uint16_t>(readBackLoader_);
    char text[96];
    std::snprintf(text, sizeof text, "V%x.%.2hx ", BcdHigh(back),
                  static_cast<unsigned short>(BcdLow(back)));
    std::string after = text;
    if (loaderOnly_ != 0) {
        std::snprintf(text, sizeof text, " + Loader V%x.%.2hx ", BcdHigh(back_loader),
                      static_cast<unsigned short>(BcdLow(back_loader)));
        after += text;
    } else if (IsBcdVersion(back_loader) && back_loader != 0) {
        std::snprintf(text, sizeof text, "+ Loader V%x.%.2hx ", BcdHigh(back_loader),
                      static_cast<unsigned short>(BcdLow(back_loader)));
        after += text;
    }
    return after;
}

}  // namespace pavo::wizard
