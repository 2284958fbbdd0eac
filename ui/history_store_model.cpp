/*
 * Shows a history kept in a database as a table model that reads lazily on a thread of its own.
 * Only pages of kPageRows rows are held, in an LRU cache. data() asks for a missing page through
 * Request, which posts a job to HistoryReadThread, and rows come back as a queued ReceivedPage
 * call. Reset starts a new generation: it clears the pages, reads a first screen (the newest page,
 * or the first rows when a kept item is among them) and then counts every matching row, so rows
 * show before the count is known. Refresh polls the data version and either appends new items or
 * resets. Generations let stale results be dropped and running queries be interrupted;
 * m_outstanding counts posted jobs not yet answered.
 */
#include "ui/history_store_model.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "ui/history_model.h"
#include "ui/utf8_text.h"

namespace morvane {
namespace {

// Rows per query, and the pages kept: a screen or two around where the view looks, and
// where it looked last.
constexpr std::int64_t kPageRows = 128;
// 48 pages of 128 rows keep at most 6144 rows. Keep evicts the least recently used page beyond
// that.
constexpr std::size_t kPagesKept = 48;
// More new items than this at once are read as a whole again rather than appended.
constexpr int kAppendMax = 4 * static_cast<int>(kPageRows);
// The first rows looked through for an item to keep (whole pages).
constexpr int kKeptLookedAt = 16 * static_cast<int>(kPageRows);
// The reading connection's page cache: the window stays small; counts read each page once
// and screens few, and the system's file cache keeps the rest.
constexpr std::size_t kCacheBytes = std::size_t{8} << 20;
// Pages asked for beyond these, and not being read yet, are not read: the view has moved on.
constexpr std::size_t kPagesQueued = 4;

// Whether the criteria let every item through.
bool EveryItem(const history::Criteria& c) {
    // Time bounds and "what came after" narrow the rows too, so they count as filters here.
    // Request relies on this to turn a row's position into an id.
    return c.requests && c.replies && c.reports && c.text.empty() && c.eventType.empty() &&
           c.sender.empty() && c.status == history::StatusClass::Any && !c.fromUs && !c.toUs &&
           !c.cameAfter;
}

// Whether the criteria search in bodies: then only the items the text index holds can show,
// and the highest id among them is how far it goes, not the highest id written.
bool Searches(const history::Criteria& c) {
    // Text made only of whitespace counts as no search.
    return c.text.find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

// The highest id the rows of `criteria` can reach now: items after it are new to them.
std::int64_t Horizon(history::Reader& reader, const history::Criteria& criteria) {
    return Searches(criteria) ? reader.SearchableUpTo() : reader.MaxId();
}


// Reads between its construction and its end see one moment of the History.
class Snapshot {
  public:
    explicit Snapshot(history::Reader& reader) : m_reader(reader) { reader.BeginSnapshot(); }
    // A destructor must not let an exception out (doing so calls std::terminate), so a failing
    // EndSnapshot is swallowed.
    ~Snapshot() {
        try {
            m_reader.EndSnapshot();
        } catch (const history::HistoryError&) {
            // The next BeginSnapshot ends it.
        }
    }
    // Not copyable, so EndSnapshot runs once per BeginSnapshot.
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

  private:
    history::Reader& m_reader;
};

QString Tr(const char* text) {
    // The same texts as the in-memory history's columns.
    return QCoreApplication::translate("morvane::HistoryModel", text);
}

// Builds the same cells as the in-memory model, from a database row. Two cells differ: Status
// never adds "· failed", and Result shows the PBX failure text in place of the outcome when there
// is one.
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
            // IPv6 hosts are bracketed before the port, as in the in-memory model.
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
            // For example, 1500 µs shows as "1.5 ms".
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

// Translates the message in the core context, then fills its markers in order. Each QString::arg
// call replaces the lowest-numbered marker left, so the first arg goes to %1, the second to %2.
QString HistorySentence(const history::Message& message) {
    QString text = QCoreApplication::translate(kCoreTextContext, message.text);
    for (const std::string& arg : message.args)
        text = text.arg(QString::fromStdString(arg));
    return text;
}

QString HistorySentence(const history::HistoryError& e) {
    return HistorySentence(e.Sentence());
}

// The model's reading thread: jobs run one at a time in the order given, each with the
// thread's own reader. A job of an older generation than the newest given is not run, and
// the query of one running is interrupted. Results go to the model as queued calls, which
// Qt drops when the model is gone; the thread itself ends before the model does.
class HistoryReadThread {
  public:
    // Item reads and looks use generation 0 and page -1: they are never superseded, and DropPages
    // never removes them.
    struct Job {
        std::uint64_t generation = 0;  // 0: never superseded
        std::int64_t page = -1;         // the page it reads, when it reads one
        std::function<void(HistoryReadThread&)> run;
    };

    // The thread starts in the member initializer, after every other member exists, because
    // m_thread is declared last.
    HistoryReadThread(HistoryStoreModel* model, std::unique_ptr<history::Reader> reader,
                      std::function<void()> beforeCount)
        : m_model(model),
          m_reader(std::move(reader)),
          m_beforeCount(std::move(beforeCount)),
          m_thread([this] { Run(); }) {}

    // Under the lock it marks the thread stopping, discards queued jobs without running them, and
    // interrupts a running query. The running job then sees Stale as true. Joining waits for it to
    // return.
    ~HistoryReadThread() {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_stopped.store(true);
            m_queue.clear();
            if (m_running)
                m_reader->Interrupt();
        }
        m_wake.notify_one();
        m_thread.join();
    }
    HistoryReadThread(const HistoryReadThread&) = delete;
    HistoryReadThread& operator=(const HistoryReadThread&) = delete;

    void Post(Job job) {
        {
            const std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

    // Jobs of generations before `generation` are of no use any more.
    void Supersede(std::uint64_t generation) {
        const std::lock_guard lock(m_mutex);
        m_generation.store(generation);
        // Only a running job of an older, nonzero generation is interrupted; a generation-0 job
        // runs to its end.
        if (m_running && m_runningGeneration != 0 && m_runningGeneration < generation)
            m_reader->Interrupt();
    }

    // Also once the thread is stopping: what is left of a job is not done.
    bool Stale(std::uint64_t generation) const {
        // m_stopped is atomic so a running job can poll it without the mutex.
        return m_stopped.load() || (generation != 0 && generation < m_generation.load());
    }

    // Takes the page reads not started yet off the queue but for the newest `keep`; their
    // generations and pages.
    std::vector<std::pair<std::uint64_t, std::int64_t>> DropPages(std::size_t keep) {
        // First counts the queued page reads. It then removes them from the oldest end until
        // `keep` remain, leaving other jobs in place. For example, queued pages 3, 4, 5, 6 with
        // keep 3 drop page 3. The caller gets the pairs back to undo its own bookkeeping.
        std::vector<std::pair<std::uint64_t, std::int64_t>> dropped;
        const std::lock_guard lock(m_mutex);
        std::size_t pages = 0;
        for (auto it = m_queue.rbegin(); it != m_queue.rend(); ++it) {
            if (it->page >= 0)
                ++pages;
        }
        for (auto it = m_queue.begin(); it != m_queue.end() && pages > keep;) {
            if (it->page >= 0) {
                dropped.emplace_back(it->generation, it->page);
                it = m_queue.erase(it);
                --pages;
            } else {
                ++it;
            }
        }
        return dropped;
    }

    history::Reader& Reader() { return *m_reader; }
    void BeforeCount() const {
        if (m_beforeCount)
            m_beforeCount();
    }

    // Calls `f` on the model's thread, unless the model is gone by then.
    template <class F>
    void Deliver(F&& f) {
        // The functor is queued with the model as context, so it must carry its data by value.
        QMetaObject::invokeMethod(m_model, std::forward<F>(f), Qt::QueuedConnection);
    }

  private:
    // m_running stays false while waiting, so Supersede and the destructor do not interrupt an
    // idle reader. A stale job still delivers Done to balance the count of outstanding jobs.
    void Run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m_mutex);
                m_running = false;
                m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
                if (m_stopping)
                    return;
                job = std::move(m_queue.front());
                m_queue.pop_front();
                m_running = true;
                m_runningGeneration = job.generation;
            }
            if (Stale(job.generation)) {
                Deliver([model = m_model] { model->Done(); });
                continue;
            }
            job.run(*this);
        }
    }

