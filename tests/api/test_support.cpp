/*
 * Fixtures for the API tests: an in-memory certificate authority that issues server certificates
 * and TLS server contexts, and a loopback TCP server that serves scripted replies on its own
 * thread while recording what each client sent. Alongside them are a Recorder that collects an
 * exchange's reported callbacks and helpers for temporary directories, HTTP replies and exchange
 * input. LoopbackServer serves accepted sockets one at a time through a Channel, which runs TLS
 * over memory BIOs so the raw bytes are kept beside the decrypted request. Finished records go
 * into a mutex-guarded list that Seen waits on, and every blocking wait also watches a stop event
 * that the destructor signals.
 */
#include "tests/api/test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <string_view>

namespace morvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// Prints OpenSSL's error queue to standard error before throwing, so the reason from the failing
// library call appears beside the exception text.
[[noreturn]] void Fail(const char* what) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(what);
}

// Generates a fresh P-256 EC key. EVP_PKEY_Q_keygen returns null on failure, which becomes an
// exception here.
PkeyPtr NewKey() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key)
        Fail("key generation");
    return key;
}

// Builds the extension from OpenSSL's config-string syntax, for example "critical,CA:TRUE", with
// issuer and subject set in the context. X509_add_ext stores a copy, so the local extension is
// freed afterwards.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        Fail("certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Makes an unsigned certificate: version value 2 means X.509 v3, valid from an hour ago to a day
// ahead, holding the key and a subject made of only the common name. The caller still sets the
// issuer, the extensions and the signature.
CertPtr NewCert(const std::string& commonName, EVP_PKEY* key, long serial) {
    CertPtr cert(X509_new());
    if (!cert)
        Fail("X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    return cert;
}

// A request is complete once the header block, ended by CRLF CRLF, is in along with as many body
// bytes as Content-Length gives; with no such header the body length is 0. For example, if the
// headers end at offset 80 and Content-Length is 2, completion needs 80 + 4 + 2 = 86 bytes.
bool RequestComplete(std::string_view request) {
    const auto end = request.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return false;
    std::size_t length = 0;
    const auto at = request.substr(0, end).find("Content-Length:");
    if (at != std::string_view::npos) {
        // The header is matched only in this exact spelling. Only the 12 characters after the
        // colon are parsed, and strtoul skips a leading space.
        length = std::strtoul(std::string(request.substr(at + 15, 12)).c_str(), nullptr, 10);
    }
    return request.size() >= end + 4 + length;
}

// One accepted connection, plain or TLS over memory BIOs so that the raw bytes stay
// visible. Every wait ends at the stop event or at the connection's deadline.
class Channel {
  public:
    // The deadline is fixed ten seconds from construction and bounds every wait on this
    // connection. With a TLS context, the SSL object takes the server role and reads from m_in and
    // writes to m_out.
    Channel(int fd, SSL_CTX* tls, const WakeEvent& stop, ConnectionSeen& seen)
        : m_fd(fd), m_stop(stop), m_seen(seen), m_deadline(Clock::now() + 10s) {
        if (tls == nullptr)
            return;
        m_ssl = SSL_new(tls);
        if (m_ssl == nullptr)
            Fail("SSL_new");
        m_in = BIO_new(BIO_s_mem());
        m_out = BIO_new(BIO_s_mem());
        SSL_set_bio(m_ssl, m_in, m_out);  // the connection owns both now
        SSL_set_accept_state(m_ssl);
    }
    // SSL_free releases the SSL object with both BIOs. The socket descriptor belongs to the
    // caller.
    ~Channel() { SSL_free(m_ssl); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Steps SSL_accept until it finishes. After each step it records the SNI name and sends any
    // handshake bytes OpenSSL produced; without that flush the client would never see the server's
    // messages. It reads more only when OpenSSL wants input, and any other error, a close or a
    // timeout gives false.
    bool Handshake() {
        while (true) {
            const int rc = SSL_accept(m_ssl);
            RecordServerName();
            Flush();
            if (rc == 1) {
                // Whether the client resumed an earlier session is known only once the handshake
                // has finished.
                m_seen.resumed = SSL_session_reused(m_ssl) == 1;
                return true;
            }
            if (SSL_get_error(m_ssl, rc) != SSL_ERROR_WANT_READ || !Fill())
                return false;
        }
    }

    // Reads until a whole request is in (or, with `wholeRequest` false, until any bytes
    // are); false when the connection ends first.
    bool ReadRequest(bool wholeRequest) {
        // With wholeRequest it reads until RequestComplete holds; otherwise any received bytes are
        // enough.
        while (wholeRequest ? !RequestComplete(m_seen.request) : m_seen.request.empty()) {
            if (!ReadMore())
                return false;
        }
        return true;
    }

    // Keeps reading application data until the peer closes, an error occurs, or the deadline or
    // stop arrives. This holds a connection open after its reply.
    void DrainUntilClose() {
        while (ReadMore()) {
        }
    }
    // Reads raw socket bytes without TLS until close. After a failed handshake, whatever the
    // client sends still ends up in raw.
    void DrainRawUntilClose() {
        while (Fill()) {
        }
    }

    // Plain data goes straight to the socket. Under TLS the data is encrypted into m_out and Flush
    // sends it; an empty part writes nothing but still flushes.
    void Write(std::string_view data) {
        if (m_ssl == nullptr) {
            SendAll(data);
            return;
        }
        std::size_t written = 0;
        if (!data.empty())
            SSL_write_ex(m_ssl, data.data(), data.size(), &written);
        Flush();
    }

    // Sends a TLS close_notify. A plain connection needs nothing here and ends when the caller
    // closes the descriptor.
    void Shutdown() {
        if (m_ssl == nullptr)
            return;
        SSL_shutdown(m_ssl);
        Flush();
    }

  private:
    void RecordServerName() {
        if (const char* name = SSL_get_servername(m_ssl, TLSEXT_NAMETYPE_host_name)) {
            m_seen.serverName = name;
        }
    }

    // Polls the socket for `events` together with the stop event, restarting after EINTR with
    // whatever time is left. It returns false on deadline, poll error or stop, and true once the
    // socket is ready.
    bool Wait(short events) {
        while (true) {
            const auto now = Clock::now();
            if (now >= m_deadline)
                return false;
            // The remaining time is rounded up. For example, 0.4 ms left becomes 1 ms rather than
            // 0, which would poll without waiting.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - now);
            pollfd fds[2] = {{m_fd, events, 0}, {m_stop.Fd(), POLLIN, 0}};
            const int rc = ::poll(fds, 2, static_cast<int>(left.count()));
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0 || (fds[1].revents & POLLIN) != 0)
                return false;
            if (rc > 0)
                return true;
        }
    }

    // Takes what the socket has: into `raw`, and into the TLS input or the request.
    bool Fill() {
        char buffer[16384];
        while (true) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                m_seen.raw.append(buffer, static_cast<std::size_t>(n));
                if (m_ssl != nullptr) {
                    BIO_write(m_in, buffer, static_cast<int>(n));
                } else {
                    m_seen.request.append(buffer, static_cast<std::size_t>(n));
                }
                return true;
            }
            if (n == 0)
                return false;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            if (!Wait(POLLIN))
                return false;
        }
    }

    // Under TLS, reads decrypted bytes into the request. When OpenSSL wants more input, it first
    // flushes any output OpenSSL has queued, then feeds in more socket data.
    bool ReadMore() {
        if (m_ssl == nullptr)
            return Fill();
        char buffer[16384];
        while (true) {
            std::size_t got = 0;
            if (SSL_read_ex(m_ssl, buffer, sizeof buffer, &got) == 1) {
                m_seen.request.append(buffer, got);
                return true;
            }
            if (SSL_get_error(m_ssl, 0) != SSL_ERROR_WANT_READ)
                return false;
            Flush();
            if (!Fill())
                return false;
        }
    }

    // Moves every byte OpenSSL has written into the output BIO onto the socket.
    void Flush() {
        char buffer[16384];
        while (BIO_ctrl_pending(m_out) > 0) {
            const int n = BIO_read(m_out, buffer, sizeof buffer);
            if (n <= 0)
                return;
            SendAll(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    }

    // Writes until all bytes are sent, waiting for POLLOUT whenever the socket would block.
    // MSG_NOSIGNAL makes a closed peer an error return rather than SIGPIPE. Any other error or a
    // failed wait stops it silently.
    void SendAll(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Wait(POLLOUT))
                continue;
            return;
        }
    }

    int m_fd;
    // References into the server that outlive the channel: the stop event the destructor signals,
    // and the record Run stores once the connection has been served.
    const WakeEvent& m_stop;
    ConnectionSeen& m_seen;
    Clock::time_point m_deadline;
    // Null on a plain connection; each TLS branch tests this pointer.
    SSL* m_ssl = nullptr;
    BIO* m_in = nullptr;
    BIO* m_out = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------

