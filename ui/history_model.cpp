/*
 * Keeps the in-memory history as a table model. Each added exchange or report becomes a compact
 * HistoryRecord whose texts are copied back to back into an arena of large chunks; the record
 * keeps a pointer to its block and the end offset of each text. Cells are built on demand in
 * data() from a record's numbers and text views, and Item() rebuilds a full ExchangeItem or
 * ReportItem from the same storage. Store fills a record and Keep places its texts; AddExchange,
 * AddReport and Append wrap Store in row insertions. Records point into the chunks, so Clear drops
 * records, chunks and event-type counts together.
 */
#include "ui/history_model.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <cstring>

#include "formats/har.h"
#include "formats/json_pretty.h"
#include "ui/utf8_text.h"

namespace morvane {

// The texts name their context: lupdate loses this class's scope at the enums with an
// underlying type in its header, and would file them under the wrong one.

namespace {

// Each shared chunk is 4 MiB. An item whose texts total more than a quarter of it (1 MiB) gets its
// own chunk, so starting a new shared chunk leaves less than 1 MiB of the old one unused.
constexpr std::size_t kChunkBytes = 4 << 20;

// Gives the count in the unit of timeUs. Item() turns it back into a time_point with the same
// unit.
std::int64_t Micros(WallClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

HistoryModel::HistoryModel(QObject* parent) : QAbstractTableModel(parent) {}
HistoryModel::~HistoryModel() = default;

// The table is flat: a valid parent means a query for children, which gets no rows (and, below, no
// columns).
int HistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_records.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

// Only horizontal display titles come from HeaderText; the vertical header and other roles fall to
// the base class.
QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    return HeaderText(section);
}

// Static, so the database-backed model gives the same titles. An unknown section gives an empty
// QVariant.
QVariant HistoryModel::HeaderText(int section) {
    switch (section) {
        case TimeColumn:
            return QCoreApplication::translate("morvane::HistoryModel", "Time");
        case KindColumn:
            return QCoreApplication::translate("morvane::HistoryModel", "Kind");
        case NameColumn:
            return QCoreApplication::translate("morvane::HistoryModel", "Request / event");
        case PeerColumn:
            return QCoreApplication::translate("morvane::HistoryModel", "Peer");
        case ProtocolColumn:
            return QCoreApplication::translate("morvane::HistoryModel", "Protocol");
        case StatusColumn:
            return QCoreApplication::translate("morvane::HistoryModel", "Status");
        case DurationColumn:
            return QCoreApplication::translate("morvane::HistoryModel", "Duration");
        case SentColumn:
            return QCoreApplication::translate("morvane::HistoryModel", "Sent");
        case ReceivedColumn:
            return QCoreApplication::translate("morvane::HistoryModel", "Received");
        case ResultColumn:
            return QCoreApplication::translate("morvane::HistoryModel", "Result");
        default:
            return {};
    }
}

// An index outside the records gives an empty QVariant. Display and tooltip share one text;
// alignment is given only for the numeric columns; other roles get nothing.
QVariant HistoryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 ||
        static_cast<std::size_t>(index.row()) >= m_records.size()) {
        return {};
    }
    const HistoryRecord& r = m_records[static_cast<std::size_t>(index.row())];
    const bool exchange = r.kind == HistoryKind::Exchange;
    if (role == Qt::TextAlignmentRole) {
        switch (index.column()) {
            case DurationColumn:
            case SentColumn:
            case ReceivedColumn:
                return QVariant(Qt::AlignRight | Qt::AlignVCenter);
            default:
                return {};
        }
    }
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    switch (index.column()) {
        case TimeColumn:
            // Dividing by 1000 truncates to milliseconds. For example, 1234567 µs becomes 1234 ms,
            // shown as ".234" after the seconds.
            return QDateTime::fromMSecsSinceEpoch(r.timeUs / 1000)
                .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        case KindColumn:
            return exchange ? QCoreApplication::translate("morvane::HistoryModel", "Exchange")
                            : QCoreApplication::translate("morvane::HistoryModel", "Report");
        case NameColumn:
            return FromUtf8(r.Text(HistoryRecord::Name));
        case PeerColumn: {
            const QString host = FromUtf8(r.Text(HistoryRecord::Peer));
            // A host containing ':' is taken as IPv6 and bracketed so the port stays readable:
            // "::1" with port 5060 gives "[::1]:5060".
            return (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                    : host) +
                   QLatin1Char(':') + QString::number(r.port);
        }
        case ProtocolColumn:
            if (exchange)
                return r.secure ? QStringLiteral("HTTPS") : QStringLiteral("HTTP");
            // For reports the `secure` flag means HTTP rather than raw bytes, so the same flag
            // gives "HTTP" or "Raw".
            return r.secure ? QStringLiteral("HTTP")
                            : QCoreApplication::translate("morvane::HistoryModel", "Raw");
        case StatusColumn:
            // A status of 0 shows "failed" for an exchange and nothing for a report.
            if (r.status == 0)
                return exchange ? QCoreApplication::translate("morvane::HistoryModel", "failed")
                                : QString();
            if (exchange) {
                const QString status = QString::number(r.status) + QLatin1Char(' ') +
                                       FromUtf8(r.Text(HistoryRecord::StatusText));
                // HTTP's word is kept; the PBX's comes after it (the Result says what it was).
                if (r.pbxFailed) {
                    // trimmed() drops the space left by an empty status text: "503 " becomes "503
                    // · failed".
                    return QCoreApplication::translate("morvane::HistoryModel", "%1 · failed")
                        .arg(status.trimmed());
                }
                return status;
            }
            return QString::number(r.status);
        case DurationColumn:
            if (!exchange)
                return {};
            // Shows one decimal of milliseconds: 1500 µs shows as "1.5 ms".
            return QCoreApplication::translate("morvane::HistoryModel", "%1 ms")
                .arg(static_cast<double>(r.durationUs) / 1000.0, 0, 'f', 1);
        case SentColumn:
            // Grouped by the current locale, such as "1,234,567" in an English one. Reports are
            // only received, so their Sent cell stays blank.
            return exchange ? QLocale().toString(static_cast<qulonglong>(r.bytesSent)) : QString();
        case ReceivedColumn:
            return QLocale().toString(static_cast<qulonglong>(r.bytesReceived));
        case ResultColumn:
            if (exchange)
                return FromUtf8(r.Text(HistoryRecord::Outcome));
            return r.logged ? QCoreApplication::translate("morvane::HistoryModel", "logged")
                            : QCoreApplication::translate("morvane::HistoryModel", "not logged");
        default:
            return {};
    }
}

