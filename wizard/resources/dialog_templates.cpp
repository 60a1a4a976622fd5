/*
 * Holds the layouts of the wizard and about dialogs as constexpr arrays of control records, each
 * wrapped in a DialogTemplate whose span views its array. The two accessors hand out references to
 * these static objects, and find_control scans a template's controls for an identifier, so every
 * reference and pointer given out stays valid for the whole run.
 */
#include "resources/dialog_templates.h"

#include "resources/resource_ids.h"

namespace pavo::wizard::res {

namespace {

using K = ControlKind;

// Finish (1) and Cancel (2) share one place; so do 1000/1001 and the two combo boxes: the
// pages show one of each pair at a time.
constexpr ControlTemplate kWizardControls[] = {
    {kCancel, K::PushButton, "&Cancel", 415, 248, 50, 14, true, true, false},
    {kFinish, K::PushButton, "&Finish", 415, 248, 50, 14, false, false, false},
    {kDeviceList, K::ListView, "", 20, 57, 445, 69, true, true, false},
    {kNext, K::PushButton, "&Next >", 355, 248, 50, 14, true, false, false},
    {kBack, K::PushButton, "< &Back", 305, 248, 50, 14, false, true, false},
    {kSpinner, K::StaticText, "/", 20, 72, 16, 8, true, true, false},
    {kBackupCombo, K::ComboBox, "", 51, 81, 340, 34, false, true, false},
    {kPackageCombo, K::ComboBox, "", 51, 81, 340, 47, false, true, false},
    {kSearch, K::PushButton, "&Search", 405, 80, 50, 14, false, true, false},
    {kMainMessage, K::StaticText, "Static", 50, 72, 410, 56, false, true, true},
    {kPageTitle, K::GroupBox, "", 7, 35, 471, 134, true, true, false},
    {kDownloadText, K::StaticText, "Download: 100 %", 157, 135, 165, 8, true, true, false},
    {kUploadText, K::StaticText, "Upload:", 157, 135, 165, 8, true, true, false},
    {kHint, K::StaticText, "Click \"Next\" to continue.", 7, 248, 290, 14, false, true, false},
    {kProgressBar, K::ProgressBar, "", 23, 148, 440, 12, false, true, false},
    {kBackupCheck, K::CheckBox, "Create a backup file for a target rollback", 53, 61, 300, 13,
     false, true, false},
    {kInfoGroup, K::GroupBox, "Information's:", 7, 173, 471, 68, true, true, false},
    {kInfoLabels, K::StaticText, "", 20, 184, 179, 51, true, true, false},
    {kProductInfo, K::StaticText, "", 206, 184, 265, 8, true, true, false},
    {kSerialNumber, K::StaticText, "", 206, 192, 265, 8, true, true, false},
    {kFirmwareBefore, K::StaticText, "", 206, 200, 265, 8, true, true, false},
    {kFileName, K::StaticText, "", 206, 207, 265, 8, true, true, false},
    {kPartCounter, K::StaticText, "(6/6)", 180, 207, 15, 8, true, true, false},
    {kPackageVersion, K::StaticText, "", 206, 216, 265, 8, true, true, false},
    {kFirmwareAfter, K::StaticText, "", 206, 224, 265, 8, true, true, false},
    {kBanner, K::Picture, "", 7, 5, 471, 27, true, true, false},
};

// The about box's layout is ours: picture on the left, the program's name and version
// centred beside it, a copyright line below, OK at the bottom right.
constexpr ControlTemplate kAboutControls[] = {
    {kAboutPicture, K::Picture, "", 7, 7, 48, 48, true, true, false},
    {kAboutText, K::StaticText, "", 62, 12, 122, 24, true, true, true},
    {kAboutLine, K::StaticText, "Firmware upgrade for VELT eHealth terminals", 7, 60, 177, 8, true,
     true, true},
    {kIdOk, K::PushButton, "OK", 134, 74, 50, 14, true, true, false},
};

// The span takes its length from kWizardControls, so a control added to the array is seen by every
// reader with no count to update; 485 by 271 is the dialog's size in dialog units.
constexpr DialogTemplate kWizard{
    kWizardDialog, 485, 271, "MS Sans Serif", 8, "VELT_Firmware_Upgrade Wizard", kWizardControls};
// Four controls in a 191 by 95 dialog; OK carries kIdOk, the same identifier as the wizard's
// Finish.
constexpr DialogTemplate kAbout{kAboutDialog, 191, 95, "MS Sans Serif", 8, "", kAboutControls};

}  // namespace

// Returns the static object itself, never a copy, so every host that builds from it starts from
// the same record.
const DialogTemplate& wizard_dialog_template() {
    return kWizard;
}
const DialogTemplate& about_dialog_template() {
    return kAbout;
}

// Scans in array order and returns the first match; the shown arrays hold each identifier once.
// For example kNext in the wizard template is the fourth entry, at 355,248, while kAboutPicture
// there yields nullptr because it lives only in the about template.
const ControlTemplate* find_control(const DialogTemplate& dialog, int id) {
    for (const ControlTemplate& control : dialog.controls) {
        if (control.id == id) {
            return &control;
        }
    }
    return nullptr;
}

}  // namespace pavo::wizard::res
