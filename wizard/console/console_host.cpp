/*
 * Implements DialogHost on a text stream. Every control's state lives in model_, and only some
 * changes become lines: page titles, main messages, information lines, progress, the chosen backup
 * file and message boxes. Device notices arrive from the platform layer through notice_callback
 * and queue_notice into a mutex-guarded deque; dispatch_one, on the dialog's thread, takes either
 * the next notice or the earliest due timer and calls the dialog's OnDeviceChange or OnTimer. say
 * first closes any in-place progress line, so the bar and ordinary lines never share a line. File
 * dialogs answer with preset paths, and question boxes answer from --yes or standard input.
 */
#include "console/console_host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "pavo/platform/notifications.h"
#include "printable_text.h"
#include "resources/dialog_templates.h"
#include "ui/pavo_upgrade_dlg.h"

namespace pavo::wizard {

namespace {

// A plain function for the platform layer; `context` is the ConsoleHost passed at registration.
void notice_callback(void* context, std::uint32_t event, const PavoDeviceBroadcastHeader* data) {
    static_cast<ConsoleHost*>(context)->queue_notice(event, data);
}

// Labels of the information block, as the window shows them beside the lines.
const char* info_label(int id) {
    switch (id) {
        case res::kProductInfo:
            return "Terminal";
        case res::kSerialNumber:
            return "Serial number";
        case res::kFirmwareBefore:
            return "Firmware before";
        case res::kFileName:
            return "Download file";
        case res::kPackageVersion:
            return "Firmware in file";
        case res::kFirmwareAfter:
            return "Firmware after";
        case res::kPartCounter:
            return "Part";
        default:
            // Ids outside the information block get nullptr, so report_text prints nothing for
            // them.
            return nullptr;
    }
}

// One line for a text that must stay on one (the progress line): its line breaks become " / ".
std::string one_line(std::string_view text) {
    std::string line;
    bool gap = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            gap = true;
            continue;
        }
        // A run of breaks gives one separator, and breaks before any text give none:
        // "\nDownload\r\n\n42%" becomes "Download / 42%".
        if (gap && !line.empty()) {
            line += " / ";
        }
        gap = false;
        line += c;
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

// The lines of a text, without trailing blanks; empty lines between them are left out, as
// the console gives no paragraphs.
std::vector<std::string> text_lines(std::string_view text) {
    // Example: "A\r\n\nB " gives {"A", "B"}; the empty pieces between \r, \n and \n are dropped.
    std::vector<std::string> lines;
    std::string line;
    const auto keep = [&] {
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
        line.clear();
    };
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            keep();
        } else {
            line += c;
        }
    }
    keep();
    return lines;
}

}  // namespace

ConsoleHost::ConsoleHost(std::ostream& out, Options options) : out_(out), options_(options) {
    // The template's hidden and disabled controls; everything else starts visible and
    // enabled. No template texts: the console tells only what the dialog sets.
    for (const res::ControlTemplate& entry : res::wizard_dialog_template().controls) {
        // Only non-default states are written; model_ creates any other control the first time the
        // dialog writes it.
        if (!entry.visible || !entry.enabled) {
            ControlState& control = model_.write(entry.id);
            control.visible = entry.visible;
            control.enabled = entry.enabled;
        }
    }
}

ConsoleHost::~ConsoleHost() {
    registrations_.clear();  // no callback runs after this
}

// Ends the in-place bar with a newline so the next text starts on a fresh line.
void ConsoleHost::finish_progress_line() {
    if (progress_line_open_) {
        out_ << '\n';
        progress_line_open_ = false;
    }
}

void ConsoleHost::say_text(const std::string& title, std::string_view text) {
    const std::vector<std::string> lines = text_lines(text);
    // An empty text still prints its title, trimmed: say_text("== ", "") prints "==".
    if (lines.empty()) {
        std::string bare = title;
        while (!bare.empty() && bare.back() == ' ') {
            bare.pop_back();
        }
        say(bare);
        return;
    }
    say(title + lines.front());
    for (std::size_t i = 1; i < lines.size(); ++i) {
        say("  " + lines[i]);  // under the title line, a text of its own lines
    }
}

void ConsoleHost::say(const std::string& line) {
    finish_progress_line();
    // Lines carry texts of the package and the terminal: no control character of theirs
    // reaches the user's terminal.
    out_ << PrintableText(line) << '\n';
    // Flushed line by line so the output appears at once even when it goes to a pipe or log.
    out_.flush();
}

