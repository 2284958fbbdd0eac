// The report server over loopback: starting and stopping, the client list, reading one
// report per connection, and the event log it writes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/event_log.h"
#include "server/report_server.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::kStarted;
using test::kStopped;

class ReportServerTest : public ::testing::Test {
  protected:
    // Starts the server on a port of the system's choosing and waits until it listens.
    void StartServer(const std::string& logPath) {
        m_server.reset();
        m_eventLog = std::make_unique<EventLog>(logPath);
        m_server = std::make_unique<ReportServer>(m_reporter.Make(), *m_eventLog);
        const std::size_t starts = m_reporter.Count(kStarted);
        m_server->Start(0);
        ASSERT_TRUE(m_reporter.WaitRecord(kStarted, starts + 1)) << "server did not start";
        m_port = m_reporter.ListeningPort();
        ASSERT_NE(m_port, 0);
    }
    void StartServer() { StartServer(m_log); }

    // Waits until every connection has been reported and closed.
    void WaitConnectionsDone() {
        ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().empty(); }));
    }

    test::TempDir m_dir;
    std::string m_log = m_dir.File("log.txt");
    EventLog m_defaultLog{m_log};
    std::unique_ptr<EventLog> m_eventLog;
    test::Recorder m_reporter;
    std::unique_ptr<ReportServer> m_server;
    std::uint16_t m_port = 0;
};

TEST_F(ReportServerTest, StopBeforeAnyStartSaysSoAndStartsNothing) {
    ReportServer server(m_reporter.Make(), m_defaultLog);
    server.Stop();
    EXPECT_EQ(m_reporter.Records(), std::vector<std::string>{std::string(kStopped)});
    EXPECT_EQ(m_reporter.States(), std::vector<ServerState>{ServerState::Stopped});
    EXPECT_EQ(server.ThreadCount(), 0u);
}

