// The Qt window of the wizard, driven through DialogHost as the dialog logic drives it, on
// the offscreen platform.
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtGui/QAction>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pavo/platform/devices.h"
#include "pavo/sim/sim.h"
#include "qt/qt_dialog_host.h"
#include "resources/dialog_templates.h"
#include "resources/resource_ids.h"

using pavo::wizard::FileDialogRequest;
using pavo::wizard::MessageBoxRequest;
using pavo::wizard::MessageButtons;
using pavo::wizard::MessageIcon;
using pavo::wizard::qt::DialogUnits;
using pavo::wizard::qt::QtDialogHost;
namespace res = pavo::wizard::res;

namespace {

// Runs `action` on the modal window that the next blocking call opens.
void when_modal_opens(std::function<void(QWidget&)> action) {
    // The timer has no parent and polls every 5 ms. It fires only while an event loop runs, so it
    // must be set up before the blocking call whose nested loop shows the modal window.
    auto* poll = new QTimer();
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [poll, action = std::move(action)] {
        QWidget* modal = QApplication::activeModalWidget();
        // A modal widget that exists but is not yet visible is skipped, so the action does not run
        // against a window that is still opening.
        if (modal == nullptr || !modal->isVisible()) {
            return;
        }
        // The timer is stopped and scheduled for deletion before the action, so the action runs
        // exactly once, even if it closes the window and the event loop keeps running.
        poll->stop();
        poll->deleteLater();
        action(*modal);
    });
    poll->start();
}

// Turns every host event into a string, so a test can compare the exact order and content of what
// the window reported with one vector comparison.
struct Recorder {
    std::vector<std::string> events;

    void attach(QtDialogHost& host) {
        // Each handler captures this, so the Recorder must stay alive for as long as the host can
        // send events.
        host.events.clicked = [this](int id) { events.push_back("click " + std::to_string(id)); };
        host.events.selection_changed = [this](int id) {
            events.push_back("selchange " + std::to_string(id));
        };
        host.events.list_item_changed = [this](int id, int row, bool selected) {
            // A selection change is written as two events: "off" for the row that lost the
            // selection and "on" for the row that gained it.
            events.push_back("item " + std::to_string(id) + " " + std::to_string(row) +
                             (selected ? " on" : " off"));
        };
        host.events.system_command = [this](int command) {
            events.push_back("syscommand " + std::to_string(command));
        };
    }
};

}  // namespace

// Each slot below builds its own QtDialogHost, so no window state carries over from one test to
// the next.
class QtDialogHostTest : public QObject {
    Q_OBJECT

  private slots:
    void controls_follow_the_template();
    void shared_place_shows_the_upper_text();
    void unknown_identifiers_read_as_absent();
    void list_view_reports_only_user_selection();
    void combo_boxes_list_packages_and_report_user_choice();
    void message_boxes_return_the_answer_data();
    void message_boxes_return_the_answer();
    void close_and_escape_reach_the_dialog_as_cancel();
    void end_dialog_before_the_window_runs();
    void about_entry_and_about_box();
    void open_dialog_filters_packages_without_regard_to_case();
    void timers_wait_cursor_and_check_box();
    void device_notices_arrive_on_the_ui_thread();
};

