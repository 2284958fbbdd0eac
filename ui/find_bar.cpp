#include "ui/find_bar.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <optional>
#include <vector>

#include "ui/records_pane.h"

namespace morvane {

namespace {

// Counting every match for "3 of 12" gets this long; past it the bar shows no count.
constexpr int kCountBudgetMs = 60;
// The text is counted in slices of this many characters between deadline checks.
constexpr qsizetype kCountSlice = 1 << 20;
// At most this many matches are highlighted at once (a one-letter search on a full page).
constexpr int kMaxHighlights = 2000;

// Where the non-overlapping matches of `needle` in `text` start, the way the find walks
// them (each search resumes after the previous match). Nothing when the deadline passes
// first.
std::optional<std::vector<qsizetype>> FindAllMatches(QStringView text, const QString& needle,
                                                     Qt::CaseSensitivity cs,
                                                     QDeadlineTimer deadline) {
    std::vector<qsizetype> starts;
    const qsizetype n = needle.size();
    qsizetype next = 0;
    for (qsizetype sliceStart = 0; sliceStart < text.size(); sliceStart += kCountSlice) {
        if (deadline.hasExpired())
            return std::nullopt;
        const qsizetype sliceEnd = std::min(text.size(), sliceStart + kCountSlice);
        // Matches that start inside the slice, which may run past its end.
        const QStringView window = text.first(std::min(text.size(), sliceEnd + n - 1));
        for (qsizetype from = std::max(next, sliceStart); from < sliceEnd;) {
            const qsizetype at = window.indexOf(needle, from, cs);
            if (at < 0 || at >= sliceEnd)
                break;
            starts.push_back(at);
            next = at + n;
            from = next;
        }
    }
    return starts;
}

bool IsEscape(const QKeyEvent* key) {
    return key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier;
}

bool IsEnter(const QKeyEvent* key) {
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
           (key->modifiers() & ~Qt::ShiftModifier & ~Qt::KeypadModifier) == Qt::NoModifier;
}

bool IsF3(const QKeyEvent* key) {
    return key->key() == Qt::Key_F3 &&
           (key->modifiers() & ~Qt::ShiftModifier & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace

FindBar::FindBar(RecordsPane* pane, QWidget* parent) : QWidget(parent), m_pane(pane) {
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("findText"));
    m_field->setPlaceholderText(tr("Find in records"));
    m_field->setClearButtonEnabled(true);

    m_previous = new QToolButton(this);
    m_previous->setObjectName(QStringLiteral("findPrevious"));
    m_previous->setArrowType(Qt::UpArrow);
    m_previous->setToolTip(tr("Previous match (Shift+F3)"));
    m_next = new QToolButton(this);
    m_next->setObjectName(QStringLiteral("findNext"));
    m_next->setArrowType(Qt::DownArrow);
    m_next->setToolTip(tr("Next match (F3)"));

    m_matchCase = new QCheckBox(tr("Match case"), this);
    m_matchCase->setObjectName(QStringLiteral("findMatchCase"));
    m_highlightAll = new QCheckBox(tr("Highlight all"), this);
    m_highlightAll->setObjectName(QStringLiteral("findHighlightAll"));

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("findStatus"));
    m_status->setMinimumWidth(m_status->fontMetrics().horizontalAdvance(QStringLiteral("0")) * 16);

    m_close = new QToolButton(this);
    m_close->setObjectName(QStringLiteral("findClose"));
    m_close->setText(QStringLiteral("×"));
    m_close->setToolTip(tr("Close (Esc)"));
    m_close->setAutoRaise(true);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_field, 1);
    layout->addWidget(m_previous);
    layout->addWidget(m_next);
    layout->addWidget(m_matchCase);
    layout->addWidget(m_highlightAll);
    layout->addWidget(m_status);
    layout->addWidget(m_close);

    // Typing searches as it goes, from where the current match starts.
    connect(m_field, &QLineEdit::textEdited, this, [this] {
        Find(false, true);
        ScheduleHighlights();
    });
    connect(m_previous, &QToolButton::clicked, this, &FindBar::FindPrevious);
    connect(m_next, &QToolButton::clicked, this, &FindBar::FindNext);
    connect(m_close, &QToolButton::clicked, this, &FindBar::Close);
    connect(m_matchCase, &QCheckBox::toggled, this, [this] {
        if (!m_field->text().isEmpty())
            Find(false, true);
        ScheduleHighlights();
    });
    connect(m_highlightAll, &QCheckBox::toggled, this, &FindBar::ScheduleHighlights);

