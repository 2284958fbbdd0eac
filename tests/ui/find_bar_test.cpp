// The records' find bar: next, previous and wrapping, match case, typing as you search,
// the "n of m" status, highlight all on what the pane shows, and its keys.
#include <QCheckBox>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QShortcut>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include "ui/find_bar.h"
#include "ui/records_pane.h"

using namespace morvane;

namespace {

// The counts in the data rows come from these four entries: "beta" ignoring case is in "Beta",
// "beta" and "BETA", so 3 matches. "bet" adds "alphabet", so 4. "gamma" ignoring case is 2, and
// only 1 with case matched.
const QStringList kFixture = {
    QStringLiteral("alpha Beta gamma"),
    QStringLiteral("beta BETA"),
    QStringLiteral("Gamma delta"),
    QStringLiteral("alphabet"),
};

// A window holding the view, with a shortcut of its own on Esc and Enter as a dialog has,
// to show which keys the find bar keeps.
struct Window {
    // Owns the view and both shortcuts through Qt parenting, so they go when the Window does.
    QWidget window;
    RecordsView* view = nullptr;
    // Counts of the window's own Esc and Return shortcuts firing; the tests expect 0 while the
    // find bar keeps those keys.
    int escapes = 0;
    int enters = 0;
    // Whether the window became active; each test checks it first, because key clicks and focus
    // checks need an active window.
    bool active = false;

    // Entries are posted before the window is shown, so the pane already holds them when a test
    // starts searching.
    explicit Window(const QStringList& entries = kFixture) {
        view = new RecordsView(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(view);
        auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), &window);
        QObject::connect(esc, &QShortcut::activated, [this] { ++escapes; });
        auto* enter = new QShortcut(QKeySequence(Qt::Key_Return), &window);
        QObject::connect(enter, &QShortcut::activated, [this] { ++enters; });
        for (const QString& e : entries)
            view->Post(e);
        window.resize(640, 420);
        window.show();
        window.activateWindow();
        active = QTest::qWaitForWindowActive(&window);
    }
    FindBar* Bar() const { return view->findBar(); }
    // Looked up by object name; the result is null if the bar has no line edit named "findText".
    QLineEdit* Field() const { return Bar()->findChild<QLineEdit*>(QStringLiteral("findText")); }
    // Places a bare caret with no selection, so the next search starts from `position`, which must
    // lie within the document.
    void CaretTo(int position) const {
        QTextCursor c(view->pane()->document());
        c.setPosition(position);
        view->pane()->setTextCursor(c);
    }
    // With a selection this is where the current match begins; with none it is just the caret
    // position.
    int SelectionStart() const { return view->pane()->textCursor().selectionStart(); }
};

// Where `needle` starts in the pane, found without the document's find.
QList<int> MatchStarts(const RecordsView& view, const QString& needle, bool matchCase) {
    // Scans the pane's plain text with QString::indexOf, so the expected positions do not depend
    // on the find bar's own search.
    const QString text = view.pane()->toPlainText();
    QList<int> starts;
    const auto cs = matchCase ? Qt::CaseSensitive : Qt::CaseInsensitive;
    // Each scan resumes past the whole match, so matches never overlap: "aa" in "aaa" gives only
    // 0.
    for (qsizetype at = text.indexOf(needle, 0, cs); at >= 0;
         at = text.indexOf(needle, at + needle.size(), cs))
        starts << static_cast<int>(at);
    return starts;
}

}  // namespace

