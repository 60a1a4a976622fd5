// The window's controls as plain records, for hosts without a toolkit window (the console
// host and the test host): each control by identifier with its text, states, progress,
// list rows and combo entries, and the list and combo operations with the rules a list
// view and a drop-down list keep for indexes out of range.
//
// Reads of an identifier the model does not hold give the missing control: empty, hidden,
// disabled, nothing selected (-1), no rows, columns or entries. Writes to such an
// identifier follow the model's `UnknownIds` rule.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resources/dialog_templates.h"
#include "ui/dialog_host.h"

namespace pavo::wizard {

struct ListColumn {
    std::string title;
    int width = 0;
};

struct ControlState {
    std::string text;
    bool visible = true;
    bool enabled = true;
    int check_state = kUnchecked;
    int progress_low = 0, progress_high = 100, progress = 0;
    std::optional<FontRequest> font;
    int bitmap = 0;
    // List view
    std::vector<ListColumn> columns;
    std::vector<std::vector<std::string>> rows;
    bool full_row_select = false;
    // List view and combo box: the selected row or entry, -1 for none.
    int selected = -1;
    // Combo box
    std::vector<std::string> items;
};

class ControlModel {
  public:
    enum class UnknownIds {
        // The window has a fixed set of controls: writes to any other identifier are
        // dropped, and adding a row or an entry there fails.
        Ignore,
        // The first write to an identifier creates its control, visible and enabled.
        Create,
    };

    explicit ControlModel(UnknownIds unknown_ids) : unknown_ids_(unknown_ids) {}

    // Holds the controls of `dialog` in their template state (text, visible, enabled).
    void add_template_controls(const res::DialogTemplate& dialog);

    bool holds(int id) const { return controls_.count(id) != 0; }
    // The state of control `id`, or the missing control.
    const ControlState& control(int id) const;
    // The record to change for control `id`. Under UnknownIds::Ignore an identifier the
    // model lacks gets a fresh scratch record that nothing reads back.
    ControlState& write(int id);

    // --- List view ---
    int list_column_count(int id) const;
    // Inserts at `column`, or appends when `column` is out of range; the rows get an empty
    // cell there.
    void list_insert_column(int id, int column, std::string_view title);
    std::string list_column_title(int id, int column) const;
    int list_column_width(int id, int column) const;  // 0 for a column out of range
    void list_set_column_width(int id, int column, int width);
    int list_row_count(int id) const;
    // Inserts a row with `text` in column 0 at `row`, or appends when `row` is out of
    // range; a selected row moves down with the rows below it. Returns the new row's index,
    // or -1 when the control is not held and cannot be created.
    int list_insert_row(int id, int row, std::string_view text);
    // A cell beyond the row's columns widens that row; a row out of range is ignored.
    void list_set_cell(int id, int row, int column, std::string_view text);
    std::string list_cell(int id, int row, int column) const;
    // Deleting the selected row leaves nothing selected; rows below move up with their
    // selection.
    void list_delete_row(int id, int row);
    void list_delete_all(int id);
    int list_selected_row(int id) const;
    // Selects `row`; a row out of range (-1 included) clears the selection.
    void list_select(int id, int row);

    // --- Combo box ---
    void combo_clear(int id);
    // Appends `text`; returns its index, or -1 when the control is not held and cannot be
    // created.
    int combo_add(int id, std::string_view text);
    // Appends the working directory's matching files and subdirectories (see
    // directory_listing.h); returns how many, 0 when the control is not held and cannot be
    // created.
    int combo_add_directory(int id, std::string_view pattern);
    int combo_count(int id) const;
    std::string combo_item(int id, int index) const;  // empty for an index out of range
    int combo_selection(int id) const;
    // Selects entry `index`; an index out of range (-1 included) clears the selection.
    void combo_select(int id, int index);

  private:
    // Whether a write to `id` reaches a control that is read back.
    bool writable(int id) const { return unknown_ids_ == UnknownIds::Create || holds(id); }

    UnknownIds unknown_ids_;
    std::map<int, ControlState> controls_;
    ControlState scratch_;
};

}  // namespace pavo::wizard