    HistoryStoreModel* const m_model;
    const std::unique_ptr<history::Reader> m_reader;
    const std::function<void()> m_beforeCount;
    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<bool> m_stopped{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    bool m_running = false;
    std::uint64_t m_runningGeneration = 0;
    bool m_stopping = false;
    std::thread m_thread;  // last: it starts once the rest is there
};

HistoryStoreModel::HistoryStoreModel(QObject* parent) : QAbstractTableModel(parent) {}

// The thread is joined first, because its jobs capture `this` and use members that are destroyed
// after the destructor body.
HistoryStoreModel::~HistoryStoreModel() {
    m_thread.reset();
}

// The hook is handed to the thread at Open, so it takes effect only for readers opened after it is
// set. It runs right before the count query.
void HistoryStoreModel::SetBeforeCountForTests(std::function<void()> hook) {
    m_beforeCount = std::move(hook);
}

std::unique_ptr<history::Reader> HistoryStoreModel::OpenReader(const std::filesystem::path& path) {
    auto reader = std::make_unique<history::Reader>(path);
    reader->SetCacheBytes(kCacheBytes);
    return reader;
}

// A failure to open leaves the current reader and rows as they were and puts the error's sentence
// in `error` when given.
bool HistoryStoreModel::Open(const std::filesystem::path& path, QString* error) {
    std::unique_ptr<history::Reader> reader;
    try {
        reader = OpenReader(path);
    } catch (const history::HistoryError& e) {
        if (error != nullptr)
            *error = HistorySentence(e);
        return false;
    }
    Open(path, std::move(reader));
    return true;
}

void HistoryStoreModel::Open(const std::filesystem::path& path,
                             std::unique_ptr<history::Reader> reader) {
    // The reader goes to its thread, which alone uses it from now on.
    m_thread.reset();
    m_path = path;
    // The old thread is joined by the reset above before a new one starts. Reset(nullopt) then
    // reads the first screen of the new file.
    m_thread = std::make_unique<HistoryReadThread>(this, std::move(reader), m_beforeCount);
    Reset(std::nullopt);
}

// Qt rows are int, so a count beyond INT_MAX is clamped.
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
    // Only these roles reach RowAt, so other roles never cause a page read.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::TextAlignmentRole)
        return {};
    const auto row = RowAt(index.row());
    return row ? Cell(*row, index.column(), role) : QVariant();
}

