/*
 * Masks secrets in raw HTTP messages, request targets and JSON text before they leave the program.
 * RedactHttpMessage splits a message and collects replacements for the target's secret query
 * values and for secret header values as (piece of raw, replacement) pairs in text order. It
 * splices these into a copy of the head, runs the body through RedactJsonMembers, and then masks
 * secret variable values over the whole result. RedactJsonMembers is a lenient character scanner
 * rather than JsonScanner, so it works on cut or framed bodies. The Redacted overloads apply this
 * to each text field of an item, and keepSecrets returns everything untouched.
 */
#include "formats/redaction.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "core/text.h"
#include "formats/har.h"

namespace morvane {
namespace {

constexpr std::string_view kRedactedString = "\"******\"";

// "%74oken" reads "token"; a '%' without two hex digits stays as it is.
std::string PercentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A negative HexDigitValue is taken as "not a hex digit", and then the '%' is copied as it
        // is.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexDigitValue(text[i + 1]);
            const int low = HexDigitValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// A JSON string's content (between its quotes) with its escapes read, enough to judge the
// name: "\u0074oken" is "token".
std::string Unescaped(std::string_view content) {
    std::string out;
    out.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] != '\\' || i + 1 >= content.size()) {
            out += content[i];
            continue;
        }
        // Any other escaped byte is kept without its backslash (\n becomes 'n'), which is enough
        // for judging a name.
        const char e = content[++i];
        if (e == 'u' && i + 4 < content.size()) {
            int value = 0;
            bool hex = true;
            for (std::size_t k = 1; k <= 4; ++k) {
                const int d = HexDigitValue(content[i + k]);
                hex = hex && d >= 0;
                value = value * 16 + (d < 0 ? 0 : d);
            }
            if (hex) {
                // Only the ASCII letters matter for the names looked for.
                out += value < 0x80 ? static_cast<char>(value) : '?';
                i += 4;
                continue;
            }
        }
        out += e;
    }
    return out;
}

// Ends the run of a bare number or literal in RedactJsonMembers.
bool EndsScalar(char c) {
    return IsBlank(c) || c == ',' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']' ||
           c == '"';
}

// Where the string starting with the quote at `open` ends (just after its closing quote);
// npos when nothing closes it.
std::size_t StringEnd(std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        // The byte after a backslash is skipped, so an escaped quote does not close the string.
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

}  // namespace

bool NamedLikeSecret(std::string_view name) {
    // Every JSON member name and header name of every body passes here: no copy of the
    // name, and a word is compared only where its first letter stands.
    constexpr std::array<std::string_view, 3> kWords = {"password", "secret", "token"};
    for (std::size_t at = 0; at < name.size(); ++at) {
        // A plain lowercasing of ASCII letters; other bytes may map to something else, but
        // EqualsNoCase confirms every match. For "X-Auth-Token", at = 7 gives 't', and "Token"
        // equals "token", so the result is true.
        const char first = static_cast<char>(name[at] | 0x20);  // ASCII letters to lower case
        for (const std::string_view word : kWords) {
            // The length check keeps substr within the name.
            if (first == word.front() && word.size() <= name.size() - at &&
                EqualsNoCase(name.substr(at, word.size()), word))
                return true;
        }
    }
    return false;
}

bool IsSecretHeader(std::string_view name) {
    return EqualsNoCase(name, "Authorization") || EqualsNoCase(name, "Proxy-Authorization") ||
           EqualsNoCase(name, "Cookie") || EqualsNoCase(name, "Set-Cookie") ||
           NamedLikeSecret(name);
}

std::string RedactTarget(std::string_view target) {
    const std::size_t query = target.find('?');
    if (query == std::string_view::npos)
        return std::string(target);
    std::string out(target.substr(0, query + 1));
    std::size_t at = query + 1;
    // Parameters end at '&' or ';', whichever comes first. npos is the largest size_t, so std::min
    // picks the separator that exists.
    while (at <= target.size()) {
        const std::size_t end = std::min(target.find('&', at), target.find(';', at));
        const std::string_view param =
            target.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        const std::size_t eq = param.find('=');
        // A parameter without '=' or with an empty value is kept as it is. For
        // "/a?x=1&access_token=abc;b=2" the result is "/a?x=1&access_token=******;b=2".
        if (eq != std::string_view::npos && eq + 1 < param.size() &&
            NamedLikeSecret(PercentDecoded(param.substr(0, eq)))) {
            out.append(param.substr(0, eq + 1));
            out.append(kRedactedText);
        } else {
            out.append(param);
        }
        if (end == std::string_view::npos)
            break;
        // The separator that was found is copied back, so the query keeps its original
        // punctuation.
        out += target[end];
        at = end + 1;
    }
    return out;
}

