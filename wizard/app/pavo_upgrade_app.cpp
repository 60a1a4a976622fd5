/*
 * Creates the wizard dialog, gives it the package named at start, lets the host attach and run it,
 * then destroys it and returns its result.
 */
#include "app/pavo_upgrade_app.h"

namespace pavo::wizard {

int CPavoUpgradeApp::InitInstance(DialogHost& host, const ModalLoop& loop) {
    dialog_ = std::make_unique<CPavoUpgradeDlg>(host);
    if (!givenPackage_.empty()) {
        dialog_->set_chain_file("");
        dialog_->set_given_package(givenPackage_);
    }
    if (loop.attach) {
        loop.attach(*dialog_);
    }
    dialog_->OnInitDialog();
    if (!dialog_->ended() && loop.run) {
        loop.run(*dialog_);
    }
    // A dialog that has not ended when the loop returns counts as cancelled.
    const int result = dialog_->ended() ? dialog_->end_result() : res::kIdCancel;
    dialog_.reset();
    return result;
}

}  // namespace pavo::wizard