TestPki::TestPki() : m_caKey(NewKey()), m_serverKey(NewKey()) {
    // The CA is self-issued: its issuer name is its own subject, a critical basicConstraints marks
    // it as a CA allowed to sign certificates and CRLs, and it signs itself with SHA-256.
    m_caCert = NewCert("MAD Test CA", m_caKey.get(), 1);
    X509_set_issuer_name(m_caCert.get(), X509_get_subject_name(m_caCert.get()));
    AddExtension(m_caCert.get(), m_caCert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(m_caCert.get(), m_caCert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    if (X509_sign(m_caCert.get(), m_caKey.get(), EVP_sha256()) == 0)
        Fail("signing the CA");
}

// Every issued certificate carries the one server key, so ServerContext's key matches any of them.
// The serial counter is static across all TestPki objects, and each call takes the next number
// from 101.
CertPtr TestPki::Issue(const std::string& commonName, const std::string& altNames,
                       bool selfSigned) const {
    static long serial = 100;
    CertPtr cert = NewCert(commonName, m_serverKey.get(), ++serial);
    // A self-signed certificate names itself as issuer and is signed with the server key.
    // Otherwise the CA is named as issuer and signs it.
    X509* issuer = selfSigned ? cert.get() : m_caCert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
    AddExtension(cert.get(), issuer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    if (!altNames.empty()) {
        AddExtension(cert.get(), issuer, NID_subject_alt_name, altNames.c_str());
    }
    EVP_PKEY* signer = selfSigned ? m_serverKey.get() : m_caKey.get();
    if (X509_sign(cert.get(), signer, EVP_sha256()) == 0)
        Fail("signing a certificate");
    return cert;
}

// Pairs the given certificate with the shared server key; any failure throws through Fail.
CtxPtr TestPki::ServerContext(X509* cert) const {
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), m_serverKey.get()) != 1) {
        Fail("server context");
    }
    // Sessions by ID and by ticket, both kept by this context.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
    static const unsigned char kSessionContext[] = "mad-test-server";
    // The length leaves out the terminating zero of the string literal, so the context is exactly
    // the visible characters.
    SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
    return ctx;
}

