// The TLS 1.2 client side of the exchanges: one client context with its trust store,
// loaded once and again only when the trusted CA file changes, and the sessions of
// earlier connections, kept per host and port so that the next connection to the same
// place resumes instead of making a full handshake. Owned by whoever drives the
// exchanges (the window, `send`, a test) and shared by all of them; thread-safe.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/connection.h"
#include "api/tls_handles.h"
#include "core/reporter.h"
#include "core/wake_event.h"

namespace morvane {

// Sends OpenSSL's error queue of the calling thread to `reporter`, one diagnostic per
// line with the bytes ERR_print_errors_fp would have printed, and empties it.
void ReportOpensslErrors(const Reporter& reporter, DiagnosticStream stream);

class TlsClient {
  public:
    // `caFile`: certificates trusted in addition to OpenSSL's default paths (which honour
    // SSL_CERT_FILE and SSL_CERT_DIR): a PEM file, or empty for none.
    explicit TlsClient(std::string caFile = {});
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // A different CA file is loaded by the next connection, with a new trust store; the
    // kept sessions are dropped with the old one. The same file again changes nothing.
    void SetCaFile(std::string caFile);
    // Drops every kept session: the next connection to any place makes a full handshake.
    void ForgetSessions();

    struct Stats {
        // Client contexts made or tried; each one loads the trust store.
        std::size_t trustStoreLoads = 0;
        std::size_t handshakes = 0;    // successful handshakes
        std::size_t resumed = 0;       // of those, the ones that resumed a kept session
        std::size_t sessionsKept = 0;  // host and port pairs with a session now
    };
    Stats GetStats() const;

    using Context = std::shared_ptr<SSL_CTX>;

    // The client context, made and loaded on first use (and after a change of the CA
    // file): TLS 1.2 only, the server's certificate verified against the trust store.
    // Null when it cannot be made; OpenSSL's error queue then says why.
    Context GetContext();

    struct Result {
        IoStatus status = IoStatus::Failed;  // Done, Failed, TimedOut or Aborted
        std::unique_ptr<TlsConnection> connection;
    };

    // Runs the handshake on the connected socket, offering the session kept for `host`
    // and `port`, and verifying the certificate against `destination` when `numeric`
    // (the host was typed as an address), otherwise against the host name, also sent as
    // SNI. Success reports the cipher line and the certificate print (Output) and keeps
    // the new session; failure reports OpenSSL's error queue and any verification
    // failure (Error) and drops the kept session. An abort reports nothing.
    Result Connect(const Context& context, UniqueFd socket, const std::string& host,
                   std::uint16_t port, const sockaddr_in& destination, bool numeric,
                   Clock::time_point deadline, const WakeEvent* abort, const Reporter& reporter);

  private:
    static std::string SessionKey(const std::string& host, std::uint16_t port);
    void KeepSession(const Context& context, const std::string& key, SSL* ssl);
    void DropSession(const std::string& key);

    mutable std::mutex m_lock;
    std::string m_caFile;
    Context m_context;
    std::map<std::string, SslSessionPtr> m_sessions;
    Stats m_stats;
};

}  // namespace morvane
