#include "ui/har_export.h"

#include <time.h>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/text.h"

#include "ui/history_model.h"
#include "ui/history_store_model.h"

namespace morvane {

namespace {
// Items taken per turn of the event loop (a few milliseconds of copying), and how many
// taken batches may wait for the worker, which bounds the memory an export holds.
constexpr std::size_t kBatchItems = 2000;
constexpr std::size_t kBatchesAhead = 4;
// The worker writes in pieces of about this size.
constexpr std::size_t kWriteBytes = 1 << 20;

// The bytes of an open file for the HAR reader, a piece at a time; `read` hears of each.
HarSource FileSource(QFile& file, std::function<void(qint64 position)> read = {}) {
    return [&file, read = std::move(read)](char* buffer, std::size_t size) -> std::ptrdiff_t {
        const qint64 n = file.read(buffer, static_cast<qint64>(size));
        if (n > 0 && read)
            read(file.pos());
        return n < 0 ? -1 : static_cast<std::ptrdiff_t>(n);
    };
}
}  // namespace

HarExport::HarExport(const HistoryModel& history, std::vector<std::size_t> rows, QString path,
                     Redaction redaction, QObject* parent)
    : QObject(parent),
      m_history(history),
      m_rows(std::move(rows)),
      m_path(std::move(path)),
      m_redaction(std::move(redaction)) {
    connect(&history, &HistoryModel::modelAboutToBeReset, this, [this] {
        if (m_taken < m_rows.size())
            Abort(
                tr("The history was cleared before the export was done; the file was not "
                   "written."));
    });
}

HarExport::~HarExport() {
    {
        std::lock_guard lock(m_lock);
        m_cancelled = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

void HarExport::Start() {
    if (m_worker.joinable())
        return;
    m_worker = std::thread([this] { Work(); });
    TakeNext();
}

void HarExport::Cancel() {
    Abort(tr("The export was cancelled; the file was not written."));
}

void HarExport::Abort(const QString& why) {
    {
        std::lock_guard lock(m_lock);
        if (m_cancelled)
            return;
        m_cancelled = true;
        m_abortReason = why;
    }
    m_wake.notify_all();
}

void HarExport::TakeNext() {
    std::vector<HistoryItem> batch;
    const std::size_t end = std::min(m_rows.size(), m_taken + kBatchItems);
    batch.reserve(end - m_taken);
    for (; m_taken < end; ++m_taken) {
        if (m_rows[m_taken] >= m_history.Count()) {
            Abort(
                tr("The history changed before the export was done; the file was not "
                   "written."));
            return;
        }
        batch.push_back(m_history.Item(m_rows[m_taken]));
    }
    bool room = false;
    {
        std::lock_guard lock(m_lock);
        if (m_cancelled)
            return;
        if (!batch.empty())
            m_batches.push_back(std::move(batch));
        m_allTaken = m_taken == m_rows.size();
        room = m_batches.size() < kBatchesAhead;
    }
    m_wake.notify_all();
    if (m_taken == m_rows.size())
        return;
    if (room)
        QMetaObject::invokeMethod(this, &HarExport::TakeNext, Qt::QueuedConnection);
    else
        m_waitingForRoom = true;
}

void HarExport::Work() {
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        StopTaking();
        Done(false, tr("The file could not be written: %1").arg(file.errorString()));
        return;
    }
    auto write = [&file](const std::string& text) {
        return file.write(text.data(), static_cast<qint64>(text.size())) ==
               static_cast<qint64>(text.size());
    };
    std::string text = HarHead();
    std::size_t written = 0;
    bool first = true;
    bool ok = true;
    for (;;) {
        std::vector<HistoryItem> batch;
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, [this] { return m_cancelled || !m_batches.empty() || m_allTaken; });
            if (m_cancelled) {
                const QString why = m_abortReason;
                lock.unlock();
                file.cancelWriting();
                if (!why.isEmpty())
                    Done(false, why);
                return;
            }
            if (m_batches.empty())
                break;  // every item is written
            batch = std::move(m_batches.front());
            m_batches.pop_front();
        }
        for (const HistoryItem& item : batch) {
            AppendHarEntry(text, item, first, m_redaction);
            first = false;
            if (text.size() >= kWriteBytes) {
                ok = write(text);
                text.clear();
                if (!ok)
                    break;
            }
        }
        if (!ok)
            break;
        written += batch.size();
        QMetaObject::invokeMethod(
            this,
            [this, written] {
                emit Progress(written, m_rows.size());
                if (m_waitingForRoom) {
                    m_waitingForRoom = false;
                    TakeNext();
                }
            },
            Qt::QueuedConnection);
    }
    if (ok) {
        text += HarTail();
        ok = write(text);
    }
    if (ok) {
        // A cancel that came while the last entries were written still leaves the old file.
        QString why;
        bool cancelled = false;
        {
            std::lock_guard lock(m_lock);
            cancelled = m_cancelled;
            why = m_abortReason;
        }
        if (cancelled) {
            file.cancelWriting();
            if (!why.isEmpty())
                Done(false, why);
            return;
        }
        ok = file.commit();
    }
    if (!ok) {
        const QString why = file.errorString();
        file.cancelWriting();
        StopTaking();
        Done(false, tr("The file could not be written: %1").arg(why));
        return;
    }
    Done(true, {});
}

