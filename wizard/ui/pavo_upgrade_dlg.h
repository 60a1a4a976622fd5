// The wizard's one dialog: terminal list, package choice, backup choice, the run and its
// result, over one fixed set of controls. It is toolkit-neutral: every window operation
// goes through DialogHost, every device operation through the library's exports.
//
// Where to look:
//   pages.cpp          - the pages, the terminal list and the user's buttons
//   run_monitor.cpp    - starting a run, the status timer and the result
//   device_changes.cpp - device notices: forwarding to the library, the terminal's return
//   startup.cpp        - OnInitDialog, the chain file PavoUpgrade.ini, closing
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "package/compatibility.h"
#include "package/ppu_package.h"
#include "pavo/device_notice.h"
#include "pavo/platform/windows_face.h"
#include "ui/dialog_host.h"

namespace pavo::wizard {

inline constexpr int PAGE_DEVICE = 0;
inline constexpr int PAGE_PACKAGE = 1;
inline constexpr int PAGE_RECOVERY = 2;
inline constexpr int PAGE_RUN = 3;
inline constexpr int PAGE_NEXT_PART = 4;
inline constexpr int PAGE_PART_DONE = 5;

inline constexpr int RUN_ACTIVE = 0;
inline constexpr int RUN_DOWNLOADED = 3;
inline constexpr int RUN_IDLE = 255;

inline constexpr int TIMER_STATUS = 1;
inline constexpr int TIMER_ANIMATION = 2;
inline constexpr int TIMER_RECHECK = 3;
inline constexpr int kStatusPeriodMs = 10;
inline constexpr int kAnimationPeriodMs = 250;
inline constexpr int kRecheckPeriodMs = 30000;

inline constexpr int kMaxChainEntries = 6;

// The two interface classes whose arrival and removal the wizard follows.
inline constexpr const char* kSmartCardReaderClass =
    pavo::platform::kSmartCardReaderInterfaceClass.data();
inline constexpr const char* kUsbDeviceClass = pavo::platform::kUsbDeviceInterfaceClass.data();

// Names in a PavoUpgrade.ini text: bytes below 0x20 dropped, split at '.', empty names
// skipped, at most six, lower case. Empty for a text outside 1 to 255 bytes.
std::vector<std::string> ParseChainText(const std::string& content);
// The same from the file in the working directory; empty when it is missing or unreadable.
std::vector<std::string> ReadChainFile(const char* path = "PavoUpgrade.ini");

// `path` as an absolute path in the working directory of this moment; an empty path, or one
// that cannot be made absolute, stays as it is.
std::string FullPath(const std::string& path);

class CPavoUpgradeDlg {
  public:
    explicit CPavoUpgradeDlg(DialogHost& host);
    ~CPavoUpgradeDlg();
    CPavoUpgradeDlg(const CPavoUpgradeDlg&) = delete;
    CPavoUpgradeDlg& operator=(const CPavoUpgradeDlg&) = delete;

    // --- Window events ---
    bool OnInitDialog();
    void OnSysCommand(int command);
    void OnTimer(int timer_id);
    bool OnDeviceChange(std::uint32_t event, const PavoDeviceBroadcastHeader* header);
    bool OnSetCursor() const { return busy_; }
    void OnOK();
    void OnCancel();  // Cancel, the title-bar close and Escape all arrive here
    void AbortWizard();

    // --- Controls ---
    void OnBnClickedSearch();
    void OnBnClickedBack();
    void OnCbnSelchangePackage();
    void OnBnClickedBackupCheck();
    void OnCbnSelchangeBackup();
    void OnBnClickedNext();
    // `newly_selected`: the notification reports the row as selected now.
    void OnLvnItemchangedDevices(bool newly_selected);

