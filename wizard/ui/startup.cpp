// Start and end of the dialog: construction, OnInitDialog, the chain file PavoUpgrade.ini
// and closing.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "PavoDFUUpgrade.h"
#include "app/about_dlg.h"
#include "package/image_header.h"
#include "package/printable_text.h"
#include "pavo/platform/files.h"
#include "pavo/platform/handles.h"
#include "pavo/text_case.h"
#include "ui/file_path.h"
#include "ui/message_boxes.h"
#include "ui/pavo_upgrade_dlg.h"
#include "ui/texts.h"

namespace pavo::wizard {

namespace {

// Said when the user tries to close the wizard while the terminal is being written: closing
// then would free the image under the worker and leave the terminal half flashed.
MessageBoxRequest close_refused_box(int language_offset) {
    // The German and French texts are picked only for their exact offsets; any other language
    // offset falls through to the English text.
    MessageBoxRequest box;
    box.caption = std::string(kApplicationTitle);
    box.icon = MessageIcon::Information;
    if (language_offset == kLanguageOffsetGerman) {
        box.text =
            "Die Geräte-Firmware wird gerade übertragen. Der Assistent kann erst geschlossen "
            "werden, wenn die Übertragung beendet ist. Bitte warten Sie und trennen Sie das "
            "Gerät nicht vom Computer.";
    } else if (language_offset == kLanguageOffsetFrench) {
        box.text =
            "Le micrologiciel est en cours de transfert. L'assistant ne peut être fermé "
            "qu'à la fin du transfert. Veuillez patienter et ne pas débrancher le lecteur.";
    } else {
        box.text =
            "The firmware is being written to the terminal. The wizard can be closed only "
            "when the transfer has ended. Please wait and do not unplug the terminal.";
    }
    return box;
}

// The versions of a chain package: those of its first image's DFU suffix. A package file
// ends with its signature, not with a suffix, so its versions are read from inside it.
bool ReadPackageVersions(const std::string& path, SuffixVersions* versions) {
    // The package object is owned by the UniquePpuPackage. The result is false when it cannot be
    // created or opened, when it holds no files, or when reading the first member's suffix returns
    // anything but zero.
    UniquePpuPackage package(NewPpuPackage());
    if (package == nullptr || !OpenPpuPackage(path.c_str(), package.get()) ||
        package->files == nullptr) {
        return false;
    }
    return ReadImageSuffixVersions(package->files->member, versions) == 0;
}

}  // namespace

// Turns the chain text into lower-case package names separated by dots. Empty text or text over
// 255 characters gives no names. For example, "Part1.PART2\r\n" loses its CR and LF, becomes
// "Part1.PART2." and yields ["part1", "part2"].
std::vector<std::string> ParseChainText(const std::string& content) {
    std::vector<std::string> names;
    if (content.empty() || content.size() > 255) {
        return names;
    }
    std::string text;
    // Only bytes below 0x20, such as CR, LF and tab, are dropped. Spaces and bytes from 0x80 up
    // are kept, because the cast makes them compare as 128 to 255.
    for (char c : content) {
        if (static_cast<unsigned char>(c) >= 0x20) {
            text += c;
        }
    }
    // A closing dot is added so that the last name is found by the same search as the others.
    if (text.empty() || text.back() != '.') {
        text += '.';
    }
    std::size_t start = 0;
    // Names past kMaxChainEntries are ignored. A dot right after another dot, or a leading dot,
    // gives an empty piece, and that piece is skipped.
    while (names.size() < kMaxChainEntries) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string::npos) {
            break;
        }
        if (dot > start) {
            names.push_back(to_lower(text.substr(start, dot - start)));
        }
        start = dot + 1;
    }
    return names;
}