TEST_F(ReportServerTest, PortAnotherSocketListensOnFailsToBind) {
    for (const bool otherReusesAddress : {false, true}) {
        SCOPED_TRACE(otherReusesAddress ? "other socket has SO_REUSEADDR" : "plain other socket");
        test::Recorder reporter;
        UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        if (otherReusesAddress) {
            ::setsockopt(other.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(::bind(other.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(other.Get(), 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(other.Get(), reinterpret_cast<sockaddr*>(&a), &len);

        ReportServer server(reporter.Make(), m_defaultLog);
        server.Start(ntohs(a.sin_port));
        ASSERT_TRUE(reporter.WaitState(ServerState::Failed));
        EXPECT_EQ(reporter.Failures(), std::vector<std::string>{"Failed to bind the port."});
        EXPECT_EQ(reporter.States(),
                  (std::vector<ServerState>{ServerState::Starting, ServerState::Failed}));
        EXPECT_TRUE(reporter.Records().empty());

        // Once the port is free, Start works: the failed start left the server stopped.
        other.Reset();
        server.Start(ntohs(a.sin_port));
        EXPECT_TRUE(reporter.WaitRecord(kStarted));
    }
}

TEST_F(ReportServerTest, StartStopStartOnOnePortWithConnectionsInTimeWait) {
    StartServer();
    EXPECT_EQ(m_reporter.States(),
              (std::vector<ServerState>{ServerState::Starting, ServerState::Listening}));
    // The server closes report connections first, so they linger in TIME_WAIT on its port.
    for (int i = 0; i < 3; ++i)
        test::SendReport(m_port, "{\"run\":1}");
    ASSERT_TRUE(m_reporter.WaitRecord("127.0.0.1>>{\"run\":1}", 3));
    m_server->Stop();

    m_server->Start(m_port);
    ASSERT_TRUE(m_reporter.WaitRecord(kStarted, 2))
        << (m_reporter.Failures().empty() ? "no failure" : m_reporter.Failures()[0]);
    EXPECT_TRUE(m_reporter.Failures().empty());
    EXPECT_EQ(m_reporter.ListeningPort(), m_port);
    test::SendReport(m_port, "{\"run\":2}");
    ASSERT_TRUE(m_reporter.WaitRecord("127.0.0.1>>{\"run\":2}"));
    WaitConnectionsDone();
    m_server->Stop();

    const std::vector<std::string> records = {
        std::string(kStarted),    "127.0.0.1>>{\"run\":1}", "127.0.0.1>>{\"run\":1}",
        "127.0.0.1>>{\"run\":1}", std::string(kStopped),    std::string(kStarted),
        "127.0.0.1>>{\"run\":2}", std::string(kStopped),
    };
    EXPECT_EQ(m_reporter.Records(), records);
    EXPECT_EQ(test::LogEntries(test::ReadFile(m_log)).size(), 4u);
    // After the last Stop nothing listens on the port.
    EXPECT_TRUE(test::Eventually([&] { return !test::Connect(m_port).Valid(); }));
}

// Stop may come before the listener has announced itself: whatever the order, after the
// last Stop the state reported last is Stopped and nothing listens.
TEST_F(ReportServerTest, StopRightAfterStartLeavesTheServerStopped) {
    ReportServer server(m_reporter.Make(), m_defaultLog);
    const std::uint16_t port = test::FreePort();
    for (int i = 0; i < 20; ++i) {
        server.Start(port);
        if (i % 2 == 1)
            std::this_thread::yield();
        server.Stop();
    }
    server.Shutdown();  // everything the loop had to do is done
    EXPECT_EQ(m_reporter.States().back(), ServerState::Stopped);
    EXPECT_EQ(m_reporter.Records().back(), kStopped);
    EXPECT_EQ(m_reporter.Count(kStopped), 20u);
    EXPECT_TRUE(m_reporter.Failures().empty());
    EXPECT_FALSE(test::Connect(port).Valid());
}

TEST_F(ReportServerTest, StopEndsWaitingConnectionsSilently) {
    StartServer();
    std::vector<UniqueFd> peers;
    for (int i = 0; i < 5; ++i) {
        peers.push_back(test::Connect(m_port));
        ASSERT_TRUE(peers.back().Valid());
        ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().size() == peers.size(); }));
    }
    // One peer is half-way through an HTTP report: it waits for the rest, not for a pause.
    ASSERT_TRUE(test::SendAll(peers[2].Get(), "POST /r HTTP/1.1\r\nContent-Length: 50\r\n\r\n{"));

    const auto clients = m_server->Clients();
    std::set<int> sockets;
    for (const CClientItem& c : clients) {
        EXPECT_EQ(c.m_address, "127.0.0.1");
        sockets.insert(c.m_socket);
    }
    EXPECT_EQ(sockets.size(), 5u);
    // A program the window starts (a browser, an editor) inherits none of them, so a sender
    // is never left waiting on a connection that program holds open.
    for (const int socket : sockets)
        EXPECT_TRUE(::fcntl(socket, F_GETFD) & FD_CLOEXEC) << socket;
    // One event loop and one log writer, however many connections.
    EXPECT_EQ(m_server->ThreadCount(), 2u);

    m_server->Stop();
    EXPECT_TRUE(test::Eventually([&] { return m_server->Clients().empty(); }));
    for (const UniqueFd& peer : peers) {
        bool closed = false;
        EXPECT_EQ(test::ReadUntilClosed(peer.Get(), &closed), "");
        EXPECT_TRUE(closed);
    }
    const std::vector<std::string> records = {std::string(kStarted), std::string(kStopped)};
    EXPECT_EQ(m_reporter.Records(), records);
    EXPECT_FALSE(std::filesystem::exists(m_log));
}

// A sender's address as the client list and the records show it, in its dotted form: parts
// of one, two and three digits, and zero. Every 127.x.y.z address is this computer's own, so
// a sender can come from any of them.
TEST_F(ReportServerTest, ASendersAddressIsShownInItsDottedForm) {
    StartServer();
    for (const char* from : {"127.0.0.1", "127.10.200.9", "127.255.0.99", "127.0.100.0"}) {
        SCOPED_TRACE(from);
        UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(peer.Valid());
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ASSERT_EQ(::inet_pton(AF_INET, from, &local.sin_addr), 1);
        ASSERT_EQ(::bind(peer.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(m_port);
        ASSERT_EQ(::connect(peer.Get(), reinterpret_cast<const sockaddr*>(&server), sizeof server),
                  0);
        ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().size() == 1; }));
        EXPECT_EQ(m_server->Clients().front().m_address, from);
        ASSERT_TRUE(test::SendAll(peer.Get(), "POST /r HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"));
        EXPECT_TRUE(test::ReadAnswers(peer.Get(), 1).starts_with("HTTP/1.1 200 OK\r\n"));
        peer.Reset();
        EXPECT_TRUE(m_reporter.WaitRecord(std::string(from) +
                                          ">>POST /r HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"));
        WaitConnectionsDone();
    }
}

TEST_F(ReportServerTest, PeerLeavingWithoutSendingIsShownAsLeft) {
    StartServer();
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        UniqueFd peer = test::Connect(m_port);
        ASSERT_TRUE(peer.Valid());
        ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().size() == 1; }));
        if (reset) {
            const linger abort{1, 0};
            ::setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        peer.Reset();
        ASSERT_TRUE(m_reporter.WaitRecord("127.0.0.1Already left.", reset ? 2 : 1));
        WaitConnectionsDone();
    }
    EXPECT_EQ(m_reporter.Records().size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(m_log));
}

