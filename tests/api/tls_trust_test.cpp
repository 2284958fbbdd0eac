// Trusting a PBX's certificate, with verification always on: a CA file per exchange, a
// pinned certificate (accepted exactly, whoever issued it and whatever names it holds;
// refused with both fingerprints when it changed), client certificates for servers that
// ask for one, TLS 1.3 when allowed, and one client context per option set.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "api/exchange.h"
#include "tests/support/exchange_input.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

using namespace test;

// Fixture for the trust tests. pki, caFile and dir come from WithTestCa. tokens and client live
// for the whole test, so whatever the client keeps from one exchange is still there for the next.
class TlsTrust : public WithTestCa {
  protected:
    // Short limits keep a refused handshake or a silent server from stalling a test: 3 s to
    // connect, and 5 s each for the handshake and the reply.
    static ExchangeLimits Limits() {
        ExchangeLimits limits;
        limits.connect = 3s;
        limits.handshake = 5s;
        limits.reply = 5s;
        return limits;
    }

    static ExchangeInput Input(std::uint16_t port, const TlsOptions& options,
                               const std::string& host = "127.0.0.1") {
        ExchangeInput input = MakeInput(true, port, host, "{}", "login");
        input.tls = options;
        return input;
    }

    // Every run goes through the fixture's one token store and one client. A token a reply stores,
    // and any context or session the client keeps, therefore carry into the next Run of the same
    // test. Returns RunExchange's success.
    bool Run(Recorder& recorder, const ExchangeInput& input) {
        return RunExchange(input, recorder.Make(), tokens, client, nullptr, Limits());
    }

    // A client that trusts nothing but the system's store: every trust comes from the
    // options.
    TokenStore tokens;
    TlsClient client;
};

// Empty strings leave a setting unset. For example, Options({}, {}, certFile, missing) sets only
// the client certificate and key, with no CA file and no pin.
TlsOptions Options(std::string caFile, std::string pin = {}, std::string cert = {},
                   std::string key = {}) {
    TlsOptions options;
    options.caFile = std::move(caFile);
    options.pinSha256 = std::move(pin);
    options.clientCert = std::move(cert);
    options.clientKey = std::move(key);
    return options;
}

// The tests pass 0 for a version bound they do not restrict. Server(false, TLS1_3_VERSION, 0) only
// raises the minimum.
ServerOptions Server(bool requireClientCert, int minVersion, int maxVersion) {
    ServerOptions options;
    options.requireClientCert = requireClientCert;
    options.minVersion = minVersion;
    options.maxVersion = maxVersion;
    return options;
}

// "ab12..." (64 digits) -> "AB:12:...".
std::string Pairs(const std::string& hex) {
    std::string out;
    // Expects an even number of digits, because each step reads hex[i] and hex[i + 1]. With 64
    // digits this gives 32 upper-case pairs joined by 31 colons, 95 characters in all.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i > 0)
            out += ':';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
    }
    return out;
}