// From the worker once it can write no more: the UI thread stops taking items for it.
void HarExport::StopTaking() {
    std::lock_guard lock(m_lock);
    m_cancelled = true;
    m_batches.clear();
}

// From the worker: the outcome, delivered on the UI thread once (a cancelled export's
// reason included). Nothing arrives after the object is gone: Qt drops the events posted
// to a deleted object, and the destructor waits for the worker.
void HarExport::Done(bool ok, const QString& error) {
    QMetaObject::invokeMethod(
        this,
        [this, ok, error] {
            if (m_finished)
                return;
            m_finished = true;
            emit Finished(ok, error);
        },
        Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// Import

HarImport::HarImport(HistoryModel& history, QString path, QObject* parent)
    : QObject(parent), m_history(history), m_path(std::move(path)) {
    connect(&history, &HistoryModel::modelAboutToBeReset, this, [this] {
        if (!m_finished)
            Cancel();
    });
}

HarImport::~HarImport() {
    m_cancel = true;
    if (m_worker.joinable())
        m_worker.join();
}

void HarImport::Start() {
    if (!m_worker.joinable())
        m_worker = std::thread([this] { Read(); });
}

// The reader stops at its next piece; items already read stop going in at the next batch.
// Finished follows from the event loop, never from inside this call (which may come in the
// middle of the history being cleared).
void HarImport::Cancel() {
    m_cancel = true;
}

void HarImport::Read() {
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        const QString why = tr("The file could not be read: %1").arg(file.errorString());
        QMetaObject::invokeMethod(
            this, [this, why] { Finish(false, why); }, Qt::QueuedConnection);
        return;
    }
    // Read in pieces and parsed as they come (a cancel, the window closing, need not wait
    // for a large file); the items are kept until the whole file has proved to be a HAR.
    std::vector<HistoryItem> items;
    const HarSink sink{[&items](HistoryItem&& item) { items.push_back(std::move(item)); },
                       [&items] { items.clear(); }};
    const HarStreamRead read = ReadHarStream(FileSource(file), sink, &m_cancel);
    QString why;
    if (m_cancel)
        why = tr("The import was cancelled.");
    else if (read.sourceFailed)
        why = tr("The file could not be read: %1").arg(file.errorString());
    else if (!read.ok)
        why = QCoreApplication::translate(kCoreTextContext, read.error.c_str());
    if (!why.isEmpty()) {
        QMetaObject::invokeMethod(
            this, [this, why] { Finish(false, why); }, Qt::QueuedConnection);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, items = std::move(items)]() mutable { Add(std::move(items)); },
        Qt::QueuedConnection);
}

void HarImport::Add(std::vector<HistoryItem> items) {
    if (m_finished)
        return;
    m_items = std::move(items);
    AddNext();
}

void HarImport::AddNext() {
    if (m_finished)
        return;
    if (m_cancel) {
        Finish(false, tr("The import was cancelled; %1 of %2 items were added.")
                          .arg(m_added)
                          .arg(m_items.size()));
        return;
    }
    const std::size_t end = std::min(m_items.size(), m_added + kBatchItems);
    std::vector<HistoryItem> batch(std::make_move_iterator(m_items.begin() + m_added),
                                   std::make_move_iterator(m_items.begin() + end));
    m_history.Append(batch);
    m_added = end;
    emit Progress(m_added, m_items.size());
    if (m_added == m_items.size()) {
        Finish(true, {});
        return;
    }
    QMetaObject::invokeMethod(this, &HarImport::AddNext, Qt::QueuedConnection);
}

