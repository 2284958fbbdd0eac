/*
 * Maps numeric control ids to Qt widgets and reproduces the classic dialog manager's reads and
 * writes over them: text per widget kind, checks, sorted combo lists whose selection is not
 * disturbed, dialog-unit sizing and mnemonics. Labels and plain-text edits carry dynamic
 * properties, set by SetMnemonicLetter and SetDlgItemText, that GetDlgItemText reads back, so the
 * exact read-back needs the text to be set through this layer. MessageBoxHook keeps process-wide
 * prepared answers, a Save file name and a secret, each consumed once, so tests can answer prompts
 * without showing them.
 */
#include "ui/dialog_layer.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSaveFile>

#include "core/port_field.h"

// The icons are compiled into this static library; their registration has to be pulled
// in by hand, outside any namespace.
static void InitUiResources() {
    Q_INIT_RESOURCE(resources);
}

namespace morvane {

void EnsureUiResources() {
    // The initializer of a function-local static runs only once, so later calls do not register
    // the resources again.
    static const bool done = (InitUiResources(), true);
    (void)done;
}

namespace {
// A multi-line edit remembers the text it was given, to hand it back exactly while the
// user has not changed it.
constexpr const char* kSetTextProperty = "morvaneSetText";
// A label's mnemonic letter (a QChar), kept across its texts.
constexpr const char* kMnemonicProperty = "morvaneMnemonic";
}  // namespace

DialogBaseUnits BaseUnitsForFont(const QFont& font) {
    const QFontMetrics fm(font);
    const int width = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Halving width/26 rounds the 52-letter average: a width of 364 pixels gives 14, then (14 + 1)
    // / 2 = 7 pixels.
    return DialogBaseUnits{(width / 26 + 1) / 2, fm.height()};
}

namespace {
// The product is formed in 64 bits, so value * numerator cannot overflow before the division.
int MulDiv(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    // Rounds half away from zero, as the Windows helper does.
    const long long half = denominator / 2;
    // For example, 10 * 7 / 4: 70 + 2 = 72, and 72 / 4 = 18, so 17.5 becomes 18.
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : (product - half) / denominator);
}
}  // namespace

QRect DialogUnitsToPixels(const QRect& du, DialogBaseUnits units) {
    const int left = MulDiv(du.x(), units.x, 4);
    const int top = MulDiv(du.y(), units.y, 8);
    // Both edges are converted and then subtracted, rather than the size itself, so rectangles
    // that touch in dialog units still touch in pixels after rounding.
    const int right = MulDiv(du.x() + du.width(), units.x, 4);
    const int bottom = MulDiv(du.y() + du.height(), units.y, 8);
    return QRect(left, top, right - left, bottom - top);
}

QString WithMnemonic(const QString& caption, QChar letter) {
    // The search ignores case, so the letter p marks the P of Port, giving &Port:.
    const qsizetype at = caption.indexOf(letter, 0, Qt::CaseInsensitive);
    if (at >= 0)
        return caption.left(at) + QLatin1Char('&') + caption.mid(at);
    // Before the closing colon and the blanks in front of it.
    qsizetype end = caption.size();
    const auto closing = [](QChar c) {
        return c == QLatin1Char(':') || c == QChar(0xFF1A) || c.isSpace();
    };
    while (end > 0 && closing(caption[end - 1]))
        --end;
    // For example, the caption 端口: with the letter p has no P, so it becomes 端口(&P):, with the
    // letter uppercased.
    return caption.left(end) + QStringLiteral("(&") + letter.toUpper() + QLatin1Char(')') +
           caption.mid(end);
}

QString WithoutMnemonic(const QString& text) {
    QString plain;
    plain.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('&')) {
            plain += text[i];
            continue;
        }
        // "(&X)" goes whole; "&&" is one ampersand; "&X" is X.
        if (i > 0 && text[i - 1] == QLatin1Char('(') && i + 2 < text.size() &&
            text[i + 2] == QLatin1Char(')')) {
            // For example, 端口(&P): becomes 端口: here, by chopping the '(' already copied and
            // skipping the letter and the ')'.
            plain.chop(1);
            i += 2;
        } else if (i + 1 < text.size()) {
            // A lone '&' at the very end has no following character, so neither branch copies
            // anything and it disappears.
            plain += text[++i];
        }
    }
    return plain;
}

