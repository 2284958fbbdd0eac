#include "api/exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "api/net_wait.h"
#include "api/reply_framing.h"
#include "api/request_message.h"
#include "api/tls_handles.h"
#include "core/unique_fd.h"

namespace morvane {
namespace {

constexpr const char* kSocketFailed = "Failed to create socket.";
constexpr const char* kBadPort = "Please enter the correct IP address and port.";
constexpr const char* kCannotConnect = "Please check the IP address and port you entered.";
constexpr const char* kEmptyBody = "Please enter the contents to send.";
constexpr const char* kSendingError = "Sending error.";
constexpr const char* kNoRequestChosen =
    "Please choose a request from the API request list before sending.";
constexpr const char* kNoTlsLayer =
    "The TLS layer could not be set up, so nothing was sent. The details are on the console.";

std::string_view UpToZero(std::string_view s) {
    const auto zero = s.find('\0');
    return zero == std::string_view::npos ? s : s.substr(0, zero);
}

// ---------------------------------------------------------------------------
// Connecting

enum class Outcome { Done, Failed, TimedOut, Aborted };

// Waits for `events` on the socket; Done when it is ready.
Outcome Await(int fd, short events, Clock::time_point deadline, const WakeEvent* abort) {
    switch (WaitFor(fd, events, deadline, abort)) {
        case WaitResult::Aborted:
            return Outcome::Aborted;
        case WaitResult::TimedOut:
            return Outcome::TimedOut;
        case WaitResult::Ready:
            break;
    }
    return Outcome::Done;
}

Outcome Connect(int fd, const sockaddr_in& address, Clock::time_point deadline,
                const WakeEvent* abort) {
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc == 0)
        return Outcome::Done;
    if (errno != EINPROGRESS && errno != EINTR && errno != EALREADY)
        return Outcome::Failed;
    if (const Outcome waited = Await(fd, POLLOUT, deadline, abort); waited != Outcome::Done) {
        return waited;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        return Outcome::Failed;
    }
    return Outcome::Done;
}

// ---------------------------------------------------------------------------
// TLS

SslCtxPtr MakeClientContext(const std::string& caFile) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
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
SslPtr MakeConnection(SSL_CTX* ctx, int fd, const std::string& host, const LookupResult& dest) {
    SslPtr ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1)
        return {};
    if (dest.numeric) {
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &dest.address.sin_addr, text, sizeof text) == nullptr ||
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

// Waits for what the TLS layer asked for after a call that could not finish.
Outcome WaitForTls(SSL* ssl, int fd, int result, Clock::time_point deadline,
                   const WakeEvent* abort) {
    short events = 0;
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
            events = POLLIN;
            break;
        case SSL_ERROR_WANT_WRITE:
            events = POLLOUT;
            break;
        default:
            return Outcome::Failed;
    }
    return Await(fd, events, deadline, abort);
}

Outcome Handshake(SSL* ssl, int fd, Clock::time_point deadline, const WakeEvent* abort) {
    while (true) {
        ERR_clear_error();
        const int rc = SSL_connect(ssl);
        if (rc == 1)
            return Outcome::Done;
        if (const Outcome waited = WaitForTls(ssl, fd, rc, deadline, abort);
            waited != Outcome::Done) {
            return waited;
        }
    }
}

// Prints the server certificate's subject and issuer.
void ShowCerts(SSL* ssl, std::FILE* out) {
    const X509Ptr cert(SSL_get1_peer_certificate(ssl));
    if (!cert) {
        std::fputs("无证书信息！\n", out);
        return;
    }
    std::fputs("数字证书信息:\n", out);
    const OpensslString subject(X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0));
    std::fprintf(out, "证书: %s\n", subject ? subject.get() : "");
    const OpensslString issuer(X509_NAME_oneline(X509_get_issuer_name(cert.get()), nullptr, 0));
    std::fprintf(out, "颁发者: %s\n", issuer ? issuer.get() : "");
}

void PrintHandshakeFailure(SSL* ssl, Outcome outcome, std::FILE* err) {
    ERR_print_errors_fp(err);
    if (outcome == Outcome::TimedOut)
        std::fputs("The TLS handshake timed out.\n", err);
    if (ssl != nullptr) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            std::fprintf(err, "Certificate verification failed: %s\n",
                         X509_verify_cert_error_string(verify));
        }
    }
    std::fflush(err);
}

// ---------------------------------------------------------------------------
// Writing and reading, plain or through TLS

