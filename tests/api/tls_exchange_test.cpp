// The exchange over TLS 1.2 against servers on 127.0.0.1 that present certificates from
// a certificate authority made for this run: the successful path with its diagnostics,
// the handshakes that must fail without a byte of the request in the clear, and the
// TLS client that outlives the exchanges: one trust store, sessions resumed per host
// and port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "api/exchange.h"
#include "api/request_message.h"
#include "tests/support/exchange_input.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

using namespace test;

const std::string kBody = "{\"username\":\"api\",\"password\":\"s3cret-pass\"}";
constexpr const char* kNoTlsLayer =
    "The TLS layer could not be set up, so nothing was sent. The details are on the console.";

class TlsExchange : public WithTestCa {
  protected:
    ExchangeInput Input(std::uint16_t port, const std::string& host, const std::string& name) {
        return MakeInput(true, port, host, kBody, name);
    }

    ExchangeLimits Limits() {
        ExchangeLimits limits;
        limits.lookup = 3s;
        limits.connect = 3s;
        limits.handshake = 5s;
        limits.reply = 5s;
        return limits;
    }

    bool Run(Recorder& recorder, const ExchangeInput& input) {
        return RunExchange(input, recorder.Make(), tokens, tls, nullptr, Limits());
    }

    TokenStore tokens;
    TlsClient tls{*caFile};
};

// The name cases need "localhost" to resolve to 127.0.0.1, as /etc/hosts has it on any
// ordinary system; a bare chroot without /etc/hosts cannot run them.
bool LocalhostIsLoopback() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0)
        return false;
    const bool loopback = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr ==
                          htonl(INADDR_LOOPBACK);
    ::freeaddrinfo(found);
    return loopback;
}

bool SkipNameCase(const std::string& host) {
    if (host != "localhost" || LocalhostIsLoopback())
        return false;
    std::cout << "[  SKIPPED ] this case: \"localhost\" does not resolve to 127.0.0.1 here\n";
    return true;
}

// The diagnostics of a successful handshake: the cipher line, then the certificate print.
void ExpectConnectedPrint(const std::string& output, const std::string& subject) {
    const std::string head = "Connected with ";
    const std::string tail =
        " encryption\n数字证书信息:\n证书: " + subject + "\n颁发者: /CN=MAD Test CA\n";
    ASSERT_TRUE(output.starts_with(head) && output.ends_with(tail)) << output;
    const std::string cipher =
        output.substr(head.size(), output.size() - head.size() - tail.size());
    EXPECT_FALSE(cipher.empty());
    EXPECT_EQ(cipher.find_first_of(" \n"), std::string::npos) << cipher;
}

