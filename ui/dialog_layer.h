// A small layer over Qt Widgets that addresses a dialog's controls by numeric id, places
// them in dialog units, and offers the message boxes, Save dialog and text files the
// dialog code needs. Every member runs on the UI thread.
#pragma once

#include <QDialog>
#include <QHash>
#include <QString>
#include <optional>

class QComboBox;
class QAbstractButton;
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

// Parses a field as the dialog manager's signed integer read (ParsePortField): optional
// blanks, an optional sign and decimal digits, nothing else; 0 when it is not such a
// number or does not fit in 32 bits.
int ParseDialogInt(const QString& text);

class DialogLayer : public QDialog {
    Q_OBJECT
  public:
    explicit DialogLayer(QWidget* parent = nullptr);

    enum class Kind { Label, LineEdit, PushButton, MultiLineEdit, RadioButton, ComboBox };
    struct ControlLayout {
        int id;
        Kind kind;
        const char* caption;  // UTF-8
        QRect rect;           // dialog units
        bool sorted = false;  // combo box keeps its items sorted
    };

    // Creates the control (in tab order of creation) and places it.
    QWidget* CreateControl(const ControlLayout& control);
    // Registers a control made elsewhere under `id` and places it.
    void AdoptControl(int id, QWidget* control, const QRect& dialogUnits);
    // Sizes the dialog's client area in dialog units.
    void SetClientSizeDu(int widthDu, int heightDu);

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

    // Asks for a file name to save to; empty when cancelled.
    QString AskSaveFileName(const QString& filter, const QString& defaultSuffix);

    DialogBaseUnits BaseUnits() const { return m_units; }

  private:
    void ShowBox(const QString& text, bool warningIcon);

    QHash<int, QWidget*> m_items;
    QHash<int, bool> m_sortedCombos;
    DialogBaseUnits m_units;
};

// Writes `bytes` to `path`, replacing the file. Nothing is written when it cannot be
// created. Returns false on any failure.
bool WriteWholeFile(const QString& path, const QByteArray& bytes, QString* error = nullptr);

}  // namespace morvane
