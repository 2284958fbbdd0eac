// A small layer over Qt Widgets that finds a dialog's controls by numeric id (for the
// handlers and the label table), and offers the message boxes, questions, Save dialog and
// text files the dialog code needs. Every member runs on the UI thread.
#pragma once

#include <QDialog>
#include <QHash>
#include <QMessageBox>
#include <QString>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

class QComboBox;
class QAbstractButton;
class QLabel;
class QWidget;

namespace morvane {

// Makes the program's icons available as ":/icons/..." resources.
void EnsureUiResources();

// Dialog base units of a font, as the Windows dialog manager derives them: the average
// width of the 52 Latin letters, and the font height.
struct DialogBaseUnits {
    int x = 0;  // pixels per 4 horizontal dialog units
    int y = 0;  // pixels per 8 vertical dialog units
};
DialogBaseUnits BaseUnitsForFont(const QFont& font);
QRect DialogUnitsToPixels(const QRect& dialogUnits, DialogBaseUnits units);

// `caption` with a mnemonic for `letter`: on the letter's first appearance, or, for a
// caption without it (Chinese), as "(&X)" before its closing colon.
QString WithMnemonic(const QString& caption, QChar letter);
// `text` without its mnemonic, as it was before WithMnemonic.
QString WithoutMnemonic(const QString& text);
// Gives `label` the mnemonic `letter`: its text, set with SetDlgItemText, shows it and reads
// back without it.
void SetMnemonicLetter(QLabel* label, QChar letter);

// Parses a field as the dialog manager's signed integer read (ParsePortField): optional
// blanks, an optional sign and decimal digits, nothing else; 0 when it is not such a
// number or does not fit in 32 bits.
int ParseDialogInt(const QString& text);

// Every message box and question of the program goes through here. A question asked with
// an answer set in advance (tests) takes that answer without showing anything; otherwise
// it is shown modally and the user answers.
class MessageBoxHook {
  public:
    // The answer the next question gets; answers set in a row serve questions in a row.
    static void setNextAnswer(QMessageBox::StandardButton answer);
    // Forgets answers not used yet.
    static void clearAnswers();
    // Answers set and not used yet.
    static int pendingAnswers();
    // The text of the last question asked (answered in advance or not).
    static QString lastQuestion();
    // The file name the next Save dialog gives without being shown (empty: cancelled).
    static void setNextSaveFileName(const QString& path);
    // Takes the file name set in advance, if any.
    static std::optional<QString> TakeSaveFileName();
    // The value the next secret prompt gives without being shown (none: cancelled).
    static void setNextSecret(std::optional<QString> value);
    // Takes the prompt's answer set in advance: none when nothing was set; set to none
    // when the prompt is to be cancelled.
    static std::optional<std::optional<QString>> TakeSecret();

    // Asks `text`; `buttons` are offered with translated captions, `defaultButton` first.
    // `captions` gives buttons captions of their own (already translated) in place of the
    // usual ones, for answers that "Yes" and "No" would not say.
    static QMessageBox::StandardButton Ask(
        QWidget* parent, const QString& text, QMessageBox::StandardButtons buttons,
        QMessageBox::StandardButton defaultButton,
        const std::vector<std::pair<QMessageBox::StandardButton, QString>>& captions = {});
    // Shows `text` with an OK button, window-modal to `parent`; does not wait.
    static void Show(QWidget* parent, QMessageBox::Icon icon, const QString& text);

  private:
    static std::deque<QMessageBox::StandardButton>& Answers();
    static QString& LastQuestion();
    static std::optional<QString>& NextSaveFileName();
    static std::optional<std::optional<QString>>& NextSecret();
};

class DialogLayer : public QDialog {
    Q_OBJECT
  public:
    explicit DialogLayer(QWidget* parent = nullptr);

    // Makes the control reachable by `id`.
    void RegisterControl(int id, QWidget* control, bool sortedCombo = false);
    // Sizes the dialog's client area in dialog units of its font (never below the minimum
    // its layout needs).
    void SetClientSizeDu(int widthDu, int heightDu);
    // Pixels for a width in dialog units of the dialog's font.
    int DuToPixelsX(int widthDu) const;

    QWidget* GetDlgItem(int id) const;
    QString GetDlgItemText(int id) const;
    int GetDlgItemInt(int id) const;
    void SetDlgItemText(int id, const QString& text);
    void EnableWindow(int id, bool enable);
    bool IsWindowEnabled(int id) const;
    void SetFocusTo(int id);
    int GetCheck(int id) const;
    void SetCheck(int id, int check);

    // Combo boxes.
    QComboBox* Combo(int id) const;
    int AddString(int id, const QString& text);
    void SetCurSel(int id, int index);
    int GetCurSel(int id) const;
    std::optional<QString> GetLBText(int id, int index) const;

    // The dialog's own message box: modal to the dialog, no icon. Does not block.
    void MessageBox(const QString& text);
    // The application's message box: warning icon. Does not block.
    void AfxMessageBox(const QString& text);

    // Asks for a file name to save to, starting in `folder`; empty when cancelled.
    QString AskSaveFileName(const QString& filter, const QString& defaultSuffix,
                            const QString& folder);

    DialogBaseUnits BaseUnits() const { return BaseUnitsForFont(font()); }

  private:
    QHash<int, QWidget*> m_items;
    QHash<int, bool> m_sortedCombos;
};

// Writes `bytes` to `path`, replacing the file. Nothing is written when it cannot be
// created. Returns false on any failure.
bool WriteWholeFile(const QString& path, const QByteArray& bytes, QString* error = nullptr);

}  // namespace morvane