void QtDialogHostTest::controls_follow_the_template() {
    QtDialogHost host;
    const res::DialogTemplate& dialog = res::wizard_dialog_template();
    const DialogUnits& units = host.units();
    QVERIFY(units.base_x > 0);
    QVERIFY(units.base_y > 0);
    // The window's pixel size must equal the template's dialog-unit size converted with the host's
    // own units.
    QCOMPARE(host.window().size(), units.to_pixels(0, 0, dialog.width, dialog.height).size());

    // Walks every control of the template and checks its identifier, position, size, visibility,
    // enabled state and text.
    for (const res::ControlTemplate& entry : dialog.controls) {
        const QByteArray where = QByteArray("control ") + QByteArray::number(entry.id);
        QWidget* widget = host.control(entry.id);
        QVERIFY2(widget != nullptr, where.constData());
        // Each widget carries its identifier in the pavo_id property, which is how it is matched
        // back to the template.
        QCOMPARE(widget->property("pavo_id").toInt(), entry.id);
        const QRect expected = units.to_pixels(entry.x, entry.y, entry.width, entry.height);
        QCOMPARE(widget->pos(), expected.topLeft());
        QCOMPARE(widget->width(), expected.width());
        // Combo box heights are not compared; width and position still are.
        if (entry.kind != res::ControlKind::ComboBox) {
            QCOMPARE(widget->height(), expected.height());
        }
        QVERIFY2(host.is_visible(entry.id) == entry.visible, where.constData());
        QVERIFY2(host.is_enabled(entry.id) == entry.enabled, where.constData());
        // Combo boxes and list views are skipped for text, because their content does not come
        // from the template's text field.
        if (entry.kind != res::ControlKind::ComboBox && entry.kind != res::ControlKind::ListView) {
            QCOMPARE(host.text(entry.id), std::string(entry.text));
        }
    }
    // The kinds the dialog logic relies on.
    QVERIFY(qobject_cast<QTreeWidget*>(host.control(res::kDeviceList)) != nullptr);
    QVERIFY(qobject_cast<QComboBox*>(host.control(res::kPackageCombo)) != nullptr);
    QVERIFY(qobject_cast<QCheckBox*>(host.control(res::kBackupCheck)) != nullptr);
    QVERIFY(qobject_cast<QGroupBox*>(host.control(res::kInfoGroup)) != nullptr);
    const auto* banner = qobject_cast<QLabel*>(host.control(res::kBanner));
    QVERIFY(banner != nullptr);
    // The banner must show a loaded picture, not only exist as a label.
    QVERIFY(!banner->pixmap().isNull());
    // A button text keeps its mnemonic marker, as the template writes it.
    QCOMPARE(qobject_cast<QPushButton*>(host.control(res::kNext))->text(), QString("&Next >"));

    // The window converts units the same way in both directions of a control's edges, so
    // controls that share a place (Finish and Cancel) cover each other exactly.
    QCOMPARE(host.control(res::kFinish)->geometry(), host.control(res::kCancel)->geometry());
}

void QtDialogHostTest::shared_place_shows_the_upper_text() {
    QtDialogHost host;
    host.window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&host.window()));
    // Reads the download line's rectangle; the upload line shares this place in the template.
    const QRect place = host.control(res::kDownloadText)->geometry();
    host.set_text(res::kDownloadText, "Download: 44 %");
    host.set_text(res::kUploadText, "");
    // A grab of that rectangle with only the download line showing is the reference image.
    const QImage download_only = host.window().grab(place).toImage();
    // The backup line under it, still shown, must not mix into the download line.
    host.set_text(res::kUploadText, "Upload: 65536 byte");
    // After the upload line gets text, the pixels must not change, so the download line is painted
    // above it.
    QCOMPARE(host.window().grab(place).toImage(), download_only);
    // Once the download line is hidden, the upload line is what the user sees.
    host.show(res::kDownloadText, false);
    // Any difference is enough here; the comparison does not check what the upload line looks
    // like.
    QVERIFY(host.window().grab(place).toImage() != download_only);
    host.window().hide();
}

void QtDialogHostTest::unknown_identifiers_read_as_absent() {
    QtDialogHost host;
    // 4242 is simply an identifier that no control in the template uses.
    const int unknown = 4242;
    host.set_text(unknown, "ignored");
    host.show(unknown, true);
    host.enable(unknown, true);
    QCOMPARE(host.text(unknown), std::string());
    QVERIFY(!host.is_visible(unknown));
    QVERIFY(!host.is_enabled(unknown));
    // Every reading on an unknown identifier gives the empty answer: an empty string, false, or -1
    // for rows, selections, progress and inserted indices.
    QCOMPARE(host.list_selected_row(unknown), -1);
    QCOMPARE(host.combo_selection(unknown), -1);
    QCOMPARE(host.progress(unknown), -1);
    QCOMPARE(host.list_insert_row(unknown, 0, "x"), -1);
    QCOMPARE(host.combo_add(unknown, "x"), -1);
    // A list operation on a control of another kind is ignored too.
    QCOMPARE(host.list_insert_row(res::kPackageCombo, 0, "x"), -1);

    host.set_text(res::kPageTitle, "Select device");
    QCOMPARE(host.text(res::kPageTitle), std::string("Select device"));
    host.show(res::kMainMessage, true);
    QVERIFY(host.is_visible(res::kMainMessage));
    host.enable(res::kNext, true);
    QVERIFY(host.is_enabled(res::kNext));
    // Values above the range are clamped: 140 reads back as 100.
    host.set_progress(res::kProgressBar, 140);  // clamped to the range
    QCOMPARE(host.progress(res::kProgressBar), 100);
}

