// The pages of the wizard, the terminal list and the buttons the user presses.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "PavoDFUUpgrade.h"
#include "package/image_header.h"
#include "package/package_keys.h"
#include "package/printable_text.h"
#include "package/version_text.h"
#include "pavo/text_case.h"
#include "ui/file_path.h"
#include "ui/library_text.h"
#include "ui/message_boxes.h"
#include "ui/pavo_upgrade_dlg.h"
#include "ui/texts.h"

namespace pavo::wizard {

namespace {

// The text after the last '\' or '/': what the information block shows as the file name.
std::string file_name_of(const std::string& path) {
    const auto cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string format_counter(int part, int parts) {
    char text[32];
    std::snprintf(text, sizeof text, "(%d/%d)", part, parts);
    return text;
}

}  // namespace

std::string FullPath(const std::string& path) {
    if (path.empty()) {
        return path;
    }
    std::error_code error;
    const auto full = std::filesystem::absolute(utf8_path(path), error);
    return error ? path : path_text(full.lexically_normal());
}

std::string CPavoUpgradeDlg::LoadText(int english_id) const {
    return std::string(load_text(english_id, languageOffset_));
}

int CPavoUpgradeDlg::PartNumber() const {
    return PartCount() - partsRemaining_ - chainRemaining_;
}

int CPavoUpgradeDlg::PartCount() const {
    // In a chain every package counts with the files it runs once it is opened – the ones
    // already run, the opened one – and as one part while it waits its turn.
    if (chainCount_ > 0) {
        return partsBeforePackage_ + std::max(partsInPackage_, 1) + chainRemaining_;
    }
    return partsInPackage_;
}

void CPavoUpgradeDlg::SetBusy(bool on) {
    if (on == busy_) {
        return;
    }
    busy_ = on;
    if (on) {
        host_.begin_wait_cursor();
    } else {
        host_.end_wait_cursor();
    }
}

// The terminals the library lists now, product text and serial number in pairs; empty
// when the list cannot be read. A first full read that finds the list grown (122) is
// tried once more.
std::vector<CPavoUpgradeDlg::ListedTerminal> CPavoUpgradeDlg::ReadTerminalList() {
    std::vector<char> products;
    std::vector<char> serials;
    std::uint32_t products_size = 0;
    std::uint32_t serials_size = 0;
    bool listed = false;
    for (int attempt = 0; attempt < 2 && !listed; ++attempt) {
        products_size = 0;
        serials_size = 0;
        if (ListVELTDevices(nullptr, &products_size, nullptr, &serials_size) != 0) {
            return {};
        }
        products.assign(products_size, '\0');
        serials.assign(serials_size, '\0');
        const std::uint32_t result =
            ListVELTDevices(products.data(), &products_size, serials.data(), &serials_size);
        if (result == 0) {
            listed = true;
        } else if (result != PAVO_ERROR_INSUFFICIENT_BUFFER) {
            return {};
        }
    }
    if (!listed) {
        return {};
    }
    // Walked by the size the library reported, not up to the first empty entry: a terminal
    // whose product string is empty must not hide the terminals listed after it. The last
    // byte of each list is its closing NUL.
    const std::size_t product_end = std::min<std::size_t>(products_size, products.size());
    const std::size_t serial_end = std::min<std::size_t>(serials_size, serials.size());
    std::vector<ListedTerminal> terminals;
    std::size_t p = 0;
    std::size_t s = 0;
    while (p + 1 < product_end && s + 1 < serial_end) {
        const std::size_t p_length = strnlen(products.data() + p, product_end - p);
        const std::size_t s_length = strnlen(serials.data() + s, serial_end - s);
        terminals.push_back({from_library_text(std::string_view(products.data() + p, p_length)),
                             std::string(serials.data() + s, s_length)});
        p += p_length + 1;
        s += s_length + 1;
    }
    return terminals;
}

std::string CPavoUpgradeDlg::ListedProductText() {
    const std::string wanted = to_upper(deviceSerial_);
    for (const ListedTerminal& terminal : ReadTerminalList()) {
        if (!wanted.empty() && to_upper(terminal.serial).find(wanted) != std::string::npos) {
            return terminal.product;
        }
    }
    return {};
}

void CPavoUpgradeDlg::FillDeviceList() {
    if (host_.list_row_count(res::kDeviceList) > 0) {
        host_.list_delete_all(res::kDeviceList);
    }
    int number = 0;
    for (const ListedTerminal& terminal : ReadTerminalList()) {
        const std::string product_upper = to_upper(terminal.product);
        // An empty entry names no terminal that could be identified.
        if (terminal.product.empty() || terminal.serial.empty()) {
            continue;
        }
        // A terminal already in DFU mode without a version cannot be identified or upgraded.
        if (product_upper.find("DFU") != std::string::npos &&
            product_upper.find("V ") == std::string::npos) {
            continue;
        }
        ++number;
        const int row = host_.list_insert_row(res::kDeviceList, number - 1, std::to_string(number));
        if (row >= 0) {
            host_.list_set_cell(res::kDeviceList, row, 1, terminal.product);
            host_.list_set_cell(res::kDeviceList, row, 2, terminal.serial);
        }
    }
}

void CPavoUpgradeDlg::OnLvnItemchangedDevices(bool newly_selected) {
    if (page_ != PAGE_DEVICE && page_ != PAGE_NEXT_PART) {
        return;
    }
    host_.begin_wait_cursor();
    const int row = host_.list_selected_row(res::kDeviceList);
    if (row < 0) {
        host_.set_text(res::kFirmwareBefore, "");
        host_.set_text(res::kProductInfo, "");
        host_.set_text(res::kSerialNumber, "");
        selectedIndex_ = 0;
        std::memset(deviceSerial_, 0, sizeof deviceSerial_);
        host_.enable(res::kNext, false);
        host_.show(res::kHint, false);
        if (chainCount_ > 0) {
            host_.set_text(res::kPartCounter, "");
            host_.set_text(res::kFileName, "");
            host_.set_text(res::kPackageVersion, "");
        }
        terminal_.dfuModeFlag = 0;
        host_.end_wait_cursor();
        return;
    }
    if (!newly_selected) {
        host_.end_wait_cursor();
        return;
    }
    selectedIndex_ = row + 1;
    std::memset(deviceSerial_, 0, sizeof deviceSerial_);
    const std::string serial = host_.list_cell(res::kDeviceList, row, 2);
    std::strncpy(deviceSerial_, serial.c_str(), 16);
    const std::string product = host_.list_cell(res::kDeviceList, row, 1);
    host_.set_text(res::kProductInfo, product);
    host_.set_text(res::kSerialNumber, deviceSerial_);
    host_.enable(res::kNext, true);
    host_.show(res::kHint, true);

    if (IdentifyTerminal(product.c_str(), deviceSerial_, &GetwBCDDeviceFWVersion, &terminal_) !=
        0) {
        host_.end_wait_cursor();
        show_text(host_, languageOffset_, text::kNoFirmwareVersion);
        return;
    }
    lastKnownFirmware_ = terminal_.bcdFirmware;
    host_.set_text(res::kFirmwareBefore, terminal_.versionText);
    if (terminal_.versionMode == 0 && chainCount_ > 0) {
        SetChainPartLines(PartNumber());
    }
    host_.end_wait_cursor();
}

std::string CPavoUpgradeDlg::PackageVersionText() {
    loaderOnly_ = packageFirmware_ == 0 ? 1 : 0;
    return PackagePageText(packageFirmware_, packageLoader_);
}

void CPavoUpgradeDlg::SetChainPartLines(int part_number) {
    host_.set_text(res::kPartCounter, format_counter(part_number, PartCount()));
    host_.set_text(res::kFileName, file_name_of(packagePath_));
    host_.set_text(res::kPackageVersion, PackageVersionText());
}

int CPavoUpgradeDlg::TerminalRow() const {
    const std::string wanted = to_upper(deviceSerial_);
    if (wanted.empty()) {
        return -1;
    }
    const int rows = host_.list_row_count(res::kDeviceList);
    for (int row = 0; row < rows; ++row) {
        if (to_upper(host_.list_cell(res::kDeviceList, row, 2)).find(wanted) != std::string::npos) {
            return row;
        }
    }
    return -1;
}

void CPavoUpgradeDlg::ShowPage(int page) {
    page_ = page;
    switch (page) {
        case PAGE_DEVICE: {
            host_.set_text(res::kPageTitle, LoadText(text::kSelectDevice));
            host_.show(res::kPackageCombo, false);
            host_.show(res::kSearch, false);
            host_.show(res::kDeviceList, true);
            const int row = host_.list_selected_row(res::kDeviceList);
            std::memset(deviceSerial_, 0, sizeof deviceSerial_);
            if (row >= 0) {
                selectedIndex_ = row + 1;
                std::strncpy(deviceSerial_, host_.list_cell(res::kDeviceList, row, 2).c_str(), 16);
                host_.enable(res::kNext, true);
                host_.show(res::kHint, true);
            } else {
                selectedIndex_ = 0;
                host_.enable(res::kNext, false);
                host_.show(res::kHint, false);
            }
            break;
        }
        case PAGE_PACKAGE: {
            host_.set_text(res::kPageTitle, LoadText(text::kChoosePackage));
            host_.show(res::kDeviceList, false);
            host_.show(res::kBackupCombo, false);
            host_.show(res::kBackupCheck, false);
            host_.combo_clear(res::kPackageCombo);
            const int count = host_.combo_add_directory(res::kPackageCombo, "*.PPU");
            if (count > 0) {
                host_.combo_select(res::kPackageCombo, host_.combo_count(res::kPackageCombo) - 1);
            }
            if (!givenPackage_.empty()) {
                // Once: after Back the page lists the given package's folder like any other.
                const std::string given = std::exchange(givenPackage_, std::string());
                SelectChosenPackage(given);
            }
            host_.show(res::kPackageCombo, true);
            host_.show(res::kSearch, true);
            host_.enable(res::kNext, true);
            ApplyFamilyModelRule(&terminal_);
            break;
        }
        case PAGE_NEXT_PART:
            host_.set_text(res::kPageTitle, "");
            host_.show(res::kDeviceList, false);
            host_.show(res::kBackupCombo, false);
            host_.show(res::kBackupCheck, false);
            host_.enable(res::kNext, true);
            page_ = PAGE_PACKAGE;
            // The first part of a chain, and the first file of each further package, have
            // no opened package behind them yet: open it as Next on the package page would,
            // so that the run never starts without a file.
            if (package_ == nullptr || package_->cursor == nullptr) {
                if (!OpenPackage(true)) {
                    host_.enable(res::kNext, false);
                    host_.show(res::kNext, false);
                    host_.enable(res::kCancel, true);
                    host_.show(res::kCancel, true);
                    chainRemaining_ = 0;
                    return;
                }
            }
            // The backup choice that follows belongs to this part: Next on it must run the
            // part, not open the package again from its first file.
            page_ = PAGE_RECOVERY;
            ShowRecoveryPage();
            break;
        case PAGE_RECOVERY:
            ShowRecoveryPage();
            break;
        case PAGE_RUN:
            ShowRunPage();
            break;
        case PAGE_PART_DONE: {
            if (partsRemaining_ == 0 && chainRemaining_ > 0) {
                partsBeforePackage_ += partsInPackage_;
                --chainRemaining_;
                const int entry = chainCount_ - chainRemaining_ - 1;
                host_.combo_select(res::kPackageCombo, chain_[entry].comboIndex);
                packagePath_ = host_.combo_item(res::kPackageCombo, chain_[entry].comboIndex);
                packageFirmware_ = chain_[entry].firmware;
                packageLoader_ = chain_[entry].loader;
                packageProduct_ = chain_[entry].product;
            }
            host_.set_text(res::kPageTitle, "");
            host_.set_text(res::kFileName, "");
            host_.set_text(res::kMainMessage, "");
            host_.set_text(res::kUploadText, "");
            host_.show(res::kUploadText, false);
            host_.set_text(res::kDownloadText, "");
            host_.show(res::kDownloadText, false);
            const std::string after = host_.text(res::kFirmwareAfter);
            if (!after.empty()) {
                host_.set_text(res::kFirmwareBefore, after);
            }
            host_.set_text(res::kFirmwareAfter, "");
            host_.set_text(res::kSpinner, "");
            host_.show(res::kSpinner, false);
            host_.show(res::kCancel, true);
            host_.enable(res::kCancel, false);
            host_.show(res::kNext, true);
            host_.show(res::kHint, false);
            host_.show(res::kFinish, false);
            host_.enable(res::kFinish, false);
            host_.show(res::kMainMessage, false);
            host_.set_progress(res::kProgressBar, 0);
            host_.show(res::kProgressBar, false);
            break;
        }
        default:
            break;
    }
}

void CPavoUpgradeDlg::ShowRecoveryPage() {
    SetBusy(true);
    std::uint32_t attributes = 0;
    if (GetDFUAttributes(deviceSerial_, 16, &attributes) != 0) {
        attributes = 0;
    }
    SetBusy(false);
    dfuAttributes_ = attributes & 0x2u;
    host_.show(res::kPackageCombo, false);
    if (dfuAttributes_ != 0) {
        host_.set_text(res::kPageTitle, LoadText(text::kRecovery));
        host_.show(res::kSearch, false);
        host_.show(res::kBackupCheck, true);
        if (host_.check_state(res::kBackupCheck) != kUnchecked) {
            host_.show(res::kBackupCombo, true);
            host_.show(res::kSearch, true);
        } else {
            host_.show(res::kBackupCombo, false);
            host_.show(res::kSearch, false);
            backupPath_.clear();
        }
        host_.enable(res::kNext, true);
    } else {
        backupPath_.clear();
        host_.enable(res::kNext, true);
        page_ = PAGE_RUN;
        ShowRunPage();
    }
}

bool CPavoUpgradeDlg::OpenPackage(bool quiet_version_failure) {
    package_.reset();
    if (packagePath_.empty()) {
        show_text(host_, languageOffset_, text::kChooseDownloadFile, MessageButtons::Ok,
                  kChoosePackageCaption);
        return false;
    }
    UniquePpuPackage opened(NewPpuPackage());
    PpuOpenResult why = PpuOpenResult::Ok;
    PpuKeyResult keys = PpuKeyResult::Ok;
    if (opened == nullptr || !OpenPpuPackage(packagePath_.c_str(), opened.get(), &why, &keys)) {
        // The box says only that the file cannot be used; whoever set up the PC finds the
        // reason and what to do on the error output.
        std::fprintf(stderr, "velt-510-vita: %s: %s\n", PrintableText(packagePath_).c_str(),
                     opened == nullptr          ? "Out of memory."
                     : keys != PpuKeyResult::Ok ? PpuKeyResultText(keys)
                                                : PpuOpenResultText(why));
        show_text(host_, languageOffset_, text::kChooseDownloadFile);
        return false;
    }
    package_ = std::move(opened);
    openedPackageFile_ = FullPath(packagePath_);
    if (CheckPackageProduct(&terminal_, package_->catalog) != 0) {
        show_product_mismatch_box(host_);
        package_.reset();
        return false;
    }
    partsRemaining_ = 0;
    package_->cursor = package_->files;
    if (package_->files == nullptr) {
        return false;
    }
    partsInPackage_ = 0;
    for (PpuFileNode* node = package_->files; node != nullptr; node = node->next) {
        ++partsInPackage_;
    }
    SuffixVersions versions;
    if (ReadFirstImageVersions(terminal_, package_.get(), &versions) != 0) {
        // The box asks whether to go on with a package whose versions nobody can tell:
        // Cancel keeps the user on the package page to choose another file.
        if (!quiet_version_failure && show_text(host_, languageOffset_, text::kChooseDownloadFile,
                                                MessageButtons::OkCancel) != kAnswerOk) {
            package_.reset();
            return false;
        }
    } else if (terminal_.versionMode == 0) {
        packageFirmware_ = versions.bcdDevice;
        packageLoader_ = versions.loader;
        packageProduct_ = versions.idProduct;
    }
    return true;
}

void CPavoUpgradeDlg::NextOnPackagePage() {
    const int selection = host_.combo_selection(res::kPackageCombo);
    if (selection >= 0) {
        packagePath_ = host_.combo_item(res::kPackageCombo, selection);
        host_.set_text(res::kFileName, file_name_of(packagePath_));
    }
    if (!OpenPackage(false)) {
        if (package_ != nullptr && package_->files == nullptr) {
            return;  // an empty file list: the page stays as it is, Next disabled
        }
        ShowPage(PAGE_PACKAGE);
        return;
    }
    host_.set_text(res::kPartCounter, format_counter(1, PartCount()));
    ShowPage(++page_);
}

void CPavoUpgradeDlg::OnBnClickedNext() {
    host_.set_focus(res::kCancel);
    host_.enable(res::kNext, false);
    switch (page_) {
        case PAGE_PACKAGE:
            NextOnPackagePage();
            break;
        case PAGE_RECOVERY:
            if (host_.check_state(res::kBackupCheck) == kUnchecked || !backupPath_.empty()) {
                ShowPage(++page_);
            } else {
                show_text(host_, languageOffset_, text::kChooseUploadFile);
                ShowPage(PAGE_RECOVERY);
            }
            break;
        case PAGE_NEXT_PART:
            ShowPage(PAGE_NEXT_PART);
            // The chain's first package has just been opened: its first file is next.
            if (packageFirmware_ != 0xFFFF && page_ == PAGE_RECOVERY) {
                SetChainPartLines(partsBeforePackage_ + 1);
            }
            break;
        case PAGE_PART_DONE:
            ShowPage(PAGE_PART_DONE);
            page_ = PAGE_NEXT_PART;
            ShowPage(PAGE_NEXT_PART);
            // The next part's lines in either version mode, or the counter would still show
            // the part just done: the package's next file, or a newly opened package's first.
            if (packageFirmware_ != 0xFFFF && page_ == PAGE_RECOVERY) {
                SetChainPartLines(partsRemaining_ > 0 ? PartNumber() + 1 : partsBeforePackage_ + 1);
            }
            break;
        default:
            ShowPage(++page_);
            break;
    }
}

void CPavoUpgradeDlg::OnBnClickedBack() {
    if (page_ > PAGE_DEVICE) {
        ShowPage(--page_);
    }
}

void CPavoUpgradeDlg::SelectChosenPackage(const std::string& path) {
    packageFirmware_ = 0;
    const int index = host_.combo_add(res::kPackageCombo, path);
    host_.combo_select(res::kPackageCombo, index);
    packagePath_ = path;
    host_.set_text(res::kFileName, file_name_of(path));
    // The next visit of the package page lists the packages beside the chosen one.
    std::error_code ignored;
    const auto folder = file_path(path).parent_path();
    if (!folder.empty()) {
        std::filesystem::current_path(folder, ignored);
    }
}

void CPavoUpgradeDlg::OnBnClickedSearch() {
    if (page_ == PAGE_PACKAGE) {
        FileDialogRequest request;
        request.default_extension = "ppu";
        request.initial_name = "*.ppu";
        request.filter = "PPU Files (*.ppu) |*.ppu|All Files (*.*) |*.*||";
        request.must_exist = true;
        std::string path;
        if (!host_.open_file_dialog(request, path)) {
            return;
        }
        SelectChosenPackage(path);
    } else if (page_ == PAGE_RECOVERY) {
        FileDialogRequest request;
        request.default_extension = "bak";
        request.initial_name = "*.bak";
        request.filter = "PPU Backup Files (*.bak) |*.bak|All Files (*.*) |*.*||";
        std::string path;
        if (!host_.save_file_dialog(request, path)) {
            return;
        }
        // Written where the user meant it, whatever folder the wizard is in when the run
        // starts, and shown with its full path.
        path = FullPath(path);
        // A backup is only ever written as a new file: an existing one is refused here,
        // where the user can still choose another name.
        std::error_code missing;
        if (std::filesystem::exists(std::filesystem::symlink_status(file_path(path), missing))) {
            host_.message_box(backup_exists_box(languageOffset_, path));
            return;
        }
        const int index = host_.combo_add(res::kBackupCombo, path);
        host_.combo_select(res::kBackupCombo, index);
        backupPath_ = path;
    }
}

void CPavoUpgradeDlg::OnCbnSelchangePackage() {
    const int selection = host_.combo_selection(res::kPackageCombo);
    if (selection < 0) {
        return;
    }
    host_.combo_select(res::kPackageCombo, selection);
    packagePath_ = host_.combo_item(res::kPackageCombo, selection);
    host_.set_text(res::kFileName, file_name_of(packagePath_));
}

void CPavoUpgradeDlg::OnCbnSelchangeBackup() {
    const int selection = host_.combo_selection(res::kBackupCombo);
    if (selection < 0) {
        return;
    }
    host_.combo_select(res::kBackupCombo, selection);
    backupPath_ = host_.combo_item(res::kBackupCombo, selection);
}

void CPavoUpgradeDlg::OnBnClickedBackupCheck() {
    if (host_.check_state(res::kBackupCheck) != kUnchecked) {
        host_.show(res::kBackupCombo, true);
        host_.show(res::kSearch, true);
        const int selection = host_.combo_selection(res::kBackupCombo);
        if (selection >= 0) {
            host_.combo_select(res::kBackupCombo, selection);
            backupPath_ = host_.combo_item(res::kBackupCombo, selection);
        }
    } else {
        host_.show(res::kBackupCombo, false);
        host_.show(res::kSearch, false);
        backupPath_.clear();
    }
}

}  // namespace pavo::wizard