// Writes the CA certificate as PEM to test-ca.pem in dir, replacing any earlier file, and returns
// its path. The file is closed before the write result is checked.
std::string TestPki::WriteCaFile(const std::filesystem::path& dir) const {
    const std::string path = (dir / "test-ca.pem").string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        Fail("writing the CA file");
    const int ok = PEM_write_X509(file, m_caCert.get());
    std::fclose(file);
    if (ok != 1)
        Fail("writing the CA file");
    return path;
}

// ---------------------------------------------------------------------------

ConnectionScript Answer(std::vector<std::string> parts, std::chrono::milliseconds pause,
                        bool holdOpen) {
    // The server writes the parts in order and sleeps `pause` between them, not before the first.
    // With holdOpen it then keeps reading until the client closes.
    ConnectionScript script;
    script.reply = std::move(parts);
    script.pause = pause;
    script.holdOpen = holdOpen;
    return script;
}

// reset makes Run set a zero linger, so the socket is aborted with RST rather than FIN after the
// parts.
ConnectionScript AnswerThenReset(std::vector<std::string> parts) {
    ConnectionScript script;
    script.reply = std::move(parts);
    script.reset = true;
    return script;
}

// No reply parts, with holdOpen set. The request is read whole or until any bytes arrive,
// depending on wholeRequest, and the connection then stays open until the client closes, the
// deadline passes or stop is signalled.
ConnectionScript NeverAnswer(bool wholeRequest) {
    ConnectionScript script;
    script.readRequest = wholeRequest;
    script.holdOpen = true;
    return script;
}

LoopbackServer::LoopbackServer(std::vector<ConnectionScript> scripts, SSL_CTX* tls)
    : m_scripts(std::move(scripts)), m_tls(tls) {
    m_listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!m_listener)
        throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener.Get(), 8) != 0 ||
        ::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("listen");
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Run(); });
}

// Signals stop so that any poll in Run or a Channel returns, then joins the thread. If every
// script was served, the thread has already ended.
LoopbackServer::~LoopbackServer() {
    m_stop.Signal();
    m_thread.join();
}

