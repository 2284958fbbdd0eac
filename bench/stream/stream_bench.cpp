// Reports into NATS JetStream: reports per second under `ab -n N -c C` (a small JSON POST,
// one connection per report, as a PBX sends them) for the report server as `listen` runs
// it, then the same run with --nats: into a stream of one replica on one nats-server, and
// into a stream of three replicas on a three-node cluster (all on loopback, storing in a
// temporary directory). A report is answered 200 there only once it is in log.txt and the
// stream has acknowledged it. The goal is at least half the rate without the stream.
// It installs nothing: without ab (apache2-utils) or nats-server it says what is skipped.
// First it prints the start-up of the headless program beside the window program's.
//
//   stream_bench [--requests N] [--concurrency C]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/event_log.h"
#include "server/report_server.h"
#include "tests/stream/nats_cluster.h"
#include "tests/support/loopback.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int requests = 20000;
    int concurrency = 50;
};

// The first executable called `name` on PATH (or in /usr/sbin), or empty.
std::string Find(const std::string& name) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin";
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Runs a program with its output captured; returns the output (empty on failure).
std::string Capture(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (rc == 0) {
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(out[0]);
    return text;
}

double AbField(const std::string& report, const std::string& label) {
    const auto at = report.find(label);
    return at == std::string::npos ? 0 : std::atof(report.c_str() + at + label.size());
}

struct Run {
    double perSecond = 0;
    long answered200 = 0;
    std::optional<std::uint64_t> inStream;
};

// One ab run against a report server publishing to `urls` (none: no stream).
std::optional<Run> Measure(const std::string& ab, const std::string& dir, const std::string& body,
                           const Options& o, const std::string& urls,
                           morvane::test::StreamClient* client) {
    std::atomic<std::uint16_t> port{0};
    morvane::Reporter reporter;
    reporter.serverStatus = [&](const morvane::ServerStatus& s) {
        if (s.state == morvane::ServerState::Listening)
            port = s.port;
    };
    std::filesystem::remove(dir + "/log.txt");
    morvane::EventLog log(dir + "/log.txt");
    morvane::ReportServer server(reporter, log);
    morvane::ServerSettings settings;
    settings.bind = "127.0.0.1";
    settings.maxPerSender = std::numeric_limits<std::size_t>::max();
    settings.stream.urls = urls;
    server.Start(0, settings);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (port == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (port == 0)
        return std::nullopt;
    // The first report waits for the connection to NATS; the run starts after it.
    if (!urls.empty()) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::string warm =
                Capture({ab, "-q", "-n", "1", "-p", body, "-T", "application/json",
                         "http://127.0.0.1:" + std::to_string(port) + "/report"});
            if (AbField(warm, "Complete requests:") == 1 && warm.find("Non-2xx") == std::string::npos)
                break;
        }
    }
    const std::string report =
        Capture({ab, "-q", "-n", std::to_string(o.requests), "-c", std::to_string(o.concurrency),
                 "-p", body, "-T", "application/json",
                 "http://127.0.0.1:" + std::to_string(port) + "/report"});
    server.Shutdown();
    if (report.find("Requests per second:") == std::string::npos)
        return std::nullopt;
    Run run;
    run.perSecond = AbField(report, "Requests per second:");
    run.answered200 = static_cast<long>(AbField(report, "Complete requests:") -
                                        AbField(report, "Failed requests:") -
                                        AbField(report, "Non-2xx responses:"));
    if (client != nullptr)
        run.inStream = client->Count("PBX");
    return run;
}

void Print(const char* label, const std::optional<Run>& run, double base) {
    if (!run) {
        std::printf("  %-36s did not run\n", label);
        return;
    }
    std::printf("  %-36s %8.0f reports/s  (%ld answered 200", label, run->perSecond,
                run->answered200);
    if (run->inStream)
        std::printf(", %llu in the stream", static_cast<unsigned long long>(*run->inStream));
    std::printf(")");
    if (base > 0)
        std::printf("  %.2fx without the stream", run->perSecond / base);
    std::puts("");
}

// The start-up of a program: `PROGRAM --version` ten times; the median wall time and the
// most resident memory it took.
void PrintStartUp(const char* label, const char* program) {
    std::vector<double> ms;
    long mostKb = 0;
    for (int i = 0; i < 10; ++i) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char* args[] = {const_cast<char*>(program), const_cast<char*>("--version"), nullptr};
        const auto start = Clock::now();
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, program, &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        rusage usage{};
        if (rc != 0 || ::wait4(pid, &status, 0, &usage) != pid) {
            std::printf("  %-36s did not run\n", label);
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        mostKb = std::max(mostKb, usage.ru_maxrss);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("  %-36s %6.1f ms  %6.1f MB resident\n", label, ms[ms.size() / 2],
                static_cast<double>(mostKb) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--requests")
            o.requests = std::atoi(argv[i + 1]);
        else if (arg == "--concurrency")
            o.concurrency = std::atoi(argv[i + 1]);
        else
            o.requests = 0;
    }
    if (argc % 2 == 0 || o.requests <= 0 || o.concurrency <= 0) {
        std::fputs("usage: stream_bench [--requests N] [--concurrency C]\n", stderr);
        return 2;
    }
    std::puts("start-up: --version, the median of ten runs");
    PrintStartUp("headless (morvaneapidemo-cli)", MAD_CLI_PATH);
#ifdef MAD_WINDOW_PATH
    PrintStartUp("window program (MorvaneAPIDemo)", MAD_WINDOW_PATH);
#endif
    const std::string ab = Find("ab");
    if (ab.empty()) {
        std::puts("skipped: ab not installed (Debian package apache2-utils)");
        return 0;
    }
    char pattern[] = "/tmp/mad_stream_bench_XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const std::string dir = pattern;
    const std::string body = dir + "/report.json";
    std::ofstream(body) << R"({"type":"CallStatus","sn":1,"call":{"from":"1001","to":"1002",)"
                        << R"("state":"ringing"}})";

    std::printf("reports: ab -n %d -c %d, a %zu-byte JSON POST, one connection each\n", o.requests,
                o.concurrency, static_cast<std::size_t>(std::filesystem::file_size(body)));
    const std::optional<Run> plain = Measure(ab, dir, body, o, {}, nullptr);
    Print("without a stream", plain, 0);
    const double base = plain ? plain->perSecond : 0;

    if (std::string(NATS_SERVER_PATH).empty()) {
        std::puts("  skipped: nats-server not installed (Debian package nats-server)");
    } else {
        {
            std::filesystem::create_directories(dir + "/one");
            morvane::test::NatsNode node(dir + "/one", "one", morvane::test::FreePort());
            std::optional<Run> run;
            if (node.Start()) {
                morvane::test::StreamClient client(node.Url());
                if (client.AddStream("PBX", "pbx.reports", 1))
                    run = Measure(ab, dir, body, o, node.Url(), &client);
            }
            Print("--nats, 1 server, 1 replica", run, base);
        }
        {
            std::filesystem::create_directories(dir + "/three");
            morvane::test::NatsCluster cluster(dir + "/three");
            std::optional<Run> run;
            if (cluster.Start()) {
                morvane::test::StreamClient client(cluster.Urls());
                if (client.AddStream("PBX", "pbx.reports", 3))
                    run = Measure(ab, dir, body, o, cluster.Urls(), &client);
            }
            Print("--nats, 3-node cluster, 3 replicas", run, base);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
