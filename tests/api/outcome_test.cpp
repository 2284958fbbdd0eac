// How an exchange says what happened: the one plain entry that ends its records, the
// failure its Finished status carries, and the exchange item with every field filled;
// over loopback servers that refuse, do not resolve, never answer, close at once, cut a
// reply short, or present certificates that cannot be trusted. And the values that are
// sent as they are but shown masked.
#include <gtest/gtest.h>

#include <regex>

#include "api/exchange.h"
#include "api/request_message.h"
#include "tests/support/exchange_input.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

using namespace test;

// Expected as the hint of OneExchange only for rows whose result is Refused; every other row
// expects an empty hint.
constexpr const char* kCheckAddressAndPort = "Please check the IP address and port you entered.";

// A recorder that also keeps the exchange items.
struct Capture {
    Recorder recorder;
    // Each reported exchange item is copied here in the order reported; the tests expect exactly
    // one per run that reaches the network, and none when the input is refused first.
    std::vector<ExchangeItem> items;

    // Builds the recorder's reporter and then replaces its exchangeItem callback, so items land
    // here. The lambda captures this, so the Capture must stay where it is, not moved or copied,
    // while the reporter is in use.
    Reporter Make() {
        Reporter reporter = recorder.Make();
        reporter.exchangeItem = [this](const ExchangeItem& item) { items.push_back(item); };
        return reporter;
    }
};

class ExchangeOutcomes : public WithTestCa {
  protected:
    // The 300 ms handshake and reply limits are what the expected messages print as "0.3 s";
    // lookup and connect get ten times as long.
    static ExchangeLimits Limits() {
        ExchangeLimits limits;
        limits.lookup = 3s;
        limits.connect = 3s;
        limits.handshake = 300ms;
        limits.reply = 300ms;
        limits.quiet = 150ms;
        return limits;
    }

    // Each call makes a fresh reporter from the capture but shares the fixture's token store, so a
    // token a reply sets stays for later runs in the same test. The result is RunExchange's true
    // or false.
    bool Run(Capture& capture, const ExchangeInput& input, TlsClient& client) {
        return RunExchange(input, capture.Make(), tokens, client, nullptr, Limits());
    }

    // Read back after the masking test to show that a token taken from the reply was stored.
    TokenStore tokens;
};