// One report per connection: what the records pane shows, what the log gets, and that a
// report that is not HTTP gets nothing back.
TEST_F(ReportServerTest, ReportsAreShownAndTheirObjectLogged) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent 150 ms apart
        bool peerCloses;                  // the peer ends its side after sending
        std::string shown;                // after "127.0.0.1>>"
        std::string logged;               // empty: no log entry
    };
    const std::string big = "{\"big\":\"" + std::string(250000, 'x');
    const std::vector<Case> cases = {
        {"cut object", {"ab{k:1}{m:2}"}, false, "ab{k:1}{m:2}", "{k:1}"},
        {"nested",
         {R"({"a":{"b":{"c":[{"d":1}]}},"e":2})"},
         false,
         R"({"a":{"b":{"c":[{"d":1}]}},"e":2})",
         R"({"a":{"b":{"c":[{"d":1}]}},"e":2})"},
        {"braces in a string",
         {R"({"text":"} {{ \"}\" }"})"},
         false,
         R"({"text":"} {{ \"}\" }"})",
         R"({"text":"} {{ \"}\" }"})"},
        {"two pieces",
         {R"({"event":"call","from":)", R"("101","to":"102"})"},
         false,
         R"({"event":"call","from":"101","to":"102"})",
         R"({"event":"call","from":"101","to":"102"})"},
        {"percent signs",
         {R"({"p":"100% %s %d %n"})"},
         false,
         R"({"p":"100% %s %d %n"})",
         R"({"p":"100% %s %d %n"})"},
        {"line feeds",
         {"{\"a\":1,\n\"b\":2\r\n}"},
         false,
         "{\"a\":1,\n\"b\":2\r\n}",
         "{\"a\":1, \"b\":2  }"},
        {"no object", {"hello pbx"}, true, "hello pbx", ""},
        // An object that never closes is never logged cut.
        {"closes before its object ends",
         {"}a{b"},
         true,
         "}a{b\n[report incomplete: the sender closed before its JSON object closed; nothing "
         "logged]",
         ""},
        {"text without an object ends after a pause", {"ring 1001"}, false, "ring 1001", ""},
        {"zero byte inside the object",
         {"x{a\0{\"after\":1}"s},
         false,
         "x{a\n[report incomplete: a zero byte came inside its JSON object; nothing logged]",
         ""},
        {"zero byte after the object", {"x{a}\0{\"after\":1}"s}, false, "x{a}", "{a}"},
        {"utf-8 passes through",
         {"{\"n\":\"\xe5\xbc\xa0\xe4\xb8\x89\"}"},
         false,
         "{\"n\":\"\xe5\xbc\xa0\xe4\xb8\x89\"}",
         "{\"n\":\"\xe5\xbc\xa0\xe4\xb8\x89\"}"},
        {"full buffer",
         {big},
         false,
         big.substr(0, 204800) +
             "\n[report incomplete: its JSON object did not close within the 204800 bytes "
             "kept; nothing logged]",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = m_dir.File(std::string(c.name) + ".txt");
        const std::size_t before = m_reporter.Records().size();
        StartServer(log);

        UniqueFd peer = test::Connect(m_port);
        ASSERT_TRUE(peer.Valid());
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(150ms);
            test::SendAll(peer.Get(), c.pieces[i]);
        }
        if (c.peerCloses)
            ::shutdown(peer.Get(), SHUT_WR);
        bool closed = false;
        const std::string answer = test::ReadUntilClosed(peer.Get(), &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(answer, "");

        ASSERT_TRUE(m_reporter.WaitRecordCount(before + 2));
        WaitConnectionsDone();
        const std::vector<std::string> records = {std::string(kStarted), "127.0.0.1>>" + c.shown};
        const auto all = m_reporter.Records();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                  records);
        if (c.logged.empty()) {
            EXPECT_FALSE(std::filesystem::exists(log));
        } else {
            EXPECT_EQ(test::LogEntries(test::ReadFile(log)), std::vector<std::string>{c.logged});
        }
        m_server.reset();
    }
}

TEST_F(ReportServerTest, HttpReportsAreAnsweredWith200) {
    const std::string body = "{\"event\":\"hangup\",\"detail\":{\"id\":9}}";
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        bool expectsContinue;  // the peer sends its body only after "100 Continue"
    };
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::vector<Case> cases = {
        {"content-length",
         "POST /api/report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
             length + "\r\n",
         body, false},
        // One chunk, then the last chunk (the chunk framing is part of the shown text).
        {"chunked", "POST /api/report HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         [&] {
             char size[16];
             std::snprintf(size, sizeof size, "%zx", body.size());
             return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
         }(),
         false},
        {"expect 100-continue",
         "POST /api/report HTTP/1.1\r\nExpect: 100-continue\r\n" + length + "\r\n", body, true},
    };
    StartServer();
    // Each with the connection closed after its answer, and kept open for the next.
    std::size_t sent = 0;
    for (const bool keepAlive : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + std::string(keepAlive ? ", kept open" : ", closed"));
            ServerSettings settings;
            settings.keepAlive = keepAlive;
            m_server->ApplySettings(settings);
            ++sent;
            UniqueFd peer = test::Connect(m_port);
            ASSERT_TRUE(peer.Valid());
            // Headers, then the body in two pieces: the server waits for all of it.
            ASSERT_TRUE(test::SendAll(peer.Get(), c.head));
            if (c.expectsContinue) {
                const std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
                std::string got(interim.size(), '\0');
                ASSERT_EQ(::recv(peer.Get(), got.data(), got.size(), MSG_WAITALL),
                          static_cast<ssize_t>(got.size()));
                EXPECT_EQ(got, interim);
            }
            ASSERT_TRUE(test::SendAll(peer.Get(), c.body.substr(0, 3)));
            ASSERT_TRUE(test::SendAll(peer.Get(), c.body.substr(3)));
            bool closed = false;
            if (keepAlive) {
                EXPECT_EQ(test::ReadAnswers(peer.Get(), 1, &closed),
                          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                EXPECT_FALSE(closed);
                peer.Reset();
            } else {
                EXPECT_EQ(test::ReadUntilClosed(peer.Get(), &closed),
                          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                EXPECT_TRUE(closed);
            }
            ASSERT_TRUE(m_reporter.WaitRecord("127.0.0.1>>" + c.head + c.body, keepAlive ? 2 : 1));
            WaitConnectionsDone();
        }
    const std::vector<std::string> logged(sent, body);
    EXPECT_EQ(test::LogEntries(test::ReadFile(m_log)), logged);
}

