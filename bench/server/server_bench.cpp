// Report server benchmark: starts the server in-process on a loopback port, pushes N
// reports over C parallel senders (one connection per report, as a PBX sends them),
// prints reports per second and how many were lost, then holds K idle connections open for
// a few seconds and prints the process's CPU use meanwhile.
//
//   server_bench [--reports N] [--connections C] [--idle K] [--idle-seconds S] [--http]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "server/event_log.h"
#include "server/report_server.h"
#include "tests/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvane::UniqueFd;

struct Options {
    int reports = 5000;
    int connections = 20;
    int idle = 100;
    double idleSeconds = 3.0;
    bool http = false;
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--reports" && hasValue) {
            o.reports = std::atoi(argv[++i]);
        } else if (arg == "--connections" && hasValue) {
            o.connections = std::atoi(argv[++i]);
        } else if (arg == "--idle" && hasValue) {
            o.idle = std::atoi(argv[++i]);
        } else if (arg == "--idle-seconds" && hasValue) {
            o.idleSeconds = std::atof(argv[++i]);
        } else if (arg == "--http") {
            o.http = true;
        } else {
            return false;
        }
    }
    return o.reports > 0 && o.connections > 0 && o.idle >= 0 && o.idleSeconds > 0;
}

std::string Report(int n, bool http) {
    std::string body = "{\"type\":\"CallStatus\",\"sn\":" + std::to_string(n) +
                       ",\"call\":{\"from\":\"1001\",\"to\":\"1002\",\"state\":\"ringing\"}}";
    if (!http)
        return body;
    return "POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends one report and waits until the server closes the connection.
bool SendOne(std::uint16_t port, const std::string& report) {
    UniqueFd s = morvane::test::Connect(port, 10);
    if (!s)
        return false;
    if (!morvane::test::SendAll(s.Get(), report))
        return false;
    char buf[256];
    while (::recv(s.Get(), buf, sizeof buf, 0) > 0) {
    }
    return true;
}

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::size_t CountLines(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return 0;
    std::size_t lines = 0;
    int c = 0;
    while ((c = std::fgetc(f)) != EOF)
        lines += c == '\n' ? 1 : 0;
    std::fclose(f);
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fputs(
            "usage: server_bench [--reports N] [--connections C] [--idle K] [--idle-seconds S] "
            "[--http]\n",
            stderr);
        return 2;
    }

    char dirPattern[] = "/tmp/mad_server_bench_XXXXXX";
    if (::mkdtemp(dirPattern) == nullptr)
        return 1;
    const std::string dir = dirPattern;
    const std::string logPath = dir + "/log.txt";

    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    std::string failure;
    std::atomic<long long> records{0};
    morvane::Reporter reporter;
    reporter.appendRecord = [&](std::string text) {
        if (text == "Server started. Start to monitor the port.") {
            std::lock_guard g(lock);
            started = true;
            changed.notify_all();
        }
        records.fetch_add(1, std::memory_order_relaxed);
    };
    reporter.showMessage = [&](std::string text, morvane::MessageKind) {
        std::lock_guard g(lock);
        failure = text;
        changed.notify_all();
    };

    int exitStatus = 0;
    {
        std::atomic<int> handled{0};
        morvane::ReportServer server(reporter, logPath);
        server.SetReportHandler([&] {
            handled.fetch_add(1);
            std::lock_guard g(lock);
            changed.notify_all();
        });
        const std::uint16_t port = morvane::test::FreePort();
        server.Start(port);
        {
            std::unique_lock g(lock);
            changed.wait_for(g, std::chrono::seconds(10),
                             [&] { return started || !failure.empty(); });
            if (!started) {
                std::fprintf(stderr, "server did not start: %s\n", failure.c_str());
                return 1;
            }
        }

        // Throughput: N reports over C parallel senders.
        std::atomic<int> next{0};
        std::atomic<int> sendFailures{0};
        const auto begin = Clock::now();
        std::vector<std::thread> senders;
        for (int c = 0; c < o.connections; ++c) {
            senders.emplace_back([&] {
                for (int n = next++; n < o.reports; n = next++) {
                    if (!SendOne(port, Report(n, o.http)))
                        ++sendFailures;
                }
            });
        }
        for (auto& t : senders)
            t.join();
        {
            std::unique_lock g(lock);
            changed.wait_for(g, std::chrono::seconds(30), [&] { return handled >= o.reports; });
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const int received = handled.load();
        const std::size_t logged = CountLines(logPath);
        const long long lost =
            o.reports - std::min<long long>(received, static_cast<long long>(logged));
        std::printf("reports:  %d %s reports over %d parallel senders in %.3f s: %.0f reports/s\n",
                    o.reports, o.http ? "HTTP" : "plain", o.connections, seconds,
                    received / seconds);
        std::printf("          received %d, log lines %zu, send failures %d, lost %lld\n", received,
                    logged, sendFailures.load(), lost);
        if (lost != 0)
            exitStatus = 1;

        // Idle: K connections that send nothing.
        if (o.idle > 0) {
            std::vector<UniqueFd> idle;
            for (int i = 0; i < o.idle; ++i)
                idle.push_back(morvane::test::Connect(port, 10));
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (server.Clients().size() < static_cast<std::size_t>(o.idle) &&
                   Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const std::size_t waiting = server.Clients().size();
            const double cpuBefore = CpuSeconds();
            const auto wallBefore = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(o.idleSeconds));
            const double cpu = CpuSeconds() - cpuBefore;
            const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
            std::printf(
                "idle:     %zu connections waiting for %.1f s: CPU %.4f s (%.3f %% of one core)\n",
                waiting, wall, cpu, 100.0 * cpu / wall);
        }

        const auto stopBegin = Clock::now();
        server.Stop();
        server.Shutdown();
        std::printf("shutdown: stop and join of all threads took %.1f ms\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - stopBegin).count());
    }
    std::filesystem::remove_all(dir);
    return exitStatus;
}
