/*
 * Runs the wizard's dialog on Qt widgets. The constructor builds every control from the dialog
 * template, sized in dialog units taken from the window's font, and keeps it in a map by
 * identifier; each setter and getter looks the identifier up and does nothing, or returns a
 * neutral value, when it is missing or of another kind. User actions reach the dialog logic
 * through the `events` callbacks, while changes made by the program raise quiet_ so they are not
 * reported back. The window closes only after end_dialog, and device notices are copied on the
 * platform's thread, then delivered on the UI thread.
 */
#include "qt/qt_dialog_host.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <QtCore/QDir>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QAction>
#include <QtGui/QCloseEvent>
#include <QtGui/QFontMetrics>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>

#include "pavo/platform/notifications.h"
#include "pavo/win_errors.h"
#include "qt/pictures.h"
#include "ui/directory_listing.h"

namespace pavo::wizard::qt {

namespace {

// A notice record is small; anything claiming more is cut, so a bad size cannot make the
// copy read far past the record.
constexpr std::uint32_t kMaxNoticeBytes = 4096;

QString qstr(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

// MulDiv as the PC rounds it: to nearest, halves away from zero.
int mul_div(int value, int numerator, int denominator) {
    // The product is taken in 64 bits so it cannot overflow int. Example: mul_div(7, 6, 4) gives
    // (42 + 2) / 4 = 11 for 10.5, and mul_div(-7, 6, 4) gives (-42 - 2) / 4 = -11.
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}

// The list view's header gives each column this much room beyond its title.
int header_margin(const QWidget& list) {
    return 2 * list.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &list) + 8;
}

// A case-blind Qt wildcard for one PC pattern: the PC's file system ignores case, and
// "*.*" there means every file, with or without a dot.
QString qt_pattern(const std::string& pattern) {
    if (pattern == "*.*") {
        return QStringLiteral("*");
    }
    QString out;
    for (const QChar c : QString::fromStdString(pattern)) {
        // Each letter that has two cases becomes a class holding both, so "*.Bak" turns into
        // "*.[bB][aA][kK]"; digits, dots and wildcards pass as they are.
        if (c.isLetter() && c.toLower() != c.toUpper()) {
            out += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
        } else {
            out += c;
        }
    }
    return out;
}

// "Label |pattern|Label |pattern||" to Qt name filters. The label is shown as it is; the
// pattern Qt matches goes in a trailing parenthesis that the dialog does not show.
QStringList name_filters(const std::string& filter) {
    // A field ends only at a '|', so text after the last one is dropped; fields pair up as label
    // and pattern list, and an empty label ends the list. Example: "Data |*.d;*.e||" gives the
    // fields "Data ", "*.d;*.e" and "", hence the single filter "Data (*.[dD] *.[eE])".
    QStringList filters;
    std::vector<std::string> fields;
    std::string field;
    for (const char c : filter) {
        if (c == '|') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (fields[i].empty()) {
            break;
        }
        QStringList patterns;
        std::string one;
        // The appended ';' flushes the last pattern; spaces are dropped, and an empty pattern
        // between two ';' is skipped.
        for (const char c : fields[i + 1] + ";") {
            if (c == ';') {
                if (!one.empty()) {
                    patterns << qt_pattern(one);
                }
                one.clear();
            } else if (c != ' ') {
                one += c;
            }
        }
        filters << QString::fromStdString(fields[i]).trimmed() + QStringLiteral(" (") +
                       patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return filters;
}

QMessageBox::Icon box_icon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Error:
            return QMessageBox::Critical;
        case MessageIcon::Question:
            return QMessageBox::Question;
        case MessageIcon::Information:
            return QMessageBox::Information;
        case MessageIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

// A static text. Where two share one place (the download and the upload line), the PC
// shows only the upper one, since its static texts paint their own background; here the
// lower one leaves its text unpainted while the upper one is shown.
class StaticLabel final : public QLabel {
  public:
    using QLabel::QLabel;
    // A QPointer turns null if the covering label is destroyed, and this label then paints again.
    QPointer<QWidget> covered_by;

  protected:
    void paintEvent(QPaintEvent* event) override {
        // isHidden reads the control's own flag, so the rule already holds before the window is
        // shown.
        if (covered_by != nullptr && !covered_by->isHidden()) {
            return;
        }
        QLabel::paintEvent(event);
    }
};

// Makes `label` show `bitmap_id` at its own size.
void put_bitmap(QLabel& label, int bitmap_id) {
    // The picture is drawn at the label's present size, so the label must already be placed; the
    // identifier is also kept as a dynamic property of the label.
    label.setPixmap(draw_bitmap(bitmap_id, label.size()));
    label.setProperty("pavo_bitmap", bitmap_id);
}

// Builds one template control as a child of `parent`.
QWidget* make_control(const res::ControlTemplate& entry, QWidget& parent) {
    // Every widget is a child of `parent`, which deletes it. A kind the switch does not name gives
    // null, and callers skip that entry.
    const QString text = QString::fromUtf8(entry.text);
    switch (entry.kind) {
        case res::ControlKind::PushButton: {
            auto* button = new QPushButton(text, &parent);
            // Enter must not press a button the user is not looking at.
            button->setAutoDefault(false);
            return button;
        }
        case res::ControlKind::CheckBox:
            return new QCheckBox(text, &parent);
        case res::ControlKind::StaticText: {
            auto* label = new StaticLabel(text, &parent);
            // Plain text, so markup characters in a message are shown as they are.
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            label->setAlignment(Qt::AlignTop | (entry.centred ? Qt::AlignHCenter : Qt::AlignLeft));
            return label;
        }
        case res::ControlKind::GroupBox:
            return new QGroupBox(text, &parent);
        case res::ControlKind::ListView: {
            auto* list = new QTreeWidget(&parent);
            list->setRootIsDecorated(false);
            list->setItemsExpandable(false);
            list->setUniformRowHeights(true);
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setSelectionBehavior(QAbstractItemView::SelectItems);
            list->setSortingEnabled(false);
            // The list starts with no columns; list_insert_column adds them one at a time.
            list->setColumnCount(0);
            // Headers can be neither clicked nor dragged, so a column number used by the dialog
            // keeps naming the same column.
            list->header()->setSectionsClickable(false);
            list->header()->setSectionsMovable(false);
            list->header()->setStretchLastSection(false);
            list->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            return list;
        }
        case res::ControlKind::ComboBox:
            return new QComboBox(&parent);
        case res::ControlKind::ProgressBar: {
            auto* bar = new QProgressBar(&parent);
            bar->setRange(0, 100);
            bar->setValue(0);
            bar->setTextVisible(false);
            return bar;
        }
        case res::ControlKind::Picture: {
            auto* picture = new QLabel(&parent);
            // The picture stretches to fill the label, whatever size the pixmap has.
            picture->setScaledContents(true);
            return picture;
        }
    }
    return nullptr;
}

void place(QWidget& widget, const res::ControlTemplate& entry, const DialogUnits& units) {
    QRect rect = units.to_pixels(entry.x, entry.y, entry.width, entry.height);
    // A drop-down list's template height includes its opened list; closed it is one line.
    if (entry.kind == res::ControlKind::ComboBox) {
        rect.setHeight(std::min(rect.height(), widget.sizeHint().height()));
    }
    widget.setGeometry(rect);
    widget.setVisible(entry.visible);
    widget.setEnabled(entry.enabled);
    // The identifier is kept both as a property and in the object name, "control_" followed by the
    // number.
    widget.setProperty("pavo_id", entry.id);
    widget.setObjectName(QStringLiteral("control_%1").arg(entry.id));
}

}  // namespace

DialogUnits DialogUnits::of_font(const QFont& font) {
    const QFontMetrics metrics(font);
    const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    DialogUnits units;
    // The alphabet's 52 letters divided by 26 give twice the average letter width; adding one and
    // halving rounds that average. Example: an advance of 338 px gives 13, then (13 + 1) / 2 = 7.
    // base_y is the full line height.
    units.base_x = (metrics.horizontalAdvance(alphabet) / 26 + 1) / 2;
    units.base_y = metrics.height();
    return units;
}

// Both edges are converted and the size taken as their difference, so controls that meet in the
// template also meet in pixels. Example with base_x 6: x 10 and width 15 give left 15 and right
// mul_div(25, 6, 4) = 38, so 23 px wide.
QRect DialogUnits::to_pixels(int x, int y, int width, int height) const {
    const int left = mul_div(x, base_x, 4);
    const int top = mul_div(y, base_y, 8);
    const int right = mul_div(x + width, base_x, 4);
    const int bottom = mul_div(y + height, base_y, 8);
    return QRect(left, top, right - left, bottom - top);
}

QFont template_font(const res::DialogTemplate& dialog) {
    QFont font(QString::fromUtf8(dialog.font_face));
    // The SansSerif hint lets Qt choose a similar font when the template's face is not installed.
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(dialog.font_points);
    return font;
}

// The wizard's window. The title-bar close and Escape do not close it: they reach the
// dialog logic as Cancel, which decides (it refuses while a download runs).
class QtDialogHost::Window final : public QDialog {
  public:
    explicit Window(QtDialogHost& host) : host_(host) {}

