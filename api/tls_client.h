// The TLS client side of the exchanges: one client context per distinct set of TLS
// options (trust store, pinned certificate, client certificate, highest version), each
// loaded once, and the sessions of earlier connections, kept per host, port and option
// set so that the next connection to the same place resumes instead of making a full
// handshake. Owned by whoever drives the exchanges (the window, `send`, a test) and
// shared by all of them; thread-safe.
//
// The server's certificate is always verified. A pinned certificate replaces the chain
// and name checks: the server must present exactly that certificate (by the SHA-256 of
// its DER), whoever issued it and whatever names it holds; any other is refused.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/connection.h"
#include "api/tls_handles.h"
#include "core/reporter.h"
#include "core/wake_event.h"

namespace morvane {

// Sends OpenSSL's error queue of the calling thread to `reporter`, one diagnostic per
// line with the bytes ERR_print_errors_fp would have printed, and empties it.
void ReportOpensslErrors(const Reporter& reporter, DiagnosticStream stream);

enum class TlsVersion { V1_2, V1_3 };

// How one exchange's TLS connection is made. Every field may be left empty.
struct TlsOptions {
    std::string caFile;      // PEM certificates trusted besides the system's trust store
    std::string pinSha256;   // the one certificate accepted, by its SHA-256 fingerprint
    std::string clientCert;  // PEM client certificate (and chain), for PBXs that ask
    std::string clientKey;   // its PEM private key; empty: the key is in clientCert's file
    TlsVersion maxVersion = TlsVersion::V1_2;  // TLS 1.2 is always the lowest

    bool operator==(const TlsOptions&) const = default;
};

// A SHA-256 fingerprint as "AB:CD:...:EF" (32 upper-case hex pairs), from 64 hex digits
// in either case, with or without ':' (or blanks) between the pairs; none for anything
// else.
std::optional<std::string> NormalizeSha256Fingerprint(std::string_view text);

// What a certificate shows to the user: names, validity, SANs, fingerprint, PEM.
PeerCertificate DescribeCertificate(X509* cert);

// Why a client context could not be made.
enum class TlsSetupProblem {
    None,
    CaFile,          // the CA file cannot be read or holds no certificate
    ClientCert,      // the client certificate cannot be read (or is missing)
    ClientKey,       // the client key cannot be read
    KeyMismatch,     // the client key does not belong to the certificate
    BadFingerprint,  // the pinned fingerprint is not 64 hex digits
    Other,           // OpenSSL could not make the context
};

struct TlsSetupError {
    TlsSetupProblem problem = TlsSetupProblem::None;
    std::string file;  // the file that stood in the way (the key's, for KeyMismatch)
};

// Why a handshake failed.
enum class TlsProblem {
    None,
    Untrusted,          // no trusted issuer (self-signed included), or not valid as a chain
    Expired,            // past its end of validity
    NotYetValid,        // before its start of validity
    WrongName,          // issued for another name or address
    PinMismatch,        // not the pinned certificate
    Timeout,            // the handshake did not finish in time
    NotTls,             // the server does not speak TLS on that port
    NoCommonVersion,    // the server wants a TLS version that is not allowed
    ClientCertWanted,   // the server asked for a client certificate and none was given
    ClientCertRefused,  // the server refused the client certificate given
    Closed,             // the server closed the connection during the handshake
    Other,
};

// A TLS 1.3 server checks the client's certificate after the client's handshake has
// ended, so its refusal comes with the first read: from the calling thread's error queue
// (left as it is), ClientCertWanted or ClientCertRefused, or None.
TlsProblem ClientCertificateRefusal(bool clientCertGiven);

class TlsClient {
  public:
    // `caFile`: certificates trusted by every option set in addition to OpenSSL's default
    // paths (which honour SSL_CERT_FILE and SSL_CERT_DIR): a PEM file, or empty for none.
    explicit TlsClient(std::string caFile = {});
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // A different CA file is loaded by the next connection, with new trust stores; the
    // kept sessions are dropped with the old ones. The same file again changes nothing.
    void SetCaFile(std::string caFile);
    // Drops every kept session: the next connection to any place makes a full handshake.
    void ForgetSessions();

    struct Stats {
        // Client contexts made or tried; each one loads a trust store.
        std::size_t trustStoreLoads = 0;
        std::size_t handshakes = 0;    // successful handshakes
        std::size_t resumed = 0;       // of those, the ones that resumed a kept session
        std::size_t sessionsKept = 0;  // host, port and option sets with a session now
    };
    Stats GetStats() const;

    struct ContextEntry;
    using Context = std::shared_ptr<const ContextEntry>;

    // The client context for `options`, made and loaded on first use (and after a change
    // of the CA file). Null when it cannot be made: `error` (may be null) says why, and
    // OpenSSL's error queue has the details.
    Context GetContext(const TlsOptions& options = {}, TlsSetupError* error = nullptr);

    struct Result {
        IoStatus status = IoStatus::Failed;  // Done, Failed, TimedOut or Aborted
        std::unique_ptr<TlsConnection> connection;
        // Failed or TimedOut:
        TlsProblem problem = TlsProblem::None;
        std::string detail;  // OpenSSL's words for it (verification error or reason)
        std::optional<PeerCertificate> peer;  // refused by verification or the pin
        std::string pinned;                   // PinMismatch: the pinned fingerprint
        // Done: the protocol negotiated ("TLSv1.2", "TLSv1.3"), and whether a client
        // certificate was offered to the server.
        std::string protocol;
        bool clientCertGiven = false;
    };

    // Runs the handshake on the connected socket, offering the session kept for `host`,
    // `port` and the context's options, and verifying the certificate against
    // `destination` when `numeric` (the host was typed as an address), otherwise against
    // the host name, also sent as SNI; or against the pinned fingerprint alone. Success
    // reports the cipher line and the certificate print (Output) and keeps the new
    // session; failure reports OpenSSL's error queue and any verification failure (Error),
    // says why in the result and drops the kept session. An abort reports nothing.
    Result Connect(const Context& context, UniqueFd socket, const std::string& host,
                   std::uint16_t port, const sockaddr_in& destination, bool numeric,
                   Clock::time_point deadline, const WakeEvent* abort, const Reporter& reporter);

    // Keeps `session` for the connection whose session key is `key` (the TLS layer calls
    // this when a session is ready; a TLS 1.3 server sends it after the handshake).
    void KeepSession(const Context& context, const std::string& key, SSL_SESSION* session);

  private:
    static std::string SessionKey(const Context& context, const std::string& host,
                                  std::uint16_t port);
    void DropSession(const std::string& key);

    mutable std::mutex m_lock;
    std::string m_caFile;
    std::map<std::string, Context> m_contexts;  // by the option set's key
    std::map<std::string, SslSessionPtr> m_sessions;
    Stats m_stats;
};

}  // namespace morvane
