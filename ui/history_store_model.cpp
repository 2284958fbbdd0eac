#include "ui/history_store_model.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <algorithm>
#include <climits>

#include "ui/history_model.h"
#include "ui/utf8_text.h"

namespace morvane {
namespace {

// Rows per query, and the pages kept: a screen or two around where the view looks, and
// where it looked last.
constexpr std::int64_t kPageRows = 128;
constexpr std::size_t kPagesKept = 48;
// More new items than this at once are read as a whole again rather than appended.
constexpr int kAppendMax = 4 * static_cast<int>(kPageRows);

QString Tr(const char* text) {
    // The same texts as the in-memory history's columns.
    return QCoreApplication::translate("morvane::HistoryModel", text);
}

QVariant Cell(const history::Row& r, int column, int role) {
    const bool exchange = r.kind == history::Kind::Exchange;
    if (role == Qt::TextAlignmentRole) {
        switch (column) {
            case HistoryModel::DurationColumn:
            case HistoryModel::SentColumn:
            case HistoryModel::ReceivedColumn:
                return QVariant(Qt::AlignRight | Qt::AlignVCenter);
            default:
                return {};
        }
    }
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    switch (column) {
        case HistoryModel::TimeColumn:
            return QDateTime::fromMSecsSinceEpoch(r.timeUs / 1000)
                .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        case HistoryModel::KindColumn:
            return exchange ? Tr("Exchange") : Tr("Report");
        case HistoryModel::NameColumn:
            return FromUtf8(r.name);
        case HistoryModel::PeerColumn: {
            const QString host = FromUtf8(r.peer);
            return (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                    : host) +
                   QLatin1Char(':') + QString::number(r.port);
        }
        case HistoryModel::ProtocolColumn:
            if (exchange)
                return r.secure ? QStringLiteral("HTTPS") : QStringLiteral("HTTP");
            return r.secure ? QStringLiteral("HTTP") : Tr("Raw");
        case HistoryModel::StatusColumn:
            if (r.status == 0)
                return exchange ? Tr("failed") : QString();
            if (exchange)
                return QString::number(r.status) + QLatin1Char(' ') + FromUtf8(r.statusText);
            return QString::number(r.status);
        case HistoryModel::DurationColumn:
            if (!exchange)
                return {};
            return Tr("%1 ms").arg(static_cast<double>(r.durationUs) / 1000.0, 0, 'f', 1);
        case HistoryModel::SentColumn:
            return exchange ? QLocale().toString(static_cast<qulonglong>(r.bytesSent)) : QString();
        case HistoryModel::ReceivedColumn:
            return QLocale().toString(static_cast<qulonglong>(r.bytesReceived));
        case HistoryModel::ResultColumn:
            if (exchange)
                return FromUtf8(r.pbxFailure.empty() ? r.outcome : r.pbxFailure);
            return r.logged ? Tr("logged") : Tr("not logged");
        default:
            return {};
    }
}

}  // namespace

HistoryStoreModel::HistoryStoreModel(QObject* parent) : QAbstractTableModel(parent) {}

HistoryStoreModel::~HistoryStoreModel() = default;

bool HistoryStoreModel::Open(const std::filesystem::path& path, QString* error) {
    try {
        auto reader = std::make_unique<history::Reader>(path);
        beginResetModel();
        m_reader = std::move(reader);
        m_pages.clear();
        m_lru.clear();
        m_count = 0;
        m_dataVersion = -1;
        endResetModel();
        Reload();
        return true;
    } catch (const history::HistoryError& e) {
        if (error != nullptr) {
            const history::Message& m = e.Sentence();
            QString text = QCoreApplication::translate("Core", m.text);
            for (const std::string& arg : m.args)
                text = text.arg(QString::fromStdString(arg));
            *error = text;
        }
        return false;
    }
}

int HistoryStoreModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(std::min<std::int64_t>(m_count, INT_MAX));
}

int HistoryStoreModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : HistoryModel::ColumnCount;
}

QVariant HistoryStoreModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    return HistoryModel::HeaderText(section);
}

QVariant HistoryStoreModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::TextAlignmentRole)
        return {};
    const auto row = RowAt(index.row());
    return row ? Cell(*row, index.column(), role) : QVariant();
}

void HistoryStoreModel::Failed(const history::HistoryError& e) const {
    m_error = QString::fromStdString(e.what());
}

