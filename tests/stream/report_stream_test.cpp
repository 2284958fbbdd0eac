// Reports into NATS JetStream against real nats-server processes: a report is answered 200
// only once it is in log.txt and the stream has acknowledged it, whatever happens to the
// servers (a node killed, all of them stopped, none there at the start), and a publish made
// again after its acknowledgement was lost is kept once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/event_log.h"
#include "server/report_server.h"
#include "server/report_stream.h"
#include "tests/stream/nats_cluster.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace morvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStream = "PBX";
constexpr const char* kSubject = "pbx.reports";

std::string Request(const std::string& id) {
    const std::string body = "{\"id\":\"" + id + "\",\"event\":\"CallEnd\"}";
    return "POST /event HTTP/1.1\r\nHost: pbx\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends one report as a PBX would and returns the answer's status (0: none). The answer
// may take the stream's whole acknowledgement time, so the socket waits longer than that.
int Post(std::uint16_t port, const std::string& id) {
    UniqueFd s = test::Connect(port, 15);
    if (!s || !test::SendAll(s.Get(), Request(id)))
        return 0;
    const std::string answer = test::AnswerOrClose(s.Get(), std::chrono::seconds(15));
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12)
        return 0;
    return std::atoi(answer.substr(9, 3).c_str());
}

// The ids of the reports in log.txt.
std::multiset<std::string> LoggedIds(const std::string& logPath) {
    std::multiset<std::string> ids;
    for (const std::string& entry : test::LogEntries(test::ReadFile(logPath))) {
        const auto json = nlohmann::json::parse(FirstJsonObject(entry), nullptr, false);
        if (json.is_object() && json.contains("id"))
            ids.insert(json["id"].get<std::string>());
    }
    return ids;
}

// The ids of the reports in the stream; each message must be a report's object as a
// --json line has it, without the answer's status and whether it was logged.
std::multiset<std::string> StreamIds(const std::vector<test::StreamClient::Message>& messages) {
    std::multiset<std::string> ids;
    for (const auto& message : messages) {
        const auto json = nlohmann::json::parse(message.data, nullptr, false);
        EXPECT_TRUE(json.is_object()) << message.data;
        if (!json.is_object())
            continue;
        EXPECT_FALSE(json.contains("status")) << message.data;
        EXPECT_FALSE(json.contains("logged")) << message.data;
        EXPECT_EQ(json.value("method", ""), "POST");
        EXPECT_EQ(json.value("path", ""), "/event");
        EXPECT_FALSE(message.msgId.empty());
        if (json.contains("report") && json["report"].contains("id"))
            ids.insert(json["report"]["id"].get<std::string>());
    }
    return ids;
}

bool Contains(const std::multiset<std::string>& ids, const std::string& id) {
    return ids.find(id) != ids.end();
}

class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(NATS_SERVER_PATH).empty())
            GTEST_SKIP() << "nats-server is not installed";
    }

    void StartServer(const std::string& urls) {
        m_server = std::make_unique<ReportServer>(m_reporter.Make(), m_log);
        ServerSettings settings;
        settings.bind = "127.0.0.1";
        settings.stream.urls = urls;
        m_server->Start(0, settings);
        ASSERT_TRUE(m_reporter.WaitRecord(test::kStarted)) << "server did not start";
        m_port = m_reporter.ListeningPort();
    }

    static std::size_t NotPublished(const std::vector<std::string>& records) {
        std::size_t n = 0;
        for (const std::string& record : records)
            n += record.find("[not published: ") != std::string::npos ? 1 : 0;
        return n;
    }

    test::TempDir m_dir;
    std::string m_logPath = m_dir.File("log.txt");
    EventLog m_log{m_logPath};
    test::Recorder m_reporter;
    std::unique_ptr<ReportServer> m_server;
    std::uint16_t m_port = 0;
};