class FindBarTest : public QObject {
    Q_OBJECT
  private slots:
    // From the start of the pane, a run of next (N) and previous (P) steps; `expected`
    // are the 1-based numbers of the matches they select, wrapping at either end.
    void nextPreviousAndWrap_data() {
        QTest::addColumn<QString>("needle");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QList<int>>("expected");
        // Caret at 0, "beta" has 3 matches: N gives 1, 2, 3, and the fourth N wraps to 1.
        QTest::newRow("forward, wraps to the first")
            << QStringLiteral("beta") << false << QStringLiteral("NNNN") << QList<int>{1, 2, 3, 1};
        // From the very start there is nothing behind, so the first P wraps straight to the last
        // match, 3.
        QTest::newRow("backward from the start wraps to the last")
            << QStringLiteral("beta") << false << QStringLiteral("PPPP") << QList<int>{3, 2, 1, 3};
        // "gamma" ignoring case has 2 matches, so the steps go 1, 2, back to 1, then 2 again.
        QTest::newRow("back and forth")
            << QStringLiteral("gamma") << false << QStringLiteral("NNPN") << QList<int>{1, 2, 1, 2};
        // Only "BETA" fits with case matched, so every step, forward or back, lands on it and
        // shows "1 of 1".
        QTest::newRow("match case, one match")
            << QStringLiteral("BETA") << true << QStringLiteral("NNP") << QList<int>{1, 1, 1};
        // With case matched, "Gamma" in the third entry does not count; only the first entry's
        // "gamma" is found.
        QTest::newRow("match case, lower case")
            << QStringLiteral("gamma") << true << QStringLiteral("NN") << QList<int>{1, 1};
        // "a be" spans the end of "alpha" and the start of "Beta", so a match may cross a space
        // inside one entry.
        QTest::newRow("a word across an entry's parts")
            << QStringLiteral("a be") << false << QStringLiteral("N") << QList<int>{1};
    }
    void nextPreviousAndWrap() {
        QFETCH(QString, needle);
        QFETCH(bool, matchCase);
        QFETCH(QString, steps);
        QFETCH(QList<int>, expected);
        Window w;
        QVERIFY(w.active);
        // Expected positions are taken before the bar is opened, so they do not depend on anything
        // the bar changes.
        const QList<int> starts = MatchStarts(*w.view, needle, matchCase);
        QVERIFY(!starts.isEmpty());
        w.view->ShowFind();
        w.Bar()->SetMatchCase(matchCase);
        w.Bar()->SetText(needle);
        // Starting at 0 makes the first N select match 1 and the first P wrap to the last match.
        w.CaretTo(0);
        for (int i = 0; i < steps.size(); ++i) {
            const bool found = steps[i] == u'N' ? w.Bar()->FindNext() : w.Bar()->FindPrevious();
            QVERIFY(found);
            const int n = expected[i];
            // `expected` is 1-based, hence the index n - 1.
            QCOMPARE(w.SelectionStart(), starts[n - 1]);
            QCOMPARE(w.view->pane()->textCursor().selectedText().size(), needle.size());
            // The total in the status is the count from the independent scan, so a miscount by the
            // bar shows up here.
            QCOMPARE(w.Bar()->StatusText(), QStringLiteral("%1 of %2").arg(n).arg(starts.size()));
        }
    }

    void notFoundLeavesTheSelection() {
        Window w;
        QVERIFY(w.active);
        w.view->ShowFind();
        w.Bar()->SetText(QStringLiteral("gamma"));
        QVERIFY(w.Bar()->FindNext());
        const int at = w.SelectionStart();
        w.Bar()->SetText(QStringLiteral("zeta"));
        // Both directions must fail, and the earlier match must stay selected.
        QVERIFY(!w.Bar()->FindNext());
        QVERIFY(!w.Bar()->FindPrevious());
        QCOMPARE(w.Bar()->StatusText(), QStringLiteral("not found"));
        QCOMPARE(w.SelectionStart(), at);

        // Match case turns a match into none.
        w.Bar()->SetText(QStringLiteral("DELTA"));
        // "DELTA" ignoring case finds "delta"; turning match case on afterwards turns the same
        // text into no match.
        QVERIFY(w.Bar()->FindNext());
        w.Bar()->SetMatchCase(true);
        QVERIFY(!w.Bar()->FindNext());
        QCOMPARE(w.Bar()->StatusText(), QStringLiteral("not found"));
    }

    // Typing searches as it goes and keeps the match it has while the text still fits.
    void typingSearchesFromTheCurrentMatch() {
        Window w;
        QVERIFY(w.active);
        w.CaretTo(0);
        // Ctrl+F in the pane both shows the bar and gives its field the focus, so typing goes
        // straight into the search.
        QTest::keyClick(w.view->pane(), Qt::Key_F, Qt::ControlModifier);
        QVERIFY(w.Bar()->isVisible());
        QVERIFY(w.Field()->hasFocus());
        const QList<int> bet = MatchStarts(*w.view, QStringLiteral("bet"), false);
        QTest::keyClicks(w.Field(), QStringLiteral("bet"));
        // Caret at 0, the first of the 4 "bet" matches is selected as the letters are typed.
        QCOMPARE(w.SelectionStart(), bet[0]);
        QCOMPARE(w.Bar()->StatusText(), QStringLiteral("1 of 4"));  // "alphabet" too
        // "beta" still fits at the current match, so the selection stays put; "alphabet" drops
        // out, so the total falls from 4 to 3.
        QTest::keyClick(w.Field(), Qt::Key_A);
        QCOMPARE(w.SelectionStart(), bet[0]);
        QCOMPARE(w.Bar()->StatusText(), QStringLiteral("1 of 3"));
        // "betax" matches nothing; only the status is checked here.
        QTest::keyClick(w.Field(), Qt::Key_X);
        QCOMPARE(w.Bar()->StatusText(), QStringLiteral("not found"));
    }

