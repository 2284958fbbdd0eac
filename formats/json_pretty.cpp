/*
 * Checks and reformats JSON as text without converting anything. The JsonScanner pull loop keeps
 * what it expects next and a stack of open brackets. Each Next() call hands out one token as a
 * view of the input bytes, with its offset and depth. At the first grammar error it records a
 * JsonError with line and column and stops for good. CheckJson only drains the scanner,
 * PrettyPrintJson re-emits token text with line breaks and indentation, and TopLevelMember and
 * MaskJsonMembers walk the same tokens to read or replace member values. Tokens point into the
 * input, so the input must outlive them.
 */
#include "formats/json_pretty.h"

#include "core/text.h"

namespace morvane {
namespace {

constexpr const char* kExpectedValue = QT_TRANSLATE_NOOP("Core", "A value was expected here.");
constexpr const char* kExpectedKey =
    QT_TRANSLATE_NOOP("Core", "A member name in double quotes was expected here.");
constexpr const char* kExpectedColon = QT_TRANSLATE_NOOP("Core", "A colon was expected here.");
constexpr const char* kExpectedCommaObject =
    QT_TRANSLATE_NOOP("Core", "A comma or a closing brace was expected here.");
constexpr const char* kExpectedCommaArray =
    QT_TRANSLATE_NOOP("Core", "A comma or a closing bracket was expected here.");
constexpr const char* kTrailing =
    QT_TRANSLATE_NOOP("Core", "Text follows the end of the JSON value.");
constexpr const char* kUnterminatedString = QT_TRANSLATE_NOOP("Core", "The string is not closed.");
constexpr const char* kControlInString =
    QT_TRANSLATE_NOOP("Core", "A control character must be escaped inside a string.");
constexpr const char* kBadEscape = QT_TRANSLATE_NOOP("Core", "Invalid escape in a string.");
constexpr const char* kBadUtf8 = QT_TRANSLATE_NOOP("Core", "Invalid UTF-8.");
constexpr const char* kBadNumber = QT_TRANSLATE_NOOP("Core", "Invalid number.");
constexpr const char* kBadLiteral = QT_TRANSLATE_NOOP("Core", "Invalid literal.");
constexpr const char* kTooDeep =
    QT_TRANSLATE_NOOP("Core", "The JSON is nested more than 1000 levels deep.");

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of the UTF-8 sequence starting at s[i] (well formed, no surrogates, no overlongs),
// or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // ASCII is one byte. The lead byte fixes the length, and some leads narrow the second byte's
    // range. After E0 the second byte must be A0..BF, which rejects overlong forms. After ED it
    // must be at most 9F, which rejects surrogates. F0 and F4 bound four-byte forms to
    // U+10000..U+10FFFF. For example, C3 A9 gives n = 2, since A9 lies in 80..BF.
    const unsigned char c = byte(i);
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid rather than being read past the
    // end.
    if (i + n > s.size())
        return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    }
    return n;
}

}  // namespace

JsonError JsonPosition(std::string_view text, std::size_t offset, const char* message) {
    JsonError error;
    error.offset = offset;
    error.message = message;
    // error.offset keeps the offset as given; only the counting stops at the end of the text.
    if (offset > text.size())
        offset = text.size();
    for (std::size_t i = 0; i < offset; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++error.line;
            error.column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++error.column;  // a continuation byte belongs to the character before it
        }
    }
    return error;
}

bool JsonScanner::Fail(std::size_t offset, const char* message) {
    m_error = JsonPosition(m_text, offset, message);
    // m_done makes every later Next() return false at once, so the first error is the one kept.
    m_done = true;
    return false;
}

void JsonScanner::SkipBlanks() {
    while (m_pos < m_text.size() && IsBlank(m_text[m_pos]))
        ++m_pos;
}

