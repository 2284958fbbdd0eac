#include "ui/records_pane.h"

#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace morvane {

QString FormatLocalTime(const QDateTime& t) {
    const QDate d = t.date();
    const QTime tm = t.time();
    return QString::asprintf("%d/%02d/%02d %02d:%02d:%02d", d.year(), d.month(), d.day(), tm.hour(),
                             tm.minute(), tm.second());
}

QString FormatLocalTime() {
    return FormatLocalTime(QDateTime::currentDateTime());
}

QString FormatRecordEntry(const QString& time, const QString& text) {
    QString entry;
    entry.reserve(time.size() + text.size() + 8);
    entry += time;
    entry += QStringLiteral("\r\n  ");
    entry += text;
    entry += QStringLiteral("\r\n\r\n");
    return entry;
}

QString LogicalTextFromRaw(const QString& raw) {
    QString out;
    out.reserve(raw.size() + raw.size() / 16);
    for (const QChar c : raw) {
        if (c == QChar::ParagraphSeparator) {
            out += QStringLiteral("\r\n");
        } else {
            out += c;
        }
    }
    return out;
}

QByteArray RecordsFileBytes(const QString& logicalText) {
    return logicalText.toUtf8();
}

RecordsPane::RecordsPane(QWidget* parent) : QPlainTextEdit(parent) {
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
    setUndoRedoEnabled(true);
}

void RecordsPane::AppendEntries(const std::deque<QString>& texts) {
    if (texts.empty())
        return;
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    // The time is taken now, when the entries go in. All but the newest entry of a burst
    // go in as one edit; the newest is an edit of its own, so undo takes it out again.
    const QString time = FormatLocalTime();
    if (texts.size() > 1) {
        QString burst;
        for (std::size_t i = 0; i + 1 < texts.size(); ++i)
            burst += FormatRecordEntry(time, texts[i]);
        cursor.beginEditBlock();
        cursor.insertText(burst);
        cursor.endEditBlock();
    }
    cursor.beginEditBlock();
    cursor.insertText(FormatRecordEntry(time, texts.back()));
    cursor.endEditBlock();
    setTextCursor(cursor);
    ensureCursorVisible();
}

QString RecordsPane::LogicalText() const {
    return LogicalTextFromRaw(document()->toRawText());
}

void RecordsPane::keyPressEvent(QKeyEvent* event) {
    // Enter adds no line break here, and never reaches the dialog either.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

bool RecordQueue::Push(QString text) {
    std::lock_guard lock(m_lock);
    m_entries.push_back(std::move(text));
    if (m_flushScheduled)
        return false;
    m_flushScheduled = true;
    return true;
}

std::deque<QString> RecordQueue::Take(std::size_t max) {
    std::lock_guard lock(m_lock);
    std::deque<QString> out;
    while (!m_entries.empty() && out.size() < max) {
        out.push_back(std::move(m_entries.front()));
        m_entries.pop_front();
    }
    if (m_entries.empty())
        m_flushScheduled = false;
    return out;
}

bool RecordQueue::Empty() const {
    std::lock_guard lock(m_lock);
    return m_entries.empty();
}

}  // namespace morvane