    // Enter, Shift+Enter and F3 step through the matches, Esc closes the bar, and none of
    // them reaches the window's own shortcuts; F3 works in the pane too.
    void keys() {
        Window w;
        QVERIFY(w.active);
        w.CaretTo(0);
        w.view->pane()->setFocus();
        QTest::keyClick(w.view->pane(), Qt::Key_F, Qt::ControlModifier);
        QVERIFY(w.Field()->hasFocus());
        QTest::keyClicks(w.Field(), QStringLiteral("beta"));
        const QList<int> starts = MatchStarts(*w.view, QStringLiteral("beta"), false);
        QCOMPARE(w.SelectionStart(), starts[0]);

        // Unlike the data-driven test, `match` here is a 0-based index into `starts`.
        struct Step {
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
            int match;
        };
        // From match 0: Return goes to 1, keypad Enter to 2, Shift+Return back to 1, F3 to 2, then
        // Shift+F3 twice to 1 and 0.
        const Step steps[] = {
            {Qt::Key_Return, Qt::NoModifier, 1},    {Qt::Key_Enter, Qt::KeypadModifier, 2},
            {Qt::Key_Return, Qt::ShiftModifier, 1}, {Qt::Key_F3, Qt::NoModifier, 2},
            {Qt::Key_F3, Qt::ShiftModifier, 1},     {Qt::Key_F3, Qt::ShiftModifier, 0},
        };
        for (const Step& s : steps) {
            QTest::keyClick(w.Field(), s.key, s.modifiers);
            QCOMPARE(w.SelectionStart(), starts[s.match]);
        }
        // The window's Return shortcut never fired, so the bar consumed every Enter.
        QCOMPARE(w.enters, 0);

        // Esc in the field hides the bar without reaching the window's Esc shortcut, and the focus
        // returns to the pane.
        QTest::keyClick(w.Field(), Qt::Key_Escape);
        QVERIFY(!w.Bar()->isVisible());
        QCOMPARE(w.escapes, 0);
        QVERIFY(w.view->pane()->hasFocus());
        // The match stays selected; F3 in the pane goes on from it.
        QCOMPARE(w.SelectionStart(), starts[0]);
        // The selection left by the bar is where F3 in the pane goes on from: match 0 to 1, then
        // Shift+F3 back to 0.
        QTest::keyClick(w.view->pane(), Qt::Key_F3);
        QCOMPARE(w.SelectionStart(), starts[1]);
        QTest::keyClick(w.view->pane(), Qt::Key_F3, Qt::ShiftModifier);
        QCOMPARE(w.SelectionStart(), starts[0]);

        // Esc outside the bar is the window's again.
        QTest::keyClick(w.view->pane(), Qt::Key_Escape);
        QCOMPARE(w.escapes, 1);
    }

    // Ctrl+F with one line selected in the pane searches for it.
    void openTakesTheSelectedLine() {
        Window w;
        QVERIFY(w.active);
        QTextCursor c(w.view->pane()->document());
        // Case is matched so that only the exact entry is found; `first()` takes its start.
        const int at = MatchStarts(*w.view, QStringLiteral("Gamma delta"), true).first();
        c.setPosition(at);
        // Five characters past the start selects exactly "Gamma" on a single line.
        c.setPosition(at + 5, QTextCursor::KeepAnchor);
        w.view->pane()->setTextCursor(c);
        w.view->ShowFind();
        QCOMPARE(w.Bar()->Text(), QStringLiteral("Gamma"));
        // The field's text is also selected, so typing right away replaces it.
        QCOMPARE(w.Field()->selectedText(), QStringLiteral("Gamma"));
    }

