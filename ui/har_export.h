// Exporting the history as a HAR file without stopping the window: the items are taken
// from the model on the UI thread a batch at a time, and a worker thread turns them into
// HAR entries and writes them. The file appears (or replaces the old one) only once the
// whole document is written; an export that fails or is cancelled leaves it as it was.
#pragma once

#include <QObject>
#include <QString>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/har.h"

namespace morvane {

class HistoryModel;

class HarExport : public QObject {
    Q_OBJECT
  public:
    // Writes the items of `history` at `rows` (in that order) to `path`. Clearing the history
    // before the export has taken every item ends the export with an error.
    HarExport(const HistoryModel& history, std::vector<std::size_t> rows, QString path,
              QObject* parent = nullptr);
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

    const HistoryModel& m_history;
    const std::vector<std::size_t> m_rows;
    const QString m_path;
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

}  // namespace morvane