// The decrement matching a ++m_outstanding, for a job whose answer arrived, was stale, or failed.
void HistoryStoreModel::Done() const {
    --m_outstanding;
}

// The page is the row divided by 128, so row 300 is page 2, slot 44. A missing page is requested
// and the cell is empty until ReceivedPage emits dataChanged. A page found is moved to the front
// of the LRU list.
std::optional<history::Row> HistoryStoreModel::RowAt(int row) const {
    if (row < 0 || row >= rowCount())
        return std::nullopt;
    const std::int64_t index = row / kPageRows;
    const auto found = m_pages.find(index);
    if (found == m_pages.end()) {
        Request(index);
        return std::nullopt;
    }
    const Page& page = found->second;
    m_lru.splice(m_lru.begin(), m_lru, page.lru);
    // The rows the page should hold: with m_count 300, page 2 wants 300 - 256 = 44.
    const auto wanted = std::clamp<std::int64_t>(m_count - index * kPageRows, 0, kPageRows);
    // A screen read from the end, or the last page before rows were added to it: what it
    // holds shows while the rest is read.
    if (page.skip != 0 || static_cast<std::int64_t>(page.rows.size()) < wanted)
        Request(index);
    // A page with skip lacks its leading rows. With skip 60, row slot 70 is element 10, and slots
    // below 60 give nothing yet.
    const std::int64_t at = row % kPageRows - page.skip;
    if (at < 0 || at >= static_cast<std::int64_t>(page.rows.size()))
        return std::nullopt;
    return page.rows[static_cast<std::size_t>(at)];
}