Outcome WriteAll(int fd, SSL* ssl, std::string_view data, Clock::time_point deadline,
                 const WakeEvent* abort) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        if (ssl != nullptr) {
            ERR_clear_error();
            std::size_t written = 0;
            const int rc = SSL_write_ex(ssl, data.data() + offset, data.size() - offset, &written);
            if (rc == 1) {
                offset += written;
                continue;
            }
            if (const Outcome waited = WaitForTls(ssl, fd, rc, deadline, abort);
                waited != Outcome::Done) {
                return waited;
            }
            continue;
        }
        const ssize_t n = ::send(fd, data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
        if (n >= 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Outcome::Failed;
        if (const Outcome waited = Await(fd, POLLOUT, deadline, abort); waited != Outcome::Done) {
            return waited;
        }
    }
    return Outcome::Done;
}

enum class ReadStatus { Data, Closed, Failed, TimedOut, Aborted };

struct ReadResult {
    ReadStatus status = ReadStatus::Failed;
    std::size_t count = 0;
};

ReadResult ReadSome(int fd, SSL* ssl, char* buffer, std::size_t capacity,
                    Clock::time_point deadline, const WakeEvent* abort) {
    while (true) {
        short events = POLLIN;
        if (ssl != nullptr) {
            ERR_clear_error();
            std::size_t got = 0;
            const int rc = SSL_read_ex(ssl, buffer, capacity, &got);
            if (rc == 1)
                return {ReadStatus::Data, got};
            switch (SSL_get_error(ssl, rc)) {
                case SSL_ERROR_ZERO_RETURN:
                    return {ReadStatus::Closed, 0};
                case SSL_ERROR_WANT_READ:
                    break;
                case SSL_ERROR_WANT_WRITE:
                    events = POLLOUT;
                    break;
                default:
                    return {ReadStatus::Failed, 0};
            }
        } else {
            const ssize_t n = ::recv(fd, buffer, capacity, 0);
            if (n > 0)
                return {ReadStatus::Data, static_cast<std::size_t>(n)};
            if (n == 0)
                return {ReadStatus::Closed, 0};
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return {ReadStatus::Failed, 0};
        }
        switch (WaitFor(fd, events, deadline, abort)) {
            case WaitResult::Aborted:
                return {ReadStatus::Aborted, 0};
            case WaitResult::TimedOut:
                return {ReadStatus::TimedOut, 0};
            case WaitResult::Ready:
                break;
        }
    }
}

struct Reply {
    std::string bytes;  // at most kMaxReplyBytes
    bool cut = false;   // more arrived than was kept
    bool aborted = false;
    bool failed = false;  // the connection broke (the TLS session is unusable)
};

// Reads until the reply is complete: by its HTTP framing, or for anything else until
// the server closes or falls quiet; bounded in time and size throughout.
Reply ReadReply(int fd, SSL* ssl, const ExchangeLimits& limits, const WakeEvent* abort) {
    Reply reply;
    const auto deadline = Clock::now() + limits.reply;
    auto lastArrival = Clock::now();
    char buffer[16384];
    while (true) {
        if (reply.bytes.size() > kMaxReplyBytes) {
            reply.bytes.resize(kMaxReplyBytes);
            reply.cut = true;
            break;
        }
        const ReplyFraming framing = ClassifyReply(reply.bytes);
        if (framing.state == ReplyState::Complete)
            break;
        auto until = deadline;
        if (framing.state == ReplyState::Unframed && !reply.bytes.empty()) {
            until = std::min(deadline, lastArrival + limits.quiet);
        }
        // One byte beyond the limit is enough to know that the reply has to be cut.
        const std::size_t room = kMaxReplyBytes + 1 - reply.bytes.size();
        const ReadResult got =
            ReadSome(fd, ssl, buffer, std::min(sizeof buffer, room), until, abort);
        if (got.status == ReadStatus::Data) {
            reply.bytes.append(buffer, got.count);
            lastArrival = Clock::now();
            continue;
        }
        reply.aborted = got.status == ReadStatus::Aborted;
        reply.failed = got.status == ReadStatus::Failed;
        break;  // closed, failed, timed out or fallen quiet: the reply is what came
    }
    return reply;
}

std::string ReplyEntry(std::string_view shown, bool cut) {
    std::string entry(shown);
    if (cut) {
        if (!entry.empty() && entry.back() != '\n')
            entry += '\n';
        entry += "[reply cut at " + std::to_string(kMaxReplyBytes) + " bytes]";
    }
    return entry;
}

