// `MorvaneAPIDemo send` run in-process: usage errors, the token carried from reply to
// request across names, bodies from request.txt, HTTPS trusting a CA through
// SSL_CERT_FILE, and the exit status.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "api/request_message.h"
#include "history/history_store.h"
#include "tests/support/exchange_input.h"
#include "tests/support/send_run.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

using namespace test;

// Empty fixture. Each test builds its own loopback servers, temporary directories and PKI, so no
// state passes between tests through it.
class SendCommand : public testing::Test {};

// Runs each malformed argument list through RunSend and expects status 2, the usage text on
// standard error and nothing on standard output. --help alone expects status 0 with the usage on
// standard output. The port rows cover range, sign, trailing text, an empty value and a value
// above 32 bits: 4294975556 is 2^32 + 8260, so reducing it modulo 2^32 would give a valid port.
TEST_F(SendCommand, UsageErrorsAndHelp) {
    // One row per argument list: a label for SCOPED_TRACE, the arguments after the command name,
    // the expected exit status, and which stream must carry the usage.
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int status;
        bool usageOnStderr;
    } const cases[] = {
        {"unknown option", {"--host", "127.0.0.1", "--bogus", "login"}, 2, true},
        {"no request name", {"--host", "127.0.0.1"}, 2, true},
        {"no host", {"login"}, 2, true},
        {"option without its value", {"login", "--host"}, 2, true},
        {"port above 65535", {"--host", "127.0.0.1", "--port", "65536", "login"}, 2, true},
        {"port 0", {"--host", "127.0.0.1", "--port", "0", "login"}, 2, true},
        {"negative port", {"--host", "127.0.0.1", "--port=-1", "login"}, 2, true},
        {"port with trailing text", {"--host", "127.0.0.1", "--port", "8260abc", "login"}, 2,
         true},
        {"empty port", {"--host", "127.0.0.1", "--port=", "login"}, 2, true},
        {"port wrapping onto a valid one", {"--host", "127.0.0.1", "--port", "4294975556", "login"},
         2, true},
        {"blank in the host", {"--host", "127.0.0.1 x", "login"}, 2, true},
        {"query in the API version", {"--host", "h", "--api-version", "2?x", "login"}, 2, true},
        {"blank in a request name", {"--host", "h", "login", "bad name"}, 2, true},
        {"help", {"--help"}, 0, false},
    };
    for (const auto& c : cases) {
        // Tags any failing expectation with the row's label, since every row runs the same
        // assertions.
        SCOPED_TRACE(c.label);
        const CommandRun run = RunSend(c.args);
        EXPECT_EQ(run.status, c.status);
        // The stream that must hold the usage is picked per row: standard error for mistakes,
        // standard output for --help.
        const std::string& usageStream = c.usageOnStderr ? run.err : run.out;
        EXPECT_NE(usageStream.find("Usage: MorvaneAPIDemo send"), std::string::npos) << usageStream;
        // rfind(x, 0) == 0 is a starts-with test, because rfind from position 0 can only match at
        // the start.
        if (c.usageOnStderr) {
            EXPECT_EQ(run.err.rfind("send: ", 0), 0U) << run.err;  // says what is wrong first
            EXPECT_EQ(run.out, "");  // nothing was sent
        }
        // Only the --help row prints the usage on standard output, and that text must point to
        // SSL_CERT_FILE for trusting a CA.
        if (!c.usageOnStderr) {
            EXPECT_NE(run.out.find("SSL_CERT_FILE"), std::string::npos);
        }
    }
}

