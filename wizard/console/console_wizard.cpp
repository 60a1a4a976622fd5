#include "console/console_wizard.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "app/exit_codes.h"
#include "app/pavo_upgrade_app.h"
#include "app/terminal_lock.h"
#include "console/console_host.h"
#include "pavo/result_codes.h"
#include "pavo/text_case.h"
#include "pavo/win_errors.h"
#include "printable_text.h"
#include "ui/file_path.h"
#include "ui/library_text.h"

namespace pavo::wizard {

namespace {

using namespace std::chrono_literals;

// A terminal plugged in just before the start may still be on its way to the list.
constexpr auto kTerminalWait = 10s;
// How often the console looks whether the run still goes on once its limit has passed.
constexpr auto kLimitCheck = 1s;

// Signals not yet taken by the console loop. A lock-free atomic: the handler may touch it.
std::atomic<int> g_cancel_requests{0};
static_assert(std::atomic<int>::is_always_lock_free);

bool take_cancel_request() {
    int pending = g_cancel_requests.load();
    while (pending > 0 && !g_cancel_requests.compare_exchange_weak(pending, pending - 1)) {
    }
    return pending > 0;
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

    int exit_code_for(const CPavoUpgradeDlg& dialog) const {
        if (exit_code_ != kExitNotUpgraded) {
            return exit_code_;
        }
        return NotVerifiedExitCode(dialog.start_result(), !arguments_.backup.empty());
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
        const std::string wanted = to_upper(arguments_.serial);
        for (int row = 0; row < host_.list_row_count(res::kDeviceList); ++row) {
            if (to_upper(host_.list_cell(res::kDeviceList, row, 2)) == wanted) {
                return row;
            }
        }
        return -1;
    }

    // The terminals the list shows now, for a message: "SERIAL (product), ...".
    std::string attached_terminals() const {
        std::string names;
        for (int row = 0; row < host_.list_row_count(res::kDeviceList); ++row) {
            names += names.empty() ? "" : ", ";
            names += host_.list_cell(res::kDeviceList, row, 2);
            const std::string product = host_.list_cell(res::kDeviceList, row, 1);
            if (!product.empty()) {
                names += " (" + product + ")";
            }
        }
        return names;
    }

    bool select_terminal(CPavoUpgradeDlg& dialog) {
        bool cancelled = false;
        host_.run(
            dialog,
            [&] {
                cancelled = cancelled || take_cancel_request();
                return cancelled || terminal_row() >= 0;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kTerminalWait));
        if (cancelled) {
            failure_ = "Cancelled before the upgrade started; the terminal was not changed.";
            return false;
        }
        const int row = terminal_row();
        if (row < 0) {
            const std::string attached = attached_terminals();
            failure_ = "The terminal " + arguments_.serial + " is not attached (" +
                       (attached.empty() ? std::string("no VELT terminal is attached")
                                         : "attached: " + attached) +
                       "). Connect it, check the serial number on its label "
                       "(velt-510-vita --list shows the attached terminals) and start again.";
            exit_code_ = kExitTerminalNotFound;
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
        if (arguments_.package.empty()) {
            // Only a chain was named, and the dialog did not take it.
            failure_ = "The chain file " + arguments_.chain + " was not accepted (" +
                       host_.last_box_text() +
                       "): each name must be a package file in the folder the wizard was "
                       "started in, given once, all for one terminal family.";
            exit_code_ = kExitPackageRefused;
            return false;
        }
        dialog.OnBnClickedSearch();
        const int boxes = host_.box_count();
        dialog.OnBnClickedNext();
        if (dialog.page() == PAGE_PACKAGE && dialog.run_state() == RUN_IDLE) {
            failure_ = host_.box_count() != boxes ? host_.last_box_text()
                                                  : std::string("The package was not accepted.");
            failure_ += " Choose a package made for this terminal and its firmware.";
            exit_code_ = kExitPackageRefused;
            return false;
        }
        return true;
    }

    // What a user would do now; true when nothing more is to be done.
    bool act(CPavoUpgradeDlg& dialog) {
        if (take_cancel_request()) {
            // As Cancel in the window: refused with the reason while the terminal is being
            // written, so the run goes on to its true end; otherwise the wizard ends.
            const bool writing = dialog.worker_running();
            dialog.OnCancel();
            if (!writing && host_.ended()) {
                failure_ = "Cancelled by the user.";
                failed_ = true;
                return true;
            }
        }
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
                exit_code_ = kExitBackupFile;
                return true;
            }
            return false;
        }
        // A start refused back to an earlier page: the console cannot choose anew.
        if (dialog.page() == PAGE_DEVICE || dialog.page() == PAGE_PACKAGE) {
            failure_ = host_.last_box_text();
            failed_ = true;
            if (dialog.page() == PAGE_PACKAGE) {
                exit_code_ = kExitPackageRefused;
            }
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
    int exit_code_ = kExitNotUpgraded;
};

// A backup file is written only as a new file, into a folder that exists: said before
// anything else happens, with the full path, instead of after the terminal was prepared.
std::string check_backup_path(const std::string& path) {
    std::error_code error;
    const std::filesystem::path file = file_path(path);
    if (std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
        return "The backup file " + path +
               " already exists and is not overwritten. Name another backup file, or move "
               "that one away.";
    }
    const std::filesystem::path folder = file.parent_path();
    if (!std::filesystem::is_directory(folder, error)) {
        return "The folder " + path_text(folder) +
               " for the backup file does not exist. Create it, or name a backup file in an "
               "existing folder.";
    }
    if (std::string handed; !library_path(path, handed)) {
        return library_path_problem(path);
    }
    return {};
}

std::string check_chain_path(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file_path(path), error)) {
        return "The chain file " + path +
               " does not exist or is no file. Check the path given with --chain.";
    }
    return {};
}

std::string check_package_path(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file_path(path), error)) {
        return "The package file " + path +
               " does not exist or is no file. Check the path given with --package.";
    }
    return {};
}