void QtDialogHostTest::list_view_reports_only_user_selection() {
    QtDialogHost host;
    Recorder recorder;
    recorder.attach(host);
    const int list = res::kDeviceList;
    host.list_insert_column(list, 0, "Device");
    host.list_insert_column(list, 1, "Product Information");
    host.list_insert_column(list, 2, "ID Number");
    QCOMPARE(host.list_column_count(list), 3);
    for (int column = 0; column < 3; ++column) {
        // Each column is sized to its title text, so a longer title gives a wider column.
        host.list_fit_column_to_title(list, column);
    }
    // A longer title needs a wider column.
    QVERIFY(host.list_column_width(list, 1) > host.list_column_width(list, 0));
    host.list_set_column_width(list, 1, 4 * host.list_column_width(list, 1));
    const int wide = host.list_column_width(list, 1);
    // The width is set to four times a measured width, and reading it back must still give a
    // multiple of four.
    QCOMPARE(wide % 4, 0);
    host.list_set_full_row_select(list, true);
    auto* tree = qobject_cast<QTreeWidget*>(host.control(list));
    QCOMPARE(tree->selectionBehavior(), QAbstractItemView::SelectRows);
    // Column headers must not react to clicks, so a click cannot re-sort the rows.
    QVERIFY(!tree->header()->sectionsClickable());

    const std::pair<const char*, const char*> terminals[] = {{"VELT 510 vita", "ABCD1234EFGH5678"},
                                                             {"VELT 520 vita", "1111222233334444"}};
    for (int row = 0; row < 2; ++row) {
        // The returned index is the row's actual position, which here equals the requested one.
        QCOMPARE(host.list_insert_row(list, row, std::to_string(row + 1)), row);
        host.list_set_cell(list, row, 1, terminals[row].first);
        host.list_set_cell(list, row, 2, terminals[row].second);
    }
    QCOMPARE(host.list_row_count(list), 2);
    QCOMPARE(host.list_cell(list, 1, 2), std::string("1111222233334444"));
    // Reading beyond the last row gives an empty string rather than failing.
    QCOMPARE(host.list_cell(list, 5, 0), std::string());

    // The dialog's own selection is silent.
    host.list_select(list, 0);
    QCOMPARE(host.list_selected_row(list), 0);
    host.list_select(list, -1);
    QCOMPARE(host.list_selected_row(list), -1);
    QVERIFY(recorder.events.empty());

    host.window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&host.window()));
    const auto click_row = [&](int row) {
        const QRect rect = tree->visualItemRect(tree->topLevelItem(row));
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
    };
    // Clicks at the centre of each row's visual rectangle go to the viewport, as a mouse would, so
    // the events come from Qt's own item selection.
    click_row(1);
    QCOMPARE(host.list_selected_row(list), 1);
    click_row(0);
    const std::vector<std::string> expected = {"item 1003 1 on", "item 1003 1 off",
                                               "item 1003 0 on"};
    QCOMPARE(recorder.events, expected);

    // Deleting the selected row leaves nothing selected and reports nothing.
    recorder.events.clear();
    // Removing the selected row clears the selection without sending an "off" event, so the dialog
    // is not told of a change the user did not make.
    host.list_delete_row(list, 0);
    QCOMPARE(host.list_selected_row(list), -1);
    QCOMPARE(host.list_cell(list, 0, 1), std::string("VELT 520 vita"));
    host.list_delete_all(list);
    QCOMPARE(host.list_row_count(list), 0);
    QVERIFY(recorder.events.empty());
    host.window().hide();
}

