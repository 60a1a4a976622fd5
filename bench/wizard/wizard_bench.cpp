// The wizard as its user feels it, on the offscreen Qt platform against one simulated
// VELT 510 vita:
//
// - StartupToFirstWindow: from starting a process to the first painted window (the welcome
//   box), with the time to the painted wizard dialog (after both start-up boxes are
//   answered) as the counter dialog_ms. The process runs the same start-up as velt-510-vita
//   in its window: QApplication, the application object, OnInitDialog, the terminal list.
// - WizardCpuDuringDownload: the CPU time of the wizard's own thread (the window's thread,
//   or the console host's) from the first downloading status to the final one, against
//   the wall time of that stretch. The worker, the simulated terminal and the sampling
//   thread run on other threads and are not counted; the 10 ms status timer, the 250 ms
//   animation and the progress updates are.
//
// Every measured run is a fresh process (this program started again with a role): a
// start-up happens once per process, and a simulated terminal keeps the firmware of the
// run before.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "app/pavo_upgrade_app.h"
#include "console/console_wizard.h"
#include "pavo/upgrade_status.h"
#include "qt/qt_dialog_host.h"
#include "qt/qt_host.h"
#include "resources/resource_ids.h"
#include "ui/pavo_upgrade_dlg.h"

extern char** environ;

namespace {

namespace res = pavo::wizard::res;
using Clock = std::chrono::steady_clock;

constexpr const char* kSerial = "VV510D0000004711";
constexpr const char* kPackage = "VELT510_FW5.3.ppu";
// 256 blocks of 1024 bytes, each answered with bwPollTimeout 10 ms: about three seconds of
// download in real time, long enough for the timers to dominate what the thread does.
constexpr std::size_t kImageSize = 256 * 1024;

// The role a started copy of this program plays, and the pipe it reports through.
enum class Role { bench, startup, download_qt, download_console };
Role g_role = Role::bench;
int g_report_fd = -1;

void report(const void* data, std::size_t size) {
    if (::write(g_report_fd, data, size) != static_cast<ssize_t>(size)) {
        std::_Exit(3);
    }
}

// ---------------------------------------------------------------- the work directory

bool run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "wizard_bench: failed: %s\n", command.c_str());
        return false;
    }
    return true;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A package for the terminal below, signed with the build's development keys, and the
// scenario of the simulated PC; the environment every started copy inherits.
bool prepare_work_directory(std::filesystem::path& dir) {
    const std::string keys = PAVO_DEV_KEYS_DIR;
    if (!std::filesystem::exists(keys + "/dev-signing-key.pem")) {
        std::fprintf(stderr,
                     "wizard_bench: %s holds no development keys; configure the build without "
                     "PAVO_TRUST_ANCHOR so that it makes them.\n",
                     keys.c_str());
        return false;
    }
    char pattern[] = "/tmp/wizard-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("wizard_bench: mkdtemp");
        return false;
    }
    dir = pattern;
    std::filesystem::current_path(dir);

    write_text(dir / "scenario.json", R"({
  "format": 1,
  "time_scale": 1,
  "terminals": [
    {"road": "com", "serial": "VV510D0000004711",
     "product": "ZEPHA VELT 510 vita V 5.2.14 V.1.3.0 RTM",
     "product_id": "0x1302", "bcd_device": "0x0203", "com_port": 3,
     "manufacturer_data": "FPZEPHAST 5101.00\u00d7                                005002014         00001001003000",
     "dfu_mode": {"road": "driver", "flash_size": 65536,
                  "dfu_arrival_after_ms": 200, "restart_after_ms": 200,
                  "dfu": {"transfer_size": 1024, "busy_poll_ms": 10, "manifest_poll_ms": 50}}}
  ]
})");
    if (!run(std::string(PAVO_MAKE_DEMO_PACKAGE) + " --ppu-tool " + PPU_TOOL_PATH + " --keys " +
             keys + " --firmware 5.3.0 --loader 1.3.0 --from 5.2.14 --size " +
             std::to_string(kImageSize) + " --text 'VELT 510 vita firmware 5.3.0' --company VELT " +
             (dir / kPackage).string())) {
        return false;
    }

    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("PAVO_PLATFORM", "sim", 1);
    ::setenv("PAVO_SIM_SCENARIO", (dir / "scenario.json").c_str(), 1);
    ::setenv("PAVO_CTAPI_LIBRARY", PAVO_SIM_CTAPI_FILE, 1);
    ::setenv("PAVO_CONTENT_KEY_FILE", (keys + "/dev-content.key").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("LC_ALL", "C", 1);
    ::unsetenv("PAVO_TRUST_ANCHOR_FILE");
    return true;
}