TEST_F(ReportServerTest, ParallelReportsAreEachLoggedOnceAndWhole) {
    constexpr int kConnections = 20;
    constexpr int kPerConnection = 10;
    StartServer();
    auto report = [](int n) {
        return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" +
               std::string(1000 + n, static_cast<char>('a' + n % 26)) + "\"}";
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < kConnections; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerConnection; ++i) {
                test::SendReport(m_port, report(t * kPerConnection + i));
            }
        });
    }
    for (auto& s : senders)
        s.join();
    constexpr std::size_t kTotal = kConnections * kPerConnection;
    ASSERT_TRUE(m_reporter.WaitRecordCount(1 + kTotal));
    WaitConnectionsDone();

    std::multiset<std::string> expected;
    for (int n = 0; n < static_cast<int>(kTotal); ++n)
        expected.insert(report(n));
    const auto records = m_reporter.Records();
    std::multiset<std::string> shown;
    for (std::size_t i = 1; i < records.size(); ++i) {
        ASSERT_TRUE(records[i].starts_with("127.0.0.1>>")) << records[i];
        shown.insert(records[i].substr(11));
    }
    EXPECT_EQ(shown, expected);
    const auto entries = test::LogEntries(test::ReadFile(m_log));
    EXPECT_EQ(std::multiset<std::string>(entries.begin(), entries.end()), expected);
}

// Senders that queue up while the loop is busy are all taken, more of them than the loop
// accepts in one turn, and each is answered and logged.
TEST_F(ReportServerTest, ABurstOfConnectionsWaitingToBeAcceptedIsServedWhole) {
    constexpr int kSenders = 100;
    // The first report's entry holds the loop until every other sender has connected and sent.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> held;
    Reporter reporter = m_reporter.Make();
    reporter.appendRecord = [record = reporter.appendRecord, released, &held,
                             first = true](std::string text) mutable {
        const bool hold = first && text.find("\"hold\"") != std::string::npos;
        if (hold)
            first = false;
        record(std::move(text));
        if (hold) {
            held.set_value();
            released.wait_for(30s);  // bounded: a test that fails does not hang
        }
    };
    ReportServer server(reporter, m_defaultLog);
    server.Start(0);
    ASSERT_TRUE(m_reporter.WaitRecord(kStarted, 1));
    const std::uint16_t port = m_reporter.ListeningPort();

    UniqueFd first = test::Connect(port);
    ASSERT_TRUE(test::SendAll(first.Get(), "{\"hold\":0}"));
    ::shutdown(first.Get(), SHUT_WR);
    ASSERT_EQ(held.get_future().wait_for(10s), std::future_status::ready);
    std::vector<UniqueFd> peers;
    std::multiset<std::string> expected = {"{\"hold\":0}"};
    for (int n = 1; n <= kSenders; ++n) {
        peers.push_back(test::Connect(port));
        ASSERT_TRUE(peers.back().Valid());
        const std::string body = "{\"n\":" + std::to_string(n) + "}";
        expected.insert(body);
        ASSERT_TRUE(test::SendAll(peers.back().Get(), "POST /r HTTP/1.1\r\nContent-Length: " +
                                                          std::to_string(body.size()) +
                                                          "\r\nConnection: close\r\n\r\n" + body));
    }
    release.set_value();
    for (UniqueFd& peer : peers) {
        bool closed = false;
        EXPECT_TRUE(test::ReadUntilClosed(peer.Get(), &closed).starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_TRUE(closed);
    }
    ASSERT_TRUE(test::Eventually([&] { return server.Clients().size() <= 1; }));
    first.Reset();
    ASSERT_TRUE(test::Eventually([&] { return server.Clients().empty(); }));
    const auto entries = test::LogEntries(test::ReadFile(m_log));
    EXPECT_EQ(std::multiset<std::string>(entries.begin(), entries.end()), expected);
    server.Shutdown();
}

TEST_F(ReportServerTest, ClearingTheLogDuringReportsIsSafe) {
    StartServer();
    std::atomic<bool> sending{true};
    std::thread clearer([&] {
        while (sending) {
            m_eventLog->Delete();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 5; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                test::SendReport(m_port, "{\"t\":" + std::to_string(t) + "}");
            }
        });
    }
    for (auto& s : senders)
        s.join();
    ASSERT_TRUE(m_reporter.WaitRecordCount(51));
    WaitConnectionsDone();
    sending = false;
    clearer.join();

    m_eventLog->Delete();
    test::SendReport(m_port, "{\"after\":\"clear\"}");
    ASSERT_TRUE(m_reporter.WaitRecord("127.0.0.1>>{\"after\":\"clear\"}"));
    WaitConnectionsDone();
    EXPECT_EQ(test::LogEntries(test::ReadFile(m_log)),
              std::vector<std::string>{"{\"after\":\"clear\"}"});
}

