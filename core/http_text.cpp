/*
 * Scans HTTP/1.1 bytes that may still be arriving. ReadHttpLine finds one line, and
 * ParseChunkedBody walks a chunked body with it, line by line for sizes and trailers and by count
 * for data; TrimOws and EqualsNoCase serve header fields. Each function tells missing bytes
 * (nullopt, NeedMore) apart from bytes that can never become valid (Malformed).
 */
#include "core/http_text.h"

#include <cstdint>

namespace morvane {
namespace {

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsOws(char c) {
    return c == ' ' || c == '\t';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    const char l = LowerAscii(c);
    if (l >= 'a' && l <= 'f')
        return l - 'a' + 10;
    return -1;
}

}  // namespace

std::optional<HttpLine> ReadHttpLine(std::string_view bytes, std::size_t pos) {
    const auto lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos)
        return std::nullopt;
    std::string_view text = bytes.substr(pos, lf - pos);
    // A bare LF also ends a line; a CR anywhere else stays in the text.
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    return HttpLine{text, lf + 1};
}

std::string_view TrimOws(std::string_view s) {
    while (!s.empty() && IsOws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsOws(s.back()))
        s.remove_suffix(1);
    return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

ChunkedBody ParseChunkedBody(std::string_view bytes, std::size_t pos, std::size_t* end) {
    const std::size_t n = bytes.size();
    while (true) {
        const auto line = ReadHttpLine(bytes, pos);
        if (!line) {
            // A size line that is already wrong before it has ended.
            if (pos < n && HexValue(bytes[pos]) < 0)
                return ChunkedBody::Malformed;
            return ChunkedBody::NeedMore;
        }
        const std::string_view text = line->text;
        std::size_t i = 0;
        std::uint64_t size = 0;
        for (; i < text.size() && HexValue(text[i]) >= 0; ++i) {
            // Checked before the shift: past UINT64_MAX >> 4 another digit would overflow, so a
            // 17th significant hex digit is Malformed while leading zeros are not.
            if (size > (UINT64_MAX >> 4))
                return ChunkedBody::Malformed;
            size = (size << 4) | static_cast<std::uint64_t>(HexValue(text[i]));
        }
        if (i == 0)
            return ChunkedBody::Malformed;
        // Only an extension after ; or blanks may follow the digits: 1a;x=y is size 26, while 1g
        // is Malformed.
        if (i < text.size() && text[i] != ';' && !IsOws(text[i]))
            return ChunkedBody::Malformed;
        pos = line->next;

        if (size == 0) {
            // The last chunk: a trailer section ended by an empty line.
            while (true) {
                const auto trailer = ReadHttpLine(bytes, pos);
                if (!trailer)
                    return ChunkedBody::NeedMore;
                pos = trailer->next;
                if (trailer->text.empty())
                    break;
            }
            if (end != nullptr)
                *end = pos;
            return ChunkedBody::Complete;
        }

        // Written as size > n - pos so that pos + size cannot overflow; pos is at most n here
        // because it comes just past a line end.
        if (size > n - pos)
            return ChunkedBody::NeedMore;
        const std::size_t dataEnd = pos + static_cast<std::size_t>(size);
        if (dataEnd == n)
            return ChunkedBody::NeedMore;
        if (bytes[dataEnd] == '\n') {
            pos = dataEnd + 1;
        } else if (bytes[dataEnd] == '\r') {
            if (dataEnd + 1 == n)
                return ChunkedBody::NeedMore;
            if (bytes[dataEnd + 1] != '\n')
                return ChunkedBody::Malformed;
            pos = dataEnd + 2;
        } else {
            return ChunkedBody::Malformed;
        }
    }
}

}  // namespace morvane
