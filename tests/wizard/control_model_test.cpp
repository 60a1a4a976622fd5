// The in-memory controls of the console and test hosts: the index rules a list view and a
// drop-down list keep, and what becomes of an identifier the window lacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/control_model.h"

namespace pavo::wizard {
namespace {

// Tests of ControlModel's index rules for list views and drop-down lists and of how it treats
// identifiers it does not hold. Each test writes through the model's list, combo or write calls
// and checks what the read calls then return. The fixture's model uses the Create rule, so kList
// and kCombo exist as soon as they are first written and need no setup. The last test runs both
// rules side by side on kUnknown, which is read before any write.
constexpr int kList = 1000;
constexpr int kCombo = 1001;
constexpr int kUnknown = 4242;

// Collects column 0 of every kList row in row order, so a test can compare the whole row order
// after inserts in a single check.
std::vector<std::string> column0(const ControlModel& model) {
    std::vector<std::string> names;
    for (int row = 0; row < model.list_row_count(kList); ++row) {
        names.push_back(model.list_cell(kList, row, 0));
    }
    return names;
}

class ControlModelTest : public ::testing::Test {
  protected:
    ControlModel model{ControlModel::UnknownIds::Create};
};

TEST_F(ControlModelTest, RowsOutOfRangeAreAppendedAndTheSelectionFollowsItsRow) {
    EXPECT_EQ(model.list_insert_row(kList, 0, "b"), 0);
    EXPECT_EQ(model.list_insert_row(kList, 7, "c"), 1);   // beyond the end
    // Any out-of-range index appends, so "d" lands at 2, after "b" and "c".
    EXPECT_EQ(model.list_insert_row(kList, -1, "d"), 2);  // negative: appended, not first
    model.list_select(kList, 0);
    // Inserting at 0 pushes every row down by one, and the selection on row 0 moves to row 1 with
    // it.
    EXPECT_EQ(model.list_insert_row(kList, 0, "a"), 0);
    EXPECT_EQ(column0(model), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(model.list_selected_row(kList), 1);  // still "b"

    model.list_delete_row(kList, 4);  // out of range: nothing happens
    model.list_delete_row(kList, -1);
    EXPECT_EQ(model.list_row_count(kList), 4);
    EXPECT_EQ(model.list_selected_row(kList), 1);
}

TEST_F(ControlModelTest, CellsOutOfRangeAreIgnoredOrWidenTheRow) {
    model.list_insert_column(kList, 0, "Device");
    ASSERT_EQ(model.list_insert_row(kList, 0, "1"), 0);
    // The row grows to three cells, and the skipped column 1 reads as an empty string.
    model.list_set_cell(kList, 0, 2, "VV510D0000004711");  // beyond the one column
    model.list_set_cell(kList, 1, 1, "no such row");
    model.list_set_cell(kList, 0, -1, "no such column");
    EXPECT_EQ(model.list_row_count(kList), 1);
    EXPECT_EQ(model.list_cell(kList, 0, 2), "VV510D0000004711");
    EXPECT_EQ(model.list_cell(kList, 0, 1), "");
    EXPECT_EQ(model.list_cell(kList, 0, 0), "1");
    // Reads past the row's end or past the last row give an empty string instead of failing.
    EXPECT_EQ(model.list_cell(kList, 0, 3), "");
    EXPECT_EQ(model.list_cell(kList, 1, 0), "");
}

TEST_F(ControlModelTest, ComboIndexesOutOfRangeClearTheSelection) {
    EXPECT_EQ(model.combo_add(kCombo, "a.ppu"), 0);
    EXPECT_EQ(model.combo_add(kCombo, "b.ppu"), 1);
    model.combo_select(kCombo, 1);
    EXPECT_EQ(model.combo_selection(kCombo), 1);
    for (const int index : {2, -1, -2}) {
        // Reselecting 1 before each bad index shows that this index cleared the selection, not the
        // previous loop pass.
        model.combo_select(kCombo, 1);
        model.combo_select(kCombo, index);
        EXPECT_EQ(model.combo_selection(kCombo), -1) << index;
        EXPECT_EQ(model.combo_item(kCombo, index), "") << index;
    }
    model.combo_select(kCombo, 0);
    // Clearing drops every entry and also the selection made just before.
    model.combo_clear(kCombo);
    EXPECT_EQ(model.combo_count(kCombo), 0);
    EXPECT_EQ(model.combo_selection(kCombo), -1);
}

TEST(ControlModelUnknownIds, IgnoreDropsWritesCreateKeepsThem) {
    struct Case {
        ControlModel::UnknownIds rule;
        bool kept;
    };
    for (const Case& c : {Case{ControlModel::UnknownIds::Ignore, false},
                          Case{ControlModel::UnknownIds::Create, true}}) {
        ControlModel model(c.rule);
        // Never written: the missing control, under either rule.
        EXPECT_FALSE(model.control(kUnknown).visible);
        EXPECT_FALSE(model.control(kUnknown).enabled);
        EXPECT_EQ(model.list_selected_row(kUnknown), -1);

        model.write(kUnknown).text = "hello";
        EXPECT_EQ(model.list_insert_row(kUnknown, 0, "row"), c.kept ? 0 : -1);
        EXPECT_EQ(model.combo_add(kUnknown, "entry"), c.kept ? 0 : -1);
        EXPECT_EQ(model.holds(kUnknown), c.kept);
        EXPECT_EQ(model.control(kUnknown).text, c.kept ? "hello" : "");
        // Under Create, the control made by a write reads as visible; the never-written one reads
        // as neither visible nor enabled.
        EXPECT_EQ(model.control(kUnknown).visible, c.kept);
        EXPECT_EQ(model.list_row_count(kUnknown), c.kept ? 1 : 0);
        EXPECT_EQ(model.combo_count(kUnknown), c.kept ? 1 : 0);
    }
}

}  // namespace
}  // namespace pavo::wizard
