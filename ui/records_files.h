// Save Records and Clear Records: the records pane written to a file the user chooses (the
// folder remembered for the next time), and the pane cleared, with log.txt deleted or kept as
// asked when log.txt holds reports. What fails is said in the window's own box.
#pragma once

#include <QString>
#include <QtGlobal>

namespace morvane {

class DialogLayer;
class EventLog;
class RecordsView;

// The lines of a text file (a last line without its line end counts); 0 when it cannot be
// read.
qint64 CountLines(const QString& path);
// Clear Records' question when log.txt holds `reports` reports (at least 1).
QString ClearRecordsQuestion(qint64 reports);

class RecordsFiles {
  public:
    // `records` and `log` are the window's (`window`, which asks and tells); all three
    // outlive this.
    RecordsFiles(RecordsView& records, EventLog& log, DialogLayer& window);

    // Clears the pane and deletes log.txt, saying so when the file stays. When log.txt
    // holds reports it asks first: clear and delete it, clear the pane alone, or cancel.
    void Clear();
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
    RecordsView& m_records;
    EventLog& m_log;
    DialogLayer& m_window;
    QString m_saveFolder;
};

}  // namespace morvane
