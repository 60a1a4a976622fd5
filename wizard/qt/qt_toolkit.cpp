/*
 * Holds back Qt's messages and the process's stderr while the window is made, so that a fatal
 * display error becomes one usage line and exit status instead of an abort, and picks and installs
 * Qt's own translations. DisplayGuard's constructor clears the shared state, sends stderr to a
 * temporary file and installs on_qt_message. Non-fatal messages are queued, and the first qt.qpa
 * one is kept as the reason. A fatal message restores stderr, adds the first line written there,
 * prints display_refusal's line and exits. Otherwise the destructor replays the held stderr and
 * the queued messages in order.
 */
#include "qt/qt_toolkit.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLibraryInfo>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/exit_codes.h"
#include "ui/texts.h"

namespace pavo::wizard::qt {

namespace {

// An unset variable reads as "", so callers test for emptiness, never for null.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

struct HeldMessage {
    QtMsgType type;
    std::string category;
    QString text;
};

// The guard's state: Qt's handler is process-wide, so is this.
QtMessageHandler g_previous_handler = nullptr;
std::vector<HeldMessage> g_held;
std::string g_first_qpa_message;
// libxcb writes its own complaints ("Authorization required …") straight to stderr; they
// are held in a temporary file while the window is made.
int g_saved_stderr = -1;
std::FILE* g_held_stderr = nullptr;

// Flushing first keeps earlier buffered output on the real stderr. If tmpfile, dup or dup2 fails,
// g_saved_stderr is -1 and stderr stays where it was.
void hold_stderr() {
    std::fflush(stderr);
    g_held_stderr = std::tmpfile();
    g_saved_stderr = g_held_stderr != nullptr ? ::dup(STDERR_FILENO) : -1;
    if (g_saved_stderr < 0 || ::dup2(::fileno(g_held_stderr), STDERR_FILENO) < 0) {
        if (g_saved_stderr >= 0) {
            ::close(g_saved_stderr);
            g_saved_stderr = -1;
        }
    }
}

// Puts stderr back; returns what was written to it meanwhile.
std::string restore_stderr() {
    // Both globals are reset here, so a second call returns "" and leaves the descriptors alone.
    std::string held;
    std::fflush(stderr);
    if (g_saved_stderr >= 0) {
        ::dup2(g_saved_stderr, STDERR_FILENO);
        ::close(g_saved_stderr);
        g_saved_stderr = -1;
    }
    if (g_held_stderr != nullptr) {
        std::rewind(g_held_stderr);
        char block[512];
        std::size_t got = 0;
        while ((got = std::fread(block, 1, sizeof block, g_held_stderr)) > 0) {
            held.append(block, got);
        }
        std::fclose(g_held_stderr);
        g_held_stderr = nullptr;
    }
    return held;
}

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    const std::string category = context.category != nullptr ? context.category : "";
    if (type != QtFatalMsg) {
        // rfind at position 0 is a prefix test, and only the first qt.qpa message is kept.
        if (category.rfind("qt.qpa", 0) == 0 && g_first_qpa_message.empty()) {
            // "could not connect to display :7" says more than the fatal lines after it.
            g_first_qpa_message = text.toStdString();
        }
        g_held.push_back({type, category, text});
        return;
    }
    std::string reason = g_first_qpa_message.empty() ? text.toStdString() : g_first_qpa_message;
    // What the X library said itself (a refused authorization) is the real reason.
    const std::string held = restore_stderr();
    // Leading line breaks are skipped and only the first line is taken: held "\nAuthorization
    // required\nmore" adds ": Authorization required".
    const std::size_t start = held.find_first_not_of("\r\n");
    if (start != std::string::npos) {
        reason += ": " + held.substr(start, held.find_first_of("\r\n", start) - start);
    }
    // Printed after stderr is restored, so it reaches the real stream rather than the temporary
    // file.
    const std::string line = "velt-510-vita: " + display_refusal(reason) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    // No abort: a missing display is the caller's mistake, not a crash worth a core file.
    std::_Exit(kExitUsage);
}

}  // namespace

std::string toolkit_language(int language_offset) {
    if (language_offset == kLanguageOffsetGerman) {
        return "de";
    }
    if (language_offset == kLanguageOffsetFrench) {
        return "fr";
    }
    return "";
}

// English returns true without loading anything, and after a failed load nothing is installed.
bool install_toolkit_translations(QTranslator& translator, int language_offset) {
    const std::string language = toolkit_language(language_offset);
    if (language.empty()) {
        return true;
    }
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator.load(QString::fromStdString("qtbase_" + language), folder)) {
        return false;
    }
    return QCoreApplication::installTranslator(&translator);
}

std::string display_refusal(const std::string& qt_reason) {
    // Wayland is assumed when QT_QPA_PLATFORM starts with "wayland", or when DISPLAY is empty but
    // WAYLAND_DISPLAY is set.
    const bool wayland =
        environment("QT_QPA_PLATFORM").rfind("wayland", 0) == 0 ||
        (environment("DISPLAY").empty() && !environment("WAYLAND_DISPLAY").empty());
    const std::string variable = wayland ? "WAYLAND_DISPLAY" : "DISPLAY";
    std::string reason = qt_reason;
    // Trailing newlines and periods are dropped so the text closes cleanly before ")": "could not
    // connect to display :7.\n" becomes "could not connect to display :7". Inner line breaks
    // become spaces, which keeps the refusal on one line.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '.')) {
        reason.pop_back();
    }
    for (char& c : reason) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return "the window cannot be opened on the display " + variable + "=\"" +
           environment(variable.c_str()) + "\" (" + reason +
           "). Run it on the desktop, or on the console with --headless --serial SERIAL "
           "--package FILE.ppu.";
}

DisplayGuard::DisplayGuard() {
    g_held.clear();
    g_first_qpa_message.clear();
    hold_stderr();
    // The previous handler is saved so that the destructor can put it back.
    g_previous_handler = qInstallMessageHandler(on_qt_message);
}

DisplayGuard::~DisplayGuard() {
    // The handler is reinstated before the replay, so replayed messages reach it instead of being
    // queued again.
    qInstallMessageHandler(g_previous_handler);
    const std::string written = restore_stderr();
    std::fputs(written.c_str(), stderr);
    std::vector<HeldMessage> held;
    held.swap(g_held);
    for (const HeldMessage& message : held) {
        // The bytes must outlive the context that points at them. The original file, line and
        // function are not kept.
        const QByteArray category = QByteArray::fromStdString(message.category);
        const QMessageLogContext context(nullptr, 0, nullptr, category.constData());
        qt_message_output(message.type, context, message.text);
    }
}

}  // namespace pavo::wizard::qt
