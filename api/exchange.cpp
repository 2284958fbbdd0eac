/*
 * Runs one API request from the first checks to the reported outcome. RunExchange checks its input
 * without touching the network and builds the message. It then opens a non-blocking socket, looks
 * up an IPv4 address, connects, and for HTTPS runs the TLS handshake. After that it writes the
 * whole message, reads the reply through ReadReply within the time limits, and judges it. The
 * helpers turn the result of each stage into an Outcome, which pairs an ExchangeFailure code with
 * a translated sentence. Everything put on record goes through Masked, and every return passes
 * through finish, so each Started report is followed by a Finished report.
 */
#include "api/exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <netdb.h>
#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "api/connection.h"
#include "api/net_wait.h"
#include "api/pbx_verdict.h"
#include "api/request_message.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace morvane {
namespace {

// This is recorded right after the shown request when the TLS handshake failed or the write did
// not complete.
constexpr const char* kSendingError = "Sending error.";

// How the reading of a reply ended.
enum class ReplyEnd {
    Judged,    // the judge's verdict ended it: complete, or kept size reached (not HTTP)
    Closed,    // the server closed the connection
    Quiet,     // a reply that is not HTTP fell silent
    Reset,     // the server reset the connection
    Failed,    // the connection broke otherwise
    TimedOut,  // the reply bound passed
    // The abort event was signalled. RunExchange returns as soon as it sees this, without judging
    // the reply.
    Aborted,
};

// bytes is capped while total is not. Cut is true once more arrived than was kept, for example a
// total of kMaxReplyBytes + 1 with kMaxReplyBytes bytes kept.
struct Reply {
    std::string bytes;        // the first kMaxReplyBytes bytes, as received
    std::uint64_t total = 0;  // every byte received
    ReplyEnd end = ReplyEnd::Failed;
    // The judge is fed every byte received, including bytes past the kept size, so HTTP framing is
    // followed to the real end of the reply.
    ReplyJudge judge;