void ConsoleHost::set_caption(std::string_view text) {
    say("=== " + std::string(text) + " ===");
}

bool ConsoleHost::add_system_menu_entry(int, std::string_view) {
    return false;  // no window menu on a console
}

void ConsoleHost::show_about_box(std::string_view caption, std::string_view text) {
    say_text("[" + std::string(caption) + "] ", text);
}

void ConsoleHost::end_dialog(int) {
    // Only recorded; run checks it before taking the next event.
    ended_ = true;
}

void ConsoleHost::report_text(int id, const std::string& text) {
    const ControlState& control = model_.control(id);
    switch (id) {
        case res::kPageTitle:
            if (!text.empty()) {
                // A blank line sets each new page apart.
                say("");
                say_text("== ", text);
            }
            break;
        case res::kMainMessage:
            // The window types its "installing" message out letter by letter; on a console
            // every frame would be a line of its own. The progress line shows the work.
            if (!text.empty() && control.visible && text != " " && !animating_) {
                say_text("> ", text);
            }
            break;
        case res::kHint:
            // The hint line tells which window button to press: nothing to press here.
            break;
        case res::kDownloadText:
        case res::kUploadText:
            if (!text.empty()) {
                // The label changes the bar (or adds a plain line) at once.
                progress_label_ = one_line(text);
                draw_progress(true);
            }
            break;
        default:
            // Information lines show one value each (a member name, a product text): a line
            // break in one is shown escaped rather than folded away.
            if (const char* label = info_label(id); label != nullptr && !text.empty()) {
                say("  " + std::string(label) + ": " + one_line(PrintableText(text)));
            }
            break;
    }
}

void ConsoleHost::set_text(int id, std::string_view text) {
    ControlState& control = model_.write(id);
    // Setting the same text again prints nothing, so a dialog that repeats a text is reported
    // once.
    if (control.text == text) {
        return;
    }
    control.text = std::string(text);
    report_text(id, control.text);
}

std::string ConsoleHost::text(int id) const {
    return model_.control(id).text;
}

void ConsoleHost::show(int id, bool visible) {
    ControlState& control = model_.write(id);
    // Only a hidden-to-visible change counts; showing an already visible control reports nothing.
    const bool appeared = visible && !control.visible;
    control.visible = visible;
    // A message or hint that becomes visible is news even when its text is old.
    if (appeared && (id == res::kMainMessage || id == res::kHint)) {
        report_text(id, control.text);
    }
}

bool ConsoleHost::is_visible(int id) const {
    return model_.control(id).visible;
}

void ConsoleHost::enable(int id, bool enabled) {
    model_.write(id).enabled = enabled;
}

bool ConsoleHost::is_enabled(int id) const {
    return model_.control(id).enabled;
}

int ConsoleHost::check_state(int id) const {
    return model_.control(id).check_state;
}

void ConsoleHost::set_check_state(int id, int check) {
    model_.write(id).check_state = check;
}

void ConsoleHost::set_progress_range(int id, int low, int high) {
    ControlState& control = model_.write(id);
    control.progress_low = low;
    control.progress_high = high;
}

void ConsoleHost::set_progress(int id, int position) {
    ControlState& control = model_.write(id);
    // An unchanged position does not redraw the bar.
    if (control.progress == position) {
        return;
    }
    control.progress = position;
    if (id == res::kProgressBar) {
        draw_progress(false);
    }
}

int ConsoleHost::progress(int id) const {
    return model_.control(id).progress;
}

void ConsoleHost::draw_progress(bool label_changed) {
    const int position = model_.control(res::kProgressBar).progress;
    if (options_.terminal) {
        constexpr int kWidth = 30;
        // Example: position 45 gives 45 * 30 / 100 = 13 '#' and 17 spaces; clamping keeps values
        // below 0 or above 100 inside the bar. The trailing "\x1b[K" erases what a longer earlier
        // line left.
        const int filled = std::clamp(position, 0, 100) * kWidth / 100;
        out_ << "\r  [" << std::string(static_cast<std::size_t>(filled), '#')
             << std::string(static_cast<std::size_t>(kWidth - filled), ' ') << "] "
             << PrintableText(progress_label_) << "\x1b[K";
        out_.flush();
        progress_line_open_ = true;
        return;
    }
    // Plain lines follow the label only, in steps of ten percent (or of 16 KiB for a
    // backup's byte count), so that a log stays short; 100 always shows.
    if (!label_changed) {
        return;
    }
    // Example: "Download: 45%" gives kind "Download", value 45, step 4; "Backup: 40000 bytes"
    // gives step 40000 / 16384 = 2. A label with no colon is its own kind with value 0.
    const std::size_t colon = progress_label_.find(':');
    const std::string kind = progress_label_.substr(0, colon);
    long value = 0;
    if (colon != std::string::npos) {
        value = std::strtol(progress_label_.c_str() + colon + 1, nullptr, 10);
    }
    const bool bytes = progress_label_.find("byte") != std::string::npos;
    const int step = static_cast<int>(bytes ? value / 16384 : value / 10);
    // set_text already drops a repeated label, so a second "...: 100" line appears only after the
    // label changed in between.
    if (step == last_plain_step_ && kind == last_plain_kind_ && value != 100) {
        return;
    }
    last_plain_step_ = step;
    last_plain_kind_ = kind;
    say("  " + progress_label_);
}

