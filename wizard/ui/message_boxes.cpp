/*
 * Builds the request for each message box the wizard shows and hands it to a DialogHost. Fixed
 * boxes come from three-language tables chosen by the language offset, with English for any
 * unknown offset. The abort box is composed at run time around the service hotline and web site
 * set at build time. Result and status codes from the upgrade library are mapped either to English
 * text ids, loaded in the user's language through load_text, or to one of the fixed boxes. Each
 * show_ function returns whatever host.message_box returns.
 */
#include "ui/message_boxes.h"

#include <string>

#include "pavo/result_codes.h"
#include "ui/texts.h"

// Where the abort box sends the user for help. Set at build time (PAVO_SERVICE_HOTLINE,
// PAVO_SERVICE_WEBSITE); without them the box names the hotline and the maker's web site
// without a number or address rather than showing a made-up one.
#ifndef PAVO_SERVICE_HOTLINE
#define PAVO_SERVICE_HOTLINE ""
#endif
#ifndef PAVO_SERVICE_WEBSITE
#define PAVO_SERVICE_WEBSITE ""
#endif

namespace pavo::wizard {

namespace {

// The enumerators double as indexes into the three-slot arrays of BoxTexts, so their order must
// match the order of the texts: English, German, French.
enum class Language { English, German, French };

// Any offset other than the German or French one, including unknown ones, gives English.
Language language_of(int language_offset) {
    switch (language_offset) {
        case kLanguageOffsetGerman:
            return Language::German;
        case kLanguageOffsetFrench:
            return Language::French;
        default:
            return Language::English;
    }
}

// One box in its three languages.
struct BoxTexts {
    // Indexed by Language, in the order English, German, French.
    std::string_view caption[3];
    std::string_view text[3];
    // One icon per language, though every table below gives all three the same icon.
    MessageIcon icon[3];
    MessageButtons buttons;
    // Passed on as MessageBoxRequest::system_modal; it is true in every table except the two plain
    // boxes.
    bool system_modal;
};

// Shorthand for the icon columns of the tables below.
constexpr MessageIcon kInfo = MessageIcon::Information;

// The German column differs in content, not only in language: it asks for patient data to be
// transferred first instead of asking for desktop mode.
const BoxTexts kWelcome{
    {"VELT smartcard terminal firmware upgrade tool", "VELT 510 vita Firmware-Update Assistent",
     "Outil de mise à jour de lecteurs de cartes VELT"},
    {"VELT smartcard terminal firmware upgrade tool\n\n"
     "This tool upgrades the firmware of a mobile eHealth terminal of the VELT 500 series.\n\n"
     "Before you start, please make sure that:\n"
     " - the desktop mode of the terminal is activated,\n"
     " - the drivers for the VELT 500 series are installed on this computer.\n\n"
     "If all conditions are  fulfilled, please click [OK] to start the firmware-upgrade "
     "process.\n\nIf you are not sure, please abort the firmware upgrade process by clicking "
     "[CANCEL].",
     "Willkommen beim Firmware-Update Assistenten für das mobile Kartenterminal VELT 510 "
     "vita.\n\n"
     "Bitte bereiten Sie das Update vor:\n"
     " - Übertragen Sie alle Patientendaten, die noch nicht an das Praxisverwaltungssystem\n"
     "   übertragen wurden. Solange Versichertenstammdaten im Gerät gespeichert sind,\n"
     "   ist ein Update nicht möglich.\n"
     " - Installieren Sie die Treiber des Kartenlesegerätes auf diesem Computer.\n\n"
     "Klicken Sie auf OK, um das Update zu beginnen.\n\n"
     "Klicken Sie auf ABBRECHEN, um den Update Assistenten zu\nbeenden.",
     "Outil de mise à jour de lecteurs de cartes VELT\n\n"
     "Cet outil met à jour le firmware d'un terminal eHealth mobile de la série VELT 500.\n\n"
     "Avant de commencer, vérifiez que :\n"
     " - le mode bureau du terminal est activé,\n"
     " - les pilotes de la série VELT 500 sont installés sur cet ordinateur.\n\n"
     "Si toutes les conditions sont remplies, cliquez sur [OK] pour démarrer la mise à jour "
     "du firmware.\n\nEn cas de doute, annulez la mise à jour en cliquant sur [Annuler]."},
    {MessageIcon::Question, MessageIcon::Question, MessageIcon::Question},
    MessageButtons::OkCancel,
    true,
};

const BoxTexts kPreparation{
    {"Please prepare the terminal for the upgrade procedure",
     "Durchführung des VELT 510 vita Updates",
     "Merci de preparer le terminal pour la procédure de mise à jour"},
    {"Please prepare the terminal for the upgrade procedure\n\nStep 1:\nPlease make sure that "
     "the VELT terminal is in the desktop mode and connect it with the USB-cable to this "
     "computer.\n\nStep 2:\nPlease select the detected device in the next step.",
     "Durchführung des VELT 510 vita Updates\n\n"
     "Schritt 1:\nAktivieren Sie die USB-Schnittstelle des Kartenterminals.\n\n"
     "Schritt 2:\nVerbinden Sie das Kartenterminal über das USB-Kabel mit diesem Computer.\n\n"
     "Schritt 3:\nWählen Sie nach OK das Kartenterminal im folgenden Fenster aus und "
     "bestätigen Sie mit WEITER.\n\n"
     "Hinweis: Während des Updates wird die Administrator-PIN mehrmals am Kartenterminal "
     "abgefragt.",
     "Merci de preparer le terminal pour la procédure de mise à jour\n\n"
     "Étape 1 :\nVérifiez que le terminal VELT est en mode bureau et connectez-le à cet "
     "ordinateur avec le câble USB.\n\n"
     "Étape 2 :\nSélectionnez l'appareil détecté à l'étape suivante."},
    {kInfo, kInfo, kInfo},
    MessageButtons::Ok,
    true,
};

const BoxTexts kProductMismatch{
    {"Configurations-Update aborted", "Abbruch der Installation", "Interruption de l'installation"},
    {"Product ID does not match!",
     "Die ausgewählte Update Datei passt nicht zum angeschlossenen Gerät!\n\nBeginnen Sie den "
     "Updatevorgang erneut und wählen Sie die passende Update Datei aus.",
     "ID du produit incorrect!"},
    {kInfo, kInfo, kInfo},
    MessageButtons::Ok,
    true,
};

const BoxTexts kUnsupportedVersion{
    {"Firmware upgrade aborted", "Abbruch der Installation", "Interruption de l'installation"},
    {"Your device's current version cannot be upgraded with this PPU package.\n\nIf you are "
     "trying to upgrade a 520M device, please remember that you must first upgrade by using "
     "FW3.02_VELT_520_M_plus.ppu and then upgrade by using FW3.19_VELT_520_M_plus.ppu",
     "Dieses Gerät kann nicht mit der ausgewählten Datei aktualisiert werden. Bitte prüfen Sie "
     "die Firmware-Version im Gerät. Sollte sich auf dem VELT 510 vita eine ältere Version als "
     "5.0.0 befinden, ist ein Firmware-Update mit diesem\nFirmware - Update Assistenten nicht "
     "möglich.\n",
     "La version du firmware installée sur votre terminal ne peut être mise à jour avec ce "
     "package PPU.\n\nSi vous êtes en train de mettre à jour un terminal de type 520M, il faut "
     "le mettre à jour d'abord avec le package FW3.02_VELT_520_M_plus.ppu puis utiliser "
     "FW3.19_VELT_520_M_plus.ppu"},
    {kInfo, kInfo, kInfo},
    MessageButtons::Ok,
    true,
};

const BoxTexts kPatientData{
    {"Configurations-Update aborted", "Abbruch der Installation", "Interruption de l'installation"},
    {"Some patient data could remain in the terminal, please make sure it is deleted",
     "Das Firmware-Update konnte nicht gestartet werden.\n\nMögliche Ursachen:\n - Es wurde "
     "innerhalb von 30 Sekunden keine oder\n   eine falsche Admin-PIN am Gerät eingegeben.\n - "
     "Es befinden sich noch Patientendaten im Speicher\n   des Gerätes.\n",
     "Des données patient pourraient rester dans le terminal, veuillez vous assurer qu'elles "
     "sont supprimées"},
    {kInfo, kInfo, kInfo},
    MessageButtons::Ok,
    true,
};

const BoxTexts kSuccess{
    {"Firmware upgrade successful", "Das Update des VELT 510 vita war erfolgreich!",
     "Le firmware a été mis à jour avec succès !"},
    {"Congratulations!\n\nThe new firmware is successfully installed to your device.",
     "Herzlichen Glückwunsch!\n\nDie neue Firmware wurde erfolgreich auf Ihrem Gerät "
     "installiert.\n\nNach dem Neustart fordert Sie das Gerät möglicherweise auf, Datum und "
     "Uhrzeit zu prüfen.\n\nWir empfehlen, die Versionsdaten im Servicemenü des Gerätes unter "
     "Punkt 3 \"Status\" zu prüfen.",
     "Félicitations !\n\nLe nouveau firmware est correctement installé sur votre terminal."},
    {kInfo, kInfo, kInfo},
    MessageButtons::Ok,
    true,
};

// The two plain boxes carry the application title and no icon.
const BoxTexts kCatalogVersion{
    {kApplicationTitle, kApplicationTitle, kApplicationTitle},
    {"Bad catalog version", "Nicht unterstützte Katalog-Version",
     "La version du catalogue est incorrecte"},
    {MessageIcon::None, MessageIcon::None, MessageIcon::None},
    MessageButtons::Ok,
    false,
};

const BoxTexts kFirmwareFormat{
    {kApplicationTitle, kApplicationTitle, kApplicationTitle},
    {"Unexpected firmware format", "Unerwartetes Firmware-Format", "Format de firmware inattendu"},
    {MessageIcon::None, MessageIcon::None, MessageIcon::None},
    MessageButtons::Ok,
    false,
};

// Picks the column for the language; the cast relies on the enumerator values 0, 1 and 2 matching
// the array slots. Example: Language::French gives i == 2, so the third caption, text and icon are
// taken.
MessageBoxRequest from_texts(const BoxTexts& box, Language language) {
    const auto i = static_cast<std::size_t>(language);
    MessageBoxRequest request;
    request.caption = box.caption[i];
    request.text = box.text[i];
    request.icon = box.icon[i];
    request.buttons = box.buttons;
    request.system_modal = box.system_modal;
    return request;
}

// The abort box points to the service settings, so its text is put together here.
MessageBoxRequest abort_box(Language language) {
    // An empty setting drops its part of the sentence. With no hotline, the English text reads
    // "contact the service hotline or visit"; with no web site, a generic description of the
    // maker's site takes its place.
    const std::string hotline = PAVO_SERVICE_HOTLINE;
    const std::string website = PAVO_SERVICE_WEBSITE;
    MessageBoxRequest request;
    request.buttons = MessageButtons::Ok;
    request.system_modal = true;
    // The languages build their sentences differently, so the hotline and web site are spliced in
    // case by case. The German box alone has no icon, and it puts the hotline in a sentence of its
    // own.
    switch (language) {
        case Language::German:
            request.caption = "Abbruch des Firmware-Update Assistenten";
            request.icon = MessageIcon::None;
            request.text =
                "Abbruch des Firmware-Update Assistenten\n\n"
                "Möglicherweise besteht ein Verbindungsfehler zwischen dem Kartenterminal und "
                "dem Computer.\n\nHilfe und das aktuelle Treiberpaket für die VELT 500 Serie "
                "finden Sie ";
            // Example: with a web site set, the German text ends "finden Sie unter <site>.";
            // without one it ends "finden Sie auf der Internetseite des Herstellers."
            request.text +=
                website.empty() ? "auf der Internetseite des Herstellers" : "unter " + website;
            request.text += ".";
            if (!hotline.empty()) {
                request.text += "\nDie Service-Hotline erreichen Sie unter " + hotline + ".";
            }
            break;
        case Language::French:
            request.caption = "Mise à jour du firmware annulée";
            request.icon = MessageIcon::Information;
            request.text =
                "Mise à jour du firmware annulée\n\nPour obtenir de l'aide, contactez la "
                "hotline du service";
            // The hotline is named only when it is set; " ou consultez " follows either way, so
            // the sentence stays whole.
            if (!hotline.empty()) {
                request.text += " au " + hotline;
            }
            request.text += " ou consultez ";
            request.text +=
                website.empty() ? "le site web du fabricant de votre terminal" : website;
            request.text += ", où vous trouverez aussi le pilote actuel de la série VELT 500.";
            break;
        case Language::English:
            request.caption = "Firmware upgrade aborted";
            request.icon = MessageIcon::Information;
            request.text =
                "Firmware upgrade aborted\n\nFor assistance, please contact the service "
                "hotline";
            // As in French, the hotline clause is optional and the web-site clause always follows.
            if (!hotline.empty()) {
                request.text += " at " + hotline;
            }
            request.text += " or visit ";
            request.text += website.empty() ? "the web site of your terminal's maker" : website;
            request.text +=
                ", where you also find the current driver package for the VELT 500 series.";
            break;
    }
    return request;
}

}  // namespace

// Used when a backup target already exists. The path is shown as given, and any offset other than
// German or French gives English. Only the caption, icon and text are set here; buttons and
// modality keep the request's defaults.
MessageBoxRequest backup_exists_box(int language_offset, const std::string& path) {
    MessageBoxRequest box;
    box.caption = std::string(kApplicationTitle);
    box.icon = MessageIcon::Error;
    if (language_offset == kLanguageOffsetGerman) {
        box.text = "Die Sicherungsdatei " + path +
                   " ist bereits vorhanden und wird nicht überschrieben.\n\nBitte wählen Sie "
                   "einen anderen Dateinamen oder verschieben Sie die vorhandene Datei.";
    } else if (language_offset == kLanguageOffsetFrench) {
        box.text = "Le fichier de sauvegarde " + path +
                   " existe déjà et ne sera pas écrasé.\n\nVeuillez choisir un autre nom ou "
                   "déplacer le fichier existant.";
    } else {
        box.text = "The backup file " + path +
                   " already exists and is not overwritten.\n\nPlease choose another file "
                   "name, or move that file away.";
    }
    return box;
}

// Shorthand for an OK-only error box; the caption argument is left out, so the overload's last
// parameter takes its default.
int show_text(DialogHost& host, int language_offset, int english_id) {
    return show_text(host, language_offset, english_id, MessageButtons::Ok);
}

int show_text(DialogHost& host, int language_offset, int english_id, MessageButtons buttons,
              std::string_view caption) {
    MessageBoxRequest request;
    // The id is that of the English text; load_text picks the text that matches the language
    // offset.
    request.text = load_text(english_id, language_offset);
    // An empty caption falls back to the application title.
    request.caption = caption.empty() ? kApplicationTitle : caption;
    // Every box built here carries the Error icon, whatever buttons are asked for.
    request.icon = MessageIcon::Error;
    request.buttons = buttons;
    return host.message_box(request);
}

int ShowStatusText(DialogHost& host, int language_offset, std::int32_t status_code) {
    // Status codes are offsets from text::kFirstStatus, so the highest valid code is the distance
    // to text::kLastStatus. Example: if that distance is 5, codes 0 to 5 get status texts, while 6
    // or -1 do not.
    constexpr std::int32_t kLastStatusCode = text::kLastStatus - text::kFirstStatus;
    // Any code outside that range is answered by show_patient_data_box instead of a status text.
    if (status_code < 0 || status_code > kLastStatusCode) {
        return show_patient_data_box(host);
    }
    return show_text(host, language_offset, text::kFirstStatus + status_code);
}

int ShowResultText(DialogHost& host, int language_offset, std::uint32_t result,
                   bool terminal_in_dfu_mode) {
    // Starts as the unknown-error text, so any result not listed below, such as a system error
    // code, still gets a box.
    int id = text::kUnknownError;  // system error codes and anything we do not know
    switch (result) {
        // Both of these count as success: no box is shown and 0 is returned.
        case UPG_OK:
        case UPG_RUN_FIRMWARE_FILE:
            return 0;
        // These four results have boxes of their own rather than a loaded text, and return at
        // once.
        case UPG_E_PRODUCT:
            return show_product_mismatch_box(host);
        case UPG_E_VERSION_UNSUPPORTED:
            return show_unsupported_version_box(host);
        case UPG_E_CATALOG_VERSION:
            return show_fixed_box(host, FixedBox::CatalogVersion);
        case UPG_E_FIRMWARE_FORMAT:
            return show_fixed_box(host, FixedBox::FirmwareFormat);
        // Each of the remaining listed results only selects its text id, then falls through to
        // show_text below.
        case UPG_E_HOST:
            id = text::kHostError;
            break;
        case UPG_E_MEMORY:
            id = text::kOutOfMemory;
            break;
        case UPG_E_NO_DEVICE:
            id = text::kNoDevice;
            break;
        case UPG_E_VENDOR_ID:
            id = text::kVendorId;
            break;
        case UPG_E_CONNECT:
            id = text::kConnect;
            break;
        case UPG_E_DESCRIPTOR:
            id = text::kDescriptor;
            break;
        case UPG_E_NO_DOWNLOAD:
            id = text::kNoDownload;
            break;
        case UPG_E_NO_UPLOAD:
            id = text::kNoUpload;
            break;
        case UPG_E_REMOVED:
            id = text::kRemoved;
            break;
        case UPG_E_LOADER_MODE:
            // The same loader-mode result has two texts, chosen by whether the caller reports the
            // terminal as being in DFU mode.
            id = terminal_in_dfu_mode ? text::kLoaderModeStationary : text::kLoaderMismatch;
            break;
        case UPG_E_FILE_CRC:
            id = text::kFileCrc;
            break;
        default:
            break;
    }
    return show_text(host, language_offset, id);
}

MessageBoxRequest fixed_box(FixedBox box, int language_offset) {
    const Language language = language_of(language_offset);
    // Maps each FixedBox to its table, except the abort box, whose text is built at run time by
    // abort_box.
    switch (box) {
        case FixedBox::Welcome:
            return from_texts(kWelcome, language);
        case FixedBox::Preparation:
            return from_texts(kPreparation, language);
        case FixedBox::Abort:
            return abort_box(language);
        case FixedBox::ProductMismatch:
            return from_texts(kProductMismatch, language);
        case FixedBox::UnsupportedVersion:
            return from_texts(kUnsupportedVersion, language);
        case FixedBox::PatientData:
            return from_texts(kPatientData, language);
        case FixedBox::Success:
            return from_texts(kSuccess, language);
        case FixedBox::CatalogVersion:
            return from_texts(kCatalogVersion, language);
        case FixedBox::FirmwareFormat:
            return from_texts(kFirmwareFormat, language);
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; it falls
    // back to the catalog version box.
    return from_texts(kCatalogVersion, language);
}

int show_fixed_box(DialogHost& host, FixedBox box) {
    // Takes the language from system_language_offset, unlike show_text and backup_exists_box,
    // which are handed an offset.
    return host.message_box(fixed_box(box, system_language_offset()));
}

}  // namespace pavo::wizard