    bool Cut() const { return total > bytes.size(); }
};

// Reads until the reply is complete by its HTTP framing, or, for a reply that is not
// HTTP (or breaks HTTP's rules), until the server closes or falls quiet or more than the
// kept size has come. Bounded in time throughout; an HTTP reply is read to its end even
// past the kept size.
void ReadReply(Connection& connection, const ExchangeLimits& limits, const WakeEvent* abort,
               Reply& reply) {
    // The reply bound is fixed once. The quiet bound below moves with each arrival and applies
    // only after the first byte.
    const auto deadline = Clock::now() + limits.reply;
    auto lastArrival = Clock::now();
    char buffer[16384];
    while (true) {
        // The verdict is checked before each read, so a reply that is already complete ends
        // without another read. That read would otherwise wait until the deadline.
        const ReplyVerdict verdict = reply.judge.Verdict();
        if (verdict == ReplyVerdict::Complete) {
            reply.end = ReplyEnd::Judged;
            return;
        }
        // A server that keeps sending interim responses would be read until the reply
        // bound: the reply ends at the one too many.
        if (verdict == ReplyVerdict::Bad && reply.judge.TooManyInterim()) {
            reply.end = ReplyEnd::Judged;
            return;
        }
        // An unframed reply has no length to wait for, so it ends by being cut, by falling quiet,
        // by the server closing, or by the deadline.
        const bool unframed = verdict == ReplyVerdict::NotHttp || verdict == ReplyVerdict::Bad;
        if (unframed && reply.Cut()) {
            reply.end = ReplyEnd::Judged;
            return;
        }
        auto until = deadline;
        std::size_t room = sizeof buffer;
        if (unframed) {
            // For example, with a quiet time of 2 s, a last byte at t = 5 s and a deadline at t =
            // 30 s, the read waits until t = 7 s.
            if (reply.total > 0)
                until = std::min(deadline, lastArrival + limits.quiet);
            // One byte beyond the kept size is enough to know that the reply is cut.
            room = std::min<std::size_t>(room, kMaxReplyBytes + 1 - reply.total);
        }
        // ReadSome returns as soon as any bytes arrive, which lets the verdict be checked again
        // after each chunk.
        const IoResult got = connection.ReadSome(buffer, room, until, abort);
        switch (got.status) {
            case IoStatus::Done: {
                const std::string_view piece(buffer, got.count);
                // bytes never holds more than kMaxReplyBytes, so this subtraction cannot wrap.
                // Once the buffer is full, keep is 0 and only total grows.
                const std::size_t keep =
                    std::min(piece.size(), kMaxReplyBytes - reply.bytes.size());
                reply.bytes.append(piece.substr(0, keep));
                reply.total += piece.size();
                reply.judge.Feed(piece);
                lastArrival = Clock::now();
                continue;
            }
            case IoStatus::Closed:
                // Finish tells the judge the stream has ended before JudgeReply reads its verdict.
                // No other way of ending calls it.
                reply.judge.Finish();
                reply.end = ReplyEnd::Closed;
                return;
            case IoStatus::TimedOut:
                // A timeout caused by the quiet bound becomes Quiet. When the quiet window reaches
                // past the reply deadline, until equals deadline and the timeout counts as
                // TimedOut.
                reply.end = until < deadline ? ReplyEnd::Quiet : ReplyEnd::TimedOut;
                return;
            case IoStatus::Reset:
                reply.end = ReplyEnd::Reset;
                return;
            case IoStatus::Failed:
                reply.end = ReplyEnd::Failed;
                return;
            case IoStatus::Aborted:
                reply.end = ReplyEnd::Aborted;
                return;
        }
    }
}

// How much of a reply arrived, for the note on a reply that was cut short.
std::string HowMuch(const Reply& reply) {
    // Picks the most precise description the judge allows. It gives plain bytes for a reply that
    // is not HTTP or is Bad, then the state of the header, then body progress, for example "300 of
    // 1024 body bytes".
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

// Notes come in a fixed order: the cut note, then the Bad note, then the note about how the reply
// ended.
ReplyJudgement JudgeReply(const Reply& reply, const ExchangeLimits& limits) {
    ReplyJudgement result;
    if (reply.Cut())
        result.notes.push_back("[reply cut at " + std::to_string(kMaxReplyBytes) + " bytes]");
    const ReplyVerdict verdict = reply.judge.Verdict();
    if (verdict == ReplyVerdict::Bad) {
        // OverLimit separates a reply that was stopped by a limit from one that could not be
        // parsed as HTTP.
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
            // A Bad verdict gets no ending note here, since it is already noted above, and it is
            // never counted as whole.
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
        // No note: RunExchange returns before it judges an aborted reply.
        case ReplyEnd::Aborted:
            break;
    }
    return result;
}

// The JSON a whole reply carries: an HTTP reply's body; otherwise the text as a whole
// when it starts like JSON, else from its first brace.
std::string_view ReplyJson(std::string_view shown, std::optional<std::string_view> body) {
    // The body is cut at its first zero byte, as the shown text is.
    if (body)
        return UpToZero(*body);
    const std::size_t start = shown.find_first_not_of(" \t\r\n");
    if (start != std::string_view::npos && (shown[start] == '{' || shown[start] == '['))
        return shown;
    // For example, "OK {\"a\":1}" gives "{\"a\":1}". Text with no brace gives an empty view.
    const std::size_t brace = shown.find('{');
    return brace == std::string_view::npos ? std::string_view() : shown.substr(brace);
}

void AddNote(std::string& entry, std::string_view note) {
    // Empty notes, such as TokenNote's answer for a stored or unchanged token, add nothing.
    if (note.empty())
        return;
    // A newline is added only between text and a note, so an entry made only of notes does not
    // start with a blank line.
    if (!entry.empty() && entry.back() != '\n')
        entry += '\n';
    entry += note;
}

// Only a refused token produces a note; Unchanged and Stored give an empty view.
std::string_view TokenNote(TokenCapture capture) {
    switch (capture) {
        case TokenCapture::RefusedCharacters:
            return "[token not stored: it holds characters that cannot go into a request line]";
        case TokenCapture::RefusedLength:
            return "[token not stored: it is longer than 255 bytes]";
        case TokenCapture::RefusedNotString:
            return "[token not stored: its value is not a string]";
        case TokenCapture::RefusedCut:
            return "[token not stored: the reply was cut before its end]";
        case TokenCapture::Unchanged:
        case TokenCapture::Stored:
            break;
    }
    return {};
}

// Every occurrence of each value replaced by kMaskedText; longer values first, so that
// one value inside another is not left half shown.
std::string Masked(std::string text, const std::vector<std::string>& values) {
    return MaskValues(std::move(text), values, kMaskedText);
}

std::string Milliseconds(std::chrono::microseconds duration) {
    // Rounds to the nearest millisecond: 1499 µs gives 1 and 1500 µs gives 2.
    return GroupThousands(static_cast<unsigned long long>((duration.count() + 500) / 1000));
}

// The one plain entry that says how an exchange ended.
struct Outcome {
    ExchangeFailure failure = ExchangeFailure::None;
    std::string sentence;
};

// The checks run in this order: empty host, timeout, local resolver trouble (EAI_AGAIN,
// EAI_SYSTEM, EAI_MEMORY, all reported as Other), and finally name not found for any other error.
Outcome LookupOutcome(const Reporter& r, const std::string& host, const LookupResult& found,
                      const ExchangeLimits& limits) {
    if (host.empty()) {
        return {ExchangeFailure::NameNotFound,
                r.Tr(QT_TRANSLATE_NOOP("Core",
                                       "No destination address was given. Enter the PBX's IP "
                                       "address or host name."))};
    }
    if (found.status == LookupStatus::TimedOut) {
        return {ExchangeFailure::Other,
                r.Tr(QT_TRANSLATE_NOOP("Core",
                                       "Name lookup for \"%1\" timed out after %2 s. Check this "
                                       "computer's DNS settings, or enter the PBX's IP address."),
                     {host, SecondsText(limits.lookup)})};
    }
    if (found.error == EAI_AGAIN || found.error == EAI_SYSTEM || found.error == EAI_MEMORY) {
        return {ExchangeFailure::Other,
                r.Tr(QT_TRANSLATE_NOOP("Core",
                                       "Name lookup for \"%1\" failed: %2. Check this computer's "
                                       "DNS settings, or enter the PBX's IP address."),
                     {host, ::gai_strerror(found.error)})};
    }
    return {ExchangeFailure::NameNotFound,
            r.Tr(QT_TRANSLATE_NOOP("Core",
                                   "Name not found: \"%1\" does not resolve to an IPv4 address. "
                                   "Check the destination address, or enter the PBX's IP "
                                   "address."),
                 {host})};
}

Outcome ConnectOutcome(const Reporter& r, ConnectStatus status, int error, const std::string& where,
                       const ExchangeLimits& limits) {
    // The timeout is checked first because in that case error still holds 0, which strerror could
    // not describe.
    if (status == ConnectStatus::TimedOut) {
        return {ExchangeFailure::ConnectTimeout,
                r.Tr(QT_TRANSLATE_NOOP("Core",
                                       "No connection to %1 within %2 s: nothing answered. Check "
                                       "the address, and that no firewall drops the connection."),
                     {where, SecondsText(limits.connect)})};
    }
    if (error == ECONNREFUSED) {
        return {ExchangeFailure::ConnectionRefused,
                r.Tr(QT_TRANSLATE_NOOP("Core",
                                       "Connection refused: nothing accepts connections on %1. "
                                       "Check the port, and that the PBX's API service is on."),
                     {where})};
    }
    return {ExchangeFailure::Other,
            r.Tr(QT_TRANSLATE_NOOP("Core",
                                   "Cannot connect to %1: %2. Check the address and this "
                                   "computer's network."),
                 {where, std::strerror(error)})};
}

// KeyMismatch takes the key file from the error and the certificate from the options. None and
// Other fall through to the generic sentence.
std::string SetupSentence(const Reporter& r, const TlsSetupError& error,
                          const TlsOptions& options) {
    switch (error.problem) {
        case TlsSetupProblem::CaFile:
            return r.Tr(QT_TRANSLATE_NOOP("Core",
                                          "TLS could not be set up: the CA file \"%1\" cannot be "
                                          "read or holds no PEM certificate. Check the CA file "
                                          "(--cacert or the profile's)."),
                        {error.file});
        case TlsSetupProblem::ClientCert:
            return r.Tr(QT_TRANSLATE_NOOP("Core",
                                          "TLS could not be set up: the client certificate \"%1\" "
                                          "cannot be read as PEM. Check the certificate file "
                                          "(--cert or the profile's)."),
                        {error.file});
        case TlsSetupProblem::ClientKey:
            return r.Tr(QT_TRANSLATE_NOOP("Core",
                                          "TLS could not be set up: the client key \"%1\" cannot "
                                          "be read as PEM. Check the key file (--key or the "
                                          "profile's)."),
                        {error.file});
        case TlsSetupProblem::KeyMismatch:
            return r.Tr(QT_TRANSLATE_NOOP("Core",
                                          "TLS could not be set up: the client key \"%1\" does not "
                                          "belong to the certificate \"%2\". Give the key that "
                                          "was made with the certificate."),
                        {error.file, options.clientCert});
        case TlsSetupProblem::BadFingerprint:
            return r.Tr(QT_TRANSLATE_NOOP("Core",
                                          "TLS could not be set up: the pinned fingerprint \"%1\" "
                                          "is not a SHA-256 fingerprint (64 hex digits). Copy the "
                                          "fingerprint again."),
                        {options.pinSha256});
        case TlsSetupProblem::None:
        case TlsSetupProblem::Other:
            break;
    }
    return r.Tr(
        QT_TRANSLATE_NOOP("Core", "TLS could not be set up. OpenSSL's report is on the console."));
}

std::string JoinNames(const PeerCertificate& peer) {
    std::string names;
    for (const std::string& name : peer.subjectAltNames) {
        if (!names.empty())
            names += ", ";
        names += name;
    }
    // The subject name is used only when the certificate lists no subject alternative names.
    return names.empty() ? peer.subject : names;
}

Outcome TlsOutcome(const Reporter& r, const TlsClient::Result& result, const ExchangeInput& input,
                   const ExchangeLimits& limits) {
    // The fingerprint is empty when the handshake yielded no peer certificate, and so is the
    // --pin-sha256 suggestion built from it.
    const std::string fingerprint = result.peer ? result.peer->sha256 : std::string();
    switch (result.problem) {
        case TlsProblem::Untrusted:
            return {ExchangeFailure::TlsUntrusted,
                    r.Tr(QT_TRANSLATE_NOOP("Core",
                                           "TLS: certificate not trusted (%1). Trust the PBX's CA "
                                           "with --cacert FILE or the profile's CA file, or pin "
                                           "this certificate: --pin-sha256 %2"),
                         {result.detail, fingerprint})};
        case TlsProblem::Expired:
            return {ExchangeFailure::TlsExpired,
                    r.Tr(QT_TRANSLATE_NOOP("Core",
                                           "TLS: certificate expired on %1. Renew the PBX's "
                                           "certificate, or check this computer's clock."),
                         {result.peer ? result.peer->notAfter : std::string()})};
        case TlsProblem::NotYetValid:
            return {ExchangeFailure::TlsExpired,
                    r.Tr(QT_TRANSLATE_NOOP("Core",
                                           "TLS: certificate not valid before %1. Check this "
                                           "computer's clock and the PBX's."),
                         {result.peer ? result.peer->notBefore : std::string()})};
        case TlsProblem::WrongName:
            return {ExchangeFailure::TlsWrongName,
                    r.Tr(QT_TRANSLATE_NOOP("Core",
                                           "TLS: certificate issued for another name (%1), not "
                                           "\"%2\". Connect by a name the certificate holds, or "
                                           "pin this certificate: --pin-sha256 %3"),
                         {result.peer ? JoinNames(*result.peer) : std::string(), input.host,
                          fingerprint})};
        case TlsProblem::PinMismatch:
            return {ExchangeFailure::TlsPinMismatch,
                    r.Tr(QT_TRANSLATE_NOOP("Core",
                                           "TLS: certificate does not match the pinned one: "
                                           "pinned %1, presented %2. If the PBX's certificate was "
                                           "replaced on purpose, pin the new one."),
                         {result.pinned, fingerprint})};
        case TlsProblem::Timeout:
            return {ExchangeFailure::TlsHandshakeTimeout,
                    r.Tr(QT_TRANSLATE_NOOP("Core",
                                           "TLS: handshake timed out after %1 s. Check that this "
                                           "port speaks HTTPS, or choose HTTP."),
                         {SecondsText(limits.handshake)})};
        case TlsProblem::NotTls:
            return {ExchangeFailure::TlsOther,
                    r.Tr(QT_TRANSLATE_NOOP("Core",
                                           "TLS: the PBX does not speak TLS on this port (%1). "
                                           "Choose HTTP, or the PBX's HTTPS port."),
                         {result.detail})};
        case TlsProblem::NoCommonVersion:
            // The advice depends on whether this side offered only TLS 1.2 or both 1.2 and 1.3.
            if (input.tls.maxVersion == TlsVersion::V1_2) {
                return {ExchangeFailure::TlsOther,
                        r.Tr(QT_TRANSLATE_NOOP("Core",
                                               "TLS: the PBX accepts no TLS version offered (%1; "
                                               "TLS 1.2 only). Allow TLS 1.3 with --tls-max 1.3 or "
                                               "in the profile."),
                             {result.detail})};
            }
            return {ExchangeFailure::TlsOther,
                    r.Tr(QT_TRANSLATE_NOOP("Core",
                                           "TLS: the PBX accepts no TLS version offered (%1; TLS "
                                           "1.2 and 1.3). The PBX needs a newer TLS setup."),
                         {result.detail})};
        case TlsProblem::ClientCertWanted:
            return {ExchangeFailure::TlsOther,
                    r.Tr(QT_TRANSLATE_NOOP("Core",
                                           "TLS: the PBX asks for a client certificate. Give one "
                                           "with --cert FILE --key FILE or in the profile."))};
        case TlsProblem::ClientCertRefused:
            return {ExchangeFailure::TlsOther,
                    r.Tr(QT_TRANSLATE_NOOP("Core",
                                           "TLS: the PBX refused the client certificate (%1). "
                                           "Check that the PBX trusts the certificate's issuer."),
                         {result.detail})};
        case TlsProblem::Closed:
            return {ExchangeFailure::TlsOther,
                    r.Tr(QT_TRANSLATE_NOOP("Core",
                                           "TLS: the PBX closed the connection during the "
                                           "handshake. Check that this port speaks HTTPS, or "
                                           "choose HTTP."))};
        case TlsProblem::None:
        case TlsProblem::Other:
            break;
    }
    return {ExchangeFailure::TlsOther,
            r.Tr(QT_TRANSLATE_NOOP("Core",
                                   "TLS: the handshake failed (%1). OpenSSL's report is on the "
                                   "console."),
                 {result.detail})};
}

// The reason of the first error in the calling thread's queue, left in it.
std::string OpensslReason() {
    // The error is only peeked at, so it stays in the queue. In RunExchange this is called before
    // ReportOpensslErrors prints the queue.
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    return reason != nullptr ? reason : "";
}

// How the reading of a reply ended, in the words of the incomplete-reply sentence.
std::string HowItEnded(const Reporter& r, const Reply& reply, const ExchangeLimits& limits) {
    // Judged, Closed, Quiet and Aborted all fall through to the sentence saying the PBX closed the
    // connection.
    switch (reply.end) {
        case ReplyEnd::Reset:
            return r.Tr(QT_TRANSLATE_NOOP("Core", "the PBX reset the connection"));
        case ReplyEnd::TimedOut:
            return r.Tr(QT_TRANSLATE_NOOP("Core", "nothing more came within %1 s"),
                        {SecondsText(limits.reply)});
        case ReplyEnd::Failed:
            return r.Tr(QT_TRANSLATE_NOOP("Core", "the connection broke off"));
        case ReplyEnd::Judged:
        case ReplyEnd::Closed:
        case ReplyEnd::Quiet:
        case ReplyEnd::Aborted:
            break;
    }
    return r.Tr(QT_TRANSLATE_NOOP("Core", "the PBX closed the connection"));
}

// `pbxFailure` is what the PBX said when its whole reply says the call failed, else empty.
Outcome ReplyOutcome(const Reporter& r, const Reply& reply, bool whole, bool shownEmpty,
                     const std::string& pbxFailure, std::chrono::microseconds duration,
                     const ExchangeLimits& limits) {
    // Cases are tried in order: whole with a failure reported by the PBX, whole, nothing received,
    // a zero first byte, too many interim responses, not readable as HTTP, and incomplete. A whole
    // reply gives ExchangeFailure::None even when the PBX reports a failure.
    const std::string ms = Milliseconds(duration);
    const std::string bytes = GroupThousands(reply.total);
    const ReplyJudge& judge = reply.judge;
    if (whole && !pbxFailure.empty()) {
        // The transfer went well; the PBX's own verdict comes right after HTTP's.
        if (!judge.IsHttp()) {
            return {ExchangeFailure::None,
                    r.Tr(QT_TRANSLATE_NOOP("Core",
                                           "Answered without an HTTP status line · the PBX says "
                                           "%1 · %2 ms · %3 bytes"),
                         {pbxFailure, ms, bytes})};
        }
        const std::string code = std::to_string(judge.StatusCode());
        const std::string reason = judge.Reason();
        if (reason.empty()) {
            return {ExchangeFailure::None,
                    r.Tr(QT_TRANSLATE_NOOP("Core", "HTTP %1 · the PBX says %2 · %3 ms · %4 bytes"),
                         {code, pbxFailure, ms, bytes})};
        }
        return {ExchangeFailure::None,
                r.Tr(QT_TRANSLATE_NOOP("Core", "HTTP %1 %2 · the PBX says %3 · %4 ms · %5 bytes"),
                     {code, reason, pbxFailure, ms, bytes})};
    }
    if (whole) {
        if (!judge.IsHttp()) {
            return {ExchangeFailure::None,
                    r.Tr(QT_TRANSLATE_NOOP("Core",
                                           "Answered without an HTTP status line · %1 ms · %2 "
                                           "bytes"),
                         {ms, bytes})};
        }
        const std::string code = std::to_string(judge.StatusCode());
        const std::string reason = judge.Reason();
        if (reason.empty()) {
            return {
                ExchangeFailure::None,
                r.Tr(QT_TRANSLATE_NOOP("Core", "HTTP %1 · %2 ms · %3 bytes"), {code, ms, bytes})};
        }
        return {ExchangeFailure::None,
                r.Tr(QT_TRANSLATE_NOOP("Core", "HTTP %1 %2 · %3 ms · %4 bytes"),
                     {code, reason, ms, bytes})};
    }
    // Reached only when the reply is not whole, so the way the read ended explains why nothing
    // came.
    if (reply.total == 0) {
        switch (reply.end) {
            case ReplyEnd::TimedOut:
                return {ExchangeFailure::NoAnswer,
                        r.Tr(QT_TRANSLATE_NOOP("Core",
                                               "No answer within %1 s: the PBX took the request "
                                               "but did not reply. Check the request name and API "
                                               "version, and that this is the PBX's API port."),
                             {SecondsText(limits.reply)})};
            case ReplyEnd::Reset:
                return {ExchangeFailure::ClosedWithoutAnswer,
                        r.Tr(QT_TRANSLATE_NOOP("Core",
                                               "The PBX reset the connection without answering. "
                                               "Check the request name and API version, and HTTP "
                                               "or HTTPS."))};
            case ReplyEnd::Failed:
                return {ExchangeFailure::Other,
                        r.Tr(QT_TRANSLATE_NOOP("Core",
                                               "The connection to the PBX broke off before any "
                                               "answer. OpenSSL's report, if any, is on the "
                                               "console; try again."))};
            case ReplyEnd::Judged:
            case ReplyEnd::Closed:
            case ReplyEnd::Quiet:
            case ReplyEnd::Aborted:
                break;
        }
        return {ExchangeFailure::ClosedWithoutAnswer,
                r.Tr(QT_TRANSLATE_NOOP("Core",
                                       "The PBX closed the connection without answering. Check "
                                       "the request name and API version, and HTTP or HTTPS."))};
    }
    // Bytes arrived but the first one was zero, so the shown text is empty.
    if (shownEmpty) {
        return {ExchangeFailure::Other,
                r.Tr(QT_TRANSLATE_NOOP("Core",
                                       "The reply began with a zero byte and is not shown · %1 ms "
                                       "· %2 bytes"),
                     {ms, bytes})};
    }
    if (judge.TooManyInterim()) {
        return {ExchangeFailure::Other,
                r.Tr(QT_TRANSLATE_NOOP("Core",
                                       "The PBX sent more than %1 interim (1xx) responses and no "
                                       "final one · %2 ms · %3 bytes"),
                     {std::to_string(kMaxInterimResponses), ms, bytes})};
    }
    if (judge.Verdict() == ReplyVerdict::Bad) {
        return {
            ExchangeFailure::Other,
            r.Tr(QT_TRANSLATE_NOOP("Core", "Reply not readable as HTTP (%1) · %2 ms · %3 bytes"),
                 {judge.Problem(), ms, bytes})};
    }
    return {ExchangeFailure::ReplyIncomplete,
            r.Tr(QT_TRANSLATE_NOOP("Core",
                                   "Incomplete reply · %1 ms · %2 bytes: %3 before its end. Try "
                                   "again, and check the PBX if it keeps happening."),
                 {ms, bytes, HowItEnded(r, reply, limits)})};
}

}  // namespace

bool RunExchange(const ExchangeInput& input, const Reporter& reporter, TokenStore& tokens,
                 TlsClient& tls, const WakeEvent* abort, const ExchangeLimits& limits) {
    // SigpipeBlock is held for the whole exchange, including the TLS writes that have no
    // MSG_NOSIGNAL.
    const SigpipeBlock noSigpipe;
    // Started goes out before any check, so every call reports a Started and a Finished pair.
    reporter.Exchange({ExchangeState::Started, {}, {}, {}});
    // finish gives RunExchange its return value, which is true only for Answered.
    const auto finish = [&reporter](ExchangeOutcome outcome, ExchangeFailure failure,
                                    std::string message = {}) {
        reporter.Exchange({ExchangeState::Finished, outcome, std::move(message), failure});
        return outcome == ExchangeOutcome::Answered;
    };
    const auto refuse = [&finish](std::string message) {
        return finish(ExchangeOutcome::Refused, ExchangeFailure::BadInput, std::move(message));
    };
    const auto aborted = [&finish] {
        return finish(ExchangeOutcome::Aborted, ExchangeFailure::Aborted);
    };

    // An abort that is already signalled ends the run before anything is checked or opened.
    if (abort != nullptr && abort->IsSignalled())
        return aborted();
    const bool https = input.https;

    // Everything that can be checked without the network, before any socket exists.
    if (input.port < 1 || input.port > 65535)
        return refuse(kBadPortMessage);
    // The body counts only up to its first zero byte, so a body that starts with a zero byte is
    // refused as empty.
    if (UpToZero(input.body).empty())
        return refuse(kEmptyBodyMessage);
    if (!input.requestName)
        return refuse(kNoRequestChosenMessage);
    std::string refusal;
    // A refusal comes with its reason in refusal, which is reported as the message for Refused.
    const auto message = BuildApiRequest(tokens, input.version, *input.requestName, input.host,
                                         input.body, &refusal);
    if (!message)
        return refuse(std::move(refusal));
    const auto show = [&input](std::string text) {
        return Masked(std::move(text), input.maskedValues);
    };
    // The request is masked once and reused for every place it is shown. The unmasked message is
    // what gets sent.
    const std::string shownRequest = show(*message);

    // Connection and ConnectTcp depend on the socket being non-blocking, because every wait is
    // done with WaitFor.
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!sock)
        return finish(ExchangeOutcome::Refused, ExchangeFailure::Other, kSocketFailedMessage);
    // Every write is a whole message, sent at once: the request, or a handshake flight.
    // Without this, the request that follows the client's last handshake flight of a
    // resumed session waits for the server's delayed acknowledgement (some 40 ms).
    const int noDelay = 1;
    ::setsockopt(sock.Get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    TlsClient::Context context;
    if (https) {
        TlsSetupError problem;
        // A context that cannot be built is reported before any lookup or connection. OpenSSL's
        // queue is printed first, followed by the sentence.
        context = tls.GetContext(input.tls, &problem);
        if (!context) {
            ReportOpensslErrors(reporter, DiagnosticStream::Output);
            reporter.AppendRecord(SetupSentence(reporter, problem, input.tls));
            return finish(ExchangeOutcome::Refused, ExchangeFailure::Other, kNoTlsLayerMessage);
        }
    }

    // From here on a connection is tried: the exchange ends with one item and one
    // plain-outcome entry.
    ExchangeItem item;
    item.started = WallClock::now();
    item.requestName = *input.requestName;
    item.host = input.host;
    item.port = static_cast<std::uint16_t>(input.port);
    item.https = https;
    item.request = shownRequest;
    // This start time applies to lookup failures and is set again before connecting.
    auto clockStart = Clock::now();
    // conclude records the item and the outcome entry for failures that happen before any reply is
    // read.
    const auto conclude = [&](ExchangeOutcome outcome, Outcome said, std::string sentence = {}) {
        item.duration =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - clockStart);
        item.failure = said.failure;
        item.outcome = show(said.sentence);
        reporter.AppendRecord(item.outcome);
        reporter.Exchange(item);
        return finish(outcome, said.failure, std::move(sentence));
    };