TEST_F(TlsExchange, SucceedsWithCertificateForTheAddressOrName) {
    struct Case {
        const char* label;
        std::string host;
        std::string altNames;
        std::string sni;  // what the server must see
    } const cases[] = {
        {"IP address", "127.0.0.1", "IP:127.0.0.1", ""},
        {"host name with SNI", "localhost", "DNS:localhost", "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (SkipNameCase(c.host))
            continue;
        Recorder fresh;
        TokenStore store;
        const CertPtr cert = pki->Issue("mad-pbx", c.altNames);
        const CtxPtr ctx = pki->ServerContext(cert.get());
        const std::string reply = HttpReply("{\"status\":\"Success\",\"token\":\"tls-token\"}");
        LoopbackServer server({Answer({reply})}, ctx.get());

        EXPECT_TRUE(RunExchange(Input(server.Port(), c.host, "extension/query"), fresh.Make(),
                                store, tls, nullptr, Limits()));
        const ConnectionSeen seen = server.Seen(0);
        EXPECT_TRUE(seen.handshakeOk);
        EXPECT_EQ(seen.serverName, c.sni);
        const std::string expected =
            "POST /api/v2.0.0/extension/query?token=" + std::string(kTokenPlaceholder) +
            " HTTP/1.1\r\nContent-Type:application/json; charset=utf-8\r\nHost: " + c.host +
            "\r\nContent-Length:" + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
        EXPECT_EQ(seen.request, expected);
        EXPECT_EQ(seen.raw.find("POST"), std::string::npos);  // encrypted on the wire
        EXPECT_EQ(Entries(fresh), (std::vector<std::string>{expected, reply}));
        EXPECT_TRUE(fresh.OneExchange(ExchangeOutcome::Answered));
        EXPECT_EQ(store.Current(), "tls-token");
        ExpectConnectedPrint(fresh.Output(), "/CN=mad-pbx");
        EXPECT_EQ(fresh.Errors(), "");
    }
}

// Over TLS as in plain: a reply that ends early, by close_notify and close or by a reset,
// ends its entry with a note and fails the exchange.
TEST_F(TlsExchange, CutReplyEndsWithANote) {
    const std::string partial =
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(32, 'x');
    struct Case {
        const char* label;
        ConnectionScript script;
        std::string note;
    } const cases[] = {
        {"closed after 32 of 100 body bytes", Answer({partial}),
         "[reply incomplete: 32 of 100 body bytes]"},
        {"reset after 32 of 100 body bytes", AnswerThenReset({partial}),
         "[connection reset by the PBX: 32 of 100 body bytes]"},
    };
    const CertPtr cert = pki->Issue("mad-pbx", "IP:127.0.0.1");
    const CtxPtr ctx = pki->ServerContext(cert.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Recorder fresh;
        LoopbackServer server({c.script}, ctx.get());
        EXPECT_FALSE(Run(fresh, Input(server.Port(), "127.0.0.1", "extension/query")));
        const auto entries = Entries(fresh);
        ASSERT_EQ(entries.size(), 2U);
        EXPECT_EQ(entries[1], partial + "\n" + c.note);
        EXPECT_TRUE(fresh.OneExchange(ExchangeOutcome::Failed));
    }
}

// A handshake that fails sends nothing, reports OpenSSL's error queue (and why the
// certificate was refused) on the error stream, keeps no session, and does not let a
// later connection to the same server skip the verification that failed.
TEST_F(TlsExchange, FailedHandshakeSendsNothingAndReportsSendingError) {
    struct Case {
        const char* label;
        std::string host;
        std::string altNames;  // empty: a plain server that answers the handshake with text
        bool selfSigned;
        bool trustTestCa;
        const char* errorsHave;
    } const cases[] = {
        {"plain server answering with text", "127.0.0.1", "", false, true, "SSL routines"},
        {"certificate for another address", "127.0.0.1", "IP:10.1.2.3", false, true,
         "certificate verify failed"},
        {"certificate for another name", "localhost", "DNS:pbx.example.com", false, true,
         "certificate verify failed"},
        {"certificate from an unknown authority", "127.0.0.1", "IP:127.0.0.1", false, false,
         "certificate verify failed"},
        {"self-signed certificate", "127.0.0.1", "IP:127.0.0.1", true, true,
         "certificate verify failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (SkipNameCase(c.host))
            continue;
        TlsClient client(c.trustTestCa ? *caFile : std::string());
        CertPtr cert;
        CtxPtr ctx;
        std::unique_ptr<LoopbackServer> server;
        if (c.altNames.empty()) {
            // Answers whatever first arrives (the ClientHello) with text, then listens on.
            ConnectionScript plain =
                Answer({"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}, {}, true);
            plain.readRequest = false;
            server = std::make_unique<LoopbackServer>(std::vector<ConnectionScript>{plain, plain});
        } else {
            cert = pki->Issue("mad-pbx", c.altNames, c.selfSigned);
            ctx = pki->ServerContext(cert.get());
            server = std::make_unique<LoopbackServer>(
                std::vector<ConnectionScript>{Answer({HttpReply("{}")}), Answer({HttpReply("{}")})},
                ctx.get());
        }

        for (std::size_t attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt + 1));
            Recorder fresh;
            EXPECT_FALSE(RunExchange(Input(server->Port(), c.host, "extension/query"), fresh.Make(),
                                     tokens, client, nullptr, Limits()));
            const auto entries = Entries(fresh);
            ASSERT_EQ(entries.size(), 2U);
            EXPECT_EQ(entries[0].rfind("POST /api/v2.0.0/extension/query?token=", 0), 0U);
            EXPECT_EQ(entries[1], "Sending error.");
            EXPECT_TRUE(fresh.OneExchange(ExchangeOutcome::Failed));
            EXPECT_NE(fresh.Errors().find(c.errorsHave), std::string::npos) << fresh.Errors();
            EXPECT_EQ(fresh.Output(), "");

            const ConnectionSeen seen = server->Seen(attempt);
            EXPECT_FALSE(seen.handshakeOk);
            EXPECT_FALSE(seen.resumed);
            for (const char* secret : {"POST", "/api/v", "extension/query", "s3cret-pass"}) {
                EXPECT_EQ(seen.raw.find(secret), std::string::npos) << secret;
            }
            EXPECT_EQ(client.GetStats().sessionsKept, 0U);
            EXPECT_EQ(client.GetStats().handshakes, 0U);
        }
    }
}

// The verification failure line follows OpenSSL's queue, as it always did.
TEST_F(TlsExchange, VerificationFailureIsNamedOnTheErrorStream) {
    const CertPtr cert = pki->Issue("mad-pbx", "IP:10.1.2.3");
    const CtxPtr ctx = pki->ServerContext(cert.get());
    LoopbackServer server({Answer({HttpReply("{}")})}, ctx.get());
    Recorder recorder;
    EXPECT_FALSE(Run(recorder, Input(server.Port(), "127.0.0.1", "login")));
    const std::string errors = recorder.Errors();
    EXPECT_TRUE(errors.ends_with("\nCertificate verification failed: IP address mismatch\n"))
        << errors;
    // Every line of the queue came as a line of its own.
    EXPECT_NE(errors.find(":error:"), std::string::npos) << errors;
}

// A client context that cannot be made (here: the CA file is missing) refuses the
// exchange with its sentence, after the error queue on the output stream, byte for byte
// as ERR_print_errors_fp prints it, and names the file in the records. The next exchange
// tries again.
TEST_F(TlsExchange, ContextFailureReportsTheErrorQueueAndRefuses) {
    const std::string missing = (dir->Path() / "no-such-ca.pem").string();
    // The same failure on this thread, printed the old way.
    std::string expected;
    {
        const CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        ASSERT_TRUE(ctx);
        ERR_clear_error();
        ASSERT_NE(SSL_CTX_load_verify_locations(ctx.get(), missing.c_str(), nullptr), 1);
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        ERR_print_errors_fp(file);
        std::rewind(file);
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            expected.append(buffer, n);
        std::fclose(file);
    }
    ASSERT_FALSE(expected.empty());

    TlsClient client(missing);
    const std::uint16_t port = FreePort();
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        Recorder recorder;
        EXPECT_FALSE(RunExchange(Input(port, "127.0.0.1", "login"), recorder.Make(), tokens, client,
                                 nullptr, Limits()));
        EXPECT_TRUE(recorder.OneExchange(ExchangeOutcome::Refused, kNoTlsLayer));
        // The one entry says which file stood in the way.
        EXPECT_EQ(recorder.Records(),
                  (std::vector<std::string>{"TLS could not be set up: the CA file \"" + missing +
                                            "\" cannot be read or holds no PEM certificate. "
                                            "Check the CA file (--cacert or the profile's)."}));
        EXPECT_EQ(recorder.Output(), expected);
        EXPECT_EQ(recorder.Errors(), "");
        EXPECT_EQ(client.GetStats().trustStoreLoads, attempt);
    }
}

// ---------------------------------------------------------------------------
// Sessions and the trust store

// The second and later exchanges to the same host and port resume the session of the
// one before; the certificate print still shows the server's certificate.
TEST_F(TlsExchange, LaterExchangesToTheSameHostAndPortResume) {
    const CertPtr cert = pki->Issue("mad-pbx", "IP:127.0.0.1");
    const CtxPtr ctx = pki->ServerContext(cert.get());
    const std::string reply = HttpReply("{\"errcode\":0}");
    LoopbackServer server({Answer({reply}), Answer({reply}), Answer({reply})}, ctx.get());
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("exchange " + std::to_string(i + 1));
        Recorder recorder;
        EXPECT_TRUE(Run(recorder, Input(server.Port(), "127.0.0.1", "extension/query")));
        EXPECT_TRUE(recorder.OneExchange(ExchangeOutcome::Answered));
        const ConnectionSeen seen = server.Seen(i);
        EXPECT_TRUE(seen.handshakeOk);
        EXPECT_EQ(seen.resumed, i > 0);
        EXPECT_EQ(Entries(recorder).size(), 2U);
        ExpectConnectedPrint(recorder.Output(), "/CN=mad-pbx");
    }
    const TlsClient::Stats stats = tls.GetStats();
    EXPECT_EQ(stats.handshakes, 3U);
    EXPECT_EQ(stats.resumed, 2U);
    EXPECT_EQ(stats.sessionsKept, 1U);
    EXPECT_EQ(stats.trustStoreLoads, 1U);
}

