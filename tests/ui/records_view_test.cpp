// The records view on its own (no window): entry layout, where entries go, posting from
// many threads, following the end only while the view is there, the new-entries marker,
// and what counts as unsaved.
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolButton>
#include <thread>
#include <vector>

#include "test_support.h"
#include "ui/records_pane.h"

using namespace morvane;

namespace {

// The pattern of one entry holding `text` (text already regex-escaped).
QString EntryPattern(const QString& escapedText) {
    return QStringLiteral(R"(\d{4,}/\d\d/\d\d \d\d:\d\d:\d\d\r\n  )") + escapedText +
           QStringLiteral("\r\n\r\n");
}

bool WaitForEntries(const RecordsView& view, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (view.Pending() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // The last batch's layout and scroll settle on the same turn; one more for paints.
    QCoreApplication::processEvents();
    return !view.Pending();
}

// A view on screen, small enough that a few dozen entries scroll.
struct ShownView {
    RecordsView view;
    bool exposed = false;
    ShownView() {
        view.resize(420, 260);
        view.show();
        exposed = QTest::qWaitForWindowExposed(&view);
    }
    QScrollBar* Bar() const { return view.pane()->verticalScrollBar(); }
    QToolButton* Marker() const {
        return view.findChild<QToolButton*>(QStringLiteral("newEntriesMarker"));
    }
    int EndPosition() const { return view.pane()->document()->characterCount() - 1; }
    void PostMany(int count, const QString& prefix = QStringLiteral("entry")) {
        for (int i = 0; i < count; ++i)
            view.Post(QStringLiteral("%1 %2").arg(prefix).arg(i));
    }
};

}  // namespace

class RecordsViewTest : public QObject {
    Q_OBJECT
  private slots:
    void entryLayout_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty text keeps the indent") << QString();
        QTest::newRow("one line") << QStringLiteral("Port monitoring stopped.");
        QTest::newRow("several lines, only the first indented")
            << QStringLiteral("POST /api/v2.0.0/login HTTP/1.1\r\nHost: x\r\n\r\n{}");
        QTest::newRow("chinese") << QStringLiteral("颁发者 ：测试");
    }
    void entryLayout() {
        QFETCH(QString, text);
        RecordsView view;
        view.Post(text);
        const QString pane = view.LogicalText();
        const QRegularExpression re(QStringLiteral("^") +
                                    EntryPattern(QRegularExpression::escape(text)) +
                                    QStringLiteral("$"));
        QVERIFY2(re.match(pane).hasMatch(), qPrintable(pane));
    }

    // Wherever the caret is, whatever is selected, an entry goes after all the text and
    // nothing already there changes; at the bottom the caret ends at the end.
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
        RecordsView view;
        view.Post(QStringLiteral("first"));
        RecordsPane* pane = view.pane();
        // The user types something of their own at the end.
        QTextCursor typing = pane->textCursor();
        typing.movePosition(QTextCursor::End);
        typing.insertText(QStringLiteral("typed by hand"));
        const QString before = view.LogicalText();

        QTextCursor c = pane->textCursor();
        c.setPosition(anchor);
        c.setPosition(position, QTextCursor::KeepAnchor);
        pane->setTextCursor(c);
        QVERIFY(view.FollowingEnd());
        view.Post(QStringLiteral("second"));

