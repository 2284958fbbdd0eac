// The headless commands' --har: send writes each exchange, listen each report, and the
// file is a whole archive after every entry, even when listen is killed with SIGKILL or the
// disk fills; the secrets are masked in it unless --har-secrets.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "formats/har.h"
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
    // With the secrets kept, the file holds the exchanges exactly.
    const int status =
        RunSend({"--http", "--host", "127.0.0.1", "--port", std::to_string(pbx.Port()), "--body",
                 "{\"a\":1.0}", "--har", har, "--har-secrets", "login", "extension/query"},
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
                const std::string answer = test::ReadAnswers(peer.Get(), 1);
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


std::string JsonReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// By default the archive shows no secret: not the token (the login reply's member, the
// later requests' URLs and queryString), not the password sent, not a secret variable the
// PBX echoes back; --har-secrets keeps what the wire carried.
TEST(HarCommands, SendMasksTheSecretsUnlessAsked) {
    const std::string login = JsonReply(R"({"status":"Success","token":"tk-777"})");
    const std::string echo = JsonReply(R"({"status":"Failed","errmsg":"bad pin pw-S3cret!"})");
    test::LoopbackServer pbx({test::Answer({login}), test::Answer({echo}), test::Answer({login}),
                              test::Answer({echo})});
    test::TempDir dir;
    const std::string body = R"({"username":"api","password":"{{api_password}}"})";
    const auto run = [&](const std::string& har, bool secrets) {
        std::vector<std::string> args = {"--http", "--host", "127.0.0.1", "--port",
                                         std::to_string(pbx.Port()), "--body", body, "--var",
                                         "api_password=pw-S3cret!", "--har", har};
        if (secrets)
            args.push_back("--har-secrets");
        args.push_back("login");
        args.push_back("extension/query");
        std::string err;
        // The second reply says the call failed: the run ends with status 3.
        EXPECT_EQ(RunSend(args, &err), 3) << err;
        return test::ReadFile(har);
    };

    const std::string masked = run(dir.File("masked.har"), false);
    const Json document = Json::parse(masked, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << masked;
    ASSERT_EQ(document["log"]["entries"].size(), 2u);
    for (const char* secret : {"tk-777", "pw-S3cret"})
        EXPECT_EQ(masked.find(secret), std::string::npos) << secret << "\n" << masked;
    const Json& first = document["log"]["entries"][0];
    const Json& second = document["log"]["entries"][1];
    EXPECT_EQ(first["response"]["content"]["text"], R"({"status":"Success","token":"******"})");
    EXPECT_EQ(second["request"]["url"], "http://127.0.0.1:" + std::to_string(pbx.Port()) +
                                            "/api/v2.0.0/extension/query?token=******");
    EXPECT_EQ(second["request"]["queryString"][0]["value"], "******");
    EXPECT_EQ(second["response"]["content"]["text"],
              R"({"status":"Failed","errmsg":"bad pin ******"})");
    const HarRead read = ReadHar(masked);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.items.size(), 2u);

    const std::string kept = run(dir.File("kept.har"), true);
    EXPECT_NE(kept.find("?token=tk-777"), std::string::npos);
    EXPECT_NE(kept.find("bad pin pw-S3cret!"), std::string::npos);
}

// `program args...` as a process of its own in `dir`: its standard output goes to /dev/null,
// its standard error to a pipe read here. The files it writes may grow to `fileLimit` bytes
// (RLIMIT_FSIZE): a write past that fails (EFBIG) as a write to a full disk does (ENOSPC),
// partly written first when part of it fits.
class Child {
  public:
    Child(const char* program, const std::vector<std::string>& args, const std::string& dir,
          rlim_t fileLimit) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        std::vector<char*> argv = {const_cast<char*>(program)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            const rlimit limit{fileLimit, fileLimit};
            if (::chdir(dir.c_str()) != 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
                ::dup2(fds[1], STDERR_FILENO) < 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(127);
            ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
            ::execv(program, argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        m_errFd = UniqueFd(fds[0]);
        m_pid = pid;
    }
    ~Child() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_pid > 0; }
    void Signal(int signal) const { ::kill(m_pid, signal); }
    // The exit status once the process has ended; -1 when it has not by the deadline or
    // ended by a signal. Its standard error is read meanwhile.
    int Wait() {
        int status = 0;
        const bool ended = test::Eventually(
            [&] {
                ReadErr();
                return ::waitpid(m_pid, &status, WNOHANG) == m_pid;
            },
            60s);
        if (!ended)
            return -1;
        m_pid = -1;
        while (ReadErr()) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Err() const { return m_errText; }

  private:
    // What the pipe holds now; false at its end or when it holds nothing.
    bool ReadErr() {
        pollfd p{m_errFd.Get(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(m_errFd.Get(), buffer, sizeof buffer);
        if (n <= 0)
            return false;
        m_errText.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    UniqueFd m_errFd;
    std::string m_errText;
};

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The disk fills while send writes its archive: the file is the last whole archive, the
// failure is said once with the file and the reason, the requests go on, and the exit
// status is 1.
TEST(HarCommands, SendWhoseArchiveCannotBeWrittenSaysSoOnceAndFails) {
    const std::string login = JsonReply(R"({"status":"Success","token":"tk-full"})");
    test::LoopbackServer pbx({test::Answer({login}), test::Answer({login}), test::Answer({login}),
                              test::Answer({login})});
    test::TempDir dir;
    const std::string body = "{\"pad\":\"" + std::string(600, 'x') + "\"}";
    const std::vector<std::string> common = {
        "--http", "--host", "127.0.0.1", "--port", std::to_string(pbx.Port()), "--body", body};

    // The size of an archive of one such exchange.
    std::vector<std::string> once = common;
    once.insert(once.end(), {"--har", dir.File("one.har"), "login"});
    std::string err;
    ASSERT_EQ(RunSend(once, &err), 0) << err;
    const std::size_t oneEntry = test::ReadFile(dir.File("one.har")).size();

    // Room for that one and not for the next.
    const std::string har = dir.File("full.har");
    std::vector<std::string> three = common;
    three.insert(three.end(), {"--har", har, "login", "extension/query", "extension/list"});
    Child send(SEND_PROCESS_PATH, three, dir.Path().string(), oneEntry + 100);
    ASSERT_TRUE(send.Started());
    EXPECT_EQ(send.Wait(), 1) << send.Err();
    pbx.Seen(3);  // every request went out all the same

    EXPECT_EQ(Count(send.Err(), "failed"), 1u) << send.Err();
    EXPECT_NE(send.Err().find("send: writing " + har + " failed: " + std::strerror(EFBIG)),
              std::string::npos)
        << send.Err();
    const std::string text = test::ReadFile(har);
    ASSERT_FALSE(Json::parse(text, nullptr, false).is_discarded()) << text;
    const HarRead read = ReadHar(text);
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.items.size(), 1u);
    EXPECT_EQ(std::get<ExchangeItem>(read.items[0]).requestName, "login");
}

// The disk fills while listen writes its archive: every report is still logged and answered
// 200, the failure is said once, the archive is whole, and the exit status at the stop is 1.
TEST(HarCommands, ListenWhoseArchiveCannotBeWrittenGoesOnAndFailsAtTheEnd) {
    test::TempDir dir;
    const std::string har = dir.File("listen.har");
    const std::uint16_t port = test::FreePort();
    // log.txt (about 11 KB at the end) fits; the archive (well over 1 KB a report) does not.
    Child listen(LISTEN_PROCESS_PATH, {"--port", std::to_string(port), "--har", har},
                 dir.Path().string(), 16 * 1024);
    ASSERT_TRUE(listen.Started());
    ASSERT_TRUE(test::Eventually([port] { return test::Connect(port).Valid(); }));

    constexpr int kReports = 30;
    for (int i = 0; i < kReports; ++i) {
        SCOPED_TRACE(i);
        const std::string body = "{\"event\":\"Ring\",\"n\":" + std::to_string(i) +
                                 ",\"password\":\"rep-pw-secret\",\"pad\":\"" +
                                 std::string(300, 'x') + "\"}";
        const UniqueFd peer = test::Connect(port);
        ASSERT_TRUE(peer.Valid());
        ASSERT_TRUE(test::SendAll(peer.Get(), "POST /report HTTP/1.1\r\nHost: pbx\r\n"
                                              "Content-Length: " +
                                                  std::to_string(body.size()) + "\r\n\r\n" + body));
        EXPECT_TRUE(test::ReadAnswers(peer.Get(), 1).starts_with("HTTP/1.1 200"));
    }
    listen.Signal(SIGTERM);
    EXPECT_EQ(listen.Wait(), 1) << listen.Err();

    EXPECT_EQ(Count(listen.Err(), "failed"), 1u) << listen.Err();
    EXPECT_NE(listen.Err().find("listen: writing " + har + " failed: " + std::strerror(EFBIG)),
              std::string::npos)
        << listen.Err();
    const std::string log = test::ReadFile(dir.File("log.txt"));
    EXPECT_EQ(Count(log, "\n"), std::size_t(kReports));
    const std::string text = test::ReadFile(har);
    ASSERT_FALSE(Json::parse(text, nullptr, false).is_discarded()) << text;
    const HarRead read = ReadHar(text);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_GT(read.items.size(), 0u);
    EXPECT_LT(read.items.size(), std::size_t(kReports));
    // The archive is sanitized; log.txt keeps the reports as they came.
    EXPECT_EQ(text.find("rep-pw-secret"), std::string::npos);
    EXPECT_EQ(Count(log, "rep-pw-secret"), std::size_t(kReports));
}

// listen --har-secrets keeps the reports as they came; a run whose archive took every
// report ends with 0.
TEST(HarCommands, ListenKeepsTheSecretsWhenAsked) {
    test::TempDir dir;
    const std::string har = dir.File("kept.har");
    const std::uint16_t port = test::FreePort();
    Child listen(LISTEN_PROCESS_PATH,
                 {"--port", std::to_string(port), "--har", har, "--har-secrets"},
                 dir.Path().string(), RLIM_INFINITY);
    ASSERT_TRUE(listen.Started());
    ASSERT_TRUE(test::Eventually([port] { return test::Connect(port).Valid(); }));
    const std::string body = R"({"event":"Ring","password":"rep-pw-kept"})";
    const UniqueFd peer = test::Connect(port);
    ASSERT_TRUE(peer.Valid());
    ASSERT_TRUE(test::SendAll(peer.Get(), "POST /report?token=tk-kept HTTP/1.1\r\nHost: pbx\r\n"
                                          "Content-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_TRUE(test::ReadAnswers(peer.Get(), 1).starts_with("HTTP/1.1 200"));
    listen.Signal(SIGTERM);
    EXPECT_EQ(listen.Wait(), 0) << listen.Err();
    const std::string text = test::ReadFile(har);
    const HarRead read = ReadHar(text);
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.items.size(), 1u);
    const auto& report = std::get<ReportItem>(read.items[0]);
    EXPECT_EQ(report.target, "/report?token=tk-kept");
    EXPECT_EQ(report.json, body);
}

}  // namespace
}  // namespace morvane