// A failed run must not stand in the way of its own retry: a backup file it created and
// left empty goes; one with a partial read-back stays, and the user learns where it is.
std::string tidy_backup(const std::string& path) {
    std::error_code error;
    const std::filesystem::path file = file_path(path);
    if (path.empty() || !std::filesystem::exists(file, error)) {
        return {};
    }
    const auto size = std::filesystem::file_size(file, error);
    if (!error && size == 0) {
        std::filesystem::remove(file, error);
        return {};
    }
    return "The backup file " + path + " holds " +
           (error ? std::string("what") : std::to_string(size) + " bytes") +
           " read back from the terminal before the run ended; it is kept. Name another "
           "backup file for the next try, or move that one away.";
}

}  // namespace

int NotVerifiedExitCode(std::uint32_t start_result, bool backup_named) {
    switch (start_result) {
        case UPG_E_PRODUCT:
        case UPG_E_VERSION_UNSUPPORTED:
        case UPG_E_CATALOG_VERSION:
        case UPG_E_FIRMWARE_FORMAT:
        case UPG_E_VENDOR_ID:
        case UPG_E_FILE_CRC:
            return kExitPackageRefused;
        case PAVO_ERROR_FILE_EXISTS:
        case PAVO_ERROR_PATH_NOT_FOUND:
        case PAVO_ERROR_ACCESS_DENIED:
            return backup_named ? kExitBackupFile : kExitNotUpgraded;
        default:
            return kExitNotUpgraded;
    }
}

void RequestConsoleCancel() {
    g_cancel_requests.fetch_add(1);
}

ConsoleOutcome run_console_wizard_outcome(CPavoUpgradeApp& app, const ConsoleArguments& given,
                                          std::ostream& out, bool terminal) {
    // Every path the user gave names a file in the folder the wizard was started in, also
    // after choosing the package has moved the working directory to the package's folder.
    ConsoleArguments arguments = given;
    if (!arguments.chain.empty()) {
        arguments.chain = FullPath(arguments.chain);
        if (std::string problem = check_chain_path(arguments.chain); !problem.empty()) {
            return {kExitPackageRefused, "Upgrade not completed: " + problem, {}};
        }
    } else {
        arguments.package = FullPath(arguments.package);
        if (std::string problem = check_package_path(arguments.package); !problem.empty()) {
            return {kExitPackageRefused, "Upgrade not completed: " + problem, {}};
        }
    }
    if (!arguments.backup.empty()) {
        arguments.backup = FullPath(arguments.backup);
        if (std::string problem = check_backup_path(arguments.backup); !problem.empty()) {
            return {kExitBackupFile, "Upgrade not completed: " + problem, {}};
        }
    }
    // Before anything talks to the terminal, and held until the run has ended: a second
    // wizard writing to it at the same time would spoil both downloads.
    TerminalLockResult locked = lock_terminal(arguments.serial);
    if (!locked.lock) {
        return {locked.busy         ? kExitTerminalBusy
                : locked.bad_serial ? kExitUsage
                                    : kExitNotUpgraded,
                "Upgrade not completed: " + locked.problem,
                {}};
    }
    ConsoleHost host(out, ConsoleHost::Options{arguments.yes, terminal});
    host.set_open_answer(arguments.package);
    ConsoleUser user(host, arguments, out);
    ModalLoop loop;
    // A PavoUpgrade.ini lying in the working directory must not replace the package the
    // command line names: the console reads only the chain file it was given.
    loop.attach = [&](CPavoUpgradeDlg& dialog) { dialog.set_chain_file(arguments.chain); };
    int exit_code = kExitNotUpgraded;
    std::vector<std::string> written;
    loop.run = [&](CPavoUpgradeDlg& dialog) {
        user.run(dialog);
        exit_code = user.exit_code_for(dialog);
        written = dialog.written_packages();
    };
    const int result = app.InitInstance(host, loop);
    host.finish_progress_line();
    for (const std::string& package : written) {
        out << "Written to the terminal: " << package << '\n';
    }
    if (user.succeeded() && result == res::kIdOk) {
        out << "\nUpgrade of " << arguments.serial << " finished and verified.\n";
        return {kExitVerified, {}, written};
    }
    std::string message = user.failure();
    if (message.empty()) {
        message = host.text(res::kMainMessage);
    }
    if (message.empty()) {
        message = host.last_box_text();
    }
    if (std::string kept = tidy_backup(arguments.backup); !kept.empty()) {
        message += " " + kept;
    }
    return {exit_code, "Upgrade not completed: " + message, written};
}

int run_console_wizard(CPavoUpgradeApp& app, const ConsoleArguments& arguments, std::ostream& out,
                       bool terminal) {
    const ConsoleOutcome outcome = run_console_wizard_outcome(app, arguments, out, terminal);
    if (outcome.exitCode != kExitVerified) {
        out.flush();
        std::cerr << "velt-510-vita: " << PrintableText(outcome.message) << '\n';
    }
    return outcome.exitCode;
}

}  // namespace pavo::wizard
