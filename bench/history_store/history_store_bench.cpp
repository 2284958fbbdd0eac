// History store benchmark: records N items of the kinds a PBX produces (three reports to an
// exchange, event types, senders, call ids), then times what the History's table asks of
// the database: the first screen (50 rows) of a search in bodies, of a filter by event type
// and of one by sender and status class, the next screen after it, and the counts.
//
//   history_store_bench [items (default 20000)] [folder (default: a temporary one)] [mode]
//
// mode: "new" (the default) records into a new database and reads; "append" adds the items
// after those of the folder's database (a large one is made in runs of a few minutes) and
// does not read; "read" records nothing and reads the folder's database.
//
// The goals at 10,000,000 items: recording 100,000 items/s or more, a search's first screen
// within 100 ms, a filter's within 50 ms. The recording rate (the rows: the writer fills
// the text index behind them, here once they are all in) is printed twice: by the clock
// (what a machine shared with others gave) and by the writer thread's own CPU time (what it
// would take alone), with the load average beside; then the rate of indexing their words.
// listen_ab.sh beside this file measures `listen` with and without --history under ab.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/history_store/bench_items.h"
#include "history/history_store.h"

namespace {

using namespace morvane;
using namespace morvane::history;
using namespace morvane::bench;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// CPU seconds (user and system) of the process or of the calling thread.
double CpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The machine's load over the last minute, as uptime says it.
double Load() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The first run's time and the median of five.
void Time(const char* what, const std::function<std::size_t()>& run) {
    std::vector<double> times;
    std::size_t result = 0;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        result = run();
        times.push_back(Ms(Clock::now() - start));
    }
    const double first = times.front();
    std::sort(times.begin(), times.end());
    std::printf("  %-46s %9.2f ms first, %9.2f ms median  (%zu)\n", what, first, times[2], result);
}

