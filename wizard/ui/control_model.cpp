/*
 * Keeps each control's state in a map keyed by identifier. Reads go through control(), falling
 * back to one shared hidden, disabled record; writes go through write(), which gives the map entry
 * or, for an identifier that may not be created, a scratch copy the next such write overwrites.
 * List and combo operations clamp bad indexes and keep the one `selected` field, shared by rows
 * and entries, on the same item as items come and go.
 */
#include "ui/control_model.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <system_error>

#include "ui/directory_listing.h"
#include "ui/file_path.h"

namespace pavo::wizard {

namespace {

// Tests the sign before the cast, so a negative index is rejected rather than turned into a huge
// unsigned value.
bool in_range(int index, std::size_t size) {
    return index >= 0 && static_cast<std::size_t>(index) < size;
}

std::size_t at(int index) {
    return static_cast<std::size_t>(index);
}

}  // namespace

// Only text, visible and enabled are copied; geometry, kind and centring stay in the template. The
// fresh record replaces any earlier state of that identifier, rows and entries included.
void ControlModel::add_template_controls(const res::DialogTemplate& dialog) {
    for (const res::ControlTemplate& entry : dialog.controls) {
        ControlState control;
        control.text = entry.text;
        control.visible = entry.visible;
        control.enabled = entry.enabled;
        controls_[entry.id] = std::move(control);
    }
}

const ControlState& ControlModel::control(int id) const {
    // Built once: empty text, hidden, disabled, selection -1 and no rows, columns or entries;
    // every unknown identifier reads this one record.
    static const ControlState missing = [] {
        ControlState control;
        control.visible = false;
        control.enabled = false;
        return control;
    }();
    const auto it = controls_.find(id);
    return it == controls_.end() ? missing : it->second;
}

ControlState& ControlModel::write(int id) {
    if (writable(id)) {
        return controls_[id];
    }
    // An unheld identifier under Ignore reads as the missing record, so scratch_ starts hidden and
    // disabled; each call resets it, so no write there is seen again.
    scratch_ = control(id);
    return scratch_;
}

int ControlModel::list_column_count(int id) const {
    return static_cast<int>(control(id).columns.size());
}

void ControlModel::list_insert_column(int id, int column, std::string_view title) {
    ControlState& control = write(id);
    // An out-of-range column appends: with two columns, column 5 or -1 becomes column 2.
    if (column < 0 || at(column) > control.columns.size()) {
        column = static_cast<int>(control.columns.size());
    }
    control.columns.insert(control.columns.begin() + column, ListColumn{std::string(title), 0});
    for (auto& row : control.rows) {
        // Rows shorter than `column` are left alone; list_cell already reads their missing cells
        // as empty.
        if (at(column) <= row.size()) {
            row.insert(row.begin() + column, std::string());
        }
    }
}

std::string ControlModel::list_column_title(int id, int column) const {
    const ControlState& control = this->control(id);
    return in_range(column, control.columns.size()) ? control.columns[at(column)].title
                                                    : std::string();
}

int ControlModel::list_column_width(int id, int column) const {
    const ControlState& control = this->control(id);
    return in_range(column, control.columns.size()) ? control.columns[at(column)].width : 0;
}

void ControlModel::list_set_column_width(int id, int column, int width) {
    ControlState& control = write(id);
    if (in_range(column, control.columns.size())) {
        control.columns[at(column)].width = width;
    }
}

int ControlModel::list_row_count(int id) const {
    return static_cast<int>(control(id).rows.size());
}

int ControlModel::list_insert_row(int id, int row, std::string_view text) {
    // Checked before write() so an unknown identifier under Ignore reports -1 instead of an index
    // into scratch_.
    if (!writable(id)) {
        return -1;
    }
    ControlState& control = write(id);
    if (row < 0 || at(row) > control.rows.size()) {
        row = static_cast<int>(control.rows.size());
    }
    std::vector<std::string> cells(std::max<std::size_t>(control.columns.size(), 1));
    cells[0] = text;
    control.rows.insert(control.rows.begin() + row, std::move(cells));
    // Example: with three rows and row 1 selected, inserting at 0 moves the selection to 2;
    // appending at 3 leaves it at 1, and -1 never satisfies the test.
    if (control.selected >= row) {
        ++control.selected;
    }
    return row;
}

void ControlModel::list_set_cell(int id, int row, int column, std::string_view text) {
    ControlState& control = write(id);
    if (!in_range(row, control.rows.size()) || column < 0) {
        return;
    }
    auto& cells = control.rows[at(row)];
    // Widens only this row: a row of one cell written at column 3 grows to four, with cells 1 and
    // 2 empty.
    if (at(column) >= cells.size()) {
        cells.resize(at(column) + 1);
    }
    cells[at(column)] = text;
}

std::string ControlModel::list_cell(int id, int row, int column) const {
    const ControlState& control = this->control(id);
    if (!in_range(row, control.rows.size())) {
        return {};
    }
    const auto& cells = control.rows[at(row)];
    return in_range(column, cells.size()) ? cells[at(column)] : std::string();
}

void ControlModel::list_delete_row(int id, int row) {
    ControlState& control = write(id);
    if (!in_range(row, control.rows.size())) {
        return;
    }
    control.rows.erase(control.rows.begin() + row);
    // With row 4 selected, deleting row 2 makes the selection 3.
    if (control.selected == row) {
        control.selected = -1;
    } else if (control.selected > row) {
        --control.selected;
    }
}

void ControlModel::list_delete_all(int id) {
    ControlState& control = write(id);
    control.rows.clear();
    control.selected = -1;
}

int ControlModel::list_selected_row(int id) const {
    return control(id).selected;
}

void ControlModel::list_select(int id, int row) {
    ControlState& control = write(id);
    // Validated against rows, while combo_select validates the same field against entries.
    control.selected = in_range(row, control.rows.size()) ? row : -1;
}

void ControlModel::combo_clear(int id) {
    ControlState& control = write(id);
    control.items.clear();
    control.selected = -1;
}

int ControlModel::combo_add(int id, std::string_view text) {
    if (!writable(id)) {
        return -1;
    }
    ControlState& control = write(id);
    control.items.emplace_back(text);
    return static_cast<int>(control.items.size()) - 1;
}

int ControlModel::combo_add_directory(int id, std::string_view pattern) {
    if (!writable(id)) {
        return 0;
    }
    std::error_code error;
    // When the working directory cannot be read, the listing falls back to "."; the selection is
    // left as it was.
    const std::string here = path_text(std::filesystem::current_path(error));
    const std::vector<std::string> names = list_directory(error ? "." : here, pattern);
    ControlState& control = write(id);
    control.items.insert(control.items.end(), names.begin(), names.end());
    return static_cast<int>(names.size());
}

int ControlModel::combo_count(int id) const {
    return static_cast<int>(control(id).items.size());
}

std::string ControlModel::combo_item(int id, int index) const {
    const ControlState& control = this->control(id);
    return in_range(index, control.items.size()) ? control.items[at(index)] : std::string();
}

int ControlModel::combo_selection(int id) const {
    return control(id).selected;
}

void ControlModel::combo_select(int id, int index) {
    ControlState& control = write(id);
    control.selected = in_range(index, control.items.size()) ? index : -1;
}

}  // namespace pavo::wizard
