/*
 * Formats, queues and shows the timestamped records. Any thread posts an entry into RecordQueue;
 * the first push after the queue was drained asks for a flush. RecordsView runs that flush at once
 * on its own thread or queues it there, and Flush moves batches into RecordsPane within a time
 * budget. AppendEntries inserts through a cursor of its own, and m_appending keeps those
 * programmatic scrolls from changing whether the view follows the end. The pane also claims the
 * find keys ahead of window shortcuts and passes them to the view's find bar.
 */
#include "ui/records_pane.h"

#include <QKeyEvent>
#include <QMetaObject>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "ui/find_bar.h"

namespace morvane {

QString FormatLocalTime(const QDateTime& t) {
    const QDate d = t.date();
    const QTime tm = t.time();
    return QString::asprintf("%d/%02d/%02d %02d:%02d:%02d", d.year(), d.month(), d.day(), tm.hour(),
                             tm.minute(), tm.second());
}

// Reads the clock once per call; AppendBatch calls it once per batch.
QString FormatLocalTime() {
    return FormatLocalTime(QDateTime::currentDateTime());
}

QString FormatRecordEntry(const QString& time, const QString& text) {
    QString entry;
    // Reserves room for the two four-character separators, so the entry is built without
    // reallocating.
    entry.reserve(time.size() + text.size() + 8);
    entry += time;
    entry += QStringLiteral("\r\n  ");
    entry += text;
    entry += QStringLiteral("\r\n\r\n");
    return entry;
}

// Each paragraph separator becomes CR LF, and every other character is copied as it is. The extra
// sixteenth reserved leaves room for the added characters.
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

// Wraps at the widget's width with no horizontal bar, and keeps the vertical bar always shown. Tab
// moves the focus instead of inserting a tab.
RecordsPane::RecordsPane(QWidget* parent) : QPlainTextEdit(parent) {
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
    setUndoRedoEnabled(true);
}

namespace {

// Entries inserted at a time; a burst goes in batch after batch within the budget, then
// the event loop gets its turn.
constexpr std::size_t kRecordsPerBatch = 64;
// The budget is checked only after each whole batch, so one turn can run somewhat past 20 ms.
constexpr auto kFlushBudget = std::chrono::milliseconds(20);

// Accepts F3 alone or with Shift, ignoring the keypad flag; Ctrl+F3 or Alt+F3 do not match.
bool IsFindNextKey(const QKeyEvent* key) {
    return key->key() == Qt::Key_F3 &&
           (key->modifiers() & ~Qt::ShiftModifier & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace

void RecordsPane::AppendEntries(const std::deque<QString>& texts, const QString& time,
                                bool follow) {
    // An empty batch changes nothing, not even the scroll position.
    if (texts.empty())
        return;
    QScrollBar* bar = verticalScrollBar();
    // Taken before inserting, so a view that is not following can be put back where it was.
    const int scrolledTo = bar->value();
    // A cursor of its own rather than the pane's caret, so inserting at the end leaves the user's
    // caret and selection alone.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    // Example: with three texts, the first two go in as one edit and the third as another, so a
    // single undo removes only the newest entry.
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
    // Following also moves the caret to the end, so typing lands after the new entries; the bar is
    // then set to its maximum.
    if (follow) {
        setTextCursor(cursor);
        bar->setValue(bar->maximum());
    } else if (bar->value() != scrolledTo) {
        bar->setValue(scrolledTo);
    }
}

QString RecordsPane::LogicalText() const {
    return LogicalTextFromRaw(document()->toRawText());
}

// Walks down from the first visible block and stops at the first block whose top, in viewport
// coordinates, lies below the viewport's bottom. The block before that one is the last shown.
std::pair<QTextBlock, QTextBlock> RecordsPane::VisibleBlocks() const {
    const QTextBlock first = firstVisibleBlock();
    QTextBlock last = first;
    const QPointF offset = contentOffset();
    const qreal bottom = viewport()->height();
    for (QTextBlock block = first; block.isValid(); block = block.next()) {
        if (blockBoundingGeometry(block).translated(offset).top() > bottom)
            break;
        last = block;
    }
    return {first, last};
}

bool RecordsPane::event(QEvent* event) {
    // Find keys belong to the pane while it has the focus, even when the window has
    // shortcuts of its own on them.
    if (event->type() == QEvent::ShortcutOverride) {
        // Accepting the override makes Qt deliver the key to keyPressEvent instead of firing the
        // window's shortcut.
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Find) || IsFindNextKey(key)) {
            event->accept();
            return true;
        }
    }
    return QPlainTextEdit::event(event);
}

void RecordsPane::keyPressEvent(QKeyEvent* event) {
    // Enter adds no line break here, and never reaches the dialog either.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Find)) {
        event->accept();
        emit FindRequested();
        return;
    }
    if (IsFindNextKey(event)) {
        event->accept();
        // Shift turns F3 into find previous.
        emit FindNextRequested(event->modifiers().testFlag(Qt::ShiftModifier));
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// Every text is queued. Only the push that finds no flush arranged returns true, so a burst from
// many threads schedules a single flush.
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
    // The flag clears only when the queue is drained. After a partial take, the taker must arrange
    // the next flush itself, as Post and Flush do.
    if (m_entries.empty())
        m_flushScheduled = false;
    return out;
}

bool RecordQueue::Empty() const {
    std::lock_guard lock(m_lock);
    return m_entries.empty();
}

// ---------------------------------------------------------------------------
// RecordsView

RecordsView::RecordsView(QWidget* parent) : QWidget(parent) {
    m_pane = new RecordsPane(this);
    m_pane->setObjectName(QStringLiteral("recordsPane"));
    m_findBar = new FindBar(m_pane, this);
    m_findBar->setObjectName(QStringLiteral("recordsFindBar"));
    m_findBar->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    // The pane takes all spare height; the find bar sits below it only while shown.
    layout->addWidget(m_pane, 1);
    layout->addWidget(m_findBar);

    // The marker floats over the pane's lower edge, so showing it moves nothing.
    m_marker = new QToolButton(this);
    m_marker->setObjectName(QStringLiteral("newEntriesMarker"));
    m_marker->setText(tr("new entries below"));
    m_marker->setArrowType(Qt::DownArrow);
    m_marker->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_marker->setCursor(Qt::PointingHandCursor);
    m_marker->setFocusPolicy(Qt::NoFocus);
    m_marker->hide();
    connect(m_marker, &QToolButton::clicked, this, &RecordsView::FollowEnd);
    // Watching the pane's resizes and moves keeps the floating marker over its lower edge.
    m_pane->installEventFilter(this);

    // The pane scrolls itself (caret keys, a find) without the scroll bar's signal, so
    // its update request with a scroll distance says when the user's place changed.
    QScrollBar* bar = m_pane->verticalScrollBar();
    // Scrolls caused by an append are ignored here, so only the user's own scrolling starts or
    // stops following.
    connect(bar, &QScrollBar::valueChanged, this, [this] {
        if (!m_appending)
            SetFollowing(AtBottom());
    });
    connect(m_pane, &QPlainTextEdit::updateRequest, this, [this](const QRect&, int dy) {
        if (dy != 0 && !m_appending)
            SetFollowing(AtBottom());
    });
    connect(bar, &QScrollBar::rangeChanged, this, [this] {
        // Typing at the end or a narrower pane: stay at the end while following.
        if (!m_appending && m_following && !AtBottom())
            m_pane->verticalScrollBar()->setValue(m_pane->verticalScrollBar()->maximum());
    });
    connect(m_pane, &RecordsPane::FindRequested, this, &RecordsView::ShowFind);
    // F3 with an empty find field opens the bar instead of searching for nothing.
    connect(m_pane, &RecordsPane::FindNextRequested, this, [this](bool backward) {
        if (m_findBar->Text().isEmpty()) {
            ShowFind();
        } else if (backward) {
            m_findBar->FindPrevious();
        } else {
            m_findBar->FindNext();
        }
    });
}

RecordsView::~RecordsView() = default;

void RecordsView::Post(QString text) {
    const bool schedule = m_queue.Push(std::move(text));
    // A flush is already arranged for earlier entries, so this one waits behind them and order is
    // kept.
    if (!schedule)
        return;
    // thread() is the thread this view lives in. From any other thread the entry is only queued,
    // and the flush runs on the view's thread later.
    if (QThread::currentThread() == thread()) {
        // Nothing else is waiting: the entry goes in now.
        AppendBatch(m_queue.Take(kRecordsPerBatch));
        // Entries pushed meanwhile by other threads are left to a queued flush, because this push
        // already took the scheduling turn.
        if (m_queue.Empty())
            return;
    }
    ScheduleFlush();
}

void RecordsView::ScheduleFlush() {
    // Queued, so Flush runs on the view's thread on a later turn of its event loop, whoever calls
    // this.
    QMetaObject::invokeMethod(this, &RecordsView::Flush, Qt::QueuedConnection);
}

void RecordsView::Flush() {
    const auto start = std::chrono::steady_clock::now();
    std::deque<QString> batch;
    // Example: 200 queued entries go in as batches of 64, 64, 64 and 8 in one turn, unless 20 ms
    // pass first; then the rest waits for the next turn.
    do {
        batch = m_queue.Take(kRecordsPerBatch);
        AppendBatch(batch);
    } while (!batch.empty() && !m_queue.Empty() &&
             std::chrono::steady_clock::now() - start < kFlushBudget);
    // What is left goes in on a later turn, after the events that queued up meanwhile.
    if (!m_queue.Empty())
        ScheduleFlush();
}

void RecordsView::AppendBatch(const std::deque<QString>& texts) {
    if (texts.empty())
        return;
    // While set, the scroll handlers leave the following state alone, so the append's own
    // scrolling is not taken for the user's.
    m_appending = true;
    // All entries of a batch share one timestamp, taken as they go into the pane.
    m_pane->AppendEntries(texts, FormatLocalTime(), m_following);
    m_appending = false;
    // Shown once when entries arrive while scrolled up. raise keeps it above the pane it overlaps.
    if (!m_following && !m_marker->isVisible()) {
        PlaceMarker();
        m_marker->show();
        m_marker->raise();
    }
    emit EntriesAdded(static_cast<int>(texts.size()));
}

void RecordsView::ShowFind() {
    m_findBar->Open();
}

void RecordsView::Clear() {
    m_pane->clear();
    // Reset after clearing, so an empty pane reports nothing unsaved.
    m_pane->document()->setModified(false);
    SetFollowing(true);
}

QString RecordsView::LogicalText() const {
    return m_pane->LogicalText();
}

void RecordsView::FollowEnd() {
    // The pane's own caret moves to the end, so what the user types next goes after the records.
    QTextCursor end = m_pane->textCursor();
    end.movePosition(QTextCursor::End);
    m_pane->setTextCursor(end);
    QScrollBar* bar = m_pane->verticalScrollBar();
    bar->setValue(bar->maximum());
    SetFollowing(true);
}

bool RecordsView::HasUnsavedEntries() const {
    // isModified is set both by inserted entries and by typing; queued entries also count because
    // they will still be shown.
    return m_pane->document()->isModified() || Pending();
}

void RecordsView::MarkSaved() {
    m_pane->document()->setModified(false);
}

bool RecordsView::Pending() const {
    return !m_queue.Empty();
}

void RecordsView::SetFollowing(bool following) {
    // The marker hides on every call with true, even when following did not change; the signal
    // fires only on a change.
    if (following)
        m_marker->hide();
    if (following == m_following)
        return;
    m_following = following;
    emit FollowingChanged(following);
}

bool RecordsView::AtBottom() const {
    const QScrollBar* bar = m_pane->verticalScrollBar();
    // With nothing to scroll, value and maximum are both 0, so a short pane counts as at the
    // bottom.
    return bar->value() >= bar->maximum();
}

// Works in this view's coordinates, since the pane's geometry is relative to the view. Example: a
// pane at x 0 and 400 wide, a 16-pixel scroll bar and a 120-wide marker give x = (400 - 16 - 120)
// / 2 = 132. The max calls keep the marker from sliding left of or above a pane smaller than
// itself.
void RecordsView::PlaceMarker() {
    m_marker->adjustSize();
    const QRect area = m_pane->geometry();
    const int scrollBar =
        m_pane->verticalScrollBar()->isVisible() ? m_pane->verticalScrollBar()->width() : 0;
    const int x = area.left() + (area.width() - scrollBar - m_marker->width()) / 2;
    const int y = area.bottom() - m_marker->height() - 6;
    m_marker->move(std::max(area.left(), x), std::max(area.top(), y));
}

bool RecordsView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_pane && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        PlaceMarker();
    // The event still reaches the pane; the filter only watches.
    return QWidget::eventFilter(watched, event);
}

}  // namespace morvane
