/*
 * Decides, from the reply bytes received so far, whether an HTTP reply is whole and where it ends.
 * ClassifyReply checks for the "HTTP/" start, then reads the status line and headers through
 * ParseHead, which builds on ReadHttpLine. It skips interim 1xx responses and then picks the
 * framing: no body, a chunked body through ParseChunkedBody, Content-Length, or reading until
 * close. Anything that does not begin like HTTP, or whose status line or framing is malformed, is
 * Unframed. No state is kept between calls; each call parses from the first byte.
 */
#include "api/reply_framing.h"

#include "core/http_text.h"

#include <cstdint>
#include <optional>

namespace morvane {
namespace {

constexpr std::string_view kHttpPrefix = "HTTP/";
constexpr std::size_t kNpos = std::string_view::npos;

// NeedMore means the header section has not ended within the bytes; Bad means the status line is
// malformed.
enum class Parse { Ok, NeedMore, Bad };

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A Content-Length value: one decimal number, or a comma-separated list of the same
// number repeated. Numbers of more than 18 digits are refused (no overflow possible).
std::optional<std::uint64_t> ParseContentLength(std::string_view value) {
    // "42, 42" gives 42; "42, 43" and "42," (an empty item) give nullopt. Eighteen digits stay
    // below 10^18, well within uint64_t.
    std::optional<std::uint64_t> result;
    while (true) {
        const auto comma = value.find(',');
        const std::string_view item = TrimOws(value.substr(0, comma));
        if (item.empty() || item.size() > 18)
            return std::nullopt;
        std::uint64_t n = 0;
        for (const char c : item) {
            if (!IsDigit(c))
                return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (result && *result != n)
            return std::nullopt;
        result = n;
        if (comma == kNpos)
            break;
        value.remove_prefix(comma + 1);
    }
    return result;
}

// The last coding of a Transfer-Encoding list.
std::string_view LastCoding(std::string_view value) {
    // Empty items are skipped, so "gzip, chunked ," yields "chunked".
    std::string_view last;
    while (true) {
        const auto comma = value.find(',');
        const std::string_view item = TrimOws(value.substr(0, comma));
        if (!item.empty())
            last = item;
        if (comma == kNpos)
            break;
        value.remove_prefix(comma + 1);
    }
    return last;
}

struct Head {
    int status = 0;
    std::size_t bodyStart = 0;
    bool hasTransferEncoding = false;
    bool chunked = false;  // the last transfer coding seen is "chunked"
    bool hasContentLength = false;
    // Set when a value does not parse or differs from an earlier one. It stays set even if a later
    // value is good.
    bool badContentLength = false;
    std::uint64_t contentLength = 0;
};

// "HTTP/" version SP three digits, then the end of the line or SP and a reason.
std::optional<int> ParseStatusLine(std::string_view line) {
    // "HTTP/1.1 200 OK" and "HTTP/1.1 200" are accepted, but "HTTP/1.1 2000" is not. The text
    // before the first space is not checked.
    const auto space = line.find(' ');
    if (space == kNpos || line.size() - space < 4)
        return std::nullopt;
    const std::string_view code = line.substr(space + 1, 3);
    int status = 0;
    for (const char c : code) {
        if (!IsDigit(c))
            return std::nullopt;
        status = status * 10 + (c - '0');
    }
    if (line.size() > space + 4 && line[space + 4] != ' ')
        return std::nullopt;
    return status;
}

Parse ParseHead(std::string_view bytes, std::size_t pos, Head& head) {
    const auto statusLine = ReadHttpLine(bytes, pos);
    // A line not yet ended in the bytes means more must arrive.
    if (!statusLine)
        return Parse::NeedMore;
    const auto status = ParseStatusLine(statusLine->text);
    if (!status)
        return Parse::Bad;
    head.status = *status;

    pos = statusLine->next;
    while (true) {
        const auto line = ReadHttpLine(bytes, pos);
        if (!line)
            return Parse::NeedMore;
        pos = line->next;
        const std::string_view text = line->text;
        if (text.empty())
            break;  // the end of the header section
        // Continuations are skipped, not joined, so only the first line of a folded value counts.
        if (text.front() == ' ' || text.front() == '\t')
            continue;  // an obsolete folded continuation
        const auto colon = text.find(':');
        if (colon == kNpos)
            continue;  // not a header field: ignored
        const std::string_view name = text.substr(0, colon);
        const std::string_view value = TrimOws(text.substr(colon + 1));
        if (EqualsNoCase(name, "Transfer-Encoding")) {
            head.hasTransferEncoding = true;
            const std::string_view last = LastCoding(value);
            // An empty value leaves `chunked` as an earlier header set it; otherwise the last
            // header decides.
            if (!last.empty())
                head.chunked = EqualsNoCase(last, "chunked");
        } else if (EqualsNoCase(name, "Content-Length")) {
            const auto n = ParseContentLength(value);
            // Two headers "10" and "10" are accepted; "10" and "12" mark the length bad.
            if (!n || (head.hasContentLength && head.contentLength != *n)) {
                head.badContentLength = true;
            } else {
                head.contentLength = *n;
            }
            head.hasContentLength = true;
        }
    }
    // Just past the blank line, which equals bytes.size() when nothing follows it yet.
    head.bodyStart = pos;
    return Parse::Ok;
}

}  // namespace

ReplyFraming ClassifyReply(std::string_view bytes) {
    std::size_t pos = 0;
    while (true) {
        const std::string_view rest = bytes.substr(pos);
        // After "HTTP/1.1 100 Continue\r\n\r\nHT", the rest "HT" is a prefix at pos > 0, so the
        // result is Incomplete. At pos 0 any start shorter than five bytes, even "HTT" or nothing,
        // is Unframed.
        if (rest.size() < kHttpPrefix.size()) {
            // After an interim response the final one is still to come.
            const bool prefix = kHttpPrefix.substr(0, rest.size()) == rest;
            if (pos > 0 && prefix)
                return {ReplyState::Incomplete, 0};
            return {ReplyState::Unframed, 0};
        }
        if (rest.substr(0, kHttpPrefix.size()) != kHttpPrefix)
            return {ReplyState::Unframed, 0};

        Head head;
        switch (ParseHead(bytes, pos, head)) {
            case Parse::NeedMore:
                return {ReplyState::Incomplete, 0};
            case Parse::Bad:
                return {ReplyState::Unframed, 0};
            case Parse::Ok:
                break;
        }

        // 101 is excluded because it ends the exchange with no body.
        if (head.status >= 100 && head.status < 200 && head.status != 101) {
            pos = head.bodyStart;  // an interim response: the final one follows
            continue;
        }
        // These have no body, so bytes after the head are outside the reply.
        if (head.status == 101 || head.status == 204 || head.status == 304) {
            return {ReplyState::Complete, head.bodyStart};
        }
        // Transfer-Encoding overrides Content-Length. When the last coding is not chunked, the
        // body runs until the server closes.
        if (head.hasTransferEncoding) {
            if (!head.chunked)
                return {ReplyState::UntilClose, 0};
            std::size_t end = 0;
            switch (ParseChunkedBody(bytes, head.bodyStart, &end)) {
                case ChunkedBody::NeedMore:
                    return {ReplyState::Incomplete, 0};
                case ChunkedBody::Malformed:
                    return {ReplyState::Unframed, 0};
                case ChunkedBody::Complete:
                    return {ReplyState::Complete, end};
            }
        }
        if (head.hasContentLength) {
            if (head.badContentLength)
                return {ReplyState::Unframed, 0};
            const std::size_t available = bytes.size() - head.bodyStart;
            // With bodyStart 40 and length 100, 120 bytes give Incomplete, while 140 or 150 bytes
            // give Complete ending at 140.
            if (head.contentLength > available)
                return {ReplyState::Incomplete, 0};
            return {ReplyState::Complete,
                    head.bodyStart + static_cast<std::size_t>(head.contentLength)};
        }
        // With neither header, the body ends only when the server closes.
        return {ReplyState::UntilClose, 0};
    }
}

}  // namespace morvane