std::vector<std::string> ReadChainFile(const char* path) {
    // Opened without waiting: a FIFO or a device in the chain file's place would otherwise
    // hold the wizard before its first page, past Ctrl-C.
    namespace platform = pavo::platform;
    platform::Handle opened = platform::kNoHandle;
    platform::FileKind kind = platform::FileKind::missing;
    // A missing file fails silently. Only folders, devices, pipes and sockets get the message on
    // stderr, and every failure leaves the wizard with no chain.
    if (platform::open_file_for_reading(path, opened, kind) != 0) {
        if (kind == platform::FileKind::folder || kind == platform::FileKind::other) {
            std::fprintf(stderr,
                         "velt-510-vita: %s is not a regular file (it is a pipe, a device, a "
                         "folder or a socket); it is not read as the chain file.\n",
                         PrintableText(path).c_str());
        }
        return {};
    }
    const platform::UniqueHandle file(opened);
    // Read one byte more than allowed, so that an oversized file is recognised and ignored.
    std::string content(256, '\0');
    std::uint32_t got = 0;
    // A failed read also means no chain. A file of 256 bytes or more reads as exactly 256, and
    // ParseChainText rejects that because it is over 255.
    if (platform::read_file_at(file.get(), 0, content.data(), 256, got) != 0) {
        return {};
    }
    content.resize(got);
    return ParseChainText(content);
}

// The three status and version functions are kept as members, and the dialog calls them through
// these pointers.
CPavoUpgradeDlg::CPavoUpgradeDlg(DialogHost& host)
    : host_(host),
      configurationChange_(&ConfigurationChange),
      upgradeStatus_(&GetUpgradeStatus),
      versionQuery_(&GetwBCDDeviceFWVersion) {}

// Unregistering here is harmless after EndDialog or AbortWizard, because UnregisterNotifications
// zeroes each registration it releases.
CPavoUpgradeDlg::~CPavoUpgradeDlg() {
    UnregisterNotifications();
}

