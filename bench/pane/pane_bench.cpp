// The records view under a long day's load, offscreen: 100,000 entries posted from a
// worker thread, then finds over them.
//
// Appending: how long the entries took to land, the longest gap between two turns of the
// UI thread's event loop meanwhile, and the peak memory; once with the view following the
// end and once scrolled up (the marker shows, nothing moves).
// Finding over them: the find bar's next and previous (the search and the "n of m" count),
// a text that is not there, match case, after more entries came, and highlight all on
// screen.
//
//   QT_QPA_PLATFORM=offscreen ./pane_bench [entries]
#include <sys/resource.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "ui/find_bar.h"
#include "ui/records_pane.h"

using namespace morvane;

namespace {

long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

QString Report(int i) {
    return QStringLiteral(
               "192.168.1.20>>{\"type\":\"event\",\"seq\":%1,\"ext\":\"%2\",\"note\":\"burst\"}")
        .arg(i)
        .arg(8000 + i % 300);
}

// Posts `entries` reports from a worker while the UI thread runs its event loop; prints
// the figures under `title`.
void AppendRun(QApplication& app, RecordsView& view, int entries, int firstSeq, const char* title) {
    const long rssBefore = PeakRssKiB();
    // A timer that should fire every 5 ms: the gaps between its ticks show how long the
    // event loop was held.
    QElapsedTimer sinceTick;
    qint64 longestGapMs = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longestGapMs = std::max(longestGapMs, sinceTick.restart()); });
    QElapsedTimer total;
    total.start();
    sinceTick.start();
    ticker.start(5);
    std::atomic<bool> queuedAll{false};
    std::thread worker([&view, &queuedAll, entries, firstSeq] {
        for (int i = 0; i < entries; ++i)
            view.Post(Report(firstSeq + i));
        queuedAll = true;
    });
    qint64 queuedBy = -1;
    while (!queuedAll || view.Pending()) {
        if (queuedAll && queuedBy < 0)
            queuedBy = total.elapsed();
        app.processEvents(QEventLoop::AllEvents, 5);
    }
    worker.join();
    const qint64 landed = total.elapsed();
    ticker.stop();
    app.processEvents();

    std::printf("%s\n", title);
    std::printf("  entries posted:              %d (document blocks now %d)\n", entries,
                view.pane()->document()->blockCount());
    std::printf("  worker posted all by:        %lld ms\n", static_cast<long long>(queuedBy));
    std::printf("  all entries in the pane in:  %lld ms (%.0f entries/s)\n",
                static_cast<long long>(landed), entries * 1000.0 / std::max<qint64>(landed, 1));
    std::printf("  longest event-loop gap:      %lld ms\n", static_cast<long long>(longestGapMs));
    std::printf(
        "  following / marker shown:    %s / %s\n", view.FollowingEnd() ? "yes" : "no",
        view.findChild<QWidget*>(QStringLiteral("newEntriesMarker"))->isVisible() ? "yes" : "no");
    std::printf("  peak RSS before / after:     %ld / %ld KiB\n", rssBefore, PeakRssKiB());
}

// Runs `step` `times` times and prints the slowest and the mean, with the status it left.
void FindFigure(const char* what, FindBar& bar, int times, const std::function<bool()>& step) {
    qint64 slowestUs = 0;
    qint64 totalUs = 0;
    bool found = false;
    for (int i = 0; i < times; ++i) {
        QElapsedTimer t;
        t.start();
        found = step();
        const qint64 us = t.nsecsElapsed() / 1000;
        slowestUs = std::max(slowestUs, us);
        totalUs += us;
    }
    std::printf("  %-42s mean %7.1f ms, slowest %7.1f ms  [%s, \"%s\"]\n", what,
                totalUs / 1000.0 / times, slowestUs / 1000.0, found ? "found" : "not found",
                qPrintable(bar.StatusText()));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;

    RecordsView view;
    view.resize(900, 600);
    view.show();
    app.processEvents();

    AppendRun(app, view, entries, 0, "Appending, the view following the end:");

    FindBar& bar = *view.findBar();
    QScrollBar* vbar = view.pane()->verticalScrollBar();
    const auto toStart = [&view] {
        view.pane()->setTextCursor(QTextCursor(view.pane()->document()));
    };
    std::printf("Finding over %d entries (%d characters):\n", entries,
                view.pane()->document()->characterCount());
    view.ShowFind();
    app.processEvents();
    bar.SetText(QStringLiteral("\"seq\":%1,").arg(entries - 1));
    FindFigure("first find (takes a copy of the text)", bar, 1, [&] {
        toStart();
        return bar.FindNext();
    });
    FindFigure("next, the last entry from the start", bar, 5, [&] {
        toStart();
        return bar.FindNext();
    });
    FindFigure("previous, the same from the start (wraps)", bar, 5, [&] {
        toStart();
        return bar.FindPrevious();
    });
    bar.SetText(QStringLiteral("ext\":\"8123"));
    FindFigure("next, one entry in 300, step by step", bar, 20, [&] { return bar.FindNext(); });
    bar.SetText(QStringLiteral("burst"));
    FindFigure("next, every entry, step by step", bar, 20, [&] { return bar.FindNext(); });
    bar.SetMatchCase(true);
    bar.SetText(QStringLiteral("BURST"));
    FindFigure("next, match case, not there", bar, 5, [&] { return bar.FindNext(); });
    bar.SetMatchCase(false);
    bar.SetText(QStringLiteral("no such text"));
    FindFigure("next, not there", bar, 5, [&] { return bar.FindNext(); });
    for (int i = 0; i < 1000; ++i)
        view.Post(Report(entries + i));
    while (view.Pending())
        app.processEvents(QEventLoop::AllEvents, 5);
    bar.SetText(QStringLiteral("\"seq\":%1,").arg(entries + 999));
    FindFigure("next, after 1,000 new entries", bar, 1, [&] { return bar.FindNext(); });

    bar.SetHighlightAll(true);
    bar.SetText(QStringLiteral("e"));
    for (const int at : {0, vbar->maximum() / 2, vbar->maximum()}) {
        vbar->setValue(at);
        FindFigure("highlight all \"e\" on screen", bar, 10, [&] {
            bar.UpdateHighlights();
            return bar.HighlightCount() > 0;
        });
        std::printf("    (%d highlights at scroll position %d)\n", bar.HighlightCount(), at);
    }
    bar.Close();

    // Scrolled up to the middle: the same load again, and nothing may move.
    vbar->setValue(vbar->maximum() / 2);
    const int scrolledTo = vbar->value();
    AppendRun(app, view, entries, entries + 1000, "Appending, the view scrolled up:");
    std::printf("  scroll position kept:        %s (%d -> %d)\n",
                vbar->value() == scrolledTo ? "yes" : "NO", scrolledTo, vbar->value());
    return 0;
}