void SetMnemonicLetter(QLabel* label, QChar letter) {
    label->setProperty(kMnemonicProperty, QVariant::fromValue(letter));
    // The old mnemonic is stripped first, so setting a letter again replaces it instead of adding
    // a second one.
    label->setText(WithMnemonic(WithoutMnemonic(label->text()), letter));
}

int ParseDialogInt(const QString& text) {
    // The value is 0 or fits in 32 bits.
    return static_cast<int>(ParsePortField(text.toStdString()).value);
}

DialogLayer::DialogLayer(QWidget* parent) : QDialog(parent) {}

void DialogLayer::RegisterControl(int id, QWidget* control, bool sortedCombo) {
    // Registering the same id again replaces the widget; a later call without sortedCombo leaves
    // an earlier sorted flag in place.
    m_items.insert(id, control);
    if (sortedCombo)
        m_sortedCombos.insert(id, true);
}

void DialogLayer::SetClientSizeDu(int widthDu, int heightDu) {
    const QRect r = DialogUnitsToPixels(QRect(0, 0, widthDu, heightDu), BaseUnits());
    // expandedTo raises width and height separately, so only a dimension below the layout's
    // minimum is enlarged.
    resize(r.size().expandedTo(minimumSizeHint()));
}

int DialogLayer::DuToPixelsX(int widthDu) const {
    return DialogUnitsToPixels(QRect(0, 0, widthDu, 0), BaseUnits()).width();
}

QWidget* DialogLayer::GetDlgItem(int id) const {
    // Unknown ids give nullptr; the operations here then find no widget and return their empty or
    // default result.
    return m_items.value(id, nullptr);
}

QString DialogLayer::GetDlgItemText(int id) const {
    QWidget* w = GetDlgItem(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
        return e->text();
    }
    if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
        // Untouched since it was set: exactly what was set (a lone CR included).
        if (!p->document()->isModified() && p->property(kSetTextProperty).isValid()) {
            return p->property(kSetTextProperty).toString();
        }
        // Line breaks read back as CR LF; every other character as it is.
        QString text;
        // The raw text separates blocks with paragraph separators, so two lines a and b typed by
        // the user read back as a, CR LF, b.
        for (const QChar c : p->document()->toRawText()) {
            if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator) {
                text += QStringLiteral("\r\n");
            } else {
                text += c;
            }
        }
        return text;
    }
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        return b->text();
    }
    if (auto* l = qobject_cast<QLabel*>(w)) {
        // A field's label reads without the mnemonic it shows.
        return l->property(kMnemonicProperty).isValid() ? WithoutMnemonic(l->text()) : l->text();
    }
    if (auto* c = qobject_cast<QComboBox*>(w)) {
        return c->currentText();
    }
    // Any other widget kind, or an unknown id, reads as an empty string.
    return {};
}

int DialogLayer::GetDlgItemInt(int id) const {
    return ParseDialogInt(GetDlgItemText(id));
}

void DialogLayer::SetDlgItemText(int id, const QString& text) {
    QWidget* w = GetDlgItem(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
        e->setText(text);
    } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
        p->setPlainText(text);
        // The string is kept as given, so GetDlgItemText can return it unchanged until the
        // document is modified.
        p->setProperty(kSetTextProperty, text);
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        b->setText(text);
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
        const QVariant letter = l->property(kMnemonicProperty);
        // When the label keeps a letter, each new text gets the mnemonic again, so a changed or
        // translated caption keeps its access key.
        l->setText(letter.isValid() ? WithMnemonic(text, letter.value<QChar>()) : text);
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
        c->setEditText(text);
    }
}

void DialogLayer::EnableWindow(int id, bool enable) {
    if (QWidget* w = GetDlgItem(id))
        w->setEnabled(enable);
}

bool DialogLayer::IsWindowEnabled(int id) const {
    QWidget* w = GetDlgItem(id);
    return w && w->isEnabled();
}

void DialogLayer::SetFocusTo(int id) {
    if (QWidget* w = GetDlgItem(id))
        w->setFocus(Qt::OtherFocusReason);
}

