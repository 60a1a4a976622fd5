/*
 * Drives the upgrade wizard's dialog through one schedule as a user would, and records what it
 * showed at the end. run_wizard builds a signed package around the image from make_wizard_image,
 * writes it into the run's folder and makes that folder current. A Wizard then pairs the dialog
 * with the recording host and a NoticeQueue. reach_run clicks through the terminal, package and
 * backup pages, and follow_run and follow_return drive timers and device notices until the worker
 * and the wait for the terminal end. The key files are written once per process and reach every
 * run through environment variables.
 */
#include "wizard_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/exit_codes.h"
#include "console/console_wizard.h"
#include "dfu/dfu_file.h"
#include "package_fixture.h"
#include "pavo/platform/handles.h"
#include "pavo/platform/notifications.h"
#include "resources/resource_ids.h"
#include "ui/pavo_upgrade_dlg.h"
#include "ui/test_host.h"
#include "ui/texts.h"

namespace pavo::schedule {
namespace {

using wizard::CPavoUpgradeDlg;
using wizard::TestHost;
namespace res = wizard::res;

// The content key and the trust anchor the wizard opens packages with, written once for the
// whole program into a folder that goes with it.
class KeyFiles {
  public:
    // mkdtemp fills in the XXXXXX of the pattern in place, so dir_ takes the created name; when no
    // folder can be made the process aborts.
    KeyFiles() {
        char pattern[] = "/tmp/pavo-schedule-keys-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        dir_ = pattern;
        // The content key is written as hex with a trailing newline. The anchor is the signing
        // key's public PEM, so packages signed in run_wizard with the matching private key check
        // out against it.
        pkgtest::WriteText((dir_ / "content.key").string(),
                           pkgtest::ContentKeyHex(pkgtest::ContentKey()) + "\n");
        pkgtest::WriteText((dir_ / "anchor.pem").string(), pkgtest::SigningKey().publicPem);
        // The last argument 1 overwrites any value already set, so these files take the place of
        // whatever the environment held; LC_ALL is set to C the same way.
        setenv("PAVO_CONTENT_KEY_FILE", (dir_ / "content.key").c_str(), 1);
        setenv("PAVO_TRUST_ANCHOR_FILE", (dir_ / "anchor.pem").c_str(), 1);
        setenv("LC_ALL", "C", 1);
    }
    // Removal errors are swallowed. This runs when the static in install_keys is destroyed at
    // program exit.
    ~KeyFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    KeyFiles(const KeyFiles&) = delete;
    KeyFiles& operator=(const KeyFiles&) = delete;

  private:
    std::filesystem::path dir_;
};

// The function-local static is built on the first call only, even when several threads call at
// once, and it lives until the program ends; later calls do nothing.
void install_keys() {
    static const KeyFiles keys;
}

// The catalog names the single file fw.dfu, which must match the image name that run_wizard hands
// to BuildPpuPackage. The supported loader and firmware versions come from wizard_versions(s) and
// are pasted in as they are.
std::string catalog_for(const Schedule& s) {
    const WizardVersions& v = wizard_versions(s);
    return std::string("{\n  \"Catalog version\": \"2\",\n  \"PPU Header version\": \"1\",\n") +
           "  \"DFU files have PPU header\": true,\n"
           "  \"Overview\": {\"Company\": \"Test maker\", \"Subject\": \"Schedule package\"},\n"
           "  \"Terminal information\": {\"Terminal type\": \"510\",\n"
           "    \"Bootloader supported versions\": [{\"Version\": \"" +
           v.catalog_loader +
           "\"}],\n"
           "    \"Firmware supported versions\": [{\"Version\": \"" +
           v.catalog_firmware +
           "\"}]},\n"
           "  \"File list\": [{\"File name\": \"fw.dfu\", \"Subject\": \"Firmware\","
           " \"Type\": \"Firmware\"}]\n}\n";
}

// Device notices of the simulated PC, queued as the window's message queue would hold them
// and handed to the dialog on this thread.
class NoticeQueue {
  public:
    // Registers for smart card reader notices and USB device notices. On the first failure it
    // returns false; any registration already made stays in registrations_ until stop or
    // destruction.
    bool listen() {
        for (const char* guid : {wizard::kSmartCardReaderClass, wizard::kUsbDeviceClass}) {
            platform::Handle handle = platform::kNoHandle;
            if (platform::register_device_notifications(guid, &NoticeQueue::on_notice, this,
                                                        handle) != 0) {
                return false;
            }
            registrations_.emplace_back(handle);
        }
        return true;
    }
    // Takes one notice at a time under the lock and hands it on with the lock released, so
    // on_notice can keep queueing meanwhile. Notices that arrive during the loop are delivered in
    // the same call, and the call returns only once it finds the queue empty.
    void deliver(TestHost& host) {
        for (;;) {
            Notice notice;
            {
                std::lock_guard lock(mutex_);
                if (notices_.empty()) {
                    return;
                }
                notice = notices_.front();
                notices_.pop_front();
            }
            host.deliver_device_notice(notice.event, &notice.record.header);
        }
    }
    bool empty() {
        std::lock_guard lock(mutex_);
        return notices_.empty();
    }
    // No notice arrives any more once this returns.
    void stop() { registrations_.clear(); }