        const QString after = view.LogicalText();
        QVERIFY(after.startsWith(before));
        QVERIFY(QRegularExpression(QStringLiteral("^") + EntryPattern(QStringLiteral("second")) +
                                   QStringLiteral("$"))
                    .match(after.mid(before.size()))
                    .hasMatch());
        QCOMPARE(pane->textCursor().position(), pane->document()->characterCount() - 1);
    }

    void undoTakesTheLastEntryOut() {
        RecordsView view;
        view.Post(QStringLiteral("one"));
        const QString withOne = view.LogicalText();
        view.Post(QStringLiteral("two\r\nlines"));
        view.pane()->undo();
        QCOMPARE(view.LogicalText(), withOne);
    }

    // Workers post at the same time: every entry arrives once, whole, and each thread's
    // entries keep their order.
    void postsFromManyThreads() {
        RecordsView view;
        constexpr int kThreads = 4;
        constexpr int kPerThread = 500;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&view, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    view.Post(
                        QStringLiteral("thread %1 entry %2\r\nsecond line %1/%2").arg(t).arg(i));
                }
            });
        }
        for (auto& th : threads)
            th.join();
        QVERIFY(WaitForEntries(view));

        const QString pane = view.LogicalText();
        const QString problem = test::ThreadEntriesProblem(pane, kThreads, kPerThread);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // An entry posted on the UI thread while workers' entries still wait goes in after
    // them; a burst goes in batch by batch, none larger than the batch size.
    void uiThreadEntryWaitsBehindQueuedOnes() {
        RecordsView view;
        QSignalSpy added(&view, &RecordsView::EntriesAdded);
        std::thread worker([&view] {
            for (int i = 0; i < 3000; ++i)
                view.Post(QStringLiteral("worker %1").arg(i));
        });
        worker.join();
        QVERIFY(view.Pending());
        view.Post(QStringLiteral("from the window"));
        QVERIFY(WaitForEntries(view));
        const QString pane = view.LogicalText();
        QVERIFY(pane.indexOf(QStringLiteral("  worker 2999\r\n")) <
                pane.indexOf(QStringLiteral("  from the window\r\n")));
        QVERIFY(pane.endsWith(QStringLiteral("  from the window\r\n\r\n")));
        QVERIFY(added.size() > 10);
        int total = 0;
        for (const QList<QVariant>& batch : added) {
            QVERIFY(batch.at(0).toInt() <= 256);
            total += batch.at(0).toInt();
        }
        QCOMPARE(total, 3001);
    }

    void followsNewEntriesAtTheBottom() {
        ShownView v;
        QVERIFY(v.exposed);
        v.PostMany(200);
        QVERIFY(WaitForEntries(v.view));
        QVERIFY(v.Bar()->maximum() > 0);
        QVERIFY(v.view.FollowingEnd());
        QCOMPARE(v.Bar()->value(), v.Bar()->maximum());
        QCOMPARE(v.view.pane()->textCursor().position(), v.EndPosition());
        QVERIFY(!v.Marker()->isVisible());

        // Entries from a worker follow the same way.
        std::thread worker([&v] { v.PostMany(100, QStringLiteral("worker")); });
        worker.join();
        QVERIFY(WaitForEntries(v.view));
        QCOMPARE(v.Bar()->value(), v.Bar()->maximum());
        QVERIFY(v.view.pane()->toPlainText().endsWith(QStringLiteral("worker 99\n\n")));
        QVERIFY(!v.Marker()->isVisible());
    }

    // Scrolled up, new entries move nothing on screen: the same lines stay at the top,
    // the caret and a selection stay where they were, and the marker shows.
    void scrolledUpStaysWhereTheUserIs_data() {
        QTest::addColumn<bool>("fromWorker");
        QTest::addColumn<bool>("withSelection");
        QTest::newRow("UI thread, caret at the end") << false << false;
        QTest::newRow("worker, caret at the end") << true << false;
        QTest::newRow("UI thread, a selection above") << false << true;
        QTest::newRow("worker, a selection above") << true << true;
    }
    void scrolledUpStaysWhereTheUserIs() {
        QFETCH(bool, fromWorker);
        QFETCH(bool, withSelection);
        ShownView v;
        QVERIFY(v.exposed);
        v.PostMany(200);
        QVERIFY(WaitForEntries(v.view));
        QSignalSpy following(&v.view, &RecordsView::FollowingChanged);

        RecordsPane* pane = v.view.pane();
        QTextCursor selection(pane->document()->findBlockByNumber(40));
        if (withSelection) {
            selection.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            pane->setTextCursor(selection);
        }
        const int scrolledTo = v.Bar()->maximum() / 3;
        v.Bar()->setValue(scrolledTo);
        QVERIFY(!v.view.FollowingEnd());
        QCOMPARE(following.size(), 1);
        QCOMPARE(following.at(0).at(0).toBool(), false);
        QVERIFY(!v.Marker()->isVisible());
        const QString topLine = pane->cursorForPosition(QPoint(2, 2)).block().text();
        const int caretBefore = pane->textCursor().position();
        const int maxBefore = v.Bar()->maximum();

        if (fromWorker) {
            std::thread worker([&v] { v.PostMany(300, QStringLiteral("late")); });
            worker.join();
        } else {
            v.PostMany(300, QStringLiteral("late"));
        }
        QVERIFY(WaitForEntries(v.view));

        QVERIFY(v.Bar()->maximum() > maxBefore);
        QCOMPARE(v.Bar()->value(), scrolledTo);
        QCOMPARE(pane->cursorForPosition(QPoint(2, 2)).block().text(), topLine);
        QVERIFY(!v.view.FollowingEnd());
        QVERIFY(v.Marker()->isVisible());
        if (withSelection) {
            QCOMPARE(pane->textCursor().selectionStart(), selection.selectionStart());
            QCOMPARE(pane->textCursor().selectionEnd(), selection.selectionEnd());
        } else {
            // The caret was at the end and stays at the end, which has moved on.
            QVERIFY(pane->textCursor().position() > caretBefore);
            QCOMPARE(pane->textCursor().position(), v.EndPosition());
        }
        QCOMPARE(following.size(), 1);
        QVERIFY(pane->toPlainText().endsWith(QStringLiteral("late 299\n\n")));
    }

    // The marker's click goes to the end and follows again; so does scrolling down to the
    // end by hand.
    void markerAndScrollingBackResumeFollowing_data() {
        QTest::addColumn<bool>("click");
        QTest::newRow("click the marker") << true;
        QTest::newRow("scroll to the end") << false;
    }
    void markerAndScrollingBackResumeFollowing() {
        QFETCH(bool, click);
        ShownView v;
        QVERIFY(v.exposed);
        v.PostMany(200);
        QVERIFY(WaitForEntries(v.view));
        QTextCursor top(v.view.pane()->document());
        v.view.pane()->setTextCursor(top);
        v.Bar()->setValue(0);
        v.PostMany(10, QStringLiteral("while away"));
        QVERIFY(v.Marker()->isVisible());
        QCOMPARE(v.Bar()->value(), 0);

        QSignalSpy following(&v.view, &RecordsView::FollowingChanged);
        if (click) {
            QTest::mouseClick(v.Marker(), Qt::LeftButton);
            QCOMPARE(v.view.pane()->textCursor().position(), v.EndPosition());
        } else {
            v.Bar()->setValue(v.Bar()->maximum());
        }
        QCOMPARE(v.Bar()->value(), v.Bar()->maximum());
        QVERIFY(v.view.FollowingEnd());
        QVERIFY(!v.Marker()->isVisible());
        QCOMPARE(following.size(), 1);
        QCOMPARE(following.at(0).at(0).toBool(), true);

        v.PostMany(50, QStringLiteral("back"));
        QVERIFY(WaitForEntries(v.view));
        QCOMPARE(v.Bar()->value(), v.Bar()->maximum());
        QVERIFY(!v.Marker()->isVisible());
    }

    // Unsaved: anything added (entries, typing, entries still queued) since the last save
    // or clear.
    void unsavedEntries() {
        RecordsView view;
        QVERIFY(!view.HasUnsavedEntries());
        view.Post(QStringLiteral("one"));
        QVERIFY(view.HasUnsavedEntries());
        view.MarkSaved();
        QVERIFY(!view.HasUnsavedEntries());

        QTextCursor typing(view.pane()->document());
        typing.movePosition(QTextCursor::End);
        typing.insertText(QStringLiteral("note"));
        QVERIFY(view.HasUnsavedEntries());
        view.Clear();
        QVERIFY(!view.HasUnsavedEntries());
        QCOMPARE(view.LogicalText(), QString());

        std::thread worker([&view] { view.Post(QStringLiteral("from a worker")); });
        worker.join();
        QVERIFY(view.Pending());
        QVERIFY(view.HasUnsavedEntries());
        QVERIFY(WaitForEntries(view));
        QVERIFY(view.HasUnsavedEntries());
        view.MarkSaved();
        QVERIFY(!view.HasUnsavedEntries());
    }

    // After Clear the first entry starts at the very beginning, and the view follows.
    void clearStartsAfresh() {
        ShownView v;
        QVERIFY(v.exposed);
        v.PostMany(200);
        QVERIFY(WaitForEntries(v.view));
        v.Bar()->setValue(0);
        v.PostMany(5);
        QVERIFY(v.Marker()->isVisible());
        v.view.Clear();
        QVERIFY(v.view.FollowingEnd());
        QVERIFY(!v.Marker()->isVisible());
        v.view.Post(QStringLiteral("fresh"));
        QVERIFY(QRegularExpression(QStringLiteral("^") + EntryPattern(QStringLiteral("fresh")) +
                                   QStringLiteral("$"))
                    .match(v.view.LogicalText())
                    .hasMatch());
    }
};

QTEST_MAIN(RecordsViewTest)
#include "records_view_test.moc"