TEST_F(StreamTest, EveryReportAnswered200IsInTheStreamAndTheLogWhileANodeIsKilled) {
    test::NatsCluster cluster(m_dir.Path().string());
    ASSERT_TRUE(cluster.Start()) << cluster.Logs();
    test::StreamClient client(cluster.Urls());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.AddStream(kStream, kSubject, 3)) << cluster.Logs();
    StartServer(cluster.Urls());

    // Eight PBXs, 250 reports each; like a PBX, each sends a report again while it is not
    // answered 200 (a bounded number of times).
    constexpr int kSenders = 8;
    constexpr int kReports = 250;
    std::mutex lock;
    std::set<std::string> answered200;
    std::atomic<int> refused{0};
    std::atomic<int> unanswered{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kReports; ++i) {
                const std::string id = "s" + std::to_string(t) + "-" + std::to_string(i);
                for (int attempt = 0; attempt < 20; ++attempt) {
                    const int status = Post(m_port, id);
                    if (status == 200) {
                        std::lock_guard guard(lock);
                        answered200.insert(id);
                        break;
                    }
                    (status == 503 ? refused : unanswered)++;
                }
            }
        });
    }
    // A quarter in, the node leading the stream dies.
    const bool quarter = test::Eventually(
        [&] {
            std::lock_guard guard(lock);
            return answered200.size() >= kSenders * kReports / 4;
        },
        60s);
    const std::string leader = client.Leader(kStream);
    test::NatsNode* killed = cluster.Named(leader);
    if (killed == nullptr)
        killed = &cluster.Node(0);
    killed->Kill();
    for (std::thread& sender : senders)
        sender.join();
    ASSERT_TRUE(quarter);

    // Every report was answered 200 in the end: the two nodes left carried on.
    EXPECT_EQ(answered200.size(), static_cast<std::size_t>(kSenders * kReports))
        << refused << " answered 503, " << unanswered << " not answered";
    const std::multiset<std::string> logged = LoggedIds(m_logPath);
    const auto messages = client.Messages(kStream);
    ASSERT_TRUE(messages.has_value());
    const std::multiset<std::string> published = StreamIds(*messages);
    std::size_t missingInLog = 0;
    std::size_t missingInStream = 0;
    for (const std::string& id : answered200) {
        missingInLog += Contains(logged, id) ? 0 : 1;
        missingInStream += Contains(published, id) ? 0 : 1;
    }
    EXPECT_EQ(missingInLog, 0u);
    EXPECT_EQ(missingInStream, 0u);
    // A publish made again (its acknowledgement lost with the node) is kept once: the
    // stream holds each message id once.
    std::set<std::string> msgIds;
    for (const auto& message : *messages)
        EXPECT_TRUE(msgIds.insert(message.msgId).second) << "twice: " << message.msgId;
    m_server->Shutdown();
}

TEST_F(StreamTest, NoReportIsAnswered200WhenEveryServerHasStopped) {
    test::NatsCluster cluster(m_dir.Path().string());
    ASSERT_TRUE(cluster.Start()) << cluster.Logs();
    {
        test::StreamClient client(cluster.Urls());
        ASSERT_TRUE(client.AddStream(kStream, kSubject, 3)) << cluster.Logs();
    }
    StartServer(cluster.Urls());
    // Retried while the new stream settles on its leader.
    int first = 0;
    for (int attempt = 0; attempt < 5 && first != 200; ++attempt)
        first = Post(m_port, "before");
    ASSERT_EQ(first, 200);

    {
        std::vector<std::thread> stopping;
        for (int i = 0; i < 3; ++i)
            stopping.emplace_back([&cluster, i] { cluster.Node(i).Stop(); });
        for (std::thread& stop : stopping)
            stop.join();
    }
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 8; ++i)
        answers.push_back(std::async(std::launch::async,
                                     [this, i] { return Post(m_port, "after-" + std::to_string(i)); }));
    for (auto& answer : answers)
        EXPECT_EQ(answer.get(), 503);
    // Each is in log.txt (that side worked) and its entry says the stream did not take it.
    const std::multiset<std::string> logged = LoggedIds(m_logPath);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(Contains(logged, "after-" + std::to_string(i))) << i;
    EXPECT_TRUE(m_reporter.WaitRecords(
        [](const std::vector<std::string>& records) { return NotPublished(records) == 8; }));
    m_server->Shutdown();
}