int DialogLayer::GetCheck(int id) const {
    auto* b = qobject_cast<QAbstractButton*>(GetDlgItem(id));
    // Only 0 or 1 comes back; an unknown id or a widget that is not a button reads as unchecked.
    return b && b->isChecked() ? 1 : 0;
}

void DialogLayer::SetCheck(int id, int check) {
    auto* b = qobject_cast<QAbstractButton*>(GetDlgItem(id));
    if (!b)
        return;
    // Clearing one radio button of an exclusive pair is only possible with the
    // exclusivity lifted for the moment.
    const bool exclusive = b->autoExclusive();
    b->setAutoExclusive(false);
    // Any nonzero check, 2 included, checks the button.
    b->setChecked(check != 0);
    // The button's earlier exclusivity is restored, so it still acts as a radio button when the
    // user clicks.
    b->setAutoExclusive(exclusive);
}

QComboBox* DialogLayer::Combo(int id) const {
    return qobject_cast<QComboBox*>(GetDlgItem(id));
}

int DialogLayer::AddString(int id, const QString& text) {
    QComboBox* c = Combo(id);
    if (!c)
        return -1;
    // Unsorted combos append, so the new index is the old count.
    int index = c->count();
    if (m_sortedCombos.value(id, false)) {
        // Sorted by code point: Latin letters come before CJK ideographs.
        index = 0;
        // The scan stops only after the last equal item, so duplicates keep their order: adding b
        // to a, b, c inserts at index 2.
        while (index < c->count() && QString::compare(c->itemText(index), text) <= 0)
            ++index;
    }
    // Blocking signals keeps both the insert and the selection restore from reaching the dialog's
    // handlers.
    const QSignalBlocker block(c);
    const QString edit = c->currentText();
    // The selection is kept by index: with c selected at index 1 of a, c, inserting b at 1 shifts
    // the selection to 2, so c stays selected.
    const int current = c->currentIndex();
    c->insertItem(index, text);
    // Adding an item never changes the selection or the edit field.
    c->setCurrentIndex(current < 0 ? -1 : (current >= index ? current + 1 : current));
    // With nothing selected, the index is set to -1 and the remembered edit text is put back, in
    // case the insert changed it.
    if (current < 0)
        c->setEditText(edit);
    return index;
}

void DialogLayer::SetCurSel(int id, int index) {
    QComboBox* c = Combo(id);
    if (!c)
        return;
    const QSignalBlocker block(c);  // as in the original, selecting by code sends no notice
    // An index outside the list clears the selection rather than being ignored.
    c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1);
}

int DialogLayer::GetCurSel(int id) const {
    QComboBox* c = Combo(id);
    return c ? c->currentIndex() : -1;
}

std::optional<QString> DialogLayer::GetLBText(int id, int index) const {
    QComboBox* c = Combo(id);
    // A missing combo, or an index outside 0 to count - 1, gives nullopt rather than an empty
    // string.
    if (!c || index < 0 || index >= c->count())
        return std::nullopt;
    return c->itemText(index);
}

std::deque<QMessageBox::StandardButton>& MessageBoxHook::Answers() {
    // A function-local static gives one queue for the whole process, shared by every dialog and
    // every test.
    static std::deque<QMessageBox::StandardButton> answers;
    return answers;
}

QString& MessageBoxHook::LastQuestion() {
    static QString last;
    return last;
}

std::optional<QString>& MessageBoxHook::NextSaveFileName() {
    static std::optional<QString> next;
    return next;
}

std::optional<std::optional<QString>>& MessageBoxHook::NextSecret() {
    // The outer optional tells whether anything was prepared; the inner one tells whether that is
    // a text or a cancellation.
    static std::optional<std::optional<QString>> next;
    return next;
}

void MessageBoxHook::setNextSecret(std::optional<QString> value) {
    NextSecret() = std::move(value);
}

std::optional<std::optional<QString>> MessageBoxHook::TakeSecret() {
    std::optional<std::optional<QString>> next;
    // Swapping leaves the stored value empty, so each prepared secret is taken only once.
    next.swap(NextSecret());
    return next;
}

void MessageBoxHook::setNextSaveFileName(const QString& path) {
    NextSaveFileName() = path;
}

std::optional<QString> MessageBoxHook::TakeSaveFileName() {
    std::optional<QString> next;
    next.swap(NextSaveFileName());
    return next;
}

