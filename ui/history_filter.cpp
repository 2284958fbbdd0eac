/*
 * Filters the rows of a HistoryModel for a view and builds the bar that edits the criteria.
 * HistoryFilterBar emits CriteriaChanged when a widget changes, and Criteria() reads its widgets
 * into a HistoryCriteria. HistoryFilter::SetCriteria stores that, lowers the search text once,
 * works out the time window after an anchor row, and rebuilds the mapping, after which
 * filterAcceptsRow runs Accepts on each source row. StoreCriteria turns the same criteria into the
 * database's history::Criteria.
 */
#include "ui/history_filter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>
#include <algorithm>

#include "ui/history_model.h"

namespace morvane {
namespace {

// Only ASCII letters are lowered; every other byte, including each byte of a multibyte UTF-8
// character, is returned unchanged, so matching ignores case for ASCII alone.
char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `needle` is already lower case.
bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
    // An empty needle matches anything, so an empty search or sender field never rejects a row.
    if (needle.empty())
        return true;
    if (haystack.size() < needle.size())
        return false;
    // The first byte is compared against both of its cases directly, so LowerAscii runs only at
    // positions where the first byte already matches. For example, needle "ab" in "xAB" matches at
    // i = 1, then LowerAscii('B') equals 'b', k reaches 2, and the call returns true.
    const char first = needle.front();
    const char firstUpper =
        first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    // The size check above keeps this subtraction from wrapping. A haystack of 5 and a needle of 2
    // give last = 3, so starts 0 to 3 are tried.
    const std::size_t last = haystack.size() - needle.size();
    for (std::size_t i = 0; i <= last; ++i) {
        const char c = haystack[i];
        if (c != first && c != firstUpper)
            continue;
        std::size_t k = 1;
        while (k < needle.size() && LowerAscii(haystack[i + k]) == needle[k])
            ++k;
        if (k == needle.size())
            return true;
    }
    return false;
}

// For an exchange, failed means status 0, a failure set, or the PBX reporting failure; for any
// other kind it means not logged. The numeric classes look only at the status range.
bool StatusMatches(StatusClass wanted, const HistoryRecord& r) {
    const bool exchange = r.kind == HistoryKind::Exchange;
    const bool pbxFailed = exchange && r.pbxFailed;
    const bool failed =
        exchange ? r.status == 0 || r.failure != ExchangeFailure::None || pbxFailed : !r.logged;
    switch (wanted) {
        case StatusClass::Any:
            return true;
        case StatusClass::Failed:
            return failed;
        case StatusClass::PbxFailed:
            return pbxFailed;
        case StatusClass::Success:
            return r.status >= 200 && r.status < 300;
        case StatusClass::Redirect:
            return r.status >= 300 && r.status < 400;
        case StatusClass::ClientError:
            return r.status >= 400 && r.status < 500;
        case StatusClass::ServerError:
            return r.status >= 500 && r.status < 600;
    }
    // Reached only for a value outside the listed cases, which is then accepted.
    return true;
}

}  // namespace

history::Criteria StoreCriteria(const HistoryCriteria& criteria,
                                std::optional<std::int64_t> afterId) {
    history::Criteria c;
    c.requests = criteria.requests;
    c.replies = criteria.replies;
    c.reports = criteria.reports;
    c.text = criteria.text;
    c.eventType = criteria.eventType;
    c.sender = criteria.sender;
    c.senderPrefix = true;
    switch (criteria.status) {
        case StatusClass::Any:
            c.status = history::StatusClass::Any;
            break;
        case StatusClass::Success:
            c.status = history::StatusClass::Success;
            break;
        case StatusClass::Redirect:
            c.status = history::StatusClass::Redirect;
            break;
        case StatusClass::ClientError:
            c.status = history::StatusClass::ClientError;
            break;
        case StatusClass::ServerError:
            c.status = history::StatusClass::ServerError;
            break;
        case StatusClass::Failed:
            c.status = history::StatusClass::Failed;
            break;
        case StatusClass::PbxFailed:
            c.status = history::StatusClass::PbxFailed;
            break;
    }
    // The model's afterRow is not carried over; the anchor is given by the caller's afterId
    // instead, and nullopt means no anchor.
    c.cameAfter = afterId;
    c.within = criteria.within;
    return c;
}