int ConsoleHost::list_column_count(int id) const {
    return model_.list_column_count(id);
}

void ConsoleHost::list_insert_column(int id, int column, std::string_view title) {
    model_.list_insert_column(id, column, title);
}

int ConsoleHost::list_row_count(int id) const {
    return model_.list_row_count(id);
}

int ConsoleHost::list_insert_row(int id, int row, std::string_view text) {
    return model_.list_insert_row(id, row, text);
}

void ConsoleHost::list_set_cell(int id, int row, int column, std::string_view text) {
    model_.list_set_cell(id, row, column, text);
}

std::string ConsoleHost::list_cell(int id, int row, int column) const {
    return model_.list_cell(id, row, column);
}

void ConsoleHost::list_delete_row(int id, int row) {
    model_.list_delete_row(id, row);
}

void ConsoleHost::list_delete_all(int id) {
    model_.list_delete_all(id);
}

int ConsoleHost::list_selected_row(int id) const {
    return model_.list_selected_row(id);
}

void ConsoleHost::list_select(int id, int row) {
    model_.list_select(id, row);
}

void ConsoleHost::combo_clear(int id) {
    model_.combo_clear(id);
}

int ConsoleHost::combo_add(int id, std::string_view text) {
    return model_.combo_add(id, text);
}

int ConsoleHost::combo_add_directory(int id, std::string_view pattern) {
    return model_.combo_add_directory(id, pattern);
}

int ConsoleHost::combo_count(int id) const {
    return model_.combo_count(id);
}

std::string ConsoleHost::combo_item(int id, int index) const {
    return model_.combo_item(id, index);
}

int ConsoleHost::combo_selection(int id) const {
    return model_.combo_selection(id);
}

void ConsoleHost::combo_select(int id, int index) {
    model_.combo_select(id, index);
    // The backup page shows which file the backup goes to, with its full path.
    if (id == res::kBackupCombo && index >= 0) {
        // The combo's item text is printed as it stands, giving the full path.
        say("  Backup file: " + model_.combo_item(id, index));
    }
}

int ConsoleHost::message_box(const MessageBoxRequest& request) {
    // Kept for callers of last_box_text and box_count.
    last_box_ = request.text;
    ++box_count_;
    const char* kind = request.icon == MessageIcon::Error         ? "Error"
                       : request.icon == MessageIcon::Question    ? "Question"
                       : request.icon == MessageIcon::Information ? "Note"
                                                                  : "Message";
    say("");
    say_text("[" + std::string(kind) + ": " + request.caption + "] ", request.text);
    // A box with only OK needs no answer.
    if (request.buttons == MessageButtons::Ok) {
        say("  -> OK");
        return kAnswerOk;
    }
    if (options_.answer_yes) {
        say("  -> OK (--yes)");
        return kAnswerOk;
    }
    // Without --yes the user answers on the terminal; no answer at all is Cancel.
    out_ << "  OK or Cancel? [o/c] ";
    out_.flush();
    std::string answer;
    // End of input or a read error on standard input counts as Cancel.
    if (!std::getline(std::cin, answer)) {
        say("-> Cancel (no answer)");
        return kAnswerCancel;
    }
    // Only a line starting with o, O, y or Y is OK; an empty line or anything else is Cancel.
    const bool ok = !answer.empty() &&
                    (answer[0] == 'o' || answer[0] == 'O' || answer[0] == 'y' || answer[0] == 'Y');
    return ok ? kAnswerOk : kAnswerCancel;
}

bool ConsoleHost::open_file_dialog(const FileDialogRequest&, std::string& path) {
    // A nullopt answer is reported as Cancel.
    if (!open_answer_) {
        return false;
    }
    path = *open_answer_;
    return true;
}