// Serves connections strictly one after another, using script i for the i-th accepted connection,
// and stops after the last script or at stop. Accepted counts a connection as soon as it is
// accepted, while its record is stored only after the connection has been served.
void LoopbackServer::Run() {
    for (std::size_t i = 0; i < m_scripts.size();) {
        pollfd fds[2] = {{m_listener.Get(), POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
        // poll has no timeout here, so the wait ends only on a new connection or the stop event.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if ((fds[1].revents & POLLIN) != 0)
            return;
        UniqueFd connection(
            ::accept4(m_listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        // If accept4 fails, the same script waits for the next connection.
        if (!connection)
            continue;
        // TCP_NODELAY sends each reply part at once, so the client sees the pauses between parts.
        const int one = 1;
        ::setsockopt(connection.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            const std::lock_guard lock(m_lock);
            ++m_accepted;
        }
        m_changed.notify_all();

        const ConnectionScript& script = m_scripts[i];
        ConnectionSeen seen;
        {
            // A script marked plain is served without TLS even when the server has a context.
            SSL_CTX* const tls = script.plain ? nullptr : m_tls;
            Channel channel(connection.Get(), tls, m_stop, seen);
            if (tls != nullptr)
                seen.handshakeOk = channel.Handshake();
            // After a failed handshake, only raw bytes are drained until close, and no reply is
            // written.
            if (tls != nullptr && !seen.handshakeOk) {
                channel.DrainRawUntilClose();
            } else if (channel.ReadRequest(script.readRequest)) {
                for (std::size_t part = 0; part < script.reply.size(); ++part) {
                    if (part > 0 && script.pause.count() > 0)
                        std::this_thread::sleep_for(script.pause);
                    channel.Write(script.reply[part]);
                }
                if (script.holdOpen)
                    channel.DrainUntilClose();
                // SO_LINGER switched on with a zero timeout makes the close at the end of this
                // iteration send RST, and the TLS shutdown is skipped.
                if (script.reset) {
                    const linger abortive{1, 0};
                    ::setsockopt(connection.Get(), SOL_SOCKET, SO_LINGER, &abortive,
                                 sizeof abortive);
                } else {
                    channel.Shutdown();
                }
            }
        }
        {
            const std::lock_guard lock(m_lock);
            m_seen.push_back(std::move(seen));
        }
        m_changed.notify_all();
        ++i;
    }
}

// Waits up to `bound` for connection `index` to be served and returns a copy of its record. On
// timeout it records a non-fatal failure and returns an empty record, so the test goes on.
ConnectionSeen LoopbackServer::Seen(std::size_t index, std::chrono::milliseconds bound) {
    std::unique_lock lock(m_lock);
    if (!m_changed.wait_for(lock, bound, [&] { return m_seen.size() > index; })) {
        ADD_FAILURE() << "connection " << index << " was not served in time";
        return {};
    }
    return m_seen[index];
}

// Counts connections accepted so far, including the one still being served.
std::size_t LoopbackServer::Accepted() {
    const std::lock_guard lock(m_lock);
    return m_accepted;
}

// Connects and sends a probe itself. If the first record holds exactly the probe bytes, no client
// had connected before it. SO_SNDTIMEO bounds the send to five seconds.
bool LoopbackServer::NoConnectionBeforeProbe() {
    const std::string probe = "GET /probe HTTP/1.1\r\n\r\n";
    const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    timeval bound{5, 0};
    ::setsockopt(client.Get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(client.Get(), probe.data(), probe.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(probe.size())) {
        ADD_FAILURE() << "the probe could not reach the server";
        return false;
    }
    return Seen(0).raw == probe;
}

// Binds to port 0 on loopback to get a kernel-chosen port, reads it back and closes the socket on
// return.
std::uint16_t UnusedPort() {
    const UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);  // closed again on return: nothing listens there
}

// ---------------------------------------------------------------------------

const char* OutcomeName(ExchangeOutcome outcome) {
    // Names an outcome for failure messages; "?" covers a value outside the listed enumerators.
    switch (outcome) {
        case ExchangeOutcome::Answered:
            return "Answered";
        case ExchangeOutcome::Failed:
            return "Failed";
        case ExchangeOutcome::Refused:
            return "Refused";
        case ExchangeOutcome::Aborted:
            return "Aborted";
    }
    return "?";
}

// The callbacks record into this Recorder under its lock, so the Recorder must outlive the
// reporter. Each callback bumps m_reports, which numbers every report, and the first Started and
// Finished statuses keep their numbers for OneExchange. A server status is never expected from an
// exchange and fails the test.
Reporter Recorder::Make() {
    Reporter reporter;
    reporter.appendRecord = [this](std::string text) {
        const std::lock_guard lock(m_lock);
        ++m_reports;
        m_entries.push_back(std::move(text));
    };
    reporter.exchangeStatus = [this](const ExchangeStatus& status) {
        const std::lock_guard lock(m_lock);
        ++m_reports;
        // Zero means not yet set, which works because report numbers start at 1.
        if (status.state == ExchangeState::Started && m_reportsAtStart == 0)
            m_reportsAtStart = m_reports;
        if (status.state == ExchangeState::Finished && m_reportsAtFinish == 0)
            m_reportsAtFinish = m_reports;
        m_statuses.push_back(status);
    };
    // Diagnostic text is appended to the output or the error text, according to its stream.
    reporter.diagnostic = [this](std::string text, DiagnosticStream stream) {
        const std::lock_guard lock(m_lock);
        ++m_reports;
        (stream == DiagnosticStream::Output ? m_output : m_errors) += text;
    };
    reporter.serverStatus = [this](const ServerStatus&) {
        const std::lock_guard lock(m_lock);
        ++m_reports;
        ADD_FAILURE() << "an exchange reported a server status";
    };
    return reporter;
}

std::vector<std::string> Recorder::Entries() {
    const std::lock_guard lock(m_lock);
    return m_entries;
}

// Returns only the non-empty messages of Finished statuses, in report order.
std::vector<std::string> Recorder::Messages() {
    const std::lock_guard lock(m_lock);
    std::vector<std::string> messages;
    for (const ExchangeStatus& status : m_statuses) {
        if (status.state == ExchangeState::Finished && !status.message.empty())
            messages.push_back(status.message);
    }
    return messages;
}

std::vector<ExchangeStatus> Recorder::Statuses() {
    const std::lock_guard lock(m_lock);
    return m_statuses;
}

std::string Recorder::Output() {
    const std::lock_guard lock(m_lock);
    return m_output;
}

std::string Recorder::Errors() {
    const std::lock_guard lock(m_lock);
    return m_errors;
}

// Passes only when exactly two statuses were reported: Started as the very first report of any
// kind, and Finished as the very last, with the expected outcome and message. For example, a
// record appended after Finished makes m_reports exceed m_reportsAtFinish, and the check fails.
testing::AssertionResult Recorder::OneExchange(ExchangeOutcome outcome,
                                               const std::string& message) {
    const std::lock_guard lock(m_lock);
    if (m_statuses.size() != 2) {
        return testing::AssertionFailure()
               << m_statuses.size() << " exchange statuses instead of Started and Finished";
    }
    if (m_statuses[0].state != ExchangeState::Started || m_reportsAtStart != 1)
        return testing::AssertionFailure() << "the first report was not Started";
    const ExchangeStatus& last = m_statuses[1];
    if (last.state != ExchangeState::Finished)
        return testing::AssertionFailure() << "the second status is not Finished";
    if (m_reportsAtFinish != m_reports)
        return testing::AssertionFailure()
               << m_reports - m_reportsAtFinish << " reports came after Finished";
    if (last.outcome != outcome || last.message != message) {
        return testing::AssertionFailure()
               << "finished " << OutcomeName(last.outcome) << " \"" << last.message
               << "\", expected " << OutcomeName(outcome) << " \"" << message << "\"";
    }
    return testing::AssertionSuccess();
}

// mkdtemp replaces the XXXXXX in place and creates the directory. The path is stored only after
// that succeeds.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mad-api-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    m_path = pattern;
}

// Removes the whole tree and ignores any error, so the destructor never throws.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

// For example, the body {} gives Content-Length: 2, followed by the body after the blank line.
std::string HttpReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The API version is always 2.0.0; every other field comes from the arguments.
ExchangeInput MakeInput(bool https, std::uint16_t port, const std::string& host,
                        const std::string& body, const std::string& requestName) {
    ExchangeInput input;
    input.https = https;
    input.port = port;
    input.host = host;
    input.body = body;
    input.version = "2.0.0";
    input.requestName = requestName;
    return input;
}

// Suite-wide CA, directory and CA file path. They are created in SetUpTestSuite and deleted in
// TearDownTestSuite, and are null outside that span.
TestPki* WithTestCa::pki = nullptr;
TempDir* WithTestCa::dir = nullptr;
std::string* WithTestCa::caFile = nullptr;

// The directory must exist before the CA file is written into it.
void WithTestCa::SetUpTestSuite() {
    pki = new TestPki();
    dir = new TempDir();
    caFile = new std::string(pki->WriteCaFile(dir->Path()));
}

// Frees in the reverse order of creation and resets each pointer to null, so later reads see null
// rather than freed memory.
void WithTestCa::TearDownTestSuite() {
    delete caFile;
    delete dir;
    delete pki;
    caFile = nullptr;
    dir = nullptr;
    pki = nullptr;
}

}  // namespace morvane::test
