// What the window needs from Qt before the dialog exists: Qt's own texts in the wizard's
// language, and a display – or a clear refusal instead of Qt's abort.
#pragma once

#include <QtCore/QTranslator>

#include <string>

namespace pavo::wizard::qt {

// Qt's own name for the language of a language offset ("de", "fr"), or "" for English,
// which needs no translation.
std::string toolkit_language(int language_offset);

// Loads Qt's own translations (qtbase: standard buttons, the file dialog) for the wizard's
// language into `translator` and installs it in the running application. False when the
// language needs them and they are not installed; the window then shows Qt's English.
bool install_toolkit_translations(QTranslator& translator, int language_offset);

// The one line the program prints when Qt cannot open a window: which display it tried
// (DISPLAY, or WAYLAND_DISPLAY for the Wayland platform), what Qt said, and the console
// alternative.
std::string display_refusal(const std::string& qt_reason);

// While alive, a fatal error of Qt (no display, a stale or refused one, no usable platform
// plugin) ends the process with the usage exit code and display_refusal's line instead of
// an abort and a core file; Qt's other messages are held back and passed on once the guard
// ends, so a refusal is one line. Only for the window's construction: nothing has touched
// a terminal then.
class DisplayGuard {
  public:
    DisplayGuard();
    ~DisplayGuard();
    DisplayGuard(const DisplayGuard&) = delete;
    DisplayGuard& operator=(const DisplayGuard&) = delete;
};

}  // namespace pavo::wizard::qt
