#include "server/report_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstdio>

namespace morvane {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kMaxMethodLength = 16;

// The shortest run of bytes that can end a chunked body: "0" CRLF CRLF.
constexpr std::size_t kShortestChunkTail = 5;

bool IsUpper(char c) {
    return c >= 'A' && c <= 'Z';
}

// A visible character of a request target (no space, no control character).
bool IsTargetChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
}

// The first JSON object of a text, or none when the text has no '{'. An object that
// never closes runs to the end of the text.
std::optional<std::string> ObjectOf(std::string_view text, const JsonObjectSpan& span) {
    if (span.begin == JsonObjectSpan::npos)
        return std::nullopt;
    const std::size_t end = span.end == JsonObjectSpan::npos ? text.size() : span.end;
    return std::string(text.substr(span.begin, end - span.begin));
}

// "30 s", "1.5 s".
std::string SecondsText(std::chrono::milliseconds time) {
    std::string text = std::to_string(time.count() / 1000);
    if (time.count() % 1000 != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(time.count() % 1000));
        std::string f = fraction;
        while (f.back() == '0')
            f.pop_back();
        text += f;
    }
    return text + " s";
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON objects

void JsonObjectScanner::Feed(std::string_view more) {
    if (Closed())
        return;
    for (std::size_t i = 0; i < more.size(); ++i) {
        const char c = more[i];
        if (m_span.begin == JsonObjectSpan::npos) {
            if (c == '{') {
                m_span.begin = m_offset + i;
                m_depth = 1;
            }
            continue;
        }
        if (m_inString) {
            if (m_escaped) {
                m_escaped = false;
            } else if (c == '\\') {
                m_escaped = true;
            } else if (c == '"') {
                m_inString = false;
            }
            continue;
        }
        if (c == '"') {
            m_inString = true;
        } else if (c == '{') {
            ++m_depth;
        } else if (c == '}' && --m_depth == 0) {
            m_span.end = m_offset + i + 1;
            break;
        }
    }
    m_offset += more.size();
}

JsonObjectSpan FindFirstJsonObject(std::string_view text) {
    JsonObjectScanner scanner;
    scanner.Feed(text);
    return scanner.Span();
}

std::string_view ReportText(std::string_view received) {
    return received.substr(0, received.find('\0'));
}

// ---------------------------------------------------------------------------
// The reader

struct ReportReader::Http {
    std::optional<http::request_parser<http::string_body>> parser;
    std::string raw;  // the bytes the parser has taken for the current request
    bool continueSent = false;
};

ReportReader::ReportReader(ReportLimits limits)
    : m_limits(limits), m_http(std::make_unique<Http>()) {}
ReportReader::~ReportReader() = default;

bool ReportReader::MidReport() const {
    switch (m_mode) {
        case Mode::Undecided:
            return !m_head.empty();
        case Mode::Raw:
            return !m_done;
        case Mode::Http:
            return !m_done && m_requestStarted;
    }
    return false;
}

std::optional<ReportReader::Clock::time_point> ReportReader::Deadline() const {
    if (m_done)
        return std::nullopt;
    switch (m_mode) {
        case Mode::Undecided:
            if (m_head.empty())
                return std::nullopt;
            [[fallthrough]];
        case Mode::Raw:
            return m_lastBytes + m_limits.quiet;
        case Mode::Http:
            if (!m_requestStarted)
                return std::nullopt;
            return m_requestStart + m_limits.request;
    }
    return std::nullopt;
}