void HarImport::Finish(bool ok, const QString& error) {
    if (m_finished)
        return;
    m_finished = true;
    m_items = {};
    emit Finished(ok, error);
}

// ---------------------------------------------------------------------------
// Export and import with the History in the database

namespace {

constexpr int kStorePageRows = 500;

std::int64_t MicrosOf(WallClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// What makes two items the same for an import, as Reader::Contains compares them: kind,
// time (in microseconds), peer, port and bytes.
struct ImportKey {
    bool exchange = false;
    std::int64_t timeUs = 0;
    std::string_view peer;
    std::uint16_t port = 0;
    std::string_view first, second;  // request and reply, or the report's bytes

    explicit ImportKey(const HistoryItem& item) {
        if (const auto* e = std::get_if<ExchangeItem>(&item)) {
            exchange = true;
            timeUs = MicrosOf(e->started);
            peer = e->host;
            port = e->port;
            first = e->request;
            second = e->reply;
        } else {
            const auto& r = std::get<ReportItem>(item);
            timeUs = MicrosOf(r.received);
            peer = r.senderAddress;
            port = r.senderPort;
            first = r.raw;
        }
    }
    friend bool operator==(const ImportKey&, const ImportKey&) = default;
};

struct ImportKeyHash {
    std::size_t operator()(const ImportKey& k) const {
        const std::hash<std::string_view> bytes;
        std::size_t h =
            std::hash<std::int64_t>()(k.timeUs) ^ (k.exchange ? 0x9e3779b97f4a7c15u : 0);
        for (const std::size_t part :
             {bytes(k.peer), std::size_t{k.port}, bytes(k.first), bytes(k.second)})
            h = (h ^ part) * 0x100000001b3u;
        return h;
    }
};

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

HarStoreExport::HarStoreExport(std::filesystem::path database, history::Criteria criteria,
                               QString path, Redaction redaction, QObject* parent)
    : QObject(parent),
      m_database(std::move(database)),
      m_criteria(std::move(criteria)),
      m_path(std::move(path)),
      m_redaction(std::move(redaction)) {}

HarStoreExport::~HarStoreExport() {
    m_cancel = true;
    if (m_worker.joinable())
        m_worker.join();
}

void HarStoreExport::Start() {
    if (!m_worker.joinable())
        m_worker = std::thread([this] { Work(); });
}

void HarStoreExport::Cancel() {
    m_cancel = true;
}

void HarStoreExport::Done(bool ok, const QString& text) {
    QMetaObject::invokeMethod(
        this,
        [this, ok, text] {
            if (m_finished)
                return;
            m_finished = true;
            emit Finished(ok, text);
        },
        Qt::QueuedConnection);
}

void HarStoreExport::Work() {
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        Done(false, tr("The file could not be written: %1").arg(file.errorString()));
        return;
    }
    const auto write = [&file](const std::string& text) {
        return file.write(text.data(), static_cast<qint64>(text.size())) ==
               static_cast<qint64>(text.size());
    };
    std::uint64_t written = 0;
    try {
        history::Reader reader(m_database);
        const auto total = static_cast<std::uint64_t>(reader.Count(m_criteria));
        std::string text = HarHead();
        bool first = true;
        std::optional<std::int64_t> after;
        for (;;) {
            if (m_cancel) {
                file.cancelWriting();
                Done(false, tr("The export was cancelled; the file was not written."));
                return;
            }
            const std::vector<history::Row> rows =
                reader.Page(m_criteria, history::Order::OldestFirst, after, kStorePageRows);
            if (rows.empty())
                break;
            after = rows.back().id;
            for (const history::Row& row : rows) {
                // An item deleted meanwhile (a clear, old items going) is left out.
                const auto item = reader.Item(row.id);
                if (!item)
                    continue;
                AppendHarEntry(text, *item, first, m_redaction);
                first = false;
                ++written;
                if (text.size() >= kWriteBytes) {
                    if (!write(text)) {
                        const QString why = file.errorString();
                        file.cancelWriting();
                        Done(false, tr("The file could not be written: %1").arg(why));
                        return;
                    }
                    text.clear();
                }
            }
            QMetaObject::invokeMethod(
                this,
                [this, written, total] { emit Progress(written, std::max(written, total)); },
                Qt::QueuedConnection);
        }
        text += HarTail();
        if (!write(text) || !file.commit()) {
            const QString why = file.errorString();
            file.cancelWriting();
            Done(false, tr("The file could not be written: %1").arg(why));
            return;
        }
    } catch (const history::HistoryError& e) {
        file.cancelWriting();
        Done(false, HistorySentence(e));
        return;
    }
    Done(true, tr("%n item(s) exported to %1.", nullptr, static_cast<int>(written)).arg(m_path));
}

HarStoreImport::HarStoreImport(history::Store& store, QString path, QObject* parent)
    : QObject(parent), m_store(store), m_path(std::move(path)) {}

HarStoreImport::Costs HarStoreImport::LastCosts() const {
    std::lock_guard lock(m_costsLock);
    return m_costs;
}

HarStoreImport::~HarStoreImport() {
    m_cancel = true;
    if (m_worker.joinable())
        m_worker.join();
}

void HarStoreImport::Start() {
    if (!m_worker.joinable())
        m_worker = std::thread([this] { Work(); });
}

void HarStoreImport::Cancel() {
    m_cancel = true;
}

// From the worker, once: the costs are known before Finished is.
void HarStoreImport::ReleaseIndex() {
    if (!m_holdingIndex)
        return;
    m_holdingIndex = false;
    m_store.HoldIndexing(false);
}

void HarStoreImport::Done(bool ok, const QString& text) {
    ReleaseIndex();
    {
        std::lock_guard lock(m_costsLock);
        m_costs = m_workCosts;
        m_costs.workerCpuSeconds = ThreadCpuSeconds() - m_workCpuStart;
    }
    QMetaObject::invokeMethod(
        this,
        [this, ok, text] {
            if (m_finished)
                return;
            m_finished = true;
            emit Finished(ok, text);
        },
        Qt::QueuedConnection);
}

// Two readings of the file: the first checks that it is a whole HAR and counts its items,
// without keeping any; the second hands them to the store a batch at a time as they are
// parsed. A file that is not a HAR, or goes wrong half-way, so adds nothing, and memory
// holds one piece of the file and one batch whatever its size. Progress is in bytes read,
// the first reading (which takes a fraction of the second's time) counted as an eighth.
void HarStoreImport::Work() {
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    Costs& costs = m_workCosts;
    costs = {};
    m_workCpuStart = ThreadCpuSeconds();
    Clock::time_point start = Clock::now();

    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        Done(false, tr("The file could not be read: %1").arg(file.errorString()));
        return;
    }
    const auto size = static_cast<qulonglong>(std::max<qint64>(file.size(), 1));
    const qulonglong checkShare = size / 8;
    const qulonglong bar = checkShare + size;
    qulonglong shown = 0;
    const auto progress = [this, bar, &shown](qulonglong at) {
        // About two hundred steps in all: each is an event for the UI thread.
        if (at < shown + bar / 200 && at < bar)
            return;
        shown = at;
        QMetaObject::invokeMethod(
            this, [this, at, bar] { emit Progress(at, bar); }, Qt::QueuedConnection);
    };

