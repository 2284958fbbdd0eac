// Makes (or adds to) a History database of the bench's items for history_window_bench:
// records items until the database holds `items` of them, stopping after `seconds` so that
// a large database is made over several runs (run it again to go on).
//
//   history_window_make items folder [seconds (default 540)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench/history_store/bench_items.h"

using namespace morvane;
using namespace morvane::history;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: history_window_make items folder [seconds]\n");
        return 2;
    }
    // wanted is the total the database should hold, not how many to add. A value that is not a
    // number gives 0, which records nothing.
    const auto wanted = static_cast<std::int64_t>(std::strtoll(argv[1], nullptr, 10));
    const std::filesystem::path folder = argv[2];
    const auto budget = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 540);
    std::filesystem::create_directories(folder);
    const auto path = folder / "history.sqlite";

    Message error;
    StoreOptions options;
    options.queueCapacity = 200000;
    auto store = Store::Open(path, &error, options);
    if (!store) {
        std::fprintf(stderr, "history_window_make: %s\n", error.English().c_str());
        return 1;
    }
    std::int64_t have = 0;
    try {
        // MaxId is taken as the count already stored and is used as the next item's index. Each
        // run therefore goes on where the last one stopped, and MakeItem gives the items one long
        // run would have.
        have = Reader(path).MaxId();
    } catch (const HistoryError& e) {
        std::fprintf(stderr, "history_window_make: %s\n", e.what());
        return 1;
    }
    std::printf("history_window_make: %lld items in %s, %lld wanted\n",
                static_cast<long long>(have), path.c_str(), static_cast<long long>(wanted));
    std::fflush(stdout);
    // Item i is stamped startUs + i ms, the same start as history_store_bench, so times continue
    // across runs.
    const std::int64_t startUs = 1'780'000'000'000'000;
    const auto begin = Clock::now();
    std::int64_t i = have;
    for (; i < wanted && Clock::now() - begin < budget; ++i) {
        // Waits while the queue is within 1000 items of its capacity, so Add never meets a full
        // queue.
        while (store->Queued() + 1000 > options.queueCapacity)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        store->Add(bench::MakeItem(static_cast<std::uint64_t>(i), startUs + i * 1000));
        if ((i + 1) % 500'000 == 0) {
            std::printf("  %lld items, %.0f s\n", static_cast<long long>(i + 1),
                        std::chrono::duration<double>(Clock::now() - begin).count());
            std::fflush(stdout);
        }
    }
    // The store is closed before the database's size and NotRecorded are read.
    store->Close();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("recorded %lld items in %.1f s (%.0f items/s); the database holds %lld, %.0f MB%s\n",
                static_cast<long long>(i - have), seconds,
                static_cast<double>(i - have) / std::max(seconds, 1e-3), static_cast<long long>(i),
                static_cast<double>(DatabaseBytes(path)) / 1e6,
                store->NotRecorded() != 0 ? " (some not recorded!)" : "");
    // Exit code 3 means the time budget ran out before wanted was reached; running again
    // continues.
    return i < wanted ? 3 : 0;
}