    // Scrolled away from the caret, a search starts from what is on screen.
    void searchStartsOnScreenWhenTheCaretIsNot() {
        QStringList many;
        for (int i = 0; i < 300; ++i)
            many << QStringLiteral("report %1 needle").arg(i);
        Window w(many);
        QVERIFY(w.active);
        QScrollBar* bar = w.view->pane()->verticalScrollBar();
        // After posting, the caret sits at the end: `characterCount()` includes the closing
        // paragraph separator, so the last position is one less.
        QCOMPARE(w.view->pane()->textCursor().position(),
                 w.view->pane()->document()->characterCount() - 1);
        // Scrolling to the middle leaves the caret at the end well off screen.
        bar->setValue(bar->maximum() / 2);
        const auto [first, last] = w.view->pane()->VisibleBlocks();
        const QList<int> starts = MatchStarts(*w.view, QStringLiteral("needle"), false);
        int firstShown = -1;
        int lastShown = -1;
        // `firstShown` is the first match at or after the first visible block; `lastShown` is the
        // last match before the end of the last visible block.
        for (int i = 0; i < starts.size(); ++i) {
            if (starts[i] >= first.position() && firstShown < 0)
                firstShown = i;
            if (starts[i] < last.position() + last.length())
                lastShown = i;
        }
        // Matches must exist both above and below the screen, or starting from the screen would
        // look the same as starting from the top or wrapping.
        QVERIFY(firstShown > 0 && lastShown > firstShown && lastShown < starts.size() - 1);

        w.view->ShowFind();
        QTest::keyClicks(w.Field(), QStringLiteral("needle"));
        // The search begins at the first match on screen, not after the off-screen caret at the
        // end.
        QCOMPARE(w.SelectionStart(), starts[firstShown]);
        // The match is on screen now, so the next one follows it.
        QTest::keyClick(w.Field(), Qt::Key_F3);
        QCOMPARE(w.SelectionStart(), starts[firstShown + 1]);

        bar->setValue(bar->maximum() / 2);
        // Moving the caret to 0 may scroll the pane, so it is scrolled back to the middle
        // afterwards, leaving the caret off screen again.
        w.CaretTo(0);
        bar->setValue(bar->maximum() / 2);
        // Searching backward from the screen picks the last match that is shown.
        QTest::keyClick(w.Field(), Qt::Key_F3, Qt::ShiftModifier);
        QCOMPARE(w.SelectionStart(), starts[lastShown]);
    }

    // The search sees every change to the pane: entries that came after the last search,
    // the user's typing anywhere, a clear, and a no-break space matched by a space.
    void findFollowsChangesToThePane() {
        Window w;
        QVERIFY(w.active);
        w.view->ShowFind();
        w.Bar()->SetText(QStringLiteral("omega"));
        QVERIFY(!w.Bar()->FindNext());

        // Posted after the failed search; the next FindNext must still see it.
        w.view->Post(QStringLiteral("omega one"));
        QVERIFY(w.Bar()->FindNext());
        QList<int> starts = MatchStarts(*w.view, QStringLiteral("omega"), false);
        QCOMPARE(starts.size(), 1);
        QCOMPARE(w.SelectionStart(), starts[0]);

        // Typed near the start: everything after it moves on.
        QTextCursor typing(w.view->pane()->document());
        typing.setPosition(3);
        typing.insertText(QStringLiteral("OMEGA"));
        w.view->Post(QStringLiteral("omega two"));
        starts = MatchStarts(*w.view, QStringLiteral("omega"), false);
        // The typed "OMEGA", "omega one" and "omega two" make 3 matches, found in document order
        // from the top.
        QCOMPARE(starts.size(), 3);
        w.CaretTo(0);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(w.Bar()->FindNext());
            QCOMPARE(w.SelectionStart(), starts[i]);
            QCOMPARE(w.Bar()->StatusText(), QStringLiteral("%1 of 3").arg(i + 1));
        }

