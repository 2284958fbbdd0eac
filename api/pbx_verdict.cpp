#include "api/pbx_verdict.h"
#include "core/text.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace morvane {
namespace {

using nlohmann::json;

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A text from the reply, fit for one line: control characters become blanks, runs of
// blanks one, none at either end.
std::string OneLine(std::string_view text) {
    std::string line;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool blank = c < 0x20 || c == 0x7f || c == ' ';
        if (blank) {
            if (!line.empty() && line.back() != ' ')
                line += ' ';
        } else {
            line += ch;
        }
    }
    if (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

// The error code as the reply wrote it, when it is one that is not zero: a number, or a
// string holding an integer. nullopt for zero, for none and for anything else.
std::optional<std::string> NonZeroCode(const json& code) {
    if (code.is_number()) {
        if (code == 0)
            return std::nullopt;
        return code.dump();
    }
    if (!code.is_string())
        return std::nullopt;
    const std::string_view text = Trimmed(code.get_ref<const std::string&>());
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    bool zero = true;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        zero = zero && c == '0';
    }
    if (zero)
        return std::nullopt;
    return OneLine(text);
}

// `text` cut to at most `limit` bytes at the start of a UTF-8 character, with "…" added
// when anything was cut.
std::string Cut(std::string text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    static constexpr std::string_view kEllipsis = "…";
    std::size_t end = limit - kEllipsis.size();
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text + std::string(kEllipsis);
}

}  // namespace

std::string PbxFailure(std::string_view body) {
    const json reply = json::parse(body.begin(), body.end(), nullptr, false);
    if (reply.is_discarded() || !reply.is_object())
        return {};

    std::string status;
    bool statusFailed = false;
    if (const auto found = reply.find("status"); found != reply.end() && found->is_string()) {
        status = OneLine(found->get_ref<const std::string&>());
        statusFailed = !status.empty() && !EqualsNoCase(status, "success");
    }
    std::optional<std::string> code;
    if (const auto found = reply.find("errcode"); found != reply.end())
        code = NonZeroCode(*found);
    if (!statusFailed && !code)
        return {};

    std::string message;
    if (const auto found = reply.find("errmsg"); found != reply.end() && found->is_string())
        message = OneLine(found->get_ref<const std::string&>());

    std::string detail = code.value_or(std::string());
    if (!message.empty())
        detail += (detail.empty() ? "" : " ") + message;
    std::string said = statusFailed ? status : std::string();
    if (!detail.empty())
        said += (said.empty() ? "" : ": ") + detail;
    return Cut(std::move(said), kMaxPbxFailureBytes);
}

}  // namespace morvane