    // The highlights cover what is on screen, so they follow scrolling, resizing and
    // new text.
    connect(m_pane->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &FindBar::ScheduleHighlights);
    connect(m_pane->document(), &QTextDocument::contentsChange, this,
            [this](int from, int /*removed*/, int /*added*/) {
                m_textValid = std::min<qsizetype>(m_textValid, from);
                ScheduleHighlights();
            });
    m_viewport = m_pane->viewport();
    m_viewport->installEventFilter(this);
}

FindBar::~FindBar() = default;

void FindBar::Open() {
    const QTextCursor cursor = m_pane->textCursor();
    const QString selected = cursor.selectedText();
    if (!selected.isEmpty() && !selected.contains(QChar::ParagraphSeparator))
        m_field->setText(selected);
    show();
    m_field->setFocus(Qt::ShortcutFocusReason);
    m_field->selectAll();
    ScheduleHighlights();
}

void FindBar::Close() {
    hide();
    m_pane->setExtraSelections({});
    m_highlightCount = 0;
    // The copy of a long pane is worth its memory only while searching.
    m_text = QString();
    m_textValid = 0;
    m_matches = {};
    m_pane->setFocus(Qt::OtherFocusReason);
    emit Closed();
}

QString FindBar::Text() const {
    return m_field->text();
}

void FindBar::SetText(const QString& text) {
    m_field->setText(text);
    ScheduleHighlights();
}

bool FindBar::MatchCase() const {
    return m_matchCase->isChecked();
}

void FindBar::SetMatchCase(bool on) {
    m_matchCase->setChecked(on);
}

bool FindBar::HighlightAll() const {
    return m_highlightAll->isChecked();
}

void FindBar::SetHighlightAll(bool on) {
    m_highlightAll->setChecked(on);
}

bool FindBar::FindNext() {
    return Find(false, false);
}

bool FindBar::FindPrevious() {
    return Find(true, false);
}

QString FindBar::StatusText() const {
    return m_status->text();
}

int FindBar::HighlightCount() const {
    return m_highlightCount;
}

const QString& FindBar::PaneText() {
    QTextDocument* document = m_pane->document();
    const qsizetype length = document->characterCount() - 1;  // less the last separator
    if (m_textValid > length)
        m_textValid = 0;
    if (m_textValid == m_text.size() && m_text.size() == length)
        return m_text;
    QString tail;
    if (m_textValid == 0) {
        tail = document->toRawText();
    } else {
        // Only what changed: new entries at the end, or what follows an edit.
        QTextCursor cursor(document);
        cursor.setPosition(static_cast<int>(m_textValid));
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        tail = cursor.selectedText();
    }
    tail.replace(QChar::Nbsp, u' ');  // as the document's own find sees the text
    m_text.truncate(m_textValid);
    m_text += tail;
    if (m_text.size() != length)
        m_text = document->toRawText().replace(QChar::Nbsp, u' ');
    m_textValid = m_text.size();
    ++m_textGeneration;
    return m_text;
}

bool FindBar::Find(bool backward, bool fromSelectionStart) {
    const QString needle = m_field->text();
    if (needle.isEmpty()) {
        m_status->clear();
        return false;
    }
    // The search runs over one string rather than block by block, which keeps a find
    // over a day's records to a few milliseconds; positions are the document's.
    const QString& text = PaneText();
    const Qt::CaseSensitivity cs =
        m_matchCase->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
    QTextCursor current = m_pane->textCursor();
    // When the user has scrolled away from the caret, the search starts from what is on
    // screen: the top going forward, the bottom going back.
    const auto [first, last] = m_pane->VisibleBlocks();
    const int shownFrom = first.position();
    const int shownTo = last.position() + last.length() - 1;
    if (current.selectionEnd() < shownFrom || current.selectionStart() > shownTo)
        current.setPosition(backward ? shownTo : shownFrom);
    qsizetype at = -1;
    if (backward) {
        // The nearest match that starts before the current one, else the last.
        const qsizetype before = current.selectionStart() - 1;
        if (before >= 0)
            at = text.lastIndexOf(needle, before, cs);
        if (at < 0)
            at = text.lastIndexOf(needle, -1, cs);
    } else {
        // The nearest match from the end of the current one (or from its start while the
        // text is typed), else the first.
        at = text.indexOf(
            needle, fromSelectionStart ? current.selectionStart() : current.selectionEnd(), cs);
        if (at < 0)
            at = text.indexOf(needle, 0, cs);
    }
    if (at < 0) {
        UpdateStatus(false);
        return false;
    }
    QTextCursor found(m_pane->document());
    found.setPosition(static_cast<int>(at));
    found.setPosition(static_cast<int>(at + needle.size()), QTextCursor::KeepAnchor);
    m_pane->setTextCursor(found);
    UpdateStatus(true);
    return true;
}

void FindBar::UpdateStatus(bool found) {
    if (!found) {
        m_status->setText(tr("not found"));
        return;
    }
    const QString& text = PaneText();
    const Qt::CaseSensitivity cs =
        m_matchCase->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const QString needle = m_field->text();
    // Stepping through the matches of one text counts them once.
    if (!m_matches.complete || m_matches.needle != needle || m_matches.cs != cs ||
        m_matches.generation != m_textGeneration) {
        m_matches.needle = needle;
        m_matches.cs = cs;
        m_matches.generation = m_textGeneration;
        std::optional<std::vector<qsizetype>> starts =
            FindAllMatches(text, needle, cs, QDeadlineTimer(kCountBudgetMs));
        m_matches.complete = starts.has_value();
        m_matches.starts = starts ? std::move(*starts) : std::vector<qsizetype>();
    }
    if (!m_matches.complete) {
        m_status->clear();
        return;
    }
    const auto& starts = m_matches.starts;
    const qsizetype current = m_pane->textCursor().selectionStart();
    const auto before = std::lower_bound(starts.begin(), starts.end(), current) - starts.begin();
    m_status->setText(tr("%1 of %2").arg(before + 1).arg(starts.size()));
}

void FindBar::ScheduleHighlights() {
    if (m_highlightsScheduled)
        return;
    m_highlightsScheduled = true;
    QTimer::singleShot(0, this, &FindBar::UpdateHighlights);
}

void FindBar::UpdateHighlights() {
    m_highlightsScheduled = false;
    const QString needle = m_field->text();
    QList<QTextEdit::ExtraSelection> selections;
    if (isVisible() && m_highlightAll->isChecked() && !needle.isEmpty()) {
        const Qt::CaseSensitivity cs =
            m_matchCase->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
        QTextCharFormat format;
        format.setBackground(QColor(255, 230, 90));
        format.setForeground(Qt::black);
        const auto [first, last] = m_pane->VisibleBlocks();
        for (QTextBlock block = first; block.isValid() && selections.size() < kMaxHighlights;
             block = block.next()) {
            QString text = block.text();
            text.replace(QChar::Nbsp, u' ');
            for (qsizetype at = text.indexOf(needle, 0, cs);
                 at >= 0 && selections.size() < kMaxHighlights;
                 at = text.indexOf(needle, at + needle.size(), cs)) {
                QTextEdit::ExtraSelection selection;
                selection.cursor = QTextCursor(block);
                selection.cursor.setPosition(block.position() + static_cast<int>(at));
                selection.cursor.setPosition(
                    block.position() + static_cast<int>(at + needle.size()),
                    QTextCursor::KeepAnchor);
                selection.format = format;
                selections.append(selection);
            }
            if (block == last)
                break;
        }
    }
    m_highlightCount = static_cast<int>(selections.size());
    m_pane->setExtraSelections(selections);
}

bool FindBar::event(QEvent* event) {
    // While the bar has the focus its keys are its own, whatever the window binds them to.
    if (event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (IsEscape(key) || IsEnter(key) || IsF3(key)) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void FindBar::keyPressEvent(QKeyEvent* event) {
    if (IsEscape(event)) {
        Close();
    } else if (IsEnter(event) || IsF3(event)) {
        if (event->modifiers().testFlag(Qt::ShiftModifier)) {
            FindPrevious();
        } else {
            FindNext();
        }
    } else {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

bool FindBar::eventFilter(QObject* watched, QEvent* event) {
    // The viewport kept from the start: asking the pane for it here would call into a pane
    // that may be half destroyed (its viewport's last events come during its destructor).
    if (watched == m_viewport && event->type() == QEvent::Resize)
        ScheduleHighlights();
    return QWidget::eventFilter(watched, event);
}

}  // namespace morvane
