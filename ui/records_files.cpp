/*
 * Carries out Save Records, Clear Records and the close check for the window's records. Clear
 * counts log.txt's lines on a worker thread and posts the count back through m_countPosts to the
 * thread that created this object; only then does ClearWith ask and clear. m_clear keeps a second
 * Clear from starting while a count runs, and the destructor stops and joins the worker. Saving
 * writes the pane's logical text and remembers the folder, and ConfirmClose reuses the same save
 * path.
 */
#include "ui/records_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>

#include <system_error>
#include <utility>

#include "core/text.h"
#include "server/event_log.h"
#include "ui/dialog_layer.h"
#include "ui/log_clear.h"
#include "ui/records_pane.h"

// The texts here are the main window's, and are translated as its own.

namespace morvane {

// Reads 64 KiB chunks and counts LF bytes. `last` starts as '\n', so an empty file gives 0 instead
// of 1. Example: "a\nb" holds one LF and ends in 'b', giving 2; "a\nb\n" also gives 2.
qint64 CountLines(const QString& path, const std::atomic<bool>* stop) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    qint64 lines = 0;
    char last = '\n';
    QByteArray chunk;
    // The stop flag is checked before each read, so a stop takes effect within one chunk. The loop
    // also ends at end of file or on a failed read, since both return an empty array.
    while ((stop == nullptr || !stop->load()) && !(chunk = file.read(1 << 16)).isEmpty()) {
        lines += chunk.count('\n');
        last = chunk.back();
    }
    return last == '\n' ? lines : lines + 1;
}

// Singular and plural are separate source texts. The plural's count is grouped by GroupThousands
// before it fills %1.
QString ClearRecordsQuestion(qint64 reports) {
    return reports == 1 ? QCoreApplication::translate(
                              "morvane::CMorvaneAPIDemoDlg",
                              "log.txt holds 1 report. Clear the records and delete it?")
                        : QCoreApplication::translate(
                              "morvane::CMorvaneAPIDemoDlg",
                              "log.txt holds %1 reports. Clear the records and delete them?")
                              .arg(QString::fromStdString(
                                  GroupThousands(static_cast<unsigned long long>(reports))));
}

RecordsFiles::RecordsFiles(RecordsView& records, EventLog& log, DialogLayer& window,
                           Counter counter)
    : m_records(records), m_log(log), m_window(window),
      m_counter(counter ? std::move(counter)
                        : [](const QString& path, const std::atomic<bool>& stop) {
                              // The default counter passes the thread's stop flag to CountLines,
                              // so the destructor can cut a long count short.
                              return CountLines(path, &stop);
                          }),
      m_countPosts(std::make_unique<QObject>()) {}

// Setting the flag before joining lets the default counter end after its current chunk instead of
// reading the whole file.
RecordsFiles::~RecordsFiles() {
    m_stopCounting = true;
    if (m_counting.joinable())
        m_counting.join();
}

void RecordsFiles::Clear() {
    if (m_clear == ClearStep::Counting)
        return;  // the question is on its way
    const QString path = QString::fromStdString(m_log.Path());
    if (!QFileInfo::exists(path)) {
        ClearWith(0);  // nothing to count, nothing to delete
        return;
    }
    // A long day's log takes a while to read: never on this thread.
    m_clear = ClearStep::Counting;
    try {
        // The worker uses this object's members, which is why the destructor joins it. The result
        // is queued to m_countPosts, so Counted runs on the thread that owns that object, where
        // the question can be shown.
        m_counting = std::thread([this, path] {
            const qint64 reports = m_counter(path, m_stopCounting);
            QMetaObject::invokeMethod(
                m_countPosts.get(), [this, reports] { Counted(reports); }, Qt::QueuedConnection);
        });
    } catch (const std::system_error&) {
        // No thread to be had: counted here rather than not at all.
        Counted(m_counter(path, m_stopCounting));
    }
}

void RecordsFiles::Counted(qint64 reports) {
    // The worker has already posted and is finishing, so this join is short. It must happen before
    // the next Clear assigns m_counting, because assigning to a still-joinable std::thread ends
    // the program.
    if (m_counting.joinable())
        m_counting.join();
    // Idle again before ClearWith, so Clearing() is already false when the question appears.
    m_clear = ClearStep::Idle;
    ClearWith(reports);
}