// Every call resets the terminal, the progress state, the chain counters and the package
// selection, so the wizard always starts again on a clean first page.
bool CPavoUpgradeDlg::OnInitDialog() {
    terminal_ = TerminalIdentity{};
    terminal_.terminalNumber = kNoTerminalNumber;
    host_.set_bitmap(res::kBanner, res::kBannerBitmap);
    busy_ = false;

    languageOffset_ = system_language_offset();
    host_.set_caption(dialog_caption(languageOffset_));
    host_.add_system_menu_entry(res::kAboutCommand, kAboutMenuEntry);

    host_.set_text(res::kPageTitle, LoadText(text::kSelectDevice));
    host_.set_text(res::kInfoGroup, LoadText(text::kInformation));
    host_.set_text(res::kBackupCheck, LoadText(text::kBackupQuestion));
    host_.set_text(res::kInfoLabels, LoadText(text::kInfoLabels));
    host_.set_text(res::kSearch, LoadText(text::kSearchButton));
    host_.set_text(res::kNext, LoadText(text::kNextButton));
    host_.set_text(res::kHint, kHintContinue);
    host_.set_text(res::kFinish, LoadText(text::kFinishButton));
    host_.set_text(res::kCancel, LoadText(text::kCancelButton));
    host_.set_text(res::kFileName, "");
    host_.set_text(res::kPartCounter, "");

    lastError_ = 0;
    downloadComplete_ = false;
    resultShown_ = false;
    loaderOnly_ = 0;
    checks_ = CompatibilityChecks{};
    chainRemaining_ = 0;
    partsRemaining_ = 0;
    partsInPackage_ = 0;
    partsBeforePackage_ = 0;
    package_.reset();

    // The columns and notification registrations are set up only while the list has no columns, so
    // running OnInitDialog again neither adds columns nor registers twice.
    if (host_.list_column_count(res::kDeviceList) == 0) {
        std::memset(deviceSerial_, 0, sizeof deviceSerial_);
        registrations_[0] = host_.register_device_notifications(kSmartCardReaderClass);
        registrations_[1] = host_.register_device_notifications(kUsbDeviceClass);
        host_.list_insert_column(res::kDeviceList, 0, LoadText(text::kColumnDevice));
        host_.list_insert_column(res::kDeviceList, 1, LoadText(text::kColumnProduct));
        host_.list_insert_column(res::kDeviceList, 2, LoadText(text::kColumnSerial));
        host_.list_fit_column_to_title(res::kDeviceList, 0);
        host_.list_fit_column_to_title(res::kDeviceList, 1);
        // Column 1 gets four times its title-fit width; for example, a title fit to 54 units
        // becomes 216.
        const int wide = host_.list_column_width(res::kDeviceList, 1) * 4;
        host_.list_set_column_width(res::kDeviceList, 1, static_cast<std::uint16_t>(wide));
        host_.list_fit_column_to_title(res::kDeviceList, 2);
        host_.list_set_full_row_select(res::kDeviceList, true);
        FillDeviceList();
    }

    host_.combo_clear(res::kPackageCombo);
    packageFirmware_ = 0xFFFF;
    packagePath_.clear();
    backupPath_.clear();

    // packagePath_ was just cleared, and EvaluateChain sets it only when it accepts the chain. A
    // backup path is therefore proposed only for an accepted chain.
    const std::vector<std::string> names =
        chainFile_.empty() ? std::vector<std::string>{} : ReadChainFile(chainFile_.c_str());
    if (!names.empty()) {
        EvaluateChain(names);
    }
    if (!packagePath_.empty() && packagePath_.size() >= 4) {
        // The backup path is the package path without its last four characters plus "bak.bak", so
        // "FIRM.PPU" gives "FIRMbak.bak" before FullPath expands it.
        backupPath_ = FullPath(packagePath_.substr(0, packagePath_.size() - 4) + "bak.bak");
        const int index = host_.combo_add(res::kBackupCombo, backupPath_);
        host_.combo_select(res::kBackupCombo, index);
    }

    host_.set_text(res::kMainMessage, "");
    dfuAttributes_ = 0;
    host_.show(res::kUploadText, false);
    host_.set_text(res::kDownloadText, "");
    host_.show(res::kDownloadText, false);
    host_.set_text(res::kSpinner, "");
    host_.show(res::kSpinner, false);
    host_.set_progress_range(res::kProgressBar, 0, 100);
    host_.set_progress(res::kProgressBar, 0);
    host_.set_font(res::kMainMessage, FontRequest{"Arial", 12, false});
    host_.set_focus(res::kDeviceList);

    // Declining the welcome box ends the wizard at once. Declining the preparation box also
    // aborts, and both paths return false.
    if (show_welcome_box(host_) != kAnswerOk) {
        AbortWizard();
        return false;
    }
    if (show_preparation_box(host_) != kAnswerOk) {
        AbortWizard();
    }
    return false;
}

