// The exchange over TLS 1.2 against servers on 127.0.0.1 that present certificates from
// a certificate authority made for this run: the successful path with its console
// output, and the handshakes that must fail without a byte of the request in the clear.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <iostream>

#include <memory>

#include "api/exchange.h"
#include "api/request_message.h"
#include "tests/api/test_support.h"

namespace morvane {
namespace {

using namespace test;

const std::string kBody = "{\"username\":\"api\",\"password\":\"s3cret-pass\"}";

class TlsExchange : public WithTestCa {
  protected:
    void SetUp() override { ResetTokenStore(); }

    ExchangeInput Input(std::uint16_t port, const std::string& host, const std::string& name) {
        return MakeInput(true, port, host, kBody, name);
    }

    ExchangeLimits Limits(bool trustTestCa = true) {
        ExchangeLimits limits;
        limits.lookup = 3s;
        limits.connect = 3s;
        limits.handshake = 5s;
        limits.reply = 5s;
        if (trustTestCa)
            limits.caFile = *caFile;
        limits.console = out.File();
        limits.errors = err.File();
        return limits;
    }

    Recorder recorder;
    CapturedStream out;
    CapturedStream err;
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
        CapturedStream console;
        const CertPtr cert = pki->Issue("mad-pbx", c.altNames);
        const CtxPtr ctx = pki->ServerContext(cert.get());
        const std::string reply = HttpReply("{\"status\":\"Success\",\"token\":\"tls-token\"}");
        LoopbackServer server({Answer({reply})}, ctx.get());
        ExchangeLimits limits = Limits();
        limits.console = console.File();

        EXPECT_TRUE(RunExchange(Input(server.Port(), c.host, "extension/query"), fresh.Make(),
                                nullptr, limits));
        const ConnectionSeen seen = server.Seen(0);
        EXPECT_TRUE(seen.handshakeOk);
        EXPECT_EQ(seen.serverName, c.sni);
        const std::string expected =
            "POST /api/v2.0.0/extension/query?token=" + std::string(kTokenPlaceholder) +
            " HTTP/1.1\r\nContent-Type:application/json; charset=utf-8\r\nHost: " + c.host +
            "\r\nContent-Length:" + std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
        EXPECT_EQ(seen.request, expected);
        EXPECT_EQ(seen.raw.find("POST"), std::string::npos);  // encrypted on the wire
        EXPECT_EQ(fresh.Entries(), (std::vector<std::string>{expected, reply}));
        EXPECT_TRUE(fresh.Messages().empty());
        EXPECT_EQ(CurrentToken(), "tls-token");
        ResetTokenStore();

        const std::string text = console.Text();
        EXPECT_EQ(text.rfind("Connected with ", 0), 0U) << text;
        EXPECT_NE(
            text.find(" encryption\n数字证书信息:\n证书: /CN=mad-pbx\n颁发者: /CN=MAD Test CA\n"),
            std::string::npos)
            << text;
    }
    EXPECT_TRUE(err.Text().empty()) << err.Text();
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
        EXPECT_FALSE(RunExchange(Input(server.Port(), "127.0.0.1", "extension/query"), fresh.Make(),
                                 nullptr, Limits()));
        const auto entries = fresh.Entries();
        ASSERT_EQ(entries.size(), 2U);
        EXPECT_EQ(entries[1], partial + "\n" + c.note);
        EXPECT_TRUE(fresh.Messages().empty());
    }
}

TEST_F(TlsExchange, FailedHandshakeSendsNothingAndReportsSendingError) {
    struct Case {
        const char* label;
        std::string host;
        std::string altNames;  // empty: a plain server that answers the handshake with text
        bool selfSigned;
        bool trustTestCa;
        const char* stderrHas;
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
        Recorder fresh;
        CapturedStream errors;
        CertPtr cert;
        CtxPtr ctx;
        std::unique_ptr<LoopbackServer> server;
        if (c.altNames.empty()) {
            // Answers whatever first arrives (the ClientHello) with text, then listens on.
            ConnectionScript plain =
                Answer({"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}, {}, true);
            plain.readRequest = false;
            server = std::make_unique<LoopbackServer>(std::vector<ConnectionScript>{plain});
        } else {
            cert = pki->Issue("mad-pbx", c.altNames, c.selfSigned);
            ctx = pki->ServerContext(cert.get());
            server = std::make_unique<LoopbackServer>(
                std::vector<ConnectionScript>{Answer({HttpReply("{}")})}, ctx.get());
        }
        ExchangeLimits limits = Limits(c.trustTestCa);
        limits.errors = errors.File();

        EXPECT_FALSE(RunExchange(Input(server->Port(), c.host, "extension/query"), fresh.Make(),
                                 nullptr, limits));
        const auto entries = fresh.Entries();
        ASSERT_EQ(entries.size(), 2U);
        EXPECT_EQ(entries[0].rfind("POST /api/v2.0.0/extension/query?token=", 0), 0U);
        EXPECT_EQ(entries[1], "Sending error.");
        EXPECT_TRUE(fresh.Messages().empty());
        EXPECT_NE(errors.Text().find(c.stderrHas), std::string::npos) << errors.Text();

        const ConnectionSeen seen = server->Seen(0);
        EXPECT_FALSE(seen.handshakeOk);
        for (const char* secret : {"POST", "/api/v", "extension/query", "s3cret-pass"}) {
            EXPECT_EQ(seen.raw.find(secret), std::string::npos) << secret;
        }
    }
    EXPECT_TRUE(out.Text().find("Connected with") == std::string::npos);
}

TEST_F(TlsExchange, ContextFailureShowsMessageAndEndsTheExchangeOnly) {
    const std::uint16_t port = UnusedPort();
    ExchangeLimits limits = Limits();
    limits.caFile = (dir->Path() / "no-such-ca.pem").string();
    EXPECT_FALSE(RunExchange(Input(port, "127.0.0.1", "login"), recorder.Make(), nullptr, limits));
    EXPECT_EQ(recorder.Messages(),
              std::vector<std::string>{"The TLS layer could not be set up, so nothing was sent. "
                                       "The details are on the console."});
    EXPECT_TRUE(recorder.Entries().empty());
    EXPECT_FALSE(out.Text().empty());  // OpenSSL's error queue
}

}  // namespace
}  // namespace morvane
