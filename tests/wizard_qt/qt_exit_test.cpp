// The window's exit status, as the program returns it: 0 only after Finish (which the
// wizard shows only for a verified run), 1 after Cancel - on the offscreen platform.
#include <QtCore/QTimer>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <functional>
#include <string>

#include "app/exit_codes.h"
#include "app/pavo_upgrade_app.h"
#include "pavo/sim/sim.h"
#include "qt/qt_host.h"
#include "ui/pavo_upgrade_dlg.h"

namespace {

constexpr const char* kScenario =
    "{\"format\": 1, \"time_scale\": 0.01, \"terminals\": [{\"road\": \"driver\", "
    "\"serial\": \"ABCD1234EFGH5678\", \"product\": \"VELT 510 vita\", "
    "\"product_id\": \"0x1302\", \"bcd_device\": \"0x0203\"}]}";

// What the user does once the window is up, by the button's handler.
enum class Press { Finish, Cancel };

}  // namespace

class QtExitTest : public QObject {
    Q_OBJECT

  private slots:
    void exit_status_data();
    void exit_status();
};

void QtExitTest::exit_status_data() {
    QTest::addColumn<int>("press");
    QTest::addColumn<int>("status");
    QTest::newRow("finish") << static_cast<int>(Press::Finish)
                            << static_cast<int>(pavo::wizard::kExitVerified);
    QTest::newRow("cancel") << static_cast<int>(Press::Cancel)
                            << static_cast<int>(pavo::wizard::kExitNotUpgraded);
}

void QtExitTest::exit_status() {
    QFETCH(int, press);
    QFETCH(int, status);
    std::string error;
    QVERIFY2(pavo::sim::activate_scenario_text(kScenario, &error), error.c_str());
    pavo::wizard::CPavoUpgradeApp app;
    bool pressed = false;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        // The start-up boxes get OK; then the button is pressed on the open window.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            box != nullptr && box->isVisible()) {
            box->button(QMessageBox::Ok)->click();
            return;
        }
        pavo::wizard::CPavoUpgradeDlg* dialog = app.dialog();
        if (pressed || dialog == nullptr || dialog->ended()) {
            return;
        }
        pressed = true;
        if (static_cast<Press>(press) == Press::Finish) {
            dialog->OnOK();
        } else {
            dialog->OnCancel();
        }
    });
    user.start(10);
    QCOMPARE(pavo::wizard::run_qt_dialog(app), status);
    QVERIFY(pressed);
    pavo::sim::activate_empty();
}

QTEST_MAIN(QtExitTest)
#include "qt_exit_test.moc"
