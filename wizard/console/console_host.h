// The wizard without a window: a DialogHost that keeps the controls' state in memory (a
// ControlModel) and tells the user on a text stream what the window would show - page titles,
// information lines, main messages, message boxes and the progress. It needs no display, so the
// wizard runs over SSH and in CI.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pavo/device_notice.h"
#include "pavo/platform/handles.h"
#include "ui/control_model.h"
#include "ui/dialog_host.h"

namespace pavo::wizard {

class CPavoUpgradeDlg;

class ConsoleHost : public DialogHost {
  public:
    struct Options {
        bool answer_yes = false;  // OK to every question box (the start-up boxes)
        bool terminal = false;    // draw a progress bar in place; plain lines otherwise
    };

    ConsoleHost(std::ostream& out, Options options);
    ~ConsoleHost() override;

    // What the file dialogs answer: the user's choice, made ahead (nullopt: Cancel).
    void set_open_answer(std::optional<std::string> path) { open_answer_ = std::move(path); }
    void set_save_answer(std::optional<std::string> path) { save_answer_ = std::move(path); }

    // Runs timers and device notices into `dialog` until it has ended, `stop` returns true
    // (checked after each event), or `limit` has passed. False when the limit ended it.
    template <typename Stop>
    bool run(CPavoUpgradeDlg& dialog, Stop stop, std::chrono::milliseconds limit);
    // One event (the earliest due timer, or a notice), waiting at most until `deadline`;
    // false when nothing happened.
    bool dispatch_one(CPavoUpgradeDlg& dialog, std::chrono::steady_clock::time_point deadline);

    // The last message box's text; empty when none was shown.
    const std::string& last_box_text() const { return last_box_; }
    int box_count() const { return box_count_; }
    // What the user does with the mouse, without notifications (the caller calls the
    // dialog's handler, as the window would).
    void user_select_row(int id, int row) { list_select(id, row); }
    void user_set_check(int id, int check) { model_.write(id).check_state = check; }
    bool ended() const { return ended_; }
    bool timer_running(int timer_id) const { return timers_.count(timer_id) != 0; }
    void finish_progress_line();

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
    void set_focus(int) override {}
    void set_font(int, const FontRequest&) override {}
    void set_bitmap(int, int) override {}
    int check_state(int id) const override;
    void set_check_state(int id, int state) override;
    void set_progress_range(int id, int low, int high) override;
    void set_progress(int id, int position) override;
    int progress(int id) const override;
    int list_column_count(int id) const override;
    void list_insert_column(int id, int column, std::string_view title) override;
    void list_fit_column_to_title(int, int) override {}
    int list_column_width(int, int) const override { return 0; }
    void list_set_column_width(int, int, int) override {}
    void list_set_full_row_select(int, bool) override {}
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
    void begin_wait_cursor() override {}
    void end_wait_cursor() override {}
    int register_device_notifications(std::string_view interface_class) override;
    void unregister_device_notifications(int registration) override;

    // Bound to the platform layer's notices; queues a copy for the user-interface thread.
    void queue_notice(std::uint32_t event, const PavoDeviceBroadcastHeader* data);

  private:
    struct Timer {
        int period_ms = 0;
        std::chrono::steady_clock::time_point due;
    };
    struct Notice {
        std::uint32_t event = 0;
        std::vector<std::uint8_t> bytes;
    };

    void say(const std::string& line);
    // A text that may hold line breaks: its first line after the title, the others each on a
    // line of its own, indented under it.
    void say_text(const std::string& title, std::string_view text);
    void report_text(int id, const std::string& text);
    void draw_progress(bool label_changed);

    std::ostream& out_;
    Options options_;
    // Any identifier the dialog writes becomes a control: the console shows what it is told.
    ControlModel model_{ControlModel::UnknownIds::Create};
    std::map<int, Timer> timers_;
    std::optional<std::string> open_answer_;
    std::optional<std::string> save_answer_;
    std::string last_box_;
    int box_count_ = 0;
    bool ended_ = false;
    bool progress_line_open_ = false;
    bool animating_ = false;  // the dialog's animation timer is being dispatched
    std::string progress_label_;
    int last_plain_step_ = -1;
    std::string last_plain_kind_;

    std::mutex notice_mutex_;
    std::condition_variable notice_ready_;
    std::deque<Notice> notices_;
    std::map<int, platform::UniqueHandle> registrations_;
    int next_registration_ = 1;
};

template <typename Stop>
bool ConsoleHost::run(CPavoUpgradeDlg& dialog, Stop stop, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ended_ && !stop()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        // Wake up now and then even with no timer due: a refused start changes the dialog
        // without any event the console would otherwise wait for.
        dispatch_one(dialog, std::min(end, std::chrono::steady_clock::now() +
                                               std::chrono::milliseconds(50)));
    }
    return true;
}

}  // namespace pavo::wizard
