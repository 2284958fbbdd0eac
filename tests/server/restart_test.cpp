// Restarting the report server while it listens: a new listening socket (another address,
// port or rules) while the connections already open go on to their end under the rules
// they were accepted with.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/event_log.h"
#include "server/report_server.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

using test::kStarted;
using test::kStopped;

// A client connected to `address`:`port`; empty when nothing listens there.
UniqueFd ConnectTo(const std::string& address, std::uint16_t port) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s)
        return {};
    const timeval tv{5, 0};
    ::setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return {};
    return s;
}

// An HTTP report of one object, cut after `cut` bytes: what is sent before and after.
struct SplitReport {
    std::string head;
    std::string rest;
};
SplitReport Split(const std::string& object, std::size_t cut) {
    const std::string whole =
        "POST /report HTTP/1.1\r\nHost: pbx\r\nContent-Length: " + std::to_string(object.size()) +
        "\r\n\r\n" + object;
    return {whole.substr(0, cut), whole.substr(cut)};
}

// The peer's whole answer, or what it reads until the server closes; "still open" when
// neither comes.
std::string Answer(const UniqueFd& peer) {
    return test::AnswerOrClose(peer.Get());
}

bool StartsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

class ReportServerRestart : public ::testing::Test {
  protected:
    // Starts on 127.0.0.1 and a port of the system's choosing, and opens a connection that
    // has sent the first part of a report.
    void StartWithReportInFlight() {
        ServerSettings settings;
        settings.bind = "127.0.0.1";
        Server().Start(0, settings);
        ASSERT_TRUE(Recorder().WaitState(ServerState::Listening));
        m_port = Recorder().ListeningPort();
        ASSERT_NE(m_port, 0);
        m_inFlight = ConnectTo("127.0.0.1", m_port);
        ASSERT_TRUE(m_inFlight.Valid());
        ASSERT_TRUE(test::SendAll(m_inFlight.Get(), m_split.head));
        ASSERT_TRUE(test::Eventually([&] { return Server().Clients().size() == 1; }));
    }

    // The report in flight is finished: it is answered 200 under the rules it came with,
    // and logged. Then its sender leaves (the server would keep the connection for more).
    void FinishReportInFlight() {
        ASSERT_TRUE(test::SendAll(m_inFlight.Get(), m_split.rest));
        const std::string answer = Answer(m_inFlight);
        EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_TRUE(Recorder().WaitRecord("127.0.0.1>>" + m_split.head + m_split.rest));
        m_inFlight.Reset();
    }

    std::vector<std::string> Logged() const { return test::LogEntries(test::ReadFile(m_path)); }

    // A new server with a new recorder; the log stays.
    void Fresh() {
        m_server.reset();
        m_inFlight.Reset();
        m_recorder = std::make_unique<test::Recorder>();
        m_server = std::make_unique<ReportServer>(m_recorder->Make(), m_log);
    }
    ReportServer& Server() { return *m_server; }
    test::Recorder& Recorder() { return *m_recorder; }

    test::TempDir m_dir;
    std::string m_path = m_dir.File("log.txt");
    EventLog m_log{m_path};
    std::unique_ptr<test::Recorder> m_recorder = std::make_unique<test::Recorder>();
    std::unique_ptr<ReportServer> m_server =
        std::make_unique<ReportServer>(m_recorder->Make(), m_log);
    std::uint16_t m_port = 0;
    UniqueFd m_inFlight;
    const SplitReport m_split = Split(R"({"event":"in flight","n":1})", 40);
};