void HistoryStoreModel::Request(std::int64_t index) const {
    // Requests wait while the first screen or the count is read (state not Shown). A page asked
    // for and not yet answered is not asked for again.
    if (!m_thread || m_state != State::Shown || m_asked.count(index) != 0)
        return;
    const std::int64_t first = index * kPageRows;
    const int limit = static_cast<int>(std::min(kPageRows, m_count - first));
    if (index < 0 || limit <= 0)
        return;
    // Next to a page in, by its ids: as fast deep in the History as at its start. Else a
    // jump, counted from the nearer end.
    std::optional<std::int64_t> afterId;
    std::optional<std::int64_t> beforeId;
    // The previous page, full to its end, lets the read start after its last id. Failing that, the
    // next page from its first slot lets it read newest-first before that page's first id.
    if (const auto before = m_pages.find(index - 1);
        before != m_pages.end() && !before->second.rows.empty() &&
        before->second.skip + static_cast<std::int64_t>(before->second.rows.size()) == kPageRows) {
        afterId = before->second.rows.back().id;
    } else if (const auto after = m_pages.find(index + 1);
               after != m_pages.end() && !after->second.rows.empty() && after->second.skip == 0) {
        beforeId = after->second.rows.front().id;
    } else if (EveryItem(m_criteria) && m_minId > 0 && m_maxId - m_minId + 1 == m_count) {
        // Every item, their ids without a gap: a row's place gives its id.
        afterId = m_minId + first - 1;
    }
    // For an offset read, the rows are counted from the nearer end. With count 1000 and page 7,
    // first is 896 and limit 104, which gives fromEnd and offset 1000 - 896 - 104 = 0.
    const bool fromEnd = first > m_count / 2;
    const std::int64_t offset = fromEnd ? m_count - first - limit : first;

    // The view has moved on from pages asked for before and not read yet.
    if (m_asked.size() >= kPagesQueued) {
        for (const auto& [generation, page] : m_thread->DropPages(kPagesQueued - 1)) {
            --m_outstanding;
            if (generation == m_generation)
                m_asked.erase(page);
        }
    }
    m_asked.insert(index);
    ++m_outstanding;
    // Request runs from const RowAt, and the reply is applied on the model's thread through
    // ReceivedPage.
    auto* self = const_cast<HistoryStoreModel*>(this);
    // Criteria and ids are captured by value because m_criteria may change before the job runs.
    m_thread->Post({m_generation, index,
                    [self, generation = m_generation, criteria = m_criteria, index, afterId,
                     beforeId, fromEnd, offset, limit](HistoryReadThread& thread) {
                        std::vector<history::Row> rows;
                        QString error;
                        try {
                            history::Reader& reader = thread.Reader();
                            using history::Order;
                            if (afterId) {
                                rows = reader.Page(criteria, Order::OldestFirst, afterId, limit);
                            } else if (beforeId) {
                                rows = reader.Page(criteria, Order::NewestFirst, beforeId, limit);
                                // Newest-first reads come in descending order and are reversed
                                // into the table's ascending order.
                                std::reverse(rows.begin(), rows.end());
                            } else if (fromEnd) {
                                rows = reader.Rows(criteria, Order::NewestFirst, offset, limit);
                                std::reverse(rows.begin(), rows.end());
                            } else {
                                rows = reader.Rows(criteria, Order::OldestFirst, offset, limit);
                            }
                        } catch (const history::HistoryError& e) {
                            error = HistorySentence(e);
                        }
                        thread.Deliver([self, generation, index, rows = std::move(rows), error] {
                            self->ReceivedPage(generation, index, rows, error);
                        });
                    }});
}

