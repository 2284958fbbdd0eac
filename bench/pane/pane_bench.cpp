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
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longestGapMs = std::max(longestGapMs, sinceTick.restart()); });

    QElapsedTimer total;
    total.start();
    sinceTick.start();
    ticker.start(5);
    std::thread worker([&dlg, entries] {
        for (int i = 0; i < entries; ++i) {
            dlg.AppendRecord(
                QStringLiteral("192.168.1.20>>{\"type\":\"event\",\"seq\":%1,\"note\":\"burst\"}")
                    .arg(i));
        }
    });
    const qint64 queued = [&] {
        worker.join();
        return total.elapsed();
    }();
    while (dlg.RecordsPending()) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    const qint64 landed = total.elapsed();
    ticker.stop();

    const int blocks = dlg.RecordsEdit()->document()->blockCount();
    std::printf("entries appended:            %d\n", entries);
    std::printf("document blocks:             %d\n", blocks);
    std::printf("worker queued all in:        %lld ms\n", static_cast<long long>(queued));
    std::printf("all entries in the pane in:  %lld ms (%.0f entries/s)\n",
                static_cast<long long>(landed), entries * 1000.0 / std::max<qint64>(landed, 1));
    std::printf("longest event-loop gap:      %lld ms\n", static_cast<long long>(longestGapMs));
    std::printf("peak RSS before / after:     %ld / %ld KiB\n", rssBefore, PeakRssKiB());
    return 0;
}
