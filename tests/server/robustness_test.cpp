// The report server under hostile or heavy input: reports far larger than its buffer,
// peers that never stop sending, and thousands of idle connections at once. In every case
// the server cuts at its buffer, answers what it can, loses no other report and ends all
// of its threads on Stop.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/event_log.h"
#include "server/report_reader.h"
#include "server/report_server.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using test::Clock;
using test::kStarted;
using test::kStopped;

// ---------------------------------------------------------------------------
// Streams a peer sends: a head, then a unit repeated, then (when the stream has an end)
// a tail that makes `total` bytes in all.

struct Stream {
    std::string head;
    std::string unit;
    std::size_t total = 0;  // 0: the stream never ends
    std::string tail;

    // The first `n` bytes of the stream.
    std::string Prefix(std::size_t n) const {
        std::string out = head;
        const std::size_t body = total == 0 ? n : std::min(n, total - tail.size());
        while (out.size() < body)
            out += unit;
        out.resize(std::min(out.size(), body));
        if (total != 0 && n > out.size())
            out += tail.substr(0, n - out.size());
        return out.substr(0, n);
    }
};

struct SendOutcome {
    std::size_t sent = 0;
    bool refused = false;  // a send failed: the server closed or reset the connection
};

struct SendPace {
    std::size_t pieceBytes = 65536;      // bytes per send (the head goes in one)
    std::chrono::milliseconds pause{0};  // between pieces
    const std::atomic<bool>* stop = nullptr;
    std::atomic<std::size_t>* progress = nullptr;  // bytes sent so far
};

// Sends `stream` on `fd` until it ends, the server refuses more, `pace.stop` is set or
// `limit` passes.
SendOutcome SendStream(int fd, const Stream& stream, std::chrono::milliseconds limit,
                       const SendPace& pace = {}) {
    SendOutcome outcome;
    const auto deadline = Clock::now() + limit;
    std::string block = stream.head;
    bool headSent = false;
    while (Clock::now() < deadline && (pace.stop == nullptr || !pace.stop->load())) {
        if (headSent) {
            block.clear();
            while (block.size() < pace.pieceBytes)
                block += stream.unit;
        }
        if (stream.total != 0) {
            const std::size_t bodyEnd = stream.total - stream.tail.size();
            if (outcome.sent + block.size() >= bodyEnd) {
                block.resize(bodyEnd - outcome.sent);
                block += stream.tail;
            }
        }
        std::string_view rest = block;
        while (!rest.empty() && Clock::now() < deadline) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;  // interrupted, or the socket's send time-out passed
            if (n <= 0) {
                outcome.refused = errno == EPIPE || errno == ECONNRESET;
                return outcome;
            }
            outcome.sent += static_cast<std::size_t>(n);
            if (pace.progress != nullptr)
                pace.progress->store(outcome.sent);
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        headSent = true;
        if (stream.total != 0 && outcome.sent >= stream.total)
            break;
        if (pace.pause.count() > 0)
            std::this_thread::sleep_for(pace.pause);
    }
    return outcome;
}

// Sets `stop` and joins every thread still running, however the test ends.
struct JoinOnExit {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~JoinOnExit() {
        stop = true;
        for (std::thread& t : threads) {
            if (t.joinable())
                t.join();
        }
    }
};

// Compares long texts without printing them whole.
void ExpectSameBytes(const std::string& actual, const std::string& expected) {
    EXPECT_EQ(actual.size(), expected.size());
    const auto mismatch =
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    if (mismatch.first != actual.end() || mismatch.second != expected.end()) {
        const auto at = static_cast<std::size_t>(mismatch.first - actual.begin());
        ADD_FAILURE() << "texts differ from byte " << at << ": got \"" << actual.substr(at, 40)
                      << "\", expected \"" << expected.substr(at, 40) << "\"";
    }
}

// How the event log holds `text`: on one line.
std::string AsLogged(std::string_view text) {
    std::string out;
    AppendAsOneLine(text, out);
    return out;
}

