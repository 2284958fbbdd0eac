/*
 * Makes and caches one OpenSSL client context per option set, keyed by ContextKey, and runs each
 * connection's handshake against it. Every connection gets a ConnectionState attached to its SSL
 * object: the certificate callback records the server's leaf certificate and checks the pin, and
 * the message callback notes a CertificateRequest. Diagnose and ReportHandshakeFailure read that
 * state after a failed handshake. Sessions reach the map through NewSession, but only after
 * Connect sets handshakeDone, so Connect itself stores a fresh TLS 1.2 session. m_lock guards the
 * context map, the session map and the stats.
 */
#include "api/tls_client.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <ctime>

namespace morvane {

// One option set's client context and what its callbacks need.
struct TlsClient::ContextEntry {
    SslCtxPtr ctx;
    // KeepSession compares the map's entry under this key with the connection's context, so a
    // session made under a replaced context is not kept.
    std::string key;     // the option set, as the maps know it
    // Same "AB:CD:..." form that Fingerprint produces, so the pin check is a plain string
    // comparison.
    std::string pinned;  // the pinned fingerprint, normalized; empty for none
};

namespace {

// The most option sets, and host and port pairs per set, kept at once.
constexpr std::size_t kMaxContexts = 16;
constexpr std::size_t kMaxKeptSessions = 64;

// Callback for ERR_print_errors_cb: it appends each printed line, and returning 1 lets the
// printing go on to the next error.
int CollectErrorLine(const char* text, std::size_t length, void* user) {
    static_cast<std::string*>(user)->append(text, length);
    return 1;
}

// What a connection's callbacks share while it lives: attached to the SSL object and
// freed with it.
struct ConnectionState {
    // The client that NewSession hands sessions to.
    TlsClient* client = nullptr;
    TlsClient::Context context;
    // host:port, a newline, then the context key (SessionKey); the map key under which this
    // connection's session is kept.
    std::string sessionKey;
    bool certificateRequested = false;  // the server sent a CertificateRequest
    X509Ptr leaf;                       // the certificate the server presented
    // Set by VerifyCertificate when the leaf's fingerprint differs from the pin; both reporting
    // paths check it before the verify result.
    bool pinMismatch = false;
    bool handshakeDone = false;  // later sessions (TLS 1.3 tickets) are kept as they come
};

// Free callback of the ex-data index: OpenSSL calls it when the SSL object is freed, so the state
// lives exactly as long as the connection.
void FreeConnectionState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<ConnectionState*>(ptr);
}

// Registered once, in a function-local static whose initialisation is thread-safe, and shared by
// every connection.
int StateIndex() {
    static const int index = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr,
                                                     nullptr, FreeConnectionState);
    return index;
}

ConnectionState* StateOf(const SSL* ssl) {
    return static_cast<ConnectionState*>(SSL_get_ex_data(ssl, StateIndex()));
}

// Upper-case hex pairs joined by ':'; for example the bytes 0xAB 0x0C become "AB:0C".
std::string HexPairs(const unsigned char* bytes, std::size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0)
            text += ':';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

// SHA-256 over the certificate's DER. Returns an empty string on failure, which never equals a
// normalized pin (95 characters).
std::string Fingerprint(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) != 1)
        return {};
    return HexPairs(digest, length);
}

