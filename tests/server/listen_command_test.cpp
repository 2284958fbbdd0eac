// The headless `listen` command, run in-process: its output, its log, and how it ends.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <thread>

#include "app/commands.h"
#include "history/history_store.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

// Runs `listen` with `args` on a thread of its own, in a temporary working directory, with
// standard output and standard error going to files.
class ListenRun {
  public:
    // The constructor moves the whole process's working directory into the temporary one, where
    // the command writes log.txt. The destructor moves it back. m_args stays a member so the char
    // pointers in argv remain valid while the command runs.
    explicit ListenRun(std::vector<std::string> args) : m_args(std::move(args)) {
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.Path());
        m_console.emplace(m_dir.File("stdout.txt"), m_dir.File("stderr.txt"));
        // The promise hands the worker thread's pthread handle back, so Signal can direct a signal
        // at that thread.
        std::promise<pthread_t> handle;
        m_handle = handle.get_future();
        m_exit = std::async(std::launch::async, [this, h = std::move(handle)]() mutable {
            h.set_value(::pthread_self());
            std::vector<char*> argv;
            for (auto& a : m_args)
                argv.push_back(a.data());
            // argv ends in a null pointer, as a main's argv does.
            argv.push_back(nullptr);
            return RunListenCommand(static_cast<int>(m_args.size()), argv.data());
        });
    }
    // The destructor waits for the command to end before dropping the capture and restoring the
    // directory. A command that never ends keeps it waiting.
    ~ListenRun() {
        if (m_exit.valid())
            m_exit.wait();
        m_console.reset();
        std::filesystem::current_path(m_oldCwd);
    }
    ListenRun(const ListenRun&) = delete;
    ListenRun& operator=(const ListenRun&) = delete;

    // The exit status, or -1 when the command did not end in time.
    int Exit() {
        // The wait is bounded by test::kWait. When it runs out, -1 is returned without calling
        // get, so the destructor still waits on the future.
        if (m_exit.wait_for(test::kWait) != std::future_status::ready)
            return -1;
        const int status = m_exit.get();
        // Standard output and standard error are restored only after the command has returned.
        m_console->Restore();
        return status;
    }
    // pthread_kill sends the signal to the command's own thread rather than to the test's thread.
    void Signal(int sig) { ::pthread_kill(m_handle.get(), sig); }
    std::string Out() const { return m_console->Out(); }
    std::string Err() const { return m_console->Err(); }
    // log.txt is looked for in the temporary directory, the command's working directory.
    std::string Log() const { return test::ReadFile(m_dir.File("log.txt")); }

  private:
    test::TempDir m_dir;
    std::filesystem::path m_oldCwd;
    std::vector<std::string> m_args;
    std::optional<test::ConsoleCapture> m_console;
    std::future<pthread_t> m_handle;
    std::future<int> m_exit;
};

// Connects once the command listens; the connection then carries `report`.
bool SendWhenListening(std::uint16_t port, const std::string& report) {
    UniqueFd peer;
    // Eventually retries the connection, which covers the time before the command starts
    // listening.
    if (!test::Eventually([&] { return (peer = test::Connect(port)).Valid(); }))
        return false;
    test::SendAll(peer.Get(), report);
    // Waiting for the one answer means the next report is sent only after this one was answered,
    // so reports arrive in order.
    test::ReadAnswers(peer.Get(), 1);
    return true;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search restarts one past each match, so overlapping occurrences are counted too.
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

TEST(ListenCommand, StopsAfterMaxReportsWithEverythingLogged) {
    const std::uint16_t port = test::FreePort();
    ListenRun run({"--port", std::to_string(port), "--max-reports", "3"});
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(SendWhenListening(port, "{\"n\":" + std::to_string(i) + "}"));
    }
    ASSERT_EQ(run.Exit(), 0) << run.Err();
    const std::string out = run.Out();
    // The newlines and two-space indent match whole entries, so text inside another entry cannot
    // count.
    EXPECT_EQ(Occurrences(out, "\n  Server started. Start to monitor the port.\n"), 1u) << out;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Occurrences(out, "\n  127.0.0.1>>{\"n\":" + std::to_string(i) + "}\n"), 1u);
    }
    // The closing entry comes last.
    EXPECT_TRUE(out.ends_with("\n  Port monitoring stopped.\n\n")) << out;
    // The log holds all three reports before the command exits after the third.
    EXPECT_EQ(test::LogEntries(run.Log()).size(), 3u);
    EXPECT_EQ(run.Err(), "");
}