    // The lookup is bounded by limits.lookup and can be cut short by the abort event.
    const LookupResult destination = LookUpIPv4(input.host, limits.lookup, abort);
    if (destination.status == LookupStatus::Aborted)
        return aborted();
    if (destination.status != LookupStatus::Found) {
        return conclude(ExchangeOutcome::Refused,
                        LookupOutcome(reporter, input.host, destination, limits),
                        kCannotConnectMessage);
    }
    // The port was range-checked above, so this narrowing cannot change its value.
    const auto port = static_cast<std::uint16_t>(input.port);
    sockaddr_in address = destination.address;
    address.sin_port = htons(port);
    char addressText[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, addressText, sizeof addressText);
    const std::string where = std::string(addressText) + ":" + std::to_string(port);
    // The duration runs from connecting to the end of the reply.
    clockStart = Clock::now();
    int connectError = 0;
    const ConnectStatus connected =
        ConnectTcp(sock.Get(), address, Clock::now() + limits.connect, abort, &connectError);
    switch (connected) {
        case ConnectStatus::Aborted:
            return aborted();
        case ConnectStatus::Failed:
        case ConnectStatus::TimedOut:
            return conclude(ExchangeOutcome::Refused,
                            ConnectOutcome(reporter, connected, connectError, where, limits),
                            kCannotConnectMessage);
        case ConnectStatus::Connected:
            break;
    }

