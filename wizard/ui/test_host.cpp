/*
 * Each DialogHost call that changes something appends one line to calls_ and then updates the
 * ControlModel seeded from the wizard template. Queries read that model and record nothing.
 * Message boxes and file dialogs take their answers from queues that tests fill in advance. Timers
 * are an id-to-period map, and a test runs them through fire_timer. Device notification
 * registrations map increasing numbers to interface classes, and deliver_device_notice uses them
 * to decide whether on_device_change hears of a notice.
 */
#include "ui/test_host.h"

#include <strings.h>
#include <cstring>

#include "resources/dialog_templates.h"

namespace pavo::wizard {

namespace {

// Calls are logged on one line each, so line breaks inside texts are written out.
std::string escaped(std::string_view text) {
    // Only LF is rewritten, so "a\nb" is logged as a, backslash, n, b. CR and backslashes pass
    // through unchanged.
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string number(int value) {
    return std::to_string(value);
}

const char* icon_name(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::None:
            return "none";
        case MessageIcon::Error:
            return "error";
        case MessageIcon::Question:
            return "question";
        case MessageIcon::Information:
            return "information";
    }
    // Reached only for a value outside the four named icons.
    return "?";
}

// Width a title needs at the dialog font, about six units per character plus margins:
// enough for tests that compare widths, which is all the test host needs.
int title_width(std::string_view title) {
    // For example, "Device" has six characters, giving 6 * 6 + 12 = 48.
    return 6 * static_cast<int>(title.size()) + 12;
}

}  // namespace

TestHost::TestHost() {
    // The template also supplies the caption, so caption() reads the template's caption until
    // set_caption is called.
    model_.add_template_controls(res::wizard_dialog_template());
    caption_ = res::wizard_dialog_template().caption;
}

int TestHost::timer_period(int timer_id) const {
    const auto it = timers_.find(timer_id);
    // An id with no running timer reads as 0, the same as a running timer started with period 0.
    return it == timers_.end() ? 0 : it->second;
}

void TestHost::record(std::string line) {
    calls_.push_back(std::move(line));
}

bool TestHost::fire_timer(int timer_id) {
    // Firing does not stop the timer; only kill_timer removes it. The result is true even when no
    // on_timer is set.
    if (!timer_running(timer_id)) {
        return false;
    }
    if (on_timer) {
        on_timer(timer_id);
    }
    return true;
}

void TestHost::set_caption(std::string_view text) {
    record("set_caption " + escaped(text));
    caption_ = text;
}

bool TestHost::add_system_menu_entry(int command, std::string_view text) {
    // This always succeeds, and repeated commands are kept as separate entries.
    record("add_system_menu_entry " + number(command) + " " + escaped(text));
    system_menu_.emplace_back(command, std::string(text));
    return true;
}

void TestHost::show_about_box(std::string_view caption, std::string_view text) {
    // The box is only logged, and no state changes.
    record("show_about_box " + escaped(caption) + " | " + escaped(text));
}

void TestHost::end_dialog(int result) {
    record("end_dialog " + number(result));
    // The dialog is not closed. A later end_dialog overwrites the stored result, and calls made
    // after it are still logged.
    end_result_ = result;
}

void TestHost::set_text(int id, std::string_view text) {
    record("set_text " + number(id) + " " + escaped(text));
    model_.write(id).text = text;
}

std::string TestHost::text(int id) const {
    return control(id).text;
}

void TestHost::show(int id, bool visible) {
    record(std::string(visible ? "show " : "hide ") + number(id));
    model_.write(id).visible = visible;
}

bool TestHost::is_visible(int id) const {
    return control(id).visible;
}

void TestHost::enable(int id, bool enabled) {
    record(std::string(enabled ? "enable " : "disable ") + number(id));
    model_.write(id).enabled = enabled;
}

bool TestHost::is_enabled(int id) const {
    return control(id).enabled;
}

void TestHost::set_focus(int id) {
    // The call is logged for any id, but focus_ moves only to an id the model holds.
    record("set_focus " + number(id));
    if (model_.holds(id)) {
        focus_ = id;
    }
}

void TestHost::set_font(int id, const FontRequest& font) {
    record("set_font " + number(id) + " " + font.face + " " + number(font.height) +
           (font.bold ? " bold" : ""));
    model_.write(id).font = font;
}

void TestHost::set_bitmap(int id, int bitmap_id) {
    record("set_bitmap " + number(id) + " " + number(bitmap_id));
    model_.write(id).bitmap = bitmap_id;
}

int TestHost::check_state(int id) const {
    return control(id).check_state;
}

void TestHost::set_check_state(int id, int check) {
    record("set_check_state " + number(id) + " " + number(check));
    model_.write(id).check_state = check;
}

void TestHost::set_progress_range(int id, int low, int high) {
    record("set_progress_range " + number(id) + " " + number(low) + " " + number(high));
    Control& control = model_.write(id);
    control.progress_low = low;
    // Both bounds are stored as given, with no check that low is below high.
    control.progress_high = high;
}

void TestHost::set_progress(int id, int position) {
    record("set_progress " + number(id) + " " + number(position));
    model_.write(id).progress = position;
}

int TestHost::progress(int id) const {
    return control(id).progress;
}

int TestHost::list_column_count(int id) const {
    return model_.list_column_count(id);
}

void TestHost::list_insert_column(int id, int column, std::string_view title) {
    record("list_insert_column " + number(id) + " " + number(column) + " " + escaped(title));
    model_.list_insert_column(id, column, title);
}

void TestHost::list_fit_column_to_title(int id, int column) {
    record("list_fit_column_to_title " + number(id) + " " + number(column));
    // The width comes from the title stored in the model, through title_width.
    model_.list_set_column_width(id, column, title_width(model_.list_column_title(id, column)));
}

int TestHost::list_column_width(int id, int column) const {
    return model_.list_column_width(id, column);
}

void TestHost::list_set_column_width(int id, int column, int width) {
    record("list_set_column_width " + number(id) + " " + number(column) + " " + number(width));
    model_.list_set_column_width(id, column, width);
}

void TestHost::list_set_full_row_select(int id, bool on) {
    record("list_set_full_row_select " + number(id) + (on ? " on" : " off"));
    model_.write(id).full_row_select = on;
}

int TestHost::list_row_count(int id) const {
    return model_.list_row_count(id);
}

int TestHost::list_insert_row(int id, int row, std::string_view text) {
    record("list_insert_row " + number(id) + " " + number(row) + " " + escaped(text));
    return model_.list_insert_row(id, row, text);
}

void TestHost::list_set_cell(int id, int row, int column, std::string_view text) {
    record("list_set_cell " + number(id) + " " + number(row) + " " + number(column) + " " +
           escaped(text));
    model_.list_set_cell(id, row, column, text);
}

std::string TestHost::list_cell(int id, int row, int column) const {
    return model_.list_cell(id, row, column);
}

void TestHost::list_delete_row(int id, int row) {
    record("list_delete_row " + number(id) + " " + number(row));
    model_.list_delete_row(id, row);
}

void TestHost::list_delete_all(int id) {
    record("list_delete_all " + number(id));
    model_.list_delete_all(id);
}

int TestHost::list_selected_row(int id) const {
    return model_.list_selected_row(id);
}

void TestHost::list_select(int id, int row) {
    record("list_select " + number(id) + " " + number(row));
    model_.list_select(id, row);
}

void TestHost::combo_clear(int id) {
    record("combo_clear " + number(id));
    model_.combo_clear(id);
}

int TestHost::combo_add(int id, std::string_view text) {
    record("combo_add " + number(id) + " " + escaped(text));
    return model_.combo_add(id, text);
}

int TestHost::combo_add_directory(int id, std::string_view pattern) {
    record("combo_add_directory " + number(id) + " " + escaped(pattern));
    return model_.combo_add_directory(id, pattern);
}

int TestHost::combo_count(int id) const {
    return model_.combo_count(id);
}

std::string TestHost::combo_item(int id, int index) const {
    return model_.combo_item(id, index);
}

int TestHost::combo_selection(int id) const {
    return model_.combo_selection(id);
}

void TestHost::combo_select(int id, int index) {
    record("combo_select " + number(id) + " " + number(index));
    model_.combo_select(id, index);
}

int TestHost::message_box(const MessageBoxRequest& request) {
    // The box is stored before it is answered, so boxes() already contains it when box_handler
    // runs. A queued answer wins over the handler, and the handler wins over the default of OK.
    boxes_.push_back(request);
    int answer = kAnswerOk;
    if (!box_answers_.empty()) {
        answer = box_answers_.front();
        box_answers_.pop_front();
    } else if (box_handler) {
        answer = box_handler(request);
    }
    // A box with OK only cannot say Cancel, whatever the script wanted.
    if (request.buttons == MessageButtons::Ok) {
        answer = kAnswerOk;
    }
    // The log line is written after the override and shows the answer actually returned.
    record(std::string("message_box [") + icon_name(request.icon) + "] " +
           escaped(request.caption) + " | " + escaped(request.text) + " -> " + number(answer));
    return answer;
}

bool TestHost::file_dialog(const char* kind, const FileDialogRequest& request, std::string& path) {
    file_dialogs_.push_back(request);
    // An empty queue and a queued nullopt both act as Cancel, and on Cancel `path` is left
    // untouched.
    std::optional<std::string> answer;
    if (!file_answers_.empty()) {
        answer = file_answers_.front();
        file_answers_.pop_front();
    }
    record(std::string(kind) + " " + escaped(request.filter) + " -> " +
           (answer ? escaped(*answer) : std::string("(cancelled)")));
    if (!answer) {
        return false;
    }
    path = *answer;
    return true;
}

bool TestHost::open_file_dialog(const FileDialogRequest& request, std::string& path) {
    return file_dialog("open_file_dialog", request, path);
}

bool TestHost::save_file_dialog(const FileDialogRequest& request, std::string& path) {
    return file_dialog("save_file_dialog", request, path);
}

void TestHost::set_timer(int timer_id, int period_ms) {
    record("set_timer " + number(timer_id) + " " + number(period_ms));
    // Setting a timer id again replaces its period.
    timers_[timer_id] = period_ms;
}

void TestHost::kill_timer(int timer_id) {
    record("kill_timer " + number(timer_id));
    // Killing a timer that is not running is logged and changes nothing.
    timers_.erase(timer_id);
}

void TestHost::begin_wait_cursor() {
    record("begin_wait_cursor");
    ++wait_depth_;
}

void TestHost::end_wait_cursor() {
    record("end_wait_cursor");
    // An unbalanced end is still logged, but the depth never goes below zero.
    if (wait_depth_ > 0) {
        --wait_depth_;
    }
}

int TestHost::register_device_notifications(std::string_view interface_class) {
    record("register_device_notifications " + escaped(interface_class));
    // Numbers start at 1 and only grow, so 0 is never returned and no number is reused.
    const int registration = next_registration_++;
    registrations_[registration] = interface_class;
    return registration;
}

void TestHost::unregister_device_notifications(int registration) {
    record("unregister_device_notifications " + number(registration));
    // An unknown number is only logged.
    registrations_.erase(registration);
}

std::vector<std::string> TestHost::registered_classes() const {
    std::vector<std::string> classes;
    // The map is ordered by registration number, and numbers grow with each registration, so this
    // order is registration order.
    for (const auto& entry : registrations_) {
        classes.push_back(entry.second);
    }
    return classes;
}

bool TestHost::deliver_device_notice(std::uint32_t event, const PavoDeviceBroadcastHeader* header) {
    bool wanted = false;
    // A null header, a different device type, or a size too small for an interface notice makes
    // the notice wanted by any registration. With no registrations at all it is never wanted.
    const bool interface_notice = header != nullptr &&
                                  header->device_type == PAVO_DBT_DEVTYP_DEVICEINTERFACE &&
                                  header->size >= sizeof(PavoDeviceInterfaceNotice);
    for (const auto& entry : registrations_) {
        if (!interface_notice) {
            wanted = true;
            break;
        }
        const auto* notice = reinterpret_cast<const PavoDeviceInterfaceNotice*>(header);
        // strnlen keeps the scan inside the field even when it lacks a terminator. The lengths
        // must be equal and the text must match ignoring case, so "ABC" matches a registered "abc"
        // but "ABCD" does not.
        const std::size_t length = strnlen(notice->class_guid, sizeof notice->class_guid);
        if (length == entry.second.size() &&
            strncasecmp(notice->class_guid, entry.second.c_str(), length) == 0) {
            wanted = true;
            break;
        }
    }
    if (!wanted) {
        return false;
    }
    // A wanted notice returns true even when no on_device_change is set.
    if (on_device_change) {
        on_device_change(event, header);
    }
    return true;
}

}  // namespace pavo::wizard