// A new bind address and new rules: new senders reach the new listener and are answered
// under the new rules; the report that was half-sent is read, logged and answered under
// the old ones.
TEST_F(ReportServerRestart, NewListenerWhileAReportIsInFlight) {
    ASSERT_NO_FATAL_FAILURE(StartWithReportInFlight());

    ServerSettings moved;
    moved.bind = "127.0.0.2";
    moved.replyStatus = 202;
    Server().Restart(m_port, moved);
    // The record comes after the state.
    ASSERT_TRUE(Recorder().WaitRecord(kStarted, 2))
        << (Recorder().Failures().empty() ? "" : Recorder().Failures()[0]);
    EXPECT_EQ(Recorder().States(),
              (std::vector<ServerState>{ServerState::Starting, ServerState::Listening,
                                        ServerState::Stopped, ServerState::Starting,
                                        ServerState::Listening}));
    EXPECT_EQ(Recorder().ListeningPort(), m_port);
    EXPECT_EQ(Recorder().Records(),
              (std::vector<std::string>{std::string(kStarted), std::string(kStopped),
                                        std::string(kStarted)}));
    // The connection in flight was kept.
    EXPECT_EQ(Server().Clients().size(), 1u);

    // The old address no longer listens; the new one does, with the new answer.
    EXPECT_FALSE(ConnectTo("127.0.0.1", m_port).Valid());
    UniqueFd fresh = ConnectTo("127.0.0.2", m_port);
    ASSERT_TRUE(fresh.Valid());
    const SplitReport other = Split(R"({"event":"new"})", 0);
    ASSERT_TRUE(test::SendAll(fresh.Get(), other.rest));
    const std::string answer = Answer(fresh);
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 202 Accepted\r\n")) << answer;
    fresh.Reset();

    FinishReportInFlight();
    EXPECT_EQ(Logged(),
              (std::vector<std::string>{R"({"event":"new"})", R"({"event":"in flight","n":1})"}));
    EXPECT_TRUE(test::Eventually([&] { return Server().Clients().empty(); }));
}

// A new port of the system's choosing: the old port stops listening, the new one takes
// reports.
TEST_F(ReportServerRestart, NewPort) {
    ASSERT_NO_FATAL_FAILURE(StartWithReportInFlight());
    ServerSettings same;
    same.bind = "127.0.0.1";
    Server().Restart(0, same);
    ASSERT_TRUE(Recorder().WaitState(ServerState::Listening, 2));
    const std::uint16_t port = Recorder().ListeningPort();
    ASSERT_NE(port, 0);
    if (port != m_port) {  // the system may hand out the port just released
        EXPECT_FALSE(ConnectTo("127.0.0.1", m_port).Valid());
    }
    EXPECT_EQ(test::SendReport(port, R"({"event":"new"})"), "");
    ASSERT_TRUE(Recorder().WaitRecord(R"(127.0.0.1>>{"event":"new"})"));
    FinishReportInFlight();
    EXPECT_EQ(Logged().size(), 2u);
}

