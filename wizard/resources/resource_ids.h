// Identifiers of the wizard's resources: dialog templates, their controls, bitmaps and the
// about command. The dialog logic and every host address controls by these numbers.
#pragma once

namespace pavo::wizard::res {

// Dialog templates.
inline constexpr int kWizardDialog = 90;
inline constexpr int kAboutDialog = 91;

// Bitmaps.
inline constexpr int kAboutBitmap = 226;
inline constexpr int kBannerBitmap = 228;

// The standard answers and the two buttons that carry them.
inline constexpr int kIdOk = 1;      // Finish on the wizard, OK on the about box
inline constexpr int kIdCancel = 2;  // Cancel

// Controls of the wizard dialog (template 90).
inline constexpr int kFinish = kIdOk;
inline constexpr int kCancel = kIdCancel;
inline constexpr int kDownloadText = 1000;  // download / manifestation progress line
inline constexpr int kUploadText = 1001;    // backup progress line
inline constexpr int kPageTitle = 1002;     // group box titled with the page
inline constexpr int kDeviceList = 1003;
inline constexpr int kPackageCombo = 1004;
inline constexpr int kProgressBar = 1005;
inline constexpr int kBack = 1006;  // never shown
inline constexpr int kSearch = 1007;
inline constexpr int kNext = 1010;
inline constexpr int kHint = 1011;
inline constexpr int kBackupCheck = 1012;
inline constexpr int kBackupCombo = 1013;
inline constexpr int kSpinner = 1014;
inline constexpr int kMainMessage = 1015;
inline constexpr int kFirmwareBefore = 1016;  // information line 3
inline constexpr int kInfoLabels = 1017;
inline constexpr int kPackageVersion = 1018;  // information line 5
inline constexpr int kFirmwareAfter = 1019;   // information line 6
inline constexpr int kProductInfo = 1020;     // information line 1
inline constexpr int kSerialNumber = 1021;    // information line 2
inline constexpr int kFileName = 1022;        // information line 4
inline constexpr int kInfoGroup = 1023;
inline constexpr int kPartCounter = 1024;
inline constexpr int kBanner = 1036;

// Controls of the about box (template 91).
inline constexpr int kAboutPicture = 1038;
inline constexpr int kAboutText = 1047;
inline constexpr int kAboutLine = -1;  // the unnamed further static line

// The about entry of the window's system menu; the low four bits are ignored.
inline constexpr int kAboutCommand = 16;

}  // namespace pavo::wizard::res