bool ConsoleHost::save_file_dialog(const FileDialogRequest&, std::string& path) {
    if (!save_answer_) {
        return false;
    }
    path = *save_answer_;
    return true;
}

void ConsoleHost::set_timer(int timer_id, int period_ms) {
    // Setting an existing timer again restarts its period from now; the first tick comes one
    // period later.
    timers_[timer_id] =
        Timer{period_ms, std::chrono::steady_clock::now() + std::chrono::milliseconds(period_ms)};
}

void ConsoleHost::kill_timer(int timer_id) {
    timers_.erase(timer_id);
}

int ConsoleHost::register_device_notifications(std::string_view interface_class) {
    platform::Handle handle = platform::kNoHandle;
    // A nonzero result is a failure, reported as 0; numbers start at 1, so 0 never names a
    // registration.
    if (platform::register_device_notifications(interface_class, &notice_callback, this, handle) !=
        0) {
        return 0;
    }
    const int number = next_registration_++;
    // Erasing the entry drops its handle, as the destructor does for all of them.
    registrations_.emplace(number, platform::UniqueHandle(handle));
    return number;
}

void ConsoleHost::unregister_device_notifications(int registration) {
    registrations_.erase(registration);
}

void ConsoleHost::queue_notice(std::uint32_t event, const PavoDeviceBroadcastHeader* data) {
    Notice notice;
    notice.event = event;
    if (data != nullptr) {
        // The copy holds at least the header and at most one full notice record, whatever size the
        // header claims: a claimed 10000 bytes copies sizeof(PavoDeviceInterfaceNotice).
        const std::size_t size = std::min<std::size_t>(
            std::max<std::size_t>(data->size, sizeof(PavoDeviceBroadcastHeader)),
            sizeof(PavoDeviceInterfaceNotice));
        notice.bytes.assign(reinterpret_cast<const std::uint8_t*>(data),
                            reinterpret_cast<const std::uint8_t*>(data) + size);
        // The copy's header never claims more than the copy holds.
        const auto kept = static_cast<std::uint32_t>(size);
        std::memcpy(notice.bytes.data(), &kept, sizeof kept);
    }
    {
        std::lock_guard<std::mutex> lock(notice_mutex_);
        notices_.push_back(std::move(notice));
    }
    // Notified after the lock is released, so the woken thread can take the mutex at once.
    notice_ready_.notify_one();
}

bool ConsoleHost::dispatch_one(CPavoUpgradeDlg& dialog,
                               std::chrono::steady_clock::time_point deadline) {
    // The earliest timer due before the deadline wins; on equal due times the lowest id wins,
    // because the comparison is strict and the map is ordered.
    auto wake = deadline;
    int due_timer = 0;
    for (const auto& [id, timer] : timers_) {
        if (timer.due < wake) {
            wake = timer.due;
            due_timer = id;
        }
    }
    std::optional<Notice> notice;
    {
        std::unique_lock<std::mutex> lock(notice_mutex_);
        // The predicate covers notices queued before the wait and spurious wakeups; a notice is
        // taken ahead of a due timer.
        notice_ready_.wait_until(lock, wake, [this] { return !notices_.empty(); });
        if (!notices_.empty()) {
            notice = std::move(notices_.front());
            notices_.pop_front();
        }
    }
    if (notice) {
        PavoDeviceInterfaceNotice record{};
        // record starts zeroed, so a shorter copy leaves the rest zero; an empty copy passes
        // nullptr instead.
        std::memcpy(&record, notice->bytes.data(), std::min(notice->bytes.size(), sizeof record));
        dialog.OnDeviceChange(notice->event, notice->bytes.empty() ? nullptr : &record.header);
        return true;
    }
    // No timer falls due before the deadline, and no notice came.
    if (due_timer == 0) {
        return false;
    }
    auto it = timers_.find(due_timer);
    // Fires only if the timer still exists and is really due.
    if (it == timers_.end() || std::chrono::steady_clock::now() < it->second.due) {
        return false;
    }
    // The next tick counts from now, not from the old due time, so a late dispatch shifts later
    // ticks instead of firing extra ones to catch up.
    it->second.due =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(it->second.period_ms);
    // Set only while the animation timer's handler runs, so the main-message frames it types are
    // not printed.
    animating_ = due_timer == TIMER_ANIMATION;
    dialog.OnTimer(due_timer);
    animating_ = false;
    return true;
}

}  // namespace pavo::wizard
