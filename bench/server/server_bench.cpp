// Report server benchmark, side by side in one run:
//  - reports per second under `ab -n N -c C` (a small JSON POST), with a connection per
//    report and with connections kept open (ab -k), for this server (plain, and writing the
//    --har archive as well), for nginx logging every request body (proxied through an
//    upstream that keeps its connections), and for nginx answering 200 without reading the
//    body; with the reports lost;
//  - the event log's syncs per second and reports per sync at 1, 50 and 500 senders
//    (ab -k -c 1, 50, 500);
//  - whether syncs of one file overlap: syncs per second with 1, 2 and 4 threads each
//    appending a line and syncing it;
//  - K idle connections: this server's threads and resident memory per connection, and
//    its CPU use while they idle.
// It installs nothing: without ab (Debian apache2-utils) or nginx (nginx-light) it says
// "skipped: ... not installed" for what needs them.
//
//   server_bench [--requests N] [--concurrency C] [--rounds R] [--idle K]
//                [--idle-seconds S] [--only close|close-har|k|k-har] [--pin yes|no]
//
// Each way is run R times (default 5), nginx and this server one after the other in each
// round, and the medians are compared: a shared machine's speed drifts by a fifth from one
// second to the next, and one run of each says little. The TCP segments per report (both
// directions, over loopback) are counted from /proc/net/snmp, and the share of the
// machine's CPU left idle (or waiting on I/O) while ab ran from /proc/stat: a server that
// leaves much of it idle is waiting (on a sync, say), one that leaves little is CPU-bound.
//
// --pin yes puts ab on the first CPU and the servers (this one's threads, nginx) on the
// second: on a machine of two cores, neither then takes the other's, and the rounds of a
// row often differ by a few per cent rather than by a fifth or more. A slow spell of a
// shared machine still widens them, and the kernel's own work (the log's syncs, the
// network's) still goes where the kernel puts it.
//
// --only runs one row of this server alone (no nginx, no sync table, no idle
// connections), for a profiler: under callgrind, the difference between two runs with
// different --requests, divided by the difference, is what one report costs.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "formats/har.h"
#include "server/event_log.h"
#include "server/report_server.h"
#include "tests/support/loopback.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using morvane::UniqueFd;

struct Options {
    int requests = 20000;
    int concurrency = 50;
    int rounds = 5;
    int idle = 5000;
    double idleSeconds = 3.0;
    std::string only;  // one row of this server alone, or empty for everything
    bool pin = false;  // ab on CPU 0, the servers on CPU 1
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (arg == "--requests") {
            o.requests = std::atoi(value);
        } else if (arg == "--concurrency") {
            o.concurrency = std::atoi(value);
        } else if (arg == "--rounds") {
            o.rounds = std::atoi(value);
        } else if (arg == "--idle") {
            o.idle = std::atoi(value);
        } else if (arg == "--idle-seconds") {
            o.idleSeconds = std::atof(value);
        } else if (arg == "--pin") {
            if (std::string(value) != "yes" && std::string(value) != "no")
                return false;
            o.pin = std::string(value) == "yes";
        } else if (arg == "--only") {
            o.only = value;
            if (o.only != "close" && o.only != "close-har" && o.only != "k" && o.only != "k-har")
                return false;
        } else {
            return false;
        }
    }
    return o.requests > 0 && o.concurrency > 0 && o.rounds > 0 && o.idle >= 0 &&
           o.idleSeconds > 0;
}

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