// Every way of failing, each with its own sentence and failure, in one table. `outcome`
// is a pattern for the whole entry; PORT stands for the server's port.
TEST_F(ExchangeOutcomes, EachFailureIsNamedWithItsRemedy) {
    // None rows have no server and take a free port; Script rows run a LoopbackServer with no TLS
    // context; Tls rows issue a certificate and give the server a context built from it.
    enum class Server { None, Script, Tls };
    struct Case {
        const char* label;
        bool https;
        std::string host;
        Server server;
        ConnectionScript script;
        std::string altNames;  // Tls: the certificate's names
        bool selfSigned;
        Validity validity;
        // Whether the client gets the test CA file; only the "CA not trusted" row sets it false,
        // so the self-signed row fails even though the CA is trusted.
        bool trustCa;
        ExchangeOutcome result;
        ExchangeFailure failure;
        std::string outcome;  // ECMAScript pattern
        // Whether the item must hold a peer certificate; it is true for exactly the Tls rows.
        bool peerCertificate;
    };
    // The handshake-timeout row uses this: a scripted plain server that stays silent, so the
    // client's TLS handshake runs out its 300 ms limit.
    ConnectionScript helloThenSilence = NeverAnswer(false);
    ConnectionScript textForHello =
        Answer({"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}, {}, true);
    // With readRequest off, the server sends its plain 400 reply, so the client gets HTTP text
    // where it expects a TLS handshake reply.
    textForHello.readRequest = false;
    // The headers promise 100 body bytes but only 32 follow: 17 bytes of status line, 21 of
    // Content-Length, 2 of blank line and 32 of body make the 72 bytes the "cut short" row
    // expects.
    const std::string partial =
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(32, 'x');
    // The pin in the remedy is 32 colon-separated uppercase hex pairs, the form of a SHA-256
    // fingerprint; the untrusted and self-signed rows both end with this text.
    const std::string tlsFix =
        "Trust the PBX's CA with --cacert FILE or the profile's CA file, or "
        "pin this certificate: --pin-sha256 ([0-9A-F]{2}:){31}[0-9A-F]{2}";
    // Only the three rows without a server expect Refused, and only those expect the
    // address-and-port hint. Only the first pattern holds PORT, because the port is known only at
    // run time.
    const Case cases[] = {
        {"nothing listens",
         false,
         "127.0.0.1",
         Server::None,
         {},
         "",
         false,
         Validity::Current,
         true,
         ExchangeOutcome::Refused,
         ExchangeFailure::ConnectionRefused,
         R"(Connection refused: nothing accepts connections on 127\.0\.0\.1:PORT\. Check the port, and that the PBX's API service is on\.)",
         false},
        {"name does not resolve",
         false,
         "nonexistent.invalid",
         Server::None,
         {},
         "",
         false,
         Validity::Current,
         true,
         ExchangeOutcome::Refused,
         ExchangeFailure::NameNotFound,
         R"(Name not found: "nonexistent\.invalid" does not resolve to an IPv4 address\. Check the destination address, or enter the PBX's IP address\.)",
         false},
        {"no address",
         false,
         "",
         Server::None,
         {},
         "",
         false,
         Validity::Current,
         true,
         ExchangeOutcome::Refused,
         ExchangeFailure::NameNotFound,
         R"(No destination address was given\. Enter the PBX's IP address or host name\.)",
         false},
        {"never answers", false, "127.0.0.1", Server::Script, NeverAnswer(), "", false,
         Validity::Current, true, ExchangeOutcome::Failed, ExchangeFailure::NoAnswer,
         R"(No answer within 0\.3 s: the PBX took the request but did not reply\. .*)", false},
        {"closes at once", false, "127.0.0.1", Server::Script, Answer({}), "", false,
         Validity::Current, true, ExchangeOutcome::Failed, ExchangeFailure::ClosedWithoutAnswer,
         R"(The PBX closed the connection without answering\. Check the request name and API version, and HTTP or HTTPS\.)",
         false},
        {"resets at once", false, "127.0.0.1", Server::Script, AnswerThenReset({}), "", false,
         Validity::Current, true, ExchangeOutcome::Failed, ExchangeFailure::ClosedWithoutAnswer,
         R"(The PBX reset the connection without answering\. .*)", false},
        {"cut short", false, "127.0.0.1", Server::Script, Answer({partial}), "", false,
         Validity::Current, true, ExchangeOutcome::Failed, ExchangeFailure::ReplyIncomplete,
         R"(Incomplete reply · \d+ ms · 72 bytes: the PBX closed the connection before its end\. .*)",
         false},
        {"TLS, CA not trusted", true, "127.0.0.1", Server::Tls, Answer({HttpReply("{}")}),
         "IP:127.0.0.1", false, Validity::Current, false, ExchangeOutcome::Failed,
         ExchangeFailure::TlsUntrusted,
         R"(TLS: certificate not trusted \(unable to get local issuer certificate\)\. )" + tlsFix,
         true},
        {"TLS, self-signed", true, "127.0.0.1", Server::Tls, Answer({HttpReply("{}")}),
         "IP:127.0.0.1", true, Validity::Current, true, ExchangeOutcome::Failed,
         ExchangeFailure::TlsUntrusted,
         R"(TLS: certificate not trusted \(self-signed certificate\)\. )" + tlsFix, true},
        {"TLS, expired", true, "127.0.0.1", Server::Tls, Answer({HttpReply("{}")}), "IP:127.0.0.1",
         false, Validity::Expired, true, ExchangeOutcome::Failed, ExchangeFailure::TlsExpired,
         R"(TLS: certificate expired on \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\. Renew the PBX's certificate, or check this computer's clock\.)",
         true},
        {"TLS, not yet valid", true, "127.0.0.1", Server::Tls, Answer({HttpReply("{}")}),
         "IP:127.0.0.1", false, Validity::NotYetValid, true, ExchangeOutcome::Failed,
         ExchangeFailure::TlsExpired, R"(TLS: certificate not valid before \d{4}-.* UTC\. .*)",
         true},
        {"TLS, issued for another name", true, "127.0.0.1", Server::Tls, Answer({HttpReply("{}")}),
         "IP:10.1.2.3,DNS:pbx.example.com", false, Validity::Current, true, ExchangeOutcome::Failed,
         ExchangeFailure::TlsWrongName,
         R"(TLS: certificate issued for another name \(IP:10\.1\.2\.3, DNS:pbx\.example\.com\), not "127\.0\.0\.1"\. Connect by a name the certificate holds, or pin this certificate: --pin-sha256 ([0-9A-F]{2}:){31}[0-9A-F]{2})",
         true},
        {"TLS, handshake never completes", true, "127.0.0.1", Server::Script, helloThenSilence, "",
         false, Validity::Current, true, ExchangeOutcome::Failed,
         ExchangeFailure::TlsHandshakeTimeout,
         R"(TLS: handshake timed out after 0\.3 s\. Check that this port speaks HTTPS, or choose HTTP\.)",
         false},
        {"TLS, plain server answers the hello", true, "127.0.0.1", Server::Script, textForHello, "",
         false, Validity::Current, true, ExchangeOutcome::Failed, ExchangeFailure::TlsOther,
         R"(TLS: the PBX does not speak TLS on this port \(.+\)\. Choose HTTP, or the PBX's HTTPS port\.)",
         false},
        {"TLS, closed during the handshake", true, "127.0.0.1", Server::Script,
         [] {
             // No replies and readRequest off: the server closes without reading, so the client
             // sees the connection end inside its handshake.
             ConnectionScript s = Answer({});
             s.readRequest = false;
             return s;
         }(),
         "", false, Validity::Current, true, ExchangeOutcome::Failed, ExchangeFailure::TlsOther,
         R"(TLS: the PBX closed the connection during the handshake\. .*)", false},
    };
    for (const Case& c : cases) {
        // Tags any failed expectation with the row's label, since every row runs inside this one
        // test.
        SCOPED_TRACE(c.label);
        // Declared at loop scope so the certificate and context outlive the server built from
        // them; for Script rows ctx stays empty and the server gets a null context.
        CertPtr cert;
        CtxPtr ctx;
        std::unique_ptr<LoopbackServer> server;
        std::uint16_t port = 0;
        if (c.server == Server::None) {
            // A port nothing listens on gives the refused row its PORT; the two name rows take one
            // too, and their item must still report it.
            port = FreePort();
        } else {
            if (c.server == Server::Tls) {
                // Every certificate names CN=mad-pbx and comes from the test CA unless selfSigned,
                // which the issuer check below relies on.
                cert = pki->Issue("mad-pbx", c.altNames, c.selfSigned, c.validity);
                ctx = pki->ServerContext(cert.get());
            }
            // One script, so the server serves a single connection.
            server = std::make_unique<LoopbackServer>(std::vector<ConnectionScript>{c.script},
                                                      ctx.get());
            port = server->Port();
        }
        // An empty path leaves the client without the test CA; the row expecting "unable to get
        // local issuer certificate" is the only one given it.
        TlsClient client(c.trustCa ? *caFile : std::string());
        Capture capture;
        // Every row must make RunExchange return false; the body "{}" and the request name "login"
        // are the same for all, and the name is checked on the item.
        EXPECT_FALSE(Run(capture, MakeInput(c.https, port, c.host, "{}", "login"), client));

        // Puts the actual port in place of PORT before matching; rows without PORT pass through
        // unchanged.
        const std::string pattern =
            std::regex_replace(c.outcome, std::regex("PORT"), std::to_string(port));
        const std::string outcome = OutcomeEntry(capture.recorder);
        EXPECT_TRUE(std::regex_match(outcome, std::regex(pattern))) << outcome;
        // Refused rows expect the address-and-port hint, and Failed rows expect an empty one.
        EXPECT_TRUE(capture.recorder.OneExchange(
            c.result, c.result == ExchangeOutcome::Refused ? kCheckAddressAndPort : ""));
        EXPECT_EQ(FinishedFailure(capture.recorder), c.failure);

        // A failed exchange still gives exactly one item, and it carries the same outcome text as
        // the entry.
        ASSERT_EQ(capture.items.size(), 1U);
        const ExchangeItem& item = capture.items[0];
        EXPECT_EQ(item.failure, c.failure);
        EXPECT_EQ(item.outcome, outcome);
        EXPECT_EQ(item.host, c.host);
        EXPECT_EQ(item.port, port);
        EXPECT_EQ(item.https, c.https);
        EXPECT_EQ(item.requestName, "login");
        // No row gets as far as a status line, so each item reports status code 0.
        EXPECT_EQ(item.statusCode, 0);
        EXPECT_EQ(item.peerCertificate.has_value(), c.peerCertificate);
        // cert is set only for Tls rows, so the checks below compare against the certificate this
        // row issued.
        if (item.peerCertificate && cert) {
            const PeerCertificate& peer = *item.peerCertificate;
            EXPECT_EQ(peer.subject, "CN=mad-pbx");
            EXPECT_EQ(peer.issuer, c.selfSigned ? "CN=mad-pbx" : "CN=MAD Test CA");
            EXPECT_EQ(peer.selfSigned, c.selfSigned);
            // Only these two failures offer --pin-sha256, so only their outcome must quote the
            // fingerprint.
            if (c.failure == ExchangeFailure::TlsUntrusted ||
                c.failure == ExchangeFailure::TlsWrongName) {
                EXPECT_NE(outcome.find(peer.sha256), std::string::npos);
            }
            // Turns the colon-separated uppercase fingerprint into plain lowercase hex, so
            // "AB:CD:…" becomes "abcd…", for comparison with Sha256Hex.
            std::string hex;
            for (const char ch : peer.sha256) {
                if (ch != ':')
                    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            EXPECT_EQ(hex, TestPki::Sha256Hex(cert.get()));
            EXPECT_TRUE(peer.pem.starts_with("-----BEGIN CERTIFICATE-----\n")) << peer.pem;
            EXPECT_FALSE(peer.notBefore.empty());
            EXPECT_FALSE(peer.notAfter.empty());
        }
    }
}

// An answered exchange: the plain entry ends the records, and the item holds every field.
TEST_F(ExchangeOutcomes, AnsweredExchangeIsOneLineAndAWholeItem) {
    const std::string body(1200, 'y');
    // 22 bytes of status line, 22 of Content-Length, 2 of blank line and 1200 of body make the
    // 1246 asserted below, which the entry shows as "1,246 bytes".
    const std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: 1200\r\n\r\n" + body;
    // A status line with an empty reason phrase, used to check that the outcome fills in "OK".
    const std::string bare = "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\n{}";
    // Each connection takes the next script in order: this first run gets reply, and the loop's
    // two runs get bare and then 13 bytes of JSON with no HTTP at all.
    LoopbackServer server({Answer({reply}), Answer({bare}), Answer({"{\"errcode\":0}"})});
    TlsClient client;

    Capture capture;
    // Taken before the run so that the item's start time can be bracketed between it and a later
    // now().
    const auto before = WallClock::now();
    EXPECT_TRUE(Run(capture, MakeInput(false, server.Port(), "127.0.0.1", "{}", "login"), client));
    const ConnectionSeen seen = server.Seen(0);
    const auto records = capture.recorder.Records();
    // The records are the request as sent, the reply as received, and last the outcome entry; with
    // no masked values the first two equal the wire bytes exactly.
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(records[0], seen.request);
    EXPECT_EQ(records[1], reply);
    ASSERT_EQ(reply.size(), 1246U);
    // The outcome entry joins status, elapsed milliseconds and total reply bytes with " · ", and
    // writes the count with a thousands comma.
    EXPECT_TRUE(
        std::regex_match(records[2], std::regex(R"(HTTP 201 Created · \d+ ms · 1,246 bytes)")))
        << records[2];
    EXPECT_TRUE(capture.recorder.OneExchange(ExchangeOutcome::Answered));
    EXPECT_EQ(FinishedFailure(capture.recorder), ExchangeFailure::None);

    ASSERT_EQ(capture.items.size(), 1U);
    const ExchangeItem& item = capture.items[0];
    EXPECT_GE(item.started, before);
    EXPECT_LE(item.started, WallClock::now());
    EXPECT_EQ(item.requestName, "login");
    EXPECT_EQ(item.host, "127.0.0.1");
    EXPECT_EQ(item.port, server.Port());
    EXPECT_FALSE(item.https);
    EXPECT_EQ(item.request, seen.request);
    EXPECT_EQ(item.reply, reply);
    EXPECT_EQ(item.statusCode, 201);
    EXPECT_EQ(item.statusText, "Created");
    // The duration must be positive and under 5 s, a bound far above a loopback exchange.
    EXPECT_GT(item.duration.count(), 0);
    EXPECT_LT(item.duration, std::chrono::microseconds(5s));
    // Both byte counts are the full sizes on the wire, headers included.
    EXPECT_EQ(item.bytesSent, seen.request.size());
    EXPECT_EQ(item.bytesReceived, reply.size());
    EXPECT_EQ(item.failure, ExchangeFailure::None);
    EXPECT_EQ(item.outcome, records[2]);
    // Plain HTTP, so no peer certificate.
    EXPECT_FALSE(item.peerCertificate);

    // A status line with an empty reason phrase takes the standard one; a reply that is
    // not HTTP at all says so.
    for (const std::string& expected :
         {R"(HTTP 200 OK · \d+ ms · )" + std::to_string(bare.size()) + " bytes",
          std::string(R"(Answered without an HTTP status line · \d+ ms · 13 bytes)")}) {
        // A fresh capture for each run, so OutcomeEntry reads only this run's records; the JSON
        // reply carries a zero code, so no PBX verdict shows.
        Capture next;
        EXPECT_TRUE(Run(next, MakeInput(false, server.Port(), "127.0.0.1", "{}", "login"), client));
        const std::string outcome = OutcomeEntry(next.recorder);
        EXPECT_TRUE(std::regex_match(outcome, std::regex(expected))) << outcome;
    }
}

// A whole reply whose JSON says the call failed: the outcome line says what the PBX said
// after HTTP's word, the item carries it, and the exchange still counts as answered. A
// reply that says nothing of the kind, or is cut or incomplete, carries no verdict. A
// secret value the PBX echoes in its message is masked there too.
TEST_F(ExchangeOutcomes, WhatThePbxSaysAboutTheCall) {
    // The body of most rows; its status, errcode and errmsg give the verdict "Failed: 10005 TOKEN
    // INVALID".
    const std::string failed = R"({"status":"Failed","errcode":10005,"errmsg":"TOKEN INVALID"})";
    // Holds the masked value "s3cret", which the verdict must show masked.
    const std::string echoed = R"({"status":"Failed","errcode":1,"errmsg":"bad pin s3cret"})";
    struct Case {
        const char* name;
        std::string reply;
        bool answered;
        std::string outcome;  // a pattern for the whole entry
        std::string pbxFailure;
    };
    // The same body behind a status line with no reason phrase.
    const std::string bare =
        "HTTP/1.1 200 \r\nContent-Length: " + std::to_string(failed.size()) + "\r\n\r\n" + failed;
    const std::string serverError =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(failed.size()) +
        "\r\n\r\n" + failed;
    // The body in two chunks, split inside the status: {"status":"Fail then ed","x":1}.
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "f\r\n{\"status\":\"Fail\r\na\r\ned\",\"x\":1}\r\n0\r\n\r\n";
    // Content-Length 500 promises more than the body sent, so the reply is incomplete and no
    // verdict is taken from it.
    const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" + failed;
    // The chunked row's sizes are hex: f is the 15 bytes {"status":"Fail and a is the 10 bytes
    // ed","x":1}; joined, they hold a status but no code, so the verdict is just "Failed".
    const Case cases[] = {
        {"HTTP 200 and a failure", HttpReply(failed), true,
         R"(HTTP 200 OK · the PBX says Failed: 10005 TOKEN INVALID · \d+ ms · )" +
             std::to_string(HttpReply(failed).size()) + " bytes",
         "Failed: 10005 TOKEN INVALID"},
        {"no reason phrase", bare, true,
         R"(HTTP 200 OK · the PBX says Failed: 10005 TOKEN INVALID · \d+ ms · \d+ bytes)",
         "Failed: 10005 TOKEN INVALID"},
        {"HTTP 500 and a failure", serverError, true,
         R"(HTTP 500 Internal Server Error · the PBX says Failed: 10005 TOKEN INVALID · \d+ ms · \d+ bytes)",
         "Failed: 10005 TOKEN INVALID"},
        {"chunked body", chunked, true, R"(HTTP 200 OK · the PBX says Failed · \d+ ms · \d+ bytes)",
         "Failed"},
        {"not HTTP", failed, true,
         R"(Answered without an HTTP status line · the PBX says Failed: 10005 TOKEN INVALID · \d+ ms · \d+ bytes)",
         "Failed: 10005 TOKEN INVALID"},
        {"success", HttpReply(R"({"status":"Success","errcode":0})"), true,
         R"(HTTP 200 OK · \d+ ms · \d+ bytes)", ""},
        {"an echoed secret", HttpReply(echoed), true,
         R"(HTTP 200 OK · the PBX says Failed: 1 bad pin •••••• · \d+ ms · \d+ bytes)",
         "Failed: 1 bad pin ••••••"},
        {"incomplete", partial, false, R"(Incomplete reply · .*)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, serving its one reply.
        LoopbackServer server({Answer({c.reply})});
        TlsClient client;
        Capture capture;
        ExchangeInput input = MakeInput(false, server.Port(), "127.0.0.1", "{}", "login");
        // Set on every row; only the echoed-secret row's reply holds the value.
        input.maskedValues = {"s3cret"};
        EXPECT_EQ(Run(capture, input, client), c.answered);
        const std::string outcome = OutcomeEntry(capture.recorder);
        EXPECT_TRUE(std::regex_match(outcome, std::regex(c.outcome))) << outcome;
        // A PBX verdict never makes the exchange fail: answered rows still finish with no failure,
        // and only the cut reply finishes with ReplyIncomplete.
        EXPECT_EQ(FinishedFailure(capture.recorder),
                  c.answered ? ExchangeFailure::None : ExchangeFailure::ReplyIncomplete);
        ASSERT_EQ(capture.items.size(), 1U);
        // The item's pbxFailure holds the verdict without the words "the PBX says", and is empty
        // when there is none.
        EXPECT_EQ(capture.items[0].pbxFailure, c.pbxFailure);
        EXPECT_EQ(capture.items[0].outcome, outcome);
    }
}

// Masked values go to the wire as they are; every entry and the item's request show them
// as "••••••" (the longer of two overlapping values first). The item's reply keeps the
// bytes as they came.
TEST_F(ExchangeOutcomes, MaskedValuesAreSentButNotShown) {
    // "s3cret" is a prefix of "s3cret-pass"; masking the short value first would leave
    // "••••••-pass", so the expected text shows that the longer value goes first.
    const std::string body = R"({"username":"api","password":"s3cret-pass","pin":"s3cret"})";
    const std::string reply = HttpReply(R"({"echo":"s3cret-pass","token":"tk"})");
    LoopbackServer server({Answer({reply})});
    TlsClient client;
    Capture capture;
    ExchangeInput input = MakeInput(false, server.Port(), "127.0.0.1", body, "login");
    // The list also holds an empty entry next to the two real values; the checks below still
    // expect only those two to be masked.
    input.maskedValues = {"s3cret", "s3cret-pass", ""};
    EXPECT_TRUE(Run(capture, input, client));

    const std::string wire = server.Seen(0).request;
    // The wire request keeps both values unmasked.
    EXPECT_NE(wire.find(R"("password":"s3cret-pass","pin":"s3cret")"), std::string::npos);
    const auto records = capture.recorder.Records();
    ASSERT_EQ(records.size(), 3U);
    // No record, whether request, reply or outcome, holds even the shorter value.
    for (const std::string& record : records)
        EXPECT_EQ(record.find("s3cret"), std::string::npos) << record;
    EXPECT_NE(records[0].find(R"("password":"••••••","pin":"••••••"})"), std::string::npos)
        << records[0];
    // The reply record is masked too, while the item's reply below keeps the bytes as they came.
    EXPECT_NE(records[1].find(R"({"echo":"••••••","token":"tk"})"), std::string::npos);
    ASSERT_EQ(capture.items.size(), 1U);
    // The item's request is the masked record, not the wire bytes, although bytesSent counts the
    // wire.
    EXPECT_EQ(capture.items[0].request, records[0]);
    EXPECT_EQ(capture.items[0].reply, reply);
    EXPECT_EQ(capture.items[0].bytesSent, wire.size());
    // The token from the reply is stored unmasked.
    EXPECT_EQ(tokens.Current(), "tk");
}

// Refused before the network: no item, no outcome entry; the message says it all.
TEST_F(ExchangeOutcomes, BadInputMakesNoItem) {
    TlsClient client;
    Capture capture;
    // Port 0 is refused before any connection, so RunExchange returns false with no records and no
    // item; only the Finished status says why.
    EXPECT_FALSE(Run(capture, MakeInput(false, 0, "127.0.0.1", "{}", "login"), client));
    EXPECT_TRUE(capture.recorder.Records().empty());
    EXPECT_TRUE(capture.items.empty());
    EXPECT_EQ(FinishedFailure(capture.recorder), ExchangeFailure::BadInput);
}

}  // namespace
}  // namespace morvane