// Replaces any page already at `index`, evicts from the LRU end until there is room, and puts the
// new page at the front. `skip` is how many leading slots of the page it lacks.
void HistoryStoreModel::Keep(std::int64_t index, std::vector<history::Row> rows,
                             std::int64_t skip) const {
    if (const auto found = m_pages.find(index); found != m_pages.end()) {
        m_lru.erase(found->second.lru);
        m_pages.erase(found);
    }
    while (m_pages.size() >= kPagesKept) {
        m_pages.erase(m_lru.back());
        m_lru.pop_back();
    }
    m_lru.push_front(index);
    Page& page = m_pages[index];
    page.skip = skip;
    page.rows = std::move(rows);
    page.lru = m_lru.begin();
}

// Rows that are at `position` on: into the pages they continue (or begin).
void HistoryStoreModel::Place(std::int64_t position, const std::vector<history::Row>& rows) {
    // A row is appended only if it directly continues a held page, or starts a page at its first
    // slot. For example, position 300 goes to page 2 only if that page already ends at slot 44.
    // Other rows are read when seen.
    for (const history::Row& row : rows) {
        const std::int64_t index = position / kPageRows;
        const std::int64_t at = position % kPageRows;
        ++position;
        if (const auto found = m_pages.find(index); found != m_pages.end()) {
            if (found->second.skip + static_cast<std::int64_t>(found->second.rows.size()) == at)
                found->second.rows.push_back(row);
        } else if (at == 0) {
            Keep(index, {row});
        }
    }
}

void HistoryStoreModel::ReceivedPage(std::uint64_t generation, std::int64_t index,
                                     std::vector<history::Row> rows, const QString& error) {
    // Done comes first so the count balances even for a stale reply.
    Done();
    if (generation != m_generation)
        return;
    // An error keeps no rows; because the page is no longer in m_asked, the next look at it asks
    // again.
    m_asked.erase(index);
    if (!error.isEmpty()) {
        m_error = error;
        return;
    }
    if (rows.empty())
        return;
    const int first = static_cast<int>(index * kPageRows);
    // Rows beyond the current count are kept but not announced.
    const int last = std::min(first + static_cast<int>(rows.size()) - 1, rowCount() - 1);
    Keep(index, std::move(rows));
    if (first <= last) {
        emit dataChanged(this->index(first, 0),
                         this->index(last, HistoryModel::ColumnCount - 1));
    }
}

// The answer always arrives through a queued call, even with no thread, where it is std::nullopt.
// Generation 0 and page -1 keep the job from being superseded or dropped.
void HistoryStoreModel::ReadItem(std::int64_t id,
                                 std::function<void(std::optional<HistoryItem>)> done) {
    if (!m_thread) {
        QMetaObject::invokeMethod(this, [done = std::move(done)] { done(std::nullopt); },
                                  Qt::QueuedConnection);
        return;
    }
    ++m_outstanding;
    m_thread->Post({0, -1, [this, id, done = std::move(done)](HistoryReadThread& thread) {
                        std::optional<HistoryItem> item;
                        QString error;
                        try {
                            item = thread.Reader().Item(id);
                        } catch (const history::HistoryError& e) {
                            error = HistorySentence(e);
                        }
                        thread.Deliver([this, item = std::move(item), error, done] {
                            Done();
                            if (!error.isEmpty())
                                m_error = error;
                            done(item);
                        });
                    }});
}

std::size_t HistoryStoreModel::CachedRows() const {
    std::size_t rows = 0;
    for (const auto& [index, page] : m_pages)
        rows += page.rows.size();
    return rows;
}

// This and the two setters below emit their signal only when the value changes.
void HistoryStoreModel::SetEventTypes(std::vector<std::string> types) {
    if (types == m_eventTypes)
        return;
    m_eventTypes = std::move(types);
    emit EventTypesChanged();
}