    // Until end_dialog has set ended_, any accept or done is turned into a Cancel click, for the
    // dialog logic to judge.
    void done(int result) override {
        if (host_.ended_) {
            QDialog::done(result);
        } else {
            cancel();
        }
    }
    void reject() override { cancel(); }

  protected:
    void closeEvent(QCloseEvent* event) override {
        if (host_.ended_) {
            QDialog::closeEvent(event);
            return;
        }
        // The close is refused so the window stays; the Cancel request below is all that happens.
        event->ignore();
        cancel();
    }

  private:
    void cancel() {
        // Asked even while the Cancel button is disabled: during a download the dialog
        // then tells the user why the window stays, which beats a close box that does
        // nothing.
        if (host_.events.clicked) {
            host_.events.clicked(res::kIdCancel);
        }
    }

    QtDialogHost& host_;
};

QtDialogHost::QtDialogHost() : window_(std::make_unique<Window>(*this)) {
    const res::DialogTemplate& dialog = res::wizard_dialog_template();
    // Order matters: the font is set first, the units are measured from it, and build_controls
    // places every control with those units. The window's size is the template's width and height
    // in dialog units, fixed so that it cannot be resized.
    window_->setFont(template_font(dialog));
    units_ = DialogUnits::of_font(window_->font());
    window_->setWindowTitle(QString::fromUtf8(dialog.caption));
    window_->setWindowIcon(application_icon());
    window_->setFixedSize(units_.to_pixels(0, 0, dialog.width, dialog.height).size());
    // Entries from add_system_menu_entry become QActions on the window, and this policy shows them
    // on a right click.
    window_->setContextMenuPolicy(Qt::ActionsContextMenu);
    build_controls();
}

QtDialogHost::~QtDialogHost() {
    // No notice may reach a host that is going away: closing a registration waits for a
    // callback that is running.
    registrations_.clear();
    // Deleting the timers stops them, so none fires into a host being torn down. The loop then
    // unwinds every open begin_wait_cursor, so the override cursor is restored exactly once.
    timers_.clear();
    while (wait_depth_ > 0) {
        end_wait_cursor();
    }
}

void QtDialogHost::build_controls() {
    const res::DialogTemplate& dialog = res::wizard_dialog_template();
    for (const res::ControlTemplate& entry : dialog.controls) {
        QWidget* widget = make_control(entry, *window_);
        if (widget == nullptr) {
            continue;
        }
        place(*widget, entry, units_);
        controls_[entry.id] = widget;
        const int id = entry.id;
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            QObject::connect(button, &QAbstractButton::clicked, window_.get(), [this, id] {
                // quiet_ above zero means the program itself is changing controls, and such
                // changes are not reported.
                if (quiet_ == 0 && events.clicked) {
                    events.clicked(id);
                }
            });
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            // `activated` comes from the user only.
            QObject::connect(combo, &QComboBox::activated, window_.get(), [this, id] {
                if (quiet_ == 0 && events.selection_changed) {
                    events.selection_changed(id);
                }
            });
        } else if (auto* list = qobject_cast<QTreeWidget*>(widget)) {
            // -1 means no row is selected; list_selection_changed compares each new selection
            // against this stored value.
            list_selection_[id] = -1;
            QObject::connect(list, &QTreeWidget::itemSelectionChanged, window_.get(),
                             [this, id] { list_selection_changed(id); });
        }
    }
    // Stacking as on the PC: a control earlier in the template lies above a later one.
    for (auto it = dialog.controls.rbegin(); it != dialog.controls.rend(); ++it) {
        QWidget* widget = control(it->id);
        if (widget == nullptr) {
            continue;
        }
        // Raising in reverse order leaves the first template entry raised last, on top.
        widget->raise();
        auto* label = dynamic_cast<StaticLabel*>(widget);
        // Walks only the entries before this one, which lie above it. A static text whose
        // rectangle equals that of an earlier static text is painted only while that earlier one
        // is hidden; if several match, the last one wins.
        for (const res::ControlTemplate& upper : dialog.controls) {
            if (&upper == &*it) {
                break;
            }
            if (label != nullptr && upper.kind == res::ControlKind::StaticText &&
                upper.x == it->x && upper.y == it->y && upper.width == it->width &&
                upper.height == it->height) {
                label->covered_by = control(upper.id);
            }
        }
    }
    // Group boxes frame the controls inside them, so they lie underneath.
    for (auto& [id, widget] : controls_) {
        if (qobject_cast<QGroupBox*>(widget) != nullptr) {
            widget->lower();
        }
    }
    if (QWidget* banner = control(res::kBanner)) {
        // The banner control is taken to be a label; it is filled after placing, so the bitmap
        // matches its size.
        put_bitmap(*qobject_cast<QLabel*>(banner), res::kBannerBitmap);
    }
}

QDialog& QtDialogHost::window() const {
    return *window_;
}

QWidget* QtDialogHost::control(int id) const {
    const auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

int QtDialogHost::exec() {
    // When end_dialog ran before exec, the window is never shown and the stored result is returned
    // at once.
    if (ended_) {
        return result_;
    }
    window_->exec();
    return result_;
}

// ---------------------------------------------------------------- the window

void QtDialogHost::set_caption(std::string_view text) {
    window_->setWindowTitle(qstr(text));
}

bool QtDialogHost::add_system_menu_entry(int command, std::string_view text) {
    // Linux desktops have no per-program system menu: the entry goes into the window's
    // context menu (right click on the window) and answers to F1, the key for help.
    if (!window_->actions().isEmpty()) {
        // Every entry after the first is preceded by a separator.
        auto* separator = new QAction(window_.get());
        separator->setSeparator(true);
        window_->addAction(separator);
    }
    auto* action = new QAction(qstr(text), window_.get());
    // Each entry gets F1 as its shortcut, and it works anywhere in the window.
    action->setShortcut(QKeySequence(Qt::Key_F1));
    action->setShortcutContext(Qt::WindowShortcut);
    action->setProperty("pavo_command", command);
    QObject::connect(action, &QAction::triggered, window_.get(), [this, command] {
        if (events.system_command) {
            events.system_command(command);
        }
    });
    window_->addAction(action);
    return true;
}

std::vector<std::string> QtDialogHost::system_menu_entries() const {
    std::vector<std::string> entries;
    for (const QAction* action : window_->actions()) {
        // Separators are skipped, so the list holds the entry texts in the order they were added.
        if (!action->isSeparator()) {
            entries.push_back(utf8(action->text()));
        }
    }
    return entries;
}

// The about box uses its own template and its own font units, not the wizard's. Its picture and
// text are found by identifier, and any push button becomes the default and accepts the box.
std::unique_ptr<QDialog> QtDialogHost::make_about_box(std::string_view caption,
                                                      std::string_view text) const {
    const res::DialogTemplate& about = res::about_dialog_template();
    auto box = std::make_unique<QDialog>(window_.get());
    box->setFont(template_font(about));
    const DialogUnits units = DialogUnits::of_font(box->font());
    box->setFixedSize(units.to_pixels(0, 0, about.width, about.height).size());
    box->setWindowTitle(qstr(caption));
    for (const res::ControlTemplate& entry : about.controls) {
        QWidget* widget = make_control(entry, *box);
        if (widget == nullptr) {
            continue;
        }
        place(*widget, entry, units);
        if (entry.id == res::kAboutPicture) {
            put_bitmap(*qobject_cast<QLabel*>(widget), res::kAboutBitmap);
        } else if (entry.id == res::kAboutText) {
            qobject_cast<QLabel*>(widget)->setText(qstr(text));
        } else if (auto* ok = qobject_cast<QPushButton*>(widget)) {
            ok->setDefault(true);
            QObject::connect(ok, &QPushButton::clicked, box.get(), &QDialog::accept);
        }
    }
    return box;
}

void QtDialogHost::show_about_box(std::string_view caption, std::string_view text) {
    // The box lives only for this call: exec blocks until it is closed, then the unique_ptr
    // deletes it.
    const std::unique_ptr<QDialog> box = make_about_box(caption, text);
    box->exec();
}

void QtDialogHost::end_dialog(int result) {
    // ended_ is set before done() so that Window::done passes the result through instead of
    // turning it into Cancel. Timers are stopped so no tick reaches a dialog that has ended. If
    // the window is not showing yet, only the result is stored, and exec returns it.
    ended_ = true;
    result_ = result;
    for (auto& [id, timer] : timers_) {
        timer->stop();
    }
    if (window_->isVisible()) {
        window_->done(result);
    }
}

// ---------------------------------------------------------------- any control

void QtDialogHost::set_text(int id, std::string_view text) {
    QWidget* widget = control(id);
    const QString value = qstr(text);
    // Labels, buttons (push buttons and check boxes) and group boxes take text; any other kind, a
    // combo box included, ignores it.
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(value);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(value);
    } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        group->setTitle(value);
    }
}

