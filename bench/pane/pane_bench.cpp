// Appends 100,000 entries to the records pane from a worker thread, offscreen, and
// prints how long they took to land, the longest gap between two event-loop turns of
// the UI thread meanwhile, and the peak memory of the process.
//
//   QT_QPA_PLATFORM=offscreen ./pane_bench [entries]
#include <sys/resource.h>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ui/morvaneapidemodlg.h"

using namespace morvane;

namespace {
long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;

    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    CMorvaneAPIDemoDlg dlg;
    dlg.show();
    QApplication::processEvents();
    const long rssBefore = PeakRssKiB();

    // A timer that should fire every 5 ms: the gaps between its ticks show how long the
    // event loop was held.
    QElapsedTimer sinceTick;
    qint64 longestGapMs = 0;
    qint64 gapAtMs = 0;
    QElapsedTimer total;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 gap = sinceTick.restart();
        if (gap > longestGapMs) {
            longestGapMs = gap;
            gapAtMs = total.elapsed();
        }
    });

    total.start();
    sinceTick.start();
    ticker.start(5);
    std::atomic<bool> queuedAll{false};
    qint64 queued = 0;
    std::thread worker([&dlg, &queuedAll, entries] {
        for (int i = 0; i < entries; ++i) {
            dlg.AppendRecord(
                QStringLiteral("192.168.1.20>>{\"type\":\"event\",\"seq\":%1,\"note\":\"burst\"}")
                    .arg(i));
        }
        queuedAll = true;
    });
    // The UI thread keeps running its event loop while the worker queues.
    while (!queuedAll || dlg.RecordsPending()) {
        if (queuedAll && queued == 0)
            queued = total.elapsed();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    worker.join();
    const qint64 landed = total.elapsed();
    ticker.stop();

    const int blocks = dlg.RecordsEdit()->document()->blockCount();
    std::printf("entries appended:            %d\n", entries);
    std::printf("document blocks:             %d\n", blocks);
    std::printf("worker queued all by:        %lld ms\n", static_cast<long long>(queued));
    std::printf("all entries in the pane in:  %lld ms (%.0f entries/s)\n",
                static_cast<long long>(landed), entries * 1000.0 / std::max<qint64>(landed, 1));
    std::printf("longest event-loop gap:      %lld ms (ending %lld ms after the start)\n",
                static_cast<long long>(longestGapMs), static_cast<long long>(gapAtMs));
    std::printf("peak RSS before / after:     %ld / %ld KiB\n", rssBefore, PeakRssKiB());
    return 0;
}
