// The wizard in a Qt window: what the program runs when it is not asked for --headless.
#pragma once

#include "app/pavo_upgrade_app.h"
#include "qt/qt_dialog_host.h"
#include "ui/pavo_upgrade_dlg.h"

namespace pavo::wizard {

// Creates the Qt application, runs `app` on a Qt window and returns the dialog's result
// (IDOK after Finish, IDCANCEL otherwise).
int run_qt_window(CPavoUpgradeApp& app, int argc, char** argv);

namespace qt {

// Sends the window's events (buttons, combo boxes, the terminal list, timers, device
// notices, the about entry) to the dialog's handlers.
void attach_dialog(QtDialogHost& host, CPavoUpgradeDlg& dialog);

}  // namespace qt

}  // namespace pavo::wizard