// Times the reads the History's table makes of a database of `count` items made by
// MakeItem; 0, or 1 when the database cannot be read.
int Read(const std::filesystem::path& path, std::uint64_t count) {
    try {
        Reader reader(path);
        // A call id in the middle of the History: one or two items carry it.
        std::string rareId;
        {
            const HistoryItem middle = MakeItem(count / 2 - (count / 2) % 4, 0);
            const std::string& raw = std::get<ReportItem>(middle).raw;
            const std::size_t at = raw.find("\"callid\":\"") + 10;
            rareId = raw.substr(at, 16);
        }
        struct Query {
            const char* what;
            Criteria criteria;
        };
        std::vector<Query> queries;
        const auto add = [&queries](const char* what, auto set) {
            Criteria c;
            set(c);
            queries.push_back({what, c});
        };
        add("everything", [](Criteria&) {});
        add("search: a word in every item (callid)", [](Criteria& c) { c.text = "callid"; });
        add("search: a word in one report in 8 (trunk3)", [](Criteria& c) { c.text = "trunk3"; });
        add("search: a word in one report in 12 (Voicemail)",
            [](Criteria& c) { c.text = "voicemail"; });
        add("search: two words (Voicemail trunk3)",
            [](Criteria& c) { c.text = "voicemail trunk3"; });
        add("search: a prefix (Queue*)", [](Criteria& c) { c.text = "queue*"; });
        add("search: one call id", [&rareId](Criteria& c) { c.text = rareId; });
        add("search: a word in no item", [](Criteria& c) { c.text = "zebra"; });
        add("filter: event type (Voicemail)", [](Criteria& c) { c.eventType = "Voicemail"; });
        add("filter: sender + success", [](Criteria& c) {
            c.sender = "192.0.2.11";
            c.status = StatusClass::Success;
        });
        add("filter: sender + client error (rare)", [](Criteria& c) {
            c.sender = "192.0.2.11";
            c.status = StatusClass::ClientError;
        });
        add("filter: failed", [](Criteria& c) { c.status = StatusClass::Failed; });
        add("filter: server error, any sender (rare)",
            [](Criteria& c) { c.status = StatusClass::ServerError; });
        add("filter: exchanges", [](Criteria& c) { c.reports = false; });
        // An exchange in the middle (items are 1 ms apart: some 7,500 reports follow it
        // within the 10 s).
        const std::int64_t middleExchange =
            static_cast<std::int64_t>(count / 2 - (count / 2) % 4 + 3) + 1;
        add("filter: what came after an exchange",
            [middleExchange](Criteria& c) { c.cameAfter = middleExchange; });
        add("filter: event type + search", [](Criteria& c) {
            c.eventType = "Voicemail";
            c.text = "trunk3";
        });

        std::printf("first screen (50 rows, newest first), then the next 50:\n");
        for (const Query& q : queries) {
            std::vector<Row> first;
            Time(q.what, [&] {
                first = reader.Page(q.criteria, Order::NewestFirst, std::nullopt, 50);
                return first.size();
            });
            if (!first.empty()) {
                const std::int64_t last = first.back().id;
                Time("  next 50",
                     [&] { return reader.Page(q.criteria, Order::NewestFirst, last, 50).size(); });
            }
        }
        // A step deep in the History: the 50 after the middle.
        const std::int64_t middle = reader.MaxId() / 2;
        Time("everything: 50 rows from the middle",
             [&] { return reader.Page({}, Order::NewestFirst, middle, 50).size(); });
        Time("event type: 50 rows from the middle", [&] {
            Criteria c;
            c.eventType = "Voicemail";
            return reader.Page(c, Order::NewestFirst, middle, 50).size();
        });
        Time("one item whole (bodies)", [&] { return reader.Item(middle).has_value() ? 1u : 0u; });
        std::printf("counts (up to 100,000, then all):\n");
        for (const Query& q : queries) {
            Time(q.what,
                 [&] { return static_cast<std::size_t>(reader.Count(q.criteria, 100000)); });
            Time("  all", [&] { return static_cast<std::size_t>(reader.Count(q.criteria)); });
        }
        Time("event types present", [&] { return reader.EventTypes().size(); });
        Time("senders present", [&] { return reader.Senders().size(); });
    } catch (const HistoryError& e) {
        std::fprintf(stderr, "history_store_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    std::filesystem::path folder;
    bool temporary = false;
    if (argc > 2) {
        folder = argv[2];
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "history-bench-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        folder = pattern;
        temporary = true;
    }
    const std::string mode = argc > 3 ? argv[3] : "new";
    if (mode != "new" && mode != "append" && mode != "read") {
        std::fprintf(stderr, "history_store_bench: the mode is new, append or read\n");
        return 2;
    }
    const auto path = folder / "history.sqlite";
    std::uint64_t first = 0;  // the first item's number (MakeItem)
    if (mode == "new") {
        std::filesystem::remove(path);
        std::filesystem::remove(path.string() + "-wal");
        std::filesystem::remove(path.string() + "-shm");
    } else {
        try {
            first = static_cast<std::uint64_t>(Reader(path).MaxId());
        } catch (const HistoryError& e) {
            std::fprintf(stderr, "history_store_bench: %s\n", e.what());
            return 1;
        }
    }
    if (mode == "read") {
        std::printf("history_store_bench: reading %llu items in %s\n",
                    static_cast<unsigned long long>(first), path.c_str());
        return Read(path, first);
    }

    std::printf("history_store_bench: %llu items in %s (after %llu)\n",
                static_cast<unsigned long long>(count), path.c_str(),
                static_cast<unsigned long long>(first));
    Message error;
    StoreOptions options;
    options.queueCapacity = 200000;
    auto store = Store::Open(path, &error, options);
    if (!store) {
        std::fprintf(stderr, "history_store_bench: %s\n", error.English().c_str());
        return 1;
    }
    const std::int64_t startUs = 1'780'000'000'000'000;
    std::uint64_t bodyBytes = 0;
    // The rows first, their words after: as the writer does with a burst.
    store->HoldIndexing(true);
    const double loadBefore = Load();
    const double processCpuStart = CpuSeconds(RUSAGE_SELF);
    const double mainCpuStart = CpuSeconds(RUSAGE_THREAD);
    const auto recordStart = Clock::now();
    for (std::uint64_t n = 0; n < count; ++n) {
        const std::uint64_t i = first + n;
        // The bench keeps within the queue (a real source is far slower than the writer).
        while (store->Queued() + 1000 > options.queueCapacity)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        HistoryItem item = MakeItem(i, startUs + static_cast<std::int64_t>(i) * 1000);
        std::visit(
            [&bodyBytes](const auto& it) {
                if constexpr (std::is_same_v<std::decay_t<decltype(it)>, ExchangeItem>)
                    bodyBytes += it.request.size() + it.reply.size();
                else
                    bodyBytes += it.raw.size();
            },
            item);
        store->Add(std::move(item));
        if ((n + 1) % 1'000'000 == 0) {
            std::printf("  %llu items, %.0f s\n", static_cast<unsigned long long>(n + 1),
                        Ms(Clock::now() - recordStart) / 1000);
            std::fflush(stdout);
        }
    }
    store->FlushCommitted();
    const double recordMs = Ms(Clock::now() - recordStart);
    // The writer's share: the process's time but this (the producing) thread's.
    const double writerCpu = (CpuSeconds(RUSAGE_SELF) - processCpuStart) -
                             (CpuSeconds(RUSAGE_THREAD) - mainCpuStart);
    const double loadRecorded = Load();
    // Then the text index catches up, the writer alone.
    const double indexCpuStart = CpuSeconds(RUSAGE_SELF);
    const auto indexStart = Clock::now();
    store->HoldIndexing(false);
    store->Flush();
    const double indexMs = Ms(Clock::now() - indexStart);
    const double indexCpu = CpuSeconds(RUSAGE_SELF) - indexCpuStart;
    if (store->NotRecorded() != 0) {
        std::fprintf(stderr, "history_store_bench: %llu items not recorded: %s\n",
                     static_cast<unsigned long long>(store->NotRecorded()),
                     store->LastError().c_str());
    }
    store->Close();
    const std::uint64_t bytes = DatabaseBytes(path);
    const double items = static_cast<double>(count);
    std::printf("recording (rows): %.0f items/s (%.1f s; batches of up to %zu; load %.2f before, "
                "%.2f after)\n",
                items / (recordMs / 1000), recordMs / 1000, options.batchMax, loadBefore,
                loadRecorded);
    // On a machine that others share the wall time says little: the writer's own CPU time
    // is what it would take alone.
    std::printf("recording (rows), the writer's CPU time: %.1f us per item, %.0f items per CPU "
                "second\n",
                writerCpu * 1e6 / std::max(1.0, items), items / std::max(1e-9, writerCpu));
    std::printf("indexing (words, behind the rows): %.0f items/s (%.1f s), the writer's CPU time "
                "%.1f us per item (load %.2f after)\n",
                items / std::max(1e-9, indexMs / 1000), indexMs / 1000,
                indexCpu * 1e6 / std::max(1.0, items), Load());
    std::printf(
        "size: %.2f MB, %.0f bytes per item (bodies %.0f bytes per item)\n",
        static_cast<double>(bytes) / 1e6,
        // Every item of the database, those of earlier runs too.
        static_cast<double>(bytes) / static_cast<double>(std::max<std::uint64_t>(1, first + count)),
        static_cast<double>(bodyBytes) / static_cast<double>(std::max<std::uint64_t>(1, count)));

    if (mode == "new") {
        const int result = Read(path, first + count);
        if (result != 0)
            return result;
    }
    if (temporary)
        std::filesystem::remove_all(folder);
    return 0;
}
