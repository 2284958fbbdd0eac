// Soak run of the report server: the headless server runs in this process for a set time
// under a steady stream of reports (plain and HTTP, each a unique object with a sequence
// number) from several senders, while other peers connect and close at once and idle
// peers connect, stay a while and leave. Afterwards it checks that every report was
// logged exactly once and whole, that descriptors and threads are back at their starting
// counts after Stop, and that resident memory did not grow; it prints the figures and
// exits non-zero when a check fails.
//
//   soak [--seconds S] [--senders N] [--rate R] [--idle K] [--churn C]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "server/report_server.h"
#include "tests/support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using morvane::UniqueFd;

struct Options {
    double seconds = 60;
    int senders = 4;
    double rate = 400;  // reports per second, all senders together
    int idle = 50;      // idle peers connected at any time
    double churn = 50;  // connect-and-close peers per second
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (arg == "--seconds") {
            o.seconds = std::atof(value);
        } else if (arg == "--senders") {
            o.senders = std::atoi(value);
        } else if (arg == "--rate") {
            o.rate = std::atof(value);
        } else if (arg == "--idle") {
            o.idle = std::atoi(value);
        } else if (arg == "--churn") {
            o.churn = std::atof(value);
        } else {
            return false;
        }
    }
    return o.seconds > 0 && o.senders > 0 && o.rate > 0 && o.idle >= 0 && o.churn >= 0;
}

// ---------------------------------------------------------------------------
// What the process holds

long CountEntries(const char* directory) {
    DIR* dir = ::opendir(directory);
    if (dir == nullptr)
        return -1;
    long n = 0;
    while (const dirent* entry = ::readdir(dir))
        n += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
    return n;
}

// Open descriptors, without the one that lists them.
long OpenDescriptors() {
    return CountEntries("/proc/self/fd") - 1;
}

long Threads() {
    return CountEntries("/proc/self/task");
}

long ResidentKb() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return -1;
    long pages = 0;
    long resident = 0;
    const int fields = std::fscanf(statm, "%ld %ld", &pages, &resident);
    std::fclose(statm);
    return fields == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---------------------------------------------------------------------------
// Peers

// The object of report `seq`: nested, with a brace inside a string, and a length that
// varies with the number.
std::string ReportObject(long long seq) {
    return "{\"seq\":" + std::to_string(seq) +
           ",\"event\":{\"type\":\"CallStatus\",\"note\":\"} not the end {\",\"pad\":\"" +
           std::string(static_cast<std::size_t>(seq % 97), static_cast<char>('a' + seq % 26)) +
           "\"}}";
}

constexpr std::string_view kHttpOk =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Sends report `seq` on a new connection (every other one as an HTTP request, which asks
// for the connection to close after its answer) and reads the answer until the server
// closes. False when anything went wrong.
bool SendReport(std::uint16_t port, long long seq) {
    const bool http = seq % 2 == 1;
    const std::string object = ReportObject(seq);
    const std::string report =
        http ? "POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Connection: close\r\nContent-Length: " +
                   std::to_string(object.size()) + "\r\n\r\n" + object
             : object;
    UniqueFd s = morvane::test::Connect(port, 10);
    if (!s)
        return false;
    if (!morvane::test::SendAll(s.Get(), report))
        return false;
    std::string answer;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::recv(s.Get(), buffer, sizeof buffer, 0);
        if (n < 0)
            return false;  // reset, or no close within the time-out
        if (n == 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return http ? answer == kHttpOk : answer.empty();
}

// Sleeps until `next`, unless `running` goes false first (checked every 50 ms).
void PaceTo(Clock::time_point next, const std::atomic<bool>& running) {
    while (running.load() && Clock::now() < next)
        std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), 50ms));
}

// ---------------------------------------------------------------------------
// The log

struct LogCheck {
    long long lines = 0;
    long long missing = 0;
    long long duplicated = 0;
    long long malformed = 0;  // not "MyLogInfo: H:M:S:ms " + the exact object of its number
};

