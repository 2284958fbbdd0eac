// The history: every exchange and every report as one row, kept compactly so that a
// million of them stay cheap. Each item's texts live one after another in a chunked arena
// (no QString per item); the columns are made when a view asks for them.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/har.h"
#include "core/reporter.h"

namespace morvane {

enum class HistoryKind : std::uint8_t { Exchange, Report };

// One item as the history keeps it. The texts are views into the model's arena.
struct HistoryRecord {
    // Exchange texts: the request name, host, status text, outcome, request, reply.
    // Report texts: the event type, sender address, method, target, raw bytes, JSON.
    enum Field : std::uint8_t { Name, Peer, StatusText, Outcome, Request, Reply, FieldCount };
    static constexpr Field EventType = Name;
    static constexpr Field Method = StatusText;
    static constexpr Field Target = Outcome;
    static constexpr Field Raw = Request;
    static constexpr Field Json = Reply;

    std::int64_t timeUs = 0;      // started or received, microseconds since the epoch
    std::int64_t durationUs = 0;  // exchanges
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
    const char* texts = nullptr;
    std::array<std::uint32_t, FieldCount> ends{};  // where each text ends
    // Reports whose JSON is the end of their raw bytes keep it once: its length.
    std::uint32_t jsonTail = 0;
    std::uint16_t port = 0;
    std::int16_t status = 0;  // exchange: status code; report: the status answered
    HistoryKind kind = HistoryKind::Exchange;
    bool secure = false;  // exchange: HTTPS; report: HTTP (not raw)
    bool logged = false;  // reports
    // Exchanges: the PBX's reply said the call failed.
    bool pbxFailed = false;
    ExchangeFailure failure = ExchangeFailure::None;

    std::string_view Text(Field field) const {
        if (jsonTail != 0 && field == Json) {
            const std::string_view raw = Text(Raw);
            return raw.substr(raw.size() - jsonTail);
        }
        const std::uint32_t begin = field == 0 ? 0 : ends[field - 1];
        return {texts + begin, ends[field] - begin};
    }
    std::int64_t EndUs() const { return timeUs + durationUs; }
};

class HistoryModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column {
        TimeColumn,
        KindColumn,
        NameColumn,
        PeerColumn,
        ProtocolColumn,
        StatusColumn,
        DurationColumn,
        SentColumn,
        ReceivedColumn,
        ResultColumn,
        ColumnCount
    };

    explicit HistoryModel(QObject* parent = nullptr);
    ~HistoryModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    // A column's title (the database's history has the same columns).
    static QVariant HeaderText(int section);

    void AddExchange(const ExchangeItem& item);
    void AddReport(const ReportItem& item);
    // Several items as one insertion.
    void Append(const std::vector<HistoryItem>& items);
    void Clear();

    std::size_t Count() const { return m_records.size(); }
    const HistoryRecord& Record(std::size_t row) const { return m_records[row]; }
    HistoryItem Item(std::size_t row) const;

    // The event types seen so far, with how many reports carried each.
    const std::map<std::string, std::size_t>& EventTypes() const { return m_eventTypes; }
    // The bytes the history holds: records, arena chunks, and the index.
    std::size_t MemoryBytes() const;

    // The event type of a report: the top-level "event" member of its JSON, else "type".
    static std::string EventTypeOf(const ReportItem& item);

  signals:
    // A report brought an event type not seen before.
    void EventTypeAdded(const QString& type);

  private:
    HistoryRecord Store(const ExchangeItem& item);
    HistoryRecord Store(const ReportItem& item);
    const char* Keep(std::initializer_list<std::string_view> texts,
                     std::array<std::uint32_t, HistoryRecord::FieldCount>& ends);

    std::vector<HistoryRecord> m_records;
    // The arena: chunks of kChunkBytes (a larger item gets a chunk of its own).
    std::vector<std::unique_ptr<char[]>> m_chunks;
    std::size_t m_chunkBytes = 0;  // all chunks' sizes
    std::size_t m_chunkUsed = 0;   // used in the last ordinary chunk
    std::size_t m_chunkSize = 0;   // size of the last ordinary chunk
    char* m_chunk = nullptr;       // the last ordinary chunk
    std::map<std::string, std::size_t> m_eventTypes;
};

}  // namespace morvane