// Starts this program again as `role`; the copy writes its findings into the returned
// pipe end.
bool start_copy(const char* role, pid_t& pid, int& read_fd) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return false;
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::string fd_text = std::to_string(fds[1]);
    std::string self = "/proc/self/exe";
    std::vector<char*> argv = {self.data(), const_cast<char*>(role), fd_text.data(), nullptr};
    const int spawned = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return false;
    }
    read_fd = fds[0];
    return true;
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool copy_succeeded(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------- in the started copies

// Answers every message box with OK once it is painted, as a user following the
// instructions would; in the start-up copy also reports the first painted window and the
// painted wizard dialog.
class WindowWatch : public QObject {
  public:
    using QObject::QObject;

    bool eventFilter(QObject* object, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(object);
        if (widget == nullptr || !widget->isWindow()) {
            return false;
        }
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (event->type() == QEvent::Show && box != nullptr) {
            unanswered_ = box;  // a box object may be shown again, or its address reused
        }
        if (event->type() != QEvent::Paint) {
            return false;
        }
        if (g_role == Role::startup && !first_painted_) {
            first_painted_ = true;
            report("w", 1);
        }
        if (box != nullptr && box == unanswered_) {
            unanswered_ = nullptr;
            QTimer::singleShot(0, box, [box] {
                if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
                    ok->click();
                }
            });
        } else if (box == nullptr && g_role == Role::startup &&
                   qobject_cast<QDialog*>(widget) != nullptr) {
            report("d", 1);
            std::_Exit(0);
        }
        return false;
    }

  private:
    bool first_painted_ = false;
    QMessageBox* unanswered_ = nullptr;
};

void install_window_watch() {
    if (g_role == Role::startup || g_role == Role::download_qt) {
        qApp->installEventFilter(new WindowWatch(qApp));
    }
}
Q_COREAPP_STARTUP_FUNCTION(install_window_watch)

int startup_copy(int argc, char** argv) {
    pavo::wizard::CPavoUpgradeApp app;
    pavo::wizard::run_qt_window(app, argc, argv);
    return 4;  // the wizard ended without ever painting its dialog
}

// What a download copy reports. The verdict is the wizard's own and the library's final
// status, read once the run is over; the sampler only times the stretch, so a sample that
// comes late can cost a figure its last millisecond but never turns a verified run into a
// failure.
struct DownloadFigures {
    double cpu_seconds = 0;
    double wall_seconds = 0;
    int measured = 0;  // the sampler saw the download start
    int verified = 0;  // the run ended verified, by the wizard and by the library
};

// The library's status once a run is over: final, and without an error.
bool library_says_verified() {
    std::int32_t uploaded = 0;
    std::int32_t percent = 0;
    std::int32_t phase = 0;
    std::int32_t status = 0;
    GetUpgradeStatus(&uploaded, &percent, &phase, &status);
    return phase == PHASE_FINISHED && status == 0;
}

// Follows the status from another thread and reads the wizard thread's CPU clock at the
// first downloading status and at the final one. The wizard thread calls finish() when its
// run is over: a final status the sampler had not yet seen then ends the stretch there.
class DownloadSampler {
  public:
    DownloadSampler() {
        ::pthread_getcpuclockid(::pthread_self(), &wizard_clock_);
        thread_ = std::thread([this] { follow(); });
    }
    ~DownloadSampler() { stop(); }
    DownloadSampler(const DownloadSampler&) = delete;
    DownloadSampler& operator=(const DownloadSampler&) = delete;

    // Stops sampling; the figures of the stretch, measured or not.
    DownloadFigures finish() {
        stop();
        DownloadFigures figures;
        if (downloading_) {
            const double cpu_end = ended_ ? cpu_end_ : cpu_now();
            const Clock::time_point wall_end = ended_ ? wall_end_ : Clock::now();
            figures.cpu_seconds = cpu_end - cpu_start_;
            figures.wall_seconds = std::chrono::duration<double>(wall_end - wall_start_).count();
            figures.measured = 1;
        }
        return figures;
    }