std::string RedactJsonMembers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One per open container: whether it is (inside) a secret member's value, where every
    // value is masked.
    std::vector<bool> secretScope;
    bool maskNext = false;  // the value after a secret member's colon
    // A value is masked when it directly follows a secret name, or when it lies anywhere inside a
    // container opened in such a position.
    const auto masking = [&] { return maskNext || (!secretScope.empty() && secretScope.back()); };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t end = StringEnd(text, i);
            if (end == std::string_view::npos) {
                // Cut inside a string: what is left of a secret goes too.
                out.append(masking() ? std::string_view("\"******") : text.substr(i));
                break;
            }
            std::size_t next = end;
            while (next < text.size() && IsBlank(text[next]))
                ++next;
            // A string followed by ':' is a member name, except while a value is due; then the
            // string is taken as that value.
            if (next < text.size() && text[next] == ':' && !maskNext) {
                // A member's name.
                const std::string_view name = text.substr(i + 1, end - i - 2);
                maskNext = name.find('\\') == std::string_view::npos
                               ? NamedLikeSecret(name)
                               : NamedLikeSecret(Unescaped(name));
                // The name, the blanks after it and the colon are copied unchanged.
                out.append(text.substr(i, next + 1 - i));
                i = next + 1;
                continue;
            }
            // An empty string says nothing.
            out.append(masking() && end - i > 2 ? kRedactedString : text.substr(i, end - i));
            maskNext = false;
            i = end;
            continue;
        }
        if (c == '{' || c == '[') {
            // A container opened while masking is secret for everything nested in it. For
            // {"token":{"a":"x","b":[1]}} the values "x" and 1 are masked, while the names "a" and
            // "b" stay.
            secretScope.push_back(masking());
            maskNext = false;
            out += c;
            ++i;
            continue;
        }
        if (c == '}' || c == ']') {
            // On cut text a closer may have no matching opener, and it is then copied without
            // changing any scope.
            if (!secretScope.empty())
                secretScope.pop_back();
            maskNext = false;
            out += c;
            ++i;
            continue;
        }
        if (IsBlank(c) || c == ':') {
            out += c;
            ++i;
            continue;
        }
        if (c == ',') {
            maskNext = false;
            out += c;
            ++i;
            continue;
        }
        // A number, a literal, or something that is no JSON: up to the next blank or
        // structural character.
        std::size_t end = i;
        while (end < text.size() && !EndsScalar(text[end]))
            ++end;
        const std::string_view scalar = text.substr(i, end - i);
        // true, false and null stay even inside a secret; numbers become the quoted string
        // "******".
        const bool literal = scalar == "true" || scalar == "false" || scalar == "null";
        out.append(masking() && !literal ? kRedactedString : scalar);
        maskNext = false;
        i = end;
    }
    return out;
}

std::string RedactValues(std::string text, const std::vector<std::string>& values) {
    return MaskValues(std::move(text), values, kRedactedText);
}

std::string RedactHttpMessage(std::string_view raw, const Redaction& redaction) {
    if (redaction.keepSecrets)
        return std::string(raw);
    const HttpText message = SplitHttpText(raw);
    // Text that is no HTTP message is handled as a body alone.
    if (!message.http)
        return RedactValues(RedactJsonMembers(raw), redaction.secretValues);

    // The pieces that change, in the order they stand in `raw`.
    std::vector<std::pair<std::string_view, std::string>> changes;
    // A start line beginning "HTTP/" is a reply's status line; only a request has a target.
    if (!message.startLine.starts_with("HTTP/")) {
        const std::string_view target = SplitRequestLine(message.startLine).target;
        std::string redacted = RedactTarget(target);
        if (redacted != target)
            changes.emplace_back(target, std::move(redacted));
    }
    // Header changes come after the target, so the pairs stay in text order, as the splicing below
    // needs with `copied` only moving forward.
    for (const auto& [name, value] : message.headers) {
        if (!value.empty() && IsSecretHeader(name))
            changes.emplace_back(value, std::string(kRedactedText));
    }
    std::string out;
    out.reserve(raw.size());
    std::size_t copied = 0;
    for (const auto& [piece, replacement] : changes) {
        // The offset comes from pointer difference, which requires each piece to be a view into
        // `raw` itself.
        const auto at = static_cast<std::size_t>(piece.data() - raw.data());
        out.append(raw.substr(copied, at - copied));
        out.append(replacement);
        copied = at + piece.size();
    }
    // The rest of the head goes out unchanged, and the body goes through JSON masking.
    out.append(raw.substr(copied, message.headSize - copied));
    out.append(RedactJsonMembers(message.body));
    // Secret variable values are masked last, over the head and the body together.
    return RedactValues(std::move(out), redaction.secretValues);
}

ExchangeItem Redacted(ExchangeItem item, const Redaction& redaction) {
    if (redaction.keepSecrets)
        return item;
    item.request = RedactHttpMessage(item.request, redaction);
    item.reply = RedactHttpMessage(item.reply, redaction);
    // Status text and outcome only get the secret-value masking.
    item.statusText = RedactValues(std::move(item.statusText), redaction.secretValues);
    item.outcome = RedactValues(std::move(item.outcome), redaction.secretValues);
    return item;
}

ReportItem Redacted(ReportItem item, const Redaction& redaction) {
    if (redaction.keepSecrets)
        return item;
    // item.http chooses between masking the raw text as a whole HTTP message and masking it as a
    // JSON body.
    item.raw = item.http ? RedactHttpMessage(item.raw, redaction)
                         : RedactValues(RedactJsonMembers(item.raw), redaction.secretValues);
    item.target = RedactValues(RedactTarget(item.target), redaction.secretValues);
    item.json = RedactValues(RedactJsonMembers(item.json), redaction.secretValues);
    return item;
}

}  // namespace morvane