// Copies the texts back to back into one block and writes each text's cumulative end offset into
// `ends`. The block's start is returned for the record's `texts`. For example, "ab", "cde" and ""
// give ends 2, 5, 5, and Text(i) is the span from ends[i-1] to ends[i]. Each caller passes exactly
// FieldCount texts, one per slot of `ends`.
const char* HistoryModel::Keep(std::initializer_list<std::string_view> texts,
                               std::array<std::uint32_t, HistoryRecord::FieldCount>& ends) {
    std::size_t total = 0;
    for (const std::string_view t : texts)
        total += t.size();
    char* at = nullptr;
    if (total > kChunkBytes / 4) {
        // A large item has a chunk of its own, so the shared chunks stay full.
        m_chunks.push_back(std::make_unique_for_overwrite<char[]>(total));
        m_chunkBytes += total;
        at = m_chunks.back().get();
    } else {
        // A new shared chunk is started when there is none yet or the rest of the current one is
        // too small. The rest is then left unused.
        if (m_chunk == nullptr || m_chunkSize - m_chunkUsed < total) {
            m_chunks.push_back(std::make_unique_for_overwrite<char[]>(kChunkBytes));
            m_chunkBytes += kChunkBytes;
            m_chunk = m_chunks.back().get();
            m_chunkSize = kChunkBytes;
            m_chunkUsed = 0;
        }
        at = m_chunk + m_chunkUsed;
        m_chunkUsed += total;
    }
    std::size_t offset = 0;
    std::size_t i = 0;
    for (const std::string_view t : texts) {
        // Empty views are skipped because their data() may be null, which memcpy must not get.
        if (!t.empty())
            std::memcpy(at + offset, t.data(), t.size());
        offset += t.size();
        ends[i++] = static_cast<std::uint32_t>(offset);
    }
    return at;
}

// The texts are passed in the order of HistoryRecord::Field (Name, Peer, StatusText, Outcome,
// Request, Reply). Only a flag is kept for the PBX failure, not its text. The status code is
// narrowed to int16.
HistoryRecord HistoryModel::Store(const ExchangeItem& item) {
    HistoryRecord r;
    r.kind = HistoryKind::Exchange;
    r.timeUs = Micros(item.started);
    r.durationUs = item.duration.count();
    r.bytesSent = item.bytesSent;
    r.bytesReceived = item.bytesReceived;
    r.port = item.port;
    r.status = static_cast<std::int16_t>(item.statusCode);
    r.secure = item.https;
    r.failure = item.failure;
    r.pbxFailed = !item.pbxFailure.empty();
    r.texts =
        Keep({item.requestName, item.host, item.statusText, item.outcome, item.request, item.reply},
             r.ends);
    return r;
}

std::string HistoryModel::EventTypeOf(const ReportItem& item) {
    return ReportEventType(item);
}

