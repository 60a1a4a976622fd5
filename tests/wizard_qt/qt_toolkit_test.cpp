// Qt's own texts in the wizard's language: the standard buttons of the wizard's message
// boxes and the file dialog's labels come from Qt's translations, loaded for German and
// French and left alone for English.
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <string>

#include "qt/qt_toolkit.h"
#include "ui/texts.h"

class QtToolkitTest : public QObject {
    Q_OBJECT

  private slots:
    void translations_data();
    void translations();
    void refusal_names_display_and_console();
};

void QtToolkitTest::translations_data() {
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("cancel");
    QTest::addColumn<QString>("look_in");
    QTest::newRow("english") << pavo::wizard::kLanguageOffsetEnglish << QString() << "Cancel"
                             << "Look in:";
    QTest::newRow("german") << pavo::wizard::kLanguageOffsetGerman << "de"
                            << "Abbrechen"
                            << "Suchen in:";
    QTest::newRow("french") << pavo::wizard::kLanguageOffsetFrench << "fr"
                            << "Annuler"
                            << "Voir dans :";
}

void QtToolkitTest::translations() {
    QFETCH(int, offset);
    QFETCH(QString, language);
    QFETCH(QString, cancel);
    QFETCH(QString, look_in);
    QCOMPARE(QString::fromStdString(pavo::wizard::qt::toolkit_language(offset)), language);
    QTranslator translator;
    QVERIFY(pavo::wizard::qt::install_toolkit_translations(translator, offset));

    // The buttons the wizard's message boxes get.
    QMessageBox box;
    box.addButton(QMessageBox::Ok);
    QPushButton* cancel_button = box.addButton(QMessageBox::Cancel);
    QCOMPARE(cancel_button->text().remove('&'), cancel);

    // The file dialog the package and backup pages open (Qt's own, not the desktop's).
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    auto* label = dialog.findChild<QLabel*>("lookInLabel");
    QVERIFY(label != nullptr);
    QCOMPARE(label->text().remove('&'), look_in);
}

void QtToolkitTest::refusal_names_display_and_console() {
    qputenv("DISPLAY", ":93");
    qunsetenv("WAYLAND_DISPLAY");
    qunsetenv("QT_QPA_PLATFORM");
    const std::string line =
        pavo::wizard::qt::display_refusal("could not connect to display :93\n");
    QVERIFY2(line.find("DISPLAY=\":93\"") != std::string::npos, line.c_str());
    QVERIFY2(line.find("--headless") != std::string::npos, line.c_str());
    QVERIFY2(line.find('\n') == std::string::npos, line.c_str());
    qputenv("QT_QPA_PLATFORM", "wayland");
    qputenv("WAYLAND_DISPLAY", "wayland-7");
    const std::string wayland = pavo::wizard::qt::display_refusal("no compositor");
    QVERIFY2(wayland.find("WAYLAND_DISPLAY=\"wayland-7\"") != std::string::npos, wayland.c_str());
}

QTEST_MAIN(QtToolkitTest)
#include "qt_toolkit_test.moc"