    const HarStreamRead check = ReadHarStream(
        FileSource(file, [&](qint64 at) { progress(static_cast<qulonglong>(at) / 8); }), {},
        &m_cancel);
    costs.checkSeconds = since(start);
    start = Clock::now();
    if (m_cancel) {
        Done(false, tr("The import was cancelled."));
        return;
    }
    if (check.sourceFailed || !file.seek(0)) {
        Done(false, tr("The file could not be read: %1").arg(file.errorString()));
        return;
    }
    if (!check.ok) {
        Done(false, QCoreApplication::translate(kCoreTextContext, check.error.c_str()));
        return;
    }

    const std::size_t total = check.items;
    std::size_t added = 0;
    std::size_t present = 0;
    std::size_t restarts = 0;
    std::vector<HistoryItem> batch;
    batch.reserve(m_batchItems);
    const std::uint64_t lostBefore = m_store.NotRecorded();
    // The items are recorded first and made searchable after: the writer's time goes to the
    // rows while the import adds, and the index catches up once it is over (the History
    // says how many items are not searchable yet meanwhile). Let go in Done, before the
    // import says it is over, or when the worker leaves on an exception.
    struct IndexHold {
        HarStoreImport& job;
        explicit IndexHold(HarStoreImport& j) : job(j) {
            job.m_store.HoldIndexing(true);
            job.m_holdingIndex = true;
        }
        ~IndexHold() { job.ReleaseIndex(); }
        IndexHold(const IndexHold&) = delete;
        IndexHold& operator=(const IndexHold&) = delete;
    } hold(*this);
    HarStreamRead read;
    try {
        history::Reader reader(m_store.Path());
        const auto flush = [&] {
            const Clock::time_point waitStart = Clock::now();
            m_store.FlushCommitted();
            costs.waitSeconds += since(waitStart);
        };
        const auto store = [&] {
            if (batch.empty() || m_cancel)
                return;
            // Repeats within the batch are found while the writer still commits the batch
            // before; then that one is committed (the database can say whether an item of
            // this one is there) and the writer's queue has room again.
            std::vector<bool> first = FirstOfEach(batch, &present);
            flush();
            added += AddNew(reader, batch, first, &present);
            batch.clear();
        };
        // Only the entries after the last restart are the document's (a member named
        // twice counts the last time); those before are passed over.
        const HarSink sink{[&](HistoryItem&& item) {
                               if (restarts != check.restarts)
                                   return;
                               batch.push_back(std::move(item));
                               if (batch.size() >= m_batchItems)
                                   store();
                           },
                           [&restarts] { ++restarts; }};
        read = ReadHarStream(
            FileSource(file,
                       [&](qint64 at) { progress(checkShare + static_cast<qulonglong>(at)); }),
            sink, &m_cancel);
        if (read.ok)
            store();
        flush();
        costs.addSeconds = since(start);
    } catch (const history::HistoryError& e) {
        m_store.FlushCommitted();
        Done(false, HistorySentence(e));
        return;
    }
    if (m_cancel) {
        Done(false, tr("The import was cancelled; %1 of %2 items were added.")
                        .arg(added)
                        .arg(total));
        return;
    }
    if (!read.ok) {
        // The file changed, or could no longer be read, after the first reading.
        const QString why =
            read.sourceFailed ? file.errorString()
                              : QCoreApplication::translate(kCoreTextContext, read.error.c_str());
        Done(false, tr("The file could not be read whole the second time; %1 of %2 items were "
                       "added: %3")
                        .arg(added)
                        .arg(total)
                        .arg(why));
        return;
    }
    const std::uint64_t lost = m_store.NotRecorded() - lostBefore;
    if (lost != 0) {
        Done(false, tr("%1 of %2 items could not be added to the History: %3")
                        .arg(lost)
                        .arg(total)
                        .arg(QString::fromStdString(m_store.LastError())));
        return;
    }
    Done(true, tr("%1 items imported; %2 were in the History already.").arg(added).arg(present));
}