// Resident memory of this process in kB, and its thread count.
long ResidentKb() {
    long pages = 0;
    long resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return -1;
    const int fields = std::fscanf(statm, "%ld %ld", &pages, &resident);
    std::fclose(statm);
    return fields == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

long ThreadsOfProcess() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    long n = 0;
    while (const dirent* entry = ::readdir(tasks))
        n += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(tasks);
    return n;
}

class ServerRobustness : public ::testing::Test {
  protected:
    void SetUp() override { StartServer(); }

    void StartServer() {
        m_server = std::make_unique<ReportServer>(m_reporter.Make(), m_eventLog);
        // Every peer here is 127.0.0.1: no cap on connections from one sender.
        ServerSettings settings;
        settings.maxPerSender = std::numeric_limits<std::size_t>::max();
        m_server->Start(0, settings);
        ASSERT_TRUE(m_reporter.WaitRecord(kStarted)) << "server did not start";
        m_port = m_reporter.ListeningPort();
        ASSERT_NE(m_port, 0);
    }

    // Waits until every connection has been reported and closed.
    void WaitConnectionsDone() {
        ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().empty(); }))
            << m_server->Clients().size() << " connections open";
    }

    // A normal report after the hard one is shown and logged: the server still serves.
    void ExpectStillServing(const std::string& report) {
        test::SendReport(m_port, report);
        ASSERT_TRUE(m_reporter.WaitRecord("127.0.0.1>>" + report)) << report;
        WaitConnectionsDone();
        const auto entries = test::LogEntries(test::ReadFile(m_log));
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back(), report);
    }

    // The records pane entries since `from`.
    std::vector<std::string> RecordsFrom(std::size_t from) const {
        const auto all = m_reporter.Records();
        return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
    }

    test::TempDir m_dir;
    std::string m_log = m_dir.File("log.txt");
    EventLog m_eventLog{m_log};
    test::Recorder m_reporter;
    std::unique_ptr<ReportServer> m_server;
    std::uint16_t m_port = 0;
};

constexpr std::size_t kMegabyte = 1 << 20;
const std::string kHttpHead = "POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\n";

struct FloodCase {
    const char* name;
    Stream stream;
    std::optional<std::string> logged;  // none: nothing is logged (never a cut object)
    bool shownWhole = true;  // false: the report completes early; any prefix may be shown
    int status = 0;          // an HTTP request refused with this status: nothing logged
};