void QtDialogHostTest::combo_boxes_list_packages_and_report_user_choice() {
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const std::filesystem::path root = directory.path().toStdString();
    // Mixes upper- and lower-case package names with two non-matching files and a folder, to test
    // both the pattern and case handling.
    for (const char* name : {"b.ppu", "A.PPU", "notes.txt", "c.ppu.bak"}) {
        std::ofstream(root / name) << "x";
    }
    std::filesystem::create_directory(root / "older");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(root);

    QtDialogHost host;
    Recorder recorder;
    recorder.attach(host);
    const int combo = res::kPackageCombo;
    // combo_add_directory reads the current directory, so the working directory is set to root
    // only for this call.
    const int added = host.combo_add_directory(combo, "*.PPU");
    // Restored at once, so a failing check below cannot leave the test process in the temporary
    // directory.
    std::filesystem::current_path(before);

    QCOMPARE(added, host.combo_count(combo));
    QVERIFY(added >= 2);
    // Both spellings of the extension match, and A.PPU sorts before b.ppu.
    QCOMPARE(host.combo_item(combo, 0), std::string("A.PPU"));
    QCOMPARE(host.combo_item(combo, 1), std::string("b.ppu"));
    for (int i = 0; i < host.combo_count(combo); ++i) {
        const std::string item = host.combo_item(combo, i);
        QVERIFY2(item != "notes.txt" && item != "c.ppu.bak", item.c_str());
    }
    // Filling a drop-down list selects nothing; the dialog chooses.
    QCOMPARE(host.combo_selection(combo), -1);
    host.combo_select(combo, 1);
    QCOMPARE(host.combo_selection(combo), 1);
    QCOMPARE(host.text(combo), std::string("b.ppu"));
    // combo_add appends and returns the new entry's index, which equals the earlier count; the
    // current selection stays on 1.
    QCOMPARE(host.combo_add(combo, "/home/user/new.ppu"), added);
    QCOMPARE(host.combo_selection(combo), 1);
    // Selecting and adding from code send no events.
    QVERIFY(recorder.events.empty());

    host.show(combo, true);
    host.window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&host.window()));
    auto* widget = qobject_cast<QComboBox*>(host.control(combo));
    widget->setFocus();
    QTest::keyClick(widget, Qt::Key_Down);
    // The Down key moves from entry 1 to entry 2, the added path, and sends exactly one selchange
    // for combo 1004.
    QCOMPARE(host.combo_selection(combo), 2);
    QCOMPARE(recorder.events, std::vector<std::string>{"selchange 1004"});
    host.combo_clear(combo);
    QCOMPARE(host.combo_count(combo), 0);
    // Clearing removes every entry and resets the selection to -1.
    QCOMPARE(host.combo_selection(combo), -1);
    host.window().hide();
}

void QtDialogHostTest::message_boxes_return_the_answer_data() {
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("answer");
    const int ok_cancel = static_cast<int>(MessageButtons::OkCancel);
    const int ok_only = static_cast<int>(MessageButtons::Ok);
    QTest::newRow("OK/Cancel, Enter") << ok_cancel << int(Qt::Key_Return) << res::kIdOk;
    QTest::newRow("OK/Cancel, Escape") << ok_cancel << int(Qt::Key_Escape) << res::kIdCancel;
    // With only an OK button, Escape still answers OK.
    QTest::newRow("OK only, Escape") << ok_only << int(Qt::Key_Escape) << res::kIdOk;
    QTest::newRow("OK only, Enter") << ok_only << int(Qt::Key_Return) << res::kIdOk;
}

void QtDialogHostTest::message_boxes_return_the_answer() {
    QFETCH(int, buttons);
    QFETCH(int, key);
    QFETCH(int, answer);
    QtDialogHost host;
    MessageBoxRequest request;
    request.text = "Please choose a download file!";
    request.caption = "VELT 510 vita Firmware-Update";
    request.icon = MessageIcon::Error;
    request.buttons = static_cast<MessageButtons>(buttons);

    QString seen_text;
    QString seen_title;
    QMessageBox::Icon seen_icon = QMessageBox::NoIcon;
    int seen_buttons = 0;
    // The modal box is inspected and answered from the poll timer, because message_box blocks
    // until it is closed.
    when_modal_opens([&](QWidget& modal) {
        auto* box = qobject_cast<QMessageBox*>(&modal);
        if (box != nullptr) {
            seen_text = box->text();
            seen_title = box->windowTitle();
            seen_icon = box->icon();
            seen_buttons = static_cast<int>(box->buttons().size());
        }
        // The key is sent to the modal window even if it is not a QMessageBox, so the call below
        // cannot stay blocked.
        QTest::keyClick(&modal, static_cast<Qt::Key>(key));
    });
    QCOMPARE(host.message_box(request), answer);
    QCOMPARE(seen_text, QString::fromStdString(request.text));
    QCOMPARE(seen_title, QString::fromStdString(request.caption));
    // The Error icon is shown as QMessageBox::Critical.
    QCOMPARE(seen_icon, QMessageBox::Critical);
    // OkCancel must show two buttons; Ok shows one.
    QCOMPARE(seen_buttons, request.buttons == MessageButtons::OkCancel ? 2 : 1);
}