// The chain and name checks, or, with a pinned certificate, that exact certificate.
int VerifyCertificate(X509_STORE_CTX* store, void*) {
    // The SSL object being verified, found through the store's ex data.
    const auto* ssl = static_cast<const SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    ConnectionState* state = ssl != nullptr ? StateOf(ssl) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    // up_ref first, so state->leaf owns its own reference; Diagnose can then describe the
    // certificate after verification has ended.
    if (state != nullptr && leaf != nullptr && X509_up_ref(leaf) == 1)
        state->leaf.reset(leaf);
    const std::string pinned =
        state != nullptr && state->context ? state->context->pinned : std::string();
    // No pin: the usual chain and name check, against the host or IP that MakeConnection set on
    // the verify parameters.
    if (pinned.empty())
        return X509_verify_cert(store);
    if (leaf != nullptr && Fingerprint(leaf) == pinned) {
        // A match skips the chain check entirely; clearing the error makes SSL_get_verify_result
        // report X509_V_OK.
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    // state is non-null here, because a non-empty pin can only come from it.
    state->pinMismatch = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// Looks only at handshake messages the server sends; their first byte is the message type. A
// recorded CertificateRequest lets Diagnose blame the client certificate when the server just
// closes.
void WatchHandshake(int writing, int, int contentType, const void* buf, std::size_t length,
                    SSL* ssl, void*) {
    if (writing != 0 || contentType != SSL3_RT_HANDSHAKE || length == 0)
        return;
    if (static_cast<const unsigned char*>(buf)[0] == SSL3_MT_CERTIFICATE_REQUEST) {
        if (ConnectionState* state = StateOf(ssl))
            state->certificateRequested = true;
    }
}

// Opening the file first means an unreadable key always ends as ClientKey, whatever the error
// queue holds.
bool ReadableFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    std::fclose(file);
    return true;
}

SslCtxPtr MakeClientContext(const std::string& baseCaFile, const TlsOptions& options,
                            TlsSetupError& error) {
    TlsSetupProblem& problem = error.problem;
    // Every early return without a named cause reports Other; success resets `error` at the end.
    problem = TlsSetupProblem::Other;
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx)
        return {};
    // TLS 1.2 is always the lowest version; the highest comes from the options.
    const int highest = options.maxVersion == TlsVersion::V1_3 ? TLS1_3_VERSION : TLS1_2_VERSION;
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), highest) != 1) {
        return {};
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // The callback replaces OpenSSL's whole chain verification for this context (see
    // VerifyCertificate).
    SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyCertificate, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
        return {};
    // The base CA file is loaded first, then the option set's own; the first file that fails is
    // named in the error.
    for (const std::string* file : {&baseCaFile, &options.caFile}) {
        if (!file->empty() &&
            SSL_CTX_load_verify_locations(ctx.get(), file->c_str(), nullptr) != 1) {
            problem = TlsSetupProblem::CaFile;
            error.file = *file;
            return {};
        }
    }
    if (!options.clientCert.empty() || !options.clientKey.empty()) {
        // A key without a certificate is reported as ClientCert with an empty file name.
        if (options.clientCert.empty() ||
            SSL_CTX_use_certificate_chain_file(ctx.get(), options.clientCert.c_str()) != 1) {
            problem = TlsSetupProblem::ClientCert;
            error.file = options.clientCert;
            return {};
        }
        // An empty clientKey means the key is read from the certificate's file.
        const std::string& keyFile =
            options.clientKey.empty() ? options.clientCert : options.clientKey;
        // Set before the attempt, so ClientKey and KeyMismatch both name the key file.
        error.file = keyFile;
        if (!ReadableFile(keyFile) ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            // A key that does not match the certificate is refused by the call itself.
            const unsigned long last = ERR_peek_last_error();
            problem = ERR_GET_REASON(last) == X509_R_KEY_VALUES_MISMATCH
                          ? TlsSetupProblem::KeyMismatch
                          : TlsSetupProblem::ClientKey;
            return {};
        }
        // A second check: the key and the certificate must belong together.
        if (SSL_CTX_check_private_key(ctx.get()) != 1) {
            problem = TlsSetupProblem::KeyMismatch;
            return {};
        }
    }
    // A server that closes without close_notify ends the reply like a plain close; the
    // reply's own framing tells whether it is whole. No renegotiation: the certificate
    // is checked once, by the handshake.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // Sessions are kept by the TlsClient, as they come (TLS 1.3 sends its tickets after
    // the handshake).
    SSL_CTX_set_session_cache_mode(ctx.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // Success: problem None and no file.
    error = {};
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
        // A typed address is turned back into text for the IP-address check; SNI is sent only for
        // host names.
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &destination.sin_addr, text, sizeof text) == nullptr ||
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), text) != 1) {
            return {};
        }
    } else {
        // Wildcards must fill a whole label: a name like "w*.example.com" does not match.
        SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (!SetServerName(ssl.get(), host.c_str()) ||
            SSL_set1_host(ssl.get(), host.c_str()) != 1) {
            return {};
        }
    }
    return ssl;
}

