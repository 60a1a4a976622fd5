// The wizard's window with Qt Widgets: the controls of the wizard template at their
// identifiers, places and sizes, the about box, modal boxes and file dialogs, timers by id,
// the wait cursor and device notices from the platform layer, handed over on the UI thread.
//
// The dialog logic drives the window through DialogHost; the user's actions come back
// through `events`, which whoever owns the host wires to the dialog's handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QSize>

#include "pavo/device_notice.h"
#include "pavo/platform/handles.h"
#include "resources/dialog_templates.h"
#include "ui/dialog_host.h"

class QDialog;
class QFont;
class QTimer;
class QWidget;

namespace pavo::wizard::qt {

// Dialog units of a font, as the PC converts them: a horizontal unit is a quarter of the
// font's average character width, a vertical unit an eighth of its character height.
struct DialogUnits {
    int base_x = 0;  // average character width in pixels
    int base_y = 0;  // character height in pixels

    static DialogUnits of_font(const QFont& font);
    QRect to_pixels(int x, int y, int width, int height) const;
};

// What the user did, for the dialog logic. Changes the dialog makes itself are not reported.
struct HostEvents {
    // Push buttons and the check box; Cancel also for the title-bar close and Escape.
    std::function<void(int id)> clicked;
    // A combo box entry chosen by the user.
    std::function<void(int id)> selection_changed;
    // A list row lost (`selected` false) or gained (`selected` true) the selection.
    std::function<void(int id, int row, bool selected)> list_item_changed;
    std::function<void(int timer_id)> timer;
    // A device notice, on the UI thread; the record is valid during the call only.
    std::function<void(std::uint32_t event, const PavoDeviceBroadcastHeader* header)> device_change;
    // An entry added with add_system_menu_entry was chosen.
    std::function<void(int command)> system_command;
};

// The template font: "MS Sans Serif" 8 where the system has it, a plain sans-serif of the
// same size otherwise.
QFont template_font(const res::DialogTemplate& dialog);

class QtDialogHost final : public DialogHost {
  public:
    QtDialogHost();
    ~QtDialogHost() override;
    QtDialogHost(const QtDialogHost&) = delete;
    QtDialogHost& operator=(const QtDialogHost&) = delete;

    HostEvents events;

    // The window and its controls, for the program and for tests.
    QDialog& window() const;
    QWidget* control(int id) const;
    const DialogUnits& units() const { return units_; }
    // Shows the window modally until end_dialog; returns its result at once when the dialog
    // already ended (for example when the user declined a start-up box).
    int exec();
    bool ended() const { return ended_; }
    int result() const { return result_; }
    // The about box as show_about_box builds it, for the window and for screenshots.
    std::unique_ptr<QDialog> make_about_box(std::string_view caption, std::string_view text) const;
    // The names of the system menu entries, in order (for tests and the screenshots).
    std::vector<std::string> system_menu_entries() const;
    int wait_cursor_depth() const { return wait_depth_; }
    bool timer_running(int timer_id) const;
    int timer_period(int timer_id) const;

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
    void set_check_state(int id, int state) override;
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
    class Window;
    struct Registration {
        QtDialogHost* host = nullptr;
        int number = 0;
        platform::UniqueHandle handle;
    };

    static void notice_from_platform(void* context, std::uint32_t event,
                                     const PavoDeviceBroadcastHeader* header);
    void deliver_notice(int registration, std::uint32_t event,
                        const std::vector<std::uint32_t>& record);
    void build_controls();
    void list_selection_changed(int id);
    bool file_dialog(bool save, const FileDialogRequest& request, std::string& path);

    std::unique_ptr<Window> window_;
    std::map<int, QWidget*> controls_;
    std::map<int, int> list_selection_;  // list id -> row selected as last reported
    std::map<int, std::unique_ptr<QTimer>> timers_;
    std::map<int, std::unique_ptr<Registration>> registrations_;
    int next_registration_ = 1;
    DialogUnits units_;
    int quiet_ = 0;  // > 0 while the dialog itself changes controls
    int wait_depth_ = 0;
    bool ended_ = false;
    int result_ = res::kIdCancel;
};

}  // namespace pavo::wizard::qt
