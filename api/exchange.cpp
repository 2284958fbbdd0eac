#include "api/exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "api/connection.h"
#include "api/net_wait.h"
#include "api/request_message.h"
#include "core/unique_fd.h"

namespace morvane {
namespace {

constexpr const char* kSendingError = "Sending error.";

std::string_view UpToZero(std::string_view s) {
    const auto zero = s.find('\0');
    return zero == std::string_view::npos ? s : s.substr(0, zero);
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
void ReadReply(Connection& connection, const ExchangeLimits& limits, const WakeEvent* abort,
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
        const IoResult got = connection.ReadSome(buffer, room, until, abort);
        switch (got.status) {
            case IoStatus::Done: {
                const std::string_view piece(buffer, got.count);
                const std::size_t keep =
                    std::min(piece.size(), kMaxReplyBytes - reply.bytes.size());
                reply.bytes.append(piece.substr(0, keep));
                reply.total += piece.size();
                reply.judge.Feed(piece);
                lastArrival = Clock::now();
                continue;
            }
            case IoStatus::Closed:
                reply.judge.Finish();
                reply.end = ReplyEnd::Closed;
                return;
            case IoStatus::TimedOut:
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

}  // namespace

bool RunExchange(const ExchangeInput& input, const Reporter& reporter, TokenStore& tokens,
                 TlsClient& tls, const WakeEvent* abort, const ExchangeLimits& limits) {
    const SigpipeBlock noSigpipe;
    reporter.Exchange({ExchangeState::Started, {}, {}});
    const auto finish = [&reporter](ExchangeOutcome outcome, std::string message = {}) {
        reporter.Exchange({ExchangeState::Finished, outcome, std::move(message)});
        return outcome == ExchangeOutcome::Answered;
    };
    const auto refuse = [&finish](std::string message) {
        return finish(ExchangeOutcome::Refused, std::move(message));
    };
    const auto aborted = [&finish] { return finish(ExchangeOutcome::Aborted); };

    if (abort != nullptr && abort->IsSignalled())
        return aborted();
    const bool https = input.https;

    // Everything that can be checked without the network, before any socket exists.
    if (input.port < 1 || input.port > 65535)
        return refuse(kBadPortMessage);
    if (UpToZero(input.body).empty())
        return refuse(kEmptyBodyMessage);
    if (!input.requestName)
        return refuse(kNoRequestChosenMessage);
    std::string refusal;
    const auto message = BuildApiRequest(tokens, input.version, *input.requestName, input.host,
                                         input.body, &refusal);
    if (!message)
        return refuse(std::move(refusal));

    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!sock)
        return refuse(kSocketFailedMessage);
    // Every write is a whole message, sent at once: the request, or a handshake flight.
    // Without this, the request that follows the client's last handshake flight of a
    // resumed session waits for the server's delayed acknowledgement (some 40 ms).
    const int noDelay = 1;
    ::setsockopt(sock.Get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    TlsClient::Context context;
    if (https) {
        context = tls.GetContext();
        if (!context) {
            ReportOpensslErrors(reporter, DiagnosticStream::Output);
            return refuse(kNoTlsLayerMessage);
        }
    }

    const LookupResult destination = LookUpIPv4(input.host, limits.lookup, abort);
    if (destination.status == LookupStatus::Aborted)
        return aborted();
    if (destination.status != LookupStatus::Found)
        return refuse(kCannotConnectMessage);
    const auto port = static_cast<std::uint16_t>(input.port);
    sockaddr_in address = destination.address;
    address.sin_port = htons(port);
    switch (ConnectTcp(sock.Get(), address, Clock::now() + limits.connect, abort)) {
        case ConnectStatus::Aborted:
            return aborted();
        case ConnectStatus::Failed:
        case ConnectStatus::TimedOut:
            return refuse(kCannotConnectMessage);
        case ConnectStatus::Connected:
            break;
    }

    std::unique_ptr<Connection> connection;
    if (https) {
        TlsClient::Result secured =
            tls.Connect(context, std::move(sock), input.host, port, destination.address,
                        destination.numeric, Clock::now() + limits.handshake, abort, reporter);
        if (secured.status == IoStatus::Aborted)
            return aborted();
        if (!secured.connection) {
            // The request never goes out in the clear.
            reporter.AppendRecord(*message);
            reporter.AppendRecord(kSendingError);
            return finish(ExchangeOutcome::Failed);
        }
        connection = std::move(secured.connection);
    } else {
        connection = std::make_unique<PlainConnection>(std::move(sock));
    }

    const IoResult write = connection->WriteAll(*message, Clock::now() + limits.write, abort);
    if (write.status == IoStatus::Aborted)
        return aborted();
    const bool written = write.status == IoStatus::Done;
    reporter.AppendRecord(*message);
    if (!written)
        reporter.AppendRecord(kSendingError);

    Reply reply;
    ReadReply(*connection, limits, abort, reply);
    if (reply.end == ReplyEnd::Aborted)
        return aborted();
    if (https && reply.end == ReplyEnd::Failed)
        ReportOpensslErrors(reporter, DiagnosticStream::Error);
    connection->Close();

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
        AddNote(entry, TokenNote(CaptureToken(tokens, shown, body)));
    }
    if (!entry.empty())
        reporter.AppendRecord(std::move(entry));
    return finish(written && whole ? ExchangeOutcome::Answered : ExchangeOutcome::Failed);
}

}  // namespace morvane
