// A window without a screen for the wizard's tests. It keeps the state of every control
// (starting from the wizard template's state), records every call in order, answers
// message boxes and file dialogs from a script, and lets a test fire the timers that the
// dialog has started.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pavo/device_notice.h"
#include "ui/control_model.h"
#include "ui/dialog_host.h"

namespace pavo::wizard {

class TestHost : public DialogHost {
  public:
    using Control = ControlState;

    // The window as the wizard template (90) describes it.
    TestHost();

    // --- What the dialog did ---
    // Every call, one line each, for example "set_text 1015 Please wait!"; line breaks in
    // texts are written as "\n".
    const std::vector<std::string>& calls() const { return calls_; }
    void clear_calls() { calls_.clear(); }
    // Every message box shown, in order.
    const std::vector<MessageBoxRequest>& boxes() const { return boxes_; }
    // The state of control `id`; a control the template lacks reads as an empty, hidden one.
    const Control& control(int id) const { return model_.control(id); }
    const std::string& caption() const { return caption_; }
    const std::vector<std::pair<int, std::string>>& system_menu() const { return system_menu_; }
    std::optional<int> end_result() const { return end_result_; }
    int wait_cursor_depth() const { return wait_depth_; }
    int focus() const { return focus_; }
    const std::vector<FileDialogRequest>& file_dialogs() const { return file_dialogs_; }
    bool timer_running(int timer_id) const { return timers_.count(timer_id) != 0; }
    int timer_period(int timer_id) const;

    // --- What the user does ---
    // Answers for the next message boxes, in order; each box uses up one. A box with no
    // answer queued gets `box_handler`'s answer when one is set, otherwise OK. A box with
    // OK only always answers OK: the user has nothing else to press.
    void answer_next_box(int answer) { box_answers_.push_back(answer); }
    std::function<int(const MessageBoxRequest&)> box_handler;
    // Answers for the next file dialogs: a path, or nullopt for Cancel. Unscripted: Cancel.
    void answer_next_file_dialog(std::optional<std::string> path) {
        file_answers_.push_back(std::move(path));
    }
    // Runs `on_timer` for a running timer; false (and nothing runs) when it is not running.
    bool fire_timer(int timer_id);
    std::function<void(int)> on_timer;
    // Hands a device notice to `on_device_change` when the dialog has registered for its
    // interface class (any registration for notices that are not device-interface
    // notices); false when nobody is registered.
    bool deliver_device_notice(std::uint32_t event, const PavoDeviceBroadcastHeader* header);
    std::function<void(std::uint32_t, const PavoDeviceBroadcastHeader*)> on_device_change;
    // The interface classes registered now, in registration order.
    std::vector<std::string> registered_classes() const;
    // User actions on controls; they change the state only, and the test calls the
    // dialog's handler itself, as the window would.
    void user_select_row(int list_id, int row) { model_.write(list_id).selected = row; }
    void user_select_combo(int combo_id, int index) { model_.write(combo_id).selected = index; }
    void user_set_check(int id, int check) { model_.write(id).check_state = check; }

    // --- DialogHost ---
    void set_caption(std::string_view text) override;
    bool add_system_menu_entry(int command, std::string_view text) override;
    void show_about_box(std::string_view caption, std::string_view text) override;
    void end_dialog(int result) override;
    void set_text(int id, std::string_view text) override;
    std::string text(int id) const override;
    void show(int id, bool visible) override;
    bool is_visible(int id) const override;
    void enable(int id, bool enabled) override;
    bool is_enabled(int id) const override;
    void set_focus(int id) override;
    void set_font(int id, const FontRequest& font) override;
    void set_bitmap(int id, int bitmap_id) override;
    int check_state(int id) const override;
    void set_check_state(int id, int check) override;
    void set_progress_range(int id, int low, int high) override;
    void set_progress(int id, int position) override;
    int progress(int id) const override;
    int list_column_count(int id) const override;
    void list_insert_column(int id, int column, std::string_view title) override;
    void list_fit_column_to_title(int id, int column) override;
    int list_column_width(int id, int column) const override;
    void list_set_column_width(int id, int column, int width) override;
    void list_set_full_row_select(int id, bool on) override;
    int list_row_count(int id) const override;
    int list_insert_row(int id, int row, std::string_view text) override;
    void list_set_cell(int id, int row, int column, std::string_view text) override;
    std::string list_cell(int id, int row, int column) const override;
    void list_delete_row(int id, int row) override;
    void list_delete_all(int id) override;
    int list_selected_row(int id) const override;
    void list_select(int id, int row) override;
    void combo_clear(int id) override;
    int combo_add(int id, std::string_view text) override;
    int combo_add_directory(int id, std::string_view pattern) override;
    int combo_count(int id) const override;
    std::string combo_item(int id, int index) const override;
    int combo_selection(int id) const override;
    void combo_select(int id, int index) override;
    int message_box(const MessageBoxRequest& request) override;
    bool open_file_dialog(const FileDialogRequest& request, std::string& path) override;
    bool save_file_dialog(const FileDialogRequest& request, std::string& path) override;
    void set_timer(int timer_id, int period_ms) override;
    void kill_timer(int timer_id) override;
    void begin_wait_cursor() override;
    void end_wait_cursor() override;
    int register_device_notifications(std::string_view interface_class) override;
    void unregister_device_notifications(int registration) override;

  private:
    void record(std::string line);
    bool file_dialog(const char* kind, const FileDialogRequest& request, std::string& path);

    ControlModel model_{ControlModel::UnknownIds::Ignore};
    std::vector<std::string> calls_;
    std::vector<MessageBoxRequest> boxes_;
    std::deque<int> box_answers_;
    std::vector<FileDialogRequest> file_dialogs_;
    std::deque<std::optional<std::string>> file_answers_;
    std::map<int, int> timers_;
    std::string caption_;
    std::vector<std::pair<int, std::string>> system_menu_;
    std::optional<int> end_result_;
    int wait_depth_ = 0;
    int focus_ = 0;
    std::map<int, std::string> registrations_;
    int next_registration_ = 1;
};

}  // namespace pavo::wizard