  private:
    struct Notice {
        std::uint32_t event = 0;
        PavoDeviceInterfaceNotice record{};
    };
    // Copies the broadcast into the queue. At most sizeof record bytes are taken, so a longer
    // record is cut short and a shorter one leaves the rest zero. A null header queues an all-zero
    // record with only the event set.
    static void on_notice(void* context, std::uint32_t event,
                          const PavoDeviceBroadcastHeader* data) {
        auto* self = static_cast<NoticeQueue*>(context);
        Notice notice;
        notice.event = event;
        if (data != nullptr) {
            std::memcpy(&notice.record, data,
                        std::min<std::size_t>(data->size, sizeof notice.record));
        }
        std::lock_guard lock(self->mutex_);
        self->notices_.push_back(notice);
    }
    std::mutex mutex_;
    std::deque<Notice> notices_;
    // Releasing a handle ends its registration. These are declared last, so on destruction they go
    // first, before the queue that the callback writes into.
    std::vector<platform::UniqueHandle> registrations_;
};

// The dialog, its host and its notices for one run.
struct Wizard {
    // Declared before dialog, so the host exists when the dialog is built on it and outlives the
    // dialog on destruction.
    TestHost host;
    NoticeQueue notices;
    std::unique_ptr<CPavoUpgradeDlg> dialog;

    // Looks for the first row whose third column (index 2) holds kSerial. That row is selected on
    // the host, and the dialog's change handler is then called with true. Returns false when no
    // row matches, and so also for an empty list.
    bool select_terminal() {
        for (int row = 0; row < host.list_row_count(res::kDeviceList); ++row) {
            if (host.list_cell(res::kDeviceList, row, 2) == kSerial) {
                host.user_select_row(res::kDeviceList, row);
                dialog->OnLvnItemchangedDevices(true);
                return true;
            }
        }
        return false;
    }