// Sends three request names in one run against a server scripted for three connections. The token
// from the login reply must reach the next request as a query parameter, and every request and
// reply must be printed.
TEST_F(SendCommand, SendsNamesInOrderCarryingTheToken) {
    // This login reply carries the token cli-token-1, which the following request must reuse.
    const std::string loginReply =
        HttpReply("{\"errcode\":0,\"token\":\"cli-token-1\",\"expire_time\":1800}");
    const std::string queryReply = HttpReply("{\"errcode\":0,\"data\":[]}");
    // The server takes one script per accepted connection, in order, so each request name here
    // must use a connection of its own.
    LoopbackServer server({Answer({loginReply}), Answer({queryReply}), Answer({queryReply})});
    const std::string port = std::to_string(server.Port());

    // --http selects plain TCP, --api-version fills the /api/<version>/ path segment, and the one
    // --body is used for every request name.
    const CommandRun run =
        RunSend({"--http", "--host", "127.0.0.1", "--port=" + port, "--api-version", "1.0.0",
                 "--body", "{}", "login", "extension/query", "token/refresh"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;

    // These are the exact bytes expected for the second request: the token in the query,
    // Content-Length 2 for the body {}, and CRLF line ends.
    const std::string query =
        "POST /api/v1.0.0/extension/query?token=cli-token-1 HTTP/1.1\r\nContent-Type:application/"
        "json; charset=utf-8\r\nHost: 127.0.0.1\r\nContent-Length:2\r\n\r\n{}";
    // For login and token/refresh only the request line is checked, as a prefix of what the server
    // received.
    EXPECT_EQ(server.Seen(0).request.rfind("POST /api/v1.0.0/login HTTP/1.1\r\n", 0), 0U);
    EXPECT_EQ(server.Seen(1).request, query);
    EXPECT_EQ(server.Seen(2).request.rfind("POST /api/v1.0.0/token/refresh HTTP/1.1\r\n", 0), 0U);
    // Every entry is printed: three requests and three replies, each under a time line.
    EXPECT_NE(run.out.find("\n" + query + "\n\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n" + loginReply + "\n\n"), std::string::npos) << run.out;
    // Counts the blank lines in the output. Each printed entry ends with one, so six entries give
    // at least six; more are allowed.
    std::size_t entries = 0;
    for (auto at = run.out.find("\n\n"); at != std::string::npos;
         at = run.out.find("\n\n", at + 2)) {
        ++entries;
    }
    EXPECT_GE(entries, 6U);
}

// With --history-file, both exchanges of the run are stored in send order, with the exact request
// bytes and the reply. A history path that cannot be opened ends the run with status 1.
TEST_F(SendCommand, HistoryRecordsEveryExchangeOfTheRun) {
    LoopbackServer server({Answer({HttpReply("{\"errcode\":0,\"token\":\"t-1\"}")}),
                           Answer({HttpReply("{\"errcode\":0,\"data\":[]}")})});
    TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    const CommandRun run = RunSend({"--http", "--host", "127.0.0.1",
                                    "--port=" + std::to_string(server.Port()), "--body", "{}",
                                    "--history-file", path.string(), "login", "extension/query"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    // Reads back the file the run wrote. It pages the rows oldest first, at most 10, so the two
    // exchanges come back in send order.
    history::Reader reader(path);
    const auto rows =
        reader.Page(history::Criteria{}, history::Order::OldestFirst, std::nullopt, 10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "login");
    EXPECT_EQ(rows[1].name, "extension/query");
    // Item returns a variant. This row must hold an ExchangeItem, whose stored request must equal
    // byte for byte what the server received.
    const auto query = reader.Item(rows[1].id);
    ASSERT_TRUE(query.has_value());
    const auto& exchange = std::get<ExchangeItem>(*query);
    EXPECT_EQ(exchange.request, server.Seen(1).request);
    EXPECT_NE(exchange.reply.find("\"data\":[]"), std::string::npos) << exchange.reply;
    EXPECT_EQ(exchange.statusCode, 200);

    // A History that cannot be opened stops the run before anything is sent.
    const CommandRun refused =
        RunSend({"--http", "--host", "127.0.0.1", "--port=" + std::to_string(server.Port()),
                 "--body", "{}", "--history-file", (path / "sub" / "h.sqlite").string(), "login"});
    // The refused run puts its history file below history.sqlite, which the first run left as a
    // regular file, so no folder can exist at that path. The error names the history folder.
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("The history folder"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
}

// Sends two login requests and leaves one of them unanswered, first or second. The status is 1
// either way, so a later success does not clear an earlier failure.
TEST_F(SendCommand, AnyFailedRequestMakesTheExitStatusNonZero) {
    struct Case {
        const char* label;
        std::vector<ConnectionScript> scripts;
        const char* stderrHas;
    };
    // Answer({}) writes no reply parts. Once the request is read, the connection is closed, so
    // that request gets no answer.
    const Case cases[] = {
        {"second request unanswered", {Answer({HttpReply("{}")}), Answer({})}, ""},
        {"first request unanswered, a later one answered", {Answer({}), Answer({HttpReply("{}")})},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh server per row, because the server uses up one script per connection and stops
        // once all are served.
        LoopbackServer server(c.scripts);
        const std::string port = std::to_string(server.Port());
        const CommandRun run = RunSend(
            {"--http", "--host", "127.0.0.1", "--port", port, "--body", "{}", "login", "login"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.stderrHas), std::string::npos) << run.err;
    }
}

// A reply cut short fails the request: its entry ends with a note and the exit status is 1.
TEST_F(SendCommand, ExitStatusFollowsWhetherTheReplyCameWhole) {
    // The header promises 100 body bytes but only 32 follow, so the reply can only end early.
    const std::string partial =
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(32, 'x');
    struct Case {
        const char* label;
        ConnectionScript script;
        int status;
        std::string entry;  // printed between the time line and the blank line
    };
    // The chunked row sends one 2-byte chunk and never the zero-size last chunk, which the note
    // reports as 2 body bytes.
    const Case cases[] = {
        {"whole", Answer({HttpReply("{\"errcode\":0}")}), 0, HttpReply("{\"errcode\":0}")},
        {"FIN after 32 of 100 body bytes", Answer({partial}), 1,
         partial + "\n[reply incomplete: 32 of 100 body bytes]"},
        {"RST after 32 of 100 body bytes", AnswerThenReset({partial}), 1,
         partial + "\n[connection reset by the PBX: 32 of 100 body bytes]"},
        {"chunked without its last chunk, FIN",
         Answer({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"}), 1,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"
         "[reply incomplete: 2 body bytes, the last chunk had not come]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LoopbackServer server({c.script});
        const CommandRun run =
            RunSend({"--http", "--host", "127.0.0.1", "--port", std::to_string(server.Port()),
                     "--body", "{}", "extension/query"});
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(run.err.empty()) << run.err;
        // The entry, note included, is searched for between a newline and its closing blank line.
        // Standard error stays empty because the failure is reported inside the entry.
        EXPECT_NE(run.out.find("\n" + c.entry + "\n\n"), std::string::npos) << run.out;
    }
}

// The exit status says what the replies said: 0 when each is 2xx (or has no status line)
// and says no failure, 3 when every one came but one is 300 or above or its JSON says the
// call failed, 1 when one did not come whole (whatever the others said).
TEST_F(SendCommand, ExitStatusSaysWhatTheRepliesSaid) {
    // A 200 reply whose JSON reports a failure with a code and a message. It drives exit status 3
    // even though the HTTP status is fine.
    const std::string failed =
        HttpReply(R"({"status":"Failed","errcode":10005,"errmsg":"TOKEN INVALID"})");
    const std::string ok = HttpReply(R"({"status":"Success","errcode":0})");
    // Builds a reply with any status line and a matching Content-Length. For example, status("404
    // Not Found", "") gives Content-Length: 0 and no body.
    const auto status = [](const std::string& line, const std::string& body) {
        return "HTTP/1.1 " + line + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    struct Case {
        const char* label;
        std::vector<ConnectionScript> scripts;  // one per request, two requests
        int status;
        const char* outHas;
    };
    // outHas is part of the summary printed for one of the two exchanges. The last two rows show
    // that status 1 wins over 3 whichever request came first, and two rows send bare JSON with no
    // HTTP status line.
    const Case cases[] = {
        {"both succeed", {Answer({ok}), Answer({ok})}, 0, "HTTP 200 OK · "},
        {"no status line, success",
         {Answer({ok}), Answer({R"({"errcode":0})"})},
         0,
         "Answered without an HTTP status line · "},
        {"the PBX says failed",
         {Answer({ok}), Answer({failed})},
         3,
         "HTTP 200 OK · the PBX says Failed: 10005 TOKEN INVALID · "},
        {"a code as a string",
         {Answer({HttpReply(R"({"errcode":"20004"})")}), Answer({ok})},
         3,
         "the PBX says 20004 · "},
        {"no status line, failure",
         {Answer({R"({"status":"failed"})"}), Answer({ok})},
         3,
         "Answered without an HTTP status line · the PBX says failed · "},
        {"HTTP 500",
         {Answer({status("500 Internal Server Error", "{}")}), Answer({ok})},
         3,
         "HTTP 500 Internal Server Error · "},
        {"HTTP 404 with no body",
         {Answer({ok}), Answer({status("404 Not Found", "")})},
         3,
         "HTTP 404 Not Found · "},
        {"a redirect", {Answer({status("302 Found", "")}), Answer({ok})}, 3, "HTTP 302 Found · "},
        {"a failure, then no reply",
         {Answer({failed}), Answer({})},
         1,
         "The PBX closed the connection without answering."},
        {"no reply, then HTTP 500",
         {Answer({}), Answer({status("500 Oops", "{}")})},
         1,
         "HTTP 500 Oops · "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LoopbackServer server(c.scripts);
        const CommandRun run =
            RunSend({"--http", "--host", "127.0.0.1", "--port", std::to_string(server.Port()),
                     "--body", "{}", "login", "extension/query"});
        // Both streams are printed on failure because the summary goes to standard output and
        // errors go to standard error.
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE(run.out.find(c.outHas), std::string::npos) << run.out;
    }
    // The help says so.
    const CommandRun help = RunSend({"--help"});
    // The help must list exit status 3 with exactly this indentation and wording.
    EXPECT_NE(help.out.find("  3  every reply came whole"), std::string::npos) << help.out;
}

// A body too long for the request is refused before any lookup or connection: the message
// says so, not that the address is wrong.
TEST_F(SendCommand, OverlongBodyIsRefusedBeforeConnecting) {
    // 2048 bytes is over the 1021-byte limit the message names. This single error line and an
    // empty standard output show that no lookup or connection was attempted.
    const CommandRun run =
        RunSend({"--http", "--host", "127.0.0.1", "--port", std::to_string(FreePort()), "--body",
                 std::string(2048, 'b'), "extension/query"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "The request body is too long (at most 1021 bytes in UTF-8).\n");
    EXPECT_EQ(run.out, "");
}

// The one test that reads request.txt: the template list is read once per process.
TEST_F(SendCommand, TakesBodiesFromRequestTxtInTheWorkingDirectory) {
    // request.txt is written with CRLF line ends and a leading # comment line. Each template line
    // holds a name, text after #, then a comma and the body, and the text after # may be empty.
    TempDir dir;
    std::ofstream(dir.Path() / "request.txt")
        << "# templates\r\nlogin#sign in,{\"username\":\"api\"}\r\nextension/query#,{\"number\":"
           "\"all\"}\r\n";
    // The working directory belongs to the whole process. It is restored right after the run,
    // before any check, so later tests see the previous directory.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());

    // Two scripts for three names: no/such sends nothing, so login and extension/query take
    // connections 0 and 1.
    LoopbackServer server({Answer({HttpReply("{}")}), Answer({HttpReply("{}")})});
    const CommandRun run =
        RunSend({"--http", "--host", "127.0.0.1", "--port", std::to_string(server.Port()), "login",
                 "no/such", "extension/query"});
    std::filesystem::current_path(previous);

    EXPECT_EQ(run.status, 1);  // "no/such" has no template
    EXPECT_NE(run.err.find("no template named \"no/such\""), std::string::npos) << run.err;
    const std::string login = server.Seen(0).request;
    // The body is the tail of each request: 18 is the length of {"username":"api"} and 16 the
    // length of {"number":"all"}.
    EXPECT_EQ(login.substr(login.size() - 18), "{\"username\":\"api\"}");
    const std::string query = server.Seen(1).request;
    EXPECT_EQ(query.substr(query.size() - 16), "{\"number\":\"all\"}");
}

TEST_F(SendCommand, HttpsTrustsTheAuthorityNamedBySslCertFile) {
    const TestPki pki;
    const TempDir dir;
    const std::string caFile = pki.WriteCaFile(dir.Path());
    const CertPtr cert = pki.Issue("mad-pbx", "IP:127.0.0.1");
    const CtxPtr ctx = pki.ServerContext(cert.get());
    LoopbackServer server({Answer({HttpReply("{\"errcode\":0}")})}, ctx.get());

    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    // SSL_CERT_FILE is set only around this in-process run and cleared at once, because the
    // environment is shared with every later test in the process.
    const CommandRun run = RunSend(
        {"--host", "127.0.0.1", "--port", std::to_string(server.Port()), "--body", "{}", "login"});
    ::unsetenv("SSL_CERT_FILE");

    EXPECT_EQ(run.status, 0) << run.err;
    // handshakeOk is recorded on the server side, so it confirms a completed TLS handshake
    // independently of the client's output.
    EXPECT_TRUE(server.Seen(0).handshakeOk);
    // After connecting, the client prints a cipher line and the subject of the certificate it
    // received.
    EXPECT_NE(run.out.find("Connected with "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("证书: /CN=mad-pbx\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("{\"errcode\":0}"), std::string::npos) << run.out;
}

// One run shares one TLS client: the second request resumes the first one's session,
// and each handshake prints its cipher line and certificate on standard output. A
// certificate that fails verification puts OpenSSL's queue and the reason on standard
// error, and nothing on standard output but the entries.
TEST_F(SendCommand, HttpsRequestsOfOneRunShareOneTlsClient) {
    const TestPki pki;
    const TempDir dir;
    const std::string caFile = pki.WriteCaFile(dir.Path());
    const CertPtr good = pki.Issue("mad-pbx", "IP:127.0.0.1");
    const CertPtr wrong = pki.Issue("mad-pbx", "IP:10.9.9.9");
    const CtxPtr goodCtx = pki.ServerContext(good.get());
    const CtxPtr wrongCtx = pki.ServerContext(wrong.get());
    LoopbackServer server({Answer({HttpReply("{}")}), Answer({HttpReply("{}")})}, goodCtx.get());
    // A second server on its own port presents the mismatching certificate for the failing run.
    LoopbackServer refused({Answer({HttpReply("{}")})}, wrongCtx.get());

    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    const CommandRun run = RunSend({"--host", "127.0.0.1", "--port", std::to_string(server.Port()),
                                    "--body", "{}", "login", "extension/query"});
    const CommandRun failed = RunSend(
        {"--host", "127.0.0.1", "--port", std::to_string(refused.Port()), "--body", "{}", "login"});
    ::unsetenv("SSL_CERT_FILE");

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // resumed comes from SSL_session_reused on the server, so the second connection must have
    // reused the session of the first.
    EXPECT_FALSE(server.Seen(0).resumed);
    EXPECT_TRUE(server.Seen(1).resumed);
    const std::string print =
        " encryption\n数字证书信息:\n证书: /CN=mad-pbx\n颁发者: /CN=MAD Test CA\n";
    // This block is printed after each handshake. It must appear twice, and the second search
    // starts past the first match.
    const auto first = run.out.find(print);
    ASSERT_NE(first, std::string::npos) << run.out;
    EXPECT_NE(run.out.find(print, first + print.size()), std::string::npos) << run.out;
    // Standard output must begin with the cipher line, so nothing is printed before the first
    // handshake.
    EXPECT_EQ(run.out.rfind("Connected with ", 0), 0U) << run.out;

    EXPECT_EQ(failed.status, 1);
    // The failed run prints no cipher line, and its entry reads Sending error. Standard error
    // holds OpenSSL's error queue, whose lines contain :error:, and ends with the verification
    // reason.
    EXPECT_EQ(failed.out.find("Connected with"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("\nSending error.\n\n"), std::string::npos) << failed.out;
    EXPECT_NE(failed.err.find(":error:"), std::string::npos) << failed.err;
    EXPECT_TRUE(failed.err.ends_with("Certificate verification failed: IP address mismatch\n"))
        << failed.err;
}

// The TLS options: each bad value or unreadable file is a usage error named before
// anything is sent.
TEST_F(SendCommand, TlsOptionValuesAreChecked) {
    const TempDir dir;
    // A path inside the fresh temporary directory that is never created, so reading it must fail.
    const std::string missing = (dir.Path() / "missing.pem").string();
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::string says;
    } const cases[] = {
        {"fingerprint too short",
         {"--pin-sha256", "ab:cd"},
         "send: --pin-sha256 needs a SHA-256 fingerprint"},
        {"fingerprint not hex",
         {"--pin-sha256", std::string(64, 'z')},
         "send: --pin-sha256 needs a SHA-256 fingerprint"},
        {"TLS 1.1", {"--tls-max", "1.1"}, "send: --tls-max needs 1.2 or 1.3, not 1.1"},
        {"CA file missing", {"--cacert", missing}, "send: --cacert: cannot read " + missing},
        {"certificate missing", {"--cert=" + missing}, "send: --cert: cannot read " + missing},
        {"key without certificate", {"--key", dir.Path().string()}, "send: --key needs --cert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Shared arguments come first, then the row's TLS options, with the request name last.
        // Each row must be refused as a usage error with status 2 and nothing printed on standard
        // output.
        std::vector<std::string> args = {
            "--host", "127.0.0.1", "--port", std::to_string(FreePort()), "--body", "{}"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("login");
        const CommandRun run = RunSend(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind(c.says, 0), 0U) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

// --cacert, --pin-sha256, --cert/--key and --tls-max against servers that need them;
// every refusal's last entry says why.
TEST_F(SendCommand, TlsTrustOptions) {
    const TestPki pki;
    const TempDir dir;
    const std::string caFile = pki.WriteCaFile(dir.Path());
    const CertPtr good = pki.Issue("mad-pbx", "IP:127.0.0.1");
    // The third argument makes the certificate sign itself, and its only alternative name is a DNS
    // name. Neither the chain nor the host check can pass, so only a pin can make it accepted.
    const CertPtr selfSigned = pki.Issue("lab-pbx", "DNS:lab.example", true);
    const CertPtr clientCert = pki.IssueClient("mad-client");
    const std::string certFile = TestPki::WriteCert(clientCert.get(), dir.Path(), "client.pem");
    const std::string keyFile = pki.WriteKey(dir.Path(), "client.key");
    const std::string goodPin = TestPki::Sha256Hex(good.get());
    const std::string selfPin = TestPki::Sha256Hex(selfSigned.get());

    // needsCert makes the server demand a client certificate. only13 raises the server's lowest
    // version to TLS 1.3, which the client's default maximum does not reach unless --tls-max 1.3
    // is given.
    ServerOptions needsCert;
    needsCert.requireClientCert = true;
    ServerOptions only13;
    only13.minVersion = TLS1_3_VERSION;
    struct Case {
        const char* label;
        X509* cert;
        ServerOptions server;
        std::vector<std::string> args;
        int status;
        std::string outHas;
    } const cases[] = {
        {"--cacert trusts the PBX's CA", good.get(), {}, {"--cacert", caFile}, 0, "HTTP 200 OK · "},
        {"no CA: not trusted",
         good.get(),
         {},
         {},
         1,
         "TLS: certificate not trusted (unable to get local issuer certificate)."},
        {"--pin-sha256 accepts a self-signed certificate for another name",
         selfSigned.get(),
         {},
         {"--pin-sha256", selfPin},
         0,
         "HTTP 200 OK · "},
        {"--pin-sha256 refuses another certificate",
         selfSigned.get(),
         {},
         {"--cacert", caFile, "--pin-sha256", goodPin},
         1,
         "TLS: certificate does not match the pinned one: pinned "},
        {"client certificate required, none given",
         good.get(),
         needsCert,
         {"--cacert", caFile},
         1,
         "TLS: the PBX asks for a client certificate."},
        {"client certificate required, --cert and --key",
         good.get(),
         needsCert,
         {"--cacert", caFile, "--cert", certFile, "--key", keyFile},
         0,
         "HTTP 200 OK · "},
        {"TLS 1.3 only, default",
         good.get(),
         only13,
         {"--cacert", caFile},
         1,
         "Allow TLS 1.3 with --tls-max 1.3"},
        {"TLS 1.3 only, --tls-max 1.3",
         good.get(),
         only13,
         {"--cacert", caFile, "--tls-max", "1.3"},
         0,
         "HTTP 200 OK · "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row gets a new server context built from its certificate and server options, and
        // its own single-connection server.
        const CtxPtr ctx = pki.ServerContext(c.cert, c.server);
        LoopbackServer server({Answer({HttpReply("{}")})}, ctx.get());
        std::vector<std::string> args = {
            "--host", "127.0.0.1", "--port", std::to_string(server.Port()), "--body", "{}"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("login");
        const CommandRun run = RunSend(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.out.find(c.outHas), std::string::npos) << run.out;
        // Only successful rows must have completed the handshake on the server side.
        if (c.status == 0) {
            EXPECT_TRUE(server.Seen(0).handshakeOk);
        }
    }
    // The mismatch shows both fingerprints.
    const CtxPtr ctx = pki.ServerContext(selfSigned.get());
    // The same mismatch as the pinned-refusal row, run on its own so that both printed
    // fingerprints can be compared in full.
    LoopbackServer server({Answer({HttpReply("{}")})}, ctx.get());
    const CommandRun run = RunSend({"--host", "127.0.0.1", "--port", std::to_string(server.Port()),
                                    "--body", "{}", "--pin-sha256", goodPin, "login"});
    // Turns plain hex into the printed form, colon-separated pairs in upper case. For example,
    // "ab12cd" gives "ab:12:cd" and then "AB:12:CD".
    const auto upper = [](std::string hex) {
        std::string pairs;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            pairs += (i > 0 ? ":" : "") + hex.substr(i, 2);
        }
        for (char& ch : pairs)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return pairs;
    };
    // The message must name the pinned fingerprint first and the presented one second.
    EXPECT_NE(run.out.find("pinned " + upper(goodPin) + ", presented " + upper(selfPin)),
              std::string::npos)
        << run.out;
}

}  // namespace
}  // namespace morvane