// Sends close_notify on the way out of an exchange whose handshake succeeded, before the
// connection object is freed; never waits for the peer's answer.
struct TlsShutdown {
    SSL* ssl = nullptr;
    ~TlsShutdown() {
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            ERR_clear_error();
        }
    }
    TlsShutdown() = default;
    TlsShutdown(const TlsShutdown&) = delete;
    TlsShutdown& operator=(const TlsShutdown&) = delete;
};

}  // namespace

bool RunExchange(const ExchangeInput& input, const Reporter& reporter, const WakeEvent* abort,
                 const ExchangeLimits& limits) {
    const SigpipeBlock noSigpipe;
    if (abort != nullptr && abort->IsSignalled())
        return false;
    const bool https = input.https;

    // Released in reverse order: connection object, socket, context.
    SslCtxPtr ctx;
    const UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!sock) {
        reporter.ShowMessage(kSocketFailed);
        return false;
    }
    if (https) {
        ERR_clear_error();
        ctx = MakeClientContext(limits.caFile);
        if (!ctx) {
            ERR_print_errors_fp(limits.console);
            std::fflush(limits.console);
            reporter.ShowMessage(kNoTlsLayer);
            return false;
        }
    }

    if (input.port < 1 || input.port > 65535) {
        reporter.ShowMessage(kBadPort);
        return false;
    }
    const LookupResult destination = LookUpIPv4(input.host, limits.lookup, abort);
    if (destination.status == LookupStatus::Aborted)
        return false;
    if (destination.status != LookupStatus::Found) {
        reporter.ShowMessage(kCannotConnect);
        return false;
    }
    sockaddr_in address = destination.address;
    address.sin_port = htons(static_cast<std::uint16_t>(input.port));
    switch (Connect(sock.Get(), address, Clock::now() + limits.connect, abort)) {
        case Outcome::Aborted:
            return false;
        case Outcome::Failed:
        case Outcome::TimedOut:
            reporter.ShowMessage(kCannotConnect);
            return false;
        case Outcome::Done:
            break;
    }

    SslPtr ssl;
    TlsShutdown closeNotify;
    bool secured = false;
    if (https) {
        ERR_clear_error();
        ssl = MakeConnection(ctx.get(), sock.Get(), input.host, destination);
        Outcome handshake = Outcome::Failed;
        if (ssl)
            handshake = Handshake(ssl.get(), sock.Get(), Clock::now() + limits.handshake, abort);
        if (handshake == Outcome::Aborted)
            return false;
        if (handshake == Outcome::Done) {
            secured = true;
            closeNotify.ssl = ssl.get();
            std::fprintf(limits.console, "Connected with %s encryption\n",
                         SSL_CIPHER_get_name(SSL_get_current_cipher(ssl.get())));
            ShowCerts(ssl.get(), limits.console);
            std::fflush(limits.console);
        } else {
            PrintHandshakeFailure(ssl.get(), handshake, limits.errors);
        }
    }

    if (UpToZero(input.body).empty()) {
        reporter.ShowMessage(kEmptyBody);
        return false;
    }
    if (!input.requestName) {
        reporter.ShowMessage(kNoRequestChosen);
        return false;
    }
    std::string refusal;
    const auto message =
        BuildApiRequest(input.version, *input.requestName, input.host, input.body, &refusal);
    if (!message) {
        reporter.ShowMessage(refusal);
        return false;
    }

    // A connection whose handshake failed carries nothing: the request never goes out
    // in the clear.
    SSL* const channel = secured ? ssl.get() : nullptr;
    bool written = false;
    if (!https || secured) {
        const Outcome write =
            WriteAll(sock.Get(), channel, *message, Clock::now() + limits.write, abort);
        if (write != Outcome::Done)
            closeNotify.ssl = nullptr;  // no close_notify mid-record
        if (write == Outcome::Aborted)
            return false;
        written = write == Outcome::Done;
    }
    reporter.AppendRecord(*message);
    if (!written)
        reporter.AppendRecord(kSendingError);
    if (https && !secured)
        return false;

    const Reply reply = ReadReply(sock.Get(), channel, limits, abort);
    if (reply.failed || reply.aborted)
        closeNotify.ssl = nullptr;
    if (reply.aborted)
        return false;
    const std::string_view shown = UpToZero(reply.bytes);
    if (shown.empty())
        return false;  // no reply, or one whose first byte is zero
    reporter.AppendRecord(ReplyEntry(shown, reply.cut));
    CaptureToken(reply.bytes);
    return written;
}

}  // namespace morvane