bool JsonScanner::ScanString(std::size_t& end) {
    // m_pos is on the opening quote, and on success `end` is one past the closing quote, so the
    // token keeps both quotes.
    std::size_t i = m_pos + 1;
    while (i < m_text.size()) {
        const char c = m_text[i];
        if (c == '"') {
            end = i + 1;
            return true;
        }
        if (c == '\\') {
            // A backslash as the last byte leaves the string open.
            if (i + 1 >= m_text.size())
                return Fail(i, kUnterminatedString);
            const char e = m_text[i + 1];
            if (e == 'u') {
                for (std::size_t k = 0; k < 4; ++k) {
                    if (i + 2 + k >= m_text.size() || !IsHex(m_text[i + 2 + k]))
                        return Fail(i, kBadEscape);
                }
                i += 6;
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                       e == 'r' || e == 't') {
                i += 2;
            } else {
                return Fail(i, kBadEscape);
            }
            continue;
        }
        // Raw bytes below 0x20 (tab and newline too) must be escaped; every other byte must start
        // valid UTF-8.
        if (static_cast<unsigned char>(c) < 0x20)
            return Fail(i, kControlInString);
        const std::size_t n = Utf8Length(m_text, i);
        if (n == 0)
            return Fail(i, kBadUtf8);
        i += n;
    }
    // Reported at the opening quote, not at the end of the text.
    return Fail(m_pos, kUnterminatedString);
}

bool JsonScanner::ScanNumber(std::size_t& end) {
    std::size_t i = m_pos;
    const auto digits = [&]() {
        const std::size_t start = i;
        while (i < m_text.size() && IsDigit(m_text[i]))
            ++i;
        return i > start;
    };
    // A '-' is optional. Then comes a single '0' or a run of digits, so in "012" only "0" is
    // scanned and "12" fails afterwards as trailing text or a missing comma. For "-0.5e+3": '-'
    // then '0', then ".5", then 'e', '+', "3", so end = 7.
    if (i < m_text.size() && m_text[i] == '-')
        ++i;
    if (i < m_text.size() && m_text[i] == '0') {
        ++i;
    } else if (!digits()) {
        return Fail(i, kBadNumber);
    }
    if (i < m_text.size() && m_text[i] == '.') {
        ++i;
        // "1." fails with its offset just after the dot; "1e" and "1e+" fail the same way.
        if (!digits())
            return Fail(i, kBadNumber);
    }
    if (i < m_text.size() && (m_text[i] == 'e' || m_text[i] == 'E')) {
        ++i;
        if (i < m_text.size() && (m_text[i] == '+' || m_text[i] == '-'))
            ++i;
        if (!digits())
            return Fail(i, kBadNumber);
    }
    end = i;
    return true;
}

// After a complete value: what may follow depends on the container around it.
bool JsonScanner::ValueDone() {
    // A value with no container around it is the whole document, so only blanks may follow.
    if (m_stack.empty()) {
        m_expect = Expect::End;
    } else {
        m_expect = Expect::CommaOrEnd;
    }
    // It always returns true, so Next() can return it as its own result.
    return true;
}