TEST(ListenCommand, StopsCleanlyOnTerminationSignals) {
    // Each signal gets its own port and run, so the two rounds cannot affect each other.
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const std::uint16_t port = test::FreePort();
        ListenRun run({"--port=" + std::to_string(port)});
        ASSERT_TRUE(SendWhenListening(port, "{\"before\":\"signal\"}"));
        // The entry is printed once the report's line is in the log; a signal that comes
        // between the two rightly shows the stop before the report.
        ASSERT_TRUE(test::Eventually([&] {
            return run.Out().find("127.0.0.1>>{\"before\":\"signal\"}") != std::string::npos;
        }));
        // The signal is sent only once the report's entry has been printed, so the expected order,
        // report then stop, is certain.
        run.Signal(sig);
        ASSERT_EQ(run.Exit(), 0) << run.Err();
        EXPECT_TRUE(run.Out().ends_with("\n  Port monitoring stopped.\n\n")) << run.Out();
        EXPECT_EQ(test::LogEntries(run.Log()), std::vector<std::string>{"{\"before\":\"signal\"}"});
    }
}

TEST(ListenCommand, FailsWhenTheServerCannotStart) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err;
    };
    // A port something else listens on.
    UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(other.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(other.Get(), 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(other.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    const std::string busy = std::to_string(ntohs(a.sin_port));

    // Exit status 1 means the server could not start. Status 2 means the command line was rejected
    // before starting.
    const std::vector<Case> cases = {
        {{"--port", busy},
         1,
         "Failed to bind the port. Port " + busy + " is already in use by another program.\n"},
        {{"--port", "1024"}, 2, "Please enter an appropriate port.\n"},
        {{"--port", "65536"}, 2, "Please enter an appropriate port.\n"},
        {{"--port", "abc"}, 2, "Please enter an appropriate port.\n"},
        // Wider than 32 bits, and 8260 once cut to 32 bits: refused, not read as 8260.
        {{"--port", "4294975556"}, 2, "Please enter an appropriate port.\n"},
        {{"--port", "-4294959036"}, 2, "Please enter an appropriate port.\n"},
        {{"--port", "99999999999999999999999"}, 2, "Please enter an appropriate port.\n"},
        {{"--port"}, 2, "listen: --port needs a value (see listen --help)\n"},
        {{"--max-reports", "0"}, 2, "listen: --max-reports needs a whole number above 0\n"},
        {{"--verbose"}, 2, "listen: unknown option '--verbose' (see listen --help)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        // Each case has its own run, and nothing may reach standard output before the failure.
        ListenRun run(c.args);
        EXPECT_EQ(run.Exit(), c.exit);
        EXPECT_EQ(run.Err(), c.err);
        EXPECT_EQ(run.Out(), "");
    }
}

TEST(ListenCommand, HelpExplainsTheOptions) {
    ListenRun run({"--help"});
    ASSERT_EQ(run.Exit(), 0);
    const std::string out = run.Out();
    // The help text must mention each option, the port 8260, the log file name, the signals and
    // the 503 status.
    for (const char* word :
         {"--port", "--max-reports", "8260", "log.txt", "SIGTERM", "SIGHUP", "503"}) {
        EXPECT_NE(out.find(word), std::string::npos) << word;
    }
}

TEST(ListenCommand, ReceivesOverHttpsAnswersAsToldAndPrintsJsonLines) {
    // A certificate for 127.0.0.1 and its key, as a PBX integrator would make them.
    test::TempDir pki;
    const std::string cert = pki.File("server.pem");
    const std::string key = pki.File("server.key");
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                           "-nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                           "-days 2 -keyout '" +
                           key + "' -out '" + cert + "' 2>/dev/null")
                              .c_str()),
              0);
    const std::uint16_t port = test::FreePort();
    ListenRun run({"--port", std::to_string(port), "--tls-cert", cert, "--tls-key", key,
                   "--reply-status", "202", "--reply-body", "{\"status\":\"Success\"}", "--json",
                   "--max-reports", "2"});
    // Waiting for a successful connection keeps curl from racing the server's start.
    ASSERT_TRUE(test::Eventually([&] { return test::Connect(port).Valid(); }));

    // Over HTTPS, curl verifying the server against its certificate.
    const std::string curl = "curl -sS --max-time 10 --cacert '" + cert +
                             "' -w ' %{http_code}' -H 'Content-Type: application/json' "
                             "https://127.0.0.1:" +
                             std::to_string(port);
    // -w prints the HTTP code after a space, so one string checks both the reply body and the 202
    // status. The 1.0 and the long integer show the report is kept exactly as sent.
    EXPECT_EQ(test::RunAndCapture(
                  curl +
                  "/event?id=7 --data-binary '{\"b\":1.0,\"a\":[12345678901234567890123, \"x\"]}'"),
              "{\"status\":\"Success\"} 202");
    // A pretty-printed report: one JSON line all the same.
    EXPECT_EQ(test::RunAndCapture(curl + "/event --data-binary '{\n  \"event\": \"ring\"\n}'"),
              "{\"status\":\"Success\"} 202");
    ASSERT_EQ(run.Exit(), 0) << run.Err();

    // With --json, each report is one line on standard output, parsed here to check its fields.
    std::vector<nlohmann::json> lines;
    std::vector<std::string> texts;
    std::istringstream out(run.Out());
    for (std::string line; std::getline(out, line);) {
        texts.push_back(line);
        lines.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(lines.size(), 2u) << run.Out();
    for (const nlohmann::json& line : lines) {
        EXPECT_EQ(line["sender"], "127.0.0.1");
        EXPECT_EQ(line["method"], "POST");
        EXPECT_EQ(line["status"], 202);
        EXPECT_EQ(line["logged"], true);
        EXPECT_GT(line["port"].get<int>(), 0);
        // 24 characters: a UTC time with milliseconds in the shape shown.
        EXPECT_EQ(line["time"].get<std::string>().size(), 24u);  // 2026-12-16T05:39:05.123Z
    }
    EXPECT_EQ(lines[0]["path"], "/event?id=7");
    // The report is a JSON value, not a string, exactly as it came.
    EXPECT_NE(texts[0].find(",\"report\":{\"b\":1.0,\"a\":[12345678901234567890123, \"x\"]}}"),
              std::string::npos)
        << texts[0];
    EXPECT_EQ(lines[1]["report"], (nlohmann::json{{"event", "ring"}}));
    // The entries went to standard error, the log has both reports.
    EXPECT_NE(run.Err().find("Server started. Start to monitor the port."), std::string::npos);
    EXPECT_EQ(run.Err().find("were not read"), std::string::npos) << run.Err();
    EXPECT_EQ(test::LogEntries(run.Log()).size(), 2u);
}

// HTTP report `json`, and what the server answered (status line first); empty when the
// connection could not be made. It reads the one answer: the server keeps the connection.
std::string PostWhenListening(std::uint16_t port, const std::string& json) {
    UniqueFd peer;
    if (!test::Eventually([&] { return (peer = test::Connect(port)).Valid(); }))
        return {};
    // Content-Length comes from the JSON's byte size, so the server knows where the report ends on
    // a connection it keeps open.
    test::SendAll(peer.Get(), "POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                  std::to_string(json.size()) + "\r\n\r\n" + json);
    return test::ReadAnswers(peer.Get(), 1);
}

// listen --history records beside another writer of the same database (the window's,
// here a store of the test's own writing exchanges all along).
TEST(ListenCommand, HistoryRecordsTheReportsBesideAnotherWriter) {
    test::TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    constexpr int kExchanges = 2000;
    history::Message error;
    // batchMax 64 caps how many items this store groups per write.
    auto window = history::Store::Open(path, &error, {.batchMax = 64});
    ASSERT_NE(window, nullptr) << error.English();
    const std::uint16_t port = test::FreePort();
    ListenRun run({"--port", std::to_string(port), "--max-reports", "3", "--history-file",
                   path.string()});
    // This thread writes 2000 exchanges to the same database while listen records its three
    // reports.
    std::thread other([&window] {
        for (int i = 0; i < kExchanges; ++i) {
            ExchangeItem item;
            item.started = WallClock::now();
            item.requestName = "extension/query";
            item.host = "192.0.2.1";
            item.statusCode = 200;
            window->Add(item);
        }
    });
    std::vector<std::string> answers;
    for (const char* type : {"CallStart", "CallEnd", "CallStart"}) {
        answers.push_back(
            PostWhenListening(port, std::string("{\"event\":\"") + type + "\",\"call\":\"c-7\"}"));
    }
    // The writer thread is joined before Exit, so every Add has been issued before the store is
    // closed.
    other.join();
    ASSERT_EQ(run.Exit(), 0) << run.Err();
    EXPECT_EQ(run.Err(), "");
    for (const std::string& answer : answers)
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    // NotRecorded of zero after Close shows none of the 2000 items was lost to the other writer.
    window->Close();
    ASSERT_EQ(window->NotRecorded(), 0u) << window->LastError();

    history::Reader reader(path);
    history::Criteria reports;
    // With requests and replies switched off, the criteria select reports only.
    reports.requests = reports.replies = false;
    const auto rows = reader.Page(reports, history::Order::OldestFirst, std::nullopt, 10);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "CallStart");
    EXPECT_EQ(rows[1].name, "CallEnd");
    EXPECT_EQ(rows[0].peer, "127.0.0.1");
    EXPECT_EQ(rows[0].status, 200);
    const auto first = reader.Item(rows[0].id);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<ReportItem>(*first).json, "{\"event\":\"CallStart\",\"call\":\"c-7\"}");
    EXPECT_TRUE(std::get<ReportItem>(*first).logged);
    history::Criteria exchanges;
    exchanges.reports = false;
    // Criteria with reports off count the exchanges, all 2000 of them.
    EXPECT_EQ(reader.Count(exchanges), kExchanges);
    history::Criteria callStart;
    callStart.eventType = "CallStart";
    // eventType matches the report's event field. CallStart was sent twice.
    EXPECT_EQ(reader.Count(callStart), 2);
}

