// The records pane: the editable, timestamped log of everything the program does.
#pragma once

#include <QDateTime>
#include <QPlainTextEdit>
#include <QString>
#include <deque>
#include <mutex>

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

    // Appends entries after all existing text, each one undoable edit, and leaves the
    // caret at the end, scrolled into view. UI thread only.
    void AppendEntries(const std::deque<QString>& texts);

    // The whole text with CR LF line breaks (entries and anything the user typed).
    QString LogicalText() const;

  protected:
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

}  // namespace morvane
