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
#include <vector>

#include "api/net_wait.h"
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

enum class ReadStatus { Data, Closed, Reset, Failed, TimedOut, Aborted };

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
                case SSL_ERROR_SYSCALL:
                    return {errno == ECONNRESET ? ReadStatus::Reset : ReadStatus::Failed, 0};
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
            if (errno == ECONNRESET)
                return {ReadStatus::Reset, 0};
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

// How the reading of a reply ended.
enum class ReplyEnd {
    Judged,    // the judge's verdict ended it: complete, or kept size reached (not HTTP)
    Closed,    // the server closed the connection
    Quiet,     // a reply that is not HTTP fell silent
    Reset,     // the server reset the connection
    Failed,    // the connection broke otherwise
    TimedOut,  // the reply bound passed
    Aborted,
};

struct Reply {
    std::string bytes;        // the first kMaxReplyBytes bytes, as received
    std::uint64_t total = 0;  // every byte received
    ReplyEnd end = ReplyEnd::Failed;
    ReplyJudge judge;

    bool Cut() const { return total > bytes.size(); }
};

// Reads until the reply is complete by its HTTP framing, or, for a reply that is not
// HTTP (or breaks HTTP's rules), until the server closes or falls quiet or more than the
// kept size has come. Bounded in time throughout; an HTTP reply is read to its end even
// past the kept size.
void ReadReply(int fd, SSL* ssl, const ExchangeLimits& limits, const WakeEvent* abort,
               Reply& reply) {
    const auto deadline = Clock::now() + limits.reply;
    auto lastArrival = Clock::now();
    char buffer[16384];
    while (true) {
        const ReplyVerdict verdict = reply.judge.Verdict();
        if (verdict == ReplyVerdict::Complete) {
            reply.end = ReplyEnd::Judged;
            return;
        }
        const bool unframed = verdict == ReplyVerdict::NotHttp || verdict == ReplyVerdict::Bad;
        if (unframed && reply.Cut()) {
            reply.end = ReplyEnd::Judged;
            return;
        }
        auto until = deadline;
        std::size_t room = sizeof buffer;
        if (unframed) {
            if (reply.total > 0)
                until = std::min(deadline, lastArrival + limits.quiet);
            // One byte beyond the kept size is enough to know that the reply is cut.
            room = std::min<std::size_t>(room, kMaxReplyBytes + 1 - reply.total);
        }
        const ReadResult got = ReadSome(fd, ssl, buffer, room, until, abort);
        switch (got.status) {
            case ReadStatus::Data: {
                const std::string_view piece(buffer, got.count);
                const std::size_t keep =
                    std::min(piece.size(), kMaxReplyBytes - reply.bytes.size());
                reply.bytes.append(piece.substr(0, keep));
                reply.total += piece.size();
                reply.judge.Feed(piece);
                lastArrival = Clock::now();
                continue;
            }
            case ReadStatus::Closed:
                reply.judge.Finish();
                reply.end = ReplyEnd::Closed;
                return;
            case ReadStatus::TimedOut:
                reply.end = until < deadline ? ReplyEnd::Quiet : ReplyEnd::TimedOut;
                return;
            case ReadStatus::Reset:
                reply.end = ReplyEnd::Reset;
                return;
            case ReadStatus::Failed:
                reply.end = ReplyEnd::Failed;
                return;
            case ReadStatus::Aborted:
                reply.end = ReplyEnd::Aborted;
                return;
        }
    }
}

// A time bound in seconds, as the notes write it: "10", "0.3".
std::string SecondsText(std::chrono::milliseconds bound) {
    const long long ms = bound.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
        std::string digits = fraction;
        while (digits.back() == '0')
            digits.pop_back();
        text += digits;
    }
    return text;
}

// How much of a reply arrived, for the note on a reply that was cut short.
std::string HowMuch(const Reply& reply) {
    const ReplyJudge& judge = reply.judge;
    const std::string bytes = std::to_string(reply.total) + " bytes";
    if (!judge.IsHttp() || judge.Verdict() == ReplyVerdict::Bad)
        return bytes;
    if (!judge.HeaderDone())
        return bytes + ", the header section had not ended";
    const std::string received = std::to_string(judge.BodyReceived());
    if (const auto expected = judge.BodyExpected())
        return received + " of " + std::to_string(*expected) + " body bytes";
    if (judge.Chunked())
        return received + " body bytes, the last chunk had not come";
    return received + " body bytes";
}

