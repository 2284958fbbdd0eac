/*
 * Finds {{name}} references in request bodies and replaces them with variable values.
 * WalkReferences is the one scanner behind both SubstituteVariables and VariablesUsed, so both see
 * the same references, and it gives back the offset of an unclosed "{{". Substitution escapes a
 * value only where JsonStringContext finds the reference inside a JSON string. It also collects
 * the raw and the inserted form of each non-empty secret value. An unknown name stops substitution
 * and returns the body unchanged, with the line and column that DescribeUnknownVariable puts into
 * its message.
 */
#include "templates/variables.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace morvane {
namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool IsNameByte(char c) {
    // The cast keeps bytes from 0x80 up from reaching std::isalnum as negative values.
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '_' || c == '-' || c == '.';
}

// Byte-wise tolower, so IsSecretName matches "Password" and "API_TOKEN" alike.
std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return out;
}

// Only blanks and tabs are trimmed: "{{ name }}" is a reference, but a line break inside the
// braces leaves bytes that are no name.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

const Variable* FindVariable(const std::vector<Variable>& variables, std::string_view name) {
    // The first match wins, so a later duplicate name is never used.
    for (const Variable& v : variables) {
        if (v.name == name)
            return &v;
    }
    return nullptr;
}

// One "{{...}}" found in a body.
struct Reference {
    std::size_t begin = 0;  // of "{{"
    std::size_t end = 0;    // just after "}}"
    std::string_view name;  // empty: what the braces hold is not a name
};

// Walks the references of `body` in order. Text between braces that is not a name is
// passed over one '{' at a time, so "{{{x}}}" still finds "{{x}}".
template <typename OnReference>
std::optional<std::size_t> WalkReferences(std::string_view body, OnReference&& onReference) {
    // Returns the offset of a "{{" with no "}}" after it. It returns nothing once the body is
    // walked to its end or onReference stops the walk by returning false.
    std::size_t pos = 0;
    while (true) {
        const std::size_t open = body.find(kOpen, pos);
        if (open == std::string_view::npos)
            return std::nullopt;
        // The close is searched after the open's two braces, so "{{}}" finds its own "}}" and
        // gives an empty inner text, which is no name.
        const std::size_t close = body.find(kClose, open + kOpen.size());
        if (close == std::string_view::npos)
            return open;
        const std::string_view inner =
            TrimBlanks(body.substr(open + kOpen.size(), close - open - kOpen.size()));
        if (!IsVariableName(inner)) {
            // In "{{{x}}}" the first open at 0 holds "{x", which is no name, so the search resumes
            // at 1 and finds "{{x}}" spanning offsets 1 to 6.
            pos = open + 1;
            continue;
        }
        if (!onReference(Reference{open, close + kClose.size(), inner}))
            return std::nullopt;
        pos = close + kClose.size();
    }
}

}  // namespace

bool IsSecretName(std::string_view name) {
    // A case-insensitive substring test: "db_password" and "TokenTTL" both count as secret.
    const std::string lower = Lower(name);
    constexpr std::array<std::string_view, 3> kWords = {"password", "secret", "token"};
    return std::any_of(kWords.begin(), kWords.end(), [&lower](std::string_view word) {
        return lower.find(word) != std::string::npos;
    });
}

bool IsVariableName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), IsNameByte);
}

std::vector<Variable> MergeVariables(std::vector<Variable> base,
                                     const std::vector<Variable>& overrides) {
    // Overrides replace values by name, and names not yet present are appended. The secret flag
    // can only turn on, so an override never unmarks a secret. Only the first base entry of a
    // duplicated name is updated.
    for (const Variable& o : overrides) {
        auto it = std::find_if(base.begin(), base.end(),
                               [&o](const Variable& v) { return v.name == o.name; });
        if (it == base.end()) {
            base.push_back(o);
        } else {
            it->value = o.value;
            it->secret = it->secret || o.secret;
        }
    }
    return base;
}