void HistoryStoreModel::SetDatabaseBytes(std::uint64_t bytes) {
    if (bytes == m_databaseBytes)
        return;
    m_databaseBytes = bytes;
    emit DatabaseBytesChanged();
}

void HistoryStoreModel::SetNotSearchable(std::int64_t count) {
    if (count == m_notSearchable)
        return;
    m_notSearchable = count;
    emit NotSearchableChanged();
}

// `keep` is the id of an item the view wants to stay on; Reset looks for it in the first rows.
void HistoryStoreModel::SetCriteria(const history::Criteria& criteria,
                                    std::optional<std::int64_t> keep) {
    m_criteria = criteria;
    Reset(keep);
}

void HistoryStoreModel::Reset(std::optional<std::int64_t> keep) {
    // The new generation comes first, so replies to older jobs are ignored. State Reading holds
    // off Request until the first screen arrives.
    ++m_generation;
    beginResetModel();
    m_pages.clear();
    m_lru.clear();
    m_asked.clear();
    m_count = 0;
    m_state = State::Reading;
    m_keptRow.reset();
    endResetModel();
    if (!m_thread)
        return;
    m_thread->Supersede(m_generation);
    ++m_outstanding;
    m_thread->Post({m_generation, -1,
                    [this, generation = m_generation, criteria = m_criteria, keep,
                     path = m_path](HistoryReadThread& thread) {
                        history::Reader& reader = thread.Reader();
                        try {
                            FirstScreen screen;
                            screen.generation = generation;
                            screen.databaseBytes = history::DatabaseBytes(path);
                            // Read before the snapshot: a change after it is seen at the next look.
                            screen.dataVersion = reader.DataVersion();
                            // Ids, counts, event types and first rows all come from one moment of
                            // the History.
                            const Snapshot snapshot(reader);
                            screen.maxId = Horizon(reader, criteria);
                            screen.minId = reader.MinId();
                            screen.notSearchable = reader.NotSearchable();
                            screen.eventTypes = reader.EventTypes();
                            bool more = false;
                            // The kept item is looked for among the oldest 2048 rows. If it is
                            // found, those rows are the screen from the top and `more` is set only
                            // when the read was full.
                            if (keep) {
                                auto rows = reader.Page(criteria, history::Order::OldestFirst,
                                                        std::nullopt, kKeptLookedAt);
                                const auto found =
                                    std::find_if(rows.begin(), rows.end(),
                                                 [&keep](const history::Row& r) { return r.id == *keep; });
                                if (found != rows.end()) {
                                    screen.keptRow = static_cast<int>(found - rows.begin());
                                    screen.screen = Screen::First;
                                    more = static_cast<int>(rows.size()) == kKeptLookedAt;
                                    screen.rows = std::move(rows);
                                }
                            }
                            // Otherwise the newest 128 rows are read and reversed into ascending
                            // order.
                            if (!screen.keptRow) {
                                screen.rows = reader.Page(criteria, history::Order::NewestFirst,
                                                          std::nullopt, static_cast<int>(kPageRows));
                                std::reverse(screen.rows.begin(), screen.rows.end());
                                more = static_cast<std::int64_t>(screen.rows.size()) == kPageRows;
                            }
                            // A read shorter than its limit holds the whole result, so the count
                            // is known and no Count query is made.
                            if (!more)
                                screen.count = static_cast<std::int64_t>(screen.rows.size());
                            thread.Deliver([this, screen = std::move(screen)]() mutable {
                                Received(std::move(screen));
                            });
                            if (!more)
                                return;
                            // Staleness is checked again before the count, which may take long.
                            thread.BeforeCount();
                            if (thread.Stale(generation)) {
                                thread.Deliver([this] { Done(); });
                                return;
                            }
                            const std::int64_t count = reader.Count(criteria);
                            thread.Deliver([this, generation, count] { ReceivedCount(generation, count); });
                        } catch (const history::HistoryError& e) {
                            thread.Deliver([this, generation, error = HistorySentence(e)] {
                                Failed(generation, error);
                            });
                        }
                    }});
}

