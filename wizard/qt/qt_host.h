// The wizard in a Qt window: what the program runs when it is not asked for --headless.
#pragma once

#include "app/pavo_upgrade_app.h"
#include "qt/qt_dialog_host.h"
#include "ui/pavo_upgrade_dlg.h"

namespace pavo::wizard {

// Creates the Qt application, runs `app` on a Qt window and returns the program's exit
// status: kExitVerified after Finish (shown only for a verified run), kExitNotUpgraded
// after Cancel or an abort. The arguments are Qt's alone.
int run_qt_window(CPavoUpgradeApp& app, int argc, char** argv);

// The same in a Qt application that already exists.
int run_qt_dialog(CPavoUpgradeApp& app);

namespace qt {

// Sends the window's events (buttons, combo boxes, the terminal list, timers, device
// notices, the about entry) to the dialog's handlers.
void attach_dialog(QtDialogHost& host, CPavoUpgradeDlg& dialog);

}  // namespace qt

}  // namespace pavo::wizard