// A restart that cannot open its listener (the port is taken, the address or the
// certificate unusable) fails as a Start would: the server is left stopped, nothing
// listens on the old port, the report in flight still finishes, and a later Start works.
TEST_F(ReportServerRestart, FailedRestartStillFinishesTheReportInFlight) {
    UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken.Get(), 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(taken.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t takenPort = ntohs(a.sin_port);

    struct Case {
        const char* name;
        std::uint16_t port;
        std::string bind;
        std::string cert;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"port taken", takenPort, "127.0.0.1", "", "Failed to bind the port."},
        {"not an address", 0, "not an address", "", "Failed to bind the port."},
        {"no certificate", 0, "127.0.0.1", m_dir.File("missing.pem"),
         "The server's certificate or key cannot be used."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        ASSERT_NO_FATAL_FAILURE(StartWithReportInFlight());
        ServerSettings settings;
        settings.bind = c.bind;
        settings.tlsCertFile = c.cert;
        settings.tlsKeyFile = c.cert;
        Server().Restart(c.port, settings);
        ASSERT_TRUE(Recorder().WaitState(ServerState::Failed));
        EXPECT_EQ(Recorder().Failures(), std::vector<std::string>{c.failure});
        EXPECT_EQ(Recorder().States(),
                  (std::vector<ServerState>{ServerState::Starting, ServerState::Listening,
                                            ServerState::Stopped, ServerState::Starting,
                                            ServerState::Failed}));
        EXPECT_EQ(Recorder().Records(),
                  (std::vector<std::string>{std::string(kStarted), std::string(kStopped)}));
        EXPECT_FALSE(ConnectTo("127.0.0.1", m_port).Valid());

        const std::size_t logged = Logged().size();
        FinishReportInFlight();
        EXPECT_EQ(Logged().size(), logged + 1);
        EXPECT_TRUE(test::Eventually([&] { return Server().Clients().empty(); }));

        // Stopped as a failed Start leaves it: Start works again.
        Server().Start(0, {});
        ASSERT_TRUE(Recorder().WaitState(ServerState::Listening, 2));
        EXPECT_EQ(test::SendReport(Recorder().ListeningPort(), R"({"event":"after"})"), "");
        EXPECT_TRUE(Recorder().WaitRecord(R"(127.0.0.1>>{"event":"after"})"));
    }
}

// From plain HTTP to HTTPS: new senders speak TLS with the new certificate, the plain
// report in flight is answered in plain text.
TEST_F(ReportServerRestart, ToHttpsWhileAPlainReportIsInFlight) {
    ASSERT_NO_FATAL_FAILURE(StartWithReportInFlight());
    test::TestPki pki;
    const test::CertPtr cert = pki.Issue("127.0.0.1", "IP:127.0.0.1");
    ServerSettings https;
    https.bind = "127.0.0.1";
    https.tlsCertFile = test::TestPki::WriteCert(cert.get(), m_dir.Path(), "server.pem");
    https.tlsKeyFile = pki.WriteKey(m_dir.Path(), "server.key");
    const std::string caFile = pki.WriteCaFile(m_dir.Path());
    Server().Restart(0, https);
    ASSERT_TRUE(Recorder().WaitRecord(kStarted, 2))
        << (Recorder().Failures().empty() ? "" : Recorder().Failures()[0]);
    const std::string command = "curl -sS --max-time 10 --cacert '" + caFile +
                                "' -w '%{http_code}' --data-binary '{\"over\":\"tls\"}' " +
                                "https://127.0.0.1:" + std::to_string(Recorder().ListeningPort()) +
                                "/event";
    EXPECT_EQ(test::RunAndCapture(command), "200");
    FinishReportInFlight();
    EXPECT_EQ(Logged(),
              (std::vector<std::string>{R"({"over":"tls"})", R"({"event":"in flight","n":1})"}));
}

// Stop closes what a failed restart left open, as it closes every connection.
TEST_F(ReportServerRestart, StopAfterAFailedRestartClosesWhatIsLeft) {
    ASSERT_NO_FATAL_FAILURE(StartWithReportInFlight());
    ServerSettings wrong;
    wrong.bind = "not an address";
    Server().Restart(m_port, wrong);
    ASSERT_TRUE(Recorder().WaitState(ServerState::Failed));
    EXPECT_EQ(Server().Clients().size(), 1u);
    Server().Stop();
    EXPECT_EQ(Answer(m_inFlight), "");
    EXPECT_TRUE(test::Eventually([&] { return Server().Clients().empty(); }));
    EXPECT_FALSE(std::filesystem::exists(m_path));
}

// While the server is stopped, Restart is a Start.
TEST_F(ReportServerRestart, WhileStoppedItStarts) {
    Server().Restart(0, {});
    ASSERT_TRUE(Recorder().WaitRecord(kStarted));
    EXPECT_EQ(Recorder().States(),
              (std::vector<ServerState>{ServerState::Starting, ServerState::Listening}));
    EXPECT_EQ(Recorder().Records(), std::vector<std::string>{std::string(kStarted)});
}

}  // namespace
}  // namespace morvane