// The -1 values differ from anything read, so the next Refresh finds a change and reloads. Setting
// Shown lets it run.
void HistoryStoreModel::Failed(std::uint64_t generation, const QString& error) {
    Done();
    if (generation != m_generation)
        return;
    m_error = error;
    // What is shown stays; the next look reads the rows again.
    m_state = State::Shown;
    m_dataVersion = -1;
    m_minId = -1;
}

void HistoryStoreModel::Received(FirstScreen screen) {
    // Done here only when the job ends with this screen; otherwise ReceivedCount, Failed or a
    // stale Done balances it.
    if (screen.count)
        Done();
    // The database size applies even to a stale screen.
    SetDatabaseBytes(screen.databaseBytes);
    if (screen.generation != m_generation)
        return;
    m_dataVersion = screen.dataVersion;
    m_maxId = screen.maxId;
    m_minId = screen.minId;
    m_error.clear();
    SetNotSearchable(screen.notSearchable);
    SetEventTypes(std::move(screen.eventTypes));
    const auto rows = static_cast<std::int64_t>(screen.rows.size());
    if (rows > 0)
        beginInsertRows(QModelIndex(), 0, static_cast<int>(rows) - 1);
    m_screen = screen.screen;
    m_count = rows;
    m_state = screen.count ? State::Shown : State::Counting;
    m_keptRow = screen.keptRow;
    // The screen is cut into pages: 300 rows become pages 0 and 1 of 128 rows and page 2 of 44.
    for (std::int64_t index = 0; index * kPageRows < rows; ++index) {
        const auto begin = screen.rows.begin() + index * kPageRows;
        Keep(index, std::vector<history::Row>(begin, begin + std::min(kPageRows, rows - index * kPageRows)));
    }
    if (rows > 0)
        endInsertRows();
    emit Reloaded();
    if (screen.count)
        emit Counted(false);
}

void HistoryStoreModel::ReceivedCount(std::uint64_t generation, std::int64_t count) {
    // A count no larger than the screen changes nothing but the state.
    Done();
    if (generation != m_generation || m_state != State::Counting)
        return;
    const std::int64_t shown = m_count;
    m_state = State::Shown;
    if (count > shown) {
        // A table takes time in proportion to the rows inserted at once (its header keeps
        // each row's height, and moves them all for rows put before): the rows are set
        // anew instead, which costs little once the header has held as many. The owner
        // puts the view back where it was (Counted, RowOfId).
        beginResetModel();
        if (m_screen == Screen::Newest) {
            // The screen was the newest rows: the older ones go before it.
            std::vector<history::Row> rows;
            if (const auto found = m_pages.find(0); found != m_pages.end())
                rows = std::move(found->second.rows);
            m_pages.clear();
            m_lru.clear();
            // For example, count 1000 and 128 newest rows give position 872, which is page 6 at
            // slot 104. The first 24 rows go to page 6 with skip 104, and the other 104 to page 7
            // (rows 896 to 999).
            const std::int64_t position = count - static_cast<std::int64_t>(rows.size());
            const std::int64_t split = std::min<std::int64_t>(
                static_cast<std::int64_t>(rows.size()), kPageRows - position % kPageRows);
            Keep(position / kPageRows,
                 std::vector<history::Row>(rows.begin(), rows.begin() + split),
                 position % kPageRows);
            if (split < static_cast<std::int64_t>(rows.size())) {
                Keep(position / kPageRows + 1,
                     std::vector<history::Row>(rows.begin() + split, rows.end()));
            }
        }
        // The screen was the first rows: the others follow.
        m_count = count;
        endResetModel();
    }
    // Counted(true) tells the owner the rows were reset and it should move the view back.
    emit Counted(count > shown);
}