// SSL_connect is retried until it completes, with AwaitTls waiting for the socket between tries.
// The error queue and errno are cleared each round, so whatever AwaitTls reads of them comes from
// this try alone.
IoStatus Handshake(SSL* ssl, int fd, Clock::time_point deadline, const WakeEvent* abort) {
    while (true) {
        ERR_clear_error();
        errno = 0;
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
    // The get1 call returns its own reference, which X509Ptr frees.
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

// Why the handshake failed, from the verification result, the pin, the error queue (still
// full: it goes to the console afterwards) and what the server asked for.
void Diagnose(SSL* ssl, IoStatus status, bool clientCertGiven, TlsClient::Result& result) {
    // Causes are checked in this order: timeout, pin, verify result, the SSL library's reason, a
    // CertificateRequest, and finally a plain close.
    if (status == IoStatus::TimedOut) {
        result.problem = TlsProblem::Timeout;
        return;
    }
    const ConnectionState* state = ssl != nullptr ? StateOf(ssl) : nullptr;
    // The peer is described only when verification or the pin refused it.
    if (state != nullptr && state->leaf &&
        (state->pinMismatch || SSL_get_verify_result(ssl) != X509_V_OK)) {
        result.peer = DescribeCertificate(state->leaf.get());
    }
    if (state != nullptr && state->pinMismatch) {
        result.problem = TlsProblem::PinMismatch;
        result.pinned = state->context->pinned;
        return;
    }
    if (ssl != nullptr) {
        const long verify = SSL_get_verify_result(ssl);
        // The verify result counts only if a leaf was captured, which means verification actually
        // ran.
        if (verify != X509_V_OK && state != nullptr && state->leaf) {
            result.detail = Text(X509_verify_cert_error_string(verify));
            switch (verify) {
                case X509_V_ERR_CERT_HAS_EXPIRED:
                    result.problem = TlsProblem::Expired;
                    return;
                case X509_V_ERR_CERT_NOT_YET_VALID:
                    result.problem = TlsProblem::NotYetValid;
                    return;
                case X509_V_ERR_HOSTNAME_MISMATCH:
                case X509_V_ERR_IP_ADDRESS_MISMATCH:
                    result.problem = TlsProblem::WrongName;
                    return;
                default:
                    result.problem = TlsProblem::Untrusted;
                    return;
            }
        }
    }
    // Peeks at the oldest error without removing it, so ReportHandshakeFailure can still print the
    // queue.
    const unsigned long error = ERR_peek_error();
    // Reasons from other libraries become 0 and fall through to the later checks.
    const int reason = ERR_GET_LIB(error) == ERR_LIB_SSL ? ERR_GET_REASON(error) : 0;
    if (error != 0)
        result.detail = Text(ERR_reason_error_string(error));
    switch (reason) {
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_RECORD_LENGTH_MISMATCH:
        case SSL_R_UNEXPECTED_MESSAGE:
            result.problem = TlsProblem::NotTls;
            return;
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
            result.problem = TlsProblem::NoCommonVersion;
            return;
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
            result.problem =
                clientCertGiven ? TlsProblem::ClientCertRefused : TlsProblem::ClientCertWanted;
            return;
        default:
            break;
    }
    // The server asked for a certificate and then failed without a telling alert; that is taken as
    // a client certificate problem.
    if (state != nullptr && state->certificateRequested) {
        result.problem =
            clientCertGiven ? TlsProblem::ClientCertRefused : TlsProblem::ClientCertWanted;
        return;
    }
    // An empty queue or EOF during the handshake means the server hung up.
    if (error == 0 || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        result.problem = TlsProblem::Closed;
        return;
    }
    result.problem = TlsProblem::Other;
}

// The queue is printed first, which empties it. A pin mismatch returns early, because the verify
// result would only give the generic rejection text.
void ReportHandshakeFailure(SSL* ssl, IoStatus status, const Reporter& reporter) {
    ReportOpensslErrors(reporter, DiagnosticStream::Error);
    if (status == IoStatus::TimedOut)
        reporter.Diagnostic("The TLS handshake timed out.\n", DiagnosticStream::Error);
    if (ssl != nullptr) {
        const ConnectionState* state = StateOf(ssl);
        if (state != nullptr && state->pinMismatch) {
            reporter.Diagnostic("Certificate verification failed: not the pinned certificate\n",
                                DiagnosticStream::Error);
            return;
        }
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            reporter.Diagnostic("Certificate verification failed: " +
                                    Text(X509_verify_cert_error_string(verify)) + "\n",
                                DiagnosticStream::Error);
        }
    }
}

std::string NameText(const X509_NAME* name) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || name == nullptr)
        return {};
    // RFC 2253 form with ESC_MSB cleared, so UTF-8 bytes (such as Chinese names) are printed as
    // they are instead of escaped.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string TimeText(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1)
        return {};
    char text[32];
    // "2025-01-31 23:59:59 UTC" is 23 characters, well within the 32 bytes.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// Every part ends with a newline, so ("ab","") and ("a","b") give "ab\n\n" and "a\nb\n" and cannot