    // --- What a host or a test may read ---
    int page() const { return page_; }
    int run_state() const { return runState_; }
    bool busy() const { return busy_; }
    bool ended() const { return ended_; }
    bool worker_running() const { return statusTimerRunning_; }
    int end_result() const { return endResult_; }
    int language_offset() const { return languageOffset_; }
    const std::string& package_path() const { return packagePath_; }
    const std::string& backup_path() const { return backupPath_; }
    // Every package whose image a run of this dialog started to write, in order, once each.
    const std::vector<std::string>& written_packages() const { return writtenPackages_; }
    // The chain file OnInitDialog reads: PavoUpgrade.ini in the working directory (the
    // window's rule); empty: none, so that a package named on the command line is the
    // package run.
    void set_chain_file(std::string path) { chainFile_ = std::move(path); }
    // A package the window was started with (opened from the file manager): the package
    // page's first visit selects it as Search would, and the user confirms it with Next.
    void set_given_package(const std::string& path) { givenPackage_ = FullPath(path); }
    const char* device_serial() const { return deviceSerial_; }
    int chain_count() const { return chainCount_; }
    int chain_remaining() const { return chainRemaining_; }
    int parts_in_package() const { return partsInPackage_; }
    int parts_remaining() const { return partsRemaining_; }
    std::uint32_t last_error() const { return lastError_; }
    // What the last attempt to start a run gave (0: the worker took over), for a caller
    // that tells a script why a run did not happen.
    std::uint32_t start_result() const { return startResult_; }
    bool result_shown() const { return resultShown_; }
    bool download_complete() const { return downloadComplete_; }
    const TerminalIdentity& terminal() const { return terminal_; }
    // Where notices about the terminal go while a download runs: the library's
    // ConfigurationChange, unless a test listens instead.
    using ConfigurationChangeFunction = std::uint32_t (*)(std::uint32_t, const void*);
    void set_configuration_change(ConfigurationChangeFunction function) {
        configurationChange_ = function;
    }
    // Where the status poll reads the worker's status: the library's GetUpgradeStatus,
    // unless a test shows the dialog other values.
    using UpgradeStatusFunction = std::uint32_t (*)(std::int32_t*, std::int32_t*, std::int32_t*,
                                                    std::int32_t*);
    void set_upgrade_status(UpgradeStatusFunction function) { upgradeStatus_ = function; }
    // Where the versions are read back after a run: the library's GetwBCDDeviceFWVersion,
    // unless a test makes the terminal answer otherwise.
    void set_version_query(VersionQueryFunction function) { versionQuery_ = function; }

  private:
    // pages.cpp
    struct ListedTerminal {
        std::string product;
        std::string serial;
    };
    std::vector<ListedTerminal> ReadTerminalList();
    // The product text the library lists now for `deviceSerial`; empty when not listed.
    std::string ListedProductText();
    void FillDeviceList();
    void ShowPage(int page);
    void ShowRecoveryPage();
    void NextOnPackagePage();
    bool OpenPackage(bool quiet_version_failure);
    // Selects `path` in the package combo and moves the working directory to its folder.
    void SelectChosenPackage(const std::string& path);
    void SetChainPartLines(int part_number);
    std::string PackageVersionText();
    std::string LoadText(int english_id) const;
    int PartNumber() const;
    int PartCount() const;
    void SetBusy(bool on);
    int TerminalRow() const;

    // run_monitor.cpp
    void ShowRunPage();
    std::uint32_t StartUpgradeRun(PpuFileNode* node);
    void HandleStartResult(std::uint32_t result);
    void ShowFailedStart();
    void OnStatusTimer();
    void OnAnimationTimer();
    void OnRecheckTimer();
    void EndRun(std::int32_t status_code);
    bool ReadBackVersions();
    void AdoptReadBack(int version_mode, std::uint32_t firmware, std::uint32_t loader,
                       std::int32_t model_code);
    // How the terminal's return after a download was noticed.
    enum class ReadBackPath { EndOfRun, Recheck, ArrivalWhileDownloaded, ArrivalAfterwards };
    void ShowReadBack(std::string message, ReadBackPath path);
    bool VerifyUpgrade(std::string& message, std::string& version_line);
    std::string VersionLine() const;
    std::string FirmwareAfterText() const;
    void ShowRunEnd(bool failed);
    void ResetPartDisplay();

