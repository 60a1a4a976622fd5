// The wizard's dialog logic in the Qt window against a simulated terminal: the first pages
// as the user meets them, in English and German, worked with the mouse and the keyboard.
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/pavo_upgrade_app.h"
#include "pavo/sim/sim.h"
#include "qt/qt_dialog_host.h"
#include "qt/qt_host.h"
#include "resources/resource_ids.h"
#include "ui/pavo_upgrade_dlg.h"
#include "ui/texts.h"

using pavo::wizard::CPavoUpgradeDlg;
using pavo::wizard::load_text;
using pavo::wizard::qt::QtDialogHost;
namespace res = pavo::wizard::res;
namespace text = pavo::wizard::text;

namespace {

constexpr const char* kSerial = "ABCD1234EFGH5678";
constexpr const char* kScenario =
    "{\"format\": 1, \"time_scale\": 0.01, \"terminals\": [{\"road\": \"driver\", "
    "\"serial\": \"ABCD1234EFGH5678\", \"product\": \"VELT 510 vita\", "
    "\"product_id\": \"0x1302\", \"bcd_device\": \"0x0203\"}]}";

// Answers every message box with OK and keeps its text, as long as it lives.
class BoxAnswerer {
  public:
    BoxAnswerer() {
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible()) {
                return;
            }
            texts.push_back(box->text().toStdString());
            box->button(QMessageBox::Ok)->click();
        });
        poll_.start(5);
    }
    std::vector<std::string> texts;

  private:
    QTimer poll_;
};

std::string text_of(int english_id, int offset) {
    return std::string(load_text(english_id, offset));
}

}  // namespace

class QtPagesTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void cleanupTestCase();
    void first_pages_data();
    void first_pages();
    void given_package();

  private:
    std::filesystem::path old_dir_;
    QTemporaryDir dir_;
};

void QtPagesTest::initTestCase() {
    QVERIFY(dir_.isValid());
    old_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path().toStdString());
    // Not a package at all: the package page must refuse it.
    std::ofstream("broken.ppu") << "not a package";
}

void QtPagesTest::cleanupTestCase() {
    std::filesystem::current_path(old_dir_);
    pavo::sim::activate_empty();
}

void QtPagesTest::first_pages_data() {
    // The language is the one this process started with (LC_ALL from the test's
    // environment): a setenv now would race with Qt's own threads reading the environment.
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("caption");
    const char* locale = std::getenv("LC_ALL");
    if (locale != nullptr && std::strncmp(locale, "de", 2) == 0) {
        QTest::newRow("German") << pavo::wizard::kLanguageOffsetGerman
                                << "VELT 510 vita Firmware-Update Assistent";
    } else {
        QTest::newRow("English") << pavo::wizard::kLanguageOffsetEnglish
                                 << "VELT 510 vita Firmware-Update Wizard";
    }
}

void QtPagesTest::first_pages() {
    QFETCH(int, offset);
    QFETCH(QString, caption);
    std::string error;
    QVERIFY2(pavo::sim::activate_scenario_text(kScenario, &error), error.c_str());

    QtDialogHost host;
    CPavoUpgradeDlg dialog(host);
    pavo::wizard::qt::attach_dialog(host, dialog);
    BoxAnswerer boxes;
    dialog.OnInitDialog();
    QVERIFY(!dialog.ended());
    QCOMPARE(boxes.texts.size(), std::size_t{2});  // the welcome and the preparation box
    host.window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&host.window()));

    // The terminal page.
    QCOMPARE(host.window().windowTitle(), caption);
    QCOMPARE(host.system_menu_entries(),
             std::vector<std::string>{"Inf&o VELT 510 vita Firmware-Update..."});
    QCOMPARE(host.text(res::kPageTitle), text_of(text::kSelectDevice, offset));
    auto* list = qobject_cast<QTreeWidget*>(host.control(res::kDeviceList));
    QVERIFY(list->isVisible());
    QCOMPARE(list->columnCount(), 3);
    QCOMPARE(list->headerItem()->text(0).toStdString(), text_of(text::kColumnDevice, offset));
    QCOMPARE(list->headerItem()->text(2).toStdString(), text_of(text::kColumnSerial, offset));
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(0), QString("1"));
    QCOMPARE(list->topLevelItem(0)->text(2), QString(kSerial));
    QVERIFY(!host.is_enabled(res::kNext));
    QVERIFY(!host.is_visible(res::kFinish));
    QVERIFY(!host.is_visible(res::kPackageCombo));
    QVERIFY(!host.is_visible(res::kSearch));
    QVERIFY(!host.is_visible(res::kBack));
    QVERIFY(!host.is_visible(res::kHint));

    // The user clicks the terminal.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->topLevelItem(0)).center());
    QCOMPARE(host.text(res::kSerialNumber), std::string(kSerial));
    QCOMPARE(host.text(res::kProductInfo), std::string("VELT 510 vita"));
    QVERIFY(host.is_enabled(res::kNext));
    QVERIFY(host.is_visible(res::kHint));

    // Next: the package page lists the packages of the working directory.
    QTest::mouseClick(host.control(res::kNext), Qt::LeftButton);
    QCOMPARE(dialog.page(), pavo::wizard::PAGE_PACKAGE);
    QCOMPARE(host.text(res::kPageTitle), text_of(text::kChoosePackage, offset));
    QVERIFY(!host.is_visible(res::kDeviceList));
    QVERIFY(host.is_visible(res::kPackageCombo));
    QVERIFY(host.is_visible(res::kSearch));
    QVERIFY(host.is_enabled(res::kNext));
    QCOMPARE(host.text(res::kPackageCombo), std::string("broken.ppu"));

    // A file that is no package is refused and the page stays.
    boxes.texts.clear();
    QTest::mouseClick(host.control(res::kNext), Qt::LeftButton);
    QCOMPARE(boxes.texts, std::vector<std::string>{text_of(text::kChooseDownloadFile, offset)});
    QCOMPARE(dialog.page(), pavo::wizard::PAGE_PACKAGE);
    QVERIFY(host.is_visible(res::kPackageCombo));

    // Escape is Cancel: the wizard closes.
    QTest::keyClick(&host.window(), Qt::Key_Escape);
    QVERIFY(dialog.ended());
    QCOMPARE(dialog.end_result(), res::kIdCancel);
    QVERIFY(!host.window().isVisible());
}