// A session belongs to the host and port it was made with: another port (even on a
// server that would accept it) or the same port under another host name gets a full
// handshake, with its certificate verified.
TEST_F(TlsExchange, SessionsAreNotOfferedToAnotherPortOrHost) {
    const CertPtr cert = pki->Issue("mad-pbx", "IP:127.0.0.1,DNS:localhost");
    const CtxPtr ctx = pki->ServerContext(cert.get());  // one server context: one ticket key
    const std::string reply = HttpReply("{}");
    LoopbackServer first({Answer({reply}), Answer({reply}), Answer({reply})}, ctx.get());
    LoopbackServer second({Answer({reply}), Answer({reply})}, ctx.get());
    const bool names = LocalhostIsLoopback();

    struct Step {
        LoopbackServer* server;
        std::size_t connection;
        const char* host;
        bool resumed;
    };
    std::vector<Step> steps = {
        {&first, 0, "127.0.0.1", false},
        {&second, 0, "127.0.0.1", false},  // another port
        {&first, 1, "127.0.0.1", true},    // the first port's session is still kept
        {&second, 1, "127.0.0.1", true},
    };
    if (names)
        steps.push_back({&first, 2, "localhost", false});  // same port, another host
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.host) + ":" + std::to_string(step.server->Port()) + " #" +
                     std::to_string(step.connection));
        Recorder recorder;
        EXPECT_TRUE(Run(recorder, Input(step.server->Port(), step.host, "login")));
        EXPECT_EQ(step.server->Seen(step.connection).resumed, step.resumed);
    }
    EXPECT_EQ(tls.GetStats().resumed, 2U);
    EXPECT_EQ(tls.GetStats().sessionsKept, names ? 3U : 2U);
}

