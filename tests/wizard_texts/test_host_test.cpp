// The recording host that the wizard's tests drive the dialog through, and the directory
// listing that fills the package combo box.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "resources/resource_ids.h"
#include "ui/directory_listing.h"
#include "ui/test_host.h"

namespace pavo::wizard {
namespace {

// A fresh host holds the dialog's template layout: Cancel is shown and enabled, Next is shown but
// disabled, Finish and Back are hidden, and the part counter and caption show their template
// texts.
TEST(TestHost, StartsInTheTemplateLayout) {
    TestHost host;
    EXPECT_TRUE(host.is_visible(res::kCancel));
    EXPECT_TRUE(host.is_enabled(res::kCancel));
    EXPECT_FALSE(host.is_visible(res::kFinish));
    EXPECT_FALSE(host.is_enabled(res::kFinish));
    EXPECT_TRUE(host.is_visible(res::kNext));
    EXPECT_FALSE(host.is_enabled(res::kNext));
    EXPECT_FALSE(host.is_visible(res::kBack));
    EXPECT_FALSE(host.is_visible(res::kMainMessage));
    EXPECT_FALSE(host.is_visible(res::kPackageCombo));
    EXPECT_TRUE(host.is_visible(res::kDeviceList));
    EXPECT_EQ(host.text(res::kPartCounter), "(6/6)");
    EXPECT_EQ(host.caption(), "VELT_Firmware_Upgrade Wizard");
}

// Calls on a control id the host does not know change nothing and read back as empty, hidden or
// -1. They still go into calls(), in order, so a test can see a wrong id.
TEST(TestHost, UnknownControlsAreIgnoredButRecorded) {
    TestHost host;
    host.set_text(4242, "lost");
    host.show(4242, true);
    EXPECT_EQ(host.text(4242), "");
    EXPECT_FALSE(host.is_visible(4242));
    EXPECT_EQ(host.list_insert_row(4242, 0, "x"), -1);
    ASSERT_GE(host.calls().size(), 2u);
    EXPECT_EQ(host.calls()[0], "set_text 4242 lost");
}

// fire_timer returns true and calls on_timer only for a timer that is set and not killed.
// set_timer stores the period, which timer_period reads back.
TEST(TestHost, TimersFireOnlyWhileRunning) {
    TestHost host;
    std::vector<int> fired;
    host.on_timer = [&](int id) { fired.push_back(id); };
    EXPECT_FALSE(host.fire_timer(1));
    host.set_timer(1, 10);
    host.set_timer(3, 30000);
    EXPECT_EQ(host.timer_period(3), 30000);
    EXPECT_TRUE(host.fire_timer(1));
    host.kill_timer(1);
    EXPECT_FALSE(host.fire_timer(1));
    EXPECT_TRUE(host.fire_timer(3));
    EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

// A scripted answer is used up first, and only then is box_handler asked. For the OK-only notice
// the handler's Cancel is not returned, because the box has no such button. The call log escapes
// the newline and ends with the answer given (2, the Cancel answer).
TEST(TestHost, BoxesAreAnsweredFromTheScriptThenTheHandler) {
    TestHost host;
    MessageBoxRequest question;
    question.buttons = MessageButtons::OkCancel;
    question.text = "line\nbreak";
    host.answer_next_box(kAnswerCancel);
    int handled = 0;
    host.box_handler = [&](const MessageBoxRequest&) {
        ++handled;
        return kAnswerCancel;
    };
    EXPECT_EQ(host.message_box(question), kAnswerCancel);  // scripted
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(host.message_box(question), kAnswerCancel);  // handler
    EXPECT_EQ(handled, 1);
    MessageBoxRequest notice;  // OK only: there is no Cancel to press
    EXPECT_EQ(host.message_box(notice), kAnswerOk);
    EXPECT_EQ(host.boxes().size(), 3u);
    EXPECT_EQ(host.calls()[0], "message_box [error]  | line\\nbreak -> 2");
}

// Without a scripted answer a file dialog returns false and leaves the path untouched. A scripted
// path is taken by whichever dialog comes next, here the save dialog, and both requests are
// recorded.
TEST(TestHost, FileDialogsAnswerFromTheScript) {
    TestHost host;
    FileDialogRequest request;
    request.filter = "PPU Files (*.ppu) |*.ppu|All Files (*.*) |*.*||";
    std::string path = "unchanged";
    EXPECT_FALSE(host.open_file_dialog(request, path));
    EXPECT_EQ(path, "unchanged");
    host.answer_next_file_dialog(std::string("/tmp/a.bak"));
    EXPECT_TRUE(host.save_file_dialog(request, path));
    EXPECT_EQ(path, "/tmp/a.bak");
    EXPECT_EQ(host.file_dialogs().size(), 2u);
}

// Fitting to the title makes column 1 wider than column 0 because "Product Information" is longer
// than "Device". The selection follows its row: with row 2 selected, deleting row 0 moves it to 1,
// deleting the selected row clears it to -1, and selecting a missing row leaves -1.
TEST(TestHost, ListKeepsItsSelectionOnTheSameRow) {
    TestHost host;
    const int list = res::kDeviceList;
    host.list_insert_column(list, 0, "Device");
    host.list_insert_column(list, 1, "Product Information");
    host.list_insert_column(list, 2, "ID Number");
    host.list_fit_column_to_title(list, 1);
    EXPECT_GT(host.list_column_width(list, 1), host.list_column_width(list, 0));
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(host.list_insert_row(list, row, std::to_string(row + 1)), row);
        host.list_set_cell(list, row, 2, "SERIAL" + std::to_string(row));
    }
    host.user_select_row(list, 2);
    host.list_delete_row(list, 0);
    EXPECT_EQ(host.list_selected_row(list), 1);
    EXPECT_EQ(host.list_cell(list, 1, 2), "SERIAL2");
    host.list_delete_row(list, 1);
    EXPECT_EQ(host.list_selected_row(list), -1);
    host.list_select(list, 7);  // no such row
    EXPECT_EQ(host.list_selected_row(list), -1);
    host.list_delete_all(list);
    EXPECT_EQ(host.list_row_count(list), 0);
}

// Wait-cursor calls nest as a counter. An extra end at depth 0 keeps the depth at 0 rather than
// going negative.
TEST(TestHost, WaitCursorIsCounted) {
    TestHost host;
    host.begin_wait_cursor();
    host.begin_wait_cursor();
    host.end_wait_cursor();
    EXPECT_EQ(host.wait_cursor_depth(), 1);
    host.end_wait_cursor();
    host.end_wait_cursor();
    EXPECT_EQ(host.wait_cursor_depth(), 0);
}

// A notice is handed to on_device_change only while its interface class is registered. Classes
// compare without case, since the notice's class is lowercase and the registration is uppercase.
// Registration ids are nonzero and distinct, and unregistering one id removes only its class.
TEST(TestHost, DeviceNoticesReachTheDialogOnlyForRegisteredClasses) {
    TestHost host;
    int delivered = 0;
    host.on_device_change = [&](std::uint32_t event, const PavoDeviceBroadcastHeader* header) {
        EXPECT_EQ(event, PAVO_DBT_DEVICEARRIVAL);
        EXPECT_NE(header, nullptr);
        ++delivered;
    };
    PavoDeviceInterfaceNotice notice{};
    notice.header.size = sizeof notice;
    notice.header.device_type = PAVO_DBT_DEVTYP_DEVICEINTERFACE;
    std::strcpy(notice.class_guid, "{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    std::strcpy(notice.device_path, "\\\\?\\usb#vid_2f3a&pid_0530#12345#{...}");

    EXPECT_FALSE(host.deliver_device_notice(PAVO_DBT_DEVICEARRIVAL, &notice.header));
    const int usb = host.register_device_notifications("{A5DCBF10-6530-11D2-901F-00C04FB951ED}");
    const int readers =
        host.register_device_notifications("{50DD5230-BA8A-11D1-BF5D-0000F805F530}");
    EXPECT_NE(usb, 0);
    EXPECT_NE(usb, readers);
    EXPECT_TRUE(host.deliver_device_notice(PAVO_DBT_DEVICEARRIVAL, &notice.header));
    host.unregister_device_notifications(usb);
    EXPECT_FALSE(host.deliver_device_notice(PAVO_DBT_DEVICEARRIVAL, &notice.header));
    EXPECT_EQ(host.registered_classes(),
              (std::vector<std::string>{"{50DD5230-BA8A-11D1-BF5D-0000F805F530}"}));
    EXPECT_EQ(delivered, 1);
}

// '*' matches any run of characters, including none, so ".ppu" matches "*.PPU". '?' matches
// exactly one character, letters compare without case, and the whole name must match, so
// "fw.ppu.bak" does not.
TEST(Wildcard, MatchesLikeThePcFileSystem) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"*.PPU", "fw.ppu", true}, {"*.PPU", "FW_5.2.PPU", true}, {"*.PPU", "fw.ppu.bak", false},
        {"*.PPU", "fwppu", false}, {"*.PPU", ".ppu", true},       {"a?c*", "abcdef", true},
        {"a?c*", "ac", false},     {"*a*b", "xxaxxb", true},      {"*a*b", "xxaxxbx", false},
        {"*", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    }
}

// Matching files come first, sorted without regard to case (a, B, C). Matching subfolders follow
// in brackets. Subfolders are also filtered by the pattern, so "other" is left out, and a missing
// folder gives an empty list.
TEST(DirectoryListing, PackagesSortedThenSubdirectories) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("pavo_listing_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "old.ppu");
    fs::create_directories(dir / "other");
    for (const char* name : {"B.PPU", "a.ppu", "c.txt", "C.ppu"}) {
        std::ofstream(dir / name) << "x";
    }
    EXPECT_EQ(list_directory(dir.string(), "*.PPU"),
              (std::vector<std::string>{"a.ppu", "B.PPU", "C.ppu", "[old.ppu]"}));
    EXPECT_TRUE(list_directory((dir / "missing").string(), "*.PPU").empty());

    // The host lists the working directory into the combo box.
    const fs::path before = fs::current_path();
    // combo_add_directory lists the current working directory, so the test changes into the
    // fixture folder. It changes back before remove_all so that the working directory is not
    // deleted.
    fs::current_path(dir);
    TestHost host;
    // The result 4 is the number of entries added: three packages and one bracketed folder.
    EXPECT_EQ(host.combo_add_directory(res::kPackageCombo, "*.PPU"), 4);
    fs::current_path(before);
    EXPECT_EQ(host.combo_item(res::kPackageCombo, 1), "B.PPU");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace pavo::wizard