    // Fires the status timer while the worker runs, handing on the notices in between; a
    // count of turns, not a time, bounds it. False when the worker still runs at the end.
    bool follow_run() {
        // Each turn first passes queued notices on, then ends as soon as the dialog no longer runs
        // its status timer. The animation timer fires on turns 0, 25, 50 and so on. The 200 µs
        // sleeps alone make 2,000,000 turns last at least 400 s.
        for (int turn = 0; turn < 2'000'000; ++turn) {
            notices.deliver(host);
            if (!host.timer_running(wizard::TIMER_STATUS)) {
                return true;
            }
            host.fire_timer(wizard::TIMER_STATUS);
            if (turn % 25 == 0) {
                host.fire_timer(wizard::TIMER_ANIMATION);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

    // After the worker: the dialog waits for the terminal's return with its rechecks, each
    // 30 platform seconds after the last; the terminal's notices may end that wait first.
    void follow_return(double time_scale) {
        // The platform period in seconds, scaled to real time: a 30 000 ms period with a
        // time_scale of 0.001 sleeps 0.03 s.
        const auto recheck_period =
            std::chrono::duration<double>(wizard::kRecheckPeriodMs / 1000.0 * time_scale);
        // At most ten rechecks are fired; if the recheck timer still runs after them, the wait is
        // left as it stands. Notices are delivered before the check and again after the sleep, so
        // a return announced during the sleep reaches the dialog before the recheck fires.
        for (int recheck = 0; recheck < 10; ++recheck) {
            notices.deliver(host);
            if (!host.timer_running(wizard::TIMER_RECHECK)) {
                return;
            }
            std::this_thread::sleep_for(recheck_period);
            notices.deliver(host);
            host.fire_timer(wizard::TIMER_RECHECK);
        }
    }
};

// A run counts as started only when the dialog is in its active run state and its last start gave
// 0; any other case is recorded as the stop reason.
bool started(Wizard& w, WizardVerdict& verdict) {
    if (w.dialog->run_state() != wizard::RUN_ACTIVE || w.dialog->start_result() != 0) {
        verdict.stopped_before_run = "the run did not start";
        return false;
    }
    return true;
}

// Terminal page, package page (the package in the working directory), backup page, run.
bool reach_run(Wizard& w, const Schedule& s, const std::filesystem::path& backup,
               WizardVerdict& verdict) {
    // Each step checks the page the dialog moved to and, when it is not the expected one, records
    // where the dialog stopped.
    if (!w.select_terminal()) {
        verdict.stopped_before_run = "the terminal is not listed";
        return false;
    }
    w.dialog->OnBnClickedNext();
    if (w.dialog->page() != wizard::PAGE_PACKAGE) {
        verdict.stopped_before_run = "the package page did not come";
        return false;
    }
    w.dialog->OnBnClickedNext();
    // A terminal that cannot upload gets no backup page: the run starts at once.
    if (w.dialog->page() == wizard::PAGE_RUN) {
        return started(w, verdict);
    }
    if (w.dialog->page() != wizard::PAGE_RECOVERY) {
        verdict.stopped_before_run = "the package was not taken";
        return false;
    }
    // The box is changed and its handler called only when the box's state differs from what the
    // schedule wants, so a default that already matches triggers no handler.
    const int wanted = s.backup ? wizard::kChecked : wizard::kUnchecked;
    if (w.host.check_state(res::kBackupCheck) != wanted) {
        w.host.user_set_check(res::kBackupCheck, wanted);
        w.dialog->OnBnClickedBackupCheck();
    }
    if (s.backup) {
        // The file dialog's answer is queued before Search opens the dialog. backup_named is set
        // after the click, whatever the dialog made of the answer.
        w.host.answer_next_file_dialog(backup.string());
        w.dialog->OnBnClickedSearch();
        verdict.backup_named = true;
    }
    // This Next starts the run from the backup page.
    w.dialog->OnBnClickedNext();
    return started(w, verdict);
}

// The working directory for the dialog's package list, put back afterwards.
class WorkingDirectory {
  public:
    // The one-argument current_path throws when dir cannot be entered; the destructor uses the
    // error_code form, so restoring never throws. The working directory belongs to the whole
    // process, so other threads see the change too.
    explicit WorkingDirectory(const std::filesystem::path& dir)
        : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(old_, ignored);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  private:
    std::filesystem::path old_;
};

}  // namespace

// The result is the structured payload, then twelve suffix fields, then a four-byte CRC: a payload
// of 512 bytes gives 528 bytes.
std::vector<std::uint8_t> make_wizard_image(const Schedule& s) {
    const WizardVersions& v = wizard_versions(s);
    std::vector<std::uint8_t> image =
        pkgtest::MakeStructuredImage(v.image_firmware, v.image_loader, sent_payload(s), 0xA5);
    // A pattern after the header, so that a block out of place shows in the flash.
    for (std::size_t i = 360; i < image.size(); ++i) {
        // Neighbouring bytes differ by 31 modulo 256: offset 360 holds 159 and offset 361 holds
        // 190. A block written at the wrong offset therefore breaks the sequence.
        image[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xFF);
    }
    const std::size_t payload = image.size();
    // bcd_device is stored low byte first; the other fields are appended after the payload as they
    // stand.
    const std::uint8_t fields[12] = {static_cast<std::uint8_t>(v.image_bcd_device & 0xFF),
                                     static_cast<std::uint8_t>(v.image_bcd_device >> 8),
                                     0x02,
                                     0x13,
                                     0x3A,
                                     0x2F,
                                     0x10,
                                     0x01,
                                     'U',
                                     'F',
                                     'D',
                                     16};
    image.insert(image.end(), std::begin(fields), std::end(fields));
    // The CRC starts from the preset, covers the payload and the twelve fields together, and is
    // appended low byte first as the last four bytes.
    const std::uint32_t crc = dfu::crc_update(dfu::kCrcPreset, image.data(), payload + 12);
    for (int i = 0; i < 4; ++i) {
        image.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    }
    return image;
}

WizardVerdict run_wizard(const Schedule& s, const std::vector<std::uint8_t>& image,
                         const std::filesystem::path& dir, const std::filesystem::path& backup,
                         double time_scale, const std::function<void()>& on_started) {
    install_keys();
    WizardVerdict verdict;
    Bytes package;
    std::string error;
    // When the package cannot be built, the run fails early with the builder's error in the
    // verdict, before any dialog exists.
    if (!BuildPpuPackage(catalog_for(s), {PpuBuildImage{"fw.dfu", image}}, pkgtest::ContentKey(),
                         "fw.ppu", pkgtest::SigningKey().privatePem, &package, &error)) {
        verdict.stopped_before_run = "the package could not be made: " + error;
        return verdict;
    }
    // The package is written into dir before that folder becomes current, so the dialog's package
    // list finds fw.ppu there.
    pkgtest::WriteFile((dir / "fw.ppu").string(), package);
    // Declared before w, so the dialog is destroyed before the old directory is restored, on early
    // returns too.
    const WorkingDirectory in_dir(dir);

    Wizard w;
    w.dialog = std::make_unique<CPavoUpgradeDlg>(w.host);
    // The host's timer hook and device-change hook are bound to the dialog before any notice is
    // registered and before the dialog initialises.
    w.host.on_timer = [&w](int id) { w.dialog->OnTimer(id); };
    w.host.on_device_change = [&w](std::uint32_t event, const PavoDeviceBroadcastHeader* header) {
        w.dialog->OnDeviceChange(event, header);
    };
    // A failed registration ends the run before the dialog initialises, and the verdict stays not
    // started.
    if (!w.notices.listen()) {
        verdict.stopped_before_run = "no notice registration";
        return verdict;
    }
    w.dialog->OnInitDialog();
    if (reach_run(w, s, backup, verdict)) {
        verdict.started = true;
        // Called once the worker holds the run, before any timer is driven.
        on_started();
        // A run that never ends is reported by the caller, which finds no final status.
        if (w.follow_run()) {
            w.follow_return(time_scale);
        }
    }
    // The final state is read whether or not a run started, so a stop before the run still reports
    // the dialog's start result, message and boxes.
    verdict.start_result = w.dialog->start_result();
    verdict.result_shown = w.dialog->result_shown();
    verdict.verified = w.host.control(res::kFinish).visible && w.host.control(res::kFinish).enabled;
    verdict.message = w.host.control(res::kMainMessage).text;
    for (const wizard::MessageBoxRequest& box : w.host.boxes()) {
        verdict.boxes.push_back(box.text);
    }
    // A visible, enabled Finish gives the verified exit code. Otherwise the code comes from the
    // start result and from whether a backup was wanted.
    verdict.exit_code = verdict.verified
                            ? wizard::kExitVerified
                            : wizard::NotVerifiedExitCode(verdict.start_result, s.backup);
    // The registrations end before the dialog is destroyed, so no further notice is queued once
    // the dialog is gone.
    w.notices.stop();
    w.dialog.reset();
    return verdict;
}

std::string run_failed_text() {
    return std::string(wizard::kRunFailed);
}

std::string run_succeeded_text() {
    return std::string(wizard::kRunSucceeded);
}

// The text id is the first status text's id offset by code, loaded in English.
std::string status_text(std::int32_t code) {
    return std::string(
        wizard::load_text(wizard::text::kFirstStatus + code, wizard::kLanguageOffsetEnglish));
}

}  // namespace pavo::schedule
