// The application object: it runs the wizard dialog once, modally, and the program ends
// when the dialog closes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "ui/dialog_host.h"
#include "ui/pavo_upgrade_dlg.h"

namespace pavo::wizard {

// How a host runs the dialog: `attach` wires the window's events (timers, device notices,
// control handlers) to the dialog before it initialises; `run` shows the window and
// returns when the dialog has ended. `run` is not called when the dialog already ended
// during its initialisation (the user declined a start-up box).
struct ModalLoop {
    std::function<void(CPavoUpgradeDlg&)> attach;
    std::function<void(CPavoUpgradeDlg&)> run;
};

class CPavoUpgradeApp {
  public:
    // Constructs the dialog on `host`, runs it and returns the dialog's result (IDOK after
    // Finish, IDCANCEL otherwise). Returns false in the framework's sense: the program
    // ends after it.
    int InitInstance(DialogHost& host, const ModalLoop& loop);

    // The package the program was started with (a file opened from the file manager): the
    // dialog offers it on the package page, and no chain file in the working directory
    // replaces it. Empty: the usual start-up.
    void set_given_package(std::string path) { givenPackage_ = std::move(path); }

    // The dialog while InitInstance runs; null before and after.
    CPavoUpgradeDlg* dialog() const { return dialog_.get(); }

  private:
    std::unique_ptr<CPavoUpgradeDlg> dialog_;
    std::string givenPackage_;
};

}  // namespace pavo::wizard
