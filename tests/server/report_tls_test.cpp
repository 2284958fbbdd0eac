// Reports over HTTPS: received, logged and answered like plain ones, nothing counted as
// unread that the sender did not send as a request, and a handshake that stops half-way
// closed in time. Connections that send nothing, plain or TLS, are closed in time too.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "server/report_server.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

class ReportTls : public ::testing::Test {
  protected:
    void StartServer(ReportLimits limits = {}, bool tls = true) {
        ServerSettings settings;
        if (tls) {
            const test::CertPtr cert = m_pki.Issue("127.0.0.1", "IP:127.0.0.1");
            settings.tlsCertFile =
                test::TestPki::WriteCert(cert.get(), m_dir.Path(), "server.pem");
            settings.tlsKeyFile = m_pki.WriteKey(m_dir.Path(), "server.key");
            m_caFile = m_pki.WriteCaFile(m_dir.Path());
        }
        m_server = std::make_unique<ReportServer>(m_recorder.Make(), m_log, limits);
        const std::size_t starts = m_recorder.Count(test::kStarted);
        m_server->Start(0, settings);
        ASSERT_TRUE(m_recorder.WaitRecord(test::kStarted, starts + 1))
            << (m_recorder.Failures().empty() ? "" : m_recorder.Failures()[0]);
        m_port = m_recorder.ListeningPort();
    }

    test::TestPki m_pki;
    test::TempDir m_dir;
    std::string m_caFile;
    std::string m_path = m_dir.File("log.txt");
    EventLog m_log{m_path};
    test::Recorder m_recorder;
    std::unique_ptr<ReportServer> m_server;
    std::uint16_t m_port = 0;
};

TEST_F(ReportTls, ReportsAreLoggedAndAnsweredWithNothingSaidUnread) {
    StartServer();
    // curl closes its TLS session with close_notify after the answer, under 1.2 and 1.3.
    for (const char* version : {"--tls-max 1.2", "--tlsv1.3"}) {
        const std::string command =
            "curl -sS --max-time 10 " + std::string(version) + " --cacert '" + m_caFile +
            "' -w '%{http_code}' " +
            "--data-binary '{\"over\":\"tls\"}' https://127.0.0.1:" + std::to_string(m_port) +
            "/event";
        EXPECT_EQ(test::RunAndCapture(command), "200") << version;
    }
    ASSERT_TRUE(test::Eventually([&] {
        return test::LogEntries(test::ReadFile(m_path)).size() == 2 && m_server->Clients().empty();
    }));
    for (const std::string& record : m_recorder.Records())
        EXPECT_EQ(record.find("were not read"), std::string::npos) << record;
}

TEST_F(ReportTls, AHandshakeThatStopsHalfWayIsClosedInTime) {
    ReportLimits limits;
    limits.request = std::chrono::milliseconds(300);
    StartServer(limits);
    UniqueFd peer = test::Connect(m_port);
    ASSERT_TRUE(peer.Valid());
    test::SendAll(peer.Get(), std::string("\x16\x03\x01\x00", 4));  // a ClientHello begun
    bool closed = false;
    test::ReadUntilClosed(peer.Get(), &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(m_recorder.WaitRecord(
        "127.0.0.1: the TLS handshake was not finished in time; nothing read."));
    EXPECT_TRUE(test::LogEntries(test::ReadFile(m_path)).empty());
}

// Every connection ends: one that sends nothing is closed once the idle bound has passed,
// over plain TCP and over TLS (where no handshake begins), said once a minute per sender;
// one that sends a report in the meantime is read as usual.
TEST_F(ReportTls, ConnectionsThatSendNothingAreClosedAfterTheIdleBound) {
    struct Case {
        const char* name;
        bool tls;
    };
    const std::string said = "127.0.0.1: nothing was sent for 0.3 s; the connection was closed.";
    std::size_t runs = 0;
    for (const Case& c : {Case{"plain", false}, Case{"tls", true}}) {
        SCOPED_TRACE(c.name);
        ReportLimits limits;
        limits.idle = std::chrono::milliseconds(300);
        m_server.reset();
        StartServer(limits, c.tls);
        ++runs;
        const std::size_t recordsBefore = m_recorder.Records().size();

        const auto opened = test::Clock::now();
        std::vector<UniqueFd> idle;
        for (int i = 0; i < 3; ++i) {
            idle.push_back(test::Connect(m_port));
            ASSERT_TRUE(idle.back().Valid());
        }
        for (const UniqueFd& peer : idle) {
            bool closed = false;
            EXPECT_EQ(test::ReadUntilClosed(peer.Get(), &closed), "");
            EXPECT_TRUE(closed);
        }
        EXPECT_GE(test::Clock::now() - opened, limits.idle);
        ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().empty(); }));
        ASSERT_TRUE(m_recorder.WaitRecord(said, runs));
        // One entry for the three, and nothing else.
        EXPECT_EQ(m_recorder.Count(said), runs);
        EXPECT_EQ(m_recorder.Records().size(), recordsBefore + 1);
        EXPECT_EQ(m_recorder.States().back(), ServerState::Listening);
    }
}

}  // namespace
}  // namespace morvane