// A peer sends 1 MB or never stops: the server takes at most its buffer, shows it, logs
// its object when it closed within the buffer (an object cut by the buffer is said to be
// incomplete and not logged; an HTTP body over the limit is refused with 413), ends the
// connection and goes on serving. The sender is never left hanging.
TEST_F(ServerRobustness, OversizedAndEndlessReportsAreCutAtTheBuffer) {
    // A 1 MB HTTP request whose Content-Length is right.
    const std::string bigBodyStart = "{\"big\":\"";
    const std::string httpHead =
        kHttpHead + "Content-Length: " + std::to_string(kMegabyte) + "\r\n\r\n" + bigBodyStart;
    const std::size_t httpTotal = httpHead.size() - bigBodyStart.size() + kMegabyte;
    const std::vector<FloodCase> cases = {
        {"1 MB object", {bigBodyStart, "x", kMegabyte, "\"}"}, {}},
        {"1 MB of text without an object", {"", "report line ", kMegabyte, ""}, {}},
        {"1 MB HTTP request", {httpHead, "y", httpTotal, "\"}"}, {}, false, 413},
        {"1 MB after a complete object", {"{\"a\":1}", "z", kMegabyte, ""}, "{\"a\":1}", false},
        {"text without end", {"", "no braces here ", 0, ""}, {}},
        {"object without end", {"{\"endless\":\"", "q", 0, ""}, {}},
        {"HTTP with a huge Content-Length, sending forever",
         {kHttpHead + "Content-Length: 99999999999999\r\n\r\n{\"a\":\"", "w", 0, ""},
         {},
         false,
         413},
        // Chunks of 16 bytes, each opening one more object; the last chunk never comes.
        {"chunked HTTP without a last chunk",
         {kHttpHead + "Transfer-Encoding: chunked\r\n\r\n", "10\r\n{0123456789abcde\r\n", 0, ""},
         {},
         false,
         413},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const FloodCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::size_t before = m_reporter.Records().size();
        const std::size_t loggedBefore = test::LogEntries(test::ReadFile(m_log)).size();
        UniqueFd peer = test::Connect(m_port);
        ASSERT_TRUE(peer.Valid());

        const auto start = Clock::now();
        const SendOutcome outcome = SendStream(peer.Get(), c.stream, 10s);
        const auto took = Clock::now() - start;
        if (c.stream.total == 0) {
            // An endless sender is stopped by the server, not by the test's limit.
            EXPECT_TRUE(outcome.refused) << "still sending after " << outcome.sent << " bytes";
            EXPECT_LT(took, 8s);
        }
        EXPECT_GE(outcome.sent, c.shownWhole ? kReportBufferSize : 1);
        bool closed = false;
        const std::string answer = test::ReadUntilClosed(peer.Get(), &closed);
        EXPECT_TRUE(closed) << "the connection was not ended";
        // A refused sender may get its answer before the reset; nothing else is sent back.
        const std::string refusal = "HTTP/1.1 " + std::to_string(c.status);
        EXPECT_TRUE(answer.empty() || (c.status != 0 && answer.starts_with(refusal))) << answer;

        ASSERT_TRUE(m_reporter.WaitRecordCount(before + 1));
        WaitConnectionsDone();
        const auto records = RecordsFrom(before);
        ASSERT_EQ(records.size(), 1u);
        ASSERT_TRUE(records[0].starts_with("127.0.0.1>>"));
        if (c.status != 0) {
            EXPECT_TRUE(records[0].ends_with(
                "\n[refused with 413 Content Too Large: the body exceeds 204800 bytes; "
                "nothing logged]"))
                << records[0].substr(records[0].size() -
                                     std::min<std::size_t>(200, records[0].size()));
            EXPECT_EQ(test::LogEntries(test::ReadFile(m_log)).size(), loggedBefore);
            ExpectStillServing("{\"after\":" + std::to_string(i) + "}");
            continue;
        }
        std::string shown = records[0].substr(11);
        // A report that filled the buffer says so on a line of its own; one whose object the
        // buffer cut says that the object is incomplete.
        const std::string cut = c.stream.Prefix(kReportBufferSize);
        const std::string cutNote =
            cut.find('{') == std::string::npos
                ? "\n[report cut at 204800 bytes]"
                : "\n[report incomplete: its JSON object did not close within the 204800 bytes "
                  "kept; nothing logged]";
        EXPECT_EQ(shown.ends_with(cutNote), c.shownWhole) << "cut note";
        if (shown.ends_with(cutNote))
            shown.resize(shown.size() - cutNote.size());
        if (c.shownWhole) {
            ExpectSameBytes(shown, cut);
        } else {
            EXPECT_LE(shown.size(), kReportBufferSize);
            EXPECT_TRUE(cut.starts_with(shown));
        }
        const auto entries = test::LogEntries(test::ReadFile(m_log));
        if (c.logged) {
            ASSERT_EQ(entries.size(), loggedBefore + 1);
            ExpectSameBytes(entries.back(), AsLogged(*c.logged));
        } else {
            EXPECT_EQ(entries.size(), loggedBefore);
        }
        ExpectStillServing("{\"after\":" + std::to_string(i) + "}");
    }
}