bool JsonScanner::Next(JsonToken& token) {
    if (m_done)
        return false;
    // The loop continues past a colon or a comma without a token, so every true return carries
    // exactly one token.
    for (;;) {
        SkipBlanks();
        // After the top-level value, anything but blanks is an error. The end of the text is a
        // plain false with no error.
        if (m_expect == Expect::End) {
            m_done = true;
            if (m_pos < m_text.size())
                return Fail(m_pos, kTrailing);
            return false;
        }
        if (m_pos >= m_text.size()) {
            switch (m_expect) {
                case Expect::Key:
                case Expect::KeyOrEnd:
                    return Fail(m_pos, kExpectedKey);
                case Expect::Colon:
                    return Fail(m_pos, kExpectedColon);
                case Expect::CommaOrEnd:
                    // CommaOrEnd is set only while a container is open, so back() has an element.
                    return Fail(m_pos,
                                m_stack.back() == '{' ? kExpectedCommaObject : kExpectedCommaArray);
                default:
                    return Fail(m_pos, kExpectedValue);
            }
        }
        const char c = m_text[m_pos];
        token.offset = m_pos;
        // For a closing bracket this is recomputed after the pop, so a container's brackets share
        // the depth outside it.
        token.depth = m_stack.size();
        switch (m_expect) {
            case Expect::Colon:
                if (c != ':')
                    return Fail(m_pos, kExpectedColon);
                ++m_pos;
                m_expect = Expect::Value;
                continue;
            case Expect::CommaOrEnd: {
                const char close = m_stack.back() == '{' ? '}' : ']';
                if (c == ',') {
                    ++m_pos;
                    // After a comma an object needs Key, not KeyOrEnd, and an array needs Value.
                    // So "{\"a\":1,}" fails with kExpectedKey, and "[1,]" fails with
                    // kExpectedValue.
                    m_expect = m_stack.back() == '{' ? Expect::Key : Expect::Value;
                    continue;
                }
                if (c != close) {
                    return Fail(m_pos,
                                m_stack.back() == '{' ? kExpectedCommaObject : kExpectedCommaArray);
                }
                m_stack.pop_back();
                token.kind = close == '}' ? JsonTokenKind::EndObject : JsonTokenKind::EndArray;
                token.depth = m_stack.size();
                token.text = m_text.substr(m_pos, 1);
                ++m_pos;
                return ValueDone();
            }
            case Expect::Key:
            case Expect::KeyOrEnd: {
                // Only right after '{' may '}' come instead of a key, which gives the empty
                // object.
                if (c == '}' && m_expect == Expect::KeyOrEnd) {
                    m_stack.pop_back();
                    token.kind = JsonTokenKind::EndObject;
                    token.depth = m_stack.size();
                    token.text = m_text.substr(m_pos, 1);
                    ++m_pos;
                    return ValueDone();
                }
                if (c != '"')
                    return Fail(m_pos, kExpectedKey);
                std::size_t end = 0;
                if (!ScanString(end))
                    return false;
                token.kind = JsonTokenKind::Key;
                token.text = m_text.substr(m_pos, end - m_pos);
                m_pos = end;
                m_expect = Expect::Colon;
                return true;
            }
            case Expect::Value:
            case Expect::ValueOrEnd:
                break;
            case Expect::End:
                // End already returned at the top of the loop; this case completes the switch.
                return false;
        }
        // A value.
        if (c == ']' && m_expect == Expect::ValueOrEnd) {
            m_stack.pop_back();
            token.kind = JsonTokenKind::EndArray;
            token.depth = m_stack.size();
            token.text = m_text.substr(m_pos, 1);
            ++m_pos;
            return ValueDone();
        }
        if (c == '{' || c == '[') {
            // Up to kMaxJsonDepth containers may be open at once; opening one more fails at its
            // bracket.
            if (m_stack.size() >= kMaxJsonDepth)
                return Fail(m_pos, kTooDeep);
            m_stack.push_back(c);
            token.kind = c == '{' ? JsonTokenKind::BeginObject : JsonTokenKind::BeginArray;
            token.text = m_text.substr(m_pos, 1);
            ++m_pos;
            m_expect = c == '{' ? Expect::KeyOrEnd : Expect::ValueOrEnd;
            return true;
        }
        std::size_t end = 0;
        if (c == '"') {
            if (!ScanString(end))
                return false;
            token.kind = JsonTokenKind::String;
        } else if (c == '-' || IsDigit(c)) {
            if (!ScanNumber(end))
                return false;
            token.kind = JsonTokenKind::Number;
        } else if (c == 't' || c == 'f' || c == 'n') {
            // The first letter picks the word. A shorter or different text, such as "tru" at the
            // end or "nul1", fails. "trueX" scans "true", and X then fails as trailing text or a
            // missing comma.
            const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            if (m_text.substr(m_pos, word.size()) != word)
                return Fail(m_pos, kBadLiteral);
            end = m_pos + word.size();
            token.kind = JsonTokenKind::Literal;
        } else {
            return Fail(m_pos, kExpectedValue);
        }
        token.text = m_text.substr(m_pos, end - m_pos);
        m_pos = end;
        return ValueDone();
    }
}

bool IsValidUtf8(std::string_view text) {
    // Utf8Length returns at least 1 unless it fails, so the loop always advances.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8Length(text, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::optional<JsonError> CheckJson(std::string_view text) {
    JsonScanner scanner(text);
    JsonToken token;
    // Next() does all the work; the loop only drains it until the end or the first error.
    while (scanner.Next(token)) {
    }
    return scanner.Error();
}