// The notes that end a reply entry, each on its own line, and whether the reply counts
// as whole. A reply that is not HTTP is whole when the server closed or fell quiet (or
// more than the kept size came); an HTTP reply only when its framing says so.
struct ReplyJudgement {
    std::vector<std::string> notes;
    bool whole = false;
};

ReplyJudgement JudgeReply(const Reply& reply, const ExchangeLimits& limits) {
    ReplyJudgement result;
    if (reply.Cut())
        result.notes.push_back("[reply cut at " + std::to_string(kMaxReplyBytes) + " bytes]");
    const ReplyVerdict verdict = reply.judge.Verdict();
    if (verdict == ReplyVerdict::Bad) {
        result.notes.push_back(std::string(reply.judge.OverLimit()
                                               ? "[reply not read to its end: "
                                               : "[reply not readable as HTTP: ") +
                               reply.judge.Problem() + "]");
    }

    const bool nothing = reply.total == 0;
    switch (reply.end) {
        case ReplyEnd::Judged:
        case ReplyEnd::Closed:
        case ReplyEnd::Quiet:
            if (nothing) {
                result.notes.push_back("[connection closed by the PBX without a reply]");
            } else if (verdict == ReplyVerdict::Complete || verdict == ReplyVerdict::NotHttp) {
                result.whole = true;
            } else if (verdict == ReplyVerdict::NeedMore) {
                result.notes.push_back("[reply incomplete: " + HowMuch(reply) + "]");
            }
            break;
        case ReplyEnd::Reset:
            result.notes.push_back(nothing
                                       ? std::string("[connection reset by the PBX]")
                                       : "[connection reset by the PBX: " + HowMuch(reply) + "]");
            break;
        case ReplyEnd::TimedOut:
            result.notes.push_back(nothing
                                       ? "[no reply within " + SecondsText(limits.reply) + " s]"
                                       : "[reply incomplete after " + SecondsText(limits.reply) +
                                             " s: " + HowMuch(reply) + "]");
            break;
        case ReplyEnd::Failed:
            result.notes.push_back(nothing ? std::string("[connection to the PBX broke off]")
                                           : "[connection to the PBX broke off: " + HowMuch(reply) +
                                                 "]");
            break;
        case ReplyEnd::Aborted:
            break;
    }
    return result;
}

void AddNote(std::string& entry, std::string_view note) {
    if (note.empty())
        return;
    if (!entry.empty() && entry.back() != '\n')
        entry += '\n';
    entry += note;
}

std::string_view TokenNote(TokenCapture capture) {
    switch (capture) {
        case TokenCapture::RefusedCharacters:
            return "[token not stored: it holds characters that cannot go into a request line]";
        case TokenCapture::RefusedLength:
            return "[token not stored: it is longer than 255 bytes]";
        case TokenCapture::Unchanged:
        case TokenCapture::Stored:
            break;
    }
    return {};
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

    // Everything that can be checked without the network, before any socket exists.
    if (input.port < 1 || input.port > 65535) {
        reporter.ShowMessage(kBadPort);
        return false;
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

    Reply reply;
    ReadReply(sock.Get(), channel, limits, abort, reply);
    if (reply.end == ReplyEnd::Aborted) {
        closeNotify.ssl = nullptr;
        return false;
    }
    if (reply.end == ReplyEnd::Reset || reply.end == ReplyEnd::Failed) {
        closeNotify.ssl = nullptr;
        if (channel != nullptr && reply.end == ReplyEnd::Failed) {
            ERR_print_errors_fp(limits.errors);
            std::fflush(limits.errors);
        }
    }

    const ReplyJudgement judgement = JudgeReply(reply, limits);
    // The reply is shown as text, up to its first zero byte; a reply whose first byte is
    // zero counts as none.
    const std::string_view shown = UpToZero(reply.bytes);
    const bool whole = judgement.whole && !shown.empty();
    std::string entry(shown);
    for (const std::string& note : judgement.notes)
        AddNote(entry, note);
    // Only a whole reply may change the token.
    if (whole) {
        std::optional<std::string_view> body;
        if (reply.judge.IsHttp())
            body = reply.judge.Body();
        AddNote(entry, TokenNote(CaptureToken(shown, body)));
    }
    if (!entry.empty())
        reporter.AppendRecord(std::move(entry));
    return written && whole;
}

}  // namespace morvane