HistoryFilter::HistoryFilter(QObject* parent) : QSortFilterProxyModel(parent) {
    // With a dynamic filter, the proxy filters and sorts again when the source model's data or
    // rows change.
    setDynamicSortFilter(true);
}

void HistoryFilter::SetHistory(HistoryModel* model) {
    // The model is also kept as a HistoryModel so that filterAcceptsRow can read records directly
    // instead of going through data().
    m_history = model;
    setSourceModel(model);
}

void HistoryFilter::SetCriteria(const HistoryCriteria& criteria) {
    m_criteria = criteria;
    // The text is lowered once here, because ContainsNoCase expects a lower-case needle and
    // Accepts runs it for every row.
    m_lowerText = criteria.text;
    std::transform(m_lowerText.begin(), m_lowerText.end(), m_lowerText.begin(), LowerAscii);
    m_afterFromUs = m_afterToUs = 0;
    // The window is inclusive and runs from the anchor's start to its end plus `within`. For
    // example, start 1,000,000 µs, end 1,500,000 µs and 10 s give 1,000,000 to 11,500,000.
    if (m_criteria.afterRow && m_history != nullptr && *m_criteria.afterRow < m_history->Count()) {
        const HistoryRecord& anchor = m_history->Record(*m_criteria.afterRow);
        m_afterFromUs = anchor.timeUs;
        m_afterToUs =
            anchor.EndUs() +
            std::chrono::duration_cast<std::chrono::microseconds>(m_criteria.within).count();
    } else {
        // If there is no model or the anchor row is out of range, the anchor is dropped, so
        // Accepts applies no window.
        m_criteria.afterRow.reset();
    }
    // One rebuild of the mapping: a row-by-row update (invalidateRowsFilter) sends a signal
    // per changed range, which takes seconds when a million rows interleave.
    invalidate();
}

// Cheap tests come first. The anchor row always passes, and inside the window only reports can
// pass. Then come the kind boxes, the event type, the sender and the status, and the text search
// runs last.
bool HistoryFilter::Accepts(const HistoryRecord& r, std::size_t row) const {
    const HistoryCriteria& c = m_criteria;
    const bool exchange = r.kind == HistoryKind::Exchange;
    if (c.afterRow) {
        if (row == *c.afterRow)
            return true;
        if (exchange || r.timeUs < m_afterFromUs || r.timeUs > m_afterToUs)
            return false;
    }
    // An exchange is kept if Requests or Replies is checked, and a report is kept only if Reports
    // is checked.
    if (exchange ? !(c.requests || c.replies) : !c.reports)
        return false;
    // Choosing an event type hides every exchange.
    if (!c.eventType.empty() && (exchange || r.Text(HistoryRecord::EventType) != c.eventType))
        return false;
    if (!c.sender.empty() && !ContainsNoCase(r.Text(HistoryRecord::Peer), c.sender))
        return false;
    if (!StatusMatches(c.status, r))
        return false;
    if (m_lowerText.empty())
        return true;
    // Names and results first: they are short.
    for (const auto field : {HistoryRecord::Name, HistoryRecord::Peer, HistoryRecord::StatusText,
                             HistoryRecord::Outcome}) {
        if (ContainsNoCase(r.Text(field), m_lowerText))
            return true;
    }
    // Reports are searched in their raw and JSON text, while an exchange's bodies are searched
    // only for the boxes that are checked.
    if (!exchange)
        return ContainsNoCase(r.Text(HistoryRecord::Raw), m_lowerText) ||
               ContainsNoCase(r.Text(HistoryRecord::Json), m_lowerText);
    return (c.requests && ContainsNoCase(r.Text(HistoryRecord::Request), m_lowerText)) ||
           (c.replies && ContainsNoCase(r.Text(HistoryRecord::Reply), m_lowerText));
}