// A database another program keeps locked: the reports are logged and answered all the
// same (the answer comes while the lock is held), and what could not be recorded is said
// once on standard error.
TEST(ListenCommand, HistoryThatCannotBeWrittenHoldsNoAnswerAndIsSaidOnce) {
    test::TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    {
        history::Message error;
        // The store is opened once to create the database and is closed as the block ends.
        ASSERT_NE(history::Store::Open(path, &error), nullptr) << error.English();
    }
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &locker), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock and holds it until ROLLBACK, so listen's writes
    // wait and then fail while it keeps answering.
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    const std::uint16_t port = test::FreePort();
    ListenRun run({"--port", std::to_string(port), "--max-reports", "2",
                   "--history-file=" + path.string()});
    EXPECT_TRUE(PostWhenListening(port, "{\"n\":1}").starts_with("HTTP/1.1 200"));
    // The writer gives up after its busy timeout (5 s): the count is said within a second.
    const std::string notice = "1 item was not recorded in the history " + path.string();
    EXPECT_TRUE(test::Eventually([&] { return run.Err().find(notice) != std::string::npos; },
                                 std::chrono::seconds(20)))
        << run.Err();
    // Once the lock is released, the second report can be recorded.
    ASSERT_EQ(sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);

    EXPECT_TRUE(PostWhenListening(port, "{\"n\":2}").starts_with("HTTP/1.1 200"));
    ASSERT_EQ(run.Exit(), 0) << run.Err();
    // The failure is reported once on standard error, though both reports are in the log.
    EXPECT_EQ(Occurrences(run.Err(), "not recorded"), 1u) << run.Err();
    EXPECT_EQ(test::LogEntries(run.Log()), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
    history::Reader reader(path);
    // Only the second report reached the history. The text search for 2 finds that one row.
    EXPECT_EQ(reader.Count({}), 1);
    history::Criteria second;
    second.text = "2";
    EXPECT_EQ(reader.Count(second), 1);
}