LogCheck CheckLog(const std::string& path, long long issued) {
    LogCheck check;
    std::vector<unsigned char> seen(static_cast<std::size_t>(issued), 0);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    std::string text;
    if (file != nullptr) {
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        std::fclose(file);
    }
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line = std::string_view(text).substr(pos, end - pos);
        pos = end + 2;
        ++check.lines;
        // "MyLogInfo: " then four numbers with ':' between them, a space, the object.
        constexpr std::string_view kPrefix = "MyLogInfo: ";
        bool ok = line.starts_with(kPrefix);
        std::size_t i = kPrefix.size();
        for (int field = 0; ok && field < 4; ++field) {
            const std::size_t start = i;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9')
                ++i;
            ok = i > start && i < line.size() && line[i] == (field == 3 ? ' ' : ':');
            ++i;
        }
        long long seq = -1;
        if (ok) {
            const std::string_view object = line.substr(i);
            constexpr std::string_view kSeq = "{\"seq\":";
            ok = object.starts_with(kSeq);
            if (ok) {
                seq = std::atoll(std::string(object.substr(kSeq.size(), 20)).c_str());
                ok = seq >= 0 && seq < issued && object == ReportObject(seq);
            }
        }
        if (!ok) {
            ++check.malformed;
            continue;
        }
        auto& count = seen[static_cast<std::size_t>(seq)];
        if (count > 0)
            ++check.duplicated;
        count = static_cast<unsigned char>(std::min(count + 1, 2));
    }
    for (const unsigned char count : seen)
        check.missing += count == 0 ? 1 : 0;
    return check;
}