// Every accepted form must normalize to the colon-paired upper-case text. Mixed case and
// surrounding blanks are allowed. Length is counted in digits, so 62 or 66 digits fail, as do a
// non-hex 'g' and the empty text.
TEST(Sha256Fingerprint, ToleratesColonsBlanksAndCase) {
    const std::string hex(64, 'a');
    const std::string canonical = Pairs(hex);
    struct Case {
        std::string text;
        bool valid;
    } const cases[] = {
        {hex, true},
        {canonical, true},
        {"aA:" + std::string(62, 'a'), true},
        {"  " + canonical + " ", true},
        {std::string(62, 'a'), false},
        {std::string(66, 'a'), false},
        {std::string(63, 'a') + "g", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto normalized = NormalizeSha256Fingerprint(c.text);
        EXPECT_EQ(normalized.has_value(), c.valid);
        // Only a valid result is compared, so each valid form must come out exactly equal to
        // canonical.
        if (normalized) {
            EXPECT_EQ(*normalized, canonical);
        }
    }
}

// The same server is trusted through the fixture's CA file and refused with no CA file, because
// the client otherwise trusts only the system store. The second connection fails as TlsUntrusted,
// and its entry says the certificate is not trusted.
TEST_F(TlsTrust, CaFileOfTheExchangeDecidesTrust) {
    const CertPtr cert = pki->Issue("mad-pbx", "IP:127.0.0.1");
    const CtxPtr ctx = pki->ServerContext(cert.get());
    LoopbackServer server({Answer({HttpReply("{}")}), Answer({HttpReply("{}")})}, ctx.get());

    Recorder trusted;
    EXPECT_TRUE(Run(trusted, Input(server.Port(), Options(*caFile))));
    EXPECT_TRUE(server.Seen(0).handshakeOk);

    Recorder untrusted;
    EXPECT_FALSE(Run(untrusted, Input(server.Port(), Options({}))));
    EXPECT_EQ(FinishedFailure(untrusted), ExchangeFailure::TlsUntrusted);
    EXPECT_TRUE(OutcomeEntry(untrusted).starts_with("TLS: certificate not trusted"))
        << OutcomeEntry(untrusted);
}

// A pin replaces the chain and name checks: the exact certificate passes whoever issued
// it and whatever names it holds, in any of the forms a fingerprint is written in.
TEST_F(TlsTrust, PinnedCertificateIsAcceptedExactly) {
    // trustCa adds the CA file alongside the pin. host is the address dialled. form turns the
    // lower-case hex from Sha256Hex into the written form under test.
    struct Case {
        const char* label;
        std::string altNames;
        bool selfSigned;
        Validity validity;
        std::string host;
        bool trustCa;
        std::string (*form)(const std::string& hex);
    } const cases[] = {
        {"trusted anyway, lower-case digits", "IP:127.0.0.1", false, Validity::Current, "127.0.0.1",
         true, [](const std::string& hex) { return hex; }},
        {"self-signed, colon pairs", "IP:127.0.0.1", true, Validity::Current, "127.0.0.1", false,
         [](const std::string& hex) { return Pairs(hex); }},
        {"for another address", "IP:10.1.2.3", false, Validity::Current, "127.0.0.1", false,
         [](const std::string& hex) { return Pairs(hex); }},
        {"for another name, self-signed and expired", "DNS:pbx.example.com", true,
         Validity::Expired, "127.0.0.1", false,
         [](const std::string& hex) {
             // Blank-separated pairs: "AB:CD:..." becomes "AB CD ...".
             std::string spaced = Pairs(hex);
             std::replace(spaced.begin(), spaced.end(), ':', ' ');
             return spaced;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case issues its own certificate and starts its own server, so the pin matches only
        // that case's certificate.
        const CertPtr cert = pki->Issue("mad-pbx", c.altNames, c.selfSigned, c.validity);
        const CtxPtr ctx = pki->ServerContext(cert.get());
        LoopbackServer server({Answer({HttpReply("{\"token\":\"pinned\"}")})}, ctx.get());
        TlsOptions options;
        options.pinSha256 = c.form(TestPki::Sha256Hex(cert.get()));
        if (c.trustCa)
            options.caFile = *caFile;
        Recorder recorder;
        EXPECT_TRUE(Run(recorder, Input(server.Port(), options, c.host)));
        EXPECT_TRUE(recorder.OneExchange(ExchangeOutcome::Answered));
        EXPECT_TRUE(server.Seen(0).handshakeOk);
        // The token from the reply reaching the store shows the reply itself was handled, not just
        // the handshake.
        EXPECT_EQ(tokens.Current(), "pinned");
    }
}

// Another certificate than the pinned one is refused, even one that the CA file would
// trust, and the entry shows both fingerprints; the item carries the certificate.
TEST_F(TlsTrust, ChangedCertificateIsRefusedWithBothFingerprints) {
    // Two certificates from the same CA with the same name and address. Both pass the CA file, so
    // only the pin tells them apart.
    const CertPtr pinned = pki->Issue("mad-pbx", "IP:127.0.0.1");
    const CertPtr presented = pki->Issue("mad-pbx", "IP:127.0.0.1");
    const CtxPtr ctx = pki->ServerContext(presented.get());
    LoopbackServer server({Answer({HttpReply("{}")})}, ctx.get());
    TlsOptions options;
    options.caFile = *caFile;
    options.pinSha256 = TestPki::Sha256Hex(pinned.get());

    Recorder recorder;
    std::vector<ExchangeItem> items;
    Reporter reporter = recorder.Make();
    // Captures each item the exchange reports, on top of what the recorder keeps.
    reporter.exchangeItem = [&items](const ExchangeItem& item) { items.push_back(item); };
    EXPECT_FALSE(
        RunExchange(Input(server.Port(), options), reporter, tokens, client, nullptr, Limits()));
    EXPECT_EQ(FinishedFailure(recorder), ExchangeFailure::TlsPinMismatch);
    const std::string pinnedText = Pairs(TestPki::Sha256Hex(pinned.get()));
    const std::string presentedText = Pairs(TestPki::Sha256Hex(presented.get()));
    // Both fingerprints appear in colon-pair form, pinned first and presented second.
    EXPECT_EQ(OutcomeEntry(recorder),
              "TLS: certificate does not match the pinned one: pinned " + pinnedText +
                  ", presented " + presentedText +
                  ". If the PBX's certificate was replaced on purpose, pin the new one.");
    const auto entries = Entries(recorder);
    // Exactly two entries: the mismatch, then "Sending error.".
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[1], "Sending error.");
    // The server sees no completed handshake and no POST, so the exchange stops before any request
    // is written.
    EXPECT_FALSE(server.Seen(0).handshakeOk);
    EXPECT_EQ(server.Seen(0).raw.find("POST"), std::string::npos);
    EXPECT_NE(recorder.Errors().find("not the pinned certificate"), std::string::npos);
    ASSERT_EQ(items.size(), 1U);
    ASSERT_TRUE(items[0].peerCertificate);
    // The reported certificate is the presented one, fingerprinted in colon pairs, with its alt
    // names.
    EXPECT_EQ(items[0].peerCertificate->sha256, presentedText);
    EXPECT_EQ(items[0].peerCertificate->subjectAltNames, std::vector<std::string>{"IP:127.0.0.1"});
}

// A server that requires a client certificate: refused without one (the entry says how
// to give one), served with it.
TEST_F(TlsTrust, ClientCertificateForAServerThatRequiresOne) {
    const CertPtr cert = pki->Issue("mad-pbx", "IP:127.0.0.1");
    const CertPtr clientCert = pki->IssueClient("mad-client");
    const std::string certFile = TestPki::WriteCert(clientCert.get(), dir->Path(), "client.pem");
    const std::string keyFile = pki->WriteKey(dir->Path(), "client.key");
    // A single PEM file holding the certificate followed by the key, for the case that gives no
    // separate key file.
    const std::string combined = (dir->Path() / "combined.pem").string();
    {
        // The inner scope closes the stream, flushing combined.pem before any case reads it.
        std::ofstream out(combined);
        out << std::ifstream(certFile).rdbuf() << std::ifstream(keyFile).rdbuf();
    }
    // Each setup runs under both TLS 1.2 and TLS 1.3. answered says whether the exchange should
    // succeed.
    struct Case {
        const char* label;
        int maxVersion;
        std::string cert;
        std::string key;
        bool answered;
    } const cases[] = {
        {"TLS 1.2, none given", TLS1_2_VERSION, "", "", false},
        {"TLS 1.2, certificate and key", TLS1_2_VERSION, certFile, keyFile, true},
        {"TLS 1.2, key in the certificate's file", TLS1_2_VERSION, combined, "", true},
        {"TLS 1.3, none given", TLS1_3_VERSION, "", "", false},
        {"TLS 1.3, certificate and key", TLS1_3_VERSION, certFile, keyFile, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Requires a client certificate and caps the server at c.maxVersion. The client's cap
        // below is set to the same version.
        const CtxPtr ctx = pki->ServerContext(cert.get(), Server(true, 0, c.maxVersion));
        LoopbackServer server({Answer({HttpReply("{}")})}, ctx.get());
        TlsOptions options;
        options.caFile = *caFile;
        options.clientCert = c.cert;
        options.clientKey = c.key;
        options.maxVersion = c.maxVersion == TLS1_3_VERSION ? TlsVersion::V1_3 : TlsVersion::V1_2;
        Recorder recorder;
        EXPECT_EQ(Run(recorder, Input(server.Port(), options)), c.answered);
        const ConnectionSeen seen = server.Seen(0);
        if (c.answered) {
            // The server sees the subject of the client certificate issued as mad-client.
            EXPECT_EQ(seen.clientCert, "/CN=mad-client");
            EXPECT_TRUE(recorder.OneExchange(ExchangeOutcome::Answered));
        } else {
            EXPECT_EQ(OutcomeEntry(recorder),
                      "TLS: the PBX asks for a client certificate. Give one with --cert FILE "
                      "--key FILE or in the profile.");
            // Without a certificate, no POST reaches the server.
            EXPECT_EQ(seen.request.find("POST"), std::string::npos);
        }
    }
}

// Files that cannot serve: each named in the entry, nothing sent.
TEST_F(TlsTrust, UnusableFilesAreNamedBeforeConnecting) {
    const CertPtr clientCert = pki->IssueClient("mad-client");
    const std::string certFile = TestPki::WriteCert(clientCert.get(), dir->Path(), "c.pem");
    // A key that belongs to another certificate: the CA's certificate file is no key at
    // all, so make one from a second authority.
    const TestPki other;
    const std::string otherKey = other.WriteKey(dir->Path(), "other.key");
    // A path in the temp dir that is never created.
    const std::string missing = (dir->Path() / "missing.pem").string();
    struct Case {
        const char* label;
        TlsOptions options;
        std::string entry;
    } const cases[] = {
        {"CA file missing", Options(missing),
         "TLS could not be set up: the CA file \"" + missing +
             "\" cannot be read or holds no PEM certificate. Check the CA file (--cacert or the "
             "profile's)."},
        {"client certificate missing", Options({}, {}, missing, otherKey),
         "TLS could not be set up: the client certificate \"" + missing +
             "\" cannot be read as PEM. Check the certificate file (--cert or the profile's)."},
        {"client key missing", Options({}, {}, certFile, missing),
         "TLS could not be set up: the client key \"" + missing +
             "\" cannot be read as PEM. Check the key file (--key or the profile's)."},
        {"key of another certificate", Options({}, {}, certFile, otherKey),
         "TLS could not be set up: the client key \"" + otherKey +
             "\" does not belong to the certificate \"" + certFile +
             "\". Give the key that was made with the certificate."},
        {"fingerprint too short", Options({}, "ab:cd"),
         "TLS could not be set up: the pinned fingerprint \"ab:cd\" is not a SHA-256 "
         "fingerprint (64 hex digits). Copy the fingerprint again."},
    };
    // The last key case has files that both read as PEM, but the key does not match the
    // certificate. Every case fails while loading, before any connection is made.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LoopbackServer server({ConnectionScript{}});
        Recorder recorder;
        EXPECT_FALSE(Run(recorder, Input(server.Port(), c.options)));
        // Records holds exactly one entry, the one naming the file or fingerprint at fault.
        EXPECT_EQ(recorder.Records(), std::vector<std::string>{c.entry});
        EXPECT_TRUE(recorder.OneExchange(
            ExchangeOutcome::Refused,
            "The TLS layer could not be set up, so nothing was sent. The details are on the "
            "console."));
        EXPECT_TRUE(server.NoConnectionBeforeProbe());
    }
}

// TLS 1.2 stays the default: a server that speaks only TLS 1.3 is refused with the way
// to allow it; allowed, TLS 1.3 is agreed, and the next exchange resumes the session the
// server's ticket brought after the handshake.
TEST_F(TlsTrust, TlsMax13ReachesATls13OnlyServer) {
    const CertPtr cert = pki->Issue("mad-pbx", "IP:127.0.0.1");
    // No client certificate is required, and TLS 1.3 is the server's minimum.
    const CtxPtr ctx = pki->ServerContext(cert.get(), Server(false, TLS1_3_VERSION, 0));
    const std::string reply = HttpReply("{}");
    LoopbackServer server({Answer({reply}), Answer({reply}), Answer({reply})}, ctx.get());
    TlsOptions options;
    options.caFile = *caFile;

    Recorder byDefault;
    // Default options cap the client at TLS 1.2, so this first connection fails its handshake. The
    // regex accepts any text before "; TLS 1.2 only".
    EXPECT_FALSE(Run(byDefault, Input(server.Port(), options)));
    EXPECT_FALSE(server.Seen(0).handshakeOk);
    EXPECT_TRUE(std::regex_match(
        OutcomeEntry(byDefault),
        std::regex(
            R"(TLS: the PBX accepts no TLS version offered \(.+; TLS 1\.2 only\)\. Allow TLS 1\.3 with --tls-max 1\.3 or in the profile\.)")))
        << OutcomeEntry(byDefault);

    options.maxVersion = TlsVersion::V1_3;
    // Server connections 1 and 2, since connection 0 was the refused default. The first makes a
    // full TLS 1.3 handshake and gets a ticket; the second resumes with it.
    for (std::size_t i = 1; i <= 2; ++i) {
        SCOPED_TRACE("exchange " + std::to_string(i));
        Recorder allowed;
        EXPECT_TRUE(Run(allowed, Input(server.Port(), options)));
        const ConnectionSeen seen = server.Seen(i);
        EXPECT_EQ(seen.protocol, "TLSv1.3");
        EXPECT_EQ(seen.resumed, i == 2);
    }
}

// One client context per option set, loaded once; a session belongs to its option set:
// it is never offered to the same host and port under other options.
TEST_F(TlsTrust, OneContextPerOptionSetAndSessionsKeptApart) {
    const CertPtr cert = pki->Issue("mad-pbx", "IP:127.0.0.1");
    const CtxPtr ctx = pki->ServerContext(cert.get());
    const std::string reply = HttpReply("{}");
    LoopbackServer server(std::vector<ConnectionScript>(5, Answer({reply})), ctx.get());
    TlsOptions byCa;
    byCa.caFile = *caFile;
    TlsOptions byPin;
    byPin.pinSha256 = TestPki::Sha256Hex(cert.get());

    // loads is the running count of trust-store loads. byCa loads on step 1, and byPin adds a
    // second load on step 3. Step 5 returns to byCa with no new load and resumes byCa's own
    // session.
    struct Step {
        const TlsOptions* options;
        bool resumed;
        std::size_t loads;
    } const steps[] = {
        {&byCa, false, 1}, {&byCa, true, 1}, {&byPin, false, 2},
        {&byPin, true, 2}, {&byCa, true, 2},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        Recorder recorder;
        // Step 3 dials the same server as steps 1 and 2 but is not resumed, because byCa's session
        // is never offered under byPin.
        EXPECT_TRUE(Run(recorder, Input(server.Port(), *steps[i].options)));
        EXPECT_EQ(server.Seen(i).resumed, steps[i].resumed);
        EXPECT_EQ(client.GetStats().trustStoreLoads, steps[i].loads);
    }
    // Two sessions are kept, one per option set, for the same host and port.
    EXPECT_EQ(client.GetStats().sessionsKept, 2U);
}

}  // namespace
}  // namespace morvane
