#include "api/tls_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace morvane {
namespace {

// The most host and port pairs whose sessions are kept at once.
constexpr std::size_t kMaxKeptSessions = 64;

int CollectErrorLine(const char* text, std::size_t length, void* user) {
    static_cast<std::string*>(user)->append(text, length);
    return 1;
}

TlsClient::Context MakeClientContext(const std::string& caFile) {
    TlsClient::Context ctx(SSL_CTX_new(TLS_client_method()), SslCtxFree{});
    if (!ctx)
        return {};
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        return {};
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
        return {};
    if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
        return {};
    }
    // A server that closes without close_notify ends the reply like a plain close; the
    // reply's own framing tells whether it is whole.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    return ctx;
}

// SNI. OpenSSL's macro casts in the old style.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
bool SetServerName(SSL* ssl, const char* name) {
    return SSL_set_tlsext_host_name(ssl, name) == 1;
}
#pragma GCC diagnostic pop

// A connection object on `fd` that checks the certificate against the destination: the
// IP address when one was typed, otherwise the host name (also sent as SNI).
SslPtr MakeConnection(SSL_CTX* ctx, int fd, const std::string& host, const sockaddr_in& destination,
                      bool numeric) {
    SslPtr ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1)
        return {};
    if (numeric) {
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &destination.sin_addr, text, sizeof text) == nullptr ||
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), text) != 1) {
            return {};
        }
    } else {
        SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (!SetServerName(ssl.get(), host.c_str()) ||
            SSL_set1_host(ssl.get(), host.c_str()) != 1) {
            return {};
        }
    }
    return ssl;
}

IoStatus Handshake(SSL* ssl, int fd, Clock::time_point deadline, const WakeEvent* abort) {
    while (true) {
        ERR_clear_error();
        const int rc = SSL_connect(ssl);
        if (rc == 1)
            return IoStatus::Done;
        if (const IoStatus waited = AwaitTls(ssl, fd, rc, deadline, abort);
            waited != IoStatus::Done) {
            return waited;
        }
    }
}

// The texts the TLS layer gives may be missing; printf would print "(null)".
std::string Text(const char* text) {
    return text != nullptr ? text : "(null)";
}

// The cipher line and the server certificate's subject and issuer.
void ReportConnected(SSL* ssl, const Reporter& reporter) {
    reporter.Diagnostic("Connected with " + Text(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl))) +
                            " encryption\n",
                        DiagnosticStream::Output);
    const X509Ptr cert(SSL_get1_peer_certificate(ssl));
    if (!cert) {
        reporter.Diagnostic("无证书信息！\n", DiagnosticStream::Output);
        return;
    }
    reporter.Diagnostic("数字证书信息:\n", DiagnosticStream::Output);
    const OpensslString subject(X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0));
    reporter.Diagnostic("证书: " + std::string(subject ? subject.get() : "") + "\n",
                        DiagnosticStream::Output);
    const OpensslString issuer(X509_NAME_oneline(X509_get_issuer_name(cert.get()), nullptr, 0));
    reporter.Diagnostic("颁发者: " + std::string(issuer ? issuer.get() : "") + "\n",
                        DiagnosticStream::Output);
}

void ReportHandshakeFailure(SSL* ssl, IoStatus status, const Reporter& reporter) {
    ReportOpensslErrors(reporter, DiagnosticStream::Error);
    if (status == IoStatus::TimedOut)
        reporter.Diagnostic("The TLS handshake timed out.\n", DiagnosticStream::Error);
    if (ssl != nullptr) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            reporter.Diagnostic("Certificate verification failed: " +
                                    Text(X509_verify_cert_error_string(verify)) + "\n",
                                DiagnosticStream::Error);
        }
    }
}

}  // namespace

void ReportOpensslErrors(const Reporter& reporter, DiagnosticStream stream) {
    std::string text;
    ERR_print_errors_cb(CollectErrorLine, &text);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        reporter.Diagnostic(text.substr(start, end - start), stream);
        start = end;
    }
}

TlsClient::TlsClient(std::string caFile) : m_caFile(std::move(caFile)) {}

TlsClient::~TlsClient() = default;

void TlsClient::SetCaFile(std::string caFile) {
    const std::lock_guard lock(m_lock);
    if (caFile == m_caFile)
        return;
    m_caFile = std::move(caFile);
    m_context.reset();
    m_sessions.clear();
}

void TlsClient::ForgetSessions() {
    const std::lock_guard lock(m_lock);
    m_sessions.clear();
}

TlsClient::Stats TlsClient::GetStats() const {
    const std::lock_guard lock(m_lock);
    Stats stats = m_stats;
    stats.sessionsKept = m_sessions.size();
    return stats;
}

TlsClient::Context TlsClient::GetContext() {
    const std::lock_guard lock(m_lock);
    if (!m_context) {
        ERR_clear_error();
        m_context = MakeClientContext(m_caFile);
        ++m_stats.trustStoreLoads;
    }
    return m_context;
}

std::string TlsClient::SessionKey(const std::string& host, std::uint16_t port) {
    return host + ':' + std::to_string(port);
}

void TlsClient::KeepSession(const Context& context, const std::string& key, SSL* ssl) {
    SslSessionPtr session(SSL_get1_session(ssl));
    const std::lock_guard lock(m_lock);
    // A session made under a trust store that has since been replaced is not kept.
    if (!session || SSL_SESSION_is_resumable(session.get()) != 1 || context != m_context) {
        m_sessions.erase(key);
        return;
    }
    if (m_sessions.size() >= kMaxKeptSessions && m_sessions.find(key) == m_sessions.end())
        m_sessions.erase(m_sessions.begin());
    m_sessions[key] = std::move(session);
}

void TlsClient::DropSession(const std::string& key) {
    const std::lock_guard lock(m_lock);
    m_sessions.erase(key);
}

TlsClient::Result TlsClient::Connect(const Context& context, UniqueFd socket,
                                     const std::string& host, std::uint16_t port,
                                     const sockaddr_in& destination, bool numeric,
                                     Clock::time_point deadline, const WakeEvent* abort,
                                     const Reporter& reporter) {
    const std::string key = SessionKey(host, port);
    ERR_clear_error();
    SslPtr ssl = MakeConnection(context.get(), socket.Get(), host, destination, numeric);
    IoStatus status = IoStatus::Failed;
    if (ssl) {
        {
            const std::lock_guard lock(m_lock);
            if (const auto kept = m_sessions.find(key); kept != m_sessions.end())
                SSL_set_session(ssl.get(), kept->second.get());
        }
        status = Handshake(ssl.get(), socket.Get(), deadline, abort);
    }
    if (status == IoStatus::Aborted) {
        ERR_clear_error();
        return {IoStatus::Aborted, nullptr};
    }
    if (status != IoStatus::Done) {
        DropSession(key);
        ReportHandshakeFailure(ssl.get(), status, reporter);
        return {status, nullptr};
    }
    {
        const std::lock_guard lock(m_lock);
        ++m_stats.handshakes;
        if (SSL_session_reused(ssl.get()) == 1)
            ++m_stats.resumed;
    }
    KeepSession(context, key, ssl.get());
    ReportConnected(ssl.get(), reporter);
    return {IoStatus::Done, std::make_unique<TlsConnection>(std::move(socket), std::move(ssl))};
}

}  // namespace morvane
