// Exporting the history as a HAR file and importing one without stopping the window.
//
// Export: the items are taken from the model on the UI thread a batch at a time, and a
// worker thread turns them into HAR entries and writes them, with the secrets masked unless
// the redaction keeps them. The file appears (or replaces the old one) only once the whole
// document is written; an export that fails or is cancelled leaves it as it was.
//
// Import: a worker reads and parses the file; its items then go into the model a batch at
// a time. A file that cannot be read whole adds nothing.
#pragma once

#include <QObject>
#include <QString>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <filesystem>

#include "formats/har.h"
#include "history/history_store.h"

namespace morvane {

class HistoryModel;

class HarExport : public QObject {
    Q_OBJECT
  public:
    // Writes the items of `history` at `rows` (in that order) to `path`, redacted as
    // `redaction` says. Clearing the history before the export has taken every item ends the
    // export with an error.
    HarExport(const HistoryModel& history, std::vector<std::size_t> rows, QString path,
              Redaction redaction = {}, QObject* parent = nullptr);
    // An export still running is abandoned (the file is left as it was) and its worker ended.
    ~HarExport() override;
    HarExport(const HarExport&) = delete;
    HarExport& operator=(const HarExport&) = delete;

    void Start();
    // Stops the export; Finished(false, ...) follows.
    void Cancel();
    std::size_t Total() const { return m_rows.size(); }

  signals:
    // On the UI thread: items written so far.
    void Progress(qulonglong written, qulonglong total);
    // On the UI thread, once: the file is written, or why not.
    void Finished(bool ok, const QString& error);

  private:
    void TakeNext();
    void Abort(const QString& why);
    void Work();
    void Done(bool ok, const QString& error);
    void StopTaking();

    const HistoryModel& m_history;
    const std::vector<std::size_t> m_rows;
    const QString m_path;
    const Redaction m_redaction;  // read by the worker
    std::size_t m_taken = 0;        // UI thread
    bool m_waitingForRoom = false;  // UI thread: the worker asks for the next batch
    bool m_finished = false;        // UI thread

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::vector<HistoryItem>> m_batches;  // taken, not yet written
    bool m_allTaken = false;
    bool m_cancelled = false;
    QString m_abortReason;
    std::thread m_worker;
};

class HarImport : public QObject {
    Q_OBJECT
  public:
    HarImport(HistoryModel& history, QString path, QObject* parent = nullptr);
    // An import still being read is abandoned (nothing is added) and its worker ended.
    ~HarImport() override;
    HarImport(const HarImport&) = delete;
    HarImport& operator=(const HarImport&) = delete;

    void Start();
    // Stops the import; what was already added stays. Finished(false, ...) follows from the
    // event loop.
    void Cancel();

  signals:
    // On the UI thread: items added so far.
    void Progress(qulonglong added, qulonglong total);
    // On the UI thread, once.
    void Finished(bool ok, const QString& error);

  private:
    void Read();                                 // worker
    void Add(std::vector<HistoryItem> items);    // UI thread
    void AddNext();                              // UI thread
    void Finish(bool ok, const QString& error);  // UI thread

    HistoryModel& m_history;
    const QString m_path;
    std::atomic<bool> m_cancel{false};
    std::vector<HistoryItem> m_items;  // UI thread: read, not yet added
    std::size_t m_added = 0;
    bool m_finished = false;
    std::thread m_worker;
};

// The same with the History in the database: a worker of its own reads the rows that match
// a page at a time (with a connection of its own) and writes them; memory stays the same
// whatever their number. Finished's text says how many were written when it went well.
class HarStoreExport : public QObject {
    Q_OBJECT
  public:
    HarStoreExport(std::filesystem::path database, history::Criteria criteria, QString path,
                   Redaction redaction = {}, QObject* parent = nullptr);
    // An export still running is abandoned (the file is left as it was).
    ~HarStoreExport() override;
    HarStoreExport(const HarStoreExport&) = delete;
    HarStoreExport& operator=(const HarStoreExport&) = delete;

    void Start();
    void Cancel();

  signals:
    void Progress(qulonglong written, qulonglong total);
    // ok: `text` says how many items the file holds; otherwise why it was not written.
    void Finished(bool ok, const QString& text);

  private:
    void Work();
    void Done(bool ok, const QString& text);

    const std::filesystem::path m_database;
    const history::Criteria m_criteria;
    const QString m_path;
    const Redaction m_redaction;
    std::atomic<bool> m_cancel{false};
    bool m_finished = false;  // UI thread
    std::thread m_worker;
};

// Reads a HAR file on a worker and hands its items to `store`'s writer as they are parsed,
// waiting for it between batches (on the worker), so that none is lost to a full queue and
// memory stays the same whatever the size of the file. The file is read twice: first to
// check that it is a whole HAR (one that is not adds nothing), then to add its items. An
// item that is in the History already (same kind, time, peer, port and bytes) is not added
// again. Finished's text says how many were added and how many were there already.
class HarStoreImport : public QObject {
    Q_OBJECT
  public:
    HarStoreImport(history::Store& store, QString path, QObject* parent = nullptr);
    // An import still running stops at its next batch; what was added stays.
    ~HarStoreImport() override;
    HarStoreImport(const HarStoreImport&) = delete;
    HarStoreImport& operator=(const HarStoreImport&) = delete;

    void Start();
    void Cancel();
    // Items handed to the writer at a time (before Start; a test makes batches small).
    void SetBatchItems(std::size_t items) { m_batchItems = std::max<std::size_t>(items, 1); }
    // Before Start: the new items go to `sink` instead of the store's writer (which still
    // answers whether an item is there), so that a bench can time the reading alone.
    void SetItemSink(std::function<void(HistoryItem&&)> sink) { m_itemSink = std::move(sink); }

    // What the import cost, for a bench; known once Finished has come.
    struct Costs {
        double checkSeconds = 0;      // the first reading
        double addSeconds = 0;        // the second, waits on the writer included
        double waitSeconds = 0;       // of that: waiting for the writer to commit
        double workerCpuSeconds = 0;  // the processor time of the import's own thread
    };
    Costs LastCosts() const;

  signals:
    void Progress(qulonglong done, qulonglong total);
    void Finished(bool ok, const QString& text);

  private:
    void Work();
    static std::vector<bool> FirstOfEach(const std::vector<HistoryItem>& batch,
                                         std::size_t* present);
    std::size_t AddNew(history::Reader& reader, std::vector<HistoryItem>& batch,
                       const std::vector<bool>& first, std::size_t* present);
    void Done(bool ok, const QString& text);
    void ReleaseIndex();

    history::Store& m_store;
    const QString m_path;
    std::size_t m_batchItems = 4096;  // one transaction of the writer's
    std::function<void(HistoryItem&&)> m_itemSink;
    bool m_holdingIndex = false;  // the worker's: the store's text index is held back
    Costs m_workCosts;          // the worker's, as it goes
    double m_workCpuStart = 0;  // the worker's
    mutable std::mutex m_costsLock;
    Costs m_costs;  // once done
    std::atomic<bool> m_cancel{false};
    bool m_finished = false;  // UI thread
    std::thread m_worker;
};

}  // namespace morvane
