// What the user sees for status codes, run-start results and the fixed boxes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "language_env.h"
#include "pavo/result_codes.h"
#include "ui/message_boxes.h"
#include "ui/test_host.h"
#include "ui/texts.h"

namespace pavo::wizard {
namespace {

// The same three language offsets as in fixed_texts_test.cpp.
constexpr int kOffsets[] = {kLanguageOffsetEnglish, kLanguageOffsetGerman, kLanguageOffsetFrench};

// Checking the size first keeps the unsigned subtraction from wrapping when tail is longer than
// text. An empty tail always matches.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The standard box of the string table: the dialog's language, the application title, the
// error icon and OK.
void expect_table_box(const MessageBoxRequest& box, int english_id, int offset) {
    // Compares against the program's own table through load_text, not against the TSV files, so
    // this test fails only on the box's choice of row, caption, icon or buttons.
    EXPECT_EQ(box.text, load_text(english_id, offset)) << "text " << english_id << " + " << offset;
    EXPECT_EQ(box.caption, kApplicationTitle);
    EXPECT_EQ(box.icon, MessageIcon::Error);
    EXPECT_EQ(box.buttons, MessageButtons::Ok);
}

// A German PC locale is set on purpose: with any offset, a table box must still follow the offset
// and not LC_ALL.
TEST(ShowStatusText, StatusCodesShowTheirRow) {
    // The PC's language must not matter: table boxes follow the dialog's offset.
    ScopedLocale locale("de_DE.UTF-8");
    // A sample of the status range that takes in both ends, 0 and 27, as well as codes in between.
    const std::int32_t codes[] = {0, 1, 7, 15, 16, 20, 23, 27};
    for (const int offset : kOffsets) {
        for (const std::int32_t code : codes) {
            TestHost host;
            EXPECT_EQ(ShowStatusText(host, offset, code), kAnswerOk);
            ASSERT_EQ(host.boxes().size(), 1u) << code;
            // Status code c maps to row 102 + c; for example, code 7 shows row 109.
            expect_table_box(host.boxes()[0], 102 + code, offset);
            // No sampled code may land on a row whose text is "Dummy".
            EXPECT_NE(host.boxes()[0].text, "Dummy") << code;
        }
    }
    // An exact English spot check: code 20 is row 122.
    TestHost host;
    ShowStatusText(host, kLanguageOffsetEnglish, 20);
    EXPECT_EQ(host.boxes().at(0).text,
              "HOST detected a busy device! \nIf it's a mobile device, make sure that no data "
              "sets are stored!");
}

// Codes just outside 0..27, negative codes and both int32 extremes all get the patient-data box in
// place of a table row. Its own caption and Information icon tell it apart from a table box, and
// en_GB must still give the English text.
TEST(ShowStatusText, CodesOutsideTheStatusRangeShowThePatientDataBox) {
    ScopedLocale locale("en_GB.UTF-8");
    const std::int32_t codes[] = {-1, 28, 128, 129, 255, INT32_MIN, INT32_MAX};
    for (const std::int32_t code : codes) {
        TestHost host;
        ShowStatusText(host, kLanguageOffsetEnglish, code);
        ASSERT_EQ(host.boxes().size(), 1u) << code;
        EXPECT_EQ(host.boxes()[0].caption, "Configurations-Update aborted") << code;
        EXPECT_EQ(host.boxes()[0].text,
                  "Some patient data could remain in the terminal, please make sure it is "
                  "deleted")
            << code;
        EXPECT_EQ(host.boxes()[0].icon, MessageIcon::Information) << code;
    }
}

// One expected mapping: the run-start result, whether the device is in DFU (loader) mode, and the
// English id of the row that must be shown.
struct ResultCase {
    std::uint32_t result;
    bool dfu_mode;
    int english_id;
};

TEST(ShowResultText, ResultsShowTheirText) {
    // Named failures each have their own row. Loader mode is the only result whose row depends on
    // dfu_mode (137 with it, 148 without), and every other code, whatever the flag, falls back to
    // row 151.
    const ResultCase cases[] = {
        {UPG_E_HOST, false, 152},
        {UPG_E_MEMORY, false, 153},
        {UPG_E_NO_DEVICE, false, 154},
        {UPG_E_VENDOR_ID, false, 155},
        {UPG_E_CONNECT, false, 143},
        {UPG_E_DESCRIPTOR, false, 144},
        {UPG_E_NO_DOWNLOAD, false, 145},
        {UPG_E_NO_UPLOAD, false, 146},
        {UPG_E_REMOVED, false, 147},
        {UPG_E_FILE_CRC, false, 150},
        {UPG_E_LOADER_MODE, true, 137},
        {UPG_E_LOADER_MODE, false, 148},
        // System error codes and codes of our family that name no start failure.
        {1006, false, 151},
        {5, false, 151},
        {87, true, 151},
        {UPG_E_BUSY, false, 151},
        {0xDF550010, false, 151},
        {0xFFFFFFFF, false, 151},
    };
    // Every case runs in all three languages, each on a fresh host.
    for (const int offset : kOffsets) {
        for (const ResultCase& c : cases) {
            TestHost host;
            ShowResultText(host, offset, c.result, c.dfu_mode);
            ASSERT_EQ(host.boxes().size(), 1u) << std::hex << c.result;
            expect_table_box(host.boxes()[0], c.english_id, offset);
        }
    }
}

// Success and the run-firmware-file result are not failures: ShowResultText returns 0 and shows no
// box.
TEST(ShowResultText, NoFailureShowsNothing) {
    for (const std::uint32_t result : {UPG_OK, UPG_RUN_FIRMWARE_FILE}) {
        TestHost host;
        EXPECT_EQ(ShowResultText(host, kLanguageOffsetEnglish, result, false), 0);
        EXPECT_TRUE(host.boxes().empty()) << std::hex << result;
    }
}

// Product, version, catalog and firmware-format results bypass the table. They show fixed boxes
// whose language follows LC_ALL at the moment they are shown, while the offset passed stays
// English throughout.
TEST(ShowResultText, PackageChecksShowTheirOwnBoxesInThePcLanguage) {
    struct Case {
        std::uint32_t result;
        const char* locale;
        const char* caption;
        const char* text;
        MessageIcon icon;
    };
    // "C" gives English, and regional variants such as de_AT and fr_CA resolve by language alone.
    // The catalog and firmware-format boxes show no icon.
    const Case cases[] = {
        {UPG_E_PRODUCT, "C", "Configurations-Update aborted", "Product ID does not match!",
         MessageIcon::Information},
        {UPG_E_PRODUCT, "fr_FR.UTF-8", "Interruption de l'installation", "ID du produit incorrect!",
         MessageIcon::Information},
        {UPG_E_PRODUCT, "de_AT.UTF-8", "Abbruch der Installation",
         "Die ausgew\xC3\xA4hlte Update Datei passt nicht zum angeschlossenen Ger\xC3\xA4t!\n\n"
         "Beginnen Sie den Updatevorgang erneut und w\xC3\xA4hlen Sie die passende Update Datei "
         "aus.",
         MessageIcon::Information},
        {UPG_E_VERSION_UNSUPPORTED, "en_US.UTF-8", "Firmware upgrade aborted",
         "Your device's current version cannot be upgraded with this PPU package.\n\nIf you are "
         "trying to upgrade a 520M device, please remember that you must first upgrade by using "
         "FW3.02_VELT_520_M_plus.ppu and then upgrade by using FW3.19_VELT_520_M_plus.ppu",
         MessageIcon::Information},
        {UPG_E_CATALOG_VERSION, "C", "VELT 510 vita", "Bad catalog version", MessageIcon::None},
        {UPG_E_CATALOG_VERSION, "de_DE.UTF-8", "VELT 510 vita",
         "Nicht unterst\xC3\xBCtzte Katalog-Version", MessageIcon::None},
        {UPG_E_CATALOG_VERSION, "fr_CA.UTF-8", "VELT 510 vita",
         "La version du catalogue est incorrecte", MessageIcon::None},
        {UPG_E_FIRMWARE_FORMAT, "C", "VELT 510 vita", "Unexpected firmware format",
         MessageIcon::None},
        {UPG_E_FIRMWARE_FORMAT, "de_DE.UTF-8", "VELT 510 vita", "Unerwartetes Firmware-Format",
         MessageIcon::None},
        {UPG_E_FIRMWARE_FORMAT, "fr_FR.UTF-8", "VELT 510 vita", "Format de firmware inattendu",
         MessageIcon::None},
    };
    // The locale is scoped to one iteration, so each case starts from the environment the test
    // began with.
    for (const Case& c : cases) {
        ScopedLocale locale(c.locale);
        TestHost host;
        // The dialog's own language is English here: these boxes must not follow it.
        ShowResultText(host, kLanguageOffsetEnglish, c.result, false);
        ASSERT_EQ(host.boxes().size(), 1u);
        EXPECT_EQ(host.boxes()[0].caption, c.caption) << c.locale;
        EXPECT_EQ(host.boxes()[0].text, c.text) << c.locale;
        EXPECT_EQ(host.boxes()[0].icon, c.icon) << c.locale;
        EXPECT_EQ(host.boxes()[0].buttons, MessageButtons::Ok);
    }
}

// show_text passes the caller's buttons and caption through unchanged and returns the answer the
// host gives; the icon stays Error, as in table boxes.
TEST(ShowText, OtherButtonsAndCaptionAndTheAnswerComeThrough) {
    TestHost host;
    // Queues Cancel as the answer to the next box, so the return value shows that the answer
    // reaches the caller.
    host.answer_next_box(kAnswerCancel);
    EXPECT_EQ(show_text(host, kLanguageOffsetGerman, text::kChooseDownloadFile,
                        MessageButtons::OkCancel, kChoosePackageCaption),
              kAnswerCancel);
    ASSERT_EQ(host.boxes().size(), 1u);
    EXPECT_EQ(host.boxes()[0].caption, "VELT 510 vita Firmware-Update");
    EXPECT_EQ(host.boxes()[0].text, "Bitte w\xC3\xA4hlen Sie eine Datei zum Download aus!");
    EXPECT_EQ(host.boxes()[0].buttons, MessageButtons::OkCancel);
    EXPECT_EQ(host.boxes()[0].icon, MessageIcon::Error);
}

// text holds the full expected text and tail only its ending. With both null, only the generic
// checks of the loop apply to that case.
struct FixedCase {
    FixedBox box;
    int offset;
    const char* caption;
    MessageIcon icon;
    MessageButtons buttons;
    const char* text;  // the whole text where it is fixed, else nullptr
    const char* tail;  // how the text ends where only that is fixed, else nullptr
};

TEST(FixedBoxes, CaptionsIconsButtonsAndTextsInThreeLanguages) {
    constexpr MessageIcon kInfo = MessageIcon::Information;
    constexpr MessageButtons kOk = MessageButtons::Ok;
    // Cases cover all three languages for most boxes; where a text runs long or is built at
    // runtime, only its tail or nothing is pinned.
    const FixedCase cases[] = {
        {FixedBox::Welcome, kLanguageOffsetEnglish, "VELT smartcard terminal firmware upgrade tool",
         MessageIcon::Question, MessageButtons::OkCancel, nullptr,
         "If all conditions are  fulfilled, please click [OK] to start the firmware-upgrade "
         "process.\n\nIf you are not sure, please abort the firmware upgrade process by clicking "
         "[CANCEL]."},
        {FixedBox::Welcome, kLanguageOffsetGerman, "VELT 510 vita Firmware-Update Assistent",
         MessageIcon::Question, MessageButtons::OkCancel, nullptr,
         "Klicken Sie auf ABBRECHEN, um den Update Assistenten zu\nbeenden."},
        {FixedBox::Welcome, kLanguageOffsetFrench,
         "Outil de mise \xC3\xA0 jour de lecteurs de cartes VELT", MessageIcon::Question,
         MessageButtons::OkCancel, nullptr, nullptr},
        {FixedBox::Preparation, kLanguageOffsetEnglish,
         "Please prepare the terminal for the upgrade procedure", kInfo, kOk,
         "Please prepare the terminal for the upgrade procedure\n\nStep 1:\nPlease make sure "
         "that the VELT terminal is in the desktop mode and connect it with the USB-cable to "
         "this computer.\n\nStep 2:\nPlease select the detected device in the next step.",
         nullptr},
        {FixedBox::Preparation, kLanguageOffsetGerman,
         "Durchf\xC3\xBChrung des VELT 510 vita Updates", kInfo, kOk, nullptr, nullptr},
        {FixedBox::Preparation, kLanguageOffsetFrench,
         "Merci de preparer le terminal pour la proc\xC3\xA9"
         "dure de mise \xC3\xA0 jour",
         kInfo, kOk, nullptr, nullptr},
        {FixedBox::Abort, kLanguageOffsetEnglish, "Firmware upgrade aborted", kInfo, kOk, nullptr,
         nullptr},
        {FixedBox::Abort, kLanguageOffsetGerman, "Abbruch des Firmware-Update Assistenten",
         MessageIcon::None, kOk, nullptr, nullptr},
        {FixedBox::Abort, kLanguageOffsetFrench,
         "Mise \xC3\xA0 jour du firmware annul\xC3\xA9"
         "e",
         kInfo, kOk, nullptr, nullptr},
        // The mismatch box stays in front of every window, in every language.
        {FixedBox::ProductMismatch, kLanguageOffsetEnglish, "Configurations-Update aborted", kInfo,
         kOk, "Product ID does not match!", nullptr},
        {FixedBox::ProductMismatch, kLanguageOffsetGerman, "Abbruch der Installation", kInfo, kOk,
         nullptr, nullptr},
        {FixedBox::ProductMismatch, kLanguageOffsetFrench, "Interruption de l'installation", kInfo,
         kOk, "ID du produit incorrect!", nullptr},
        {FixedBox::UnsupportedVersion, kLanguageOffsetGerman, "Abbruch der Installation", kInfo,
         kOk,
         "Dieses Ger\xC3\xA4t kann nicht mit der ausgew\xC3\xA4hlten Datei aktualisiert werden. "
         "Bitte pr\xC3\xBC"
         "fen Sie die Firmware-Version im Ger\xC3\xA4t. Sollte sich auf dem "
         "VELT 510 vita eine \xC3\xA4ltere Version als 5.0.0 befinden, ist ein Firmware-Update "
         "mit diesem\nFirmware - Update Assistenten nicht m\xC3\xB6glich.\n",
         nullptr},
        {FixedBox::UnsupportedVersion, kLanguageOffsetFrench, "Interruption de l'installation",
         kInfo, kOk, nullptr, "puis utiliser FW3.19_VELT_520_M_plus.ppu"},
        {FixedBox::PatientData, kLanguageOffsetGerman, "Abbruch der Installation", kInfo, kOk,
         "Das Firmware-Update konnte nicht gestartet werden.\n\nM\xC3\xB6gliche Ursachen:\n - Es "
         "wurde innerhalb von 30 Sekunden keine oder\n   eine falsche Admin-PIN am Ger\xC3\xA4t "
         "eingegeben.\n - Es befinden sich noch Patientendaten im Speicher\n   des "
         "Ger\xC3\xA4tes.\n",
         nullptr},
        {FixedBox::PatientData, kLanguageOffsetFrench, "Interruption de l'installation", kInfo, kOk,
         nullptr, nullptr},
        {FixedBox::Success, kLanguageOffsetEnglish, "Firmware upgrade successful", kInfo, kOk,
         "Congratulations!\n\nThe new firmware is successfully installed to your device.", nullptr},
        {FixedBox::Success, kLanguageOffsetGerman, "Das Update des VELT 510 vita war erfolgreich!",
         kInfo, kOk, nullptr,
         "Punkt 3 \"Status\" zu pr\xC3\xBC"
         "fen."},
        {FixedBox::Success, kLanguageOffsetFrench,
         "Le firmware a \xC3\xA9t\xC3\xA9 mis \xC3\xA0 jour avec succ\xC3\xA8s !", kInfo, kOk,
         "F\xC3\xA9licitations !\n\nLe nouveau firmware est correctement install\xC3\xA9 sur "
         "votre terminal.",
         nullptr},
    };
    // fixed_box takes the offset directly, so here the language comes from the offset and not from
    // the locale.
    for (const FixedCase& c : cases) {
        const MessageBoxRequest box = fixed_box(c.box, c.offset);
        const std::string where =
            "box " + std::to_string(static_cast<int>(c.box)) + " + " + std::to_string(c.offset);
        EXPECT_EQ(box.caption, c.caption) << where;
        EXPECT_EQ(box.icon, c.icon) << where;
        EXPECT_EQ(box.buttons, c.buttons) << where;
        // Every fixed box checked here must be system modal.
        EXPECT_TRUE(box.system_modal) << where;
        // is_utf8 rejects any byte sequence that is not well-formed UTF-8, for example a lone high
        // byte.
        EXPECT_TRUE(is_utf8(box.text)) << where;
        // More than 20 bytes, so a box whose text is not pinned still cannot be empty or cut short
        // unnoticed.
        EXPECT_GT(box.text.size(), 20u) << where;
        if (c.text != nullptr) {
            EXPECT_EQ(box.text, c.text) << where;
        }
        if (c.tail != nullptr) {
            EXPECT_TRUE(ends_with(box.text, c.tail)) << where << ": " << box.text;
        }
    }
}

// For these five boxes the three languages must differ pairwise, so a language that silently shows
// another language's text fails.
TEST(FixedBoxes, EachBoxReadsDifferentlyInEachLanguage) {
    const FixedBox boxes[] = {FixedBox::Welcome, FixedBox::Preparation, FixedBox::Abort,
                              FixedBox::PatientData, FixedBox::Success};
    for (const FixedBox box : boxes) {
        const std::string en = fixed_box(box, kLanguageOffsetEnglish).text;
        const std::string de = fixed_box(box, kLanguageOffsetGerman).text;
        const std::string fr = fixed_box(box, kLanguageOffsetFrench).text;
        EXPECT_NE(en, de) << static_cast<int>(box);
        EXPECT_NE(en, fr) << static_cast<int>(box);
        EXPECT_NE(de, fr) << static_cast<int>(box);
    }
}

// The locale is read each time a box is shown. it_IT is none of the three languages and must give
// the English caption.
TEST(FixedBoxes, LanguageIsChosenWhenTheBoxIsShown) {
    TestHost host;
    {
        ScopedLocale locale("de_DE.UTF-8");
        show_success_box(host);
    }
    {
        ScopedLocale locale("fr_BE.UTF-8");
        show_success_box(host);
    }
    {
        ScopedLocale locale("it_IT.UTF-8");
        show_success_box(host);
    }
    ASSERT_EQ(host.boxes().size(), 3u);
    EXPECT_EQ(host.boxes()[0].caption, "Das Update des VELT 510 vita war erfolgreich!");
    EXPECT_EQ(host.boxes()[1].caption,
              "Le firmware a \xC3\xA9t\xC3\xA9 mis \xC3\xA0 jour avec succ\xC3\xA8s !");
    EXPECT_EQ(host.boxes()[2].caption, "Firmware upgrade successful");
}

// Queued answers are used in order: the first welcome box gets Cancel and the second OK. The
// preparation box has no queued answer, and the test expects OK from it.
TEST(FixedBoxes, WelcomeAnswerReachesTheCaller) {
    ScopedLocale locale("C");
    TestHost host;
    host.answer_next_box(kAnswerCancel);
    host.answer_next_box(kAnswerOk);
    EXPECT_EQ(show_welcome_box(host), kAnswerCancel);
    EXPECT_EQ(show_welcome_box(host), kAnswerOk);
    EXPECT_EQ(show_preparation_box(host), kAnswerOk);
    ASSERT_EQ(host.boxes().size(), 3u);
    EXPECT_EQ(host.boxes()[2].buttons, MessageButtons::Ok);
}

// rfind with position 0 tests that the text begins with the box's caption. The searched string
// must appear in every language.
TEST(FixedBoxes, AbortBoxPointsTheUserToHelp) {
    for (const int offset : kOffsets) {
        const std::string text = fixed_box(FixedBox::Abort, offset).text;
        // Starts with its title and names where to get help and the driver package.
        EXPECT_EQ(text.rfind(fixed_box(FixedBox::Abort, offset).caption, 0), 0u) << offset;
        EXPECT_NE(text.find("VELT 500"), std::string::npos) << offset;
    }
}

}  // namespace
}  // namespace pavo::wizard