void QtDialogHostTest::close_and_escape_reach_the_dialog_as_cancel() {
    QtDialogHost host;
    Recorder recorder;
    recorder.attach(host);
    host.window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&host.window()));

    // close() returns false: the window refuses to close itself and only reports a click on 2, the
    // cancel identifier.
    QVERIFY(!host.window().close());
    QTest::keyClick(&host.window(), Qt::Key_Escape);
    // Both closing the window and pressing Escape come to the dialog as the same click.
    QCOMPARE(recorder.events, (std::vector<std::string>{"click 2", "click 2"}));
    QVERIFY(host.window().isVisible());

    // With Cancel disabled (a run) the dialog is still asked, so that it can say why the
    // window stays open.
    recorder.events.clear();
    // A disabled Cancel button does not stop the report; the dialog still gets the click and
    // decides.
    host.enable(res::kCancel, false);
    QVERIFY(!host.window().close());
    QCOMPARE(recorder.events, std::vector<std::string>{"click 2"});
    QVERIFY(host.window().isVisible());

    // Enter presses nothing the user has not chosen.
    recorder.events.clear();
    host.enable(res::kCancel, true);
    // Enter is sent to the window with no button focused and must press nothing, because no button
    // is a default.
    QTest::keyClick(&host.window(), Qt::Key_Return);
    QVERIFY(recorder.events.empty());

    // The dialog's own decision closes it.
    host.events.clicked = [&host](int id) { host.end_dialog(id); };
    QTest::mouseClick(host.control(res::kCancel), Qt::LeftButton);
    QVERIFY(!host.window().isVisible());
    // After end_dialog, ended() is true and result() returns the identifier passed to it.
    QVERIFY(host.ended());
    QCOMPARE(host.result(), res::kIdCancel);
}

void QtDialogHostTest::end_dialog_before_the_window_runs() {
    QtDialogHost host;
    // Ending before exec stores the result for exec to return at once.
    host.end_dialog(res::kIdCancel);
    // exec must not show a window that nobody can close any more.
    QCOMPARE(host.exec(), res::kIdCancel);
    QVERIFY(!host.window().isVisible());

    QtDialogHost finishing;
    finishing.show(res::kFinish, true);
    finishing.enable(res::kFinish, true);
    finishing.events.clicked = [&finishing](int id) { finishing.end_dialog(id); };
    // The zero-delay shot runs inside exec's event loop, so the click happens while the window is
    // running.
    QTimer::singleShot(
        0, [&finishing] { QTest::mouseClick(finishing.control(res::kFinish), Qt::LeftButton); });
    // The Finish click comes back from exec as kIdOk, so the identifier delivered for Finish
    // equals kIdOk.
    QCOMPARE(finishing.exec(), res::kIdOk);
}

void QtDialogHostTest::about_entry_and_about_box() {
    QtDialogHost host;
    Recorder recorder;
    recorder.attach(host);
    QVERIFY(
        host.add_system_menu_entry(res::kAboutCommand, "Inf&o VELT 510 vita Firmware-Update..."));
    QCOMPARE(host.system_menu_entries(),
             std::vector<std::string>{"Inf&o VELT 510 vita Firmware-Update..."});
    // The system menu entry is offered as a window action, reached through the context menu.
    QCOMPARE(host.window().contextMenuPolicy(), Qt::ActionsContextMenu);
    host.window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&host.window()));
    QTest::keyClick(&host.window(), Qt::Key_F1);
    // F1 triggers the about entry and arrives as system command 16.
    QCOMPARE(recorder.events, std::vector<std::string>{"syscommand 16"});
    host.window().hide();

    const std::unique_ptr<QDialog> about =
        host.make_about_box("Info VELT 510 vita Firmware-Update", "VELT 510 vita\nVersion 2.0.0.4");
    QCOMPARE(about->windowTitle(), QString("Info VELT 510 vita Firmware-Update"));
    // The about box's children are named control_<identifier>, which is how the picture and text
    // are found.
    const auto* picture = about->findChild<QLabel*>("control_1038");
    QVERIFY(picture != nullptr);
    QVERIFY(!picture->pixmap().isNull());
    const auto* text = about->findChild<QLabel*>("control_1047");
    QVERIFY(text != nullptr);
    QCOMPARE(text->text(), QString("VELT 510 vita\nVersion 2.0.0.4"));
    // Only the horizontal-centre bit is checked, so other alignment bits may be set as well.
    QCOMPARE(text->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);

    // The modal box closes with its OK button.
    bool had_ok = false;
    // The handler closes the box in every case, either by clicking OK or by rejecting it, so
    // show_about_box always returns.
    when_modal_opens([&had_ok](QWidget& modal) {
        auto* ok = modal.findChild<QPushButton*>("control_1");
        had_ok = ok != nullptr && ok->text() == "OK";
        if (ok != nullptr) {
            QTest::mouseClick(ok, Qt::LeftButton);
        } else {
            qobject_cast<QDialog*>(&modal)->reject();
        }
    });
    host.show_about_box("Info VELT 510 vita Firmware-Update", "VELT 510 vita\nVersion 2.0.0.4");
    QVERIFY(had_ok);
}