std::string QtDialogHost::text(int id) const {
    const QWidget* widget = control(id);
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        return utf8(label->text());
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        return utf8(button->text());
    }
    if (const auto* group = qobject_cast<const QGroupBox*>(widget)) {
        return utf8(group->title());
    }
    // A combo box reports its current entry's text; an unknown identifier or another kind gives an
    // empty string.
    if (const auto* combo = qobject_cast<const QComboBox*>(widget)) {
        return utf8(combo->currentText());
    }
    return {};
}

void QtDialogHost::show(int id, bool visible) {
    if (QWidget* widget = control(id)) {
        widget->setVisible(visible);
    }
}

bool QtDialogHost::is_visible(int id) const {
    // The control's own flag: true even before the window itself is on screen.
    const QWidget* widget = control(id);
    return widget != nullptr && !widget->isHidden();
}

void QtDialogHost::enable(int id, bool enabled) {
    if (QWidget* widget = control(id)) {
        widget->setEnabled(enabled);
    }
}

bool QtDialogHost::is_enabled(int id) const {
    const QWidget* widget = control(id);
    return widget != nullptr && widget->isEnabled();
}

void QtDialogHost::set_focus(int id) {
    if (QWidget* widget = control(id)) {
        widget->setFocus(Qt::OtherFocusReason);
    }
}