// A report is acknowledged only once it is in the log: while log.txt cannot be written,
// HTTP senders get 503 (and send again), and every entry says the report was not logged.
TEST_F(ReportServerTest, UnwritableLogIsNeverAcknowledged) {
    const std::filesystem::path dir = m_dir.Path() / "gone";
    const std::string log = (dir / "log.txt").string();
    StartServer(log);
    const std::string notLogged =
        "not logged: the event log " + log + " cannot be written (No such file or directory)";
    auto http = [](const std::string& body) {
        return "POST /r HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    struct Step {
        std::string report;
        std::string answer;
        std::string entry;  // after "127.0.0.1>>"
    };
    // A sender told 503 starts afresh: that connection closes; one answered 200 is kept.
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    const std::string unavailable =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::vector<Step> failing = {
        {http("{\"a\":1}"), unavailable, http("{\"a\":1}") + "\n[" + notLogged + "; answered 503]"},
        {"{\"a\":2}", "", "{\"a\":2}\n[" + notLogged + "]"},
        {http(""), ok, http("")},  // nothing to log: nothing lost
    };
    for (const Step& step : failing) {
        EXPECT_EQ(test::SendReport(m_port, step.report), step.answer);
        ASSERT_TRUE(m_reporter.WaitRecord("127.0.0.1>>" + step.entry)) << step.entry;
    }
    WaitConnectionsDone();

    std::filesystem::create_directory(dir);
    EXPECT_EQ(test::SendReport(m_port, http("{\"a\":3}")), ok);
    ASSERT_TRUE(m_reporter.WaitRecord("127.0.0.1>>" + http("{\"a\":3}")));
    WaitConnectionsDone();
    EXPECT_EQ(test::LogEntries(test::ReadFile(log)), std::vector<std::string>{"{\"a\":3}"});
}

// The sender hears 200 only once its report's line is on stable storage: while the log's
// sync has not returned, nothing is answered; once it returns, the answer goes out. So it
// is for a second report on a connection kept open after the first answer: its line is
// written, then synced, then answered.
TEST_F(ReportServerTest, TheAnswerNeverPrecedesTheSyncOfItsLine) {
    std::mutex lock;
    std::condition_variable changed;
    int syncs = 0;     // syncs begun
    int released = 0;  // syncs let return
    std::vector<std::size_t> linesAtSync;
    const std::string logPath = m_log;
    EventLog log(m_log, [&](int) {
        const std::size_t lines = test::LogEntries(test::ReadFile(logPath)).size();
        std::unique_lock guard(lock);
        linesAtSync.push_back(lines);
        const int mine = ++syncs;
        changed.notify_all();
        // Bounded: a test that never releases fails instead of hanging.
        return changed.wait_for(guard, 30s, [&] { return released >= mine; });
    });
    ReportServer server(m_reporter.Make(), log);
    server.Start(0);
    ASSERT_TRUE(m_reporter.WaitRecord(kStarted, 1));
    const std::uint16_t port = m_reporter.ListeningPort();

    UniqueFd peer = test::Connect(port);
    ASSERT_TRUE(peer.Valid());
    std::vector<std::string> bodies;
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n == 1 ? "the first report" : "the second, on the kept connection");
        const std::string body = "{\"synced\":" + std::to_string(n) + "}";
        bodies.push_back(body);
        ASSERT_TRUE(test::SendAll(peer.Get(), "POST /r HTTP/1.1\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n\r\n" + body));
        {
            std::unique_lock guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return syncs == n; }));
            // Written before its sync began.
            EXPECT_EQ(linesAtSync.back(), bodies.size());
        }
        // The line is written and its sync has begun but not returned: no answer yet.
        char byte = 0;
        EXPECT_EQ(::recv(peer.Get(), &byte, 1, MSG_DONTWAIT), -1);
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
        EXPECT_EQ(test::LogEntries(test::ReadFile(m_log)), bodies);
        {
            std::lock_guard guard(lock);
            released = n;
        }
        changed.notify_all();
        bool closed = false;
        EXPECT_TRUE(test::ReadAnswers(peer.Get(), 1, &closed).starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_FALSE(closed) << "the connection was not kept for the next report";
    }
    server.Shutdown();
}