// With --secret-file, the JSON lines' paths and the entries do not show the secret however
// the sender spelt it; the lines' reports and the log keep the bodies as delivered.
TEST(ListenCommand, TheSecretIsMaskedInPathsAndEntriesAndKeptInLoggedBodies) {
    test::TempDir dir;
    const std::string secretFile = dir.File("secret.txt");
    {
        std::ofstream file(secretFile);
        // The secret is written with a trailing newline, and the masking below shows the newline
        // is not taken as part of it.
        file << "hook-s3cret\n";
    }
    const std::uint16_t port = test::FreePort();
    ListenRun run({"--port", std::to_string(port), "--secret-file", secretFile, "--json",
                   "--max-reports", "2"});
    const auto post = [](const std::string& target, const std::string& fields,
                         const std::string& body) {
        return "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + fields +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string first = "{\"pw\":\"hook-s3cret\"}";
    const std::string second = "{\"n\":2,\"note\":\"hook\\u002ds3cret\"}";
    // The secret appears percent-encoded with uppercase hex and plain, under parameter names that
    // differ in case, and both values are masked.
    ASSERT_TRUE(SendWhenListening(port, post("/e?TOKEN=hook%2Ds3cret&token=hook-s3cret", "", first)));
    // The second request holds the secret in a path segment with lowercase hex and in an
    // Authorization header.
    ASSERT_TRUE(SendWhenListening(
        port, post("/e;token=x/token=hook%2ds3cret", "Authorization: Bearer hook-s3cret\r\n",
                   second)));
    ASSERT_EQ(run.Exit(), 0) << run.Err();

    std::vector<nlohmann::json> lines;
    std::istringstream out(run.Out());
    for (std::string line; std::getline(out, line);)
        lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 2u) << run.Out();
    EXPECT_EQ(lines[0]["path"], "/e?TOKEN=******&token=******");
    EXPECT_EQ(lines[1]["path"], "/e;token=******/token=******");
    EXPECT_EQ(lines[0]["report"], nlohmann::json::parse(first));
    EXPECT_EQ(lines[1]["report"], nlohmann::json::parse(second));
    // No entry on standard error shows any part of the secret text.
    EXPECT_EQ(run.Err().find("s3cret"), std::string::npos) << run.Err();
    EXPECT_EQ(test::LogEntries(run.Log()), (std::vector<std::string>{first, second}));
}

TEST(ListenCommand, RefusesHttpsAndReplyOptionsThatCannotWork) {
    test::TempDir dir;
    const std::string missing = dir.File("missing.pem");
    const std::string cert = dir.File("server.pem");
    const std::string lockedKey = dir.File("locked.key");
    // -passout puts the key behind a pass phrase, so it cannot be loaded without one.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                           "-passout pass:secret -subj /CN=127.0.0.1 -days 2 -keyout '" +
                           lockedKey + "' -out '" + cert + "' 2>/dev/null")
                              .c_str()),
              0);
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err;
    };
    const std::string port = std::to_string(test::FreePort());
    // Status 2 covers option combinations rejected before start. Status 1 covers files found
    // unusable when the server starts.
    const std::vector<Case> cases = {
        {{"--tls-cert", missing}, 2, "listen: --tls-cert and --tls-key go together\n"},
        {{"--reply-status", "500"},
         2,
         "listen: --reply-status needs a success code from 200 to 299\n"},
        {{"--json=yes"}, 2, "listen: --json takes no value\n"},
        {{"--no-keep-alive=yes"}, 2, "listen: --no-keep-alive takes no value\n"},
        {{"--reply-status", "204", "--reply-body", "{}"},
         2,
         "listen: a 204 answer has no body: leave out --reply-body\n"},
        // A key behind a pass phrase fails the start instead of asking on the terminal.
        {{"--port", port, "--tls-cert", cert, "--tls-key", lockedKey},
         1,
         "The server's certificate or key cannot be used. the key " + lockedKey},
        {{"--port", port, "--tls-cert", missing, "--tls-key", missing},
         1,
         "The server's certificate or key cannot be used. the certificate " + missing},
    };
    for (const Case& c : cases) {
        ListenRun run(c.args);
        EXPECT_EQ(run.Exit(), c.exit);
        // starts_with is used because the messages go on with details after the text given.
        EXPECT_TRUE(run.Err().starts_with(c.err)) << run.Err();
    }
}