void QtDialogHost::set_font(int id, const FontRequest& request) {
    QWidget* widget = control(id);
    if (widget == nullptr) {
        return;
    }
    QFont font(qstr(request.face));
    font.setStyleHint(QFont::SansSerif);
    // Height 0 keeps the face's default size; the sign is dropped, so -16 and 16 both become 16
    // pixels.
    if (request.height != 0) {
        // The PC's font height is the character height in pixels.
        font.setPixelSize(std::abs(request.height));
    }
    font.setBold(request.bold);
    widget->setFont(font);
}

void QtDialogHost::set_bitmap(int id, int bitmap_id) {
    if (auto* label = qobject_cast<QLabel*>(control(id))) {
        put_bitmap(*label, bitmap_id);
    }
}

// ---------------------------------------------------------------- check box, progress

int QtDialogHost::check_state(int id) const {
    const auto* box = qobject_cast<const QCheckBox*>(control(id));
    if (box == nullptr) {
        // A missing control, or one that is not a check box, reads as unchecked.
        return kUnchecked;
    }
    switch (box->checkState()) {
        case Qt::Checked:
            return kChecked;
        case Qt::PartiallyChecked:
            return kIndeterminate;
        case Qt::Unchecked:
            break;
    }
    return kUnchecked;
}

void QtDialogHost::set_check_state(int id, int state) {
    auto* box = qobject_cast<QCheckBox*>(control(id));
    if (box == nullptr) {
        return;
    }
    // Only the dialog can make the box indeterminate; a click still toggles on and off.
    box->setTristate(state == kIndeterminate);
    // Any state other than kChecked and kIndeterminate leaves the box unchecked.
    box->setCheckState(state == kChecked         ? Qt::Checked
                       : state == kIndeterminate ? Qt::PartiallyChecked
                                                 : Qt::Unchecked);
}