    std::unique_ptr<Connection> connection;
    bool clientCertGiven = false;
    if (https) {
        // Connect takes over the socket. On success the socket lives inside secured.connection.
        TlsClient::Result secured =
            tls.Connect(context, std::move(sock), input.host, port, destination.address,
                        destination.numeric, Clock::now() + limits.handshake, abort, reporter);
        if (secured.status == IoStatus::Aborted)
            return aborted();
        // The shown request and kSendingError are still recorded, so the record shows what would
        // have gone out.
        if (!secured.connection) {
            // The request never goes out in the clear.
            reporter.AppendRecord(shownRequest);
            reporter.AppendRecord(kSendingError);
            item.peerCertificate = secured.peer;
            return conclude(ExchangeOutcome::Failed, TlsOutcome(reporter, secured, input, limits));
        }
        connection = std::move(secured.connection);
        clientCertGiven = secured.clientCertGiven;
    } else {
        connection = std::make_unique<PlainConnection>(std::move(sock));
    }

    // The write deadline starts from now, separate from the connect and handshake limits.
    const IoResult write = connection->WriteAll(*message, Clock::now() + limits.write, abort);
    if (write.status == IoStatus::Aborted)
        return aborted();
    // A partial write is not Done, but the reply is still read so that anything the PBX answered
    // is shown.
    const bool written = write.status == IoStatus::Done;
    item.bytesSent = write.count;
    reporter.AppendRecord(shownRequest);
    if (!written)
        reporter.AppendRecord(kSendingError);

