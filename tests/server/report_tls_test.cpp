// Reports over HTTPS: received, logged and answered like plain ones, nothing counted as
// unread that the sender did not send as a request, and a handshake that stops half-way
// closed in time.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "server/report_server.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

class ReportTls : public ::testing::Test {
  protected:
    void StartServer(ReportLimits limits = {}) {
        const test::CertPtr cert = m_pki.Issue("127.0.0.1", "IP:127.0.0.1");
        ServerSettings settings;
        settings.tlsCertFile = test::TestPki::WriteCert(cert.get(), m_dir.Path(), "server.pem");
        settings.tlsKeyFile = m_pki.WriteKey(m_dir.Path(), "server.key");
        m_caFile = m_pki.WriteCaFile(m_dir.Path());
        m_server = std::make_unique<ReportServer>(m_recorder.Make(), m_log, limits);
        m_server->Start(0, settings);
        ASSERT_TRUE(m_recorder.WaitState(ServerState::Listening))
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

}  // namespace
}  // namespace morvane
