// Walks the wizard's window through a complete upgrade of a simulated terminal on the
// offscreen platform and writes a PNG of every page and of the boxes on the way.
//
//   wizard_qt_screenshots OUTPUT_DIR PREFIX SERIAL PACKAGE
//
// Runs in the working directory that holds PACKAGE, with the simulated PC, the CT-API
// library and the keys given by the environment (make_screenshots.sh sets them up). The
// language follows LC_ALL as in the program itself.
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "pavo/upgrade_status.h"
#include "qt/qt_dialog_host.h"
#include "qt/qt_host.h"
#include "resources/resource_ids.h"
#include "ui/pavo_upgrade_dlg.h"
#include "ui/texts.h"

namespace {

using pavo::wizard::CPavoUpgradeDlg;
using pavo::wizard::qt::QtDialogHost;
namespace res = pavo::wizard::res;

QString g_output;
QString g_prefix;
int g_box_count = 0;
bool g_failed = false;

void save(QWidget& widget, const QString& name) {
    const QString path = QDir(g_output).filePath(g_prefix + "-" + name + ".png");
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "error: cannot write %s\n", qPrintable(path));
        g_failed = true;
        return;
    }
    std::printf("wrote %s\n", qPrintable(path));
}

// Photographs every message box the wizard shows and answers it with OK, as a user
// following the instructions would.
void answer_boxes() {
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        save(*box, QStringLiteral("box-%1").arg(++g_box_count));
        box->button(QMessageBox::Ok)->click();
    });
    poll->start(20);
}

// Lets the window run until `done` holds; false after `seconds` without it.
bool run_until(const std::function<bool()>& done, int seconds) {
    QDeadlineTimer deadline(seconds * 1000);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

int row_of(const QtDialogHost& host, const std::string& serial) {
    for (int row = 0; row < host.list_row_count(res::kDeviceList); ++row) {
        if (host.list_cell(res::kDeviceList, row, 2) == serial) {
            return row;
        }
    }
    return -1;
}

int fail(const char* what) {
    std::fprintf(stderr, "error: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR PREFIX SERIAL PACKAGE\n", argv[0]);
        return 2;
    }
    g_output = QString::fromLocal8Bit(argv[1]);
    g_prefix = QString::fromLocal8Bit(argv[2]);
    const std::string serial = argv[3];
    const std::string package = argv[4];

    QtDialogHost host;
    CPavoUpgradeDlg dialog(host);
    pavo::wizard::qt::attach_dialog(host, dialog);
    answer_boxes();
    dialog.OnInitDialog();
    if (dialog.ended()) {
        return fail("the wizard ended during its start");
    }
    host.window().show();
    QCoreApplication::processEvents();

    // The terminal list, then the user picks the terminal.
    const int row = row_of(host, serial);
    if (row < 0) {
        return fail("the terminal is not in the list");
    }
    save(host.window(), "1-device-empty");
    host.list_select(res::kDeviceList, row);
    dialog.OnLvnItemchangedDevices(true);
    QCoreApplication::processEvents();
    save(host.window(), "2-device");

    dialog.OnBnClickedNext();
    QCoreApplication::processEvents();
    if (dialog.page() != pavo::wizard::PAGE_PACKAGE) {
        return fail("Next did not lead to the package page");
    }
    for (int i = 0; i < host.combo_count(res::kPackageCombo); ++i) {
        if (host.combo_item(res::kPackageCombo, i) == package) {
            host.combo_select(res::kPackageCombo, i);
            dialog.OnCbnSelchangePackage();
        }
    }
    save(host.window(), "3-package");

    dialog.OnBnClickedNext();
    QCoreApplication::processEvents();
    if (dialog.page() != pavo::wizard::PAGE_RECOVERY) {
        return fail("the package was not accepted");
    }
    host.set_check_state(res::kBackupCheck, pavo::wizard::kChecked);
    dialog.OnBnClickedBackupCheck();
    host.combo_select(res::kBackupCombo, host.combo_add(res::kBackupCombo, "backup.bak"));
    dialog.OnCbnSelchangeBackup();
    QCoreApplication::processEvents();
    save(host.window(), "4-backup");

    dialog.OnBnClickedNext();
    bool downloading_shot = false;
    bool pin_shot = false;
    // The scenario's terminal answers the first PIN with "wrong PIN": the prompt a user
    // meets most often after the first try.
    const std::string wrong_pin_prompt =
        pavo::wizard::pin_prompt_text(dialog.language_offset(), PIN_WRONG);
    const bool finished = run_until(
        [&] {
            if (!pin_shot && host.text(res::kMainMessage) == wrong_pin_prompt) {
                save(host.window(), "5-pin");
                pin_shot = true;
            }
            if (!downloading_shot && host.progress(res::kProgressBar) >= 40 &&
                host.is_visible(res::kDownloadText) && !host.text(res::kDownloadText).empty()) {
                save(host.window(), "5-download");
                downloading_shot = true;
            }
            return host.is_visible(res::kFinish) || dialog.ended() ||
                   (dialog.result_shown() && dialog.run_state() == pavo::wizard::RUN_IDLE);
        },
        300);
    if (!finished) {
        return fail("the run did not end within five minutes");
    }
    if (!pin_shot) {
        return fail("the wrong-PIN prompt was never shown");
    }
    QCoreApplication::processEvents();
    save(host.window(), "6-result");

    const std::unique_ptr<QDialog> about =
        host.make_about_box(pavo::wizard::kAboutCaption, pavo::wizard::kAboutText);
    about->show();
    QCoreApplication::processEvents();
    save(*about, "7-about");
    if (!host.is_visible(res::kFinish)) {
        std::printf("note: the run ended without Finish; the result page shows why\n");
    }
    return g_failed ? 1 : 0;
}
