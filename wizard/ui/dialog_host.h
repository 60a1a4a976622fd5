// The window as the wizard's dialog logic sees it. CPavoUpgradeDlg never touches a toolkit:
// it sets texts and states of controls by their identifiers (resources/resource_ids.h),
// works the list view and the combo boxes, asks message boxes and file dialogs for the
// user's answer, starts and stops timers by id and shows the wait cursor - all through
// this interface. The Qt window, the console host and the test host implement it.
//
// Rules every host keeps:
// - Texts are UTF-8. A '&' in a button or check-box text marks the mnemonic.
// - Changes the dialog makes through this interface are never reported back as
//   notifications (selection changes, clicks); only the user's own actions are.
// - Everything is called on the user-interface thread; calls return at once except
//   message_box, the file dialogs and show_about_box, which are modal and return the
//   user's answer. Timer and device events may arrive while one of those is open.
// - Events reach the dialog through the host's own wiring (the dialog's OnTimer,
//   OnDeviceChange and control handlers); this interface is the other direction only.
// - The window never closes by itself: the title-bar close and Escape reach the dialog as
//   Cancel, and the window closes only when the dialog calls end_dialog (so that the
//   dialog can refuse while a download runs).
// - An identifier the window does not have is ignored by setters and reads as empty,
//   hidden, disabled or -1.
#pragma once

#include <string>
#include <string_view>

#include "resources/resource_ids.h"

namespace pavo::wizard {

enum class MessageIcon { None, Error, Question, Information };
enum class MessageButtons { Ok, OkCancel };

// The answers a message box returns: the identifier of the button pressed. Closing a box
// without a button counts as Cancel where the box has one, as OK otherwise.
inline constexpr int kAnswerOk = res::kIdOk;
inline constexpr int kAnswerCancel = res::kIdCancel;

struct MessageBoxRequest {
    std::string text;
    std::string caption;
    MessageIcon icon = MessageIcon::Error;
    MessageButtons buttons = MessageButtons::Ok;
    bool system_modal = false;  // stays in front of every window until answered
};

struct FileDialogRequest {
    std::string default_extension;  // without the dot: "ppu"
    std::string initial_name;       // "*.ppu"
    // Filter in the classic form "Label |pattern|Label |pattern||".
    std::string filter;
    bool must_exist = false;        // open dialog: only an existing file may be chosen
    std::string initial_directory;  // empty: the working directory
};

// The font of a static text (the main message uses its own).
struct FontRequest {
    std::string face;
    int height = 0;  // in logical units, as the PC's font height
    bool bold = false;
};

// Check-box states.
inline constexpr int kUnchecked = 0;
inline constexpr int kChecked = 1;
inline constexpr int kIndeterminate = 2;

class DialogHost {
  public:
    virtual ~DialogHost() = default;

    // --- The window ---
    virtual void set_caption(std::string_view text) = 0;
    // Adds an entry to the window's system menu (or whatever the desktop offers in its
    // place); false when the window has none. Choosing it reaches the dialog as that
    // system command.
    virtual bool add_system_menu_entry(int command, std::string_view text) = 0;
    virtual void show_about_box(std::string_view caption, std::string_view text) = 0;
    // Closes the dialog; `result` is kIdOk or kIdCancel.
    virtual void end_dialog(int result) = 0;

    // --- Any control ---
    virtual void set_text(int id, std::string_view text) = 0;
    virtual std::string text(int id) const = 0;
    virtual void show(int id, bool visible) = 0;
    virtual bool is_visible(int id) const = 0;
    virtual void enable(int id, bool enabled) = 0;
    virtual bool is_enabled(int id) const = 0;
    virtual void set_focus(int id) = 0;
    virtual void set_font(int id, const FontRequest& font) = 0;
    // Puts bitmap `bitmap_id` into picture control `id`.
    virtual void set_bitmap(int id, int bitmap_id) = 0;

    // --- Check box ---
    virtual int check_state(int id) const = 0;  // kUnchecked, kChecked or kIndeterminate
    virtual void set_check_state(int id, int state) = 0;

    // --- Progress bar ---
    virtual void set_progress_range(int id, int low, int high) = 0;
    virtual void set_progress(int id, int position) = 0;
    virtual int progress(int id) const = 0;

    // --- List view (report style) ---
    virtual int list_column_count(int id) const = 0;
    virtual void list_insert_column(int id, int column, std::string_view title) = 0;
    // Makes the column as wide as its title needs.
    virtual void list_fit_column_to_title(int id, int column) = 0;
    virtual int list_column_width(int id, int column) const = 0;
    virtual void list_set_column_width(int id, int column, int width) = 0;
    virtual void list_set_full_row_select(int id, bool on) = 0;
    virtual int list_row_count(int id) const = 0;
    // Inserts a row at `row` with `text` in column 0; returns its index or -1.
    virtual int list_insert_row(int id, int row, std::string_view text) = 0;
    virtual void list_set_cell(int id, int row, int column, std::string_view text) = 0;
    virtual std::string list_cell(int id, int row, int column) const = 0;
    virtual void list_delete_row(int id, int row) = 0;
    virtual void list_delete_all(int id) = 0;
    virtual int list_selected_row(int id) const = 0;  // -1: none
    // Selects `row` (-1: clears the selection).
    virtual void list_select(int id, int row) = 0;

    // --- Combo box (drop-down list) ---
    virtual void combo_clear(int id) = 0;
    virtual int combo_add(int id, std::string_view text) = 0;  // index of the new entry
    // Adds the names in the working directory that match `pattern` (a wildcard such as
    // "*.PPU", letter case ignored) and the subdirectories as "[name]", the way the PC's
    // directory listing fills a combo box; returns the number of entries added.
    virtual int combo_add_directory(int id, std::string_view pattern) = 0;
    virtual int combo_count(int id) const = 0;
    virtual std::string combo_item(int id, int index) const = 0;
    virtual int combo_selection(int id) const = 0;  // -1: none
    virtual void combo_select(int id, int index) = 0;

    // --- Modal questions ---
    // Shows the box and returns kAnswerOk or kAnswerCancel.
    virtual int message_box(const MessageBoxRequest& request) = 0;
    // Return true with the chosen full path, or false when the user cancelled. Neither
    // changes the working directory; the dialog does that itself where it wants to.
    virtual bool open_file_dialog(const FileDialogRequest& request, std::string& path) = 0;
    virtual bool save_file_dialog(const FileDialogRequest& request, std::string& path) = 0;

    // --- Time and cursor ---
    // Starts (or restarts) timer `timer_id`, which then reaches the dialog every
    // `period_ms` until it is killed.
    virtual void set_timer(int timer_id, int period_ms) = 0;
    virtual void kill_timer(int timer_id) = 0;
    // The wait cursor, counted: it shows until every begin has had its end.
    virtual void begin_wait_cursor() = 0;
    virtual void end_wait_cursor() = 0;

    // --- Device notifications ---
    // Registers the window for the arrival and removal notices of one device-interface
    // class (kSmartCardReaderClass, kUsbDeviceClass); the host hands each notice to the
    // dialog on the user-interface thread, unchanged. Returns a registration number (not
    // 0), or 0 when the PC refused.
    virtual int register_device_notifications(std::string_view interface_class) = 0;
    virtual void unregister_device_notifications(int registration) = 0;
};

}  // namespace pavo::wizard