// Stop ends connections whose peers are still sending, silently and at once, whether the
// report is HTTP (waiting for its body) or not (each piece arrives before the pause ends).
TEST_F(ServerRobustness, StopEndsConnectionsWhosePeersAreStillSending) {
    const Stream streams[] = {
        {"{\"trickle\":\"", "t", 0, ""},
        {kHttpHead + "Content-Length: 200000\r\n\r\n{\"trickle\":\"", "h", 0, ""},
        {"", "no object ", 0, ""},
    };
    constexpr std::size_t kPeers = std::size(streams);
    std::atomic<bool> stop{false};
    std::vector<UniqueFd> peers;
    std::vector<SendOutcome> outcomes(kPeers);
    std::vector<std::atomic<std::size_t>> progress(kPeers);
    std::vector<std::thread> senders;
    const JoinOnExit joinSenders{stop, senders};
    for (std::size_t i = 0; i < kPeers; ++i) {
        peers.push_back(test::Connect(m_port));
        ASSERT_TRUE(peers.back().Valid());
        // 64 bytes every 20 ms: the buffer would take over a minute to fill.
        SendPace pace;
        pace.pieceBytes = 64;
        pace.pause = 20ms;
        pace.stop = &stop;
        pace.progress = &progress[i];
        senders.emplace_back([&, i, pace, fd = peers.back().Get()] {
            outcomes[i] = SendStream(fd, streams[i], 20s, pace);
        });
    }
    ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().size() == kPeers; }));
    // Every connection is part-way through its report when Stop comes.
    ASSERT_TRUE(test::Eventually([&] {
        return std::all_of(progress.begin(), progress.end(),
                           [](const auto& sent) { return sent.load() >= 512; });
    }));

    const auto stopAt = Clock::now();
    m_server->Stop();
    ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().empty(); }, 5s));
    const auto ended = Clock::now() - stopAt;
    EXPECT_LT(ended, 2s);
    // The senders learn that the connection is gone.
    for (std::size_t i = 0; i < kPeers; ++i) {
        senders[i].join();
        EXPECT_TRUE(outcomes[i].refused) << "sender " << i;
    }
    const std::vector<std::string> records = {std::string(kStarted), std::string(kStopped)};
    EXPECT_EQ(m_reporter.Records(), records);
    EXPECT_TRUE(test::LogEntries(test::ReadFile(m_log)).empty());
}

