// `listen` as a real process under the faults that lose reports: a signal in the middle of
// a burst, standard output closed or never read, an event log that cannot be written. In
// every case each report the server answered 200 is in log.txt exactly once.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/test_support.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

// How the child's standard output is treated.
enum class Output {
    Read,       // a reader takes everything
    Closed,     // the reader has gone (EPIPE on every write)
    NeverRead,  // the pipe fills and stays full
};

// `listen --port PORT` (and `extra` options) in a working directory of its own; with `files`,
// under that limit on open descriptors (soft and hard).
class ListenProcess {
  public:
    ListenProcess(const std::string& dir, std::uint16_t port, Output output,
                  std::vector<std::string> extra = {}, rlim_t files = 0) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        m_pipe = UniqueFd(out[0]);
        UniqueFd writeEnd(out[1]);
        std::vector<std::string> args = {LISTEN_PROCESS_PATH, "--port", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const rlimit limit{files, files};
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            if (::chdir(dir.c_str()) != 0 || ::dup2(writeEnd.Get(), STDOUT_FILENO) < 0)
                ::_exit(127);
            if (files != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(127);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        m_pid = pid;
        writeEnd.Reset();
        if (output == Output::Closed) {
            m_pipe.Reset();
        } else if (output == Output::Read) {
            m_reader = std::thread([fd = m_pipe.Get(), this] {
                char buf[65536];
                ssize_t n = 0;
                while ((n = ::read(fd, buf, sizeof buf)) > 0)
                    m_printed += static_cast<std::size_t>(n);
            });
        }
    }
    ~ListenProcess() {
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_reader.joinable())
            m_reader.join();
    }
    ListenProcess(const ListenProcess&) = delete;
    ListenProcess& operator=(const ListenProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    void Signal(int signal) const { ::kill(m_pid, signal); }

    // The exit status; -1 when it did not end within `limit` (then it is killed).
    int WaitExit(std::chrono::milliseconds limit) {
        const auto deadline = test::Clock::now() + limit;
        while (test::Clock::now() < deadline) {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }
    std::size_t Printed() const { return m_printed; }

  private:
    pid_t m_pid = -1;
    bool m_exited = false;
    UniqueFd m_pipe;
    std::thread m_reader;
    std::atomic<std::size_t> m_printed{0};
};

// How the senders of a burst use their connections.
enum class Senders {
    OnePerConnection,  // a connection per report, which the server closes after its answer
    KeepAlive,         // each sender's reports one after another on a connection it keeps
};

// Sends HTTP reports {"id":N} from several threads until each has sent its share or the
// server stops answering, and keeps the status each report was answered with.
class Burst {
  public:
    Burst(std::uint16_t port, int senders, int perSender, Senders use = Senders::OnePerConnection) {
        m_statuses.resize(static_cast<std::size_t>(senders * perSender), 0);
        for (int s = 0; s < senders; ++s) {
            m_threads.emplace_back([this, port, s, perSender, use] {
                UniqueFd kept;  // KeepAlive: the connection the next report goes on
                for (int i = 0; i < perSender; ++i) {
                    const int id = s * perSender + i;
                    const int status =
                        use == Senders::KeepAlive ? SendKept(port, kept, id) : SendOne(port, id);
                    m_statuses[static_cast<std::size_t>(id)] = status;
                    if (status == 0)
                        return;  // the server has gone
                    if (status == 200)
                        ++m_acknowledged;
                }
            });
        }
    }
    ~Burst() { Join(); }
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

    void Join() {
        for (auto& t : m_threads) {
            if (t.joinable())
                t.join();
        }
    }
    int Acknowledged() const { return m_acknowledged; }
    const std::vector<int>& Statuses() const { return m_statuses; }

    static std::string Body(int id) { return "{\"id\":" + std::to_string(id) + "}"; }

  private:
    static std::string Request(int id) {
        const std::string body = Body(id);
        return "POST /event HTTP/1.1\r\nHost: pbx\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    static int Status(const std::string& answer) {
        if (!answer.starts_with("HTTP/1.1 "))
            return 0;
        return std::atoi(answer.substr(9, 3).c_str());
    }

    // The answer's status, or 0 when there was none or the server kept the connection.
    static int SendOne(std::uint16_t port, int id) {
        UniqueFd s = test::Connect(port);
        if (!s)
            return 0;
        if (!test::SendAll(s.Get(), Request(id)))
            return 0;
        bool closed = false;
        const std::string answer = test::ReadUntilClosed(s.Get(), &closed);
        return closed ? Status(answer) : 0;
    }

    // The same on `kept`, which is opened when it is not and given up when the server
    // closes it (or answers it with Connection: close): the next report opens another.
    static int SendKept(std::uint16_t port, UniqueFd& kept, int id) {
        if (!kept)
            kept = test::Connect(port);
        if (!kept)
            return 0;
        bool closed = false;
        const std::string answer = test::SendAll(kept.Get(), Request(id))
                                       ? test::ReadAnswers(kept.Get(), 1, &closed)
                                       : std::string();
        if (closed || answer.find("\r\nConnection: close\r\n") != std::string::npos)
            kept.Reset();
        return Status(answer);
    }

    std::vector<std::thread> m_threads;
    std::vector<int> m_statuses;
    std::atomic<int> m_acknowledged{0};
};

bool WaitListening(std::uint16_t port) {
    return test::Eventually([port] { return test::Connect(port).Valid(); });
}

// Every report answered 200 is in the log exactly once, and nothing is logged twice.
void ExpectAcknowledgedLoggedOnce(const Burst& burst, const std::string& log) {
    std::map<std::string, int> times;
    for (const std::string& entry : test::LogEntries(test::ReadFile(log)))
        ++times[entry];
    int missing = 0;
    for (std::size_t id = 0; id < burst.Statuses().size(); ++id) {
        if (burst.Statuses()[id] == 200 && times[Burst::Body(static_cast<int>(id))] != 1)
            ++missing;
    }
    EXPECT_EQ(missing, 0) << "acknowledged reports not logged exactly once";
    for (const auto& [entry, n] : times)
        EXPECT_LE(n, 1) << entry;
}

struct Fault {
    const char* name;
    Output output;
    int signal;          // sent mid-burst; 0: SIGTERM after the burst
    bool logUnwritable;  // log.txt is a directory
};

// Each fault with senders that use a connection per report (the server told to close
// each after its answer, --no-keep-alive), and with senders that keep theirs open.
class ListenFaults : public ::testing::TestWithParam<std::tuple<Fault, Senders>> {};

TEST_P(ListenFaults, EveryAcknowledgedReportIsLoggedOnce) {
    const Fault& fault = std::get<0>(GetParam());
    const Senders senders = std::get<1>(GetParam());
    test::TempDir dir;
    const std::string log = dir.File("log.txt");
    if (fault.logUnwritable)
        std::filesystem::create_directory(log);
    const std::uint16_t port = test::FreePort();
    std::vector<std::string> options;
    if (senders == Senders::OnePerConnection)
        options.push_back("--no-keep-alive");
    ListenProcess listen(dir.Path().string(), port, fault.output, options);
    ASSERT_TRUE(listen.Started());
    ASSERT_TRUE(WaitListening(port));

    constexpr int kSenders = 8;
    constexpr int kPerSender = 250;
    Burst burst(port, kSenders, kPerSender, senders);
    if (fault.signal != 0) {
        // Mid-burst: once some reports are in, while the rest are on their way.
        ASSERT_TRUE(test::Eventually([&] { return burst.Acknowledged() >= 300; }));
        listen.Signal(fault.signal);
        EXPECT_EQ(listen.WaitExit(10s), 0) << "did not stop cleanly";
        burst.Join();
    } else {
        burst.Join();
        listen.Signal(SIGTERM);
        EXPECT_EQ(listen.WaitExit(10s), 0) << "did not stop cleanly";
    }

    if (fault.logUnwritable) {
        // Nothing could be logged, so nothing was acknowledged; senders were told to retry.
        EXPECT_EQ(burst.Acknowledged(), 0);
        int unavailable = 0;
        for (const int status : burst.Statuses())
            unavailable += status == 503 ? 1 : 0;
        EXPECT_EQ(unavailable, kSenders * kPerSender);
        return;
    }
    if (fault.signal == 0) {
        EXPECT_EQ(burst.Acknowledged(), kSenders * kPerSender) << "a report was not answered";
    }
    ExpectAcknowledgedLoggedOnce(burst, log);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ListenFaults,
    ::testing::Combine(::testing::Values(Fault{"SigtermMidBurst", Output::Read, SIGTERM, false},
                                         Fault{"SighupMidBurst", Output::Read, SIGHUP, false},
                                         Fault{"OutputClosed", Output::Closed, 0, false},
                                         Fault{"OutputNeverRead", Output::NeverRead, 0, false},
                                         Fault{"LogUnwritable", Output::Read, 0, true}),
                       ::testing::Values(Senders::OnePerConnection, Senders::KeepAlive)),
    [](const ::testing::TestParamInfo<std::tuple<Fault, Senders>>& param) {
        return std::string(std::get<0>(param.param).name) +
               (std::get<1>(param.param) == Senders::KeepAlive ? "KeepAlive" : "");
    });

// `--max-reports N` under concurrent senders: exactly N reports are logged and answered 200,
// the others are answered 503 (or find the server gone), and listen stops by itself.
TEST(ListenMaxReports, ExactlyThatManyAreLoggedAndAnsweredUnderConcurrentSenders) {
    constexpr int kLimit = 100;
    test::TempDir dir;
    const std::string log = dir.File("log.txt");
    const std::uint16_t port = test::FreePort();
    ListenProcess listen(dir.Path().string(), port, Output::Read,
                         {"--max-reports", std::to_string(kLimit), "--no-keep-alive"});
    ASSERT_TRUE(listen.Started());
    ASSERT_TRUE(WaitListening(port));

    Burst burst(port, 80, 4);
    burst.Join();
    EXPECT_EQ(listen.WaitExit(10s), 0) << "did not stop by itself";

    std::map<int, int> answers;
    for (const int status : burst.Statuses())
        ++answers[status];
    EXPECT_EQ(answers[200], kLimit);
    EXPECT_EQ(answers[200] + answers[503] + answers[0], 80 * 4)
        << "answers other than 200 and 503";
    EXPECT_EQ(test::LogEntries(test::ReadFile(log)).size(), static_cast<std::size_t>(kLimit));
    ExpectAcknowledgedLoggedOnce(burst, log);
}

// Under a low limit on open descriptors (`ulimit -n`), connections that send nothing cannot
// lock every sender out: when descriptors run short, the connections idle longest are
// closed so that a new sender is served at once, long before the idle bound.
TEST(ListenUnderFewDescriptors, TheConnectionsIdleLongestMakeRoomForNewSenders) {
    constexpr rlim_t kFiles = 128;
    test::TempDir dir;
    const std::uint16_t port = test::FreePort();
    ListenProcess listen(dir.Path().string(), port, Output::Read, {}, kFiles);
    ASSERT_TRUE(listen.Started());
    ASSERT_TRUE(WaitListening(port));

    // Twice as many idle connections as the server may have descriptors.
    std::vector<UniqueFd> idle;
    for (rlim_t i = 0; i < 2 * kFiles; ++i) {
        idle.push_back(test::Connect(port));
        ASSERT_TRUE(idle.back().Valid()) << "connection " << i;
    }
    const std::string report = "{\"new\":\"sender\"}";
    const std::string answer = test::SendReport(
        port, "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(report.size()) +
                  "\r\n\r\n" + report);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // The first to come, idle longest, has been closed.
    bool closed = false;
    test::ReadUntilClosed(idle.front().Get(), &closed);
    EXPECT_TRUE(closed);

    listen.Signal(SIGTERM);
    EXPECT_EQ(listen.WaitExit(10s), 0) << "did not stop cleanly";
    EXPECT_EQ(test::LogEntries(test::ReadFile(dir.File("log.txt"))),
              std::vector<std::string>{report});
}

}  // namespace
}  // namespace morvane
