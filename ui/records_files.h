// Save Records and Clear Records: the records pane written to a file the user chooses (the
// folder remembered for the next time), and the pane cleared, with log.txt deleted or kept as
// asked when log.txt holds reports. What fails is said in the window's own box.
#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class QObject;

namespace morvane {

class DialogLayer;
class EventLog;
class RecordsView;

// The lines of a text file (a last line without its line end counts); 0 when it cannot be
// read. Once `*stop` is true it stops early, with what it has counted.
qint64 CountLines(const QString& path, const std::atomic<bool>* stop = nullptr);
// Clear Records' question when log.txt holds `reports` reports (at least 1).
QString ClearRecordsQuestion(qint64 reports);

class RecordsFiles {
  public:
    // What counts log.txt's lines for Clear's question, on a thread of its own; it may stop
    // early once `stop` is true (this is going).
    using Counter = std::function<qint64(const QString& path, const std::atomic<bool>& stop)>;

    // `records` and `log` are the window's (`window`, which asks and tells); all three
    // outlive this. `counter`: CountLines when not given.
    RecordsFiles(RecordsView& records, EventLog& log, DialogLayer& window, Counter counter = {});
    ~RecordsFiles();
    RecordsFiles(const RecordsFiles&) = delete;
    RecordsFiles& operator=(const RecordsFiles&) = delete;

    // Clears the pane and deletes log.txt, saying so when the file stays. When log.txt
    // holds reports it asks first: clear and delete it, clear the pane alone, or cancel.
    // A log.txt that is there is read on a thread of its own, which may take a while for a
    // long day's log: the question comes once its lines are counted, and a Clear meanwhile
    // does nothing. Without log.txt the pane is cleared at once.
    void Clear();
    // True from a Clear that counts log.txt's lines until its question is asked.
    bool Clearing() const { return m_clear == ClearStep::Counting; }
    // Writes the pane to `path`; tells the user when it cannot. True when the file was
    // written; its folder is the one offered next time.
    bool SaveTo(const QString& path);
    // Asks for a file (in the folder saved to last) and saves there; true once written.
    bool SaveInteractively();
    // True when the window may close: no entry unsaved and no server running
    // (`serverRunning`), or the user said so (saving the records first, if asked to).
    bool ConfirmClose(bool serverRunning);

    // The folder the records were last saved to (empty: none yet).
    const QString& SaveFolder() const { return m_saveFolder; }
    void SetSaveFolder(const QString& folder) { m_saveFolder = folder; }

  private:
    enum class ClearStep { Idle, Counting };
    // The count is in: asks (when log.txt holds reports) and clears.
    void Counted(qint64 reports);
    void ClearWith(qint64 reports);

    RecordsView& m_records;
    EventLog& m_log;
    DialogLayer& m_window;
    QString m_saveFolder;
    const Counter m_counter;
    ClearStep m_clear = ClearStep::Idle;
    std::atomic<bool> m_stopCounting{false};
    std::thread m_counting;
    // Where the count is posted; a post still queued when this goes is dropped with it.
    const std::unique_ptr<QObject> m_countPosts;
};

}  // namespace morvane