void QtDialogHost::set_progress_range(int id, int low, int high) {
    if (auto* bar = qobject_cast<QProgressBar*>(control(id))) {
        bar->setRange(low, high);
    }
}

void QtDialogHost::set_progress(int id, int position) {
    if (auto* bar = qobject_cast<QProgressBar*>(control(id))) {
        // Qt's progress bar ignores a value outside its range; clamping pins it to the nearer end
        // instead, so 120 on a range of 0 to 100 shows 100.
        bar->setValue(std::clamp(position, bar->minimum(), bar->maximum()));
    }
}

int QtDialogHost::progress(int id) const {
    const auto* bar = qobject_cast<const QProgressBar*>(control(id));
    return bar == nullptr ? -1 : bar->value();
}

// ---------------------------------------------------------------- list view

namespace {

QTreeWidget* as_list(QWidget* widget) {
    return qobject_cast<QTreeWidget*>(widget);
}

bool valid_column(const QTreeWidget& list, int column) {
    return column >= 0 && column < list.columnCount();
}

}  // namespace

int QtDialogHost::list_column_count(int id) const {
    const QTreeWidget* list = as_list(control(id));
    return list == nullptr ? -1 : list->columnCount();
}

// Qt cannot insert a column, so the header titles are read out, the new title is inserted and the
// whole header is set again. A column outside 0 to count is appended.
void QtDialogHost::list_insert_column(int id, int column, std::string_view title) {
    QTreeWidget* list = as_list(control(id));
    if (list == nullptr) {
        return;
    }
    const int count = list->columnCount();
    if (column < 0 || column > count) {
        column = count;
    }
    QStringList titles;
    for (int i = 0; i < count; ++i) {
        titles << list->headerItem()->text(i);
    }
    titles.insert(column, qstr(title));
    list->setColumnCount(count + 1);
    list->setHeaderLabels(titles);
    // Cells right of the new column move one column on.
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = list->topLevelItem(row);
        // Example: cells "a" and "b" with a title inserted at column 1 become "a", "" and "b":
        // cell 2 takes "b" from cell 1, then cell 1 is emptied.
        for (int i = count; i > column; --i) {
            item->setText(i, item->text(i - 1));
        }
        item->setText(column, QString());
    }
}

void QtDialogHost::list_fit_column_to_title(int id, int column) {
    QTreeWidget* list = as_list(control(id));
    if (list == nullptr || !valid_column(*list, column)) {
        return;
    }
    const QFontMetrics metrics(list->header()->font());
    // The width is the title's pixel width in the header's font plus the header margin, so the
    // title just fits.
    const int width =
        metrics.horizontalAdvance(list->headerItem()->text(column)) + header_margin(*list);
    list->header()->resizeSection(column, width);
}

int QtDialogHost::list_column_width(int id, int column) const {
    const QTreeWidget* list = as_list(control(id));
    if (list == nullptr || !valid_column(*list, column)) {
        return 0;
    }
    return list->header()->sectionSize(column);
}

void QtDialogHost::list_set_column_width(int id, int column, int width) {
    QTreeWidget* list = as_list(control(id));
    if (list != nullptr && valid_column(*list, column)) {
        // A negative width becomes 0.
        list->header()->resizeSection(column, std::max(width, 0));
    }
}

