// The language rule, the string table and the texts composed from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "language_env.h"
#include "resources/string_table.h"
#include "ui/texts.h"

namespace pavo::wizard {
namespace {

// The English, German and French blocks, in that order.
constexpr int kOffsets[] = {kLanguageOffsetEnglish, kLanguageOffsetGerman, kLanguageOffsetFrench};

struct LanguageCase {
    std::uint16_t language_id;
    int offset;
    const char* what;
};

// Only the primary language, the low ten bits of the id, counts. For 0x0807 the primary language
// is 0x007, so Swiss German is German. For 0x0307 it is 0x307, so the result is English even
// though the low byte is 07.
TEST(LanguageRule, PrimaryLanguageChoosesTheOffset) {
    const LanguageCase cases[] = {
        {0x0407, kLanguageOffsetGerman, "German (Germany)"},
        {0x0807, kLanguageOffsetGerman, "Swiss German"},
        {0x0C07, kLanguageOffsetGerman, "Austrian German"},
        {0x0007, kLanguageOffsetGerman, "German, no sub-language"},
        {0x040C, kLanguageOffsetFrench, "French (France)"},
        {0x080C, kLanguageOffsetFrench, "Belgian French"},
        {0x100C, kLanguageOffsetFrench, "Swiss French"},
        {0x0409, kLanguageOffsetEnglish, "English (US)"},
        {0x0410, kLanguageOffsetEnglish, "Italian"},
        {0x0413, kLanguageOffsetEnglish, "Dutch"},
        {0x0000, kLanguageOffsetEnglish, "neutral"},
        // The primary language is ten bits wide: these only look like 7 and 12 in their
        // low byte.
        {0x0307, kLanguageOffsetEnglish, "primary 0x307"},
        {0x020C, kLanguageOffsetEnglish, "primary 0x20C"},
    };
    for (const LanguageCase& c : cases) {
        EXPECT_EQ(language_offset_for(c.language_id), c.offset) << c.what;
    }
}

// Each ScopedLocale sets the language only for its own block. The offset must follow whichever
// language is set when system_language_offset is called.
TEST(LanguageRule, SystemOffsetFollowsThePcLanguageOfTheMoment) {
    {
        ScopedLocale locale("de_CH.UTF-8");
        EXPECT_EQ(system_language_offset(), kLanguageOffsetGerman);
    }
    {
        ScopedLocale locale("fr_BE.UTF-8");
        EXPECT_EQ(system_language_offset(), kLanguageOffsetFrench);
    }
    {
        ScopedLocale locale("it_IT.UTF-8");
        EXPECT_EQ(system_language_offset(), kLanguageOffsetEnglish);
    }
}

// Every row the wizard shows must be non-empty, must not be the "Dummy" placeholder and must be
// valid UTF-8, in all three languages.
TEST(StringTable, EveryUsedRowHasARealTextInAllThreeLanguages) {
    for (const int id : text::kUsed) {
        for (const int offset : kOffsets) {
            const std::string value(load_text(id, offset));
            EXPECT_FALSE(value.empty()) << "id " << id << " + " << offset;
            EXPECT_NE(value, "Dummy") << "id " << id << " + " << offset;
            EXPECT_TRUE(is_utf8(value)) << "id " << id << " + " << offset;
        }
    }
}

// Every row from the first id to the last English id is checked in every language. Failures are
// reported as id plus offset, the row's number in the whole table.
TEST(StringTable, PlaceholdersAreOnlyOnRowsTheWizardDoesNotUse) {
    int placeholders = 0;
    for (int id = res::kFirstStringId; id <= res::kLastEnglishStringId; ++id) {
        const bool used =
            std::find(std::begin(text::kUsed), std::end(text::kUsed), id) != std::end(text::kUsed);
        for (const int offset : kOffsets) {
            const std::string value(load_text(id, offset));
            EXPECT_TRUE(is_utf8(value)) << "id " << id + offset;
            if (value == "Dummy") {
                EXPECT_FALSE(used) << "id " << id + offset;
                ++placeholders;
            }
        }
    }
    // Reserved rows exist, so the blocks really are aligned by position and not packed.
    EXPECT_GT(placeholders, 0);
}

// Row 96 is the first row. Row 187's French text starts with a blank and row 188's texts end with
// blanks, so exact equality shows that nothing trims, re-encodes or unescapes the texts
// differently.
TEST(StringTable, BlocksAreAlignedByTheirOffsets) {
    struct Row {
        int id;
        const char* english;
        const char* german;
        const char* french;
    };
    // First, last and a few rows whose quotes, umlauts, accents and blanks at either end
    // must survive the resource exactly.
    const Row rows[] = {
        {96, "Device", "Ger\xC3\xA4t", "Appareil"},
        {99, "Click \"Finish\" to close the wizard.",
         "Klicken Sie \"Beenden\" um den Assistenten zu schlie\xC3\x9F"
         "en.",
         "Cliquez \"Terminer\" pour fermer le wizard."},
        {186, "Wrong PIN! \n\n", "Geheimzahl falsch! \n\n", "Faux code PIN! \n\n"},
        {187, "Part", "Teil", " La partie"},
        {188, "Please check the PavoUpgrade.ini file! ",
         "Bitte \xC3\xBC"
         "berpr\xC3\xBC"
         "fen Sie die PavoUpgrade.ini Datei!  ",
         "V\xC3\xA9rifiez le fichier PavoUpgrade.ini s.v.p. "},
        {192, "Click \"Cancel\" to exit the asistant.",
         "Klicken Sie auf ABBRECHEN, um den Installationsassistenten zu beenden.",
         "Cliquez sur \"Annuler\" pour quitter le Wizard ."},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(load_text(row.id, kLanguageOffsetEnglish), row.english) << row.id;
        EXPECT_EQ(load_text(row.id, kLanguageOffsetGerman), row.german) << row.id;
        EXPECT_EQ(load_text(row.id, kLanguageOffsetFrench), row.french) << row.id;
    }
    // The English text of row 159 contains a German word with an umlaut. The table's text is kept
    // exactly as written, even in the "wrong" language.
    EXPECT_EQ(load_text(159, kLanguageOffsetEnglish),
              "Host can't get the required device Firmware Version! \nIf it's a mobile device, "
              "make sure that the device is in Station\xC3\xA4r mode!");
}

TEST(StringTable, HostErrorRowNamesTheFailureInEveryLanguage) {
    // Status 16 (HOST_ERROR) used to show the placeholder "Dummy" in English and German.
    EXPECT_EQ(load_text(118, kLanguageOffsetEnglish), "HOST function failed.");
    EXPECT_EQ(load_text(118, kLanguageOffsetGerman),
              "Eine Funktion des Computers ist fehlgeschlagen.");
    EXPECT_EQ(load_text(118, kLanguageOffsetFrench),
              "Fonction d'h\xC3\xB4te \xC3\xA9"
              "chou\xC3\xA9"
              "e.");
}

// Row 95 lies below the first row. Row 194 at the French offset is 194 + 196 = 390, one past the
// last row, while 193 + 196 = 389 is the last valid row.
TEST(StringTable, IdsOutsideTheTableGiveNoText) {
    EXPECT_TRUE(load_text(95, kLanguageOffsetEnglish).empty());
    EXPECT_TRUE(load_text(194, kLanguageOffsetFrench).empty());  // 390
    EXPECT_TRUE(load_text(-1000, kLanguageOffsetGerman).empty());
    EXPECT_FALSE(load_text(193, kLanguageOffsetFrench).empty());  // 389, the last one
}

TEST(ComposedTexts, CaptionByLanguage) {
    EXPECT_EQ(dialog_caption(kLanguageOffsetEnglish), "VELT 510 vita Firmware-Update Wizard");
    EXPECT_EQ(dialog_caption(kLanguageOffsetGerman), "VELT 510 vita Firmware-Update Assistent");
    EXPECT_EQ(dialog_caption(kLanguageOffsetFrench),
              "Assistant de mise \xC3\xA0 jour configuration pour lecteurs de carte VELT "
              "eHealth");
}

// Status 128 puts the adjust-display notice before the prompt, status 129 puts the wrong-PIN
// notice before it, and any other status, such as 0, shows the prompt alone.
TEST(ComposedTexts, PinPromptPutsTheNoticeFirst) {
    for (const int offset : kOffsets) {
        const std::string prompt(load_text(text::kPinPrompt, offset));
        EXPECT_EQ(pin_prompt_text(offset, 128),
                  std::string(load_text(text::kPinAdjustDisplay, offset)) + prompt);
        EXPECT_EQ(pin_prompt_text(offset, 129),
                  std::string(load_text(text::kPinWrong, offset)) + prompt);
        EXPECT_EQ(pin_prompt_text(offset, 0), prompt);
    }
    EXPECT_EQ(pin_prompt_text(kLanguageOffsetEnglish, 129),
              "Wrong PIN! \n\nPlease enter the administrator PIN via card terminal and "
              "\nconfirm the entry via card terminal! ");
}

// Row 187 is used exactly as stored, so French starts with its leading blank. The English message
// ends in German because that is the table's text. French ends with kHintContinue instead.
TEST(ComposedTexts, PartDoneMessage) {
    EXPECT_EQ(part_done_message(kLanguageOffsetEnglish, 1, 2),
              "Part 1/2 \nwas successful. \nKlicken Sie auf WEITER um fortzufahren oder "
              "ABBRECHEN, um das Update zu beenden.");
    EXPECT_EQ(part_done_message(kLanguageOffsetFrench, 2, 3),
              " La partie 2/3 \na \xC3\xA9t\xC3\xA9 effectu\xC3\xA9"
              "e avec succ\xC3\xA8s.\n" +
                  std::string(kHintContinue));
}

// A value of 0 gives the fixed zero texts. Other values are printed as plain integers, with no
// thousands separator, so 131072 stays "131072".
TEST(ComposedTexts, ProgressLines) {
    EXPECT_EQ(download_progress_text(0), kDownloadZero);
    EXPECT_EQ(download_progress_text(42), "Download: 42 %");
    EXPECT_EQ(upload_progress_text(0), kUploadZero);
    EXPECT_EQ(upload_progress_text(131072), "Upload: 131072 byte");
    EXPECT_EQ(manifestation_progress_text(99), "Manifestation: 99 %");
}

}  // namespace
}  // namespace pavo::wizard
