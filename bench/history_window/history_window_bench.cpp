// The window's History over a large database, offscreen: the panel opens the database that
// history_window_make made, then for searches in bodies and filters it times the first
// screen (the criteria given until the newest rows are painted) and the count, scrolls the
// table (a painted step, and how long until the rows in view are read), and reads an item.
// Throughout, a timer ticking every millisecond on the window's thread measures the longest
// the window did not answer; the resident memory is read with the History open.
//
//   QT_QPA_PLATFORM=offscreen history_window_bench folder
//
// The goals at 10,000,000 items: at most 150 MB resident, a search's first screen within
// 100 ms, a filter's within 50 ms, a painted scroll step within 5 ms; the window never waits
// on the database.
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/history_store/bench_items.h"
#include "ui/history_store_model.h"
#include "ui/inspector.h"

using namespace morvane;

namespace {

long RssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

double LoadAverage() {
    std::ifstream load("/proc/loadavg");
    double one = 0;
    load >> one;
    return one;
}

// Ticks every millisecond on the window's thread: the longest gap between two ticks is the
// longest the thread was busy (or waiting) since Reset.
class Heartbeat {
  public:
    Heartbeat() {
        m_clock.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
        m_timer.start();
    }
    void Reset() {
        m_last = m_clock.nsecsElapsed();
        m_longest = 0;
    }
    double LongestMs() {
        Tick();
        return static_cast<double>(m_longest) / 1e6;
    }