TEST_F(StreamTest, AStreamUnreachableAtTheStartIsUsedOnceItIsThere) {
    const std::uint16_t natsPort = test::FreePort();
    test::NatsNode node(m_dir.Path().string(), "late", natsPort);
    StartServer(node.Url());

    EXPECT_EQ(Post(m_port, "early"), 503);
    // The entry follows the answer.
    EXPECT_TRUE(m_reporter.WaitRecords(
        [](const std::vector<std::string>& records) { return NotPublished(records) == 1; }));
    EXPECT_TRUE(Contains(LoggedIds(m_logPath), "early"));

    ASSERT_TRUE(node.Start()) << node.Log();
    test::StreamClient client(node.Url());
    ASSERT_TRUE(client.AddStream(kStream, kSubject, 1)) << node.Log();
    // The receiver connects in the background; a PBX sending again gets through.
    int status = 0;
    for (int attempt = 0; attempt < 10 && status != 200; ++attempt)
        status = Post(m_port, "late");
    EXPECT_EQ(status, 200);
    const auto messages = client.Messages(kStream);
    ASSERT_TRUE(messages.has_value());
    // ("early" may be there too: the client library sends what it buffered while it
    // was not connected, and delivery is at least once.)
    EXPECT_TRUE(Contains(StreamIds(*messages), "late"));
    m_server->Shutdown();
}

// Server Settings changed while the server runs: the next report goes where they say,
// without a restart.
TEST_F(StreamTest, StreamSettingsAppliedWhileRunningHoldFromTheNextReport) {
    test::NatsNode node(m_dir.Path().string(), "applied", test::FreePort());
    ASSERT_TRUE(node.Start()) << node.Log();
    test::StreamClient client(node.Url());
    ASSERT_TRUE(client.AddStream(kStream, kSubject, 1)) << node.Log();
    StartServer({});

    EXPECT_EQ(Post(m_port, "without"), 200);
    ServerSettings settings;
    settings.bind = "127.0.0.1";
    settings.stream.urls = node.Url();
    m_server->ApplySettings(settings);
    EXPECT_EQ(Post(m_port, "with"), 200);
    settings.stream = {};
    m_server->ApplySettings(settings);
    EXPECT_EQ(Post(m_port, "without again"), 200);

    const auto messages = client.Messages(kStream);
    ASSERT_TRUE(messages.has_value());
    EXPECT_EQ(StreamIds(*messages), std::multiset<std::string>{"with"});
    EXPECT_EQ(LoggedIds(m_logPath),
              (std::multiset<std::string>{"without", "with", "without again"}));
    m_server->Shutdown();
}

// The stream's own retry: an acknowledgement that never arrives makes it publish again
// under the same message id, which the stream's duplicate window keeps once.
TEST_F(StreamTest, APublishMadeAgainAfterALostAcknowledgementIsKeptOnce) {
    test::NatsNode node(m_dir.Path().string(), "single", test::FreePort());
    ASSERT_TRUE(node.Start()) << node.Log();
    test::StreamClient client(node.Url());
    ASSERT_TRUE(client.AddStream(kStream, kSubject, 1)) << node.Log();

    std::mutex lock;
    std::map<std::string, int> acks;  // by message id: acknowledgements that came
    ReportStream::Options options;
    options.settings.urls = node.Url();
    options.attemptLimit = 300ms;
    options.loseAck = [&](const std::string& id) {
        std::lock_guard guard(lock);
        return ++acks[id] == 1;  // the first one is lost
    };
    std::vector<std::string> ids;
    std::vector<std::future<const char*>> outcomes;
    {
        ReportStream stream(options);
        for (int i = 0; i < 3; ++i) {
            auto done = std::make_shared<std::promise<const char*>>();
            outcomes.push_back(done->get_future());
            ids.push_back(stream.Publish("{\"n\":" + std::to_string(i) + "}",
                                         [done](const StreamFailure& failure) {
                                             done->set_value(failure.format);
                                         }));
        }
        for (auto& outcome : outcomes) {
            ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(outcome.get(), nullptr);
        }
    }
    const auto messages = client.Messages(kStream);
    ASSERT_TRUE(messages.has_value());
    ASSERT_EQ(messages->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*messages)[i].msgId, ids[i]);
        EXPECT_EQ((*messages)[i].data, "{\"n\":" + std::to_string(i) + "}");
        std::lock_guard guard(lock);
        EXPECT_GE(acks[ids[i]], 2) << "published once only: " << ids[i];
    }
    EXPECT_NE(ids[0], ids[1]);
}