// The texts follow the report aliases of Field (EventType, Peer, Method, Target, Raw, Json).
HistoryRecord HistoryModel::Store(const ReportItem& item) {
    HistoryRecord r;
    r.kind = HistoryKind::Report;
    r.timeUs = Micros(item.received);
    r.bytesReceived = item.raw.size();
    r.port = item.senderPort;
    r.status = static_cast<std::int16_t>(item.answeredStatus);
    r.secure = item.http;
    r.logged = item.logged;
    const std::string type = EventTypeOf(item);
    // The JSON is most often the body as it came: then it is not kept a second time.
    const bool tail = !item.json.empty() && item.raw.ends_with(item.json);
    r.texts = Keep({type, item.senderAddress, item.method, item.target, item.raw,
                    tail ? std::string_view() : std::string_view(item.json)},
                   r.ends);
    // With the JSON slot left empty, jsonTail tells Text(Json) to cut from Raw's end. For example,
    // a 200-byte raw message ending in its 50-byte JSON stores 200 bytes, and Text(Json) returns
    // the last 50.
    if (tail)
        r.jsonTail = static_cast<std::uint32_t>(item.json.size());
    // Each event type is counted per report, and EventTypeAdded fires only on its first report. An
    // empty type is neither counted nor signalled.
    if (!type.empty()) {
        auto [it, added] = m_eventTypes.try_emplace(type, 0);
        ++it->second;
        if (added)
            emit EventTypeAdded(FromUtf8(type));
    }
    return r;
}

void HistoryModel::AddExchange(const ExchangeItem& item) {
    const int row = static_cast<int>(m_records.size());
    beginInsertRows(QModelIndex(), row, row);
    m_records.push_back(Store(item));
    endInsertRows();
}

void HistoryModel::AddReport(const ReportItem& item) {
    const int row = static_cast<int>(m_records.size());
    // The record is stored before the insertion begins, so an EventTypeAdded emitted by Store
    // comes outside beginInsertRows/endInsertRows.
    HistoryRecord r = Store(item);
    beginInsertRows(QModelIndex(), row, row);
    m_records.push_back(r);
    endInsertRows();
}

// All items are stored first, so any event-type signals come before the insertion. One insertion
// then covers the whole range. An empty list returns early, since the range would end before it
// starts.
void HistoryModel::Append(const std::vector<HistoryItem>& items) {
    if (items.empty())
        return;
    std::vector<HistoryRecord> records;
    records.reserve(items.size());
    for (const HistoryItem& item : items)
        records.push_back(std::visit([this](const auto& i) { return Store(i); }, item));
    const int first = static_cast<int>(m_records.size());
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(records.size()) - 1);
    m_records.insert(m_records.end(), records.begin(), records.end());
    endInsertRows();
}

// Everything is dropped inside one model reset. shrink_to_fit frees the records' capacity too, so
// MemoryBytes falls back to about nothing.
void HistoryModel::Clear() {
    beginResetModel();
    m_records.clear();
    m_records.shrink_to_fit();
    m_chunks.clear();
    m_chunkBytes = m_chunkUsed = m_chunkSize = 0;
    m_chunk = nullptr;
    m_eventTypes.clear();
    endResetModel();
}

// at() throws std::out_of_range for a bad row, unlike Record(). Every text is copied into a new
// std::string, and Json comes through Text, so a JSON kept as Raw's tail is recovered too.
HistoryItem HistoryModel::Item(std::size_t row) const {
    const HistoryRecord& r = m_records.at(row);
    const auto text = [&r](HistoryRecord::Field f) { return std::string(r.Text(f)); };
    const WallClock::time_point time{std::chrono::microseconds(r.timeUs)};
    if (r.kind == HistoryKind::Exchange) {
        ExchangeItem item;
        item.started = time;
        item.requestName = text(HistoryRecord::Name);
        item.host = text(HistoryRecord::Peer);
        item.port = r.port;
        item.https = r.secure;
        item.request = text(HistoryRecord::Request);
        item.reply = text(HistoryRecord::Reply);
        item.statusCode = r.status;
        item.statusText = text(HistoryRecord::StatusText);
        item.duration = std::chrono::microseconds(r.durationUs);
        item.bytesSent = r.bytesSent;
        item.bytesReceived = r.bytesReceived;
        item.failure = r.failure;
        item.outcome = text(HistoryRecord::Outcome);
        return item;
    }
    ReportItem item;
    item.received = time;
    item.senderAddress = text(HistoryRecord::Peer);
    item.senderPort = r.port;
    item.http = r.secure;
    item.method = text(HistoryRecord::Method);
    item.target = text(HistoryRecord::Target);
    item.raw = text(HistoryRecord::Raw);
    item.json = text(HistoryRecord::Json);
    item.logged = r.logged;
    item.answeredStatus = r.status;
    return item;
}

// Counts capacities and allocated chunk sizes rather than used bytes, so it reflects what is
// actually reserved.
std::size_t HistoryModel::MemoryBytes() const {
    return m_records.capacity() * sizeof(HistoryRecord) + m_chunkBytes +
           m_chunks.capacity() * sizeof(m_chunks[0]);
}

}  // namespace morvane