void QtDialogHost::list_set_full_row_select(int id, bool on) {
    QTreeWidget* list = as_list(control(id));
    if (list == nullptr) {
        return;
    }
    // Full-row mode selects whole rows and draws the focus across all columns; with it off, single
    // cells are selected.
    list->setSelectionBehavior(on ? QAbstractItemView::SelectRows : QAbstractItemView::SelectItems);
    list->setAllColumnsShowFocus(on);
}

int QtDialogHost::list_row_count(int id) const {
    const QTreeWidget* list = as_list(control(id));
    return list == nullptr ? 0 : list->topLevelItemCount();
}

int QtDialogHost::list_insert_row(int id, int row, std::string_view text) {
    QTreeWidget* list = as_list(control(id));
    if (list == nullptr) {
        return -1;
    }
    // quiet_ keeps Qt's selection signals from this insert out of the events. Inserting above the
    // selected row moves its index, so the stored row is read again: with row 2 selected, an
    // insert at 0 stores 3. A row outside 0 to count is appended, and the row actually used is
    // returned.
    ++quiet_;
    const int count = list->topLevelItemCount();
    if (row < 0 || row > count) {
        row = count;
    }
    auto* item = new QTreeWidgetItem();
    item->setText(0, qstr(text));
    list->insertTopLevelItem(row, item);
    list_selection_[id] = list_selected_row(id);
    --quiet_;
    return row;
}

void QtDialogHost::list_set_cell(int id, int row, int column, std::string_view text) {
    QTreeWidget* list = as_list(control(id));
    if (list == nullptr || column < 0) {
        return;
    }
    // topLevelItem gives null for a row out of range, so such a call does nothing.
    if (QTreeWidgetItem* item = list->topLevelItem(row)) {
        item->setText(column, qstr(text));
    }
}

std::string QtDialogHost::list_cell(int id, int row, int column) const {
    const QTreeWidget* list = as_list(control(id));
    if (list == nullptr || column < 0) {
        return {};
    }
    const QTreeWidgetItem* item = list->topLevelItem(row);
    return item == nullptr ? std::string() : utf8(item->text(column));
}

void QtDialogHost::list_delete_row(int id, int row) {
    QTreeWidget* list = as_list(control(id));
    if (list == nullptr || row < 0 || row >= list->topLevelItemCount()) {
        return;
    }
    // Qt moves the selection to a neighbour of a removed row; the PC's list leaves nothing
    // selected then, and the dialog relies on that.
    const int before = list_selected_row(id);
    ++quiet_;
    delete list->takeTopLevelItem(row);
    --quiet_;
    // Example: with row 3 selected, deleting row 1 selects row 2, while deleting row 3 itself
    // leaves none. list_select runs quiet, so no change is reported.
    list_select(id, before == row ? -1 : before > row ? before - 1 : before);
}

void QtDialogHost::list_delete_all(int id) {
    QTreeWidget* list = as_list(control(id));
    if (list == nullptr) {
        return;
    }
    ++quiet_;
    list->clear();
    // Set directly to -1, since every row is gone.
    list_selection_[id] = -1;
    --quiet_;
}

int QtDialogHost::list_selected_row(int id) const {
    const QTreeWidget* list = as_list(control(id));
    if (list == nullptr) {
        return -1;
    }
    const QList<QTreeWidgetItem*> selected = list->selectedItems();
    // With single selection there is at most one selected item; its index is the row.
    return selected.isEmpty() ? -1 : list->indexOfTopLevelItem(selected.first());
}

void QtDialogHost::list_select(int id, int row) {
    QTreeWidget* list = as_list(control(id));
    if (list == nullptr) {
        return;
    }
    ++quiet_;
    // A row out of range, -1 included, clears both the selection and the current item.
    QTreeWidgetItem* item = list->topLevelItem(row);
    if (item == nullptr) {
        list->clearSelection();
        list->setCurrentItem(nullptr);
    } else {
        list->setCurrentItem(item, 0, QItemSelectionModel::ClearAndSelect);
    }
    // The stored row is refreshed so that a later user change is compared against this state.
    list_selection_[id] = list_selected_row(id);
    --quiet_;
}

void QtDialogHost::list_selection_changed(int id) {
    const int now = list_selected_row(id);
    const int before = list_selection_[id];
    // The stored row is updated even when quiet, so the next user change compares against what is
    // really selected. Example: a click moving the selection from row 1 to row 4 reports (1,
    // false) then (4, true); a click on the row already selected reports nothing.
    list_selection_[id] = now;
    if (quiet_ != 0 || now == before || !events.list_item_changed) {
        return;
    }
    // As the PC reports it: first the old row losing the selection, then the new one
    // gaining it.
    if (before >= 0) {
        events.list_item_changed(id, before, false);
    }
    if (now >= 0) {
        events.list_item_changed(id, now, true);
    }
}

// ---------------------------------------------------------------- combo box

void QtDialogHost::combo_clear(int id) {
    if (auto* combo = qobject_cast<QComboBox*>(control(id))) {
        ++quiet_;
        combo->clear();
        --quiet_;
    }
}

