// The two dialog templates (wizard 90, about 91) as plain records: every control with its
// identifier, kind, template text, place and size in dialog units and its initial state.
// A host builds its window from these; the test host starts from the same state.
#pragma once

#include <cstddef>
#include <span>

namespace pavo::wizard::res {

enum class ControlKind {
    PushButton,
    CheckBox,  // auto check box
    StaticText,
    GroupBox,
    ListView,  // report style, single selection, selection always shown, no sortable header
    ComboBox,  // drop-down list
    ProgressBar,
    Picture,
};

struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* text;  // UTF-8; empty when the template gives none
    int x, y, width, height;
    bool visible;
    bool enabled;
    bool centred;  // centred static text
};

struct DialogTemplate {
    int id;
    int width, height;
    const char* font_face;
    int font_points;
    const char* caption;
    std::span<const ControlTemplate> controls;
};

const DialogTemplate& wizard_dialog_template();
const DialogTemplate& about_dialog_template();

// The control of `dialog` with identifier `id`, or nullptr.
const ControlTemplate* find_control(const DialogTemplate& dialog, int id);

}  // namespace pavo::wizard::res
