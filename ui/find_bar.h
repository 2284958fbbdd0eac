// The records' find bar: a search field with next/previous, match case and highlight all,
// built to stay quick over a pane of a hundred thousand entries.
#pragma once

#include <QString>
#include <QTextDocument>
#include <QWidget>
#include <vector>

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
    void UpdateStatus(bool found);
    const QString& PaneText();
    void ScheduleHighlights();

    RecordsPane* m_pane;
    QObject* m_viewport = nullptr;  // compared with, never called
    QLineEdit* m_field = nullptr;
    QToolButton* m_previous = nullptr;
    QToolButton* m_next = nullptr;
    QCheckBox* m_matchCase = nullptr;
    QCheckBox* m_highlightAll = nullptr;
    QLabel* m_status = nullptr;
    QToolButton* m_close = nullptr;
    int m_highlightCount = 0;
    bool m_highlightsScheduled = false;
    // The pane's text as one string, as searches see it (paragraph separators between
    // lines, no-break spaces as spaces), kept while the bar is in use. Edits leave the
    // part before them valid, so new entries only add to it.
    QString m_text;
    qsizetype m_textValid = 0;
    quint64 m_textGeneration = 0;  // changes whenever m_text does
    // Where the current search text's matches start in m_text, counted once for "3 of 12".
    struct Matches {
        QString needle;
        Qt::CaseSensitivity cs = Qt::CaseInsensitive;
        quint64 generation = 0;
        std::vector<qsizetype> starts;
        bool complete = false;  // counted within the time allowed
    };
    Matches m_matches;
};

}  // namespace morvane