  private:
    double cpu_now() const {
        timespec now{};
        ::clock_gettime(wizard_clock_, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Only the sampling thread writes the fields below until stop() has joined it.
    void follow() {
        while (!stop_ && !ended_) {
            std::int32_t uploaded = 0;
            std::int32_t percent = 0;
            std::int32_t phase = 0;
            std::int32_t status = 0;
            GetUpgradeStatus(&uploaded, &percent, &phase, &status);
            if (!downloading_ && phase == PHASE_DOWNLOADING) {
                downloading_ = true;
                cpu_start_ = cpu_now();
                wall_start_ = Clock::now();
            } else if (downloading_ && PAVO_STATUS_IS_FINAL(phase, status)) {
                cpu_end_ = cpu_now();
                wall_end_ = Clock::now();
                ended_ = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    clockid_t wizard_clock_{};
    std::atomic<bool> stop_{false};
    bool downloading_ = false;
    bool ended_ = false;
    double cpu_start_ = 0;
    double cpu_end_ = 0;
    Clock::time_point wall_start_;
    Clock::time_point wall_end_;
    std::thread thread_;
};

int row_of(const pavo::wizard::qt::QtDialogHost& host, const std::string& serial) {
    for (int row = 0; row < host.list_row_count(res::kDeviceList); ++row) {
        if (host.list_cell(res::kDeviceList, row, 2) == serial) {
            return row;
        }
    }
    return -1;
}

// The window walked as a user would: terminal, package, no backup, Next, then the run.
int download_copy_qt(int argc, char** argv) {
    QApplication application(argc, argv);
    pavo::wizard::qt::QtDialogHost host;
    pavo::wizard::CPavoUpgradeDlg dialog(host);
    pavo::wizard::qt::attach_dialog(host, dialog);
    dialog.OnInitDialog();
    host.window().show();
    QCoreApplication::processEvents();
    const int row = row_of(host, kSerial);
    if (row < 0) {
        std::fprintf(stderr, "wizard_bench: the terminal is not in the list\n");
        return 5;
    }
    host.list_select(res::kDeviceList, row);
    dialog.OnLvnItemchangedDevices(true);
    dialog.OnBnClickedNext();
    for (int i = 0; i < host.combo_count(res::kPackageCombo); ++i) {
        if (host.combo_item(res::kPackageCombo, i) == kPackage) {
            host.combo_select(res::kPackageCombo, i);
            dialog.OnCbnSelchangePackage();
        }
    }
    dialog.OnBnClickedNext();
    if (dialog.page() != pavo::wizard::PAGE_RECOVERY) {
        std::fprintf(stderr, "wizard_bench: the package was not accepted\n");
        return 6;
    }

    DownloadSampler sampler;
    dialog.OnBnClickedNext();
    QEventLoop loop;
    QTimer check;  // a few microseconds every 100 ms: counted, and negligible
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (host.is_visible(res::kFinish) || dialog.ended() ||
            (dialog.result_shown() && dialog.run_state() == pavo::wizard::RUN_IDLE)) {
            loop.quit();
        }
    });
    check.start(100);
    loop.exec();
    DownloadFigures figures = sampler.finish();
    figures.verified = host.is_visible(res::kFinish) && library_says_verified() ? 1 : 0;
    report(&figures, sizeof figures);
    return 0;
}

int download_copy_console() {
    pavo::wizard::CPavoUpgradeApp app;
    pavo::wizard::ConsoleArguments arguments;
    arguments.serial = kSerial;
    arguments.package = kPackage;
    arguments.yes = true;
    std::ostream quiet(nullptr);  // what it prints is not part of the measurement
    DownloadSampler sampler;
    const int result = pavo::wizard::run_console_wizard(app, arguments, quiet, false);
    DownloadFigures figures = sampler.finish();
    figures.verified = result == 0 && library_says_verified() ? 1 : 0;
    report(&figures, sizeof figures);
    return 0;
}

// ---------------------------------------------------------------- the benchmarks

void StartupToFirstWindow(benchmark::State& state) {
    double dialog_seconds = 0;
    for (auto _ : state) {
        pid_t pid = 0;
        int fd = -1;
        const auto started = Clock::now();
        if (!start_copy("--startup", pid, fd)) {
            state.SkipWithError("cannot start a copy of this program");
            break;
        }
        char mark = 0;
        const bool first = read_all(fd, &mark, 1) && mark == 'w';
        const auto first_window = Clock::now();
        const bool dialog = first && read_all(fd, &mark, 1) && mark == 'd';
        const auto dialog_painted = Clock::now();
        ::close(fd);
        if (!copy_succeeded(pid) || !dialog) {
            state.SkipWithError("the wizard did not paint its window");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(first_window - started).count());
        dialog_seconds += std::chrono::duration<double>(dialog_painted - started).count();
    }
    state.counters["dialog_ms"] =
        benchmark::Counter(dialog_seconds * 1000, benchmark::Counter::kAvgIterations);
}
BENCHMARK(StartupToFirstWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void WizardCpuDuringDownload(benchmark::State& state, const char* role) {
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        pid_t pid = 0;
        int fd = -1;
        if (!start_copy(role, pid, fd)) {
            state.SkipWithError("cannot start a copy of this program");
            break;
        }
        DownloadFigures figures;
        const bool reported = read_all(fd, &figures, sizeof figures);
        ::close(fd);
        if (!copy_succeeded(pid) || !reported || figures.verified == 0) {
            state.SkipWithError("the upgrade did not end verified");
            break;
        }
        if (figures.measured == 0) {
            state.SkipWithError("the run ended verified, but the sampler never saw it download");
            break;
        }
        state.SetIterationTime(figures.wall_seconds);
        cpu += figures.cpu_seconds;
        wall += figures.wall_seconds;
    }
    state.counters["wizard_cpu_ms"] =
        benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
    state.counters["share_of_one_core_percent"] = wall > 0 ? 100 * cpu / wall : 0;
}
BENCHMARK_CAPTURE(WizardCpuDuringDownload, qt_window, "--download-qt")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(WizardCpuDuringDownload, console, "--download-console")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3) {
        const std::string role = argv[1];
        g_report_fd = std::atoi(argv[2]);
        if (role == "--startup") {
            g_role = Role::startup;
            return startup_copy(1, argv);
        }
        if (role == "--download-qt") {
            g_role = Role::download_qt;
            return download_copy_qt(1, argv);
        }
        if (role == "--download-console") {
            g_role = Role::download_console;
            return download_copy_console();
        }
    }
    std::filesystem::path dir;
    if (!prepare_work_directory(dir)) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return 0;
}