// Finds only ids in cached pages; the row is the page start plus skip plus the place within the
// page.
std::optional<int> HistoryStoreModel::RowOfId(std::int64_t id) const {
    for (const auto& [index, page] : m_pages) {
        const auto found = std::find_if(page.rows.begin(), page.rows.end(),
                                        [id](const history::Row& r) { return r.id == id; });
        if (found != page.rows.end()) {
            return static_cast<int>(index * kPageRows + page.skip + (found - page.rows.begin()));
        }
    }
    return std::nullopt;
}

void HistoryStoreModel::Refresh() {
    // One look at a time, and only once rows are shown.
    if (!m_thread || m_state != State::Shown || m_looking)
        return;
    m_looking = true;
    ++m_outstanding;
    // Generation 0, so a reset does not interrupt it; ReceivedLook checks the generation instead.
    m_thread->Post({0, -1,
                    [this, generation = m_generation, criteria = m_criteria, version = m_dataVersion,
                     maxId = m_maxId, minId = m_minId, path = m_path](HistoryReadThread& thread) {
                        Look look;
                        look.generation = generation;
                        look.knownMaxId = maxId;
                        look.maxId = maxId;
                        try {
                            history::Reader& reader = thread.Reader();
                            look.databaseBytes = history::DatabaseBytes(path);
                            const std::int64_t now = reader.DataVersion();
                            // With the version unchanged, only the database size is read.
                            if (now != version) {
                                look.dataVersion = now;
                                const Snapshot snapshot(reader);
                                const std::int64_t minNow = reader.MinId();
                                const std::int64_t maxNow = Horizon(reader, criteria);
                                look.notSearchable = reader.NotSearchable();
                                if (minNow != minId || maxNow < maxId) {
                                    // Items went (old ones, or a clear): the rows are read again.
                                    look.reload = true;
                                } else if (maxNow > maxId) {
                                    look.maxId = maxNow;
                                    // One row more than kAppendMax is read, so a longer result
                                    // (above 512 rows) is known and becomes a reload.
                                    look.added = reader.Page(criteria, history::Order::OldestFirst,
                                                             maxId, kAppendMax + 1);
                                    if (static_cast<int>(look.added.size()) > kAppendMax) {
                                        look.reload = true;
                                        look.added.clear();
                                    } else {
                                        look.eventTypes = reader.EventTypes();
                                    }
                                }
                            }
                        } catch (const history::HistoryError& e) {
                            // After an error nothing is applied but the error and the size.
                            look.error = HistorySentence(e);
                            look.dataVersion.reset();
                            look.reload = false;
                            look.added.clear();
                        }
                        thread.Deliver([this, look = std::move(look)]() mutable {
                            ReceivedLook(std::move(look));
                        });
                    }});
}

void HistoryStoreModel::ReceivedLook(Look look) {
    Done();
    m_looking = false;
    // Size, error and unsearchable count apply even when the look is stale.
    if (look.databaseBytes != 0)
        SetDatabaseBytes(look.databaseBytes);
    if (!look.error.isEmpty())
        m_error = look.error;
    if (look.notSearchable)
        SetNotSearchable(*look.notSearchable);
    if (look.generation != m_generation || m_state != State::Shown)
        return;
    if (look.reload) {
        Reset(std::nullopt);
        return;
    }
    if (look.eventTypes)
        SetEventTypes(std::move(*look.eventTypes));
    // No new version, or a m_maxId that moved since the look started, means the look's rows may
    // not follow the shown ones.
    if (!look.dataVersion || look.knownMaxId != m_maxId)
        return;
    m_dataVersion = *look.dataVersion;
    m_maxId = look.maxId;
    if (look.added.empty())
        return;
    const std::int64_t first = m_count;
    beginInsertRows(QModelIndex(), static_cast<int>(first),
                    static_cast<int>(first) + static_cast<int>(look.added.size()) - 1);
    m_count += static_cast<std::int64_t>(look.added.size());
    // New rows come oldest first after the old maximum id, so they continue the table at its end.
    Place(first, look.added);
    endInsertRows();
}

}  // namespace morvane