    Reply reply;
    ReadReply(*connection, limits, abort, reply);
    if (reply.end == ReplyEnd::Aborted)
        return aborted();
    // A TLS 1.3 server that wants (another) client certificate says so at the first read.
    TlsClient::Result lateRefusal;
    // OpensslReason reads the queue before ReportOpensslErrors prints it, and
    // ClientCertificateRefusal decides whether the failure was a refused client certificate.
    if (https && reply.end == ReplyEnd::Failed) {
        lateRefusal.problem = ClientCertificateRefusal(clientCertGiven);
        if (lateRefusal.problem != TlsProblem::None)
            lateRefusal.detail = OpensslReason();
        ReportOpensslErrors(reporter, DiagnosticStream::Error);
    }
    // Closed before judging. Over TLS, a close_notify goes out only if the stream is still in
    // order.
    connection->Close();
    const auto duration =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - clockStart);

    const ReplyJudgement judgement = JudgeReply(reply, limits);
    // The reply is shown as text, up to its first zero byte; a reply whose first byte is
    // zero counts as none.
    const std::string_view shown = UpToZero(reply.bytes);
    // A reply whose first byte is zero never counts as whole, even when its framing is complete.
    const bool whole = judgement.whole && !shown.empty();
    std::string entry(shown);
    for (const std::string& note : judgement.notes)
        AddNote(entry, note);
    // Only a whole reply may change the token, or say that the call failed.
    std::string pbxFailure;
    if (whole) {
        std::optional<std::string_view> body;
        if (reply.judge.IsHttp())
            body = reply.judge.Body();
        // A cut reply is passed as Cut, so CaptureToken can refuse it with RefusedCut.
        AddNote(entry, TokenNote(CaptureToken(tokens, shown, body,
                                              reply.Cut() ? ReplyKept::Cut : ReplyKept::Whole)));
        // PbxFailure reads only an uncut reply, and its answer is masked like every other shown
        // text.
        if (!reply.Cut())
            pbxFailure = show(PbxFailure(ReplyJson(shown, body)));
    }
    if (!entry.empty())
        reporter.AppendRecord(show(std::move(entry)));

    // item.reply keeps the received bytes as they arrived, while the record entries above are
    // masked.
    item.reply = reply.bytes;
    item.bytesReceived = reply.total;
    if (whole && reply.judge.IsHttp()) {
        item.statusCode = reply.judge.StatusCode();
        item.statusText = reply.judge.Reason();
    }
    Outcome said =
        lateRefusal.problem != TlsProblem::None
            ? TlsOutcome(reporter, lateRefusal, input, limits)
            : ReplyOutcome(reporter, reply, whole, shown.empty(), pbxFailure, duration, limits);
    // A failed write replaces whatever the reply produced, and reports how many of the message's
    // bytes went out.
    if (!written) {
        said = {ExchangeFailure::SendFailed,
                reporter.Tr(QT_TRANSLATE_NOOP("Core",
                                              "The request could not be sent (%1 of %2 bytes went "
                                              "out). Try again, and check the PBX if it keeps "
                                              "happening."),
                            {GroupThousands(write.count), GroupThousands(message->size())})};
    }
    item.duration = duration;
    item.failure = said.failure;
    if (written && whole)
        item.pbxFailure = pbxFailure;
    item.outcome = show(said.sentence);
    reporter.AppendRecord(item.outcome);
    reporter.Exchange(item);
    // Answered needs both the whole request written and a whole reply. A PBX failure inside that
    // reply still counts as answered.
    const bool answered = written && whole;
    return finish(answered ? ExchangeOutcome::Answered : ExchangeOutcome::Failed, said.failure);
}

}  // namespace morvane