// Which items of `batch` are not the same as one before them in it; counts the others in
// *present (the first is not committed yet, so the database could not say).
std::vector<bool> HarStoreImport::FirstOfEach(const std::vector<HistoryItem>& batch,
                                              std::size_t* present) {
    std::unordered_set<ImportKey, ImportKeyHash> keys;
    keys.reserve(batch.size());
    std::vector<bool> first(batch.size(), false);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        first[i] = keys.insert(ImportKey(batch[i])).second;
        if (!first[i])
            ++*present;
    }
    return first;
}

// Hands the items of `batch` marked in `first` that are not in the History yet to the
// writer; counts the others in *present. One query tells whether the History holds anything
// in the batch's span of time (usually not, for a file of other days or another machine):
// only then is each item looked for.
std::size_t HarStoreImport::AddNew(history::Reader& reader, std::vector<HistoryItem>& batch,
                                   const std::vector<bool>& first, std::size_t* present) {
    history::Criteria span;
    for (const HistoryItem& item : batch) {
        const std::int64_t t = ImportKey(item).timeUs;
        span.fromUs = std::min(span.fromUs.value_or(t), t);
        span.toUs = std::max(span.toUs.value_or(t), t);
    }
    const bool lookEach = reader.Count(span, 1) > 0;
    std::size_t added = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!first[i])
            continue;
        if (lookEach && reader.Contains(batch[i])) {
            ++*present;
            continue;
        }
        if (m_itemSink)
            m_itemSink(std::move(batch[i]));
        else
            m_store.Add(std::move(batch[i]));
        ++added;
    }
    return added;
}

}  // namespace morvane
