// Save Records and Clear Records without the main window: a bare dialog asks and tells,
// a records view and log.txt in a scratch directory are what is saved and cleared.

#include <QApplication>
#include <QFile>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "server/event_log.h"
#include "test_support.h"
#include "ui/dialog_layer.h"
#include "ui/records_files.h"
#include "ui/records_pane.h"

using namespace morvane;

// The QtTest object for RecordsFiles: each private slot is a test function, and a slot ending in
// _data fills the rows its namesake runs once each. MessageBoxHook answers the dialogs through
// static calls, so every test leaves no queued answer or save name behind for the next.
class RecordsFilesTest : public QObject {
    Q_OBJECT
  private slots:
    // How many reports log.txt holds: its lines, a last one without its line end counted.
    void CountLines_data() {
        // The bytes written as log.txt, and the number of reports CountLines must find in them.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<qint64>("lines");
        QTest::newRow("empty") << QByteArray() << qint64{0};
        QTest::newRow("one, no line end") << QByteArray("a") << qint64{1};
        QTest::newRow("one, CR LF") << QByteArray("a\r\n") << qint64{1};
        // One line end plus an unterminated last line: 2.
        QTest::newRow("two, last open") << QByteArray("a\r\nb") << qint64{2};
        // Two line ends and nothing after the last, so no open line is added: 2, not 3.
        QTest::newRow("blank lines") << QByteArray("\n\n") << qint64{2};
        // Longer than one read: a line end at the very end of the first chunk.
        QTest::newRow("across reads")
            << QByteArray((1 << 16) - 1, 'x') + "\n" + QByteArray(10, 'y') << qint64{2};
    }
    // The member slot hides the free function of the same name inside the class, hence the
    // morvane:: qualification.
    void CountLines() {
        QFETCH(QByteArray, content);
        QFETCH(qint64, lines);
        test::ScratchDir dir;
        dir.Write(QStringLiteral("log.txt"), content);
        QCOMPARE(morvane::CountLines(dir.Path(QStringLiteral("log.txt"))), lines);
    }
    // A missing file counts as 0, like an empty one, which is why Clear asks nothing once log.txt
    // is gone.
    void CountLinesOfNoFileIsZero() {
        test::ScratchDir dir;
        QCOMPARE(morvane::CountLines(dir.Path(QStringLiteral("missing.txt"))), qint64{0});
    }

    // One report takes "report" and "it"; any other count takes the plural and "them", with
    // thousands grouped: 1234567 becomes "1,234,567".
    void ClearQuestion_data() {
        QTest::addColumn<qint64>("reports");
        QTest::addColumn<QString>("question");
        QTest::newRow("one") << qint64{1}
                             << "log.txt holds 1 report. Clear the records and delete it?";
        QTest::newRow("two") << qint64{2}
                             << "log.txt holds 2 reports. Clear the records and delete them?";
        QTest::newRow("thousands")
            << qint64{1234567}
            << "log.txt holds 1,234,567 reports. Clear the records and delete them?";
    }
    void ClearQuestion() {
        QFETCH(qint64, reports);
        QFETCH(QString, question);
        QCOMPARE(ClearRecordsQuestion(reports), question);
    }

    // log.txt with reports: Cancel keeps the pane and the file; No clears the pane alone;
    // Yes clears and deletes.
    // Without log.txt nothing is asked.
    void ClearAsksOnlyWhenLogHoldsReports() {
        test::ScratchDir dir;
        DialogLayer window;
        RecordsView records;
        EventLog log;
        RecordsFiles files(records, log, window);
        dir.Write(QStringLiteral("log.txt"), "one\r\ntwo\r\n");
        records.Post(QStringLiteral("shown"));
        // Post does not show the entry at once; waiting for Pending to drop makes sure the pane
        // holds "shown" before Clear.
        QTRY_VERIFY(!records.Pending());

        MessageBoxHook::setNextAnswer(QMessageBox::Cancel);
        files.Clear();
        // The count runs off the window thread, so the answer is only consumed once Clearing turns
        // false.
        QTRY_VERIFY(!files.Clearing());
        // The queued answer being used up is the proof that the question was put.
        QCOMPARE(MessageBoxHook::pendingAnswers(), 0);
        // "one\r\ntwo\r\n" has two line ends, hence ClearRecordsQuestion(2).
        QCOMPARE(MessageBoxHook::lastQuestion(), ClearRecordsQuestion(2));
        QVERIFY(QFile::exists(dir.Path(QStringLiteral("log.txt"))));
        QVERIFY(records.LogicalText().contains(QStringLiteral("shown")));

        // No clears the pane alone: log.txt keeps its reports, and is asked about again.
        MessageBoxHook::setNextAnswer(QMessageBox::No);
        files.Clear();
        QTRY_VERIFY(!files.Clearing());
        QCOMPARE(MessageBoxHook::pendingAnswers(), 0);
        // The pane is emptied, yet log.txt must keep exactly its bytes.
        QCOMPARE(records.LogicalText(), QString());
        QCOMPARE(test::ReadBytes(dir.Path(QStringLiteral("log.txt"))),
                 QByteArray("one\r\ntwo\r\n"));
        // New text is posted so the Yes step has something to clear.
        records.Post(QStringLiteral("shown again"));
        QTRY_VERIFY(!records.Pending());

        MessageBoxHook::setNextAnswer(QMessageBox::Yes);
        files.Clear();
        QTRY_VERIFY(!files.Clearing());
        QCOMPARE(MessageBoxHook::pendingAnswers(), 0);
        QVERIFY(!QFile::exists(dir.Path(QStringLiteral("log.txt"))));
        QCOMPARE(records.LogicalText(), QString());
        // Deleting log.txt left no message open in the window.
        QVERIFY(test::OpenMessages(&window).isEmpty());

        records.Post(QStringLiteral("again"));
        QTRY_VERIFY(!records.Pending());
        MessageBoxHook::setNextAnswer(QMessageBox::Cancel);
        files.Clear();
        // With no log.txt, Clear starts no count at all, so Clearing is already false without
        // waiting.
        QVERIFY(!files.Clearing());  // no log.txt: nothing to count
        QCOMPARE(MessageBoxHook::pendingAnswers(), 1);  // not asked
        QCOMPARE(records.LogicalText(), QString());
        // The answer was never used; it is dropped so it cannot answer a later test's question.
        MessageBoxHook::clearAnswers();
    }