int QtDialogHost::combo_add(int id, std::string_view text) {
    auto* combo = qobject_cast<QComboBox*>(control(id));
    if (combo == nullptr) {
        return -1;
    }
    ++quiet_;
    // Qt makes the first item added to an empty combo box current; restoring the old index keeps
    // "nothing selected" as -1. The new entry's index is returned.
    const int previous = combo->currentIndex();
    combo->addItem(qstr(text));
    // A drop-down list keeps its selection (or its lack of one) when an entry is added.
    combo->setCurrentIndex(previous);
    --quiet_;
    return combo->count() - 1;
}

// Adds the names list_directory returns for the process's current directory, or for "." when that
// cannot be read, and returns how many were added; it returns 0 when the control is not a combo
// box.
int QtDialogHost::combo_add_directory(int id, std::string_view pattern) {
    if (qobject_cast<QComboBox*>(control(id)) == nullptr) {
        return 0;
    }
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    const std::vector<std::string> names = list_directory(error ? "." : here.string(), pattern);
    for (const std::string& name : names) {
        combo_add(id, name);
    }
    return static_cast<int>(names.size());
}

int QtDialogHost::combo_count(int id) const {
    const auto* combo = qobject_cast<const QComboBox*>(control(id));
    return combo == nullptr ? 0 : combo->count();
}

std::string QtDialogHost::combo_item(int id, int index) const {
    const auto* combo = qobject_cast<const QComboBox*>(control(id));
    if (combo == nullptr || index < 0 || index >= combo->count()) {
        return {};
    }
    return utf8(combo->itemText(index));
}

int QtDialogHost::combo_selection(int id) const {
    const auto* combo = qobject_cast<const QComboBox*>(control(id));
    return combo == nullptr ? -1 : combo->currentIndex();
}

void QtDialogHost::combo_select(int id, int index) {
    auto* combo = qobject_cast<QComboBox*>(control(id));
    if (combo == nullptr) {
        return;
    }
    ++quiet_;
    // An index out of range leaves the box with no selection.
    combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
    --quiet_;
}

// ---------------------------------------------------------------- modal questions

int QtDialogHost::message_box(const MessageBoxRequest& request) {
    // Before the window is on screen (the start-up boxes) a box stands on its own.
    QWidget* parent = window_->isVisible() ? window_.get() : nullptr;
    QMessageBox box(box_icon(request.icon), qstr(request.caption), qstr(request.text),
                    QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    // The box that stands on its own takes the window's icon.
    if (parent == nullptr) {
        box.setWindowIcon(window_->windowIcon());
    }
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    QPushButton* cancel = nullptr;
    // Only MessageButtons::OkCancel adds a Cancel button; any other value shows OK alone.
    if (request.buttons == MessageButtons::OkCancel) {
        cancel = box.addButton(QMessageBox::Cancel);
    }
    box.setDefaultButton(ok);
    // Escape and the title-bar close mean Cancel where there is one, OK otherwise.
    box.setEscapeButton(cancel != nullptr ? cancel : ok);
    if (request.system_modal) {
        // A system-modal request blocks every window of the program and keeps the box above other
        // windows.
        box.setWindowModality(Qt::ApplicationModal);
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    }
    box.exec();
    // Any outcome other than the OK button, Escape and the close box included, answers Cancel when
    // there is one; a box with OK alone always answers OK.
    if (cancel != nullptr && box.clickedButton() != ok) {
        return kAnswerCancel;
    }
    return kAnswerOk;
}

bool QtDialogHost::file_dialog(bool save, const FileDialogRequest& request, std::string& path) {
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    // The start folder is the request's own, else the current directory, else ".".
    const QString directory = !request.initial_directory.empty()
                                  ? qstr(request.initial_directory)
                                  : QString::fromStdString(error ? "." : here.string());
    QFileDialog dialog(window_.get(), QString(), directory);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Only opening with must_exist demands an existing file.
    dialog.setFileMode(save || !request.must_exist ? QFileDialog::AnyFile
                                                   : QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::ReadOnly, false);
    // No "replace?" question: a backup is never written over an existing file, and the
    // wizard says so itself, naming the file.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, save);
    // Hides the parenthesised patterns that name_filters appends, so only the labels show.
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setNameFilters(name_filters(request.filter));
    // Qt adds this suffix when the chosen name has none.
    dialog.setDefaultSuffix(qstr(request.default_extension));
    // A wildcard in the name field is the PC's way to show the filter; the filter list
    // already does that here.
    if (!request.initial_name.empty() &&
        request.initial_name.find_first_of("*?") == std::string::npos) {
        dialog.selectFile(qstr(request.initial_name));
    }
    // Cancel, or an accept with no file, leaves `path` as it was and returns false.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return false;
    }
    // The first chosen path, with its separators in the platform's own form.
    path = utf8(QDir::toNativeSeparators(dialog.selectedFiles().first()));
    return true;
}

bool QtDialogHost::open_file_dialog(const FileDialogRequest& request, std::string& path) {
    return file_dialog(false, request, path);
}

