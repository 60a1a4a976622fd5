/*
 * Fills a host's event callbacks so that each user action reaches the upgrade dialog's handler.
 * Clicks and selection changes are routed by control identifier, and identifiers not listed are
 * ignored; timers, device changes and system commands are passed straight on. Each lambda holds a
 * reference to the dialog, so the dialog must outlive the host's events.
 */
#include "qt/qt_host.h"

#include "resources/resource_ids.h"

namespace pavo::wizard {

namespace qt {

void attach_dialog(QtDialogHost& host, CPavoUpgradeDlg& dialog) {
    host.events.clicked = [&dialog](int id) {
        switch (id) {
            case res::kSearch:
                dialog.OnBnClickedSearch();
                break;
            case res::kBack:
                dialog.OnBnClickedBack();
                break;
            case res::kBackupCheck:
                dialog.OnBnClickedBackupCheck();
                break;
            case res::kNext:
                dialog.OnBnClickedNext();
                break;
            case res::kFinish:
                dialog.OnOK();
                break;
            case res::kCancel:
                dialog.OnCancel();
                break;
            default:
                break;
        }
    };
    host.events.selection_changed = [&dialog](int id) {
        if (id == res::kPackageCombo) {
            dialog.OnCbnSelchangePackage();
        } else if (id == res::kBackupCombo) {
            dialog.OnCbnSelchangeBackup();
        }
    };
    // The row is dropped, so the dialog hears only whether a row was selected or deselected; the
    // Qt host reports a move between rows as a deselect followed by a select.
    host.events.list_item_changed = [&dialog](int id, int /*row*/, bool selected) {
        if (id == res::kDeviceList) {
            dialog.OnLvnItemchangedDevices(selected);
        }
    };
    host.events.timer = [&dialog](int timer_id) { dialog.OnTimer(timer_id); };
    host.events.device_change = [&dialog](std::uint32_t event,
                                          const PavoDeviceBroadcastHeader* header) {
        dialog.OnDeviceChange(event, header);
    };
    host.events.system_command = [&dialog](int command) { dialog.OnSysCommand(command); };
}

}  // namespace qt

}  // namespace pavo::wizard
