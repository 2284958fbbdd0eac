// Reading reports off one connection: what the bytes that arrive make, decided as they
// arrive. A connection carries either one report that is not HTTP (its first JSON object
// is logged; nothing is answered) or HTTP/1.1 requests, parsed by Boost.Beast, each of
// which is a report to log and answer. An HTTP report's body is taken only as whole JSON
// objects: every object it holds is logged, one line each, or the report is refused and
// nothing is. No sockets and no clock of its own: the connection feeds the bytes and the
// time, and acts on the events that come back. The reader stops after each HTTP request;
// a connection that stays open (keep-alive) has it read the next one, starting with what
// the sender pipelined behind the last, once the last has been answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_status.h"
#include "core/text.h"

namespace morvane {

// A report that is not HTTP is read up to this many bytes; an HTTP body may be this long.
inline constexpr std::size_t kReportBufferSize = 204800;

// A report that is not HTTP is taken as complete once this long has passed without new
// bytes (in milliseconds), unless its JSON object has begun and not closed yet: then it is
// read until the object closes, the sender closes, or the request time bound.
inline constexpr int kReportIdleMs = 500;

// The request line and headers of an HTTP report together, at most.
inline constexpr std::size_t kReportHeaderLimit = 16 * 1024;

// An HTTP request must be whole this long after its first byte.
inline constexpr std::chrono::seconds kRequestTimeLimit{30};

// A connection that stays open after its answer is closed when no next request has come
// this long after it.
inline constexpr std::chrono::seconds kKeepAliveIdleLimit{60};

// Requests one connection that stays open may carry; the last of them is answered with
// Connection: close.
inline constexpr std::size_t kRequestsPerConnection = 1000;

// The bounds of reading reports off one connection; tests shorten them.
struct ReportLimits {
    std::chrono::milliseconds quiet{kReportIdleMs};  // a report that is not HTTP ends
    // An HTTP request must be whole, and the JSON object of a report that is not HTTP must
    // close, this long after the first byte.
    std::chrono::milliseconds request{kRequestTimeLimit};
    // A connection that sends nothing (over TLS: nothing after its handshake) is closed
    // this long after its last bytes, or after it was opened.
    std::chrono::milliseconds idle{kRequestTimeLimit};
    // A connection that stays open after an answer and sends no next request is closed this
    // long after the answer.
    std::chrono::milliseconds keepAliveIdle{kKeepAliveIdleLimit};
    // HTTP requests one connection carries at most.
    std::size_t requestsPerConnection = kRequestsPerConnection;
};

struct JsonObjectSpan {
    static constexpr std::size_t npos = std::string_view::npos;
    std::size_t begin = npos;  // index of the first '{'; npos when there is none
    std::size_t end = npos;    // one past its matching '}'; npos when it never closes
};

// Finds the first JSON object in text that arrives in pieces: it starts at the first '{'
// and ends at the '}' that balances it; braces inside JSON strings (with their backslash
// escapes) do not count. Each byte is looked at once, however the text is split.
class JsonObjectScanner {
  public:
    // Scans `more`, which continues the text given so far. Returns the span once the
    // object has closed (then it stays closed and later text is not looked at).
    void Feed(std::string_view more);
    const JsonObjectSpan& Span() const { return m_span; }
    bool Closed() const { return m_span.end != JsonObjectSpan::npos; }

  private:
    JsonObjectSpan m_span;
    std::size_t m_offset = 0;  // bytes fed so far
    std::size_t m_depth = 0;
    bool m_inString = false;
    bool m_escaped = false;
};

// The first JSON object in `text` (see JsonObjectScanner).
JsonObjectSpan FindFirstJsonObject(std::string_view text);

// The text of a report: its bytes up to the first zero byte, or all of them.
std::string_view ReportText(std::string_view received);

// The JSON objects an HTTP report's body holds, in order: objects one after another
// (concatenated or one per line) and top-level arrays of objects, with JSON white space
// between them. An object is taken from its '{' to the '}' that balances it (braces inside
// strings do not count); what is inside is not judged further. A body of white space only
// holds none and is fine. Anything else makes the body unfit and `whyFormat` says why:
// no object at all, an object or array that does not close, a zero byte, or anything but
// objects and white space (text before, between or after them, an array element that is
// not an object), so that a report is logged whole or not at all.
struct BodyObjects {
    std::vector<std::string_view> objects;  // views into the body
    const char* whyFormat = nullptr;        // QT_TRANSLATE_NOOP("Core", ...); null: fine
    std::vector<std::string> whyArgs;
};
BodyObjects FindBodyObjects(std::string_view body);

// What a connection has to do about the bytes it has read.
struct ReportEvent {
    enum class Kind {
        // The sender waits for "100 Continue" before it sends the body.
        Continue,
        // A whole HTTP request: log `logTexts` (one line each, all or none), and only then
        // answer 200.
        HttpReport,
        // An HTTP request that is refused: answer `status`, show the raw bytes with
        // `reason`, log nothing, close. A whole request whose body is not JSON objects is
        // refused with 422 and carries its method, target and Authorization field.
        HttpRefused,
        // The sender closed before its HTTP request was whole: show it with `reason`, log
        // nothing.
        HttpIncomplete,
        // A report that is not HTTP has ended: show it, log `logTexts`; nothing is answered.
        // When its JSON object began and never closed, `reason` says so and nothing is
        // logged.
        RawReport,
        // The sender closed or reset the connection before sending anything.
        Left,
    };
    Kind kind = Kind::Left;
    std::string raw;                     // the bytes of this report as they arrived
    std::vector<std::string> logTexts;  // the JSON objects to log, in order; may be none
    int status = 0;                     // HttpRefused: the answer's status code
    std::string reason;  // HttpRefused, HttpIncomplete, an incomplete RawReport: why