    // log.txt is counted on a thread of its own: Clear returns before the count is in, the
    // question comes after it, and a Clear meanwhile does nothing. Going while the count
    // runs stops it, and nothing is asked.
    void ClearCountsTheLogOffTheWindowThread() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("log.txt"), "one\r\n");
        DialogLayer window;
        RecordsView records;
        EventLog log;
        // The counter blocks on this promise, so the test decides when the count is in; the
        // 10-second wait_for keeps a forgotten release from hanging the run.
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        std::atomic<int> counts{0};
        std::atomic<bool> onWindowThread{true};
        const QThread* windowThread = QThread::currentThread();
        {
            // The last argument replaces the counting of log.txt: it gets the path and a stop flag
            // and returns the report count.
            RecordsFiles files(records, log, window,
                               [&](const QString&, const std::atomic<bool>&) -> qint64 {
                                   ++counts;
                                   onWindowThread = QThread::currentThread() == windowThread;
                                   released.wait_for(std::chrono::seconds(10));
                                   // The question must therefore speak of 7 reports, whatever the
                                   // file holds.
                                   return 7;
                               });
            MessageBoxHook::setNextAnswer(QMessageBox::Cancel);
            files.Clear();
            QVERIFY(files.Clearing());
            files.Clear();  // meanwhile: nothing
            // Events are run while the count is still blocked: the answer still queued shows
            // nothing was asked before the count came in.
            QApplication::processEvents();
            QCOMPARE(MessageBoxHook::pendingAnswers(), 1);
            release.set_value();
            QTRY_VERIFY(!files.Clearing());
            QCOMPARE(MessageBoxHook::pendingAnswers(), 0);
            QCOMPARE(MessageBoxHook::lastQuestion(), ClearRecordsQuestion(7));
            // A single count: the second Clear started no other.
            QCOMPARE(counts.load(), 1);
            QVERIFY(!onWindowThread);
        }
        {
            // Declared outside the inner block so it can be read after files is destroyed.
            std::atomic<bool> stopped{false};
            {
                RecordsFiles files(records, log, window,
                                   [&](const QString&, const std::atomic<bool>& stop) -> qint64 {
                                       const auto deadline = std::chrono::steady_clock::now() +
                                                             std::chrono::seconds(10);
                                       while (!stop && std::chrono::steady_clock::now() < deadline)
                                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                       stopped = stop.load();
                                       return 7;
                                   });
                MessageBoxHook::setNextAnswer(QMessageBox::Yes);
                files.Clear();
                // The block ends here with the count running, so destroying files must raise the
                // stop flag.
                QVERIFY(files.Clearing());
            }
            // Checked without waiting: stopped is already true once the destructor returns.
            QVERIFY(stopped);
            // Running events delivers anything the stopped count might have queued; still no
            // question and log.txt remains.
            QApplication::processEvents();
            QCOMPARE(MessageBoxHook::pendingAnswers(), 1);  // not asked
            QVERIFY(QFile::exists(dir.Path(QStringLiteral("log.txt"))));
            MessageBoxHook::clearAnswers();
        }
    }

    // Save Records: the file chosen is written and its folder offered next time; a
    // cancelled choice writes nothing; a place that cannot be written is said.
    void SaveRemembersTheFolder() {
        test::ScratchDir dir;
        DialogLayer window;
        RecordsView records;
        EventLog log;
        RecordsFiles files(records, log, window);
        records.Post(QStringLiteral("entry"));
        QTRY_VERIFY(!records.Pending());
        QVERIFY(records.HasUnsavedEntries());

        // An empty save name stands for a cancelled Save dialog: nothing is written, no folder is
        // remembered and the entries stay unsaved.
        MessageBoxHook::setNextSaveFileName(QString());
        QVERIFY(!files.SaveInteractively());
        QVERIFY(files.SaveFolder().isEmpty());
        QVERIFY(records.HasUnsavedEntries());

        // The folder must exist beforehand: the failing case below shows SaveTo does not create
        // missing folders.
        QVERIFY(QDir(dir.Path(QString())).mkpath(QStringLiteral("out")));
        const QString path = dir.Path(QStringLiteral("out/records.txt"));
        MessageBoxHook::setNextSaveFileName(path);
        QVERIFY(files.SaveInteractively());
        // The file holds exactly what RecordsFileBytes makes of the pane's logical text.
        QCOMPARE(test::ReadBytes(path), RecordsFileBytes(records.LogicalText()));
        QVERIFY(test::ReadBytes(path).contains("entry"));
        QCOMPARE(files.SaveFolder(), QFileInfo(path).absolutePath());
        QVERIFY(!records.HasUnsavedEntries());

        // A remembered folder is set first, so the check below shows a failed save leaves it
        // untouched.
        files.SetSaveFolder(QStringLiteral("/elsewhere"));
        QVERIFY(!files.SaveTo(dir.Path(QStringLiteral("no/such/folder/r.txt"))));
        QCOMPARE(files.SaveFolder(), QStringLiteral("/elsewhere"));
        const QStringList messages = test::OpenMessages(&window);
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages.first().startsWith(QStringLiteral("Cannot save the records to ")));
        // The error message is closed so the window is left with none open.
        test::CloseMessages(&window);
    }

    // Closing: asked only when entries are unsaved or the server runs; Save saves first
    // (and a cancelled save keeps the window), Discard closes, Cancel keeps it.
    void ConfirmClose_data() {
        QTest::addColumn<bool>("unsaved");
        QTest::addColumn<bool>("serverRunning");
        // Kept as int and cast to QMessageBox::StandardButton when queued.
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("saveTo");  // the Save dialog's answer; empty: cancelled
        QTest::addColumn<QString>("asked");   // how the question begins; empty: not asked
        QTest::addColumn<bool>("closes");
        const int save = QMessageBox::Save, discard = QMessageBox::Discard,
                  cancel = QMessageBox::Cancel;
        // Nothing unsaved and no server: the queued cancel is never used and the window closes.
        QTest::newRow("nothing to lose")
            << false << false << cancel << QString() << QString() << true;
        QTest::newRow("unsaved, discard")
            << true << false << discard << QString()
            << "The records hold entries that were never saved. " << true;
        QTest::newRow("unsaved, cancel")
            << true << false << cancel << QString()
            << "The records hold entries that were never saved. " << false;
        QTest::newRow("unsaved, save")
            << true << false << save << "saved.txt"
            << "The records hold entries that were never saved. " << true;
        // Save is chosen but its file dialog is cancelled, so the window stays open.
        QTest::newRow("unsaved, save cancelled")
            << true << false << save << QString()
            << "The records hold entries that were never saved. " << false;
        QTest::newRow("server running, discard")
            << false << true << discard << QString() << "The report server is running" << true;
        // With both reasons, one question names the unsaved entries and then the running server.
        QTest::newRow("both, cancel")
            << true << true << cancel << QString()
            << "The records hold entries that were never saved, and the report server" << false;
    }
    void ConfirmClose() {
        QFETCH(bool, unsaved);
        QFETCH(bool, serverRunning);
        QFETCH(int, answer);
        QFETCH(QString, saveTo);
        QFETCH(QString, asked);
        QFETCH(bool, closes);
        test::ScratchDir dir;
        DialogLayer window;
        RecordsView records;
        EventLog log;
        RecordsFiles files(records, log, window);
        if (unsaved) {
            records.Post(QStringLiteral("entry"));
            QTRY_VERIFY(!records.Pending());
        }
        MessageBoxHook::setNextAnswer(static_cast<QMessageBox::StandardButton>(answer));
        // A row's file name is placed in the scratch directory; an empty one stays empty so the
        // Save dialog counts as cancelled.
        MessageBoxHook::setNextSaveFileName(saveTo.isEmpty() ? QString() : dir.Path(saveTo));
        QCOMPARE(files.ConfirmClose(serverRunning), closes);
        // An answer left in the queue means ConfirmClose decided without asking.
        QCOMPARE(MessageBoxHook::pendingAnswers(), asked.isEmpty() ? 1 : 0);
        if (!asked.isEmpty())
            QVERIFY2(MessageBoxHook::lastQuestion().startsWith(asked),
                     qPrintable(MessageBoxHook::lastQuestion()));
        // Only rows whose Save dialog gets a name write a file, and the entries then count as
        // saved.
        if (!saveTo.isEmpty()) {
            QVERIFY(test::ReadBytes(dir.Path(saveTo)).contains("entry"));
            QVERIFY(!records.HasUnsavedEntries());
        }
        // Takes any save name not consumed by a dialog, so it does not carry into the next row.
        MessageBoxHook::TakeSaveFileName();
    }
};

// QTEST_MAIN rather than MAD_QTEST_MAIN: this program runs all its test functions in one process,
// with no sharding.
QTEST_MAIN(RecordsFilesTest)
#include "records_files_test.moc"
