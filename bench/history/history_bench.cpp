// The history with a million items, offscreen: the memory it takes, how long they take to
// go in, and how the table keeps up: scrolling through the whole table (a repaint at each
// of 200 places), and filtering by text in the bodies, by event type, by sender and "what
// came after", and exporting it all as HAR and importing that (total time, and the longest
// the window waits).
//
//   QT_QPA_PLATFORM=offscreen ./history_bench [items]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ui/har_export.h"
#include "ui/history_filter.h"
#include "ui/history_model.h"
#include "ui/inspector.h"

using namespace morvane;

namespace {

// The resident memory now, from /proc (KiB).
long RssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

const char* const kEvents[] = {"Ring", "Answer", "Hangup", "ExtensionStatus", "CDR"};

// Nine reports of about 200 bytes for every exchange of about 400.
HistoryItem Item(std::size_t i, WallClock::time_point start) {
    const auto at = start + std::chrono::milliseconds(i * 10);
    if (i % 10 == 0) {
        ExchangeItem e;
        e.started = at;
        e.requestName = "extension/query";
        e.host = "192.168.1.20";
        e.port = 8088;
        e.https = true;
        e.request =
            "POST /api/v2.0.0/extension/query?token=0123456789abcdef HTTP/1.1\r\nContent-Type:"
            "application/json; charset=utf-8\r\nHost: 192.168.1.20\r\nContent-Length:22\r\n\r\n"
            "{\"number\":\"" +
            std::to_string(1000 + i % 500) + "\"}";
        e.reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"Success\","
            "\"extinfos\":[{\"number\":\"1001\",\"status\":\"Registered\"}]}";
        e.statusCode = 200;
        e.statusText = "OK";
        e.duration = std::chrono::microseconds(3000 + i % 1000);
        e.bytesSent = e.request.size();
        e.bytesReceived = e.reply.size();
        e.outcome = "The request was answered.";
        return e;
    }
    ReportItem r;
    r.received = at;
    r.senderAddress = "192.168.1." + std::to_string(20 + i % 7);
    r.senderPort = static_cast<std::uint16_t>(40000 + i % 20000);
    r.http = true;
    r.method = "POST";
    r.target = "/report";
    r.json = std::string("{\"event\":\"") + kEvents[i % 5] + "\",\"ext\":\"" +
             std::to_string(1000 + i % 500) + "\",\"seq\":" + std::to_string(i) + "}";
    r.raw = "POST /report HTTP/1.1\r\nHost: 192.168.1.5:8260\r\nContent-Length:" +
            std::to_string(r.json.size()) + "\r\n\r\n" + r.json;
    r.logged = true;
    r.answeredStatus = 200;
    return r;
}

double Ms(const QElapsedTimer& t) {
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// Scrolls the table from top to bottom in `steps` places, painting each.
double ScrollMs(QTableView& table, int steps) {
    QScrollBar* bar = table.verticalScrollBar();
    QElapsedTimer t;
    t.start();
    for (int s = 0; s <= steps; ++s) {
        bar->setValue(static_cast<int>(static_cast<long long>(bar->maximum()) * s / steps));
        table.viewport()->repaint();
    }
    return Ms(t) / (steps + 1);
}

// Sets the criteria; prints how long the filter took and how many rows it shows.
void Filter(HistoryFilter& filter, const HistoryCriteria& c, const char* title) {
    QElapsedTimer t;
    t.start();
    filter.SetCriteria(c);
    const int shown = filter.rowCount();
    const double ms = Ms(t);
    std::printf("  filter: %-24s %6.0f ms (%d shown)\n", title, ms, shown);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const std::size_t items = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const long rssStart = RssKiB();

    InspectorPanel panel;
    panel.resize(1200, 800);
    panel.show();
    QApplication::processEvents();
    HistoryModel& model = *panel.History();
    HistoryFilter& filter = *panel.Filter();
    QTableView& table = *panel.Table();

    const auto start = WallClock::now() - std::chrono::hours(3);
    std::size_t rawBytes = 0;
    QElapsedTimer fill;
    fill.start();
    // In batches of a thousand, as the panel takes them from the event loop.
    std::vector<HistoryItem> batch;
    for (std::size_t i = 0; i < items; ++i) {
        batch.push_back(Item(i, start));
        if (const auto* e = std::get_if<ExchangeItem>(&batch.back()))
            rawBytes += e->request.size() + e->reply.size();
        else
            rawBytes += std::get<ReportItem>(batch.back()).raw.size() +
                        std::get<ReportItem>(batch.back()).json.size();
        if (batch.size() == 1000 || i + 1 == items) {
            model.Append(batch);
            batch.clear();
        }
    }
    const double fillMs = Ms(fill);
    QApplication::processEvents();
    const long rssFull = RssKiB();

    std::printf("history: %zu items (one exchange in ten), %.1f MB of raw bytes and JSON\n", items,
                static_cast<double>(rawBytes) / 1e6);
    std::printf(
        "  added in            %8.0f ms (%.2f us per item, with the table and filter attached)\n",
        fillMs, fillMs * 1000 / static_cast<double>(items));
    std::printf("  record size         %8zu bytes\n", sizeof(HistoryRecord));
    std::printf("  history's own bytes %8.1f MB (%.0f bytes per item)\n",
                static_cast<double>(model.MemoryBytes()) / 1e6,
                static_cast<double>(model.MemoryBytes()) / static_cast<double>(items));
    std::printf("  resident growth     %8.1f MB (%.0f bytes per item, filter mapping included)\n",
                static_cast<double>(rssFull - rssStart) / 1024,
                static_cast<double>(rssFull - rssStart) * 1024 / static_cast<double>(items));

    std::printf("  scroll, per step    %8.2f ms (200 places top to bottom, each painted)\n",
                ScrollMs(table, 200));

    HistoryCriteria c;
    c.text = "\"seq\":999999";
    Filter(filter, c, "text in bodies");
    std::printf("  scroll, filtered    %8.2f ms\n", ScrollMs(table, 50));
    c = {};
    c.text = "no such text anywhere";
    Filter(filter, c, "text, no hit");
    c = {};
    c.eventType = "Hangup";
    Filter(filter, c, "event type");
    std::printf("  scroll, filtered    %8.2f ms\n", ScrollMs(table, 200));
    c = {};
    c.sender = "192.168.1.23";
    c.status = StatusClass::Success;
    Filter(filter, c, "sender and 2xx");
    c = {};
    c.afterRow = items / 2 / 10 * 10;
    Filter(filter, c, "what came after");
    c = {};
    Filter(filter, c, "none again");
    c.reports = false;
    Filter(filter, c, "exchanges only");

    // Export as HAR, as the inspector does it: the window goes on while a worker writes, so
    // what counts is the total time and the longest the event loop was kept waiting.
    {
        std::vector<std::size_t> rows(items);
        for (std::size_t i = 0; i < items; ++i)
            rows[i] = i;
        const QString path = QDir::temp().filePath(QStringLiteral("history_bench.har"));
        HarExport job(model, std::move(rows), path);
        QEventLoop loop;
        bool ok = false;
        QObject::connect(&job, &HarExport::Finished, &loop, [&](bool done, const QString&) {
            ok = done;
            loop.quit();
        });
        QElapsedTimer total;
        QElapsedTimer tick;
        double longest = 0;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longest = std::max(longest, Ms(tick));
            tick.restart();
        });
        total.start();
        tick.start();
        ticker.start();
        job.Start();
        loop.exec();
        std::printf(
            "  HAR export          %8.0f ms (%s, %.1f MB); longest wait of the event loop %.0f "
            "ms\n",
            Ms(total), ok ? "written" : "FAILED", static_cast<double>(QFileInfo(path).size()) / 1e6,
            longest);
        // And importing it into a second history, as the panel does.
        HistoryModel imported;
        HarImport importJob(imported, path);
        QObject::connect(&importJob, &HarImport::Finished, &loop, [&](bool done, const QString&) {
            ok = done;
            loop.quit();
        });
        longest = 0;
        total.restart();
        tick.restart();
        importJob.Start();
        loop.exec();
        std::printf(
            "  HAR import          %8.0f ms (%s, %zu items); longest wait of the event loop "
            "%.0f ms; resident %.1f MB above start\n",
            Ms(total), ok ? "read" : "FAILED", imported.Count(), longest,
            static_cast<double>(RssKiB() - rssStart) / 1024);
        QFile::remove(path);
    }

    QElapsedTimer clear;
    clear.start();
    model.Clear();
    std::printf("  cleared in         %8.0f ms; resident after clear %.1f MB above start\n",
                Ms(clear), static_cast<double>(RssKiB() - rssStart) / 1024);
    return 0;
}
