// Every fixed text the wizard can show, character for character, in all three languages:
// strings.tsv, the string table built from it, the texts of the code (boxes, captions, the
// run's fixed messages), and the texts composed from table rows, each against
// expected_texts.tsv.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "language_env.h"
#include "pavo/result_codes.h"
#include "pavo/upgrade_status.h"
#include "resources/string_table.h"
#include "text_file.h"
#include "ui/message_boxes.h"
#include "ui/test_host.h"
#include "ui/texts.h"

namespace pavo::wizard {
namespace {

using texttest::language_index;
using texttest::TextFile;

// The three language offsets every test here walks; language_index turns each into its column in
// strings.tsv and expected_texts.tsv, so a new language has to appear here and in both files.
constexpr int kOffsets[] = {kLanguageOffsetEnglish, kLanguageOffsetGerman, kLanguageOffsetFrench};

// Parses expected_texts.tsv on the first call only, through a function-local static, so every test
// reads the same copy; EXPECTED_TEXTS is a macro naming the file.
const TextFile& expected() {
    static const TextFile file = texttest::read_text_file(EXPECTED_TEXTS);
    return file;
}

// Parsed once and shared in the same way as expected(), from the file named by the STRINGS_TSV
// macro.
const TextFile& strings_tsv() {
    static const TextFile file = texttest::read_text_file(STRINGS_TSV);
    return file;
}

// The expected text `key` in the language of `offset`.
const std::string& want(const std::string& key, int offset) {
    // A missing key adds a non-fatal failure and returns an empty string, so the caller's
    // comparison still runs; the string is static because a reference to a local would dangle once
    // want returns.
    const auto it = expected().find(key);
    if (it == expected().end()) {
        ADD_FAILURE() << "expected_texts.tsv has no " << key;
        static const std::string none;
        return none;
    }
    // Picks this language's column from the row.
    return it->second[language_index(offset)];
}

// Table rows are keyed by their English id written in decimal, so id 152 looks up the key "152".
const std::string& want(int english_id, int offset) {
    return want(std::to_string(english_id), offset);
}

// Only a key made wholly of digits is a string-table row: "152" is one, "box.welcome.text" is not.
// The empty check is needed because find_first_not_of on an empty key also returns npos.
bool is_table_row(const std::string& key) {
    return !key.empty() && key.find_first_not_of("0123456789") == std::string::npos;
}

// Turns a box into the short form the file stores: an information box with OK shown system modal
// reads "information ok system-modal". The array is indexed by the enum's integer value, so its
// order must follow MessageIcon.
std::string form_of(const MessageBoxRequest& box) {
    static const char* const icons[] = {"none", "error", "question", "information"};
    std::string form = icons[static_cast<int>(box.icon)];
    // Any button set other than OkCancel is written as "ok".
    form += box.buttons == MessageButtons::OkCancel ? " ok-cancel" : " ok";
    if (box.system_modal) {
        form += " system-modal";
    }
    return form;
}

TEST(FixedTexts, StringsTsvHoldsTheExpectedTable) {
    std::set<std::string> rows;
    for (const auto& [key, texts] : expected()) {
        if (is_table_row(key)) {
            rows.insert(key);
        }
    }
    // This count, together with the per-id check below, catches a digit row in expected_texts.tsv
    // that lies outside the id range.
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(res::kStringsPerLanguage));
    for (int id = res::kFirstStringId; id <= res::kLastEnglishStringId; ++id) {
        const std::string key = std::to_string(id);
        EXPECT_EQ(rows.count(key), 1u) << "expected_texts.tsv lacks row " << id;
        const auto row = strings_tsv().find(key);
        // ASSERT ends the test at the first missing row, because the comparison below would
        // otherwise dereference end().
        ASSERT_NE(row, strings_tsv().end()) << "strings.tsv lacks row " << id;
        for (const int offset : kOffsets) {
            EXPECT_EQ(row->second[language_index(offset)], want(id, offset))
                << "strings.tsv row " << id << " + " << offset;
        }
    }
    // strings.tsv may hold nothing beyond the rows of the id range.
    EXPECT_EQ(strings_tsv().size(), static_cast<std::size_t>(res::kStringsPerLanguage));
}

// The table the program carries is strings.tsv, row for row at its offsets, and reads as
// expected: every id of every language, the rows the wizard does not use as well.
TEST(FixedTexts, TheProgramsTableIsStringsTsvAtEveryId) {
    for (int id = res::kFirstStringId; id <= res::kLastEnglishStringId; ++id) {
        for (const int offset : kOffsets) {
            const std::string shown(load_text(id, offset));
            // at() throws when strings.tsv lacks the row; that case is reported by
            // StringsTsvHoldsTheExpectedTable. The failure message prints id plus offset, the id
            // under which the program stores that language's text.
            EXPECT_EQ(shown, strings_tsv().at(std::to_string(id))[language_index(offset)])
                << "id " << id + offset;
            EXPECT_EQ(shown, want(id, offset)) << "id " << id + offset;
        }
    }
}

// The texts of the code itself, by the key they have in expected_texts.tsv. Every key of
// that file that is no table row must be one of these, and each must read as the file says.
TEST(FixedTexts, EveryFixedTextOfTheCodeReadsAsExpected) {
    using Text = std::function<std::string(int offset)>;
    // Wraps a text the code keeps the same in every language, so expected_texts.tsv must hold it
    // identically in all three columns. The captured view has to refer to storage that lasts while
    // the map is in use.
    const auto same = [](std::string_view text) -> Text {
        return [text](int) { return std::string(text); };
    };
    // Maps each non-table key of expected_texts.tsv to a function yielding the code's text for an
    // offset. Texts with a number use fixed sample arguments (37, 131072, 64), whose rendering the
    // file must hold.
    std::map<std::string, Text> code = {
        {"hint.continue", same(kHintContinue)},
        {"title.run", same(kRunPageTitle)},
        {"message.failed", same(kRunFailed)},
        {"message.succeeded", same(kRunSucceeded)},
        {"message.not_confirmed", same(kRunNotConfirmed)},
        {"progress.download_zero", same(kDownloadZero)},
        {"progress.upload_zero", same(kUploadZero)},
        {"progress.manifestation_done", same(kManifestationDone)},
        {"progress.download_37", [](int) { return download_progress_text(37); }},
        {"progress.upload_131072", [](int) { return upload_progress_text(131072); }},
        {"progress.manifestation_64", [](int) { return manifestation_progress_text(64); }},
        {"caption.application", same(kApplicationTitle)},
        {"caption.choose_package", same(kChoosePackageCaption)},
        {"caption.dialog", [](int offset) { return std::string(dialog_caption(offset)); }},
        {"about.menu", same(kAboutMenuEntry)},
        {"about.caption", same(kAboutCaption)},
        {"about.text", same(kAboutText)},
    };
    // Each fixed box adds three keys, "box.<name>.caption", ".form" and ".text", for example
    // "box.welcome.caption".
    const std::pair<const char*, FixedBox> boxes[] = {
        {"welcome", FixedBox::Welcome},
        {"preparation", FixedBox::Preparation},
        {"abort", FixedBox::Abort},
        {"product_mismatch", FixedBox::ProductMismatch},
        {"unsupported_version", FixedBox::UnsupportedVersion},
        {"patient_data", FixedBox::PatientData},
        {"success", FixedBox::Success},
        {"catalog_version", FixedBox::CatalogVersion},
        {"firmware_format", FixedBox::FirmwareFormat},
    };
    for (const auto& [name, box] : boxes) {
        const std::string key = std::string("box.") + name;
        code[key + ".caption"] = [box](int offset) { return fixed_box(box, offset).caption; };
        code[key + ".form"] = [box](int offset) { return form_of(fixed_box(box, offset)); };
        // The abort box names the service settings of the build; the file has the text of a
        // build without them.
        if (box != FixedBox::Abort || (std::string(PAVO_SERVICE_HOTLINE).empty() &&
                                       std::string(PAVO_SERVICE_WEBSITE).empty())) {
            // The abort text is compared only for a build with both service macros empty;
            // otherwise box.abort.text gets no entry here and is exempted in the reverse check
            // below.
            code[key + ".text"] = [box](int offset) { return fixed_box(box, offset).text; };
        }
    }
    // The literal "{path}" is passed where the path belongs, so the file holds the text with that
    // placeholder in the path's place.
    code["box.backup_exists.caption"] = [](int offset) {
        return backup_exists_box(offset, "{path}").caption;
    };
    code["box.backup_exists.text"] = [](int offset) {
        return backup_exists_box(offset, "{path}").text;
    };
    code["box.backup_exists.form"] = [](int offset) {
        return form_of(backup_exists_box(offset, "{path}"));
    };

    // Records each key that was checked, so the loop further down can find keys of the file that
    // no code text covers.
    std::set<std::string> compared;
    for (const auto& [key, text] : code) {
        for (const int offset : kOffsets) {
            EXPECT_EQ(text(offset), want(key, offset)) << key << " + " << offset;
        }
        compared.insert(key);
    }
    // The reverse direction. rfind with position 0 is a prefix test, so every "box.close_refused."
    // key is skipped, as is box.abort.text, which may not have been compared above.
    for (const auto& [key, texts] : expected()) {
        // The box refusing to close is the dialog's own; the dialog's tests compare it.
        if (!is_table_row(key) && key.rfind("box.close_refused.", 0) != 0 &&
            key != "box.abort.text") {
            EXPECT_EQ(compared.count(key), 1u) << key << " is compared with nothing";
        }
    }
}

// The boxes as they are shown: each in the PC's language of the moment, whatever the
// dialog's language, with its form.
TEST(FixedTexts, FixedBoxesShownInThePcLanguage) {
    // Regional locale names, each paired with the offset of the column the shown box must match.
    const std::pair<const char*, int> languages[] = {
        {"en_US.UTF-8", kLanguageOffsetEnglish},
        {"de_DE.UTF-8", kLanguageOffsetGerman},
        {"fr_FR.UTF-8", kLanguageOffsetFrench},
    };
    // These functions take only the host and no offset, so a box's language can come only from the
    // environment at the moment it is shown.
    const std::pair<const char*, std::function<int(DialogHost&)>> shown[] = {
        {"welcome", show_welcome_box},
        {"preparation", show_preparation_box},
        {"product_mismatch", show_product_mismatch_box},
        {"unsupported_version", show_unsupported_version_box},
        {"patient_data", show_patient_data_box},
        {"success", show_success_box},
    };
    for (const auto& [locale, offset] : languages) {
        // Sets LC_ALL for this language's pass and restores it when the iteration ends; this only
        // holds while the test process runs no other thread.
        ScopedLocale pc(locale);
        for (const auto& [name, show] : shown) {
            // A fresh host for each box, so boxes()[0] is the box just shown.
            TestHost host;
            show(host);
            ASSERT_EQ(host.boxes().size(), 1u) << name;
            const MessageBoxRequest& box = host.boxes()[0];
            const std::string key = std::string("box.") + name;
            EXPECT_EQ(box.caption, want(key + ".caption", offset)) << key << " " << locale;
            EXPECT_EQ(box.text, want(key + ".text", offset)) << key << " " << locale;
            EXPECT_EQ(form_of(box), want(key + ".form", offset)) << key << " " << locale;
        }
    }
}

// What the boxes of the string table show, and the texts composed from its rows, in the
// dialog's language.
TEST(FixedTexts, TableBoxesAndComposedTexts) {
    for (const int offset : kOffsets) {
        SCOPED_TRACE(offset);
        // Status code c shows table row 102 + c (code 20 gives row 122) in the dialog's language,
        // with the application title as caption.
        for (int code = 0; code <= 27; ++code) {
            TestHost host;
            ShowStatusText(host, offset, code);
            ASSERT_EQ(host.boxes().size(), 1u);
            EXPECT_EQ(host.boxes()[0].text, want(102 + code, offset)) << code;
            EXPECT_EQ(host.boxes()[0].caption, want("caption.application", offset)) << code;
        }
        // Each start failure is paired with its row; 1006 stands for codes that name no failure
        // and fall back to row 151.
        const std::pair<std::uint32_t, int> results[] = {
            {UPG_E_HOST, 152},
            {UPG_E_MEMORY, 153},
            {UPG_E_NO_DEVICE, 154},
            {UPG_E_VENDOR_ID, 155},
            {UPG_E_CONNECT, 143},
            {UPG_E_DESCRIPTOR, 144},
            {UPG_E_NO_DOWNLOAD, 145},
            {UPG_E_NO_UPLOAD, 146},
            {UPG_E_REMOVED, 147},
            {UPG_E_FILE_CRC, 150},
            {1006, 151},
        };
        for (const auto& [result, id] : results) {
            TestHost host;
            ShowResultText(host, offset, result, false);
            ASSERT_EQ(host.boxes().size(), 1u);
            EXPECT_EQ(host.boxes()[0].text, want(id, offset)) << std::hex << result;
        }
        // One host collects all three boxes in call order. Loader mode with the DFU flag gives row
        // 137 and without it row 148; the package prompt gives row 160 under its own caption.
        TestHost host;
        ShowResultText(host, offset, UPG_E_LOADER_MODE, true);
        ShowResultText(host, offset, UPG_E_LOADER_MODE, false);
        show_text(host, offset, text::kChooseDownloadFile, MessageButtons::OkCancel,
                  kChoosePackageCaption);
        ASSERT_EQ(host.boxes().size(), 3u);
        EXPECT_EQ(host.boxes()[0].text, want(137, offset));
        EXPECT_EQ(host.boxes()[1].text, want(148, offset));
        EXPECT_EQ(host.boxes()[2].text, want(160, offset));
        EXPECT_EQ(host.boxes()[2].caption, want("caption.choose_package", offset));

        // Row 184 is the base prompt. The adjust-display and wrong-PIN prompts put row 185 or 186
        // in front of it.
        EXPECT_EQ(pin_prompt_text(offset, 0), want(184, offset));
        EXPECT_EQ(pin_prompt_text(offset, PIN_ADJUST_DISPLAY),
                  want(185, offset) + want(184, offset));
        EXPECT_EQ(pin_prompt_text(offset, PIN_WRONG), want(186, offset) + want(184, offset));
        // For part 2 of 3, row 187 is followed by " 2/3 \n", then row 189, a newline and the
        // continue hint.
        EXPECT_EQ(part_done_message(offset, 2, 3), want(187, offset) + " 2/3 \n" +
                                                       want(189, offset) + "\n" +
                                                       want("hint.continue", offset));
    }
}

}  // namespace
}  // namespace pavo::wizard
