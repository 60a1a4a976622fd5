// The wizard's texts: the language rule, the string table by English id, the few fixed
// texts that are the same in every language, and the texts composed from table rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pavo::wizard {

// Every text id is an English id (96-193) plus the language offset.
inline constexpr int kLanguageOffsetEnglish = 0;
inline constexpr int kLanguageOffsetGerman = 98;
inline constexpr int kLanguageOffsetFrench = 196;

// The offset for a PC language identifier: its primary language (low ten bits) 7 is
// German, 12 French, anything else English.
int language_offset_for(std::uint16_t language_id);

// The offset for the PC's default language as it is at this moment.
int system_language_offset();

// String id `english_id` + `language_offset`; empty when that id is outside the table.
std::string_view load_text(int english_id, int language_offset);

// English ids of the texts the wizard shows.
namespace text {
inline constexpr int kColumnDevice = 96;
inline constexpr int kColumnProduct = 97;
inline constexpr int kColumnSerial = 98;
inline constexpr int kHintFinish = 99;
inline constexpr int kHintCancel = 100;
inline constexpr int kFirstStatus = 102;  // status code s has text 102 + s (s = 0..27)
inline constexpr int kLastStatus = 129;
inline constexpr int kLoaderModeStationary = 137;
inline constexpr int kConnect = 143;
inline constexpr int kDescriptor = 144;
inline constexpr int kNoDownload = 145;
inline constexpr int kNoUpload = 146;
inline constexpr int kRemoved = 147;
inline constexpr int kLoaderMismatch = 148;
inline constexpr int kFileCrc = 150;
inline constexpr int kUnknownError = 151;
inline constexpr int kHostError = 152;
inline constexpr int kOutOfMemory = 153;
inline constexpr int kNoDevice = 154;
inline constexpr int kVendorId = 155;
inline constexpr int kNoFirmwareVersion = 159;
inline constexpr int kChooseDownloadFile = 160;
inline constexpr int kChooseUploadFile = 161;
inline constexpr int kInitialising = 162;
inline constexpr int kUploading = 163;
inline constexpr int kDownloading = 164;
inline constexpr int kInstalling = 165;
inline constexpr int kPleaseWait = 166;
inline constexpr int kSelectDevice = 170;
inline constexpr int kChoosePackage = 171;
inline constexpr int kRecovery = 173;
inline constexpr int kInformation = 175;
inline constexpr int kBackupQuestion = 176;
inline constexpr int kInfoLabels = 177;
inline constexpr int kSearchButton = 178;
inline constexpr int kNextButton = 179;
inline constexpr int kFinishButton = 181;
inline constexpr int kCancelButton = 182;
inline constexpr int kPinPrompt = 184;
inline constexpr int kPinAdjustDisplay = 185;
inline constexpr int kPinWrong = 186;
inline constexpr int kPart = 187;
inline constexpr int kCheckChainFile = 188;
inline constexpr int kWasSuccessful = 189;
inline constexpr int kHintExit = 192;

// Every id above and every status text, in ascending order.
inline constexpr int kUsed[] = {
    96,  97,  98,  99,  100, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114,
    115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 137, 143, 144,
    145, 146, 147, 148, 150, 151, 152, 153, 154, 155, 159, 160, 161, 162, 163, 164, 165, 166,
    170, 171, 173, 175, 176, 177, 178, 179, 181, 182, 184, 185, 186, 187, 188, 189, 192,
};
}  // namespace text

// The program's title, also the caption of every box shown from the string table.
inline constexpr std::string_view kApplicationTitle = "VELT 510 vita";
// Caption of the box that asks for a package when none is chosen.
inline constexpr std::string_view kChoosePackageCaption = "VELT 510 vita Firmware-Update";

// Fixed texts, the same in every language.
inline constexpr std::string_view kHintContinue =
    "Klicken Sie auf WEITER um fortzufahren oder ABBRECHEN, um das Update zu beenden.";
inline constexpr std::string_view kRunPageTitle =
    "Die Aktualisierung der Geräte-Firmware hat begonnen - Beachten Sie die Hinweise auf dem "
    "Gerätedisplay!";
inline constexpr std::string_view kRunFailed =
    "Die Erneuerung der Geräte-Firmware ist fehlgeschlagen!";
inline constexpr std::string_view kRunSucceeded =
    "Die Aktualisierung der Geräte-Firmware wurde erfolgreich abgeschlossen! ";
inline constexpr std::string_view kRunNotConfirmed =
    "Die Geräte-Firmware wurde geladen, aber der Computer konnte nicht ermitteln, ob die "
    "Firmware erfolgreich im Gerät gespeichert wurde!";
inline constexpr std::string_view kDownloadZero = "Download: 0 %";
inline constexpr std::string_view kUploadZero = "Upload: 0 byte";
inline constexpr std::string_view kManifestationDone = "Manifestation: 100%";

// The about box and its menu entry.
inline constexpr std::string_view kAboutMenuEntry = "Inf&o VELT 510 vita Firmware-Update...";
inline constexpr std::string_view kAboutCaption = "Info VELT 510 vita Firmware-Update";
inline constexpr std::string_view kAboutText = "VELT 510 vita\nVersion 2.0.0.4";

// The caption of the wizard's window in the language of `language_offset`.
std::string_view dialog_caption(int language_offset);

// "Download: %d %", "Upload: %d byte", "Manifestation: %d %".
std::string download_progress_text(int percent);
std::string upload_progress_text(int bytes);
std::string manifestation_progress_text(int percent);

// The run's main message while the terminal asks for the administrator PIN: text 184,
// after text 185 for the notice PIN_ADJUST_DISPLAY (128) or text 186 for PIN_WRONG (129).
std::string pin_prompt_text(int language_offset, int notice);

// The main message after a part that is not the last: text 187, " part/parts \n",
// text 189, a line break and the fixed hint to continue.
std::string part_done_message(int language_offset, int part, int parts);

}  // namespace pavo::wizard