// What a report that cannot be published is told, and that it is told in time.
TEST_F(StreamTest, APublishThatCannotBeMadeFailsInTimeSayingWhy) {
    test::NatsNode node(m_dir.Path().string(), "single", test::FreePort());
    ASSERT_TRUE(node.Start()) << node.Log();
    struct Case {
        std::string urls;
        std::string subject;
        std::vector<std::string> reasons;  // any of them
    };
    const std::vector<Case> cases = {
        // A server, and no stream takes the subject.
        {node.Url(), "nobody.listens", {"no stream takes subject %1"}},
        // Nothing listens there.
        {"nats://127.0.0.1:" + std::to_string(test::FreePort()),
         kSubject,
         {"the stream did not acknowledge it within %1 s", "the stream cannot be reached (%1)"}},
    };
    for (const Case& c : cases) {
        ReportStream::Options options;
        options.settings.urls = c.urls;
        options.settings.subject = c.subject;
        options.ackLimit = 1500ms;
        ReportStream stream(options);
        std::promise<StreamFailure> done;
        auto failed = done.get_future();
        const auto start = std::chrono::steady_clock::now();
        stream.Publish("{}", [&done](const StreamFailure& failure) { done.set_value(failure); });
        ASSERT_EQ(failed.wait_for(10s), std::future_status::ready) << c.urls;
        const StreamFailure failure = failed.get();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.urls;
        ASSERT_NE(failure.format, nullptr) << c.urls;
        EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), failure.format), c.reasons.end())
            << c.urls << ": " << failure.format;
    }
}

