// Helpers for the exchange tests: a scripted server on 127.0.0.1 (plain or TLS) that
// records every byte it receives, a throwaway certificate authority made at run time,
// a reporter that collects what the exchange reports, and a few RAII bits.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/exchange.h"
#include "core/reporter.h"
#include "core/unique_fd.h"
#include "core/wake_event.h"

namespace morvane::test {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// OpenSSL handles

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct CertFree {
    void operator()(X509* p) const noexcept { X509_free(p); }
};
struct CtxFree {
    void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A certificate authority for one test run, and server certificates it signs.
class TestPki {
  public:
    TestPki();  // the CA: "/CN=MAD Test CA"
    // A server certificate with the given common name and subjectAltName entries such
    // as "DNS:localhost" or "IP:127.0.0.1", signed by this CA (or self-signed).
    CertPtr Issue(const std::string& commonName, const std::string& altNames,
                  bool selfSigned = false) const;
    // A TLS server context that presents `cert` with the server key. It keeps the
    // sessions it makes, so a client may resume them (ConnectionSeen::resumed).
    CtxPtr ServerContext(X509* cert) const;
    // Writes the CA certificate as PEM; returns the file's path.
    std::string WriteCaFile(const std::filesystem::path& dir) const;

  private:
    PkeyPtr m_caKey;
    CertPtr m_caCert;
    PkeyPtr m_serverKey;
};

// ---------------------------------------------------------------------------
// The scripted server

struct ConnectionScript {
    // Read one whole request (header section and Content-Length body) before answering.
    bool readRequest = true;
    // Written in order once the request is in; `pause` before every part but the first.
    std::vector<std::string> reply;
    std::chrono::milliseconds pause{0};
    // After the reply: close, or keep the connection open until the client closes it.
    bool holdOpen = false;
    // After the reply: reset the connection (SO_LINGER 0) instead of closing it.
    bool reset = false;
    // On a TLS server: this connection is served in plain, without a handshake.
    bool plain = false;
};

// Answers with `parts` (waiting `pause` before every part but the first), then closes
// the connection or holds it open until the client closes it.
ConnectionScript Answer(std::vector<std::string> parts, std::chrono::milliseconds pause = 0ms,
                        bool holdOpen = false);
// Answers with `parts` in one go, then resets the connection.
ConnectionScript AnswerThenReset(std::vector<std::string> parts);
// Reads (the whole request, or only the first bytes) and never says a word.
ConnectionScript NeverAnswer(bool wholeRequest = true);

struct ConnectionSeen {
    std::string raw;      // every byte read from the socket, as it arrived
    std::string request;  // the bytes after TLS (the same as raw on a plain connection)
    bool handshakeOk = false;
    bool resumed = false;    // the handshake resumed an earlier session
    std::string serverName;  // SNI sent by the client
};

// Serves one script per accepted connection, in order, on its own thread. Every wait is
// bounded; the destructor stops the thread.
class LoopbackServer {
  public:
    explicit LoopbackServer(std::vector<ConnectionScript> scripts, SSL_CTX* tls = nullptr);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t Port() const { return m_port; }
    // What connection `index` saw, once it has been served (waits at most `bound`;
    // fails the test when it has not been served by then).
    ConnectionSeen Seen(std::size_t index, std::chrono::milliseconds bound = 10s);
    std::size_t Accepted();
    // True when no client but this call's own probe has connected so far: it connects,
    // sends a request of its own and checks that this is the first connection served.
    // The server needs a script left for the probe.
    bool NoConnectionBeforeProbe();

  private:
    void Run();

    std::vector<ConnectionScript> m_scripts;
    SSL_CTX* m_tls;
    UniqueFd m_listener;
    std::uint16_t m_port = 0;
    WakeEvent m_stop;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<ConnectionSeen> m_seen;
    std::size_t m_accepted = 0;
    std::thread m_thread;
};

// A port on 127.0.0.1 where nothing listens.
std::uint16_t UnusedPort();

// ---------------------------------------------------------------------------
// Collecting reports

const char* OutcomeName(ExchangeOutcome outcome);

// Everything one reporter receives, in order.
class Recorder {
  public:
    Reporter Make();
    std::vector<std::string> Entries();
    // The sentences the exchanges finished with (the empty ones left out).
    std::vector<std::string> Messages();
    std::vector<ExchangeStatus> Statuses();
    // The diagnostics of each stream, joined as a console would show them.
    std::string Output();
    std::string Errors();
    // Succeeds when the reports were: Started first, then exactly one Finished with this
    // outcome and message, and nothing at all after it.
    testing::AssertionResult OneExchange(ExchangeOutcome outcome, const std::string& message = {});

  private:
    std::mutex m_lock;
    std::vector<std::string> m_entries;
    std::vector<ExchangeStatus> m_statuses;
    std::string m_output;
    std::string m_errors;
    std::size_t m_reports = 0;          // every report of any kind
    std::size_t m_reportsAtFinish = 0;  // their number when the first Finished came
    std::size_t m_reportsAtStart = 0;   // their number when the first Started came
};

// A directory under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// A minimal well-formed HTTP reply with a JSON body.
std::string HttpReply(const std::string& body);

// The window's fields for one exchange, API version 2.0.0.
ExchangeInput MakeInput(bool https, std::uint16_t port, const std::string& host,
                        const std::string& body, const std::string& requestName);

// A test suite with a certificate authority made for it, its certificate written to a
// file that a TlsClient can trust.
class WithTestCa : public testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static TestPki* pki;
    static TempDir* dir;
    static std::string* caFile;
};

}  // namespace morvane::test
