// Reading JSON as text for people: a tokenizer that checks the grammar and hands out each
// token with its exact text, and a pretty printer built on it. Nothing is converted: member
// order, duplicate members, number text (1.0, 1e400) and string escapes stay as received.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// Where the first error is and what it is. `message` is a QT_TRANSLATE_NOOP("Core", ...)
// text (English; the window translates it).
struct JsonError {
    std::size_t offset = 0;  // bytes from the start, 0-based
    std::size_t line = 1;    // 1-based; lines end with '\n'
    std::size_t column = 1;  // 1-based, in characters (UTF-8 code points) within the line
    const char* message = "";
};

enum class JsonTokenKind {
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
    Key,      // a member's name, with its quotes and escapes as written
    String,   // with its quotes and escapes as written
    Number,   // as written
    Literal,  // true, false, null
};

struct JsonToken {
    JsonTokenKind kind = JsonTokenKind::Literal;
    std::string_view text;   // the token's bytes in the input
    std::size_t offset = 0;  // where they start
    std::size_t depth = 0;   // containers open around the token (a container's own brackets
                             // count at the depth outside it)
};

// Nesting deeper than this is reported as an error: the text is shown raw instead.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Pull tokenizer over one JSON text (one value, blanks around it allowed). Next() gives the
// tokens in order while the grammar holds; at the end or at the first error it returns
// false, and Error() says which. Tokens handed out before an error are sound as far as they
// go.
class JsonScanner {
  public:
    explicit JsonScanner(std::string_view text) : m_text(text) {}

    bool Next(JsonToken& token);
    const std::optional<JsonError>& Error() const { return m_error; }
    bool Done() const { return m_done; }

  private:
    enum class Expect { Value, KeyOrEnd, Key, Colon, CommaOrEnd, ValueOrEnd, End };

    void SkipBlanks();
    bool Fail(std::size_t offset, const char* message);
    bool ScanString(std::size_t& end);
    bool ScanNumber(std::size_t& end);
    bool ValueDone();

    std::string_view m_text;
    std::size_t m_pos = 0;
    Expect m_expect = Expect::Value;
    std::vector<char> m_stack;  // '{' or '['
    std::optional<JsonError> m_error;
    bool m_done = false;
};

// The position of `offset` in `text` as line and column (see JsonError).
JsonError JsonPosition(std::string_view text, std::size_t offset, const char* message);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);

// nullopt when `text` is one JSON value; otherwise the first error.
std::optional<JsonError> CheckJson(std::string_view text);

struct PrettyJson {
    bool ok = false;
    std::string text;  // ok: the pretty text; otherwise the input as it is
    std::optional<JsonError> error;
};

// One member or element per line, `indent` spaces per level, "key": value, empty containers
// as {} and [] on one line.
PrettyJson PrettyPrintJson(std::string_view text, int indent = 2);

// The top-level member `name` of a JSON object: a string's content without its quotes
// (escapes as written), any other value's text. A later member of the same name wins.
std::optional<std::string> TopLevelMember(std::string_view json, std::string_view name);

// Every member named `name` (at any depth) whose value is a string, number or literal gets
// `mask` as its value (a string). Text after a grammar error is left as it is.
std::string MaskJsonMembers(std::string_view json, std::string_view name,
                            std::string_view mask = "\"***\"");

}  // namespace morvane