// A server that asks for a token, a user and password, or TLS: the reports get through
// with what it asks for and not without, and the records never show a secret.
TEST_F(StreamTest, CredentialsAndTlsAreWhatTheServerAsksFor) {
    test::TestPki pki;
    const std::string ca = pki.WriteCaFile(m_dir.Path());
    const std::string cert =
        test::TestPki::WriteCert(pki.Issue("127.0.0.1", "IP:127.0.0.1").get(), m_dir.Path(), "nats.pem");
    const std::string key = pki.WriteKey(m_dir.Path(), "nats.key");
    struct Case {
        const char* name;
        std::string config;
        std::string scheme;    // of the URL the receiver is given
        std::string userInfo;  // for the tests' own client: in its URL
        StreamSettings given;  // what the receiver is given besides the URL
        bool publishes;
    };
    StreamSettings token;
    token.token = "tk-S3cret";
    StreamSettings wrongToken;
    wrongToken.token = "tk-Wrong";
    StreamSettings user;
    user.user = "pbx";
    user.password = "pw-S3cret";
    StreamSettings trusting;
    trusting.caFile = ca;
    const std::string tokenConfig = "authorization { token: \"tk-S3cret\" }";
    const std::string userConfig = "authorization { user: pbx, password: \"pw-S3cret\" }";
    const std::string tlsConfig = "tls { cert_file: \"" + cert + "\", key_file: \"" + key + "\" }";
    const std::vector<Case> cases = {
        {"token", tokenConfig, "nats://", "tk-S3cret@", token, true},
        {"wrong token", tokenConfig, "nats://", "tk-S3cret@", wrongToken, false},
        {"no token", tokenConfig, "nats://", "tk-S3cret@", {}, false},
        {"user", userConfig, "nats://", "pbx:pw-S3cret@", user, true},
        {"no password", userConfig, "nats://", "pbx:pw-S3cret@", {}, false},
        {"tls", tlsConfig, "tls://", "", trusting, true},
        {"tls, CA not trusted", tlsConfig, "tls://", "", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = test::FreePort();
        test::NatsNode node(m_dir.Path().string(), "auth", port, 0, {}, c.config);
        ASSERT_TRUE(node.Start()) << node.Log();
        const std::string address = "127.0.0.1:" + std::to_string(port);
        test::StreamClient client(c.scheme + c.userInfo + address,
                                  c.scheme == "tls://" ? ca : std::string());
        ASSERT_TRUE(client.AddStream(kStream, kSubject, 1)) << node.Log();

        std::mutex lock;
        std::vector<std::string> notes;
        ReportStream::Options options;
        options.settings = c.given;
        options.settings.urls = c.scheme + address;
        // A refusal is waited out briefly; a report that gets through does so at once.
        options.ackLimit = c.publishes ? 5000ms : 1500ms;
        options.note = [&](const StreamFailure& note) {
            std::lock_guard guard(lock);
            notes.push_back(FormatText(note.format, note.args));
        };
        std::promise<StreamFailure> done;
        auto outcome = done.get_future();
        {
            ReportStream stream(options);
            stream.Publish("{}", [&done](const StreamFailure& failure) { done.set_value(failure); });
            ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
        }
        const StreamFailure failure = outcome.get();
        EXPECT_EQ(failure.format == nullptr, c.publishes)
            << (failure.format != nullptr ? FormatText(failure.format, failure.args) : "");
        for (const std::string& arg : failure.args)
            EXPECT_EQ(arg.find("S3cret"), std::string::npos) << arg;
        std::lock_guard guard(lock);
        for (const std::string& note : notes)
            EXPECT_EQ(note.find("S3cret"), std::string::npos) << note;
    }
}

// The headless program as the service runs it: `listen --nats` with the NATS token in its
// environment publishes, answers 200, never prints the token, and stops cleanly.
TEST_F(StreamTest, TheHeadlessListenPublishesWithATokenFromItsEnvironment) {
    const std::uint16_t natsPort = test::FreePort();
    test::NatsNode node(m_dir.Path().string(), "service", natsPort, 0, {},
                        "authorization { token: \"tk-S3cret\" }");
    ASSERT_TRUE(node.Start()) << node.Log();
    test::StreamClient client("nats://tk-S3cret@127.0.0.1:" + std::to_string(natsPort));
    ASSERT_TRUE(client.AddStream(kStream, kSubject, 1)) << node.Log();

    const std::uint16_t port = test::FreePort();
    const std::string work = m_dir.File("service");
    std::filesystem::create_directories(work);
    const std::string out = work + "/out.txt";
    std::vector<std::string> args = {CLI_PATH, "listen", "--port", std::to_string(port),
                                     "--bind", "127.0.0.1", "--nats", node.Url()};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The environment is made before the fork: only async-signal-safe calls after it.
    std::string token = "MORVANE_NATS_TOKEN=tk-S3cret";
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    env.push_back(token.data());
    env.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::chdir(work.c_str()) != 0 || ::dup2(fd, STDOUT_FILENO) < 0 ||
            ::dup2(fd, STDERR_FILENO) < 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), env.data());
        ::_exit(127);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reap{pid};
    ASSERT_TRUE(test::Eventually([&] { return test::Connect(port, 1).Valid(); }));
    int status = 0;
    for (int attempt = 0; attempt < 3 && status != 200; ++attempt)
        status = Post(port, "from-the-service");
    EXPECT_EQ(status, 200);
    const auto messages = client.Messages(kStream);
    ASSERT_TRUE(messages.has_value());
    EXPECT_TRUE(Contains(StreamIds(*messages), "from-the-service"));

    ::kill(pid, SIGTERM);
    int exit = -1;
    ASSERT_TRUE(test::Eventually([&] { return ::waitpid(pid, &exit, WNOHANG) == pid; }));
    reap.pid = -1;
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit;
    const std::string printed = test::ReadFile(out);
    EXPECT_NE(printed.find("NATS: connected to nats://127.0.0.1:"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("S3cret"), std::string::npos) << printed;
    EXPECT_TRUE(Contains(LoggedIds(work + "/log.txt"), "from-the-service"));
}

TEST(StreamUrls, OnlyNatsAndTlsUrlsWithAHostAndAPortThatCanBe) {
    struct Case {
        std::string urls;
        bool usable;
    };
    const std::vector<Case> cases = {
        {"nats://127.0.0.1:4222", true},
        {"nats://a:4222, nats://b:4222 ,tls://c", true},
        {"nats://user:pa@ss@host:4222", true},
        {"tls://[::1]:4222", true},
        {"", false},
        {" , ", false},
        {"http://host:4222", false},
        {"host:4222", false},
        {"nats://:4222", false},
        {"nats://host:0", false},
        {"nats://host:65536", false},
        {"nats://host:42x", false},
        {"nats://host:", false},
        {"nats://a:4222,ftp://b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StreamUrlsProblem(c.urls).empty(), c.usable) << c.urls << ": "
                                                                << StreamUrlsProblem(c.urls);
    EXPECT_EQ(SplitStreamUrls(" nats://a:1 ,, tls://b "),
              (std::vector<std::string>{"nats://a:1", "tls://b"}));
}

}  // namespace
}  // namespace morvane
