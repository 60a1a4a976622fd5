/*
 * Turns a language identifier into an offset into the shared string table, and builds the wizard's
 * display strings from table rows and formatted numbers. Callers get an offset once, from
 * language_offset_for or system_language_offset, and pass it to load_text and the composing
 * functions, which add it to an English id. An id outside the table gives an empty view, so a
 * composed message just loses that piece.
 */
#include "ui/texts.h"

#include <cstdio>

#include "pavo/platform/language.h"
#include "pavo/upgrade_status.h"
#include "resources/string_table.h"

namespace pavo::wizard {

namespace {

constexpr std::uint16_t kPrimaryGerman = 7;
constexpr std::uint16_t kPrimaryFrench = 12;

// Sixteen bytes hold any 32-bit int, e.g. "-2147483648" plus its terminator.
std::string format_int(const char* prefix, int value, const char* suffix) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", value);
    std::string text(prefix);
    text += number;
    text += suffix;
    return text;
}

}  // namespace

int language_offset_for(std::uint16_t language_id) {
    // Only the primary part picks the offset, so every regional variant of German or French shares
    // one offset.
    switch (platform::primary_language(language_id)) {
        case kPrimaryGerman:
            return kLanguageOffsetGerman;
        case kPrimaryFrench:
            return kLanguageOffsetFrench;
        default:
            return kLanguageOffsetEnglish;
    }
}

int system_language_offset() {
    return language_offset_for(platform::system_default_language());
}

std::string_view load_text(int english_id, int language_offset) {
    // Example: English id 184 with the French offset 196 is string id 380, then shifted by the
    // table's first id.
    const int index = english_id + language_offset - res::kFirstStringId;
    if (index < 0 || index >= res::kStringTableSize) {
        return {};
    }
    return res::kStringTable[index];
}

std::string_view dialog_caption(int language_offset) {
    // Keys on the offset, not the language id, so any unknown offset gets the English caption.
    switch (language_offset) {
        case kLanguageOffsetGerman:
            return "VELT 510 vita Firmware-Update Assistent";
        case kLanguageOffsetFrench:
            return "Assistant de mise à jour configuration pour lecteurs de carte VELT eHealth";
        default:
            return "VELT 510 vita Firmware-Update Wizard";
    }
}

std::string download_progress_text(int percent) {
    return format_int("Download: ", percent, " %");
}

std::string upload_progress_text(int bytes) {
    return format_int("Upload: ", bytes, " byte");
}

std::string manifestation_progress_text(int percent) {
    return format_int("Manifestation: ", percent, " %");
}

std::string pin_prompt_text(int language_offset, int notice) {
    std::string message;
    // Any other notice adds no leading text, leaving only the prompt.
    if (notice == PIN_ADJUST_DISPLAY) {
        message = load_text(text::kPinAdjustDisplay, language_offset);
    } else if (notice == PIN_WRONG) {
        message = load_text(text::kPinWrong, language_offset);
    }
    message += load_text(text::kPinPrompt, language_offset);
    return message;
}

std::string part_done_message(int language_offset, int part, int parts) {
    char counter[32];
    // Part 2 of 3 gives " 2/3 \n", between the part text and the success text.
    std::snprintf(counter, sizeof counter, " %d/%d \n", part, parts);
    std::string message(load_text(text::kPart, language_offset));
    message += counter;
    message += load_text(text::kWasSuccessful, language_offset);
    message += '\n';
    message += kHintContinue;
    return message;
}

}  // namespace pavo::wizard