void MessageBoxHook::setNextAnswer(QMessageBox::StandardButton answer) {
    Answers().push_back(answer);
}

void MessageBoxHook::clearAnswers() {
    Answers().clear();
    // Clearing also drops a prepared file name and secret, so nothing prepared carries over to the
    // next use.
    NextSaveFileName().reset();
    NextSecret().reset();
}

int MessageBoxHook::pendingAnswers() {
    return static_cast<int>(Answers().size());
}

QString MessageBoxHook::lastQuestion() {
    return LastQuestion();
}

QMessageBox::StandardButton MessageBoxHook::Ask(
    QWidget* parent, const QString& text, QMessageBox::StandardButtons buttons,
    QMessageBox::StandardButton defaultButton,
    const std::vector<std::pair<QMessageBox::StandardButton, QString>>& ownCaptions) {
    // The text is recorded before any prepared answer is used, so lastQuestion also reports
    // questions answered in advance.
    LastQuestion() = text;
    if (!Answers().empty()) {
        // Prepared answers are used first in, first out, and are returned as they are, even when
        // not among `buttons`.
        const QMessageBox::StandardButton answer = Answers().front();
        Answers().pop_front();
        return answer;
    }
    QMessageBox box(QMessageBox::Question, QStringLiteral("MorvaneAPIDemo"), text, buttons, parent);
    box.setDefaultButton(defaultButton);
    // The captions follow the window's language.
    const struct {
        QMessageBox::StandardButton button;
        const char* caption;
    } captions[] = {
        {QMessageBox::Save, QT_TRANSLATE_NOOP("MessageBox", "&Save")},
        {QMessageBox::Discard, QT_TRANSLATE_NOOP("MessageBox", "&Discard")},
        {QMessageBox::Cancel, QT_TRANSLATE_NOOP("MessageBox", "Cancel")},
        {QMessageBox::Yes, QT_TRANSLATE_NOOP("MessageBox", "&Yes")},
        {QMessageBox::No, QT_TRANSLATE_NOOP("MessageBox", "&No")},
    };
    // box.button gives null for buttons that were not offered, so only the offered ones are
    // renamed.
    for (const auto& caption : captions) {
        if (QAbstractButton* button = box.button(caption.button))
            button->setText(QCoreApplication::translate("MessageBox", caption.caption));
    }
    // Own captions are applied after the translated ones, so for the same button they replace
    // them.
    for (const auto& [which, caption] : ownCaptions) {
        if (QAbstractButton* button = box.button(which))
            button->setText(caption);
    }
    box.exec();
    const auto answer = box.standardButton(box.clickedButton());
    // A box closed without a standard button being clicked yields NoButton, which is reported as
    // Cancel.
    return answer == QMessageBox::NoButton ? QMessageBox::Cancel : answer;
}

void MessageBoxHook::Show(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
    auto* box =
        new QMessageBox(icon, QStringLiteral("MorvaneAPIDemo"), text, QMessageBox::Ok, parent);
    // The box deletes itself when closed, since open returns at once and nothing here keeps the
    // pointer.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

void DialogLayer::MessageBox(const QString& text) {
    MessageBoxHook::Show(this, QMessageBox::NoIcon, text);
}
void DialogLayer::AfxMessageBox(const QString& text) {
    MessageBoxHook::Show(this, QMessageBox::Warning, text);
}

QString DialogLayer::AskSaveFileName(const QString& filter, const QString& defaultSuffix,
                                     const QString& folder) {
    // A prepared name is returned even when it is empty, which callers take as cancelled.
    if (std::optional<QString> next = MessageBoxHook::TakeSaveFileName())
        return *next;
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // The filter string separates its entries with ;;, and each part becomes its own choice in the
    // dialog.
    dialog.setNameFilters(filter.split(QStringLiteral(";;")));
    dialog.setDefaultSuffix(defaultSuffix);
    // Overwrite confirmation stays on, so choosing an existing file asks before it is returned.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
    if (!folder.isEmpty())
        dialog.setDirectory(folder);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

bool WriteWholeFile(const QString& path, const QByteArray& bytes, QString* error) {
    // QSaveFile writes to a temporary file and replaces `path` only on commit, so a failed write
    // leaves any old file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // A short write counts as a failure, just as a failed commit does.
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

}  // namespace morvane
