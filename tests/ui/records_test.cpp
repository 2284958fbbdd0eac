// The records pane: entry layout, where entries go, appends from many threads, Clear and
// Save.
#include <QFile>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>
#include <QTextCursor>
#include <thread>
#include <vector>

#include "test_support.h"
#include "ui/control_ids.h"
#include "ui/dialog_layer.h"
#include "ui/find_bar.h"
#include "ui/morvaneapidemodlg.h"
#include "ui/records_pane.h"

using namespace morvane;

namespace {

// The pattern of one entry holding `text` (text already regex-escaped).
QString EntryPattern(const QString& escapedText) {
    // Builds the regex for one whole entry: a date with at least four year digits, a time, CRLF, a
    // two-space indent, the text, then CRLF twice. For example, "one" matches "2024/03/07
    // 09:05:02\r\n  one\r\n\r\n". Callers wrap it in ^ and $ so that the entry must be the whole
    // pane or the whole remainder.
    return QStringLiteral(R"(\d{4,}/\d\d/\d\d \d\d:\d\d:\d\d\r\n  )") + escapedText +
           QStringLiteral("\r\n\r\n");
}

// Entries appended from worker threads reach the pane only while the UI thread handles events, so
// this loop pumps events in slices of up to 50 ms. It returns true only if the queue drained
// before the deadline; a timeout shows up as a failed QVERIFY rather than a hang.
bool WaitForRecords(CMorvaneAPIDemoDlg& dlg, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (dlg.RecordsPending() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return !dlg.RecordsPending();
}

}  // namespace

// Each private slot runs as a test case, and each *_data slot feeds rows to the slot of the same
// name. Every case builds its own dialog.
class RecordsTest : public QObject {
    Q_OBJECT
  private slots:
    // The rows cover zero padding in each field, both ends of the day, and a three-digit year.
    // That year is printed as "999" and is not padded to four digits.
    void timeFormat_data() {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("expected");
        QTest::newRow("leading zeros") << QDateTime(QDate(2024, 3, 7), QTime(9, 5, 2))
                                       << QStringLiteral("2024/03/07 09:05:02");
        QTest::newRow("midnight") << QDateTime(QDate(2025, 12, 31), QTime(0, 0, 0))
                                  << QStringLiteral("2025/12/31 00:00:00");
        QTest::newRow("last second") << QDateTime(QDate(2026, 1, 1), QTime(23, 59, 59))
                                     << QStringLiteral("2026/01/01 23:59:59");
        QTest::newRow("short year")
            << QDateTime(QDate(999, 1, 2), QTime(3, 4, 5)) << QStringLiteral("999/01/02 03:04:05");
    }
    void timeFormat() {
        QFETCH(QDateTime, time);
        QFETCH(QString, expected);
        QCOMPARE(FormatLocalTime(time), expected);
    }

    void entryLayout_data() {
        QTest::addColumn<QString>("text");
        // Even with no text, the entry keeps its indent line, so the pane is "<time>\r\n
        // \r\n\r\n".
        QTest::newRow("empty text keeps the indent") << QString();
        QTest::newRow("one line") << QStringLiteral("Port monitoring stopped.");
        // Only the first line gets the two-space indent. The embedded CRLFs and the blank line
        // inside the text must come out unchanged, because the escaped text is matched verbatim.
        QTest::newRow("several lines, only the first indented")
            << QStringLiteral("POST /api/v2.0.0/login HTTP/1.1\r\nHost: x\r\n\r\n{}");
        QTest::newRow("chinese") << QStringLiteral("颁发者 ：测试");
    }
    void entryLayout() {
        QFETCH(QString, text);
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        // The clear comes first because the pattern is anchored at both ends, so the pane must
        // hold this one entry and nothing else.
        dlg.OnBnClickedClearRecords();
        dlg.AppendRecord(text);
        const QString pane = dlg.RecordsEdit()->LogicalText();
        // Escaping makes characters such as "." and "/" in the HTTP row match literally.
        const QRegularExpression re(QStringLiteral("^") +
                                    EntryPattern(QRegularExpression::escape(text)) +
                                    QStringLiteral("$"));
        QVERIFY2(re.match(pane).hasMatch(), qPrintable(pane));
    }

