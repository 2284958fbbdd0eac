// Reading reports off one connection: what the bytes that arrive make, decided as they
// arrive. A connection carries either one report that is not HTTP (its first JSON object
// is logged; nothing is answered) or HTTP/1.1 requests, parsed by Boost.Beast, each of
// which is a report to log and answer. No sockets and no clock of its own: the connection
// feeds the bytes and the time, and acts on the events that come back. One report is read
// per connection: after an HTTP request the connection is answered and closed, and what
// the sender pipelined behind it is not read.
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
// bytes (in milliseconds).
inline constexpr int kReportIdleMs = 500;

// The request line and headers of an HTTP report together, at most.
inline constexpr std::size_t kReportHeaderLimit = 16 * 1024;

// An HTTP request must be whole this long after its first byte.
inline constexpr std::chrono::seconds kRequestTimeLimit{30};

// The time bounds of reading one report; tests shorten them.
struct ReportLimits {
    std::chrono::milliseconds quiet{kReportIdleMs};        // a report that is not HTTP ends
    std::chrono::milliseconds request{kRequestTimeLimit};  // an HTTP request must be whole
    // A connection that sends nothing (over TLS: nothing after its handshake) is closed
    // this long after its last bytes, or after it was opened.
    std::chrono::milliseconds idle{kRequestTimeLimit};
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

// What a connection has to do about the bytes it has read.
struct ReportEvent {
    enum class Kind {
        // The sender waits for "100 Continue" before it sends the body.
        Continue,
        // A whole HTTP request: log `logText` (when there is one), and only then answer 200.
        HttpReport,
        // An HTTP request that is refused: answer `status`, show the raw bytes with
        // `reason`, log nothing, close.
        HttpRefused,
        // The sender closed before its HTTP request was whole: show it with `reason`, log
        // nothing.
        HttpIncomplete,
        // A report that is not HTTP has ended: show it, log `logText`; nothing is answered.
        RawReport,
        // The sender closed or reset the connection before sending anything.
        Left,
    };
    Kind kind = Kind::Left;
    std::string raw;                     // the bytes of this report as they arrived
    std::optional<std::string> logText;  // the JSON object to log; none when there is none
    int status = 0;                      // HttpRefused: the answer's status code
    std::string reason;                  // HttpRefused, HttpIncomplete: why, for the entry
    // The same, as a text to translate (QT_TRANSLATE_NOOP("Core", ...)) and what fills its
    // %1, %2...
    const char* reasonFormat = nullptr;
    std::vector<std::string> reasonArgs;
    void SetReason(const char* format, std::vector<std::string> args);
    bool cut = false;  // RawReport: the buffer filled before it ended
    // HttpReport: the request line's method and target, and the Authorization field as
    // sent (empty when there is none).
    std::string method;
    std::string target;
    std::string authorization;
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
    // When something ends by time alone (500 ms of quiet for a report that is not HTTP,
    // 30 s for an HTTP request); none while the connection waits for a first byte.
    std::optional<Clock::time_point> Deadline() const;
    // Call when Deadline() has passed.
    std::vector<ReportEvent> Expire(Clock::time_point now);

    // Nothing more is to be read: the report has ended, was refused, or the sender left.
    bool Done() const { return m_done; }
    // Bytes received after the end of an HTTP request, which are not read as a report.
    std::size_t UnreadBytes() const { return m_pending.size(); }
    // Bytes of a report that has not ended yet are held.
    bool MidReport() const;

  private:
    enum class Mode { Undecided, Raw, Http };

    void FeedRaw(std::string_view bytes, std::vector<ReportEvent>& events);
    void FeedHttp(std::vector<ReportEvent>& events);
    void EndRaw(std::vector<ReportEvent>& events);
    void EndUndecided(std::vector<ReportEvent>& events);
    void Refuse(int status, const char* format, std::vector<std::string> args,
                std::vector<ReportEvent>& events);
    void StartRequest();

    struct Http;  // the Beast parser and what the current request has consumed

    const ReportLimits m_limits;
    Mode m_mode = Mode::Undecided;
    bool m_done = false;

    // Deciding whether the connection speaks HTTP: the first line is matched against
    // "METHOD SP target SP HTTP/" as it arrives.
    std::string m_head;  // the bytes received while undecided
    Clock::time_point m_firstByte{};
    std::size_t m_linePos = 0;
    int m_lineState = 0;

    // A report that is not HTTP.
    std::string m_raw;
    JsonObjectScanner m_scanner;
    bool m_rawEnded = false;  // a zero byte or the closed object was seen
    Clock::time_point m_lastBytes{};

    // HTTP.
    std::unique_ptr<Http> m_http;
    std::string m_pending;  // received, not yet taken by the parser
    Clock::time_point m_requestStart{};
    bool m_requestStarted = false;
};

}  // namespace morvane