double Average(const std::vector<long>& values, std::size_t from, std::size_t to) {
    if (to <= from)
        return 0;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(values[i]);
    return sum / static_cast<double>(to - from);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fputs(
            "usage: soak [--seconds S] [--senders N] [--rate R] [--idle K] [--churn C]\n"
            "  S: run time (default 60), N: sender threads (4), R: reports per second in all\n"
            "  (400), K: idle peers held at any time (50), C: connect-and-close peers per\n"
            "  second (50)\n",
            stderr);
        return 2;
    }
    // Idle peers and the server's ends of their connections, plus room for the rest.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    char dirPattern[] = "/tmp/mad_soak_XXXXXX";
    if (::mkdtemp(dirPattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dirPattern;
    const std::string logPath = dir + "/log.txt";

    // The reporter only counts: nothing it keeps may grow with the run.
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    std::uint16_t listeningPort = 0;
    std::string failure;
    std::atomic<long long> reportsShown{0};
    std::atomic<long long> leftShown{0};
    std::atomic<long long> otherRecords{0};
    morvane::Reporter reporter;
    reporter.appendRecord = [&](std::string text) {
        if (text == "Server started. Start to monitor the port.") {
            std::lock_guard g(lock);
            started = true;
            changed.notify_all();
        } else if (text == "127.0.0.1Already left.") {
            leftShown.fetch_add(1);
        } else if (text.starts_with("127.0.0.1>>{\"seq\":") ||
                   text.starts_with("127.0.0.1>>POST /report ")) {
            reportsShown.fetch_add(1);
        } else if (text != "Port monitoring stopped.") {
            otherRecords.fetch_add(1);
            std::fprintf(stderr, "unexpected record: %.200s\n", text.c_str());
        }
        std::lock_guard g(lock);
        changed.notify_all();
    };
    reporter.serverStatus = [&](const morvane::ServerStatus& status) {
        std::lock_guard g(lock);
        if (status.state == morvane::ServerState::Failed)
            failure = status.reason;
        if (status.state == morvane::ServerState::Listening)
            listeningPort = status.port;
        changed.notify_all();
    };

    // A runtime that starts a helper thread along with the first thread of the program
    // (ThreadSanitizer does) has it running before the starting counts are taken.
    std::thread([] {}).join();
    const long fdsAtStart = OpenDescriptors();
    const long threadsAtStart = Threads();
    const long rssAtStart = ResidentKb();

    std::atomic<long long> issued{0};
    std::atomic<long long> sendFailures{0};
    std::atomic<long long> churned{0};
    std::atomic<long long> idled{0};
    std::atomic<long long> peerFailures{0};
    std::vector<long> rssSamples;
    long threadsPeak = 0;
    long fdsPeak = 0;
    double runSeconds = 0;
    double cpuSeconds = 0;
    double stopMs = 0;
    bool drained = false;
    bool reaped = false;
    long fdsAfterStop = 0;
    long threadsAfterStop = 0;
    {
        morvane::EventLog eventLog(logPath);
        morvane::ReportServer server(reporter, eventLog);
        server.Start(0);
        std::uint16_t port = 0;
        {
            std::unique_lock g(lock);
            changed.wait_for(g, 10s, [&] { return started || !failure.empty(); });
            if (!started) {
                std::fprintf(stderr, "the server did not start: %s\n", failure.c_str());
                return 1;
            }
            port = listeningPort;
        }

        std::atomic<bool> running{true};
        std::vector<std::thread> peers;
        const auto begin = Clock::now();
        const double cpuBegin = CpuSeconds();

        // Senders: each paced to its share of the rate.
        const auto interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(o.senders / o.rate));
        for (int t = 0; t < o.senders; ++t) {
            peers.emplace_back([&, t] {
                auto next = Clock::now() + interval * t / o.senders;
                while (running.load()) {
                    PaceTo(next, running);
                    if (!running.load())
                        break;
                    if (!SendReport(port, issued.fetch_add(1)))
                        sendFailures.fetch_add(1);
                    next += interval;
                    if (Clock::now() - next > 1s)
                        next = Clock::now();  // fallen far behind: do not burst to catch up
                }
            });
        }
        // Connect-and-close peers.
        if (o.churn > 0) {
            peers.emplace_back([&] {
                const auto gap = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(1.0 / o.churn));
                auto next = Clock::now();
                while (running.load()) {
                    PaceTo(next, running);
                    if (!running.load())
                        break;
                    if (morvane::test::Connect(port, 10))
                        churned.fetch_add(1);
                    else
                        peerFailures.fetch_add(1);
                    next += gap;
                    if (Clock::now() - next > 1s)
                        next = Clock::now();
                }
            });
        }
        // Idle peers: each stays 0.2 to 3 s, then leaves and another comes.
        if (o.idle > 0) {
            peers.emplace_back([&] {
                std::mt19937 random(12345);
                std::uniform_int_distribution<int> stayMs(200, 3000);
                struct Idle {
                    UniqueFd socket;
                    Clock::time_point leave;
                };
                std::vector<Idle> idle;
                while (running.load()) {
                    const auto now = Clock::now();
                    std::erase_if(idle, [&](const Idle& peer) { return peer.leave <= now; });
                    while (idle.size() < static_cast<std::size_t>(o.idle) && running.load()) {
                        UniqueFd s = morvane::test::Connect(port, 10);
                        if (!s) {
                            peerFailures.fetch_add(1);
                            break;
                        }
                        idled.fetch_add(1);
                        idle.push_back(
                            {std::move(s), now + std::chrono::milliseconds(stayMs(random))});
                    }
                    std::this_thread::sleep_for(20ms);
                }
                // All leave at the end of the run.
            });
        }

        // Samples of resident memory, threads and descriptors.
        const auto end = begin + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(o.seconds));
        auto nextSample = begin;
        while (Clock::now() < end) {
            nextSample += 250ms;
            std::this_thread::sleep_until(std::min(nextSample, end));
            rssSamples.push_back(ResidentKb());
            threadsPeak = std::max(threadsPeak, Threads());
            fdsPeak = std::max(fdsPeak, OpenDescriptors());
        }
        running = false;
        for (auto& t : peers)
            t.join();
        runSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
        cpuSeconds = CpuSeconds() - cpuBegin;

        // Every peer has finished: wait until the server has shown each of them.
        {
            std::unique_lock g(lock);
            drained = changed.wait_for(g, 20s, [&] {
                return reportsShown.load() + sendFailures.load() >= issued.load() &&
                       leftShown.load() >= churned.load() + idled.load();
            });
        }

        const auto stopAt = Clock::now();
        server.Stop();
        const auto reapDeadline = stopAt + 10s;
        while (!server.Clients().empty() && Clock::now() < reapDeadline)
            std::this_thread::sleep_for(1ms);
        // The event loop and the log writer end with the server.
        server.Shutdown();
        reaped = server.Clients().empty() && server.ThreadCount() == 0;
        stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopAt).count();
        fdsAfterStop = OpenDescriptors();
        threadsAfterStop = Threads();
    }
    const long fdsAtEnd = OpenDescriptors();
    const long threadsAtEnd = Threads();

    const long long total = issued.load();
    const LogCheck log = CheckLog(logPath, total);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);

    // Memory: the second half of the run against the first.
    const std::size_t half = rssSamples.size() / 2;
    const double firstHalfKb = Average(rssSamples, 0, half);
    const double secondHalfKb = Average(rssSamples, half, rssSamples.size());
    const long peakKb =
        rssSamples.empty() ? 0 : *std::max_element(rssSamples.begin(), rssSamples.end());
    // Allowed: 1 MB or 10 %, whichever is larger: room for the allocator's per-thread
    // arenas to settle, far less than a leak of a few hundred bytes per report adds up to.
    const double allowedGrowthKb = std::max(1024.0, firstHalfKb * 0.10);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory and the records of ended threads for their reports,
    // so resident memory grows with the run by design; the figures are shown all the same.
    constexpr bool kMemoryChecked = false;
