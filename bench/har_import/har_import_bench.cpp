// HAR import benchmark: writes a HAR file of N items (reports and exchanges of the sizes a PBX
// produces), then times reading it in pieces (counting the entries only, and making every
// item), and importing it as the window does (HarStoreImport): first with the new items
// counted instead of written (the import's own cost, whatever the store's writer costs), then
// into a fresh History database, then the same file again (every item there already). Each
// import says its two readings (the check, and the reading that adds, waits on the writer
// included), the processor time of the import's thread and of the store's writer thread.
// Peak resident memory (getrusage) is printed after each step: the reading and the import
// keep one piece of the file and one batch, so it stays where it was whatever N.
//
//   har_import_bench [items (default 1000000)] [folder (default: a temporary one)]
//
// The goal at 1,000,000 items: the import within 20 s, memory flat.
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "formats/har.h"
#include "history/history_store.h"
#include "ui/har_export.h"

namespace {

using namespace morvane;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double PeakMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Processor time of the whole process (the store's writer thread included), in seconds: on a
// machine shared with other work it says more than the time on the clock.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

std::string Load() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3)
        return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// Processor time of the threads that run nicer than the process (the store's writer), in
// seconds, from /proc.
double NiceThreadsCpuSeconds() {
    const auto fields = [](const std::filesystem::path& stat) {
        std::ifstream in(stat);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> after;  // the fields after the name, the state first
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos)
            return after;
        std::istringstream words(text.substr(close + 1));
        for (std::string w; words >> w;)
            after.push_back(w);
        return after;
    };
    const auto own = fields("/proc/self/stat");
    if (own.size() < 17)
        return 0;
    const long ownNice = std::stol(own[16]);
    double ticks = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const auto f = fields(task.path() / "stat");
        if (f.size() >= 17 && std::stol(f[16]) > ownNice)
            ticks += std::stod(f[11]) + std::stod(f[12]);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

constexpr const char* kEvents[] = {"Ring", "Answer", "Hangup", "ExtensionStatus", "CDR"};

// Item `i`: three reports to an exchange, a millisecond apart.
HistoryItem MakeItem(std::size_t i) {
    const WallClock::time_point at =
        WallClock::time_point(std::chrono::seconds(1'765'000'000)) + std::chrono::milliseconds(i);
    const std::string seq = std::to_string(i);
    if (i % 4 == 3) {
        ExchangeItem e;
        e.started = at;
        e.requestName = "extension/query";
        e.host = "192.168.1.20";
        e.port = 8088;
        e.https = true;
        const std::string body = R"({"number":")" + std::to_string(1000 + i % 400) + R"("})";
        e.request = "POST /api/v2.0.0/extension/query?token=tok" + seq +
                    " HTTP/1.1\r\nHost: 192.168.1.20:8088\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
        e.reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
                  R"({"status":"Success","seq":)" +
                  seq + "}";
        e.statusCode = 200;
        e.statusText = "OK";
        e.duration = std::chrono::microseconds(12'000 + i % 5000);
        e.bytesSent = e.request.size();
        e.bytesReceived = e.reply.size();
        e.outcome = "Answered.";
        return e;
    }
    ReportItem r;
    r.received = at;
    r.senderAddress = "192.168.1.20";
    r.senderPort = static_cast<std::uint16_t>(40000 + i % 1000);
    r.http = true;
    r.method = "POST";
    r.target = "/report";
    r.json = std::string(R"({"event":")") + kEvents[i % 5] + R"(","ext":")" +
             std::to_string(1000 + i % 400) + R"(","seq":)" + seq + "}";
    r.raw = "POST /report HTTP/1.1\r\nHost: 10.0.0.1:8260\r\nContent-Length:" +
            std::to_string(r.json.size()) + "\r\n\r\n" + r.json;
    r.logged = true;
    r.answeredStatus = 200;
    return r;
}

// Imports `file` into `store` as the window does (or with the new items only counted, into
// *counted); the text Finished gave, and whether ok.
bool Import(history::Store& store, const QString& file, QString* text, HarStoreImport::Costs* costs,
            std::size_t* counted = nullptr) {
    HarStoreImport job(store, file);
    if (counted != nullptr)
        job.SetItemSink([counted](HistoryItem&&) { ++*counted; });
    QEventLoop loop;
    bool ok = false;
    QObject::connect(&job, &HarStoreImport::Finished, &loop, [&](bool done, const QString& t) {
        ok = done;
        *text = t;
        loop.quit();
    });
    job.Start();
    loop.exec();
    *costs = job.LastCosts();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, into a log too
    const std::size_t items = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    QTemporaryDir temp;
    const std::filesystem::path folder =
        argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::path(temp.path().toStdString());
    const std::filesystem::path har = folder / "har_import_bench.har";
    const std::filesystem::path database = folder / "har_import_bench.sqlite";
    std::filesystem::remove(database);
    std::filesystem::remove(database.string() + "-wal");
    std::filesystem::remove(database.string() + "-shm");

    std::printf("HAR import, %zu items (load %s)\n", items, Load().c_str());
    auto start = Clock::now();
    {
        std::ofstream out(har, std::ios::binary | std::ios::trunc);
        std::string text = HarHead();
        for (std::size_t i = 0; i < items; ++i) {
            AppendHarEntry(text, MakeItem(i), i == 0, Redaction::KeepAll());
            if (text.size() > (1 << 20)) {
                out << text;
                text.clear();
            }
        }
        out << text << HarTail();
    }
    const double mb = static_cast<double>(std::filesystem::file_size(har)) / 1e6;
    std::printf("  file written        %7.1f s  %.0f MB (%.0f bytes an item); peak %.0f MB\n",
                Seconds(start), mb, mb * 1e6 / static_cast<double>(items), PeakMb());

    const auto read = [&](bool makeItems) {
        QFile file(QString::fromStdString(har.string()));
        if (!file.open(QIODevice::ReadOnly))
            return HarStreamRead{};
        std::size_t made = 0;
        HarSink sink;
        if (makeItems)
            sink.item = [&made](HistoryItem&&) { ++made; };
        return ReadHarStream(
            [&file](char* buffer, std::size_t size) -> std::ptrdiff_t {
                const qint64 n = file.read(buffer, static_cast<qint64>(size));
                return n < 0 ? -1 : static_cast<std::ptrdiff_t>(n);
            },
            sink);
    };
    for (const bool makeItems : {false, true}) {
        start = Clock::now();
        const double cpu = CpuSeconds();
        const HarStreamRead r = read(makeItems);
        const double s = Seconds(start);
        std::printf(
            "  read, %-13s %7.1f s (cpu %.1f s)  %s %zu items (%.0f MB/s); peak %.0f MB; load "
            "%s\n",
            makeItems ? "every item" : "counting", s, CpuSeconds() - cpu, r.ok ? "ok" : "FAILED",
            r.items, mb / s, PeakMb(), Load().c_str());
    }

    history::Message error;
    auto store = history::Store::Open(database, &error);
    if (!store) {
        std::printf("  the database could not be opened: %s\n", error.English().c_str());
        return 1;
    }
    const QString file = QString::fromStdString(har.string());
    for (const char* round : {"items counted", "into a fresh database", "again (all there)"}) {
        const bool countOnly = std::string_view(round) == "items counted";
        QString text;
        HarStoreImport::Costs costs;
        std::size_t counted = 0;
        start = Clock::now();
        const double cpu = CpuSeconds();
        const double writerCpu = NiceThreadsCpuSeconds();
        const bool ok = Import(*store, file, &text, &costs, countOnly ? &counted : nullptr);
        const double s = Seconds(start);
        std::printf(
            "  import %-21s %7.1f s (cpu %.1f s)  %.0f items/s  %s: %s; peak %.0f MB; load %s\n",
            round, s, CpuSeconds() - cpu, static_cast<double>(items) / s, ok ? "ok" : "FAILED",
            countOnly ? (std::to_string(counted) + " items counted").c_str()
                      : text.toUtf8().constData(),
            PeakMb(), Load().c_str());
        std::printf(
            "    check %.1f s, adding %.1f s (of it waiting for the writer %.1f s); cpu: the "
            "import's thread %.1f s, the writer's %.1f s\n",
            costs.checkSeconds, costs.addSeconds, costs.waitSeconds, costs.workerCpuSeconds,
            NiceThreadsCpuSeconds() - writerCpu);
    }
    store->Close();
    std::printf("  database            %.0f MB (%.0f bytes an item)\n",
                static_cast<double>(history::DatabaseBytes(database)) / 1e6,
                static_cast<double>(history::DatabaseBytes(database)) /
                    static_cast<double>(items));
    if (argc <= 2) {
        std::filesystem::remove(har);
    }
    return 0;
}