// Keeps the calling thread, and what it makes from then on, to one CPU; false when it
// cannot (no such CPU).
bool RunOn(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Runs a program with its output captured; returns the output (empty on failure). `cpu`: the
// one CPU it runs on (this thread's CPUs are set for the spawn and put back after it), or -1.
std::string Capture(const std::vector<std::string>& args, int cpu = -1) {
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
    cpu_set_t mine;
    const bool pinned = cpu >= 0 && ::sched_getaffinity(0, sizeof mine, &mine) == 0 && RunOn(cpu);
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    if (pinned)
        ::sched_setaffinity(0, sizeof mine, &mine);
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

struct AbResult {
    double perSecond = 0;
    double segments = 0;  // TCP segments sent over loopback per request, both ends
    long complete = 0;
    long failed = 0;
    long non2xx = 0;
    double idle = 0;  // the share of the machine's CPU time left idle (or waiting on I/O)
};

// The machine's CPU time from /proc/stat: all of it, and what was idle or waiting on I/O.
struct CpuTimes {
    long long total = 0;
    long long idle = 0;
};
CpuTimes MachineCpuTimes() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    CpuTimes times;
    stat >> cpu;
    // user nice system idle iowait irq softirq steal (guest time is counted in user)
    for (int field = 0; field < 8; ++field) {
        long long value = 0;
        if (!(stat >> value))
            break;
        times.total += value;
        if (field == 3 || field == 4)
            times.idle += value;
    }
    return times;
}

// TCP segments this machine has sent (OutSegs in /proc/net/snmp); over loopback each is
// also received, so it counts both ends' segments once.
long TcpSegmentsSent() {
    std::ifstream snmp("/proc/net/snmp");
    std::string line;
    std::vector<std::string> names;
    while (std::getline(snmp, line)) {
        if (!line.starts_with("Tcp: "))
            continue;
        std::istringstream fields(line.substr(5));
        std::vector<std::string> values;
        for (std::string field; fields >> field;)
            values.push_back(field);
        if (names.empty()) {
            names = values;
            continue;
        }
        for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
            if (names[i] == "OutSegs")
                return std::atol(values[i].c_str());
        }
    }
    return 0;
}

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The figure after `label` in ab's report.
double AbField(const std::string& report, const std::string& label) {
    const auto at = report.find(label);
    if (at == std::string::npos)
        return 0;
    return std::atof(report.c_str() + at + label.size());
}

std::optional<AbResult> RunAb(const std::string& ab, const std::string& bodyFile,
                              std::uint16_t port, int requests, int concurrency, bool keepAlive,
                              int cpu) {
    std::vector<std::string> args = {
        ab, "-q", "-n", std::to_string(requests), "-c", std::to_string(concurrency)};
    if (keepAlive)
        args.push_back("-k");
    for (const std::string& more :
         {std::string("-p"), bodyFile, std::string("-T"), std::string("application/json"),
          "http://127.0.0.1:" + std::to_string(port) + "/report"})
        args.push_back(more);
    const long segmentsBefore = TcpSegmentsSent();
    const CpuTimes cpuBefore = MachineCpuTimes();
    const std::string report = Capture(args, cpu);
    const CpuTimes cpuAfter = MachineCpuTimes();
    const long segments = TcpSegmentsSent() - segmentsBefore;
    if (report.find("Requests per second:") == std::string::npos)
        return std::nullopt;
    AbResult r;
    r.perSecond = AbField(report, "Requests per second:");
    r.complete = static_cast<long>(AbField(report, "Complete requests:"));
    r.failed = static_cast<long>(AbField(report, "Failed requests:"));
    r.non2xx = static_cast<long>(AbField(report, "Non-2xx responses:"));
    r.segments = static_cast<double>(segments) / static_cast<double>(std::max(1, requests));
    const long long total = cpuAfter.total - cpuBefore.total;
    if (total > 0)
        r.idle = static_cast<double>(cpuAfter.idle - cpuBefore.idle) / static_cast<double>(total);
    return r;
}

std::size_t CountLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::size_t lines = 0;
    std::string line;
    while (std::getline(in, line))
        ++lines;
    return lines;
}

// nginx on its own prefix; killed when this goes.
class Nginx {
  public:
    Nginx(const std::string& binary, const std::string& dir, const std::string& config) {
        std::ofstream(dir + "/nginx.conf") << config;
        const std::string prefix = dir + "/";
        const std::string conf = dir + "/nginx.conf";
        const char* argv[] = {binary.c_str(), "-p", prefix.c_str(), "-c", conf.c_str(), nullptr};
        if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv),
                          environ) != 0)
            m_pid = -1;
    }
    ~Nginx() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGQUIT);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    bool Running() const { return m_pid > 0; }

  private:
    pid_t m_pid = -1;
};