PrettyJson PrettyPrintJson(std::string_view text, int indent) {
    PrettyJson result;
    std::string out;
    // Room for the input and half again, to cover the added line breaks and indentation.
    out.reserve(text.size() + text.size() / 2);
    JsonScanner scanner(text);
    JsonToken token;
    bool afterKey = false;     // the value goes on the key's line
    bool openedEmpty = false;  // the last token opened a container that may stay empty
    bool first = true;
    // A negative indent counts as 0, so lines break without indentation.
    const auto newLine = [&](std::size_t depth) {
        out += '\n';
        out.append(depth * static_cast<std::size_t>(indent < 0 ? 0 : indent), ' ');
    };
    while (scanner.Next(token)) {
        const bool closing =
            token.kind == JsonTokenKind::EndObject || token.kind == JsonTokenKind::EndArray;
        if (closing) {
            // A closer straight after its opener stays on the same line, which gives {} and [].
            if (!openedEmpty)
                newLine(token.depth);
            out += token.text;
            openedEmpty = false;
            continue;
        }
        // Each member or element but the first in its container gets a comma and a new line. A
        // value after a key stays on the key's line. For {"a":[]} the output is "{", a new line, "
        // \"a\": []", a new line and "}".
        if (!first && !afterKey) {
            if (!openedEmpty)
                out += ',';
            newLine(token.depth);
        }
        first = false;
        afterKey = false;
        out += token.text;
        if (token.kind == JsonTokenKind::Key) {
            out += ": ";
            afterKey = true;
        }
        openedEmpty =
            token.kind == JsonTokenKind::BeginObject || token.kind == JsonTokenKind::BeginArray;
    }
    result.error = scanner.Error();
    result.ok = !result.error;
    if (result.ok) {
        result.text = std::move(out);
    } else {
        // On any error the pretty text built so far is dropped and the input comes back unchanged.
        result.text = std::string(text);
    }
    return result;
}

std::optional<std::string> TopLevelMember(std::string_view json, std::string_view name) {
    JsonScanner scanner(json);
    JsonToken token;
    std::optional<std::string> found;
    bool wanted = false;
    bool topIsObject = false;
    bool first = true;
    while (scanner.Next(token)) {
        // The first token decides: anything but an object (an array, a string and so on) gives
        // nullopt.
        if (first) {
            topIsObject = token.kind == JsonTokenKind::BeginObject;
            first = false;
            if (!topIsObject)
                return std::nullopt;
            continue;
        }
        // Members of the top object are at depth 1. The name is compared as written between its
        // quotes, so an escaped name does not match an unescaped `name`.
        if (token.kind == JsonTokenKind::Key && token.depth == 1) {
            wanted = token.text.size() >= 2 && token.text.substr(1, token.text.size() - 2) == name;
            continue;
        }
        // The value token also clears `wanted`, so tokens inside a nested value at depth 2 or more
        // are never taken.
        if (wanted && token.depth == 1) {
            wanted = false;
            switch (token.kind) {
                case JsonTokenKind::String:
                    found = std::string(token.text.substr(1, token.text.size() - 2));
                    break;
                case JsonTokenKind::Number:
                case JsonTokenKind::Literal:
                    found = std::string(token.text);
                    break;
                default:
                    found.reset();  // an object or array is no name
                    break;
            }
        }
    }
    // A grammar error anywhere discards a member found before it.
    if (scanner.Error())
        return std::nullopt;
    return found;
}

std::string MaskJsonMembers(std::string_view json, std::string_view name, std::string_view mask) {
    std::string out;
    out.reserve(json.size());
    JsonScanner scanner(json);
    JsonToken token;
    // `copied` is the input offset up to which text is already in `out`; each masked value is
    // spliced in by copying the gap before it and skipping the value's bytes.
    std::size_t copied = 0;
    bool wanted = false;
    while (scanner.Next(token)) {
        // A key at any depth counts, not only top-level ones.
        if (token.kind == JsonTokenKind::Key) {
            wanted = token.text.size() >= 2 && token.text.substr(1, token.text.size() - 2) == name;
            continue;
        }
        // Only scalar values are replaced; a container value is copied whole.
        if (wanted && (token.kind == JsonTokenKind::String || token.kind == JsonTokenKind::Number ||
                       token.kind == JsonTokenKind::Literal)) {
            out.append(json.substr(copied, token.offset - copied));
            out.append(mask);
            copied = token.offset + token.text.size();
        }
        // Any token that is not a key ends the chance, so only the value right after the named key
        // is masked. For {"pw":"x"} with name "pw", the result is {"pw":"***"}.
        wanted = false;
    }
    // After the end, or after the first grammar error, everything left is copied unchanged.
    out.append(json.substr(copied));
    return out;
}

}  // namespace morvane