std::vector<ReportEvent> ReportReader::Feed(std::string_view bytes, Clock::time_point now) {
    std::vector<ReportEvent> events;
    if (m_done || bytes.empty())
        return events;
    m_lastBytes = now;
    switch (m_mode) {
        case Mode::Raw:
            FeedRaw(bytes, events);
            return events;
        case Mode::Http:
            m_pending.append(bytes);
            FeedHttp(events);
            return events;
        case Mode::Undecided:
            break;
    }

    // Match the first line against "METHOD SP target SP HTTP/", each byte once.
    if (m_head.empty())
        m_firstByte = now;  // an HTTP request's time runs from here
    m_head.append(bytes);
    constexpr std::string_view kVersion = "HTTP/";
    bool http = false;
    bool raw = false;
    for (; m_linePos < m_head.size() && m_linePos < kReportHeaderLimit && !http && !raw;
         ++m_linePos) {
        const char c = m_head[m_linePos];
        if (m_lineState == 0) {  // the method
            if (IsUpper(c) && m_linePos < kMaxMethodLength) {
                continue;
            }
            raw = m_linePos == 0 || c != ' ';
            m_lineState = 1;
        } else if (m_lineState == 1) {  // the target's first character
            raw = !IsTargetChar(c);
            m_lineState = 2;
        } else if (m_lineState == 2) {  // the rest of the target
            if (c == ' ') {
                m_lineState = 3;
            } else {
                raw = !IsTargetChar(c);
            }
        } else {  // "HTTP/", then Beast judges the rest
            raw = c != kVersion[static_cast<std::size_t>(m_lineState - 3)];
            http = !raw && ++m_lineState == 3 + static_cast<int>(kVersion.size());
        }
    }
    // A first line this long without its end is a request whose headers are too large.
    http = http || (!raw && m_linePos >= kReportHeaderLimit);
    if (raw) {
        m_mode = Mode::Raw;
        std::string head = std::move(m_head);
        m_head.clear();
        FeedRaw(head, events);
    } else if (http) {
        m_mode = Mode::Http;
        m_pending = std::move(m_head);
        m_head.clear();
        StartRequest();
        m_requestStarted = true;
        m_requestStart = m_firstByte;
        FeedHttp(events);
    }
    return events;
}

std::vector<ReportEvent> ReportReader::Closed() {
    std::vector<ReportEvent> events;
    if (m_done)
        return events;
    switch (m_mode) {
        case Mode::Undecided:
            if (m_head.empty()) {
                events.push_back({});  // Left
                m_done = true;
                return events;
            }
            EndUndecided(events);
            return events;
        case Mode::Raw:
            EndRaw(events);
            return events;
        case Mode::Http:
            break;
    }
    m_done = true;
    if (!m_requestStarted)
        return events;  // closed between requests
    ReportEvent event;
    event.kind = ReportEvent::Kind::HttpIncomplete;
    event.raw = m_http->raw + m_pending;
    const auto& parser = *m_http->parser;
    if (!parser.is_header_done()) {
        event.SetReason(
            QT_TRANSLATE_NOOP("Core", "the sender closed before the end of the headers"), {});
    } else if (parser.chunked()) {
        event.SetReason(QT_TRANSLATE_NOOP(
                            "Core", "the sender closed before the last chunk, after %1 body bytes"),
                        {std::to_string(parser.get().body().size())});
    } else {
        event.SetReason(QT_TRANSLATE_NOOP("Core", "the sender closed after %1 of %2 body bytes"),
                        {std::to_string(parser.get().body().size()),
                         std::to_string(parser.content_length().value_or(0))});
    }
    events.push_back(std::move(event));
    return events;
}

std::vector<ReportEvent> ReportReader::Expire(Clock::time_point now) {
    std::vector<ReportEvent> events;
    const auto deadline = Deadline();
    if (!deadline || now < *deadline)
        return events;
    switch (m_mode) {
        case Mode::Undecided:
            EndUndecided(events);
            break;
        case Mode::Raw:
            EndRaw(events);
            break;
        case Mode::Http:
            Refuse(408,
                   QT_TRANSLATE_NOOP("Core", "the request was not whole %1 after its first byte"),
                   {SecondsText(m_limits.request)}, events);
            break;
    }
    return events;
}

// ---------------------------------------------------------------------------
// Reports that are not HTTP

void ReportReader::FeedRaw(std::string_view bytes, std::vector<ReportEvent>& events) {
    const std::size_t room = kReportBufferSize - m_raw.size();
    const std::string_view taken = bytes.substr(0, room);
    m_raw.append(taken);
    if (!m_rawEnded) {
        // The text ends at a zero byte; the object is looked for in the text only.
        const std::size_t zero = taken.find('\0');
        m_scanner.Feed(taken.substr(0, zero));
        m_rawEnded = zero != std::string_view::npos || m_scanner.Closed();
    }
    if (m_rawEnded || m_raw.size() == kReportBufferSize)
        EndRaw(events);
}