bool HistoryFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    // The model is a flat list: child indices are refused, and a negative row is refused before
    // the cast to unsigned.
    if (sourceParent.isValid() || m_history == nullptr || sourceRow < 0)
        return false;
    const auto row = static_cast<std::size_t>(sourceRow);
    // A row past the end of the model's records is refused rather than read.
    return row < m_history->Count() && Accepts(m_history->Record(row), row);
}

HistoryFilterBar::HistoryFilterBar(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_search = new QLineEdit(this);
    m_search->setClearButtonEnabled(true);
    m_requests = new QCheckBox(this);
    m_replies = new QCheckBox(this);
    m_reports = new QCheckBox(this);
    for (QCheckBox* box : {m_requests, m_replies, m_reports})
        box->setChecked(true);
    m_eventType = new QComboBox(this);
    // Item 0 means no event filter. Its text is set in Retranslate, Criteria skips it, and
    // ResetEventTypes keeps it.
    m_eventType->addItem(QString());  // "Any event"
    m_sender = new QLineEdit(this);
    m_sender->setClearButtonEnabled(true);
    m_status = new QComboBox(this);
    // Each status item stores its enum as item data, so Criteria and Retranslate read the class
    // back without depending on the item's text.
    for (const StatusClass status : {StatusClass::Any, StatusClass::Success, StatusClass::Redirect,
                                     StatusClass::ClientError, StatusClass::ServerError,
                                     StatusClass::Failed, StatusClass::PbxFailed})
        m_status->addItem(QString(), static_cast<int>(status));
    m_cameAfter = new QCheckBox(this);
    m_within = new QSpinBox(this);
    // `within` is given in seconds, from 1 s to one hour, with 10 s as the default.
    m_within->setRange(1, 3600);
    m_within->setValue(10);
    const std::pair<QWidget*, const char*> names[] = {
        {m_search, "historySearch"},     {m_requests, "historyRequests"},
        {m_replies, "historyReplies"},   {m_reports, "historyReports"},
        {m_eventType, "historyEventType"}, {m_sender, "historySender"},
        {m_status, "historyStatus"},     {m_cameAfter, "historyCameAfter"},
        {m_within, "historyWithin"}};
    // Each widget gets a fixed object name that does not change with the translated text.
    for (const auto& [w, objectName] : names)
        w->setObjectName(QString::fromLatin1(objectName));
    Retranslate();

    // The text fields never shrink below a few words.
    m_search->setMinimumWidth(fontMetrics().horizontalAdvance(QLatin1Char('x')) * 10);
    m_sender->setMinimumWidth(fontMetrics().horizontalAdvance(QLatin1Char('x')) * 7);
    // Spare width is shared out 3 : 1 : 1 between the search, event type and sender fields.
    layout->addWidget(m_search, 3);
    layout->addWidget(m_requests);
    layout->addWidget(m_replies);
    layout->addWidget(m_reports);
    layout->addWidget(m_eventType, 1);
    layout->addWidget(m_sender, 1);
    layout->addWidget(m_status);
    layout->addWidget(m_cameAfter);
    layout->addWidget(m_within);

    // Typing waits a moment so a million rows are filtered once per pause, not per key.
    auto* typing = new QTimer(this);
    // Each keystroke restarts the single-shot timer, so CriteriaChanged fires 200 ms after the
    // last change. Boxes, lists and the spin box signal at once.
    typing->setSingleShot(true);
    typing->setInterval(200);
    connect(typing, &QTimer::timeout, this, &HistoryFilterBar::CriteriaChanged);
    connect(m_search, &QLineEdit::textChanged, typing, qOverload<>(&QTimer::start));
    connect(m_sender, &QLineEdit::textChanged, typing, qOverload<>(&QTimer::start));
    for (QCheckBox* box : {m_requests, m_replies, m_reports, m_cameAfter})
        connect(box, &QCheckBox::toggled, this, &HistoryFilterBar::CriteriaChanged);
    connect(m_eventType, &QComboBox::currentIndexChanged, this, &HistoryFilterBar::CriteriaChanged);
    connect(m_status, &QComboBox::currentIndexChanged, this, &HistoryFilterBar::CriteriaChanged);
    connect(m_within, &QSpinBox::valueChanged, this, &HistoryFilterBar::CriteriaChanged);
}

