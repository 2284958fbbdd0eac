/*
 * Text helpers the headless commands share: a local time stamp, escaping of terminal controls, and
 * strict parsing of numbers. EscapeControls walks the text once, copying plain runs whole and, at
 * each other byte, asking Utf8SequenceLength whether a well-formed UTF-8 sequence starts there.
 * That decides whether a byte from 0x80 up is a C1 control to escape or part of a character to
 * keep, so only C0 controls, DEL and C1 controls are changed and every other byte passes
 * untouched.
 */
#include "app/console.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace morvane {

std::string LocalTimeText() {
    const std::time_t now = std::time(nullptr);
    // localtime_r fills the caller's struct instead of a shared static one, so entries stamped
    // from several threads do not clash.
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    // The stamp is 19 characters, well inside the 32-byte buffer; strftime returns 0 when it does
    // not fit, which would give an empty string.
    const std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return std::string(text, n);
}

namespace {

bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence starting at text[at], or 0 when none
// starts there.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    // Only the second byte has a narrower range for some leads; the later bytes need only be
    // continuation bytes. Example: E0 80 80 is refused because 80 is below A0.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text counts as none, so its lead byte is handled as a
    // lone byte.
    if (text.size() - at < length)
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!IsContinuation(byte(at + i)))
            return 0;
    }
    return length;
}

void AppendEscaped(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

}  // namespace

std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // Most of a report is printable ASCII: taken a run at a time.
        std::size_t plain = at;
        while (plain < text.size()) {
            const auto p = static_cast<unsigned char>(text[plain]);
            // The run stops at any control but line feed and tab, and at DEL or any byte from
            // 0x80, which all take the slower path below.
            if ((p < 0x20 && p != '\n' && p != '\t') || p >= 0x7F)
                break;
            ++plain;
        }
        if (plain > at) {
            out.append(text, at, plain - at);
            at = plain;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            // A carriage return just before a line feed is a line end and kept; a lone one is
            // escaped, so a, CR, b prints as a\x0db.
            const bool lineEnd = c == '\r' && at + 1 < text.size() && text[at + 1] == '\n';
            if ((c < 0x20 && c != '\n' && c != '\t' && !lineEnd) || c == 0x7F) {
                AppendEscaped(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++at;
            continue;
        }
        const std::size_t length = Utf8SequenceLength(text, at);
        if (length == 0) {
            // Not UTF-8: passed on as it is, but for the bytes an 8-bit terminal reads as
            // C1 controls.
            if (c <= 0x9F) {
                AppendEscaped(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++at;
            continue;
        }
        // C2 followed by 80 to 9F encodes a C1 control; both bytes are escaped, so C2 85 prints as
        // \xc2\x85.
        if (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
            AppendEscaped(out, c);  // U+0080 to U+009F
            AppendEscaped(out, static_cast<unsigned char>(text[at + 1]));
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

std::optional<long long> ParseWholeNumber(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    // The copy supplies the zero terminator strtoll needs, which a string_view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    // errno is cleared first because strtoll sets it only on failure; ERANGE then marks a value
    // beyond long long.
    errno = 0;
    const long long value = std::strtoll(copy.c_str(), &end, 10);
    // The whole text must be consumed: "12" gives 12, while "12a" and "12 " give nullopt.
    if (errno != 0 || end != copy.c_str() + copy.size())
        return std::nullopt;
    return value;
}

}  // namespace morvane
