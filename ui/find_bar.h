// The records' find bar: a search field with next/previous, match case and highlight all,
// built to stay quick over a pane of a hundred thousand entries.
#pragma once

#include <QString>
#include <QTextDocument>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

namespace morvane {

class RecordsPane;

class FindBar : public QWidget {
    Q_OBJECT
  public:
    explicit FindBar(RecordsPane* pane, QWidget* parent = nullptr);
    ~FindBar() override;

    // Shows the bar with the pane's selected text (when it is one line) in the field, the
    // field focused and its text selected.
    void Open();
    // Hides the bar, drops the highlights and gives the focus back to the pane; the
    // current match stays selected.
    void Close();

    QString Text() const;
    void SetText(const QString& text);
    bool MatchCase() const;
    void SetMatchCase(bool on);
    bool HighlightAll() const;
    void SetHighlightAll(bool on);

    // Selects the next (previous) match after (before) the pane's cursor, wrapping round
    // the end (start) once; false when the text occurs nowhere.
    bool FindNext();
    bool FindPrevious();

    // The status shown beside the field: "3 of 12", "not found", or empty.
    QString StatusText() const;
    // How many matches are highlighted now (only the visible part of the pane is).
    int HighlightCount() const;

    // Highlights the matches on screen now (they otherwise follow on the next turn of the
    // event loop after each change).
    void UpdateHighlights();

  signals:
    void Closed();

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool Find(bool backward, bool fromSelectionStart);
    QTextDocument::FindFlags Flags(bool backward) const;
    void UpdateStatus(bool found);
    void ScheduleHighlights();

    RecordsPane* m_pane;
    QLineEdit* m_field = nullptr;
    QToolButton* m_previous = nullptr;
    QToolButton* m_next = nullptr;
    QCheckBox* m_matchCase = nullptr;
    QCheckBox* m_highlightAll = nullptr;
    QLabel* m_status = nullptr;
    QToolButton* m_close = nullptr;
    int m_highlightCount = 0;
    bool m_highlightsScheduled = false;
};

}  // namespace morvane