        w.view->Clear();
        // The entry uses a no-break space, while the search text below uses an ordinary space.
        w.view->Post(QStringLiteral("x omega\u00a0tail"));
        w.Bar()->SetText(QStringLiteral("omega tail"));
        QVERIFY(w.Bar()->FindPrevious());
        // The selection keeps the pane's no-break space, which shows the plain space in the search
        // matched it.
        QCOMPARE(w.view->pane()->textCursor().selectedText(), QStringLiteral("omega\u00a0tail"));
        QCOMPARE(w.Bar()->StatusText(), QStringLiteral("1 of 1"));
    }

    void highlightAll_data() {
        QTest::addColumn<QString>("needle");
        QTest::addColumn<bool>("matchCase");
        QTest::addColumn<bool>("highlight");
        QTest::addColumn<int>("count");
        QTest::newRow("case-insensitive") << QStringLiteral("beta") << false << true << 3;
        QTest::newRow("match case") << QStringLiteral("beta") << true << true << 1;
        // "a", ignoring case, occurs 5 + 2 + 3 + 2 = 12 times in the four entries, several times
        // in some lines.
        QTest::newRow("several in one line") << QStringLiteral("a") << false << true << 12;
        // With highlight all off, none are shown even though "beta" has 3 matches.
        QTest::newRow("off") << QStringLiteral("beta") << false << false << 0;
        QTest::newRow("nothing to find") << QStringLiteral("zeta") << false << true << 0;
    }
    void highlightAll() {
        QFETCH(QString, needle);
        QFETCH(bool, matchCase);
        QFETCH(bool, highlight);
        QFETCH(int, count);
        Window w;
        QVERIFY(w.active);
        // The count is checked against the scan only when highlighting, since the "off" row
        // expects 0 against 3 real matches.
        if (highlight)
            QCOMPARE(MatchStarts(*w.view, needle, matchCase).size(), count);
        w.view->ShowFind();
        w.Bar()->SetMatchCase(matchCase);
        w.Bar()->SetHighlightAll(highlight);
        w.Bar()->SetText(needle);
        // Called explicitly so that the counts read next reflect the current text and settings.
        w.Bar()->UpdateHighlights();
        QCOMPARE(w.Bar()->HighlightCount(), count);
        // The highlights must be the pane's only extra selections, one per match.
        QCOMPARE(w.view->pane()->extraSelections().size(), count);
        // Each highlighted span must equal the needle under the same case rule.
        for (const QTextEdit::ExtraSelection& s : w.view->pane()->extraSelections())
            QCOMPARE(s.cursor.selectedText().compare(
                         needle, matchCase ? Qt::CaseSensitive : Qt::CaseInsensitive),
                     0);
        // Closing the bar takes them away.
        w.Bar()->Close();
        QCOMPARE(w.view->pane()->extraSelections().size(), 0);
    }

    // Over many entries only the lines on screen are highlighted, and the highlights
    // follow the scrolling.
    void highlightsCoverWhatIsOnScreen() {
        QStringList many;
        for (int i = 0; i < 5000; ++i)
            many << QStringLiteral("report %1 needle").arg(i);
        Window w(many);
        QVERIFY(w.active);
        // Nothing may still be pending before the search, so every entry is in the pane.
        QVERIFY(!w.view->Pending());
        w.view->ShowFind();
        w.Bar()->SetHighlightAll(true);
        w.Bar()->SetText(QStringLiteral("needle"));

        // Checked at the top and again at the bottom, so the highlights must follow the scroll.
        for (const bool atEnd : {false, true}) {
            QScrollBar* bar = w.view->pane()->verticalScrollBar();
            bar->setValue(atEnd ? bar->maximum() : 0);
            const auto [first, last] = w.view->pane()->VisibleBlocks();
            int expected = 0;
            // Counts the visible blocks holding "needle"; the loop stops after the last visible
            // one.
            for (QTextBlock b = first; b.isValid(); b = b.next()) {
                expected += b.text().contains(QStringLiteral("needle")) ? 1 : 0;
                if (b == last)
                    break;
            }
            // Some lines, but far fewer than the 5000 entries, so highlighting everything would
            // fail here.
            QVERIFY(expected > 0 && expected < 100);
            // QTRY waits, since the highlights may update after the scroll rather than at once.
            QTRY_COMPARE(w.Bar()->HighlightCount(), expected);
            const QList<QTextEdit::ExtraSelection> shown = w.view->pane()->extraSelections();
            QCOMPARE(shown.size(), expected);
            for (const QTextEdit::ExtraSelection& s : shown) {
                QVERIFY(s.cursor.block().blockNumber() >= first.blockNumber());
                QVERIFY(s.cursor.block().blockNumber() <= last.blockNumber());
            }
            // The bottom entry, "report 4999", is among the highlights only when scrolled to the
            // end.
            QCOMPARE(w.view->pane()->extraSelections().last().cursor.block().text().contains(
                         QStringLiteral("report 4999")),
                     atEnd);
        }
    }
};

// QTEST_MAIN creates a full application, which these widget and window tests need.
QTEST_MAIN(FindBarTest)
#include "find_bar_test.moc"