void QtDialogHostTest::open_dialog_filters_packages_without_regard_to_case() {
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const std::filesystem::path root = directory.path().toStdString();
    std::ofstream(root / "FIRMWARE.PPU") << "x";
    std::ofstream(root / "readme.txt") << "x";

    QtDialogHost host;
    FileDialogRequest request;
    request.default_extension = "ppu";
    request.initial_name = "*.ppu";
    // The filter uses pipe-separated description and pattern pairs; the host turns each pair into
    // one Qt name filter.
    request.filter = "PPU Files (*.ppu) |*.ppu|All Files (*.*) |*.*||";
    request.must_exist = true;
    request.initial_directory = root.string();

    QStringList filters;
    QStringList visible_files;
    when_modal_opens([&](QWidget& modal) {
        auto* dialog = qobject_cast<QFileDialog*>(&modal);
        if (dialog == nullptr) {
            qobject_cast<QDialog*>(&modal)->reject();
            return;
        }
        filters = dialog->nameFilters();
        dialog->selectFile("FIRMWARE.PPU");
        // selectFile then accept reports the file as chosen without any user input.
        static_cast<QDialog*>(dialog)->accept();
    });
    std::string path;
    QVERIFY(host.open_file_dialog(request, path));
    QCOMPARE(path, (root / "FIRMWARE.PPU").string());
    QCOMPARE(filters.size(), 2);
    // The pattern *.ppu becomes *.[pP][pP][uU], so any case of the extension matches; *.* becomes
    // *.
    QCOMPARE(filters[0], QString("PPU Files (*.ppu) (*.[pP][pP][uU])"));
    QCOMPARE(filters[1], QString("All Files (*.*) (*)"));
    // section('(', -1).chopped(1) takes the text after the last '(' and drops the closing ')'; for
    // the first filter this leaves *.[pP][pP][uU].
    QVERIFY(QDir::match(filters[0].section('(', -1).chopped(1), "FIRMWARE.PPU"));
    QVERIFY(!QDir::match(filters[0].section('(', -1).chopped(1), "readme.txt"));

    when_modal_opens([](QWidget& modal) { qobject_cast<QDialog*>(&modal)->reject(); });
    std::string unchanged = "kept";
    // A rejected dialog returns false and leaves the path argument as it was.
    QVERIFY(!host.save_file_dialog(request, unchanged));
    QCOMPARE(unchanged, std::string("kept"));
}

void QtDialogHostTest::timers_wait_cursor_and_check_box() {
    QtDialogHost host;
    std::vector<int> fired;
    // The handler kills its own timer, so the timer fires once and the count below stays at one.
    host.events.timer = [&fired, &host](int id) {
        fired.push_back(id);
        host.kill_timer(id);
    };
    host.set_timer(7, 1);
    QVERIFY(host.timer_running(7));
    QCOMPARE(host.timer_period(7), 1);
    // Retries for up to 10 s, processing events, until the 1 ms timer has fired.
    QTRY_COMPARE_WITH_TIMEOUT(fired.size(), std::size_t{1}, 10000);
    QCOMPARE(fired.front(), 7);
    QVERIFY(!host.timer_running(7));
    // Setting an identifier again replaces its period; there is still one timer under that
    // identifier.
    host.set_timer(7, 250);  // restarting keeps one timer under the id
    QCOMPARE(host.timer_period(7), 250);
    host.kill_timer(7);
    QVERIFY(!host.timer_running(7));

    host.begin_wait_cursor();
    host.begin_wait_cursor();
    // Begin and end are counted: after two begins and one end the wait cursor is still shown.
    host.end_wait_cursor();
    QVERIFY(QGuiApplication::overrideCursor() != nullptr);
    QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    host.end_wait_cursor();
    // The override cursor goes away only when the count returns to zero.
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
    host.end_wait_cursor();  // an unmatched end changes nothing
    QCOMPARE(host.wait_cursor_depth(), 0);

    const int check = res::kBackupCheck;
    QCOMPARE(host.check_state(check), pavo::wizard::kUnchecked);
    host.set_check_state(check, pavo::wizard::kIndeterminate);
    QCOMPARE(host.check_state(check), pavo::wizard::kIndeterminate);
    host.set_check_state(check, pavo::wizard::kChecked);
    QCOMPARE(host.check_state(check), pavo::wizard::kChecked);
    Recorder recorder;
    recorder.attach(host);
    host.show(check, true);
    host.window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&host.window()));
    QTest::mouseClick(host.control(check), Qt::LeftButton, {},
                      QPoint(4, host.control(check)->height() / 2));
    // A click on a checked box unchecks it and reports a click on 1012.
    QCOMPARE(host.check_state(check), pavo::wizard::kUnchecked);
    QCOMPARE(recorder.events, std::vector<std::string>{"click 1012"});
    host.window().hide();
}