    // device_changes.cpp
    void ForwardToLibrary(std::uint32_t event, const PavoDeviceBroadcastHeader* header);
    void ArrivalCheck();
    std::string ArrivalFirmwareAfterText() const;

    // startup.cpp
    void EvaluateChain(const std::vector<std::string>& names);
    void UnregisterNotifications();
    void EndDialog(int result);

    DialogHost& host_;
    ConfigurationChangeFunction configurationChange_;
    UpgradeStatusFunction upgradeStatus_;
    VersionQueryFunction versionQuery_;
    int page_ = PAGE_DEVICE;
    int languageOffset_ = 0;
    int selectedIndex_ = 0;
    char deviceSerial_[17] = {};
    std::string packagePath_;
    std::string backupPath_;
    std::string chainFile_ = "PavoUpgrade.ini";
    std::string givenPackage_;
    std::vector<std::string> writtenPackages_;
    std::string openedPackageFile_;  // the full path of the package file package_ came from
    UniquePpuPackage package_;
    int partsInPackage_ = 0;
    int partsBeforePackage_ = 0;  // parts of the chain's packages already run
    int partsRemaining_ = 0;
    int chainCount_ = 0;
    int chainRemaining_ = 0;
    struct ChainEntry {
        int comboIndex = -1;
        std::uint16_t firmware = 0;
        std::uint16_t loader = 0;
        std::uint16_t product = 0;
    };
    ChainEntry chain_[kMaxChainEntries];

    TerminalIdentity terminal_;
    std::uint16_t packageFirmware_ = 0xFFFF;  // BCD; 0xFFFF: not yet known
    std::uint16_t packageLoader_ = 0;
    std::uint16_t packageProduct_ = 0;
    int loaderOnly_ = 0;
    std::uint32_t dfuAttributes_ = 0;
    bool busy_ = false;
    int runState_ = RUN_IDLE;
    int registrations_[2] = {0, 0};
    bool ended_ = false;
    int endResult_ = 0;

    // The run (run_monitor.cpp).
    PpuFileNode* runNode_ = nullptr;
    bool statusTimerRunning_ = false;  // the worker this dialog started is busy
    bool downloadComplete_ = false;
    bool installing_ = false;
    bool resultShown_ = false;
    std::uint32_t lastError_ = 0;
    std::uint32_t startResult_ = 0;
    int recheckCount_ = 0;
    CompatibilityChecks checks_;
    bool structuredImage_ = false;
    std::uint32_t imageFirmware_ = 0;  // three-part versions of the run's structured image
    std::uint32_t imageLoader_ = 0;
    std::string packageFirmwareText_;
    std::string bootloaderText_;
    std::uint16_t runStartFirmware_ = 0;
    std::uint16_t runStartLoader_ = 0;
    std::uint16_t lastKnownFirmware_ = 0;
    std::int32_t readBackFirmware_ = 0;
    std::int32_t readBackLoader_ = 0;
    std::string pendingMessage_;
    bool runFailed_ = false;

    // Per-part display memory: phase texts are set once per part, percentages on change.
    bool preparingShown_ = false;
    bool downloadShown_ = false;
    bool uploadShown_ = false;
    bool pinShown_ = false;
    int lastPercent_ = -1;
    int lastManifestation_ = -1;
    int lastPinNotice_ = 0;
    double manifestationTicks_ = 0;
    std::string versionLine_ = " ";

    // The typing animation of the installation text.
    int spinnerStep_ = 0;
    std::string animationText_ = " ";
    std::size_t animationPos_ = 0;
};

}  // namespace pavo::wizard