void RecordsFiles::ClearWith(qint64 reports) {
    // log.txt may hold a long day's reports: deleting them takes a yes, and the pane can
    // be cleared alone.
    if (reports > 0) {
        // Cancel is the default button. Yes falls through to clearing and deleting; No and
        // anything else, such as Cancel or closing the box, return here.
        switch (MessageBoxHook::Ask(
            &m_window, ClearRecordsQuestion(reports),
            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel,
            {{QMessageBox::Yes, QCoreApplication::translate("morvane::CMorvaneAPIDemoDlg",
                                                            "Clear and &Delete log.txt")},
             {QMessageBox::No, QCoreApplication::translate("morvane::CMorvaneAPIDemoDlg",
                                                           "Clear the &Pane Only")}})) {
            case QMessageBox::Yes:
                break;
            case QMessageBox::No:
                m_records.Clear();  // log.txt keeps every report
                return;
            default:
                return;
        }
    }
    // Reached on Yes, or at once when reports is 0 (log.txt missing or empty), with no question
    // asked.
    m_records.Clear();
    // The pane is cleared either way: what it showed is still in the file that stays.
    if (const std::optional<std::string> why = DeleteEventLog(m_log)) {
        // A relative log path is resolved against the current directory and shown with native
        // separators.
        const QString path = QDir::toNativeSeparators(
            QDir::current().absoluteFilePath(QString::fromStdString(m_log.Path())));
        m_window.MessageBox(
            why->empty()
                ? QCoreApplication::translate("morvane::CMorvaneAPIDemoDlg",
                                              "The records were cleared, but %1 could not be "
                                              "deleted; it still holds the reports.")
                      .arg(path)
                : QCoreApplication::translate("morvane::CMorvaneAPIDemoDlg",
                                              "The records were cleared, but %1 could not be "
                                              "deleted (%2); it still holds the reports.")
                      .arg(path, QString::fromLocal8Bit(why->c_str())));
    }
}

bool RecordsFiles::SaveTo(const QString& path) {
    QString error;
    // On failure, WriteWholeFile's reason goes into the box, and both the unsaved mark and the
    // remembered folder stay as they were.
    if (!WriteWholeFile(path, RecordsFileBytes(m_records.LogicalText()), &error)) {
        m_window.MessageBox(QCoreApplication::translate("morvane::CMorvaneAPIDemoDlg",
                                                        "Cannot save the records to %1: %2")
                                .arg(QDir::toNativeSeparators(path), error));
        return false;
    }
    // Only a written file clears the unsaved mark, so ConfirmClose still asks after a failed save.
    m_records.MarkSaved();
    m_saveFolder = QFileInfo(path).absolutePath();
    return true;
}

bool RecordsFiles::SaveInteractively() {
    const QString path =
        m_window.AskSaveFileName(QCoreApplication::translate("morvane::CMorvaneAPIDemoDlg",
                                                             "Text files (*.txt);;All files (*.*)"),
                                 QStringLiteral("txt"), m_saveFolder);
    // An empty name from the file dialog counts as not saved, so a close waiting on this stays
    // cancelled.
    return !path.isEmpty() && SaveTo(path);
}

// Returns true at once when nothing would be lost. Otherwise one of three questions says what is
// at stake: unsaved entries, a running server, or both.
bool RecordsFiles::ConfirmClose(bool serverRunning) {
    const bool unsaved = m_records.HasUnsavedEntries();
    if (!unsaved && !serverRunning)
        return true;
    QString question;
    if (unsaved && serverRunning) {
        question = QCoreApplication::translate(
            "morvane::CMorvaneAPIDemoDlg",
            "The records hold entries that were never saved, and the report server "
            "is running (closing stops it). Save the records before closing?");
    } else if (unsaved) {
        question = QCoreApplication::translate("morvane::CMorvaneAPIDemoDlg",
                                               "The records hold entries that were never saved. "
                                               "Save them before closing?");
    } else {
        question = QCoreApplication::translate("morvane::CMorvaneAPIDemoDlg",
                                               "The report server is running; closing stops it. "
                                               "Save the records before closing?");
    }
    // The window closes only if the save actually wrote a file, or on Discard. Cancel, or closing
    // the box, keeps the window open.
    switch (MessageBoxHook::Ask(&m_window, question,
                                QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel,
                                QMessageBox::Save)) {
        case QMessageBox::Save:
            return SaveInteractively();
        case QMessageBox::Discard:
            return true;
        default:
            return false;
    }
}

}  // namespace morvane