bool QtDialogHost::save_file_dialog(const FileDialogRequest& request, std::string& path) {
    return file_dialog(true, request, path);
}

// ---------------------------------------------------------------- time and cursor

void QtDialogHost::set_timer(int timer_id, int period_ms) {
    // The timer is created and connected once per identifier; later calls only restart it with the
    // new period. A negative period becomes 0, which Qt fires each time the window-system events
    // have been processed.
    std::unique_ptr<QTimer>& timer = timers_[timer_id];
    if (!timer) {
        timer = std::make_unique<QTimer>();
        // The connection is tied to window_, so it ends when the window is destroyed.
        QObject::connect(timer.get(), &QTimer::timeout, window_.get(), [this, timer_id] {
            if (events.timer) {
                events.timer(timer_id);
            }
        });
    }
    timer->start(std::max(period_ms, 0));
}

void QtDialogHost::kill_timer(int timer_id) {
    const auto it = timers_.find(timer_id);
    if (it != timers_.end()) {
        // The timer is stopped but kept, so set_timer can restart the same object.
        it->second->stop();
    }
}

bool QtDialogHost::timer_running(int timer_id) const {
    const auto it = timers_.find(timer_id);
    return it != timers_.end() && it->second->isActive();
}

int QtDialogHost::timer_period(int timer_id) const {
    // Gives 0 for a stopped or unknown timer, whatever period it had last.
    return timer_running(timer_id) ? timers_.at(timer_id)->interval() : 0;
}

void QtDialogHost::begin_wait_cursor() {
    // Calls nest: only the first sets the wait cursor, and only the matching last end restores it.
    // Example: begin, begin, end keeps it, and the next end restores it. An end with no open begin
    // is ignored.
    if (wait_depth_++ == 0) {
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    }
}

void QtDialogHost::end_wait_cursor() {
    if (wait_depth_ == 0) {
        return;
    }
    if (--wait_depth_ == 0) {
        QGuiApplication::restoreOverrideCursor();
    }
}

// ---------------------------------------------------------------- device notifications

int QtDialogHost::register_device_notifications(std::string_view interface_class) {
    // The Registration's address is the callback context, and the unique_ptr in registrations_
    // keeps it at that address. On failure it is destroyed and 0 is returned; on success the
    // number is returned and then advanced, so each registration gets its own number.
    auto registration = std::make_unique<Registration>();
    registration->host = this;
    registration->number = next_registration_;
    platform::Handle handle = platform::kNoHandle;
    if (platform::register_device_notifications(interface_class, &notice_from_platform,
                                                registration.get(), handle) != PAVO_ERROR_SUCCESS) {
        return 0;
    }
    registration->handle.reset(handle);
    registrations_[next_registration_] = std::move(registration);
    return next_registration_++;
}

void QtDialogHost::unregister_device_notifications(int registration) {
    // An unknown number is ignored; notices already queued for this number are then dropped by
    // deliver_notice.
    registrations_.erase(registration);
}

void QtDialogHost::notice_from_platform(void* context, std::uint32_t event,
                                        const PavoDeviceBroadcastHeader* header) {
    // A platform thread: copy the record (valid during this call only) and hand it over to
    // the UI thread.
    const auto* registration = static_cast<const Registration*>(context);
    std::vector<std::uint32_t> record;
    if (header != nullptr) {
        // The claimed size is held between the header's own size and kMaxNoticeBytes, then rounded
        // up to whole 32-bit words, so the copy sits in storage aligned for the header. Example:
        // for a clamped size of 30, 8 words (32 bytes) are allocated and 30 bytes copied.
        const std::uint32_t size = std::clamp<std::uint32_t>(
            header->size, sizeof(PavoDeviceBroadcastHeader), kMaxNoticeBytes);
        record.resize((size + sizeof(std::uint32_t) - 1) / sizeof(std::uint32_t));
        std::memcpy(record.data(), header, size);
    }
    // host and number are read now, so the queued call never touches the registration, which may
    // be erased before it runs.
    QtDialogHost* host = registration->host;
    const int number = registration->number;
    // Queued on window_, so the call runs on that window's thread from its event loop.
    QMetaObject::invokeMethod(
        host->window_.get(),
        [host, number, event, record = std::move(record)] {
            host->deliver_notice(number, event, record);
        },
        Qt::QueuedConnection);
}

void QtDialogHost::deliver_notice(int registration, std::uint32_t event,
                                  const std::vector<std::uint32_t>& record) {
    // A notice that was on its way when the dialog unregistered is not wanted any more.
    if (registrations_.count(registration) == 0 || !events.device_change) {
        return;
    }
    // An empty record, from a notice that had no header, is passed on as null; otherwise the
    // word-aligned copy is read as the header.
    const auto* header = record.empty()
                             ? nullptr
                             : reinterpret_cast<const PavoDeviceBroadcastHeader*>(record.data());
    events.device_change(event, header);
}

}  // namespace pavo::wizard::qt
