// The run page: the checks before a download, the 10 ms status poll that follows the
// library's worker, and the result once the terminal is back.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "PavoDFUUpgrade.h"
#include "package/image_header.h"
#include "package/version_text.h"
#include "pavo/text_case.h"
#include "pavo/win_errors.h"
#include "ui/file_path.h"
#include "ui/library_text.h"
#include "ui/message_boxes.h"
#include "ui/pavo_upgrade_dlg.h"
#include "ui/texts.h"

namespace pavo::wizard {

namespace {

// The run created the backup file (an existing one is never chosen or written); when it
// failed before reading anything back, the empty file would only stand in the way of the
// next try.
void remove_empty_backup(const std::string& path) {
    std::error_code error;
    const std::filesystem::path file = file_path(path);
    if (!path.empty() && std::filesystem::is_regular_file(file, error) &&
        std::filesystem::file_size(file, error) == 0 && !error) {
        std::filesystem::remove(file, error);
    }
}

// The connect step's own failure: the terminal's firmware word is not valid BCD.
constexpr std::uint32_t kInvalidFirmwareVersion = 0xFFFFFFFFu;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

// "<prefix>major.minor.patch<suffix>" of a three-part version.
std::string three_part_text(const char* prefix, std::uint32_t version, const char* suffix) {
    return format("%s%u.%u.%u%s", prefix, VersionMajor(version), VersionMinor(version),
                  VersionPatch(version), suffix);
}

bool is_back(const VersionQueryResult& query) {
    return query.result == 0 && !(query.firmwareVersion == -1 && query.loaderVersion == -1);
}

}  // namespace

void CPavoUpgradeDlg::ShowRunPage() {
    page_ = PAGE_RUN;
    runNode_ = package_ != nullptr ? package_->cursor : nullptr;
    host_.set_text(res::kPageTitle, kRunPageTitle);
    host_.show(res::kSearch, false);
    if (dfuAttributes_ != 0) {
        host_.show(res::kBackupCheck, false);
        host_.show(res::kBackupCombo, false);
    }
    runState_ = RUN_ACTIVE;
    if (runNode_ == nullptr || runNode_->member == nullptr) {
        // Nothing to download: never start the worker without an image.
        HandleStartResult(UPG_E_NO_DOWNLOAD);
        return;
    }
    packagePath_ = runNode_->member->name;
    host_.set_text(res::kFileName, packagePath_);

    std::uint32_t word = 0;
    structuredImage_ = false;
    imageFirmware_ = 0;
    imageLoader_ = 0;
    if (ReadImageHeaderWord(runNode_->member, &word) == 0 &&
        HeaderGeneration(word) == kHeaderGenerationStructured) {
        ImageVersions versions;
        if (ReadImageVersions(runNode_->member, word, &versions) == 0) {
            structuredImage_ = true;
            imageFirmware_ = versions.firmware;
            imageLoader_ = versions.loader;
        }
    } else {
        packageFirmwareText_ = BuildPackageFirmwareText(packageFirmware_);
    }
    bootloaderText_ = BuildBootloaderVersionText(package_.get());
    int loader_only = 0;
    const std::string line = RunImagePageText(runNode_->member, &loader_only);
    if (structuredImage_) {
        loaderOnly_ = loader_only;
    }
    host_.set_text(res::kPackageVersion, line);
    HandleStartResult(StartUpgradeRun(runNode_));
}

std::uint32_t CPavoUpgradeDlg::StartUpgradeRun(PpuFileNode* node) {
    pendingMessage_.clear();
    runStartFirmware_ = packageFirmware_;
    runStartLoader_ = packageLoader_;
    downloadComplete_ = false;
    resultShown_ = false;
    recheckCount_ = 0;
    lastError_ = 0;
    runFailed_ = false;
    SetBusy(true);

    if (selectedIndex_ == 0) {
        const int row = TerminalRow();
        make_upper(deviceSerial_);
        if (row < 0) {
            return UPG_E_REMOVED;
        }
    }
    host_.enable(res::kCancel, false);
    host_.enable(res::kNext, false);
    host_.show(res::kHint, false);
    host_.show(res::kMainMessage, true);
    std::string message = LoadText(text::kInitialising);
    host_.set_text(res::kMainMessage, message);

    const VersionQueryResult query = QueryTerminalVersions(&GetwBCDDeviceFWVersion, deviceSerial_);
    if (query.result != 0) {
        return query.result;
    }
    ApplyRunModelCode(&terminal_, query.modelCode);
    terminal_.terminalNumber = query.terminalNumber;
    std::memcpy(terminal_.manufacturerData, query.manufacturerData, kManufacturerDataSize);
    if (terminal_.versionMode == 1) {
        if (terminal_.firmwareVersion != 0) {
            message += three_part_text("\n\n Firmware Version: V ", terminal_.firmwareVersion, "");
        } else {
            message += three_part_text("\n\n Loader Version: V ", terminal_.loaderVersion, "");
        }
    } else {
        if (query.firmwareVersion != 0) {
            terminal_.bcdFirmware = static_cast<std::uint16_t>(query.firmwareVersion);
        }
        terminal_.bcdLoader = static_cast<std::uint16_t>(query.loaderVersion);
        if (!IsBcdVersion(terminal_.bcdFirmware)) {
            show_text(host_, languageOffset_, text::kNoFirmwareVersion);
            return kInvalidFirmwareVersion;
        }
        if (!IsBcdVersion(terminal_.bcdLoader)) {
            terminal_.bcdLoader = 0;
        }
        message += format("\n\n Firmware Version: V %x.%x.0 ", BcdHigh(terminal_.bcdFirmware),
                          BcdLow(terminal_.bcdFirmware));
    }
    host_.set_text(res::kMainMessage, message);

    std::uint32_t result = CheckPackageFormat(package_.get(), &packageFirmwareText_);
    if (result != 0) {
        return result;
    }
    if (CheckPackageProduct(&terminal_, package_->catalog) != 0) {
        return UPG_E_PRODUCT;
    }
    checks_ = CompatibilityChecks{};
    result = CheckSupportedVersions(terminal_, package_->catalog, &checks_);
    if (result != 0) {
        return result;
    }
    std::string counter;
    PpuFileNode* firmware = nullptr;
    result = SelectFirstImage(node, checks_, chainCount_, &partsInPackage_, &counter, &firmware);
    if (result == UPG_RUN_FIRMWARE_FILE) {
        if (chainCount_ > 0) {
            // The parts passed over are gone from this package's count; the chain's other
            // packages still count with the parts they run.
            counter = std::to_string(PartNumber()) + "/" + std::to_string(PartCount());
        }
        host_.set_text(res::kPartCounter, counter);
        package_->cursor = firmware;
        return result;
    }
    if (result != 0) {
        return result;
    }
    result = CheckDfuModeLoader(terminal_, checks_);
    if (result != 0) {
        return result;
    }
    result = CheckLoaderInstallable(package_.get(), checks_);
    if (result != 0) {
        return result;
    }
    // Handed over in the form the library reads, never as a text it would take for another
    // file name.
    std::string backup;
    if (!backupPath_.empty() && !library_path(backupPath_, backup)) {
        return PAVO_ERROR_BAD_PATHNAME;
    }
    return PavoDeviceFirmwareUpgrade(deviceSerial_, 16, node->member,
                                     backupPath_.empty() ? nullptr : backup.c_str());
}

void CPavoUpgradeDlg::ShowFailedStart() {
    host_.set_text(res::kPageTitle, kRunPageTitle);
    host_.set_text(res::kMainMessage, kRunFailed);
    host_.set_text(res::kHint, LoadText(text::kHintCancel));
    host_.show(res::kHint, true);
    checks_.loaderUnsupported = 0;
    SetBusy(false);
}

void CPavoUpgradeDlg::HandleStartResult(std::uint32_t result) {
    startResult_ = result;
    if (result == 0) {
        if (writtenPackages_.empty() || writtenPackages_.back() != openedPackageFile_) {
            writtenPackages_.push_back(openedPackageFile_);
        }
        host_.show(res::kMainMessage, true);
        if (host_.text(res::kMainMessage).empty()) {
            host_.set_text(res::kMainMessage, LoadText(text::kInitialising));
        }
        if (!backupPath_.empty()) {
            host_.show(res::kUploadText, true);
            host_.set_text(res::kUploadText, kUploadZero);
        } else {
            host_.show(res::kDownloadText, true);
            host_.set_text(res::kDownloadText, kDownloadZero);
        }
        host_.show(res::kSpinner, true);
        host_.set_text(res::kSpinner, "");
        host_.set_timer(TIMER_STATUS, kStatusPeriodMs);
        statusTimerRunning_ = true;
        animationText_ = " ";
        animationPos_ = 0;
        host_.set_timer(TIMER_ANIMATION, kAnimationPeriodMs);
        return;
    }
    if (result == UPG_RUN_FIRMWARE_FILE) {
        ShowPage(PAGE_RUN);
        return;
    }
    ShowFailedStart();
    if (result == PAVO_ERROR_FILE_EXISTS && !backupPath_.empty()) {
        // The box has only the system's code to go by; whoever runs the wizard learns on the
        // error output which file stopped the run and what to do.
        std::fprintf(stderr,
                     "velt-510-vita: the backup file %s already exists and is not overwritten; "
                     "name another backup file or move that one away.\n",
                     backupPath_.c_str());
    }
    if (result == PAVO_ERROR_FILE_EXISTS && !backupPath_.empty()) {
        host_.message_box(backup_exists_box(languageOffset_, backupPath_));
    } else {
        ShowResultText(host_, languageOffset_, result, terminal_.dfuModeFlag != 0);
    }
    switch (result) {
        case UPG_E_VENDOR_ID:
            host_.enable(res::kNext, true);
            runState_ = RUN_IDLE;
            ShowPage(PAGE_PACKAGE);
            break;
        case UPG_E_CONNECT:
            host_.enable(res::kNext, true);
            host_.show(res::kMainMessage, false);
            runState_ = RUN_IDLE;
            ShowPage(PAGE_DEVICE);
            break;
        case UPG_E_NO_UPLOAD:
            host_.enable(res::kNext, true);
            host_.show(res::kMainMessage, false);
            runState_ = RUN_IDLE;
            ShowPage(PAGE_RECOVERY);
            break;
        case UPG_E_REMOVED:
            host_.enable(res::kNext, true);
            runState_ = RUN_IDLE;
            ShowPage(PAGE_DEVICE);
            break;
        case UPG_E_LOADER_MODE:
            host_.set_text(res::kHint, LoadText(text::kHintCancel));
            host_.show(res::kHint, true);
            break;
        default:
            break;
    }
    host_.enable(res::kCancel, true);
}

void CPavoUpgradeDlg::OnTimer(int timer_id) {
    switch (timer_id) {
        case TIMER_STATUS:
            OnStatusTimer();
            break;
        case TIMER_ANIMATION:
            OnAnimationTimer();
            break;
        case TIMER_RECHECK:
            OnRecheckTimer();
            break;
        default:
            break;
    }
}

void CPavoUpgradeDlg::OnStatusTimer() {
    std::int32_t uploaded = 0;
    std::int32_t percent = 0;
    std::int32_t phase = 0;
    std::int32_t status = 0;
    if (upgradeStatus_(&uploaded, &percent, &phase, &status) != 0) {
        EndRun(status != 0 ? status : HOST_ERROR);
        return;
    }
    int pin_notice = 0;
    if (status == PIN_ADJUST_DISPLAY || status == PIN_WRONG) {
        pin_notice = status;
        status = 0;
    }
    // A worker that ends between two polls may never have shown 100 % before its final
    // status; the terminal's return after a complete download must still be watched for.
    if (percent == 100 && (status != 0 || phase == PHASE_FINISHED)) {
        downloadComplete_ = true;
    }
    if (status != 0) {
        EndRun(status);
        return;
    }
    switch (phase) {
        case PHASE_PREPARING:
            if (!preparingShown_) {
                preparingShown_ = true;
                host_.show(res::kSpinner, true);
                host_.set_text(res::kMainMessage, LoadText(text::kInitialising));
            }
            break;
        case PHASE_DOWNLOADING:
            if (!downloadShown_) {
                downloadShown_ = true;
                host_.set_text(res::kMainMessage, LoadText(text::kDownloading));
                if (host_.is_visible(res::kUploadText)) {
                    host_.set_text(res::kUploadText, upload_progress_text(uploaded));
                }
                if (!host_.is_visible(res::kProgressBar)) {
                    host_.show(res::kProgressBar, true);
                    host_.show(res::kDownloadText, true);
                }
            }
            if (!downloadComplete_ && percent != lastPercent_) {
                lastPercent_ = percent;
                host_.set_text(res::kDownloadText, download_progress_text(percent));
                host_.set_progress(res::kProgressBar, percent);
            }
            break;
        case PHASE_UPLOADING:
            if (!uploadShown_) {
                uploadShown_ = true;
                host_.set_text(res::kMainMessage, LoadText(text::kUploading));
                if (!host_.is_visible(res::kUploadText)) {
                    host_.show(res::kDownloadText, false);
                    host_.show(res::kUploadText, true);
                }
            }
            host_.set_text(res::kUploadText, upload_progress_text(uploaded));
            break;
        case PHASE_FINISHED:
            runState_ = RUN_DOWNLOADED;
            if (host_.is_visible(res::kProgressBar)) {
                host_.set_progress(res::kProgressBar, 100);
            }
            if (host_.is_visible(res::kDownloadText)) {
                host_.set_text(res::kDownloadText, kManifestationDone);
            }
            EndRun(0);
            return;
        case PHASE_PIN_ENTRY:
            if (pin_notice != lastPinNotice_) {
                lastPinNotice_ = pin_notice;
            } else if (pinShown_) {
                break;
            }
            preparingShown_ = false;
            pinShown_ = true;
            host_.show(res::kSpinner, true);
            host_.set_text(res::kMainMessage, pin_prompt_text(languageOffset_, pin_notice));
            break;
        default:
            // A phase this wizard does not know says nothing about the end of the run:
            // ending it here would read back a terminal that may still be manifesting.
            // The run goes on until the worker reports its final phase or a status code.
            break;
    }
    if (percent == 100) {
        if (!downloadComplete_) {
            host_.set_text(res::kDownloadText, download_progress_text(100));
            host_.set_progress(res::kProgressBar, 100);
            downloadComplete_ = true;
            installing_ = true;
        } else {
            // Manifestation reports no progress: estimate it from the ticks so far, rising
            // towards 99 and never claiming 100 before the worker says so.
            const double exponent = std::min(5.0, manifestationTicks_ / 2400.0);
            const int estimate = static_cast<int>((1.0 - std::exp(-exponent)) * 100.0);
            if (estimate != lastManifestation_) {
                lastManifestation_ = estimate;
                host_.set_text(res::kDownloadText, manifestation_progress_text(estimate));
                host_.set_progress(res::kProgressBar, estimate);
            }
            manifestationTicks_ += 1;
        }
    }
}

void CPavoUpgradeDlg::OnAnimationTimer() {
    static constexpr const char* kSpinner[] = {"--", "\\", "|", "/"};
    static constexpr const char* kCursor[] = {"!", "\\", "!", "/"};
    host_.set_text(res::kSpinner, kSpinner[spinnerStep_]);
    if (installing_) {
        const std::string full = LoadText(text::kInstalling);
        if (animationText_.size() > full.size()) {
            animationText_ = " ";
            animationPos_ = 0;
        }
        if (!animationText_.empty()) {
            animationText_.pop_back();
        }
        if (animationPos_ < full.size()) {
            animationText_ += full[animationPos_++];
        }
        animationText_ += kCursor[spinnerStep_];
        host_.set_text(res::kMainMessage, animationText_);
    }
    spinnerStep_ = (spinnerStep_ + 1) % 4;
}

void CPavoUpgradeDlg::EndRun(std::int32_t status_code) {
    host_.kill_timer(TIMER_STATUS);
    statusTimerRunning_ = false;
    installing_ = false;
    runState_ = RUN_DOWNLOADED;
    host_.set_text(res::kPageTitle, kRunPageTitle);
    host_.show(res::kSpinner, false);
    host_.set_text(res::kMainMessage, LoadText(text::kPleaseWait));

    if (package_ != nullptr && package_->cursor != nullptr) {
        package_->cursor = package_->cursor->next;
    }
    partsRemaining_ = 0;
    for (PpuFileNode* n = package_ != nullptr ? package_->cursor : nullptr; n != nullptr;
         n = n->next) {
        ++partsRemaining_;
    }
    const bool parts_remain = partsRemaining_ + chainRemaining_ > 0;
    if (status_code == 0 && parts_remain) {
        host_.enable(res::kCancel, false);
    } else {
        host_.show(res::kNext, false);
        host_.enable(res::kCancel, true);
    }

    std::string message;
    if (status_code != 0) {
        remove_empty_backup(backupPath_);
        host_.show(res::kNext, false);
        chainRemaining_ = 0;
        lastError_ = static_cast<std::uint32_t>(status_code);
        host_.set_text(res::kHint, LoadText(text::kHintCancel));
        host_.show(res::kHint, true);
        ShowStatusText(host_, languageOffset_, status_code);
        message = std::string(kRunFailed);
        host_.set_text(res::kMainMessage, message);
    } else if ((chainCount_ > 0 && chainRemaining_ > 0 && partsRemaining_ == 0) ||
               partsRemaining_ > 0) {
        message = part_done_message(languageOffset_, PartNumber(), PartCount());
        if (partsRemaining_ > 0) {
            host_.set_text(res::kPartCounter, "(" + std::to_string(PartNumber() + 1) + "/" +
                                                  std::to_string(PartCount()) + ")");
        }
    } else {
        message = std::string(kRunSucceeded);
    }

    // The next part starts from a clean display; pressing Next at the end of this part
    // (ShowRunEnd) then leads through the part-done page to the next part.
    if (status_code == 0 && partsRemaining_ + chainRemaining_ > 0) {
        ResetPartDisplay();
        page_ = PAGE_PART_DONE;
    }
    readBackFirmware_ = 0;
    if (!ReadBackVersions()) {
        if (lastError_ != 0) {
            ShowRunEnd(true);
            SetBusy(false);
        } else {
            pendingMessage_ = message;
            ++recheckCount_;
            host_.set_timer(TIMER_RECHECK, kRecheckPeriodMs);
        }
        host_.kill_timer(TIMER_ANIMATION);
    } else {
        ShowReadBack(message, ReadBackPath::EndOfRun);
    }
}

void CPavoUpgradeDlg::ResetPartDisplay() {
    preparingShown_ = downloadShown_ = uploadShown_ = pinShown_ = false;
    lastPercent_ = -1;
    lastManifestation_ = -1;
    lastPinNotice_ = 0;
    manifestationTicks_ = 0;
    versionLine_ = " ";
}

bool CPavoUpgradeDlg::ReadBackVersions() {
    const VersionQueryResult query = QueryTerminalVersions(versionQuery_, deviceSerial_);
    if (!is_back(query)) {
        return false;
    }
    const auto fw = static_cast<std::uint32_t>(query.firmwareVersion);
    const auto ld = static_cast<std::uint32_t>(query.loaderVersion);
    // -1 is "no version", never a three-part version with every bit set.
    const bool fw_known = query.firmwareVersion != -1;
    const bool ld_known = query.loaderVersion != -1;
    // The verdict always weighs the firmware, the loader only when this run installs one or
    // the package brings nothing else. A version the verdict needs that the terminal did not
    // tell leaves it not back in a state that can be judged: the rechecks ask again, and in
    // the end the run is "not confirmed" – never judged by, or shown with, the version the
    // terminal had before the download.
    const bool loader_judged = checks_.loaderUnsupported != 0 || loaderOnly_ != 0;
    if ((fw_known && (fw & kThreePartFlag) != 0) || (ld_known && (ld & kThreePartFlag) != 0)) {
        // Beside a three-part version, a value without the flag is no version (the 0xFFFF
        // of a text that names none); 0.0.0 is what an unknown part reads as.
        const auto told = [](bool known, std::uint32_t value) {
            return known && (value & kThreePartFlag) != 0 && (value & kThreePartMask) != 0;
        };
        if (!told(fw_known, fw) || (loader_judged && !told(ld_known, ld))) {
            return false;
        }
        AdoptReadBack(1, fw & kThreePartMask, told(ld_known, ld) ? ld & kThreePartMask : 0,
                      query.modelCode);
    } else if (const std::string text = ListedProductText(); text.find("V ") != std::string::npos) {
        // A terminal on the maker's driver tells its three-part versions only in its product
        // text; the version query has no version for it (0xFFFF). Its text from before the
        // download says nothing about the firmware it runs now, so it is listed again.
        TerminalIdentity listed;
        if (IdentifyVersionedTerminal(text.c_str(), &listed) != 0) {
            return false;
        }
        terminal_.productText = text;
        terminal_.dfuModeFlag = listed.dfuModeFlag;
        terminal_.secondMakerFlag = listed.secondMakerFlag;
        AdoptReadBack(1, listed.firmwareVersion, listed.loaderVersion,
                      query.modelCode != 0 ? query.modelCode : listed.modelCode);
    } else {
        // A terminal that reports no firmware version (0xFFFF, or nothing at all) has not
        // told which firmware it runs: it is not back in a state that can be judged.
        const auto bcd_fw = static_cast<std::uint16_t>(fw);
        const auto bcd_ld = static_cast<std::uint16_t>(ld);
        // A firmware word of 0 is no read-back: the verdict would fall back on the word the
        // terminal had before the download.
        const bool loader_told = ld_known && IsBcdVersion(bcd_ld) && bcd_ld != 0;
        if (!fw_known || !IsBcdVersion(bcd_fw) || bcd_fw == 0 || (loader_judged && !loader_told)) {
            return false;
        }
        // A BCD terminal now, whatever it named before the download: the firmware text the
        // verdict makes comes from what it lists now, never from a "V a.b.c" or a DFU mode
        // that its old text named.
        terminal_.productText = text;
        terminal_.dfuModeFlag = 0;
        AdoptReadBack(0, bcd_fw, ld_known && IsBcdVersion(bcd_ld) ? bcd_ld : 0, query.modelCode);
    }
    terminal_.terminalNumber = query.terminalNumber;
    std::memcpy(terminal_.manufacturerData, query.manufacturerData, kManufacturerDataSize);
    return true;
}

void CPavoUpgradeDlg::AdoptReadBack(int version_mode, std::uint32_t firmware, std::uint32_t loader,
                                    std::int32_t model_code) {
    terminal_.versionMode = version_mode;
    readBackFirmware_ = static_cast<std::int32_t>(firmware);
    readBackLoader_ = static_cast<std::int32_t>(loader);
    if (version_mode == 1) {
        if (model_code != 0) {
            terminal_.secondMakerFlag = (model_code & 1) != 0 ? 1 : terminal_.secondMakerFlag;
            terminal_.modelCode = model_code & ~1;
        }
        // What the terminal now runs is what the next part's checks must see.
        if (firmware != 0) {
            terminal_.firmwareVersion = firmware;
            terminal_.deviceFirmwareText = ThreePartText(firmware);
        }
        if (loader != 0) {
            terminal_.loaderVersion = loader;
            terminal_.loaderText = ThreePartText(loader);
        }
        terminal_.versionText =
            VersionedTerminalText(terminal_.firmwareVersion, terminal_.loaderVersion);
    } else {
        if (model_code != 0) {
            terminal_.modelCode = model_code;
        }
        if (firmware != 0) {
            terminal_.bcdFirmware = static_cast<std::uint16_t>(firmware);
        }
        terminal_.bcdLoader = static_cast<std::uint16_t>(loader);
    }
}

std::string CPavoUpgradeDlg::VersionLine() const {
    const auto fw = static_cast<std::uint32_t>(readBackFirmware_);
    const auto ld = static_cast<std::uint32_t>(readBackLoader_);
    if (terminal_.versionMode == 0) {
        if (loaderOnly_ != 0) {
            return format("\n\n Loader Version: V%x.%.2hx ",
                          BcdHigh(static_cast<std::uint16_t>(ld)),
                          static_cast<unsigned short>(BcdLow(static_cast<std::uint16_t>(ld))));
        }
        return format("\n\n Firmware Version: V %x.%x.0 ", BcdHigh(static_cast<std::uint16_t>(fw)),
                      BcdLow(static_cast<std::uint16_t>(fw)));
    }
    return loaderOnly_ != 0 ? three_part_text("\n\n Loader Version: V ", ld, " ")
                            : three_part_text("\n\n Firmware Version: V ", fw, " ");
}

std::string CPavoUpgradeDlg::FirmwareAfterText() const {
    const auto fw = static_cast<std::uint32_t>(readBackFirmware_);
    const auto ld = static_cast<std::uint32_t>(readBackLoader_);
    if (terminal_.versionMode == 1) {
        std::string line;
        if (fw != 0 && loaderOnly_ == 0) {
            line = three_part_text("V ", fw, " ");
            if (ld != 0) {
                line += " + " + three_part_text("Loader V ", ld, " ");
            }
        } else {
            line = three_part_text("Loader V ", ld, " ");
        }
        return line;
    }
    const auto loader = static_cast<std::uint16_t>(ld);
    return BuildDeviceVersionText(BcdVersionText(static_cast<std::uint16_t>(fw)),
                                  IsBcdVersion(loader) ? loader : 0, 0);
}

bool CPavoUpgradeDlg::VerifyUpgrade(std::string& message, std::string& version_line) {
    bool failed = false;
    if (terminal_.versionMode == 0) {
        if (readBackFirmware_ != 0) {
            terminal_.bcdFirmware = static_cast<std::uint16_t>(readBackFirmware_);
        }
        if (terminal_.dfuModeFlag == 0) {
            int mode = 0;
            terminal_.deviceFirmwareText = BuildDeviceFirmwareText(terminal_.productText.c_str(),
                                                                   terminal_.bcdFirmware, &mode);
        }
        const VersionTriple device = ParseVersionText(terminal_.deviceFirmwareText.c_str());
        const VersionTriple package = ParseVersionText(packageFirmwareText_.c_str());
        if ((device.patch != kAbsentPart && device.patch != package.patch) ||
            device.minor != package.minor || device.major != package.major) {
            failed = true;
        }
        if (checks_.loaderUnsupported != 0) {
            const auto l = static_cast<std::uint32_t>(readBackLoader_);
            const unsigned hi = (l >> 12 & 0xFu) * 10 + ((l >> 8) & 0xFu);
            const unsigned lo = ((l >> 4) & 0xFu) * 10 + (l & 0xFu);
            const VersionTriple loader = ParseVersionText(bootloaderText_.c_str());
            if (loader.patch != kAbsentPart || loader.major != hi || loader.minor != lo) {
                failed = true;
            }
        }
    } else {
        const auto fw = static_cast<std::uint32_t>(readBackFirmware_);
        const auto ld = static_cast<std::uint32_t>(readBackLoader_);
        if ((checks_.loaderUnsupported != 0 && imageLoader_ > ld) || imageFirmware_ != fw) {
            failed = true;
        }
    }
    if (failed) {
        host_.set_text(res::kHint, LoadText(text::kHintExit));
        message = std::string(kRunFailed);
    }
    version_line = VersionLine();
    return failed;
}

void CPavoUpgradeDlg::ShowReadBack(std::string message, ReadBackPath path) {
    const bool parts_remain = partsRemaining_ + chainRemaining_ > 0;
    bool failed = lastError_ != 0;
    std::string line = " ";
    // Whichever way the terminal's return was noticed, the verdict is the same one: the
    // versions it reports against the package. A failed run shows them too.
    if (!parts_remain) {
        std::string verified = failed                          ? std::string(kRunFailed)
                               : path == ReadBackPath::Recheck ? std::string(kRunSucceeded)
                                                               : message;
        failed = VerifyUpgrade(verified, line) || failed;
        message = verified;
    } else if (failed) {
        host_.set_text(res::kHint, LoadText(text::kHintExit));
        message = std::string(kRunFailed);
    }
    versionLine_ = line;
    host_.set_text(res::kMainMessage, message + line);
    host_.set_text(res::kFirmwareAfter, path == ReadBackPath::ArrivalAfterwards
                                            ? ArrivalFirmwareAfterText()
                                            : FirmwareAfterText());
    resultShown_ = true;
    runState_ = RUN_IDLE;
    host_.kill_timer(TIMER_ANIMATION);
    host_.kill_timer(TIMER_RECHECK);
    ShowRunEnd(failed);
    if (!failed && !parts_remain && path != ReadBackPath::ArrivalWhileDownloaded &&
        path != ReadBackPath::ArrivalAfterwards) {
        show_success_box(host_);
    }
    SetBusy(false);
}

void CPavoUpgradeDlg::OnRecheckTimer() {
    host_.kill_timer(TIMER_RECHECK);
    if (resultShown_) {
        return;
    }
    if (!ReadBackVersions()) {
        if (recheckCount_ >= 2) {
            host_.set_text(res::kMainMessage, kRunNotConfirmed);
            show_text(host_, languageOffset_, text::kNoFirmwareVersion);
            runState_ = RUN_IDLE;
            ShowRunEnd(true);
            SetBusy(false);
        } else {
            ++recheckCount_;
            host_.set_timer(TIMER_RECHECK, kRecheckPeriodMs);
        }
        return;
    }
    ShowReadBack(std::string(), ReadBackPath::Recheck);
}

void CPavoUpgradeDlg::ShowRunEnd(bool failed) {
    const bool parts_remain = partsRemaining_ + chainRemaining_ > 0;
    if (failed) {
        host_.set_text(res::kHint, LoadText(text::kHintExit));
        host_.enable(res::kFinish, false);
        host_.show(res::kFinish, false);
        host_.enable(res::kCancel, true);
        host_.show(res::kCancel, true);
        host_.set_focus(res::kCancel);
        host_.show(res::kHint, true);
    } else if (parts_remain) {
        OnBnClickedNext();
    } else {
        host_.set_text(res::kHint, LoadText(text::kHintFinish));
        host_.enable(res::kFinish, true);
        host_.show(res::kFinish, true);
        host_.set_focus(res::kFinish);
        host_.show(res::kCancel, false);
        host_.show(res::kHint, true);
    }
}

}  // namespace pavo::wizard
