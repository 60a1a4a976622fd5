#include "console/console_wizard.h"

#include <cctype>
#include <chrono>

#include "app/pavo_upgrade_app.h"
#include "console/console_host.h"

namespace pavo::wizard {

namespace {

using namespace std::chrono_literals;

// A terminal plugged in just before the start may still be on its way to the list.
constexpr auto kTerminalWait = 10s;
// How often the console looks whether the run still goes on once its limit has passed.
constexpr auto kLimitCheck = 1s;

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

class ConsoleUser {
  public:
    ConsoleUser(ConsoleHost& host, const ConsoleArguments& arguments, std::ostream& out)
        : host_(host), arguments_(arguments), out_(out) {}

    void run(CPavoUpgradeDlg& dialog) {
        if (!select_terminal(dialog) || !choose_package(dialog)) {
            failed_ = true;
            return;
        }
        if (!wait_for_end(dialog)) {
            failure_ = "The run did not end in time.";
            failed_ = true;
        }
    }

    bool succeeded() const { return succeeded_; }
    const std::string& failure() const { return failure_; }

  private:
    // Plays the user until the run is over. It gives up only when the run limit has passed
    // and neither the worker runs (leaving would end the process under it) nor the dialog
    // waits for the terminal to come back (its rechecks end that wait by themselves).
    bool wait_for_end(CPavoUpgradeDlg& dialog) {
        const auto give_up_at = std::chrono::steady_clock::now() + arguments_.run_limit;
        while (!host_.run(
            dialog, [&] { return act(dialog); }, kLimitCheck)) {
            if (std::chrono::steady_clock::now() >= give_up_at && !dialog.worker_running() &&
                !host_.timer_running(TIMER_RECHECK)) {
                return false;
            }
        }
        return true;
    }

    int terminal_row() const {
        const std::string wanted = upper(arguments_.serial);
        for (int row = 0; row < host_.list_row_count(res::kDeviceList); ++row) {
            if (upper(host_.list_cell(res::kDeviceList, row, 2)) == wanted) {
                return row;
            }
        }
        return -1;
    }

    bool select_terminal(CPavoUpgradeDlg& dialog) {
        host_.run(
            dialog, [&] { return terminal_row() >= 0; },
            std::chrono::duration_cast<std::chrono::milliseconds>(kTerminalWait));
        const int row = terminal_row();
        if (row < 0) {
            failure_ = "The terminal " + arguments_.serial +
                       " is not connected. Connect it, check the serial number on its label "
                       "and start again.";
            return false;
        }
        const int boxes = host_.box_count();
        host_.user_select_row(res::kDeviceList, row);
        dialog.OnLvnItemchangedDevices(true);
        if (host_.box_count() != boxes) {
            failure_ = host_.last_box_text();
            return false;
        }
        return true;
    }

    bool choose_package(CPavoUpgradeDlg& dialog) {
        if (dialog.page() == PAGE_DEVICE) {
            dialog.OnBnClickedNext();
        }
        if (dialog.page() == PAGE_NEXT_PART) {
            // The chain file chose the packages already.
            dialog.OnBnClickedNext();
            return !host_.ended();
        }
        if (dialog.page() != PAGE_PACKAGE) {
            failure_ = "The package page did not appear.";
            return false;
        }
        dialog.OnBnClickedSearch();
        const int boxes = host_.box_count();
        dialog.OnBnClickedNext();
        if (dialog.page() == PAGE_PACKAGE && dialog.run_state() == RUN_IDLE) {
            failure_ = host_.box_count() != boxes ? host_.last_box_text()
                                                  : std::string("The package was not accepted.");
            return false;
        }
        return true;
    }

    // What a user would do now; true when nothing more is to be done.
    bool act(CPavoUpgradeDlg& dialog) {
        if (dialog.busy() || dialog.worker_running()) {
            return false;
        }
        if (host_.is_visible(res::kFinish) && host_.is_enabled(res::kFinish)) {
            host_.finish_progress_line();
            dialog.OnOK();
            succeeded_ = true;
            return true;
        }
        const bool next = host_.is_visible(res::kNext) && host_.is_enabled(res::kNext);
        if (dialog.page() == PAGE_RECOVERY && next && dialog.run_state() == RUN_IDLE) {
            name_backup(dialog);
            dialog.OnBnClickedNext();
            if (dialog.page() == PAGE_RECOVERY && dialog.run_state() == RUN_IDLE) {
                failure_ = host_.last_box_text();
                failed_ = true;
                return true;
            }
            return false;
        }
        // A start refused back to an earlier page: the console cannot choose anew.
        if (dialog.page() == PAGE_DEVICE || dialog.page() == PAGE_PACKAGE) {
            failure_ = host_.last_box_text();
            failed_ = true;
            return true;
        }
        if (!next && host_.is_visible(res::kCancel) && host_.is_enabled(res::kCancel) &&
            !host_.timer_running(TIMER_RECHECK)) {
            failure_ = host_.text(res::kMainMessage);
            failed_ = true;
            return true;
        }
        return false;
    }

    // The backup is made once, before the first part; later parts run without one.
    void name_backup(CPavoUpgradeDlg& dialog) {
        const bool want = !arguments_.backup.empty() && !backup_named_;
        if (want && host_.check_state(res::kBackupCheck) == kUnchecked) {
            host_.user_set_check(res::kBackupCheck, kChecked);
            dialog.OnBnClickedBackupCheck();
            host_.set_save_answer(arguments_.backup);
            dialog.OnBnClickedSearch();
            backup_named_ = true;
        } else if (!want && host_.check_state(res::kBackupCheck) != kUnchecked) {
            host_.user_set_check(res::kBackupCheck, kUnchecked);
            dialog.OnBnClickedBackupCheck();
        }
    }

    ConsoleHost& host_;
    const ConsoleArguments& arguments_;
    std::ostream& out_;
    bool succeeded_ = false;
    bool failed_ = false;
    bool backup_named_ = false;
    std::string failure_;
};

}  // namespace

int run_console_wizard(CPavoUpgradeApp& app, const ConsoleArguments& given, std::ostream& out,
                       bool terminal) {
    // Every path the user gave names a file in the folder the wizard was started in, also
    // after choosing the package has moved the working directory to the package's folder.
    ConsoleArguments arguments = given;
    arguments.package = FullPath(arguments.package);
    if (!arguments.backup.empty()) {
        arguments.backup = FullPath(arguments.backup);
    }
    ConsoleHost host(out, ConsoleHost::Options{arguments.yes, terminal});
    host.set_open_answer(arguments.package);
    ConsoleUser user(host, arguments, out);
    ModalLoop loop;
    loop.run = [&](CPavoUpgradeDlg& dialog) { user.run(dialog); };
    const int result = app.InitInstance(host, loop);
    host.finish_progress_line();
    if (user.succeeded() && result == res::kIdOk) {
        out << "\nUpgrade of " << arguments.serial << " finished and verified.\n";
        return 0;
    }
    std::string message = user.failure();
    if (message.empty()) {
        message = host.text(res::kMainMessage);
    }
    if (message.empty()) {
        message = host.last_box_text();
    }
    out << "\nUpgrade not completed: " << message << '\n';
    return 1;
}

}  // namespace pavo::wizard