namespace {

// Tracks whether a place in a body is inside a JSON string literal, reading the body once
// from the start as places are asked for in order.
class JsonStringContext {
  public:
    explicit JsonStringContext(std::string_view body) : m_body(body) {}
    // Offsets must come in rising order: the scan resumes at m_at and never rewinds. A backslash
    // escapes the next byte only inside a string.
    bool InStringAt(std::size_t offset) {
        for (; m_at < offset && m_at < m_body.size(); ++m_at) {
            const char c = m_body[m_at];
            if (m_escaped)
                m_escaped = false;
            else if (m_inString && c == '\\')
                m_escaped = true;
            else if (c == '"')
                m_inString = !m_inString;
        }
        return m_inString;
    }
    // The reference itself (braces, a name, blanks) holds no quote: skip it.
    void SkipTo(std::size_t offset) { m_at = std::max(m_at, offset); }

  private:
    std::string_view m_body;
    std::size_t m_at = 0;
    bool m_inString = false;
    // Set after a backslash inside a string, so an escaped quote does not end it.
    bool m_escaped = false;
};

// `value` as the inside of a JSON string: '"', '\\' and control characters escaped.
std::string JsonStringEscaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

Substitution SubstituteVariables(std::string_view body, const std::vector<Variable>& variables) {
    Substitution result;
    std::string out;
    out.reserve(body.size());
    // The body text between references is copied from `copied` as each reference is met; the tail
    // after the last one is appended at the end.
    std::size_t copied = 0;
    JsonStringContext context(body);
    result.unclosedOffset = WalkReferences(body, [&](const Reference& ref) {
        const Variable* variable = FindVariable(variables, ref.name);
        if (!variable) {
            UnknownVariable unknown;
            unknown.name = std::string(ref.name);
            unknown.offset = ref.begin;
            const std::string_view before = body.substr(0, ref.begin);
            unknown.line =
                1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
            const std::size_t lineStart = before.rfind('\n');
            unknown.column =
                ref.begin - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
            result.unknown = std::move(unknown);
            // Returning false stops the walk at the first unknown name.
            return false;
        }
        out.append(body.substr(copied, ref.begin - copied));
        // Inside a JSON string the value is escaped, so a '"' in a password cannot end the
        // string early and change what the request says.
        const bool inString = context.InStringAt(ref.begin);
        // Skipping the reference keeps its bytes out of the quote tracking for the next reference.
        context.SkipTo(ref.end);
        const std::string value =
            inString ? JsonStringEscaped(variable->value) : std::string(variable->value);
        out.append(value);
        copied = ref.end;
        if (IsSecret(*variable) && !variable->value.empty()) {
            // Both the raw value and the form actually inserted are listed once each, since either
            // may appear in the output.
            for (const std::string& shown : {std::string(variable->value), value}) {
                if (std::find(result.secretValues.begin(), result.secretValues.end(), shown) ==
                    result.secretValues.end())
                    result.secretValues.push_back(shown);
            }
        }
        return true;
    });
    if (result.unknown) {
        // Nothing is substituted after an unknown name, so no secret value from this call is
        // reported.
        result.text = std::string(body);
        result.secretValues.clear();
        return result;
    }
    out.append(body.substr(copied));
    result.text = std::move(out);
    return result;
}

std::vector<std::string> VariablesUsed(std::string_view body) {
    std::vector<std::string> names;
    WalkReferences(body, [&names](const Reference& ref) {
        // Each name is listed once, in order of first use.
        if (std::find(names.begin(), names.end(), ref.name) == names.end())
            names.emplace_back(ref.name);
        return true;
    });
    return names;
}

std::string DescribeUnknownVariable(const UnknownVariable& unknown, const Reporter& reporter) {
    return reporter.Tr(
        QT_TRANSLATE_NOOP("Core",
                          "The request body uses the variable {{%1}} (line %2, "
                          "column %3), which has no value, so nothing was sent."),
        {unknown.name, std::to_string(unknown.line), std::to_string(unknown.column)});
}

std::optional<Variable> ParseVariableAssignment(std::string_view text) {
    // Splits at the first '=', so "a=b=c" gives name "a" and value "b=c". The value is not
    // trimmed, "a=" gives an empty value, and "=x" fails the name check.
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    Variable variable;
    variable.name = std::string(text.substr(0, eq));
    if (!IsVariableName(variable.name))
        return std::nullopt;
    variable.value = std::string(text.substr(eq + 1));
    return variable;
}

}  // namespace morvane
