#include "qt/qt_host.h"

#include <QtCore/QTranslator>
#include <QtWidgets/QApplication>

#include <optional>

#include "app/exit_codes.h"
#include "qt/pictures.h"
#include "qt/qt_toolkit.h"
#include "resources/resource_ids.h"
#include "ui/texts.h"

namespace pavo::wizard {

int run_qt_dialog(CPavoUpgradeApp& app) {
    qt::QtDialogHost host;
    ModalLoop loop;
    loop.attach = [&host](CPavoUpgradeDlg& dialog) { qt::attach_dialog(host, dialog); };
    loop.run = [&host](CPavoUpgradeDlg&) { host.exec(); };
    // Finish is shown only after the terminal was checked to run the new firmware.
    return app.InitInstance(host, loop) == res::kIdOk ? kExitVerified : kExitNotUpgraded;
}

int run_qt_window(CPavoUpgradeApp& app, int argc, char** argv) {
    // QApplication keeps a reference to argc for its whole life.
    int qt_argc = argc;
    std::optional<QApplication> application;
    {
        // A display that cannot be opened is a usage error, not an abort.
        const qt::DisplayGuard guard;
        application.emplace(qt_argc, argv);
    }
    // Standard buttons and the file dialog speak the wizard's language too.
    QTranslator toolkit_texts;
    qt::install_toolkit_translations(toolkit_texts, system_language_offset());
    QApplication::setApplicationName(QString::fromUtf8(
        kApplicationTitle.data(), static_cast<qsizetype>(kApplicationTitle.size())));
    QApplication::setWindowIcon(qt::application_icon());
    return run_qt_dialog(app);
}

}  // namespace pavo::wizard