std::vector<history::Row> HistoryStoreModel::ReadPage(std::int64_t index) const {
    const std::int64_t first = index * kPageRows;
    const int limit = static_cast<int>(std::min(kPageRows, m_count - first));
    if (limit <= 0)
        return {};
    // Next to a page already read, by its ids: as fast deep in the History as at its start.
    if (const auto before = m_pages.find(index - 1);
        before != m_pages.end() && !before->second.rows.empty()) {
        return m_reader->Page(m_criteria, history::Order::OldestFirst,
                              before->second.rows.back().id, limit);
    }
    if (const auto after = m_pages.find(index + 1);
        after != m_pages.end() && !after->second.rows.empty()) {
        auto rows = m_reader->Page(m_criteria, history::Order::NewestFirst,
                                   after->second.rows.front().id, limit);
        std::reverse(rows.begin(), rows.end());
        return rows;
    }
    // A jump: counted from the nearer end.
    if (first > m_count / 2) {
        const std::int64_t fromEnd = m_count - first - limit;
        auto rows = m_reader->Rows(m_criteria, history::Order::NewestFirst, fromEnd, limit);
        std::reverse(rows.begin(), rows.end());
        return rows;
    }
    return m_reader->Rows(m_criteria, history::Order::OldestFirst, first, limit);
}

const HistoryStoreModel::Page* HistoryStoreModel::PageOf(std::int64_t index) const {
    const auto wanted =
        static_cast<std::size_t>(std::clamp<std::int64_t>(m_count - index * kPageRows, 0, kPageRows));
    if (const auto found = m_pages.find(index); found != m_pages.end()) {
        if (found->second.rows.size() >= wanted) {
            m_lru.splice(m_lru.begin(), m_lru, found->second.lru);
            return &found->second;
        }
        // The last page, read before rows were added to it.
        m_lru.erase(found->second.lru);
        m_pages.erase(found);
    }
    if (!m_reader)
        return nullptr;
    std::vector<history::Row> rows;
    try {
        rows = ReadPage(index);
    } catch (const history::HistoryError& e) {
        Failed(e);
        return nullptr;
    }
    while (m_pages.size() >= kPagesKept) {
        m_pages.erase(m_lru.back());
        m_lru.pop_back();
    }
    m_lru.push_front(index);
    Page& page = m_pages[index];
    page.rows = std::move(rows);
    page.lru = m_lru.begin();
    return &page;
}

std::optional<history::Row> HistoryStoreModel::RowAt(int row) const {
    if (row < 0 || row >= rowCount())
        return std::nullopt;
    const Page* page = PageOf(row / kPageRows);
    const auto at = static_cast<std::size_t>(row % kPageRows);
    if (page == nullptr || at >= page->rows.size())
        return std::nullopt;
    return page->rows[at];
}

std::optional<HistoryItem> HistoryStoreModel::Item(int row) const {
    const auto r = RowAt(row);
    if (!r || !m_reader)
        return std::nullopt;
    try {
        return m_reader->Item(r->id);
    } catch (const history::HistoryError& e) {
        Failed(e);
        return std::nullopt;
    }
}

std::vector<std::string> HistoryStoreModel::EventTypes() const {
    if (!m_reader)
        return {};
    try {
        return m_reader->EventTypes();
    } catch (const history::HistoryError& e) {
        Failed(e);
        return {};
    }
}

std::size_t HistoryStoreModel::CachedRows() const {
    std::size_t rows = 0;
    for (const auto& [index, page] : m_pages)
        rows += page.rows.size();
    return rows;
}

void HistoryStoreModel::SetCriteria(const history::Criteria& criteria) {
    m_criteria = criteria;
    Reload();
}

void HistoryStoreModel::Reload() {
    beginResetModel();
    m_pages.clear();
    m_lru.clear();
    m_count = 0;
    if (m_reader) {
        try {
            m_dataVersion = m_reader->DataVersion();
            m_maxId = m_reader->MaxId();
            m_minId = m_reader->MinId();
            m_count = m_reader->Count(m_criteria);
            m_error.clear();
        } catch (const history::HistoryError& e) {
            Failed(e);
        }
    }
    endResetModel();
    emit Reloaded();
}

void HistoryStoreModel::Refresh() {
    if (!m_reader)
        return;
    try {
        const std::int64_t version = m_reader->DataVersion();
        if (version == m_dataVersion)
            return;
        const std::int64_t minId = m_reader->MinId();
        const std::int64_t maxId = m_reader->MaxId();
        if (minId != m_minId || maxId < m_maxId) {
            // Items went (old ones, or a clear): the rows are read again.
            Reload();
            return;
        }
        m_dataVersion = version;
        if (maxId == m_maxId)
            return;
        const auto added = m_reader->Page(m_criteria, history::Order::OldestFirst, m_maxId,
                                          kAppendMax + 1);
        if (static_cast<int>(added.size()) > kAppendMax) {
            Reload();
            return;
        }
        // A writer may have committed more since maxId was read: those rows are here already.
        m_maxId = added.empty() ? maxId : std::max(maxId, added.back().id);
        if (added.empty())
            return;
        const int first = rowCount();
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(added.size()) - 1);
        m_count += static_cast<std::int64_t>(added.size());
        endInsertRows();
    } catch (const history::HistoryError& e) {
        Failed(e);
    }
}

}  // namespace morvane