// A failed handshake drops the session kept for that host and port: the connection after
// it makes a full handshake again.
TEST_F(TlsExchange, FailedHandshakeDropsTheKeptSession) {
    const CertPtr cert = pki->Issue("mad-pbx", "IP:127.0.0.1");
    const CtxPtr ctx = pki->ServerContext(cert.get());
    const std::string reply = HttpReply("{}");
    ConnectionScript garbage = Answer({"HTTP/1.1 400 Bad Request\r\n\r\n"}, {}, true);
    garbage.readRequest = false;
    garbage.plain = true;
    LoopbackServer server({Answer({reply}), garbage, Answer({reply}), Answer({reply})}, ctx.get());

    const bool expected[] = {true, false, true, true};
    const bool resumed[] = {false, false, false, true};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE("exchange " + std::to_string(i + 1));
        Recorder recorder;
        EXPECT_EQ(Run(recorder, Input(server.Port(), "127.0.0.1", "login")), expected[i]);
        EXPECT_EQ(server.Seen(i).resumed, resumed[i]);
        if (!expected[i]) {
            // The client offered the kept session and got text back.
            EXPECT_TRUE(recorder.OneExchange(ExchangeOutcome::Failed));
            EXPECT_EQ(tls.GetStats().sessionsKept, 0U);
        }
    }
}

// Many exchanges, plain and TLS, answered and failed, load the trust store once; a new
// CA file loads it again and drops the sessions made under the old one; the same CA file
// again changes nothing. A client used only for plain exchanges never loads it.
TEST_F(TlsExchange, TrustStoreIsLoadedOnceUntilTheCaFileChanges) {
    const CertPtr cert = pki->Issue("mad-pbx", "IP:127.0.0.1");
    const CtxPtr ctx = pki->ServerContext(cert.get());
    const std::string reply = HttpReply("{}");
    LoopbackServer tlsServer(std::vector<ConnectionScript>(6, Answer({reply})), ctx.get());
    LoopbackServer plainServer(std::vector<ConnectionScript>(2, Answer({reply})));
    const std::uint16_t nobody = FreePort();

    struct Step {
        const char* label;
        bool https;
        std::uint16_t port;
        bool answered;
    } const steps[] = {
        {"TLS", true, tlsServer.Port(), true},
        {"TLS again", true, tlsServer.Port(), true},
        {"plain", false, plainServer.Port(), true},
        {"TLS to a closed port", true, nobody, false},
        {"TLS once more", true, tlsServer.Port(), true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        Recorder recorder;
        ExchangeInput input = Input(step.port, "127.0.0.1", "login");
        input.https = step.https;
        EXPECT_EQ(Run(recorder, input), step.answered);
    }
    EXPECT_EQ(tls.GetStats().trustStoreLoads, 1U);
    EXPECT_EQ(tls.GetStats().resumed, 2U);

    tls.SetCaFile(*caFile);  // the same file: nothing changes
    Recorder same;
    EXPECT_TRUE(Run(same, Input(tlsServer.Port(), "127.0.0.1", "login")));
    EXPECT_EQ(tls.GetStats().trustStoreLoads, 1U);
    EXPECT_TRUE(tlsServer.Seen(3).resumed);

    const std::filesystem::path copy = dir->Path() / "same-ca-elsewhere.pem";
    std::filesystem::copy_file(*caFile, copy, std::filesystem::copy_options::overwrite_existing);
    tls.SetCaFile(copy.string());
    EXPECT_EQ(tls.GetStats().sessionsKept, 0U);
    Recorder changed;
    EXPECT_TRUE(Run(changed, Input(tlsServer.Port(), "127.0.0.1", "login")));
    EXPECT_EQ(tls.GetStats().trustStoreLoads, 2U);
    EXPECT_FALSE(tlsServer.Seen(4).resumed);

    TlsClient plainOnly;
    Recorder plain;
    ExchangeInput input = Input(plainServer.Port(), "127.0.0.1", "login");
    input.https = false;
    EXPECT_TRUE(RunExchange(input, plain.Make(), tokens, plainOnly, nullptr, Limits()));
    EXPECT_EQ(plainOnly.GetStats().trustStoreLoads, 0U);
}

}  // namespace
}  // namespace morvane