    // Wherever the caret is, whatever is selected, an entry goes after all the text and
    // nothing already there changes.
    void entryGoesAfterEverything_data() {
        QTest::addColumn<int>("anchor");
        QTest::addColumn<int>("position");
        QTest::newRow("caret at the start") << 0 << 0;
        QTest::newRow("caret in the middle") << 5 << 5;
        QTest::newRow("a selection") << 2 << 9;
    }
    void entryGoesAfterEverything() {
        QFETCH(int, anchor);
        QFETCH(int, position);
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        dlg.AppendRecord(QStringLiteral("first"));
        RecordsPane* pane = dlg.RecordsEdit();
        // The user types something of their own at the end.
        QTextCursor typing = pane->textCursor();
        // The typed text has no trailing line break, so the next entry has to start right after
        // it.
        typing.movePosition(QTextCursor::End);
        typing.insertText(QStringLiteral("typed by hand"));
        const QString before = pane->LogicalText();

        QTextCursor c = pane->textCursor();
        // Rows put the caret or a selection inside the first entry's timestamp line. With "a
        // selection", 2..9 lies within the date.
        c.setPosition(anchor);
        c.setPosition(position, QTextCursor::KeepAnchor);
        pane->setTextCursor(c);
        dlg.AppendRecord(QStringLiteral("second"));

        const QString after = pane->LogicalText();
        // The old text, including the hand-typed part, must survive untouched as a prefix.
        QVERIFY(after.startsWith(before));
        QVERIFY(QRegularExpression(QStringLiteral("^") + EntryPattern(QStringLiteral("second")) +
                                   QStringLiteral("$"))
                    .match(after.mid(before.size()))
                    .hasMatch());
        // characterCount counts the final paragraph separator, so the last caret position is one
        // less. The caret is moved to the end after the append.
        QCOMPARE(pane->textCursor().position(), pane->document()->characterCount() - 1);
    }

    void undoTakesTheLastEntryOut() {
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        dlg.AppendRecord(QStringLiteral("one"));
        const QString withOne = dlg.RecordsEdit()->LogicalText();
        dlg.AppendRecord(QStringLiteral("two\r\nlines"));
        // A single undo removes the whole two-line entry, so one append is one undo step.
        dlg.RecordsEdit()->undo();
        QCOMPARE(dlg.RecordsEdit()->LogicalText(), withOne);
    }