TEST(ListenCommand, RefusesNatsOptionsThatCannotWork) {
    test::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Every case is rejected as a usage error with exit status 2: a wrong scheme, a server without
    // a host, an empty list, a subject with wildcards, NATS options given without --nats, an
    // unreadable token file, or an unknown option.
    const std::vector<Case> cases = {
        {{"--nats", "http://127.0.0.1:4222"},
         "listen: --nats: 'http://127.0.0.1:4222' does not start with nats:// or tls://\n"},
        {{"--nats", "nats://127.0.0.1:4222,nats://:4222"},
         "listen: --nats: 'nats://:4222' has no host\n"},
        {{"--nats", ""}, "listen: --nats: no NATS server is given\n"},
        {{"--nats", "nats://a:4222", "--nats-subject", "pbx.*"},
         "listen: --nats-subject needs a subject without spaces or wildcards\n"},
        {{"--nats-subject", "pbx.other"}, "listen: the --nats-... options go with --nats\n"},
        {{"--nats-creds", dir.File("x.creds")}, "listen: the --nats-... options go with --nats\n"},
        {{"--nats", "nats://a:4222", "--nats-token-file", dir.File("missing")},
         "listen: cannot read the NATS token from '" + dir.File("missing") + "'\n"},
        {{"--nats-server", "x"}, "listen: unknown option '--nats-server' (see listen --help)\n"},
    };
    for (const Case& c : cases) {
        ListenRun run(c.args);
        EXPECT_EQ(run.Exit(), 2) << c.args.front();
        EXPECT_EQ(run.Err(), c.err);
    }
}

}  // namespace
}  // namespace morvane