// collide; the highest version comes last.
std::string ContextKey(const std::string& baseCaFile, const TlsOptions& options,
                       const std::string& pinned) {
    std::string key;
    for (const std::string* part :
         {&baseCaFile, &options.caFile, &pinned, &options.clientCert, &options.clientKey}) {
        key += *part;
        key += '\n';
    }
    key += options.maxVersion == TlsVersion::V1_3 ? "1.3" : "1.2";
    return key;
}

int NewSession(SSL* ssl, SSL_SESSION* session);

}  // namespace

// Separators are skipped anywhere, even inside a pair, so "A:B" counts as "AB"; letters are
// upper-cased. For example "ab cd ..." gives "AB:CD:...".
std::optional<std::string> NormalizeSha256Fingerprint(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c == ':' || c == ' ' || c == '\t')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // 64 digits make 32 bytes, the size of a SHA-256 digest.
    if (digits.size() != 64)
        return std::nullopt;
    std::string pairs;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        if (i > 0)
            pairs += ':';
        pairs += digits.substr(i, 2);
    }
    return pairs;
}

PeerCertificate DescribeCertificate(X509* cert) {
    PeerCertificate out;
    // A null certificate gives an empty description.
    if (cert == nullptr)
        return out;
    out.subject = NameText(X509_get_subject_name(cert));
    out.issuer = NameText(X509_get_issuer_name(cert));
    out.notBefore = TimeText(X509_get0_notBefore(cert));
    out.notAfter = TimeText(X509_get0_notAfter(cert));
    out.sha256 = Fingerprint(cert);
    // Self-signed as OpenSSL's cached extension flags mark it.
    out.selfSigned = (X509_get_extension_flags(cert) & EXFLAG_SS) != 0;
    using Names = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
    const Names names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)),
        &GENERAL_NAMES_free);
    // Only DNS, IP and email entries are listed; other name types are skipped.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = name->d.dNSName;
            out.subjectAltNames.push_back(
                "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                     static_cast<std::size_t>(ASN1_STRING_length(dns))));
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = {};
            const int length = ASN1_STRING_length(ip);
            // Only 4-byte (IPv4) and 16-byte (IPv6) addresses are shown; other lengths are
            // skipped.
            const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
            if (family != 0 && ::inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text))
                out.subjectAltNames.push_back("IP:" + std::string(text));
        } else if (name->type == GEN_EMAIL) {
            const ASN1_IA5STRING* mail = name->d.rfc822Name;
            out.subjectAltNames.push_back(
                "email:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(mail)),
                                       static_cast<std::size_t>(ASN1_STRING_length(mail))));
        }
    }
    // The PEM text is left empty if writing it fails.
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (bio && PEM_write_bio_X509(bio.get(), cert) == 1) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        if (length > 0)
            out.pem.assign(data, static_cast<std::size_t>(length));
    }
    return out;
}