    // The same, as a text to translate (QT_TRANSLATE_NOOP("Core", ...)) and what fills its
    // %1, %2...
    const char* reasonFormat = nullptr;
    std::vector<std::string> reasonArgs;
    void SetReason(const char* format, std::vector<std::string> args);
    bool cut = false;  // RawReport: the buffer filled before it ended
    // HttpReport (and a 422 refusal): the request line's method and target, and the
    // Authorization field as sent (empty when there is none).
    std::string method;
    std::string target;
    std::string authorization;
    // HttpReport: the request lets the connection stay open after its answer (HTTP/1.1
    // without "Connection: close", HTTP/1.0 with "Connection: keep-alive"), and whether it
    // came as HTTP/1.0, whose answer must say so to keep it.
    bool keepAlive = false;
    bool http10 = false;
};

class ReportReader {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ReportReader(ReportLimits limits = {});
    ~ReportReader();
    ReportReader(const ReportReader&) = delete;
    ReportReader& operator=(const ReportReader&) = delete;

    // Bytes as they arrive at `now`. Returns the events they complete, in order.
    std::vector<ReportEvent> Feed(std::string_view bytes, Clock::time_point now);
    // The sender closed the connection (or reset it).
    std::vector<ReportEvent> Closed();
    // When something ends by time alone (500 ms of quiet for a report that is not HTTP and
    // for a request without a length after its headers, 30 s for a report whose JSON
    // object is open and for an HTTP request); none while the connection waits for a first
    // byte.
    std::optional<Clock::time_point> Deadline() const;
    // Call when Deadline() has passed.
    std::vector<ReportEvent> Expire(Clock::time_point now);

    // After an HTTP report has been answered on a connection that stays open: reads the
    // next request, beginning with the bytes received behind the last one (at `now`).
    // Returns the events they complete; none when the reader has not ended an HTTP request.
    std::vector<ReportEvent> NextRequest(Clock::time_point now);

    // Nothing more is to be read: the report has ended, was refused, or the sender left
    // (until NextRequest).
    bool Done() const { return m_done; }
    // Bytes received after the end of an HTTP request, not read yet (a next request, or
    // what is never read when the connection closes after its answer).
    std::size_t UnreadBytes() const { return m_pending.size(); }
    // Bytes of a report that has not ended yet are held.
    bool MidReport() const;

  private:
    enum class Mode { Undecided, Raw, Http };

    // How a report that is not HTTP comes to its end.
    enum class RawEnd { Quiet, Closed, TimeBound };

    void FeedRaw(std::string_view bytes, std::vector<ReportEvent>& events);
    void FeedHttp(std::vector<ReportEvent>& events);
    bool ObjectOpen() const;
    void EndRaw(RawEnd end, std::vector<ReportEvent>& events);
    void EndUndecided(RawEnd end, std::vector<ReportEvent>& events);
    void StartHttp(std::vector<ReportEvent>& events);
    // Whole headers: refuses what the framing does not allow. False when refused.
    bool CheckHeaders(std::vector<ReportEvent>& events);
    void RequestDone(std::vector<ReportEvent>& events);
    void RefuseLengthless(std::vector<ReportEvent>& events);
    void Refuse(int status, const char* format, std::vector<std::string> args,
                std::vector<ReportEvent>& events);
    void StartRequest();

    struct Http;  // the Beast parser and what the current request has consumed

    const ReportLimits m_limits;
    Mode m_mode = Mode::Undecided;
    bool m_done = false;

    // Deciding whether the connection speaks HTTP: the first line is matched against
    // "METHOD SP target SP HTTP/" as it arrives, after one empty line that may come first.
    // A line of another shape that still ends in " HTTP/1.x" is a malformed request.
    enum class Line { Start, EmptyLine, Method, TargetStart, Target, Version, Malformed };
    std::string m_head;  // the bytes received while undecided
    Clock::time_point m_firstByte{};
    std::size_t m_linePos = 0;
    std::size_t m_lineStart = 0;  // past the empty line, when there is one
    Line m_line = Line::Start;
    std::size_t m_versionPos = 0;  // Version: how much of "HTTP/" has matched

    // A report that is not HTTP.
    std::string m_raw;
    JsonObjectScanner m_scanner;
    bool m_rawEnded = false;  // a zero byte or the closed object was seen
    bool m_rawZero = false;   // a zero byte was seen
    Clock::time_point m_lastBytes{};

    // HTTP.
    std::unique_ptr<Http> m_http;
    std::string m_pending;  // received, not yet taken by the parser
    Clock::time_point m_requestStart{};
    bool m_requestStarted = false;
    // The request has neither Content-Length nor chunked coding and its headers are in:
    // taken once quiet shows no body follows; refused with 411 when bytes do.
    bool m_lengthless = false;
};

}  // namespace morvane