bool WaitListening(std::uint16_t port) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (morvane::test::Connect(port, 1).Valid())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string NginxConfig(const std::string& dir, std::uint16_t front, std::uint16_t back,
                        bool logBodies) {
    std::string c = "worker_processes 1;\ndaemon off;\nuser root;\npid " + dir +
                    "/nginx.pid;\nerror_log " + dir +
                    "/error.log crit;\nevents { worker_connections 4096; }\nhttp {\n"
                    "  access_log off;\n  client_body_temp_path " +
                    dir + "/body;\n  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " +
                    dir + "/fastcgi;\n  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " +
                    dir + "/scgi;\n  log_format bodies '$request_body';\n";
    if (logBodies) {
        // The body is read (and so can be logged) because the request is proxied, through an
        // upstream whose connections stay open.
        c += "  upstream back { server 127.0.0.1:" + std::to_string(back) +
             "; keepalive 64; }\n"
             "  server { listen 127.0.0.1:" +
             std::to_string(front) + "; location / { access_log " + dir +
             "/bodies.log bodies; proxy_http_version 1.1; proxy_set_header Connection \"\"; "
             "proxy_pass http://back; } }\n  server { listen 127.0.0.1:" +
             std::to_string(back) + "; location / { return 200; } }\n";
    } else {
        c += "  server { listen 127.0.0.1:" + std::to_string(front) +
             "; location / { return 200; } }\n";
    }
    return c + "}\n";
}

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long ResidentKb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long ThreadsOfProcess() {
    long n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fputs(
            "usage: server_bench [--requests N] [--concurrency C] [--rounds R] [--idle K] "
            "[--idle-seconds S] [--only close|close-har|k|k-har] [--pin yes|no]\n",
            stderr);
        return 2;
    }
    char pattern[] = "/tmp/mad_server_bench_XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const std::string dir = pattern;
    const std::string body = dir + "/report.json";
    std::ofstream(body) << R"({"type":"CallStatus","sn":1,"call":{"from":"1001","to":"1002",)"
                        << R"("state":"ringing"}})";

    std::printf("reports: ab -n %d -c %d, a %zu-byte JSON POST\n", o.requests, o.concurrency,
                static_cast<std::size_t>(std::filesystem::file_size(body)));
    // From here on, what this thread makes (nginx, this server's threads) runs on CPU 1.
    const int abCpu = o.pin ? 0 : -1;
    if (o.pin) {
        if (std::thread::hardware_concurrency() < 2 || !RunOn(1)) {
            std::puts("  --pin: this machine has no second CPU");
            return 1;
        }
        std::puts("  pinned: ab on CPU 0; the servers on CPU 1");
    }
    const std::string ab = Find("ab");
    if (ab.empty())
        std::puts("  skipped: ab not installed (Debian package apache2-utils)");
    const std::string nginx = Find("nginx");
    if (!ab.empty() && nginx.empty())
        std::puts("  skipped: nginx not installed (Debian package nginx-light)");

    // nginx: logging bodies, and answering without the body; started once, idle between runs.
    struct NginxServer {
        std::optional<Nginx> process;
        std::uint16_t port = 0;
    };
    NginxServer nginxLog;
    NginxServer nginxPlain;
    if (!ab.empty() && !nginx.empty() && o.only.empty()) {
        for (const bool logBodies : {true, false}) {
            NginxServer& server = logBodies ? nginxLog : nginxPlain;
            const std::string nginxDir = dir + (logBodies ? "/nginx-log" : "/nginx-plain");
            std::filesystem::create_directories(nginxDir);
            const std::uint16_t front = morvane::test::FreePort();
            const std::uint16_t back = morvane::test::FreePort();
            server.process.emplace(nginx, nginxDir, NginxConfig(nginxDir, front, back, logBodies));
            if (server.process->Running() && WaitListening(front))
                server.port = front;
        }
    }

    // This server, in this process: a server of its own for each run, its log synced as
    // always, the syncs counted.
    struct Ours {
        std::optional<AbResult> result;
        long logged = 0;
        long syncs = 0;
        double seconds = 0;
        double cpuSeconds = 0;  // this process's (the server's threads) during the run
    };
    auto runOurs = [&](const std::string& name, bool keepAlive, bool har, int requests,
                       int concurrency) {
        Ours ours;
        const std::string runDir = dir + "/" + name;
        std::filesystem::create_directories(runDir);
        std::atomic<long> syncs{0};
        std::atomic<std::uint16_t> port{0};
        morvane::Reporter reporter;
        reporter.serverStatus = [&](const morvane::ServerStatus& s) {
            if (s.state == morvane::ServerState::Listening)
                port = s.port;
        };
        morvane::EventLog log(runDir + "/log.txt", [&syncs](int fd) {
            syncs.fetch_add(1, std::memory_order_relaxed);
            return ::fdatasync(fd) == 0;
        });
        morvane::HarFileWriter archive;
        morvane::ReportServer server(reporter, log);
        if (har && archive.Open(runDir + "/reports.har")) {
            // As listen --har does it.
            server.SetArchive(
                {[](const morvane::ReportItem& item) { return morvane::HarEntry(item); },
                 [&archive](const std::vector<std::string>& entries) {
                     archive.AppendEntries(entries);
                 }});
        }
        // ab comes from 127.0.0.1: no cap on connections per sender.
        morvane::ServerSettings settings;
        settings.maxPerSender = std::numeric_limits<std::size_t>::max();
        server.Start(0, settings);
        const auto started = Clock::now() + std::chrono::seconds(10);
        while (port == 0 && Clock::now() < started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (port == 0)
            return ours;
        const auto begin = Clock::now();
        const double cpuBegin = CpuSeconds();
        ours.result = RunAb(ab, body, port, requests, concurrency, keepAlive, abCpu);
        ours.cpuSeconds = CpuSeconds() - cpuBegin;
        ours.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        server.Shutdown();
        ours.syncs = syncs.load();
        ours.logged = static_cast<long>(CountLines(runDir + "/log.txt"));
        return ours;
    };
    if (!ab.empty() && !o.only.empty()) {
        const bool keepAlive = o.only.starts_with("k");
        const bool har = o.only.ends_with("-har");
        const Ours ours = runOurs(o.only, keepAlive, har, o.requests, o.concurrency);
        if (!ours.result) {
            std::puts("  this server: ab failed");
            return 1;
        }
        std::printf(
            "  %s: %.0f reports/s, %ld logged, %.1f us of CPU per report, %.1f reports per sync\n",
            o.only.c_str(), ours.result->perSecond, ours.logged,
            1e6 * ours.cpuSeconds / static_cast<double>(std::max(1, o.requests)),
            static_cast<double>(ours.logged) / static_cast<double>(std::max(1L, ours.syncs)));
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        return 0;
    }
    if (!ab.empty()) {
        std::printf("  each row: the median of %d rounds; in a round the rows run one after the "
                    "other\n",
                    o.rounds);
        for (const bool keepAlive : {false, true}) {
            std::printf(keepAlive ? "  connections kept open (ab -k):\n"
                                  : "  a connection per report:\n");
            struct Way {
                const char* label;
                std::vector<double> perSecond;
                std::vector<double> segments;
                std::vector<double> idle;
                std::vector<double> cpu;  // this server's, per report
                long answered = 0;
                long logged = 0;
                bool failed = false;
            };
            Way ways[4] = {{"nginx logging request bodies", {}, {}, {}, {}},
                           {"nginx, 200 without the body", {}, {}, {}, {}},
                           {"this server", {}, {}, {}, {}},
                           {"this server, --har on", {}, {}, {}, {}}};
            std::vector<double> ratio[2];  // this server (plain, --har) over nginx logging bodies
            for (int round = 0; round < o.rounds; ++round) {
                double nginxLogging = 0;
                for (int w = 0; w < 4; ++w) {
                    Way& way = ways[w];
                    if (w < 2) {
                        const NginxServer& server = w == 0 ? nginxLog : nginxPlain;
                        if (server.port == 0 || (keepAlive && w == 1)) {
                            way.failed = true;
                            continue;
                        }
                        const auto result =
                            RunAb(ab, body, server.port, o.requests, o.concurrency, keepAlive,
                                  abCpu);
                        if (!result) {
                            way.failed = true;
                            continue;
                        }
                        way.perSecond.push_back(result->perSecond);
                        way.segments.push_back(result->segments);
                        way.idle.push_back(result->idle);
                        if (w == 0)
                            nginxLogging = result->perSecond;
                        continue;
                    }
                    const bool har = w == 3;
                    const Ours ours =
                        runOurs(std::string(keepAlive ? "k" : "close") + (har ? "-har" : "") +
                                    "-" + std::to_string(round),
                                keepAlive, har, o.requests, o.concurrency);
                    if (!ours.result) {
                        way.failed = true;
                        continue;
                    }
                    way.perSecond.push_back(ours.result->perSecond);
                    way.segments.push_back(ours.result->segments);
                    way.idle.push_back(ours.result->idle);
                    way.cpu.push_back(1e6 * ours.cpuSeconds /
                                      static_cast<double>(std::max(1, o.requests)));
                    way.answered +=
                        ours.result->complete - ours.result->failed - ours.result->non2xx;
                    way.logged += ours.logged;
                    if (nginxLogging > 0)
                        ratio[w - 2].push_back(ours.result->perSecond / nginxLogging);
                }
            }
            const double nginxMedian = Median(ways[0].perSecond);
            for (int w = 0; w < 4; ++w) {
                const Way& way = ways[w];
                if (way.perSecond.empty()) {
                    if (!(keepAlive && w == 1))
                        std::printf("    %s: did not run\n", way.label);
                    continue;
                }
                std::printf("    %-30s%8.0f reports/s (%.0f-%.0f)  %4.1f segments  %3.0f%% idle",
                            way.label, Median(way.perSecond),
                            *std::min_element(way.perSecond.begin(), way.perSecond.end()),
                            *std::max_element(way.perSecond.begin(), way.perSecond.end()),
                            Median(way.segments), 100 * Median(way.idle));
                if (w >= 2) {
                    std::printf("  %4.1f us CPU", Median(way.cpu));
                    if (nginxMedian > 0 && !ratio[w - 2].empty())
                        std::printf("  %.2fx nginx logging bodies (rounds %.2f-%.2f)",
                                    Median(way.perSecond) / nginxMedian,
                                    *std::min_element(ratio[w - 2].begin(), ratio[w - 2].end()),
                                    *std::max_element(ratio[w - 2].begin(), ratio[w - 2].end()));
                    const long lost = way.answered - way.logged;
                    std::printf("  (%ld answered 200, %ld acknowledged but not logged)",
                                way.answered, lost > 0 ? lost : 0);
                }
                if (way.failed)
                    std::printf("  (a run failed)");
                std::printf("\n");
            }
        }
        // Group commit: how many reports share a sync as senders grow (connections kept).
        std::puts("syncs: the event log's fdatasync per batch, ab -k");
        for (const int senders : {1, 50, 500}) {
            const Ours ours =
                runOurs("sync-" + std::to_string(senders), true, false, o.requests, senders);
            if (!ours.result || ours.syncs == 0) {
                std::printf("  c=%d: did not run\n", senders);
                continue;
            }
            std::printf("  c=%-4d %9.0f reports/s  %8.0f syncs/s  %6.1f reports per sync\n",
                        senders, ours.result->perSecond,
                        static_cast<double>(ours.syncs) / ours.seconds,
                        static_cast<double>(ours.logged) / static_cast<double>(ours.syncs));
        }
    }

    // Whether syncs overlap on this file system: threads each appending a line to one file
    // and syncing it, in a loop. A second log writer whose sync starts while the first
    // one's is in flight pays off only if more threads give more syncs per second.
    if (o.only.empty()) {
        std::puts("syncs that overlap: threads appending a line to one file and syncing it");
        for (const int threads : {1, 2, 4}) {
            const std::string path = dir + "/overlap-" + std::to_string(threads) + ".txt";
            UniqueFd file(::open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600));
            if (!file) {
                std::printf("  %d: the file cannot be made\n", threads);
                continue;
            }
            constexpr int kSyncsEach = 1000;
            const std::string line = std::string(199, 'x') + "\n";
            std::atomic<bool> failed{false};
            const auto begin = Clock::now();
            std::vector<std::thread> writers;
            for (int t = 0; t < threads; ++t) {
                writers.emplace_back([&] {
                    for (int i = 0; i < kSyncsEach; ++i) {
                        if (::write(file.Get(), line.data(), line.size()) < 0 ||
                            ::fdatasync(file.Get()) != 0)
                            failed = true;
                    }
                });
            }
            for (std::thread& writer : writers)
                writer.join();
            const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
            std::printf("  %d thread%s %8.0f syncs/s  %5.0f us per sync%s\n", threads,
                        threads == 1 ? " " : "s", threads * kSyncsEach / seconds,
                        1e6 * seconds / kSyncsEach, failed ? "  (a write or sync failed)" : "");
        }
    }

    // Idle connections: both ends live here, so raise the descriptor limit first.
    if (o.idle > 0) {
        std::atomic<std::uint16_t> port{0};
        morvane::Reporter reporter;
        reporter.serverStatus = [&](const morvane::ServerStatus& s) {
            if (s.state == morvane::ServerState::Listening)
                port = s.port;
        };
        morvane::EventLog log(dir + "/log.txt");
        morvane::ReportServer server(reporter, log);
        morvane::ServerSettings settings;
        settings.maxPerSender = std::numeric_limits<std::size_t>::max();
        server.Start(0, settings);
        const auto started = Clock::now() + std::chrono::seconds(10);
        while (port == 0 && Clock::now() < started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (port == 0) {
            std::fputs("server_bench: the server did not start\n", stderr);
            return 1;
        }
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        const long rssBefore = ResidentKb();
        const long threadsBefore = ThreadsOfProcess();
        std::vector<UniqueFd> peers;
        peers.reserve(static_cast<std::size_t>(o.idle));
        for (int i = 0; i < o.idle; ++i) {
            UniqueFd peer = morvane::test::Connect(port, 5);
            if (!peer)
                break;
            peers.push_back(std::move(peer));
        }
        const auto held = Clock::now() + std::chrono::seconds(10);
        while (server.Clients().size() < peers.size() && Clock::now() < held)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const long rssHeld = ResidentKb();
        const long threadsHeld = ThreadsOfProcess();
        const double cpuStart = CpuSeconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(o.idleSeconds));
        const double cpu = CpuSeconds() - cpuStart;
        std::printf("idle: %zu connections held (both ends in this process)\n", peers.size());
        std::printf("  threads %ld before, %ld while held\n", threadsBefore, threadsHeld);
        std::printf(
            "  resident memory %.1f MB before, %.1f MB held: %.2f kB per connection "
            "(both ends)\n",
            static_cast<double>(rssBefore) / 1024.0, static_cast<double>(rssHeld) / 1024.0,
            static_cast<double>(rssHeld - rssBefore) /
                static_cast<double>(std::max<std::size_t>(1, peers.size())));
        std::printf("  CPU while idle: %.3f%% of a core over %.1f s\n", 100.0 * cpu / o.idleSeconds,
                    o.idleSeconds);
        server.Shutdown();
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