// A report on a connection that closes after its answer: the sender hears the whole answer
// and then an orderly close (never a reset, which would throw the answer away unread),
// whether it sends nothing more or sends bytes while its report is being logged. Those bytes
// are said not read; a sender that sent nothing more has its connection closed by the
// server while it still holds its own end open.
TEST_F(ReportServerTest, AClosingConnectionEndsInAnOrderlyCloseAfterItsAnswer) {
    struct Row {
        const char* name;
        std::string request;
        std::string behind;  // sent while the report's sync has not returned
    };
    const std::string body = R"({"closing":1})";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::vector<Row> rows = {
        {"HTTP/1.0, nothing more", "POST /r HTTP/1.0\r\n" + length + body, ""},
        {"Connection: close, nothing more",
         "POST /r HTTP/1.1\r\nConnection: close\r\n" + length + body, ""},
        {"Connection: close, more bytes while it is logged",
         "POST /r HTTP/1.1\r\nConnection: close\r\n" + length + body, "POST /r HTTP/1.1\r\n"},
    };
    std::mutex lock;
    std::condition_variable changed;
    int syncs = 0;     // syncs begun
    int released = 0;  // syncs let return
    EventLog log(m_log, [&](int) {
        std::unique_lock guard(lock);
        const int mine = ++syncs;
        changed.notify_all();
        // Bounded: a test that never releases fails instead of hanging.
        return changed.wait_for(guard, 30s, [&] { return released >= mine; });
    });
    ReportServer server(m_reporter.Make(), log);
    server.Start(0);
    ASSERT_TRUE(m_reporter.WaitRecord(kStarted, 1));
    const std::uint16_t port = m_reporter.ListeningPort();

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UniqueFd peer = test::Connect(port);
        ASSERT_TRUE(peer.Valid());
        ASSERT_TRUE(test::SendAll(peer.Get(), row.request));
        int mine = 0;
        {
            std::unique_lock guard(lock);
            ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return syncs > released; }));
            mine = syncs;
        }
        if (!row.behind.empty()) {
            ASSERT_TRUE(test::SendAll(peer.Get(), row.behind));
        }
        {
            std::lock_guard guard(lock);
            released = mine;
        }
        changed.notify_all();

        // Read to the end without closing our side: the close must come from the server.
        std::string answer;
        int end = -1;  // what ended the reading: 0 for a close, the errno of a failure
        for (const auto deadline = std::chrono::steady_clock::now() + 10s;
             end < 0 && std::chrono::steady_clock::now() < deadline;) {
            pollfd p{peer.Get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(peer.Get(), buffer, sizeof buffer, 0);
            if (n > 0)
                answer.append(buffer, static_cast<std::size_t>(n));
            else
                end = n == 0 ? 0 : errno;
        }
        EXPECT_EQ(end, 0) << "not an orderly close: " << std::strerror(end > 0 ? end : 0);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        EXPECT_EQ(test::WholeAnswerLength(answer), answer.size()) << answer;
        ASSERT_TRUE(test::Eventually([&] { return server.Clients().empty(); }))
            << "the server kept the connection while the sender held its end open";
        const std::string notRead =
            "127.0.0.1: " + std::to_string(row.behind.size()) +
            " bytes sent after the request that closed the connection were not read: not "
            "answered, not logged.";
        EXPECT_EQ(m_reporter.Count(notRead), row.behind.empty() ? 0u : 1u);
    }
    EXPECT_EQ(test::LogEntries(test::ReadFile(m_log)), std::vector<std::string>(rows.size(), body));
    server.Shutdown();
}