  private:
    void Tick() {
        const qint64 now = m_clock.nsecsElapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

double Ms(const QElapsedTimer& t) {
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// Runs the event loop until `done` or `ms` have passed; whether it was done.
bool WaitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Max(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Whether every row in the table's view is read.
bool ViewRead(const QTableView& table, const HistoryStoreModel& model) {
    const int top = table.rowAt(0);
    int bottom = table.rowAt(table.viewport()->height() - 1);
    if (bottom < 0)
        bottom = model.rowCount() - 1;
    for (int row = std::max(top, 0); row <= bottom; ++row) {
        if (!model.RowAt(row))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: history_window_bench folder\n");
        return 2;
    }
    const std::filesystem::path path = std::filesystem::path(argv[1]) / "history.sqlite";
    std::int64_t items = 0;
    std::string rareId;
    try {
        items = history::Reader(path).MaxId();
        const HistoryItem middle = bench::MakeItem(
            static_cast<std::uint64_t>(items / 2 - (items / 2) % 4), 0);
        const std::string& raw = std::get<ReportItem>(middle).raw;
        rareId = raw.substr(raw.find("\"callid\":\"") + 10, 16);
    } catch (const history::HistoryError& e) {
        std::fprintf(stderr, "history_window_bench: %s\n", e.what());
        return 1;
    }
    std::printf("history_window_bench: %lld items in %s (%.0f MB); load %.1f\n",
                static_cast<long long>(items), path.c_str(),
                static_cast<double>(history::DatabaseBytes(path)) / 1e6, LoadAverage());
    const long rssStart = RssKiB();

    Heartbeat heartbeat;
    InspectorPanel panel;
    panel.resize(1200, 800);
    panel.show();
    QApplication::processEvents();
    QTableView& table = *panel.Table();

    // Opening: until the newest rows are painted, and until all are counted.
    heartbeat.Reset();
    QElapsedTimer t;
    t.start();
    QString error;
    if (!panel.UseDatabase(path, &error)) {
        std::fprintf(stderr, "history_window_bench: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    // What opening does on the window's thread (the writer's and the reader's connections).
    const double opened = Ms(t);
    HistoryStoreModel& model = *panel.StoredHistory();
    int reloads = 0;
    QObject::connect(&model, &HistoryStoreModel::Reloaded, [&reloads] { ++reloads; });
    if (!WaitFor([&] { return reloads > 0; }, 60000)) {
        std::fprintf(stderr, "history_window_bench: no first screen\n");
        return 1;
    }
    table.viewport()->repaint();
    const double openFirst = Ms(t);
    WaitFor([&] { return model.CountKnown(); }, 300000);
    const double openCounted = Ms(t);
    WaitFor([&] { return !model.Busy(); }, 60000);
    std::printf("open: the database opened in %.1f ms, first screen %.1f ms, counted %.0f ms (%d "
                "rows), longest wait %.1f ms; load %.1f\n",
                opened, openFirst, openCounted, model.rowCount(), heartbeat.LongestMs(),
                LoadAverage());
    std::printf("resident memory with the History open: %.1f MB (%.1f MB before the window)\n",
                static_cast<double>(RssKiB()) / 1024, static_cast<double>(rssStart) / 1024);

    struct Query {
        const char* what;
        history::Criteria criteria;
    };
    std::vector<Query> queries;
    const auto add = [&queries](const char* what, auto set) {
        history::Criteria c;
        set(c);
        queries.push_back({what, c});
    };
    add("search: a word in one report in 8 (trunk3)", [](history::Criteria& c) { c.text = "trunk3"; });
    add("search: a word in every item (callid)", [](history::Criteria& c) { c.text = "callid"; });
    add("search: two words (Voicemail trunk3)",
        [](history::Criteria& c) { c.text = "voicemail trunk3"; });
    add("search: a prefix (Queue*)", [](history::Criteria& c) { c.text = "queue*"; });
    add("search: one call id", [&rareId](history::Criteria& c) { c.text = rareId; });
    add("search: a word in no item", [](history::Criteria& c) { c.text = "zebra"; });
    add("filter: event type (Voicemail)", [](history::Criteria& c) { c.eventType = "Voicemail"; });
    add("filter: sender + success", [](history::Criteria& c) {
        c.sender = "192.0.2.11";
        c.status = history::StatusClass::Success;
    });
    add("filter: sender + client error (rare)", [](history::Criteria& c) {
        c.sender = "192.0.2.11";
        c.status = history::StatusClass::ClientError;
    });
    add("filter: event type + search", [](history::Criteria& c) {
        c.eventType = "Voicemail";
        c.text = "trunk3";
    });
    add("everything", [](history::Criteria&) {});

    // The rows counted set in the table (the window's thread: the views follow).
    QElapsedTimer insertClock;
    double insertMs = 0;
    QObject::connect(&model, &QAbstractItemModel::modelAboutToBeReset,
                     [&insertClock] { insertClock.start(); });
    QObject::connect(&model, &HistoryStoreModel::Counted, [&](bool anew) {
        if (anew)
            insertMs = Ms(insertClock);
    });
    std::printf("criteria: first screen painted / all counted (rows) / longest wait of the window "
                "/ the counted rows set in the table\n");
    for (const Query& q : queries) {
        heartbeat.Reset();
        insertMs = 0;
        const int before = reloads;
        t.restart();
        model.SetCriteria(q.criteria);
        if (!WaitFor([&] { return reloads > before; }, 60000)) {
            std::printf("  %-44s no first screen within a minute\n", q.what);
            continue;
        }
        table.scrollToBottom();
        table.viewport()->repaint();
        const double first = Ms(t);
        const bool counted = WaitFor([&] { return model.CountKnown(); }, 240000);
        const double all = Ms(t);
        WaitFor([&] { return !model.Busy(); }, 60000);
        table.viewport()->repaint();
        std::printf("  %-44s %8.1f ms %9.0f ms%s (%d) %7.1f ms %7.1f ms  load %.1f\n", q.what,
                    first, all, counted ? "" : "+", model.rowCount(), heartbeat.LongestMs(),
                    insertMs, LoadAverage());
        std::fflush(stdout);
    }

    // Scrolling everything: page steps up from the newest, then jumps across the table.
    const auto scroll = [&](const char* what, int steps, const std::function<void(int)>& step) {
        std::vector<double> painted;
        std::vector<double> read;
        heartbeat.Reset();
        for (int s = 0; s < steps; ++s) {
            t.restart();
            step(s);
            table.viewport()->repaint();
            painted.push_back(Ms(t));
            WaitFor([&] { return ViewRead(table, model); }, 60000);
            read.push_back(Ms(t));
            table.viewport()->repaint();
            // What came meanwhile (the heartbeat's tick among it): a user scrolls no faster.
            QCoreApplication::processEvents();
        }
        std::printf("  %-30s painted step %.2f ms median, %.2f ms most; rows in view read "
                    "%.1f ms median, %.0f ms most; longest wait %.1f ms  load %.1f\n",
                    what, Median(painted), Max(painted), Median(read), Max(read),
                    heartbeat.LongestMs(), LoadAverage());
        std::fflush(stdout);
    };
    QScrollBar* bar = table.verticalScrollBar();
    std::printf("scrolling (%d rows):\n", model.rowCount());
    table.scrollToBottom();
    scroll("a page up, 300 times", 300,
           [bar](int) { bar->triggerAction(QAbstractSlider::SliderPageStepSub); });
    scroll("three rows down, 300 times", 300,
           [bar](int) { bar->triggerAction(QAbstractSlider::SliderSingleStepAdd); });
    constexpr int kJumps = 20;
    scroll("jumps across the table", kJumps, [bar](int s) {
        // Spread over the table, not in order (a scroll bar dragged to and fro).
        const int place = (s * 7) % kJumps;
        bar->setValue(static_cast<int>(static_cast<long long>(bar->maximum()) * place / (kJumps - 1)));
    });

    // An item read for the detail view.
    {
        std::vector<double> times;
        heartbeat.Reset();
        const int top = std::max(0, table.rowAt(0));
        for (int i = 0; i < 20; ++i) {
            const auto row = model.RowAt(top + i);
            if (!row)
                continue;
            bool done = false;
            t.restart();
            model.ReadItem(row->id, [&done](std::optional<HistoryItem>) { done = true; });
            WaitFor([&done] { return done; }, 60000);
            times.push_back(Ms(t));
            QCoreApplication::processEvents();
        }
        std::printf("an item whole (bodies): %.2f ms median, %.2f ms most; longest wait %.1f ms\n",
                    Median(times), Max(times), heartbeat.LongestMs());
    }
    std::printf("resident memory at the end: %.1f MB; rows kept %zu\n",
                static_cast<double>(RssKiB()) / 1024, model.CachedRows());
    return 0;
}