    // Workers append at the same time: every entry arrives once, whole, and each
    // thread's entries keep their order.
    void appendsFromManyThreads() {
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        constexpr int kThreads = 8;
        // 8 threads × 400 appends = 3200 entries racing into the same dialog.
        constexpr int kPerThread = 400;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&dlg, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    // The thread and index appear on both lines, so a torn or interleaved entry, a
                    // loss, a duplicate or a reordering within one thread can be detected.
                    dlg.AppendRecord(
                        QStringLiteral("thread %1 entry %2\r\nsecond line %1/%2").arg(t).arg(i));
                }
            });
        }
        for (auto& th : threads)
            th.join();
        // Joining the threads only means the appends were queued; the pane may still lack them
        // until events run.
        QVERIFY(WaitForRecords(dlg));

        const QString pane = dlg.RecordsEdit()->LogicalText();
        const QString problem = test::ThreadEntriesProblem(pane, kThreads, kPerThread);
        // An empty string means no problem was found; otherwise the description is printed.
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // An entry made on the UI thread while workers' entries still wait goes in after
    // them, not before.
    void uiThreadEntryWaitsBehindQueuedOnes() {
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        std::thread worker([&dlg] {
            for (int i = 0; i < 3000; ++i)
                dlg.AppendRecord(QStringLiteral("worker %1").arg(i));
        });
        // After the join, most of the 3000 worker entries can still be queued.
        worker.join();
        // This UI-thread append must queue behind them instead of writing straight into the pane.
        dlg.AppendRecord(QStringLiteral("from the window"));
        QVERIFY(WaitForRecords(dlg));
        const QString pane = dlg.RecordsEdit()->LogicalText();
        // Including the indent and the CRLF ties each search to an entry's text line.
        QVERIFY(pane.indexOf(QStringLiteral("  worker 2999\r\n")) <
                pane.indexOf(QStringLiteral("  from the window\r\n")));
        QVERIFY(pane.endsWith(QStringLiteral("  from the window\r\n\r\n")));
    }

    // In the window, Ctrl+F from any field opens the records' find bar; Enter, F3 and Esc
    // in the bar stay with it (Esc closes the bar, not the window), and Esc in the pane is
    // the window's again.
    void findKeysStayWithTheFindBar() {
        test::ScratchDir dir;
        dir.Write(QStringLiteral("request.txt"), "login#sign in,{}\r\n");
        CMorvaneAPIDemoDlg dlg;
        dlg.show();
        // Key clicks and focus checks need the window shown and active.
        QVERIFY(QTest::qWaitForWindowExposed(&dlg));
        dlg.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dlg));
        // Three entries give Find several matches, so Return and then F3 can move the selection
        // forward.
        for (int i = 0; i < 3; ++i)
            dlg.AppendRecord(QStringLiteral("needle %1").arg(i));
        QVERIFY(WaitForRecords(dlg));
        auto* view = dlg.findChild<RecordsView*>();
        QVERIFY(view);
        auto* field = view->findBar()->findChild<QLineEdit*>(QStringLiteral("findText"));

        dlg.Controls().requestBody->setFocus();
        QTest::keyClick(dlg.Controls().requestBody, Qt::Key_F, Qt::ControlModifier);
        QVERIFY(view->findBar()->isVisible());
        QVERIFY(field->hasFocus());
        QTest::keyClicks(field, QStringLiteral("needle"));
        const int first = view->pane()->textCursor().selectionStart();
        QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClick(field, Qt::Key_F3);
        // Typing selects a match, and Return plus F3 must move the selection to a later match.
        QVERIFY(view->pane()->textCursor().selectionStart() > first);
        // Were Esc to reach the window, its close question would take this answer.
        MessageBoxHook::setNextAnswer(QMessageBox::Cancel);
        QTest::keyClick(field, Qt::Key_Escape);
        QVERIFY(!view->findBar()->isVisible());
        QVERIFY(dlg.isVisible());
        QVERIFY(view->pane()->hasFocus());
        // The answer is still pending, which proves no close question was asked.
        QCOMPARE(MessageBoxHook::pendingAnswers(), 1);

        // Esc in the pane is the window's, which Esc never closes: nothing is asked.
        QTest::keyClick(view->pane(), Qt::Key_Escape);
        QCOMPARE(MessageBoxHook::pendingAnswers(), 1);
        QVERIFY(dlg.isVisible());
        // Drops the leftover answer so that it cannot answer a question in a later test.
        MessageBoxHook::clearAnswers();
    }

    void clearEmptiesPaneAndDeletesLog() {
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        // The log is written after the dialog exists, so only the clear sees it.
        dir.Write(QStringLiteral("log.txt"), "MyLogInfo: 1:2:3:4 {}\r\n");
        dlg.AppendRecord(QStringLiteral("something"));
        // A log with a report in it is deleted only when the user says yes.
        MessageBoxHook::setNextAnswer(QMessageBox::Yes);
        dlg.OnBnClickedClearRecords();
        // Clearing can finish later; QTRY_VERIFY keeps running events until the flag drops or its
        // timeout ends.
        QTRY_VERIFY(!dlg.ClearingRecords());
        // Zero means the clear asked its question and used the answer.
        QCOMPARE(MessageBoxHook::pendingAnswers(), 0);
        QCOMPARE(dlg.RecordsEdit()->LogicalText(), QString());
        QVERIFY(!QFile::exists(dir.Path(QStringLiteral("log.txt"))));

        // Again with no log.txt at all: nothing to report.
        dlg.OnBnClickedClearRecords();
        // Lets any message the second clear might post appear before the check.
        QApplication::processEvents();
        QVERIFY(test::OpenMessages(&dlg).isEmpty());

        // The first entry after a clear starts at the very beginning.
        dlg.AppendRecord(QStringLiteral("fresh"));
        QVERIFY(QRegularExpression(QStringLiteral("^") + EntryPattern(QStringLiteral("fresh")) +
                                   QStringLiteral("$"))
                    .match(dlg.RecordsEdit()->LogicalText())
                    .hasMatch());
    }

    void saveWritesExactBytes() {
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        const QString path = dir.Path(QStringLiteral("records.txt"));

        // An empty pane gives an empty file.
        QVERIFY(dlg.SaveRecordsTo(path));
        QFile empty(path);
        QVERIFY(empty.open(QIODevice::ReadOnly));
        QCOMPARE(empty.readAll(), QByteArray());
        empty.close();

        dlg.AppendRecord(QStringLiteral("A\r\nB"));
        dlg.AppendRecord(QStringLiteral("回复 {\"token\":\"x\"} é"));
        QTextCursor c = dlg.RecordsEdit()->textCursor();
        c.movePosition(QTextCursor::End);
        // The note is typed after the last entry with no line break, so the file must end with it
        // exactly.
        c.insertText(QStringLiteral("note"));
        const QString logical = dlg.RecordsEdit()->LogicalText();
        QVERIFY(dlg.SaveRecordsTo(path));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The bytes must equal the UTF-8 encoding of LogicalText: no BOM, no extra line-end
        // translation, and the Chinese and accented characters kept.
        QCOMPARE(bytes, logical.toUtf8());
        QVERIFY(!bytes.startsWith("\xEF\xBB\xBF"));
        // "\r\r\n" would appear if the stored CRLFs went through text-mode newline conversion on
        // write.
        QVERIFY(!bytes.contains("\r\r\n"));
        QVERIFY(bytes.contains("A\r\nB\r\n\r\n"));
        QVERIFY(bytes.contains("回复 {\"token\":\"x\"} é"));
        QVERIFY(bytes.endsWith("\r\n\r\nnote"));
    }

    void saveToUnwritablePlaceSaysSoAndWritesNothing() {
        test::ScratchDir dir;
        CMorvaneAPIDemoDlg dlg;
        test::CloseMessages(&dlg);
        dlg.AppendRecord(QStringLiteral("x"));
        // The folders do not exist, so the file cannot be opened for writing.
        const QString path = dir.Path(QStringLiteral("no/such/folder/records.txt"));
        QVERIFY(!dlg.SaveRecordsTo(path));
        // A failed save must leave no file behind, not even an empty one.
        QVERIFY(!QFile::exists(path));
        const QStringList messages = test::OpenMessages(&dlg);
        // Exactly one message is opened, and it names the file.
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages.first().contains(QStringLiteral("records.txt")));
    }
};

// QTEST_MAIN creates the application object and runs the slots. The moc include is needed because
// this Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(RecordsTest)
#include "records_test.moc"