// The archive (listen --har) is made and written by the log writer, never by the loop that
// serves the connections: a logged report's item after its line is synced and before its
// answer, a refused report's item too.
TEST_F(ReportServerTest, TheArchiveIsWrittenByTheLogWriterBeforeTheAnswer) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> order;
    std::thread::id syncThread;
    std::thread::id archiveThread;
    std::set<std::thread::id> entryThreads;
    std::thread::id loopThread;
    bool released = false;
    EventLog log(m_log, [&](int) {
        std::lock_guard guard(lock);
        order.push_back("sync");
        syncThread = std::this_thread::get_id();
        return true;
    });
    Reporter reporter = m_reporter.Make();
    reporter.reportItem = [&](const ReportItem& item) {
        std::lock_guard guard(lock);
        order.push_back("shown " + std::to_string(item.answeredStatus));
        loopThread = std::this_thread::get_id();
    };
    ReportServer server(reporter, log);
    server.SetArchive({[&](const ReportItem& item) {
                           std::lock_guard guard(lock);
                           entryThreads.insert(std::this_thread::get_id());
                           return "archived " + std::to_string(item.answeredStatus) +
                                  (item.logged ? " logged" : "");
                       },
                       [&](const std::vector<std::string>& entries) {
        std::unique_lock guard(lock);
        order.insert(order.end(), entries.begin(), entries.end());
        archiveThread = std::this_thread::get_id();
        changed.notify_all();
        // Bounded: a test that never releases fails instead of hanging.
        changed.wait_for(guard, 30s, [&] { return released; });
    }});
    server.Start(0);
    ASSERT_TRUE(m_reporter.WaitRecord(kStarted, 1));
    const std::uint16_t port = m_reporter.ListeningPort();

    UniqueFd peer = test::Connect(port);
    ASSERT_TRUE(peer.Valid());
    ASSERT_TRUE(
        test::SendAll(peer.Get(), "POST /r HTTP/1.1\r\nContent-Length: 7\r\n\r\n{\"a\":1}"));
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(
            changed.wait_for(guard, 10s, [&] { return archiveThread != std::thread::id(); }));
    }
    // Archived, not yet answered.
    char byte = 0;
    EXPECT_EQ(::recv(peer.Get(), &byte, 1, MSG_DONTWAIT), -1);
    {
        std::lock_guard guard(lock);
        released = true;
    }
    changed.notify_all();
    EXPECT_TRUE(test::ReadAnswers(peer.Get(), 1).starts_with("HTTP/1.1 200 OK\r\n"));
    // A refused second request on the same connection.
    ASSERT_TRUE(test::SendAll(peer.Get(), "POST /r HTTP/1.1\r\nContent-Length: x\r\n\r\n"));
    EXPECT_TRUE(test::ReadAnswers(peer.Get(), 1).starts_with("HTTP/1.1 400 "));
    ASSERT_TRUE(test::Eventually([&] {
        std::lock_guard guard(lock);
        return order.size() == 5;
    }));
    server.Shutdown();
    std::lock_guard guard(lock);
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{"sync", "archived 200 logged", "shown 200"}));
    // The refusal is shown on the loop and archived by the writer, in either order.
    EXPECT_EQ(std::multiset<std::string>(order.begin() + 3, order.end()),
              (std::multiset<std::string>{"shown 400", "archived 400"}));
    EXPECT_EQ(archiveThread, syncThread);
    EXPECT_NE(archiveThread, loopThread);
    EXPECT_EQ(entryThreads, std::set<std::thread::id>{syncThread});
}

// A report's archive entry is made while its line is being synced, so that the two overlap:
// after the line is in the file, before the sync returns. When the sync fails, the entry is
// made again and says so (not logged, answered 503); it is written before the answer.
TEST_F(ReportServerTest, TheArchiveEntryIsMadeWhileTheLineIsSyncedAndSaysWhatBecameOfIt) {
    std::mutex lock;
    std::vector<std::string> order;
    std::atomic<bool> failing{true};
    EventLog log(m_log, [&](int) {
        std::lock_guard guard(lock);
        order.push_back(failing ? "failed sync" : "sync");
        errno = EIO;
        return !failing;
    });
    ReportServer server(m_reporter.Make(), log);
    server.SetArchive({[&](const ReportItem& item) {
                           const bool written =
                               test::ReadFile(m_log).find("{\"a\":1}") != std::string::npos;
                           std::string entry = std::to_string(item.answeredStatus) +
                                               (item.logged ? " logged" : " not logged");
                           std::lock_guard guard(lock);
                           order.push_back("entry " + entry +
                                           (written ? ", line written" : ", line not written"));
                           return entry;
                       },
                       [&](const std::vector<std::string>& entries) {
                           std::lock_guard guard(lock);
                           for (const std::string& entry : entries)
                               order.push_back("archived " + entry);
                       }});
    server.Start(0);
    ASSERT_TRUE(m_reporter.WaitRecord(kStarted, 1));
    const std::uint16_t port = m_reporter.ListeningPort();
    const std::string report = "POST /r HTTP/1.1\r\nContent-Length: 7\r\n\r\n{\"a\":1}";

    // Answered once the entry is written: it is there when the answer comes.
    EXPECT_TRUE(test::SendReport(port, report).starts_with("HTTP/1.1 503 "));
    {
        std::lock_guard guard(lock);
        ASSERT_GE(order.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 2),
                  (std::vector<std::string>{"entry 200 logged, line written", "failed sync"}));
        EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()),
                  (std::vector<std::string>{"entry 503 not logged, line not written",
                                            "archived 503 not logged"}));
        EXPECT_EQ(std::count_if(order.begin(), order.end(),
                                [](const std::string& s) { return s.starts_with("archived"); }),
                  1);
        order.clear();
    }
    failing = false;
    EXPECT_TRUE(test::SendReport(port, report).starts_with("HTTP/1.1 200 "));
    server.Shutdown();
    std::lock_guard guard(lock);
    EXPECT_EQ(order, (std::vector<std::string>{"entry 200 logged, line written", "sync",
                                               "archived 200 logged"}));
}

