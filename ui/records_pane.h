// The records pane: the editable, timestamped log of everything the program does.
#pragma once

#include <QDateTime>
#include <QPlainTextEdit>
#include <QString>
#include <QTextBlock>
#include <QWidget>
#include <deque>
#include <mutex>
#include <utility>

class QToolButton;

namespace morvane {

// "2024/03/07 09:05:02": year as it is, the rest two digits each.
QString FormatLocalTime(const QDateTime& time);
QString FormatLocalTime();

// One entry: the time, CR LF and two blanks, the text, CR LF CR LF.
QString FormatRecordEntry(const QString& time, const QString& text);

// The document keeps paragraph separators where the logical text has CR LF; this turns
// the raw document text back into the logical text.
QString LogicalTextFromRaw(const QString& raw);

// What Save Records writes for the pane's logical text: UTF-8, no byte-order mark, the
// pane's CR LF line ends as they are, nothing added.
QByteArray RecordsFileBytes(const QString& logicalText);

class RecordsPane : public QPlainTextEdit {
    Q_OBJECT
  public:
    explicit RecordsPane(QWidget* parent = nullptr);

    // Appends entries after all existing text, time-stamped `time`; all but the newest of
    // a batch go in as one undoable edit, the newest as one of its own. With `follow` the
    // caret goes to the end and the view shows it; without, the view stays where the user
    // left it and so do the caret and a selection (a caret at the end stays at the end).
    // UI thread only.
    void AppendEntries(const std::deque<QString>& texts, const QString& time, bool follow);

    // The whole text with CR LF line breaks (entries and anything the user typed).
    QString LogicalText() const;

    // The first and the last block that the viewport shows, wholly or in part.
    std::pair<QTextBlock, QTextBlock> VisibleBlocks() const;

  signals:
    // Ctrl+F, F3 and Shift+F3 in the pane, for the view's find bar.
    void FindRequested();
    void FindNextRequested(bool backward);

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// Entries waiting for the UI thread. Any thread may push; the UI thread takes them in
// batches so a burst never holds the event loop for long.
class RecordQueue {
  public:
    // Returns true when the caller must schedule a flush (none is pending yet).
    bool Push(QString text);
    // Takes at most `max` entries, oldest first. When it takes the last one the next
    // Push schedules a flush again.
    std::deque<QString> Take(std::size_t max);
    bool Empty() const;

  private:
    mutable std::mutex m_lock;
    std::deque<QString> m_entries;
    bool m_flushScheduled = false;
};

class FindBar;

// The records as the window shows them: the pane, a find bar (hidden until Ctrl+F) and a
// "new entries below" marker. The view owns the queue of entries not yet shown and puts
// them in on the UI thread in batches, each turn of the event loop within a small time
// budget. While the view is at the bottom it follows new entries; scrolled up it stays
// exactly where the user is and shows the marker, whose click goes to the end and
// follows again.
class RecordsView : public QWidget {
    Q_OBJECT
  public:
    explicit RecordsView(QWidget* parent = nullptr);
    ~RecordsView() override;

    // Adds one entry. Any thread may call it (the view must outlive the call). On the UI
    // thread with nothing waiting the entry goes in at once; otherwise it waits behind the
    // entries already queued. Entries are time-stamped when they go into the pane.
    void Post(QString text);

    RecordsPane* pane() const { return m_pane; }
    FindBar* findBar() const { return m_findBar; }

    // Opens the find bar and focuses its field.
    void ShowFind();

    // Empties the pane (queued entries still come afterwards); nothing is unsaved then and
    // the view follows the end again.
    void Clear();
    // The pane's whole text with CR LF line breaks, as Save Records writes it.
    QString LogicalText() const;

    // True while new entries keep the view at the end.
    bool FollowingEnd() const { return m_following; }
    // Goes to the end (caret included) and follows new entries again.
    void FollowEnd();

    // Entries (or typing) added since the last MarkSaved or Clear, shown or still queued.
    bool HasUnsavedEntries() const;
    void MarkSaved();

    // Entries queued and not yet in the pane.
    bool Pending() const;

  signals:
    // After each batch that went into the pane.
    void EntriesAdded(int count);
    void FollowingChanged(bool following);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void Flush();
    void ScheduleFlush();
    void AppendBatch(const std::deque<QString>& texts);
    void SetFollowing(bool following);
    void PlaceMarker();
    bool AtBottom() const;

    RecordsPane* m_pane = nullptr;
    FindBar* m_findBar = nullptr;
    QToolButton* m_marker = nullptr;
    RecordQueue m_queue;
    bool m_following = true;
    bool m_appending = false;
};

}  // namespace morvane
