// The headless commands' --har: send writes each exchange, listen each report, and the
// file is a whole archive after every entry, even when listen is killed with SIGKILL.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "core/har.h"
#include "core/unique_fd.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

int RunSend(std::vector<std::string> storage, std::string* err) {
    std::vector<char*> argv;
    for (std::string& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = RunSendCommand(static_cast<int>(storage.size()), argv.data());
    *err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return status;
}

TEST(HarCommands, SendWritesEveryExchange) {
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\n\r\n"
        "{\"status\":\"Success\",\"token\":\"tk123\"}";
    test::LoopbackServer pbx({test::Answer({reply}), test::Answer({reply})});
    test::TempDir dir;
    const std::string har = dir.File("send.har");
    std::string err;
    const int status =
        RunSend({"--http", "--host", "127.0.0.1", "--port", std::to_string(pbx.Port()), "--body",
                 "{\"a\":1.0}", "--har", har, "login", "extension/query"},
                &err);
    EXPECT_EQ(status, 0) << err;
    const std::string text = test::ReadFile(har);
    const Json document = Json::parse(text);
    EXPECT_EQ(document["log"]["version"], "1.2");
    ASSERT_EQ(document["log"]["entries"].size(), 2u);
    const Json& second = document["log"]["entries"][1];
    EXPECT_EQ(second["request"]["url"], "http://127.0.0.1:" + std::to_string(pbx.Port()) +
                                            "/api/v2.0.0/extension/query?token=tk123");
    EXPECT_EQ(second["request"]["postData"]["text"], "{\"a\":1.0}");
    EXPECT_EQ(second["response"]["status"], 200);
    EXPECT_TRUE(second["timings"]["wait"].is_number());

    const HarRead read = ReadHar(text);
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.items.size(), 2u);
    const auto& first = std::get<ExchangeItem>(read.items[0]);
    EXPECT_EQ(first.requestName, "login");
    EXPECT_EQ(first.request, pbx.Seen(0).request);
    EXPECT_EQ(first.reply, reply);

    EXPECT_EQ(RunSend({"--http", "--host", "127.0.0.1", "--body", "{}", "--har",
                       dir.File("no/such/dir.har"), "login"},
                      &err),
              1);
    EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
}

// `listen --port PORT --har FILE` as a process of its own in `dir`.
class ListenProcess {
  public:
    ListenProcess(const std::string& dir, std::uint16_t port, const std::string& har) {
        const std::string portText = std::to_string(port);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (::chdir(dir.c_str()) != 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0)
                ::_exit(127);
            const char* argv[] = {LISTEN_PROCESS_PATH, "--port", portText.c_str(), "--har",
                                  har.c_str(),         nullptr};
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        m_pid = pid;
    }
    ~ListenProcess() { Kill(); }
    ListenProcess(const ListenProcess&) = delete;
    ListenProcess& operator=(const ListenProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    void Kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

  private:
    pid_t m_pid = -1;
};

TEST(HarCommands, ListenKilledMidStreamLeavesAReadableArchive) {
    test::TempDir dir;
    const std::string har = dir.File("listen.har");
    const std::uint16_t port = test::FreePort();
    ListenProcess listen(dir.Path().string(), port, har);
    ASSERT_TRUE(listen.Started());
    ASSERT_TRUE(test::Eventually([port] { return test::Connect(port).Valid(); }));

    // Senders keep reporting while the server is killed: the kill lands between entries or
    // in the middle of one being written.
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < 2000 && !stop; ++i) {
                const std::string body = "{\"event\":\"Ring\",\"sender\":" + std::to_string(s) +
                                         ",\"n\":" + std::to_string(i) + "}";
                // Once the server is killed a connection is refused or cut: that ends the
                // sender, it is no failure.
                const UniqueFd peer = test::Connect(port);
                if (!peer)
                    return;
                const std::string report =
                    "POST /report HTTP/1.1\r\nHost: pbx\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
                if (!test::SendAll(peer.Get(), report))
                    return;
                const std::string answer = test::ReadUntilClosed(peer.Get());
                if (answer.starts_with("HTTP/1.1 200"))
                    ++answered;
                else if (answer.empty())
                    return;  // the server has gone
            }
        });
    }
    ASSERT_TRUE(test::Eventually([&] { return answered >= 50; }));
    listen.Kill();
    stop = true;
    for (auto& t : senders)
        t.join();

    const std::string text = test::ReadFile(har);
    const Json document = Json::parse(text, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    const HarRead read = ReadHar(text);
    ASSERT_TRUE(read.ok);
    // A report goes to the archive as its answer is sent; of the 50 answers seen before
    // the kill, only those of the senders' last reports (one each) may not be in yet.
    EXPECT_GE(read.items.size(), 46u);
    for (const HistoryItem& item : read.items) {
        const auto& report = std::get<ReportItem>(item);
        EXPECT_TRUE(report.raw.starts_with("POST /report HTTP/1.1"));
        EXPECT_TRUE(report.json.starts_with("{\"event\":\"Ring\""));
    }
}

}  // namespace
}  // namespace morvane