void CPavoUpgradeDlg::EvaluateChain(const std::vector<std::string>& names) {
    host_.combo_clear(res::kPackageCombo);
    host_.combo_add_directory(res::kPackageCombo, "*.PPU");
    int matches = 0;
    bool rejected = false;
    bool matched[kMaxChainEntries] = {};
    // Each directory item is matched against the first chain name that is still unmatched and
    // equal to it, without its last four characters and in lower case. A name listed twice
    // therefore needs two such items. The first package whose versions cannot be read rejects the
    // chain and stops the scan.
    for (int index = host_.combo_count(res::kPackageCombo) - 1; index >= 0 && !rejected; --index) {
        const std::string item = host_.combo_item(res::kPackageCombo, index);
        if (item.size() < 4) {
            continue;
        }
        const std::string name = to_lower(item.substr(0, item.size() - 4));
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (matched[i] || names[i] != name) {
                continue;
            }
            SuffixVersions versions;
            if (!ReadPackageVersions(item, &versions)) {
                rejected = true;
                break;
            }
            matched[i] = true;
            chain_[i] = ChainEntry{index, versions.bcdDevice, versions.loader, versions.idProduct};
            ++matches;
            break;
        }
    }
    // The chain is accepted only when every name matched and every package's product high byte
    // equals the first package's. For example, 0x1203 followed by 0x1310 is rejected because 0x12
    // differs from 0x13.
    if (!rejected && matches == static_cast<int>(names.size())) {
        for (std::size_t i = 1; i < names.size(); ++i) {
            if ((chain_[i].product >> 8) != (chain_[0].product >> 8)) {
                rejected = true;
            }
        }
    } else {
        rejected = true;
    }
    // On rejection the combo is emptied, so no package from a bad chain stays selectable.
    if (rejected) {
        show_text(host_, languageOffset_, text::kCheckChainFile);
        host_.combo_clear(res::kPackageCombo);
        return;
    }
    page_ = PAGE_NEXT_PART;
    host_.combo_select(res::kPackageCombo, chain_[0].comboIndex);
    packagePath_ = host_.combo_item(res::kPackageCombo, chain_[0].comboIndex);
    packageFirmware_ = chain_[0].firmware;
    packageLoader_ = chain_[0].loader;
    packageProduct_ = chain_[0].product;
    chainCount_ = static_cast<int>(names.size());
    // The first package is loaded now, so a chain of three names leaves two still to go.
    chainRemaining_ = chainCount_ - 1;
    partsBeforePackage_ = 0;

    // Product codes 0x12xx and 0x13xx are the mobile VELT 5 family (0x1300-0x130F, the
    // 510 vita, asks for the administrator PIN): their chains hide the stationary VELT 7
    // terminals and never the family the packages are for.
    const unsigned family = chain_[0].product >> 8;
    const char* other = family == 0x12 || family == 0x13 ? "VELT 7" : nullptr;
    if (other != nullptr) {
        // Rows are deleted from the last row upward so that deleting one does not shift rows not
        // yet visited. Because the product cell is upper-cased first, the match ignores case.
        for (int row = host_.list_row_count(res::kDeviceList) - 1; row >= 0; --row) {
            const std::string product = to_upper(host_.list_cell(res::kDeviceList, row, 1));
            if (product.find(other) != std::string::npos) {
                host_.list_delete_row(res::kDeviceList, row);
            }
        }
    }
    // Row -1 is passed so that no device stays selected after the list changes.
    host_.list_select(res::kDeviceList, -1);
}

void CPavoUpgradeDlg::OnSysCommand(int command) {
    // The low four bits are cleared before the compare, so a command that differs from
    // kAboutCommand only in those bits still opens the About box.
    if ((command & 0xFFF0) == res::kAboutCommand) {
        CAboutDlg about(host_);
        about.DoModal();
    }
}

void CPavoUpgradeDlg::UnregisterNotifications() {
    // Zero marks a slot with no registration, and each slot is reset to zero after release, so
    // repeated calls release nothing twice.
    for (int& registration : registrations_) {
        if (registration != 0) {
            host_.unregister_device_notifications(registration);
            registration = 0;
        }
    }
}

void CPavoUpgradeDlg::EndDialog(int result) {
    // Notifications are dropped and ended_ and endResult_ are set before the host ends the dialog.
    UnregisterNotifications();
    ended_ = true;
    endResult_ = result;
    host_.end_dialog(result);
}

void CPavoUpgradeDlg::OnOK() {
    EndDialog(res::kIdOk);
}

void CPavoUpgradeDlg::OnCancel() {
    // While the status timer runs, Cancel only shows the refusal box and the dialog stays open.
    if (statusTimerRunning_) {
        host_.message_box(close_refused_box(languageOffset_));
        return;
    }
    host_.show(res::kHint, false);
    EndDialog(res::kIdCancel);
}

void CPavoUpgradeDlg::AbortWizard() {
    // This does what EndDialog(kIdCancel) does, except that it shows the abort box after
    // unregistering and hiding the hint and before ending.
    UnregisterNotifications();
    host_.show(res::kHint, false);
    show_abort_box(host_);
    ended_ = true;
    endResult_ = res::kIdCancel;
    host_.end_dialog(res::kIdCancel);
}

}  // namespace pavo::wizard
