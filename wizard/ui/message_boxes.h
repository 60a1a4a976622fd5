// The wizard's message boxes. Boxes from the string table take the dialog's language
// offset; the fixed boxes choose their language from the PC each time they are shown.
// Every function returns the user's answer (kAnswerOk or kAnswerCancel), or 0 when it
// showed nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/dialog_host.h"

namespace pavo::wizard {

// Text `english_id` in the dialog's language, titled with the application title, error
// icon, OK.
int show_text(DialogHost& host, int language_offset, int english_id);
// The same with other buttons or another caption.
int show_text(DialogHost& host, int language_offset, int english_id, MessageButtons buttons,
              std::string_view caption = {});

// The text of a status code 0-27 of the upgrade status (text 102 + code); any other
// value shows the patient-data box.
int ShowStatusText(DialogHost& host, int language_offset, std::int32_t status_code);

// What the user sees for the result of starting a run. 0 and UPG_RUN_FIRMWARE_FILE are no
// failures and show nothing. `terminal_in_dfu_mode` chooses the text for
// UPG_E_LOADER_MODE.
int ShowResultText(DialogHost& host, int language_offset, std::uint32_t result,
                   bool terminal_in_dfu_mode);

// The chosen backup file exists already: the run never overwrites one. The box names the
// file with its full path and says what to do, in the language of `language_offset`.
MessageBoxRequest backup_exists_box(int language_offset, const std::string& path);

// The boxes whose texts are fixed in each language rather than taken from the table.
enum class FixedBox {
    Welcome,             // at start: question icon, OK and Cancel
    Preparation,         // after the welcome: information icon, OK
    Abort,               // the welcome declined
    ProductMismatch,     // UPG_E_PRODUCT
    UnsupportedVersion,  // UPG_E_VERSION_UNSUPPORTED
    PatientData,         // a run ended with a status outside 0-27
    Success,             // the last part verified
    CatalogVersion,      // UPG_E_CATALOG_VERSION: plain box, no icon
    FirmwareFormat,      // UPG_E_FIRMWARE_FORMAT: plain box, no icon
};

// The box as it reads in the language of `language_offset`.
MessageBoxRequest fixed_box(FixedBox box, int language_offset);

// Shows the box in the PC's default language of this moment.
int show_fixed_box(DialogHost& host, FixedBox box);

inline int show_welcome_box(DialogHost& host) {
    return show_fixed_box(host, FixedBox::Welcome);
}
inline int show_preparation_box(DialogHost& host) {
    return show_fixed_box(host, FixedBox::Preparation);
}
inline int show_abort_box(DialogHost& host) {
    return show_fixed_box(host, FixedBox::Abort);
}
inline int show_product_mismatch_box(DialogHost& host) {
    return show_fixed_box(host, FixedBox::ProductMismatch);
}
inline int show_unsupported_version_box(DialogHost& host) {
    return show_fixed_box(host, FixedBox::UnsupportedVersion);
}
inline int show_patient_data_box(DialogHost& host) {
    return show_fixed_box(host, FixedBox::PatientData);
}
inline int show_success_box(DialogHost& host) {
    return show_fixed_box(host, FixedBox::Success);
}

}  // namespace pavo::wizard