// 2,000 peers connect and send nothing: they hold no thread each (the server runs its two
// however many connect), the server keeps taking reports meanwhile, and Stop closes every
// connection promptly.
TEST_F(ServerRobustness, TwoThousandIdleConnectionsWhileReportsGoOn) {
    constexpr std::size_t kIdle = 2000;
    // Both ends of every connection live in this process, plus some to spare.
    constexpr rlim_t kFilesNeeded = 2 * kIdle + 256;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kFilesNeeded) {
        GTEST_SKIP() << "the hard limit on open files is " << files.rlim_max << "; " << kFilesNeeded
                     << " are needed to hold " << kIdle
                     << " connections with both ends in this process";
    }
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

    const long rssBefore = ResidentKb();
    const long threadsBefore = ThreadsOfProcess();
    const auto connectStart = Clock::now();
    std::vector<UniqueFd> peers;
    peers.reserve(kIdle);
    for (std::size_t i = 0; i < kIdle; ++i) {
        peers.push_back(test::Connect(m_port));
        ASSERT_TRUE(peers.back().Valid()) << "connection " << i;
    }
    ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().size() == kIdle; }, 30s))
        << m_server->Clients().size() << " of " << kIdle << " connections held";
    const double connectSeconds =
        std::chrono::duration<double>(Clock::now() - connectStart).count();
    const long rssHeld = ResidentKb();
    const long threadsHeld = ThreadsOfProcess();
    EXPECT_EQ(m_server->ThreadCount(), 2u);
    EXPECT_EQ(threadsHeld, threadsBefore) << "threads grew with the connections";

    // A report sent while they wait is shown and logged at once.
    const std::string report = "{\"while\":\"2000 idle\"}";
    EXPECT_EQ(test::SendReport(m_port, report), "");
    ASSERT_TRUE(m_reporter.WaitRecord("127.0.0.1>>" + report));
    ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().size() == kIdle; }));
    EXPECT_EQ(test::LogEntries(test::ReadFile(m_log)), std::vector<std::string>{report});
    EXPECT_EQ(m_server->Clients().size(), kIdle);

    const auto stopAt = Clock::now();
    m_server->Stop();
    ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().empty(); }, 20s));
    const double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopAt).count();
    std::size_t closedPeers = 0;
    for (const UniqueFd& peer : peers) {
        pollfd p{peer.Get(), POLLIN, 0};
        char byte = 0;
        if (::poll(&p, 1, 2000) == 1 && ::recv(peer.Get(), &byte, 1, MSG_DONTWAIT) == 0)
            ++closedPeers;
    }
    EXPECT_EQ(closedPeers, kIdle);
    const std::vector<std::string> records = {std::string(kStarted), "127.0.0.1>>" + report,
                                              std::string(kStopped)};
    EXPECT_EQ(m_reporter.Records(), records);

    std::printf(
        "[  FIGURES ] %zu idle connections held (both ends in this process), connected in %.2f s\n"
        "[  FIGURES ] resident memory %.1f MB before, %.1f MB while held (%.1f kB per "
        "connection)\n"
        "[  FIGURES ] threads %ld before, %ld while held; Stop closed every connection in %.0f "
        "ms\n",
        kIdle, connectSeconds, static_cast<double>(rssBefore) / 1024.0,
        static_cast<double>(rssHeld) / 1024.0,
        static_cast<double>(rssHeld - rssBefore) / static_cast<double>(kIdle), threadsBefore,
        threadsHeld, stopMs);
    RecordProperty("idle_connections", static_cast<int>(kIdle));
    RecordProperty("resident_kb_held", static_cast<int>(rssHeld));
    RecordProperty("threads_held", static_cast<int>(threadsHeld));
}

// The usual soft limit on open descriptors (often 1024) would stop the listener long before
// the system's own limit; the server takes the hard limit when it starts, so it can hold
// more idle connections than the soft limit it was started under allows.
class ServerUnderALowDescriptorLimit : public ServerRobustness {
  protected:
    void SetUp() override {}  // the server starts in the test, under the lowered limit
    void TearDown() override {
        if (m_lowered)
            ::setrlimit(RLIMIT_NOFILE, &m_original);
    }

    rlimit m_original{};
    bool m_lowered = false;
};

TEST_F(ServerUnderALowDescriptorLimit, HoldsMoreConnectionsThanTheSoftLimit) {
    constexpr rlim_t kSoftLimit = 256;
    constexpr std::size_t kIdle = 300;  // 600 descriptors with both ends in this process
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &m_original), 0);
    if (m_original.rlim_max != RLIM_INFINITY && m_original.rlim_max < 2 * kIdle + 256) {
        GTEST_SKIP() << "the hard limit on open files is " << m_original.rlim_max;
    }
    rlimit lowered = m_original;
    lowered.rlim_cur = kSoftLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    m_lowered = true;

    StartServer();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, m_original.rlim_max);
    std::vector<UniqueFd> peers;
    for (std::size_t i = 0; i < kIdle; ++i) {
        peers.push_back(test::Connect(m_port));
        ASSERT_TRUE(peers.back().Valid()) << "connection " << i;
    }
    ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().size() == kIdle; }))
        << m_server->Clients().size() << " of " << kIdle << " connections held";
    const std::string report = "{\"beyond\":\"the soft limit\"}";
    test::SendReport(m_port, report);
    ASSERT_TRUE(m_reporter.WaitRecord("127.0.0.1>>" + report));
    m_server->Stop();
    EXPECT_TRUE(test::Eventually([&] { return m_server->Clients().empty(); }));
    EXPECT_EQ(test::LogEntries(test::ReadFile(m_log)), std::vector<std::string>{report});
}

}  // namespace
}  // namespace morvane