// What never became an HTTP request line when the report ended is a report of the other kind.
void ReportReader::EndUndecided(std::vector<ReportEvent>& events) {
    m_mode = Mode::Raw;
    std::string head = std::move(m_head);
    m_head.clear();
    FeedRaw(head, events);
    if (!m_done)
        EndRaw(events);
}

void ReportReader::EndRaw(std::vector<ReportEvent>& events) {
    ReportEvent event;
    event.kind = ReportEvent::Kind::RawReport;
    event.cut = !m_rawEnded && m_raw.size() == kReportBufferSize;
    event.logText = ObjectOf(ReportText(m_raw), m_scanner.Span());
    event.raw = std::move(m_raw);
    m_raw.clear();
    m_done = true;
    events.push_back(std::move(event));
}

// ---------------------------------------------------------------------------
// HTTP

void ReportReader::StartRequest() {
    auto& parser = m_http->parser.emplace();
    parser.header_limit(static_cast<std::uint32_t>(kReportHeaderLimit));
    parser.body_limit(kReportBufferSize);
    parser.eager(true);
    m_http->raw.clear();
    m_http->continueSent = false;
    m_requestStarted = false;
}

void ReportEvent::SetReason(const char* format, std::vector<std::string> args) {
    reasonFormat = format;
    reasonArgs = std::move(args);
    reason = FormatText(format, reasonArgs);
}

void ReportReader::Refuse(int status, const char* format, std::vector<std::string> args,
                          std::vector<ReportEvent>& events) {
    ReportEvent event;
    event.kind = ReportEvent::Kind::HttpRefused;
    event.status = status;
    event.SetReason(format, std::move(args));
    event.raw = m_http->raw + m_pending;
    m_pending.clear();
    m_done = true;
    events.push_back(std::move(event));
}

void ReportReader::FeedHttp(std::vector<ReportEvent>& events) {
    while (!m_done && !m_pending.empty()) {
        auto& parser = *m_http->parser;
        // Before a chunk-size line the parser is given at least the shortest rest a chunked
        // body can have ("0" CRLF CRLF): fewer bytes cannot finish it, and Beast 1.74
        // asserts when the last chunk's line comes back to it shorter than that.
        if (parser.is_header_done() && parser.chunked() && m_pending.size() < kShortestChunkTail)
            return;
        boost::beast::error_code ec;
        const std::size_t used =
            parser.put(boost::asio::const_buffer(m_pending.data(), m_pending.size()), ec);
        m_http->raw.append(m_pending, 0, used);
        m_pending.erase(0, used);
        if (ec && ec != http::error::need_more) {
            if (ec == http::error::header_limit) {
                Refuse(431,
                       QT_TRANSLATE_NOOP("Core", "the request line and headers exceed %1 bytes"),
                       {std::to_string(kReportHeaderLimit)}, events);
            } else if (ec == http::error::body_limit) {
                Refuse(413, QT_TRANSLATE_NOOP("Core", "the body exceeds %1 bytes"),
                       {std::to_string(kReportBufferSize)}, events);
            } else {
                Refuse(400, "%1", {ec.message()}, events);
            }
            return;
        }
        if (parser.is_done()) {
            auto message = parser.release();
            ReportEvent event;
            event.kind = ReportEvent::Kind::HttpReport;
            event.raw = std::move(m_http->raw);
            event.method = std::string(message.method_string());
            event.target = std::string(message.target());
            event.authorization = std::string(message[http::field::authorization]);
            const std::string_view text = ReportText(message.body());
            event.logText = ObjectOf(text, FindFirstJsonObject(text));
            m_done = true;
            events.push_back(std::move(event));
            return;
        }
        if (parser.is_header_done() && !m_http->continueSent &&
            boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            m_http->continueSent = true;
            ReportEvent event;
            event.kind = ReportEvent::Kind::Continue;
            events.push_back(std::move(event));
        }
        if (ec == http::error::need_more || used == 0)
            break;
    }
}

}  // namespace morvane
