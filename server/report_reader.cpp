#include "server/report_reader.h"
#include "core/text.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace morvane {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kMaxMethodLength = 16;

// The shortest run of bytes that can end a chunked body: "0" CRLF CRLF.
constexpr std::size_t kShortestChunkTail = 5;

// The end of a request line: " HTTP/1." and a digit.
bool EndsInHttpVersion(std::string_view line) {
    constexpr std::string_view kVersion = " HTTP/1.";
    return line.size() > kVersion.size() && line.back() >= '0' && line.back() <= '9' &&
           line.substr(line.size() - 1 - kVersion.size(), kVersion.size()) == kVersion;
}

bool IsUpper(char c) {
    return c >= 'A' && c <= 'Z';
}

// A visible character of a request target (no space, no control character).
bool IsTargetChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
}

bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The bytes a parser waiting at a chunk line has not taken: the CR LF that ends the data
// before them, the chunk-size line, and after the last chunk ("0") its trailer lines. True
// when one of those lines ends in a bare LF, which never becomes a line end for the parser.
bool ChunkLineHasBareLf(std::string_view pending) {
    std::size_t i = pending.starts_with("\r\n") ? 2 : 0;
    const std::size_t lineStart = i;
    for (; i < pending.size() && pending[i] != '\n'; ++i) {
    }
    if (i == pending.size())
        return false;  // the line is not in yet
    if (i == lineStart || pending[i - 1] != '\r')
        return true;
    // The last chunk: its size is zeros, and trailer lines follow up to an empty line.
    const std::string_view line = pending.substr(lineStart, i - 1 - lineStart);
    const std::string_view size = line.substr(0, line.find_first_of("; \t"));
    if (size.empty() || size.find_first_not_of('0') != std::string_view::npos)
        return false;
    for (std::size_t from = i + 1;;) {
        const std::size_t end = pending.find('\n', from);
        if (end == std::string_view::npos)
            return false;
        if (end == from || pending[end - 1] != '\r')
            return true;
        if (end == from + 1)
            return false;  // the empty line that ends the trailers
        from = end + 1;
    }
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

BodyObjects FindBodyObjects(std::string_view body) {
    BodyObjects found;
    auto unfit = [&found](const char* format, std::optional<std::size_t> at) {
        found.objects.clear();
        found.whyFormat = format;
        if (at)
            found.whyArgs = {std::to_string(*at)};
        return found;
    };
    const auto noObject = QT_TRANSLATE_NOOP("Core", "the body holds no JSON object");
    const auto notClosed = QT_TRANSLATE_NOOP("Core", "the JSON object at offset %1 does not close");
    if (const std::size_t zero = body.find('\0'); zero != std::string_view::npos)
        return unfit(QT_TRANSLATE_NOOP("Core", "the body holds a zero byte at offset %1"), zero);
    const auto notObjects = QT_TRANSLATE_NOOP(
        "Core", "the body holds something other than JSON objects at offset %1");
    std::size_t pos = 0;
    auto skipSpace = [&] {
        while (pos < body.size() && IsJsonSpace(body[pos]))
            ++pos;
    };
    // The object at pos; false when it does not close.
    auto object = [&] {
        const JsonObjectSpan span = FindFirstJsonObject(body.substr(pos));
        if (span.end == JsonObjectSpan::npos)
            return false;
        found.objects.push_back(body.substr(pos, span.end));
        pos += span.end;
        return true;
    };
    skipSpace();
    const bool blank = pos == body.size();
    if (!blank && body.find('{', pos) == std::string_view::npos)
        return unfit(noObject, std::nullopt);
    while (skipSpace(), pos < body.size()) {
        const std::size_t at = pos;
        if (body[pos] == '{') {
            if (!object())
                return unfit(notClosed, at);
        } else if (body[pos] == '[') {
            ++pos;
            skipSpace();
            bool closed = pos < body.size() && body[pos] == ']';
            while (!closed) {
                skipSpace();
                if (pos == body.size())
                    break;
                if (body[pos] != '{')
                    return unfit(notObjects, pos);
                const std::size_t element = pos;
                if (!object())
                    return unfit(notClosed, element);
                skipSpace();
                if (pos < body.size() && body[pos] == ',') {
                    ++pos;
                } else if (pos < body.size() && body[pos] == ']') {
                    closed = true;
                } else if (pos < body.size()) {
                    return unfit(notObjects, pos);
                }
            }
            if (!closed)
                return unfit(QT_TRANSLATE_NOOP("Core", "the array at offset %1 does not close"),
                             at);
            ++pos;
        } else {
            return unfit(notObjects, pos);
        }
    }
    if (found.objects.empty() && !blank)
        return unfit(noObject, std::nullopt);  // an empty array
    return found;
}

// ---------------------------------------------------------------------------
// The reader

struct ReportReader::Http {
    // Told each chunk's size; declared first, it outlives the parser that holds it by
    // reference.
    std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)>
        onChunkHeader;
    std::optional<http::request_parser<http::string_body>> parser;
    std::string raw;  // the bytes the parser has taken for the current request
    bool continueSent = false;
    bool headersChecked = false;
    // Where the body stands once the current chunk's data is in; the parser is inside a
    // chunk's data while the body is shorter.
    std::uint64_t chunkEnd = 0;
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

bool ReportReader::ObjectOpen() const {
    return m_scanner.Span().begin != JsonObjectSpan::npos && !m_scanner.Closed();
}

std::optional<ReportReader::Clock::time_point> ReportReader::Deadline() const {
    if (m_done)
        return std::nullopt;
    switch (m_mode) {
        case Mode::Undecided:
            if (m_head.empty())
                return std::nullopt;
            return m_lastBytes + m_limits.quiet;
        case Mode::Raw:
            // Quiet does not end an object that has begun: its time runs from the first byte.
            if (ObjectOpen())
                return m_firstByte + m_limits.request;
            return m_lastBytes + m_limits.quiet;
        case Mode::Http:
            if (!m_requestStarted)
                return std::nullopt;
            if (m_lengthless)
                return std::min(m_lastBytes + m_limits.quiet, m_requestStart + m_limits.request);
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
            if (!m_requestStarted) {
                // The first byte of a next request on a connection that stays open.
                m_requestStarted = true;
                m_requestStart = now;
            }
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
    bool malformed = false;  // a request line of the wrong shape
    for (; m_linePos < m_head.size() && m_linePos < m_lineStart + kReportHeaderLimit && !http &&
           !raw && !malformed;
         ++m_linePos) {
        const char c = m_head[m_linePos];
        switch (m_line) {
            case Line::Start:  // one empty line may come before the request line
                if (c == '\r') {
                    m_line = Line::EmptyLine;
                    continue;
                }
                m_line = Line::Method;
                [[fallthrough]];
            case Line::Method:
                if (IsUpper(c) && m_linePos - m_lineStart < kMaxMethodLength)
                    continue;
                if (m_linePos == m_lineStart || c != ' ') {
                    m_line = Line::Malformed;
                    break;
                }
                m_line = Line::TargetStart;
                continue;
            case Line::EmptyLine:
                if (c != '\n') {
                    m_line = Line::Malformed;
                    break;
                }
                m_lineStart = m_linePos + 1;
                m_line = Line::Method;
                continue;
            case Line::TargetStart:
                m_line = IsTargetChar(c) ? Line::Target : Line::Malformed;
                break;
            case Line::Target:
                if (c == ' ')
                    m_line = Line::Version;
                else if (!IsTargetChar(c))
                    m_line = Line::Malformed;
                break;
            case Line::Version:  // "HTTP/", then Beast judges the rest
                if (c != kVersion[m_versionPos]) {
                    m_line = Line::Malformed;
                    break;
                }
                http = ++m_versionPos == kVersion.size();
                break;
            case Line::Malformed:
                break;
        }
        malformed = m_line == Line::Malformed;
    }
    if (malformed) {
        // The line is not a request line. It is a malformed request when it ends in
        // " HTTP/1.x" (lower-case method, two spaces...), and a report of the other kind
        // when it cannot be one: an object or a zero byte comes first, or the line runs long.
        // The byte that broke the shape is looked at again.
        --m_linePos;
        for (; m_linePos < m_head.size(); ++m_linePos) {
            const char c = m_head[m_linePos];
            if (c == '{' || c == '\0' || m_linePos >= m_lineStart + kReportHeaderLimit) {
                raw = true;
                break;
            }
            if (c == '\n') {
                std::string_view line(m_head.data() + m_lineStart, m_linePos - m_lineStart);
                if (line.ends_with('\r'))
                    line.remove_suffix(1);
                if (EndsInHttpVersion(line))
                    http = true;
                else
                    raw = true;
                break;
            }
        }
    }
    // A first line this long without its end is a request whose headers are too large.
    http = http ||
           (!raw && m_line != Line::Malformed && m_linePos >= m_lineStart + kReportHeaderLimit);
    if (raw) {
        m_mode = Mode::Raw;
        std::string head = std::move(m_head);
        m_head.clear();
        FeedRaw(head, events);
    } else if (http) {
        StartHttp(events);
    }
    return events;
}

void ReportReader::StartHttp(std::vector<ReportEvent>& events) {
    m_mode = Mode::Http;
    StartRequest();
    m_requestStarted = true;
    m_requestStart = m_firstByte;
    // The empty line before the request line is the request's, but not the parser's.
    m_http->raw = m_head.substr(0, m_lineStart);
    m_pending = m_head.substr(m_lineStart);
    m_head.clear();
    if (m_line == Line::Malformed) {
        Refuse(400, QT_TRANSLATE_NOOP("Core", "malformed request line"), {}, events);
        return;
    }
    FeedHttp(events);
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
            EndUndecided(RawEnd::Closed, events);
            return events;
        case Mode::Raw:
            EndRaw(RawEnd::Closed, events);
            return events;
        case Mode::Http:
            break;
    }
    if (m_lengthless) {
        RequestDone(events);  // nothing came behind the headers
        return events;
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

std::vector<ReportEvent> ReportReader::NextRequest(Clock::time_point now) {
    std::vector<ReportEvent> events;
    if (m_mode != Mode::Http || !m_done || m_http->parser)
        return events;  // no HTTP request ended, or it ended in a refusal
    m_done = false;
    StartRequest();
    if (!m_pending.empty()) {
        m_requestStarted = true;
        m_requestStart = now;
        m_lastBytes = now;
        FeedHttp(events);
    }
    return events;
}

std::vector<ReportEvent> ReportReader::Expire(Clock::time_point now) {
    std::vector<ReportEvent> events;
    const auto deadline = Deadline();
    if (!deadline || now < *deadline)
        return events;
    switch (m_mode) {
        case Mode::Undecided:
            EndUndecided(RawEnd::Quiet, events);
            break;
        case Mode::Raw:
            EndRaw(ObjectOpen() ? RawEnd::TimeBound : RawEnd::Quiet, events);
            break;
        case Mode::Http:
            if (m_lengthless) {
                RequestDone(events);
                break;
            }
            Refuse(408,
                   QT_TRANSLATE_NOOP("Core", "the request was not whole %1 after its first byte"),
                   {SecondsText(m_limits.request) + " s"}, events);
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
        m_rawZero = zero != std::string_view::npos;
        m_rawEnded = m_rawZero || m_scanner.Closed();
    }
    if (m_rawEnded || m_raw.size() == kReportBufferSize)
        EndRaw(RawEnd::Closed, events);
}

// What never became an HTTP request line when the report ended is a report of the other
// kind. Quiet ends it only when it holds no open JSON object.
void ReportReader::EndUndecided(RawEnd end, std::vector<ReportEvent>& events) {
    m_mode = Mode::Raw;
    std::string head = std::move(m_head);
    m_head.clear();
    FeedRaw(head, events);
    if (!m_done && (end != RawEnd::Quiet || !ObjectOpen()))
        EndRaw(end, events);
}

void ReportReader::EndRaw(RawEnd end, std::vector<ReportEvent>& events) {
    ReportEvent event;
    event.kind = ReportEvent::Kind::RawReport;
    const bool full = !m_rawEnded && m_raw.size() == kReportBufferSize;
    event.cut = full;
    const JsonObjectSpan& span = m_scanner.Span();
    if (m_scanner.Closed()) {
        const std::string_view text = ReportText(m_raw);
        event.logTexts.emplace_back(text.substr(span.begin, span.end - span.begin));
    } else if (ObjectOpen()) {
        // An object that never closed is not logged in part: a cut line is one no reader of
        // the log can parse.
        if (full) {
            event.SetReason(
                QT_TRANSLATE_NOOP("Core", "its JSON object did not close within the %1 bytes kept"),
                {std::to_string(kReportBufferSize)});
        } else if (m_rawZero) {
            event.SetReason(QT_TRANSLATE_NOOP("Core", "a zero byte came inside its JSON object"),
                            {});
        } else if (end == RawEnd::TimeBound) {
            event.SetReason(
                QT_TRANSLATE_NOOP("Core", "its JSON object had not closed %1 after its first byte"),
                {SecondsText(m_limits.request) + " s"});
        } else {
            event.SetReason(
                QT_TRANSLATE_NOOP("Core", "the sender closed before its JSON object closed"), {});
        }
    }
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
    // The parser stops once the headers are in, so that they are judged before the body.
    parser.eager(false);
    m_http->chunkEnd = 0;
    m_http->onChunkHeader = [this](std::uint64_t size, boost::beast::string_view,
                                   boost::beast::error_code&) {
        m_http->chunkEnd = m_http->parser->get().body().size() + size;
    };
    parser.on_chunk_header(m_http->onChunkHeader);
    m_http->raw.clear();
    m_http->continueSent = false;
    m_http->headersChecked = false;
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

bool ReportReader::CheckHeaders(std::vector<ReportEvent>& events) {
    m_http->headersChecked = true;
    const auto& header = m_http->parser->get();
    if (header.count(http::field::host) > 1) {
        Refuse(400, QT_TRANSLATE_NOOP("Core", "more than one Host field"), {}, events);
        return false;
    }
    // The one transfer coding a report may have is chunked, alone: any other the server
    // cannot undo, and chunked before another leaves the body without an end.
    std::string codings;
    std::size_t count = 0;
    bool onlyChunked = true;
    const auto fields = header.equal_range(http::field::transfer_encoding);
    for (auto field = fields.first; field != fields.second; ++field) {
        const std::string_view value(field->value().data(), field->value().size());
        if (!codings.empty())
            codings += ", ";
        codings += value;
        std::size_t from = 0;
        while (from <= value.size()) {
            const std::size_t comma = std::min(value.find(',', from), value.size());
            std::string_view coding = value.substr(from, comma - from);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
                coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
                coding.remove_suffix(1);
            if (!coding.empty()) {  // a list may hold empty elements
                ++count;
                onlyChunked = onlyChunked && boost::beast::iequals(coding, "chunked");
            }
            from = comma + 1;
        }
    }
    if (!codings.empty() && (count != 1 || !onlyChunked)) {
        Refuse(400, QT_TRANSLATE_NOOP("Core", "Transfer-Encoding \"%1\" is not chunked alone"),
               {codings}, events);
        return false;
    }
    // A chunked body is taken a chunk line or a piece of data at a time, so that every
    // chunk line is looked at before the parser takes it.
    m_http->parser->eager(!m_http->parser->chunked());
    return true;
}

void ReportReader::RefuseLengthless(std::vector<ReportEvent>& events) {
    Refuse(411, QT_TRANSLATE_NOOP("Core", "a body came without Content-Length or chunked coding"),
           {}, events);
}

void ReportReader::RequestDone(std::vector<ReportEvent>& events) {
    m_lengthless = false;
    auto message = m_http->parser->release();
    ReportEvent event;
    event.raw = std::move(m_http->raw);
    event.method = std::string(message.method_string());
    event.target = std::string(message.target());
    event.authorization = std::string(message[http::field::authorization]);
    event.keepAlive = message.keep_alive();
    event.http10 = message.version() == 10;
    m_http->parser.reset();  // the request is taken: the next one gets a parser of its own
    const BodyObjects body = FindBodyObjects(message.body());
    if (body.whyFormat) {
        event.kind = ReportEvent::Kind::HttpRefused;
        event.status = 422;
        event.SetReason(body.whyFormat, body.whyArgs);
    } else {
        event.kind = ReportEvent::Kind::HttpReport;
        event.logTexts.assign(body.objects.begin(), body.objects.end());
    }
    m_done = true;
    events.push_back(std::move(event));
}

void ReportReader::FeedHttp(std::vector<ReportEvent>& events) {
    if (m_lengthless && !m_pending.empty()) {
        RefuseLengthless(events);
        return;
    }
    // The parser takes the pending bytes from `taken` on; what it took leaves the front of
    // m_pending once, not after each chunk, so that many small chunks are not moved each.
    std::size_t taken = 0;
    const auto settle = [this, &taken] {
        m_pending.erase(0, taken);
        taken = 0;
    };
    while (!m_done && taken < m_pending.size()) {
        auto& parser = *m_http->parser;
        const std::string_view rest = std::string_view(m_pending).substr(taken);
        // Between chunks the parser waits for whole lines; one that ends in a bare LF would
        // keep it waiting for the time bound.
        const bool chunkLine = parser.is_header_done() && parser.chunked() &&
                               parser.get().body().size() >= m_http->chunkEnd;
        if (chunkLine && ChunkLineHasBareLf(rest)) {
            settle();
            Refuse(400, QT_TRANSLATE_NOOP("Core", "a chunk line ends in a bare LF"), {}, events);
            return;
        }
        // Before a chunk-size line the parser is given at least the shortest rest a chunked
        // body can have ("0" CRLF CRLF): fewer bytes cannot finish it, and Beast 1.74
        // asserts when the last chunk's line comes back to it shorter than that.
        if (chunkLine && rest.size() < kShortestChunkTail)
            break;
        boost::beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
        m_http->raw.append(rest.substr(0, used));
        taken += used;
        if (ec && ec != http::error::need_more) {
            settle();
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
        if (parser.is_header_done() && !m_http->headersChecked) {
            settle();
            if (!CheckHeaders(events))
                return;
        }
        if (parser.is_done()) {
            settle();
            // Bytes right behind a request that has neither a length nor chunks are a body
            // the sender did not say the length of, not a request of their own. Until the
            // quiet has shown none is coming, the request is not taken.
            if (!parser.chunked() && !parser.content_length()) {
                if (!m_pending.empty())
                    RefuseLengthless(events);
                else
                    m_lengthless = true;
                return;
            }
            RequestDone(events);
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
    settle();
}

}  // namespace morvane