// Focus follows the same order as the layout.
QList<QWidget*> HistoryFilterBar::FocusOrder() const {
    return {m_search, m_requests, m_replies, m_reports, m_eventType,
            m_sender, m_status,   m_cameAfter, m_within};
}

// The name of a status class in the list.
static QString StatusName(StatusClass status) {
    // The HTTP status classes keep their untranslated labels, and only the words are translated.
    switch (status) {
        case StatusClass::Any:
            return HistoryFilterBar::tr("Any status");
        case StatusClass::Success:
            return QStringLiteral("2xx");
        case StatusClass::Redirect:
            return QStringLiteral("3xx");
        case StatusClass::ClientError:
            return QStringLiteral("4xx");
        case StatusClass::ServerError:
            return QStringLiteral("5xx");
        case StatusClass::Failed:
            return HistoryFilterBar::tr("failed");
        case StatusClass::PbxFailed:
            return HistoryFilterBar::tr("the PBX said failed");
    }
    return {};
}

void HistoryFilterBar::Retranslate() {
    m_search->setPlaceholderText(tr("Search, bodies too"));
    m_search->setAccessibleName(tr("Search, bodies too"));
    m_requests->setText(tr("Requests"));
    m_replies->setText(tr("Replies"));
    m_reports->setText(tr("Reports"));
    m_eventType->setItemText(0, tr("Any event"));
    m_eventType->setToolTip(tr("Event type"));
    m_eventType->setAccessibleName(tr("Event type"));
    m_sender->setPlaceholderText(tr("Sender"));
    m_sender->setAccessibleName(tr("Sender"));
    for (int i = 0; i < m_status->count(); ++i)
        m_status->setItemText(i, StatusName(static_cast<StatusClass>(m_status->itemData(i).toInt())));
    m_status->setAccessibleName(tr("Status"));
    m_cameAfter->setText(tr("What came after, within"));
    m_cameAfter->setToolTip(
        tr("Shows the selected exchange and the reports received from its start until this "
           "many seconds after its end."));
    m_within->setSuffix(tr(" s"));
    m_within->setAccessibleName(tr("What came after, within"));
}

void HistoryFilterBar::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        Retranslate();
    // The base class still handles every event, including the language change.
    QWidget::changeEvent(event);
}

HistoryCriteria HistoryFilterBar::Criteria() const {
    HistoryCriteria c;
    c.text = m_search->text().toStdString();
    c.requests = m_requests->isChecked();
    c.replies = m_replies->isChecked();
    c.reports = m_reports->isChecked();
    // Item 0 leaves eventType empty, which Accepts treats as no event filter.
    if (m_eventType->currentIndex() > 0)
        c.eventType = m_eventType->currentText().toStdString();
    // The sender is trimmed but the search text is not, so spaces typed into the search are part
    // of what is searched for.
    c.sender = m_sender->text().trimmed().toStdString();
    c.status = static_cast<StatusClass>(m_status->currentData().toInt());
    // afterRow is left unset here; CameAfter reports the box separately.
    c.within = std::chrono::seconds(m_within->value());
    return c;
}

bool HistoryFilterBar::CameAfter() const {
    return m_cameAfter->isChecked();
}

void HistoryFilterBar::AddEventType(const QString& type) {
    // An exact duplicate is not added a second time.
    if (m_eventType->findText(type, Qt::MatchExactly) < 0)
        m_eventType->addItem(type);
}

void HistoryFilterBar::ResetEventTypes() {
    // Items are removed from the end until only item 0, the no-filter entry, is left.
    while (m_eventType->count() > 1)
        m_eventType->removeItem(m_eventType->count() - 1);
}

}  // namespace morvane