#else
    constexpr bool kMemoryChecked = true;
#endif
    const bool memoryOk = !kMemoryChecked ||
                          (rssSamples.size() >= 2 && secondHalfKb - firstHalfKb <= allowedGrowthKb);

    std::printf(
        "soak: %.1f s, %d senders at %.0f reports/s in all, %d idle peers, %.0f "
        "connect-and-close peers/s\n",
        runSeconds, o.senders, o.rate, o.idle, o.churn);
    std::printf(
        "reports:     %lld sent (%.0f/s, half HTTP), %lld send failures; log lines %lld, "
        "missing %lld, duplicated %lld, malformed %lld\n",
        total, static_cast<double>(total) / runSeconds, sendFailures.load(), log.lines, log.missing,
        log.duplicated, log.malformed);
    std::printf(
        "peers:       %lld connect-and-close, %lld idle, %lld failed; \"Already left.\" "
        "entries %lld; other entries %lld\n",
        churned.load(), idled.load(), peerFailures.load(), leftShown.load(), otherRecords.load());
    std::printf("descriptors: %ld at start, peak %ld, %ld after Stop, %ld at the end\n", fdsAtStart,
                fdsPeak, fdsAfterStop, fdsAtEnd);
    std::printf(
        "threads:     %ld at start, peak %ld, %ld after Stop, %ld at the end; Stop and "
        "reaping took %.1f ms\n",
        threadsAtStart, threadsPeak, threadsAfterStop, threadsAtEnd, stopMs);
    std::printf(
        "memory:      RSS %.1f MB at start; average %.2f MB in the first half, %.2f MB in "
        "the second (%+.2f MB, allowed +%.2f MB); peak %.2f MB; %zu samples\n",
        static_cast<double>(rssAtStart) / 1024, firstHalfKb / 1024, secondHalfKb / 1024,
        (secondHalfKb - firstHalfKb) / 1024, allowedGrowthKb / 1024,
        static_cast<double>(peakKb) / 1024, rssSamples.size());
    if (!kMemoryChecked)
        std::printf("memory:      not checked in a sanitizer build\n");
    std::printf("cpu:         %.2f s of CPU in %.1f s (%.1f %% of one core), senders included\n",
                cpuSeconds, runSeconds, 100.0 * cpuSeconds / runSeconds);

    constexpr long kServerDescriptors = 4;
    struct Check {
        const char* name;
        bool ok;
    };
    const Check checks[] = {
        {"every report sent and answered", sendFailures.load() == 0 && total > 0},
        {"every peer connected", peerFailures.load() == 0},
        {"every report and peer shown in time", drained && otherRecords.load() == 0},
        {"every report logged exactly once and whole",
         log.missing == 0 && log.duplicated == 0 && log.malformed == 0 && log.lines == total},
        {"every thread reaped after Stop", reaped},
        // After Stop the server still holds its own: the event loop's epoll, eventfd and
        // timerfd, and the event log kept open. Every connection's is gone.
        {"descriptors back to the start",
         fdsAfterStop <= fdsAtStart + kServerDescriptors && fdsAtEnd == fdsAtStart},
        {"threads back to the start",
         threadsAfterStop == threadsAtStart && threadsAtEnd == threadsAtStart},
        {"memory did not grow", memoryOk},
    };
    bool allOk = true;
    for (const Check& c : checks) {
        if (!c.ok) {
            std::printf("FAILED:      %s\n", c.name);
            allOk = false;
        }
    }
    std::printf("%s\n", allOk ? "soak passed" : "soak FAILED");
    return allOk ? 0 : 1;
}