TlsProblem ClientCertificateRefusal(bool clientCertGiven) {
    // Peeks, leaving the queue as it is for the caller.
    const unsigned long error = ERR_peek_error();
    if (ERR_GET_LIB(error) != ERR_LIB_SSL)
        return TlsProblem::None;
    switch (ERR_GET_REASON(error)) {
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
            return clientCertGiven ? TlsProblem::ClientCertRefused : TlsProblem::ClientCertWanted;
        // These alerts mean a refusal only when a certificate was offered; without one they are
        // left to other checks (None).
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
        case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
            return clientCertGiven ? TlsProblem::ClientCertRefused : TlsProblem::None;
        default:
            return TlsProblem::None;
    }
}

void ReportOpensslErrors(const Reporter& reporter, DiagnosticStream stream) {
    std::string text;
    // Printing empties the queue. Each line goes out with its newline, and a last line without one
    // goes out as it is.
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

// Callers that still hold old contexts keep them working, but KeepSession stores no more sessions
// for them, because the map's entries are new.
void TlsClient::SetCaFile(std::string caFile) {
    const std::lock_guard lock(m_lock);
    if (caFile == m_caFile)
        return;
    m_caFile = std::move(caFile);
    m_contexts.clear();
    m_sessions.clear();
}

void TlsClient::ForgetSessions() {
    const std::lock_guard lock(m_lock);
    m_sessions.clear();
}

TlsClient::Stats TlsClient::GetStats() const {
    const std::lock_guard lock(m_lock);
    // sessionsKept is counted at the time of the call, not tracked.
    Stats stats = m_stats;
    stats.sessionsKept = m_sessions.size();
    return stats;
}

TlsClient::Context TlsClient::GetContext(const TlsOptions& options, TlsSetupError* problem) {
    TlsSetupError why;
    Context made;
    std::string pinned;
    // The pin is normalized before anything else: a bad one fails with BadFingerprint and no
    // OpenSSL work is done.
    if (!options.pinSha256.empty()) {
        const auto normalized = NormalizeSha256Fingerprint(options.pinSha256);
        if (!normalized) {
            if (problem != nullptr)
                *problem = {TlsSetupProblem::BadFingerprint, {}};
            return {};
        }
        pinned = *normalized;
    }
    {
        const std::lock_guard lock(m_lock);
        const std::string key = ContextKey(m_caFile, options, pinned);
        if (const auto found = m_contexts.find(key); found != m_contexts.end())
            return found->second;
        // Clears the queue so it holds only this attempt's errors; MakeClientContext reads
        // ERR_peek_last_error.
        ERR_clear_error();
        // Failed attempts are counted too.
        ++m_stats.trustStoreLoads;
        SslCtxPtr ctx = MakeClientContext(m_caFile, options, why);
        if (ctx) {
            // Each new context sends its sessions through NewSession.
            SSL_CTX_sess_set_new_cb(ctx.get(), NewSession);
            auto entry = std::make_shared<ContextEntry>();
            entry->ctx = std::move(ctx);
            entry->key = key;
            entry->pinned = pinned;
            // When full, the first entry in key order is erased, not the least recently used.
            if (m_contexts.size() >= kMaxContexts)
                m_contexts.erase(m_contexts.begin());
            m_contexts[key] = entry;
            made = std::move(entry);
        }
    }
    if (problem != nullptr)
        *problem = why;
    return made;
}

std::string TlsClient::SessionKey(const Context& context, const std::string& host,
                                  std::uint16_t port) {
    // For example "pbx.local:443\n" plus the context key, so the same place under different
    // options keeps separate sessions.
    return host + ':' + std::to_string(port) + '\n' + context->key;
}

void TlsClient::KeepSession(const Context& context, const std::string& key,
                            SSL_SESSION* newSession) {
    // Takes a reference of its own, because NewSession returns 0 and so does not keep the session
    // OpenSSL passed in.
    if (newSession == nullptr || SSL_SESSION_up_ref(newSession) != 1)
        return;
    SslSessionPtr session(newSession);
    const std::lock_guard lock(m_lock);
    // A session made under a trust store that has since been replaced is not kept.
    const auto current = m_contexts.find(context->key);
    // Sessions that cannot be resumed, or that come from a context no longer in the map, are
    // dropped.
    if (!session || SSL_SESSION_is_resumable(session.get()) != 1 || current == m_contexts.end() ||
        current->second != context) {
        return;
    }
    // A new key evicts the first entry in key order; replacing an existing key evicts nothing.
    if (m_sessions.size() >= kMaxKeptSessions && m_sessions.find(key) == m_sessions.end())
        m_sessions.erase(m_sessions.begin());
    m_sessions[key] = std::move(session);
}

void TlsClient::DropSession(const std::string& key) {
    const std::lock_guard lock(m_lock);
    m_sessions.erase(key);
}

namespace {

// A session is ready to keep: at the end of a TLS 1.2 handshake, or when a TLS 1.3
// ticket arrives after it.
int NewSession(SSL* ssl, SSL_SESSION* session) {
    ConnectionState* state = StateOf(ssl);
    // Before Connect sets handshakeDone, sessions are ignored here; that includes the TLS 1.2
    // session made during the handshake.
    if (state != nullptr && state->client != nullptr && state->handshakeDone)
        state->client->KeepSession(state->context, state->sessionKey, session);
    return 0;  // the session is not taken: KeepSession holds its own reference
}

}  // namespace

TlsClient::Result TlsClient::Connect(const Context& context, UniqueFd socket,
                                     const std::string& host, std::uint16_t port,
                                     const sockaddr_in& destination, bool numeric,
                                     Clock::time_point deadline, const WakeEvent* abort,
                                     const Reporter& reporter) {
    const std::string key = SessionKey(context, host, port);
    ERR_clear_error();
    SslPtr ssl = MakeConnection(context->ctx.get(), socket.Get(), host, destination, numeric);
    IoStatus status = IoStatus::Failed;
    if (ssl) {
        auto state = std::make_unique<ConnectionState>();
        state->client = this;
        state->context = context;
        state->sessionKey = key;
        // If attaching fails, the unique_ptr frees the state at the end of this scope, and the
        // callbacks then find no state.
        if (SSL_set_ex_data(ssl.get(), StateIndex(), state.get()) == 1)
            state.release();  // freed with the connection object
        SSL_set_msg_callback(ssl.get(), WatchHandshake);
        {
            const std::lock_guard lock(m_lock);
            if (const auto kept = m_sessions.find(key); kept != m_sessions.end())
                SSL_set_session(ssl.get(), kept->second.get());
        }
        status = Handshake(ssl.get(), socket.Get(), deadline, abort);
    }
    // An abort clears the queue and reports nothing.
    if (status == IoStatus::Aborted) {
        ERR_clear_error();
        Result result;
        result.status = IoStatus::Aborted;
        return result;
    }
    if (status != IoStatus::Done) {
        // After a failed handshake the next connection to this place makes a full handshake.
        DropSession(key);
        Result result;
        result.status = status;
        // A client certificate counts as given when the context holds one.
        const bool clientCert = SSL_CTX_get0_certificate(context->ctx.get()) != nullptr;
        Diagnose(ssl.get(), status, clientCert, result);
        ReportHandshakeFailure(ssl.get(), status, reporter);
        return result;
    }
    // CertificateRequest only matters for diagnosing a failed handshake, so the watcher is
    // removed.
    SSL_set_msg_callback(ssl.get(), nullptr);
    if (ConnectionState* state = StateOf(ssl.get()))
        state->handshakeDone = true;
    {
        const std::lock_guard lock(m_lock);
        ++m_stats.handshakes;
        if (SSL_session_reused(ssl.get()) == 1)
            ++m_stats.resumed;
    }
    // A fresh TLS 1.2 session is stored here, because NewSession ignored it during the handshake;
    // a resumed one is already kept.
    if (SSL_version(ssl.get()) != TLS1_3_VERSION && SSL_session_reused(ssl.get()) != 1) {
        const SslSessionPtr session(SSL_get1_session(ssl.get()));
        KeepSession(context, key, session.get());
    }
    ReportConnected(ssl.get(), reporter);
    Result result;
    result.status = IoStatus::Done;
    result.protocol = Text(SSL_get_version(ssl.get()));
    result.clientCertGiven = SSL_CTX_get0_certificate(context->ctx.get()) != nullptr;
    // The connection takes over both the socket and the SSL object, along with the state attached
    // to it.
    result.connection = std::make_unique<TlsConnection>(std::move(socket), std::move(ssl));
    return result;
}

}  // namespace morvane
