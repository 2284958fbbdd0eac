#include "server/report_reader.h"

#include "core/http_text.h"

#include <cstdint>
#include <optional>

namespace morvane {

namespace {

constexpr std::size_t kMaxMethodLength = 16;

bool IsUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A visible character of a request target (no space, no control character).
bool IsTargetChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
}

bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size())
        return false;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        if (EqualsNoCase(haystack.substr(i, needle.size()), needle))
            return true;
    }
    return false;
}

enum class LineMatch { No, Prefix, Full };

// Matches `METHOD SP target SP HTTP/1.d` followed by LF or CR LF at the start of `s`.
// Prefix: what is there so far could still become such a line. Full: `lineEnd` is the
// index just past the line's LF.
LineMatch MatchRequestLine(std::string_view s, std::size_t& lineEnd) {
    std::size_t i = 0;
    while (i < s.size() && IsUpper(s[i])) {
        if (++i > kMaxMethodLength)
            return LineMatch::No;
    }
    if (i == s.size())
        return LineMatch::Prefix;
    if (i == 0 || s[i] != ' ')
        return LineMatch::No;
    ++i;
    const std::size_t targetStart = i;
    while (i < s.size() && IsTargetChar(s[i]))
        ++i;
    if (i == s.size())
        return LineMatch::Prefix;
    if (i == targetStart || s[i] != ' ')
        return LineMatch::No;
    ++i;
    constexpr std::string_view kVersion = "HTTP/1.";
    for (const char expected : kVersion) {
        if (i == s.size())
            return LineMatch::Prefix;
        if (s[i] != expected)
            return LineMatch::No;
        ++i;
    }
    if (i == s.size())
        return LineMatch::Prefix;
    if (!IsDigit(s[i]))
        return LineMatch::No;
    ++i;
    if (i == s.size())
        return LineMatch::Prefix;
    if (s[i] == '\r') {
        ++i;
        if (i == s.size())
            return LineMatch::Prefix;
    }
    if (s[i] != '\n')
        return LineMatch::No;
    lineEnd = i + 1;
    return LineMatch::Full;
}

// The next line of `s` from `pos`, without its CR LF or LF; nullopt when its LF has not
// arrived yet. `pos` moves past the line.
std::optional<std::string_view> NextLine(std::string_view s, std::size_t& pos) {
    const auto line = ReadHttpLine(s, pos);
    if (!line)
        return std::nullopt;
    pos = line->next;
    return line->text;
}

// Decimal digits only; saturates instead of overflowing. nullopt when not a number.
std::optional<std::uint64_t> ParseLength(std::string_view s) {
    s = TrimOws(s);
    if (s.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : s) {
        if (!IsDigit(c))
            return std::nullopt;
        if (value < UINT64_MAX / 16)
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Reads the headers from `pos` and decides whether the request is complete.
void CheckHttpRequest(std::string_view s, std::size_t pos, ReportProgress& progress) {
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
    bool expectsContinue = false;
    for (;;) {
        const auto line = NextLine(s, pos);
        if (!line)
            return;  // the headers are not all in yet
        if (line->empty())
            break;
        const std::size_t colon = line->find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = TrimOws(line->substr(0, colon));
        const std::string_view value = line->substr(colon + 1);
        if (EqualsNoCase(name, "Content-Length")) {
            if (const auto length = ParseLength(value))
                contentLength = *length;
        } else if (EqualsNoCase(name, "Transfer-Encoding")) {
            chunked = ContainsNoCase(value, "chunked");
        } else if (EqualsNoCase(name, "Expect")) {
            expectsContinue = EqualsNoCase(TrimOws(value), "100-continue");
        }
    }
    if (chunked) {
        // A malformed body counts as complete: waiting will not mend it.
        progress.complete = ParseChunkedBody(s, pos) != ChunkedBody::NeedMore;
    } else {
        progress.complete = contentLength.value_or(0) <= s.size() - pos;
    }
    progress.expectsContinue = expectsContinue && !progress.complete;
}

}  // namespace

JsonObjectSpan FindFirstJsonObject(std::string_view text) {
    JsonObjectSpan span;
    span.begin = text.find('{');
    if (span.begin == JsonObjectSpan::npos)
        return span;
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = span.begin; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0) {
                span.end = i + 1;
                return span;
            }
        }
    }
    return span;
}

std::string_view ReportText(std::string_view received) {
    return received.substr(0, received.find('\0'));
}

ReportProgress CheckReport(std::string_view received) {
    ReportProgress progress;
    std::size_t headersStart = 0;
    const LineMatch line = MatchRequestLine(received, headersStart);
    if (line == LineMatch::Full) {
        progress.http = true;
        CheckHttpRequest(received, headersStart, progress);
        return progress;
    }
    const std::string_view text = ReportText(received);
    progress.complete =
        text.size() < received.size() || FindFirstJsonObject(text).end != JsonObjectSpan::npos;
    return progress;
}

}  // namespace morvane