TEST_F(ReportServerTest, StartWhileRunningChangesNothing) {
    StartServer();
    const auto records = m_reporter.Records();
    const auto states = m_reporter.States();
    m_server->Start(m_port);
    m_server->Start(static_cast<std::uint16_t>(m_port + 1));
    // Nothing new shows up, and reports still arrive at the one listener.
    EXPECT_EQ(test::SendReport(m_port, "{\"still\":1}"), "");
    ASSERT_TRUE(m_reporter.WaitRecord("127.0.0.1>>{\"still\":1}"));
    WaitConnectionsDone();
    EXPECT_EQ(m_reporter.States(), states);
    EXPECT_EQ(m_reporter.Count(std::string(kStarted)), 1u);
    EXPECT_EQ(m_reporter.Records().size(), records.size() + 1);
}

TEST_F(ReportServerTest, ShutdownJoinsEverythingAndStartsNothingAfter) {
    StartServer();
    std::vector<UniqueFd> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(test::Connect(m_port));
    ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().size() == 3; }));
    m_server->Shutdown();
    EXPECT_EQ(m_server->ThreadCount(), 0u);
    EXPECT_TRUE(m_server->Clients().empty());
    m_server->Start(m_port);
    EXPECT_EQ(m_server->ThreadCount(), 0u);
    EXPECT_EQ(m_reporter.Records(), std::vector<std::string>{std::string(kStarted)});
}

// A reporter may stop and start the server from inside its callbacks, on whatever thread
// they come: from the Listening status (the loop thread, while it announces the listener)
// and from a report's entry. The server calls its reporter with no lock held, so nothing
// waits for itself; every step is bounded by a deadline.
TEST_F(ReportServerTest, AReporterMayStopAndStartFromItsCallbacks) {
    std::atomic<ReportServer*> server{nullptr};
    std::atomic<int> listenings{0};
    std::atomic<int> restartsFromEntries{0};
    std::atomic<std::uint16_t> port{0};
    Reporter reporter = m_reporter.Make();
    reporter.serverStatus = [&, record = reporter.serverStatus](const ServerStatus& status) {
        if (status.state == ServerState::Listening)
            port = status.port;  // before the test can see the state
        record(status);
        if (status.state == ServerState::Listening && ++listenings == 1) {
            // The first listener is stopped and another started at once, from inside.
            server.load()->Stop();
            server.load()->Start(0);
        }
    };
    std::atomic<int> stops{0};
    reporter.appendRecord = [&, record = reporter.appendRecord](std::string text) {
        const bool report = text.find(">>") != std::string::npos;
        const bool stopped = text == kStopped;
        record(std::move(text));
        // The second listener is stopped on its first report, and started again on the same
        // port when the stop is announced.
        if (report && ++restartsFromEntries == 1)
            server.load()->Stop();
        if (stopped && ++stops == 2)
            server.load()->Start(port);
    };
    auto log = std::make_unique<EventLog>(m_log);
    m_server = std::make_unique<ReportServer>(reporter, *log);
    server = m_server.get();
    m_server->Start(0);

    const auto hung = [&](const char* what) {
        ADD_FAILURE() << "the server hung: " << what;
        // Its threads wait for themselves and would never end: leave it and its log.
        (void)m_server.release();
        (void)log.release();
    };
    if (!m_reporter.WaitState(ServerState::Listening, 2))
        return hung("no second listener after a Stop and Start from the Listening status");
    const std::uint16_t second = port;
    EXPECT_EQ(test::SendReport(second, "{\"first\":1}"), "");
    if (!m_reporter.WaitState(ServerState::Listening, 3))
        return hung("no third listener after a Stop from an entry and a Start from its record");
    EXPECT_EQ(port.load(), second);
    EXPECT_EQ(test::SendReport(second, "{\"second\":2}"), "");
    if (!m_reporter.WaitRecord("127.0.0.1>>{\"second\":2}"))
        return hung("the restarted server took no report");
    m_server->Stop();

    const std::vector<std::string> records = {
        std::string(kStarted), std::string(kStopped),      std::string(kStarted),
        "127.0.0.1>>{\"first\":1}", std::string(kStopped), std::string(kStarted),
        "127.0.0.1>>{\"second\":2}", std::string(kStopped),
    };
    EXPECT_EQ(m_reporter.Records(), records);
    EXPECT_EQ(m_reporter.States(),
              (std::vector<ServerState>{ServerState::Starting, ServerState::Listening,
                                        ServerState::Stopped, ServerState::Starting,
                                        ServerState::Listening, ServerState::Stopped,
                                        ServerState::Starting, ServerState::Listening,
                                        ServerState::Stopped}));
    EXPECT_EQ(test::LogEntries(test::ReadFile(m_log)),
              (std::vector<std::string>{"{\"first\":1}", "{\"second\":2}"}));
}

}  // namespace
}  // namespace morvane