void QtDialogHostTest::device_notices_arrive_on_the_ui_thread() {
    // A single terminal on the maker's driver, loaded before the host registers for notices.
    const char* scenario = R"({"format": 1, "time_scale": 0.01, "terminals": [
        {"road": "driver", "serial": "ABCD1234EFGH5678", "product": "VELT 510 vita",
         "product_id": "0x1302", "bcd_device": "0x0204"}]})";
    std::string error;
    QVERIFY2(pavo::sim::activate_scenario_text(scenario, &error), error.c_str());

    QtDialogHost host;
    struct Seen {
        std::uint32_t event;
        std::uint32_t type;
        std::string interface_class;
        bool ui_thread;
    };
    std::vector<Seen> seen;
    host.events.device_change = [&seen](std::uint32_t event,
                                        const PavoDeviceBroadcastHeader* header) {
        // Records whether each notice runs on the GUI thread, which is the property this test
        // checks.
        Seen entry{event,
                   header == nullptr ? 0 : header->device_type,
                   {},
                   QThread::currentThread() == QCoreApplication::instance()->thread()};
        if (header != nullptr && header->device_type == PAVO_DBT_DEVTYP_DEVICEINTERFACE) {
            const auto* notice = reinterpret_cast<const PavoDeviceInterfaceNotice*>(header);
            // strnlen limits the copy to the field's size, so a class string without a terminator
            // is still read within the field.
            entry.interface_class.assign(notice->class_guid,
                                         strnlen(notice->class_guid, sizeof notice->class_guid));
        }
        seen.push_back(entry);
    };
    const std::string reader_class(pavo::platform::kSmartCardReaderInterfaceClass);
    const int registration = host.register_device_notifications(reader_class);
    QVERIFY(registration != 0);

    // Pulled and plugged from another thread, as a platform thread would announce it.
    const auto set_present = [](bool present) {
        bool done = false;
        // The change is made on a separate, joined thread, so the notice starts off the UI thread
        // and the host must pass it across.
        std::thread([&done, present] {
            done = pavo::sim::set_terminal_present("ABCD1234EFGH5678", present);
        }).join();
        return done;
    };
    QVERIFY(set_present(false));
    // QTRY keeps the event loop running, so the notice queued for the UI thread can be delivered
    // within 10 s.
    QTRY_VERIFY_WITH_TIMEOUT(!seen.empty(), 10000);
    QCOMPARE(seen.front().event, PAVO_DBT_DEVICEREMOVECOMPLETE);
    QCOMPARE(seen.front().type, PAVO_DBT_DEVTYP_DEVICEINTERFACE);
    QCOMPARE(seen.front().interface_class, reader_class);
    QVERIFY(seen.front().ui_thread);

    QVERIFY(set_present(true));
    QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 2, 10000);
    QCOMPARE(seen.back().event, PAVO_DBT_DEVICEARRIVAL);
    QVERIFY(seen.back().ui_thread);
    // The host unregisters and the simulator is emptied, so later tests see no terminal and get no
    // notices.
    host.unregister_device_notifications(registration);
    pavo::sim::activate_empty();
}

QTEST_MAIN(QtDialogHostTest)
#include "qt_dialog_host_test.moc"