// Started with a package path (a file opened from the file manager): the start-up and the
// terminal page as always, then the package page has the given file selected.
void QtPagesTest::given_package() {
    std::string error;
    QVERIFY2(pavo::sim::activate_scenario_text(kScenario, &error), error.c_str());
    const std::filesystem::path start = std::filesystem::current_path();
    const std::filesystem::path folder = start / "downloads";
    std::filesystem::create_directory(folder);
    // No package inside: Next must show the refusal box, and the page stays.
    std::ofstream(folder / "given.ppu") << "not a package either";

    pavo::wizard::CPavoUpgradeApp app;
    app.set_given_package("downloads/given.ppu");
    QtDialogHost host;
    BoxAnswerer boxes;
    std::size_t startup_boxes = 0;
    std::string combo_text;
    std::filesystem::path folder_on_page;
    std::vector<std::string> refusal;
    int page_after_next = -1;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        // The window itself is modal; a box above it is not the user's turn yet.
        CPavoUpgradeDlg* dialog = app.dialog();
        QWidget* modal = QApplication::activeModalWidget();
        if (dialog == nullptr || dialog->ended() || !host.window().isVisible() ||
            (modal != nullptr && modal != &host.window())) {
            return;
        }
        user.stop();
        startup_boxes = boxes.texts.size();
        auto* list = qobject_cast<QTreeWidget*>(host.control(res::kDeviceList));
        if (dialog->page() == pavo::wizard::PAGE_DEVICE && list->topLevelItemCount() == 1) {
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                              list->visualItemRect(list->topLevelItem(0)).center());
            QTest::mouseClick(host.control(res::kNext), Qt::LeftButton);
        }
        if (dialog->page() == pavo::wizard::PAGE_PACKAGE) {
            combo_text = host.text(res::kPackageCombo);
            folder_on_page = std::filesystem::current_path();
            boxes.texts.clear();
            QTest::mouseClick(host.control(res::kNext), Qt::LeftButton);
            refusal = boxes.texts;
            page_after_next = dialog->page();
        }
        dialog->OnCancel();
    });
    user.start(10);
    pavo::wizard::ModalLoop loop;
    loop.attach = [&host](CPavoUpgradeDlg& dialog) {
        pavo::wizard::qt::attach_dialog(host, dialog);
    };
    loop.run = [&host](CPavoUpgradeDlg&) { host.exec(); };
    const int result = app.InitInstance(host, loop);
    std::filesystem::current_path(start);
    pavo::sim::activate_empty();

    QCOMPARE(result, res::kIdCancel);
    QCOMPARE(startup_boxes, std::size_t{2});  // the welcome and the preparation box
    QCOMPARE(combo_text, (folder / "given.ppu").string());
    QCOMPARE(folder_on_page, folder);
    const int offset = pavo::wizard::system_language_offset();
    QCOMPARE(refusal, std::vector<std::string>{text_of(text::kChooseDownloadFile, offset)});
    QCOMPARE(page_after_next, static_cast<int>(pavo::wizard::PAGE_PACKAGE));
}

QTEST_MAIN(QtPagesTest)
#include "qt_pages_test.moc"
