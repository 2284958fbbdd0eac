#include "api/request_message.h"
#include "core/text.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace morvane {
namespace {

// The token by the fixed steps over the reply text: none when the text has no "token"
// or too little after it.
std::optional<std::string> TokenByFixedSteps(std::string_view reply) {
    const auto found = reply.find("token");
    if (found == std::string_view::npos)
        return std::nullopt;
    // The value starts 8 characters after the occurrence: the five letters, then
    // (in "token":"...") the closing quote, the colon and the opening quote.
    if (reply.size() - found < 8)
        return std::nullopt;  // nothing to copy: keep the store
    // The work buffer holds 255 characters.
    std::string_view work = reply.substr(found + 8, kTokenStoreSize - 1);
    if (const auto comma = work.find(','); comma != std::string_view::npos) {
        work = work.substr(0, comma + 1);
    }
    // Drop the last two characters: the closing quote and the comma (or brace).
    if (work.size() < 2)
        return std::nullopt;  // too short to hold a token: keep the store
    work.remove_suffix(2);
    return std::string(work);
}

// Reads a JSON text without building the document, and finds the member "token" at its
// top level. A later member of the same name wins, as it would in a parsed object;
// members of the same name further in are not the reply's token.
class TopLevelToken : public nlohmann::json::json_sax_t {
  public:
    const std::optional<JsonToken>& Found() const { return m_found; }

    bool null() override { return Value(nullptr); }
    bool boolean(bool) override { return Value(nullptr); }
    bool number_integer(number_integer_t) override { return Value(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return Value(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return Value(nullptr); }
    bool string(string_t& value) override { return Value(&value); }
    bool binary(binary_t&) override { return Value(nullptr); }
    bool start_object(std::size_t) override {
        Value(nullptr);
        ++m_depth;
        return true;
    }
    bool end_object() override {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override {
        Value(nullptr);
        ++m_depth;
        return true;
    }
    bool end_array() override {
        --m_depth;
        return true;
    }
    bool key(string_t& name) override {
        m_tokenNext = m_depth == 1 && name == "token";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
        return false;
    }

  private:
    // A value begins; `text` is set for a string. Only the value of a top-level "token"
    // member counts.
    bool Value(const string_t* text) {
        if (m_tokenNext) {
            m_found = text != nullptr ? JsonToken{true, *text} : JsonToken{false, {}};
            m_tokenNext = false;
        }
        return true;
    }

    std::size_t m_depth = 0;
    bool m_tokenNext = false;
    std::optional<JsonToken> m_found;
};

// The unreserved characters of a URI, and the three that a base64 token may also hold.
bool IsTokenByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

// The characters a path segment of a URI holds as they are (unreserved, sub-delims,
// ':' and '@'), and '/' between segments.
bool IsPathByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
               std::string_view::npos;
}

// A byte that would end a request-line field or change what it means: a blank, a control
// byte (DEL included), or the start of the query or the fragment.
bool BreaksTheLine(unsigned char c) {
    return c <= ' ' || c == 0x7f || c == '?' || c == '#';
}

// `field` with every byte outside the path characters (and `alsoKept`) percent-encoded:
// a Chinese request name, a '%' of its own.
std::string PercentEncoded(std::string_view field, std::string_view alsoKept = {}) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(field.size());
    for (const char ch : field) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsPathByte(c) || alsoKept.find(ch) != std::string_view::npos) {
            encoded += ch;
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0xf];
        }
    }
    return encoded;
}

}  // namespace

std::optional<std::string> RequestLineFieldProblem(std::string_view version,
                                                   std::string_view requestName,
                                                   std::string_view host) {
    const auto breaks = [](std::string_view field) {
        return std::any_of(field.begin(), field.end(),
                           [](char c) { return BreaksTheLine(static_cast<unsigned char>(c)); });
    };
    if (breaks(UpToZero(requestName))) {
        return "The request name cannot hold blanks, control characters, '?' or '#'.";
    }
    if (breaks(UpToZero(version))) {
        return "The API version cannot hold blanks, control characters, '?' or '#'.";
    }
    if (breaks(UpToZero(host))) {
        return "The destination address cannot hold blanks, control characters, '?' or '#'.";
    }
    return std::nullopt;
}

bool IsTokenlessRequest(std::string_view requestName) {
    requestName = UpToZero(requestName);
    return requestName == "login" || requestName == "token/refresh";
}

std::optional<std::string> BuildApiRequest(const TokenStore& tokens, std::string_view version,
                                           std::string_view requestName, std::string_view host,
                                           std::string_view body, std::string* error) {
    version = UpToZero(version);
    requestName = UpToZero(requestName);
    host = UpToZero(host);
    body = UpToZero(body);

    auto refuse = [error](const char* why) -> std::optional<std::string> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (auto problem = RequestLineFieldProblem(version, requestName, host)) {
        if (error)
            *error = std::move(*problem);
        return std::nullopt;
    }
    if (host.size() > kMaxHostBytes) {
        return refuse("The destination address is too long (at most 63 bytes).");
    }
    if (body.size() > kMaxBodyBytes) {
        return refuse("The request body is too long (at most 1021 bytes in UTF-8).");
    }

    std::string message;
    message.reserve(kMessageBufferSize);
    message += "POST /api/v";
    message += PercentEncoded(version);
    message += '/';
    message += PercentEncoded(requestName);
    if (!IsTokenlessRequest(requestName)) {
        message += "?token=";
        message += tokens.Current();
    }
    message += " HTTP/1.1\r\nContent-Type:application/json; charset=utf-8\r\nHost: ";
    // The brackets of an IP literal stay as they are in a host.
    message += PercentEncoded(host, "[]");
    message += "\r\nContent-Length:";
    message += std::to_string(body.size());
    message += "\r\n\r\n";
    message += body;

    if (message.size() > kMaxMessageBytes) {
        return refuse("The request is too long (at most 1023 bytes in all).");
    }
    return message;
}

bool IsRequestLineSafe(std::string_view token) {
    return std::all_of(token.begin(), token.end(), IsTokenByte);
}

std::optional<JsonReading> ReadJsonToken(std::string_view json) {
    TopLevelToken finder;
    if (!nlohmann::json::sax_parse(json.begin(), json.end(), &finder))
        return std::nullopt;
    return JsonReading{finder.Found()};
}

TokenCapture CaptureToken(TokenStore& tokens, std::string_view reply,
                          std::optional<std::string_view> body, ReplyKept kept) {
    reply = UpToZero(reply);
    // The JSON the reply carries: the HTTP body; otherwise the whole text, or the text
    // from its first brace.
    std::optional<JsonReading> reading;
    if (body) {
        reading = ReadJsonToken(UpToZero(*body));
    } else {
        reading = ReadJsonToken(reply);
        if (const auto brace = reply.find('{'); !reading && brace != std::string_view::npos)
            reading = ReadJsonToken(reply.substr(brace));
    }
    std::optional<std::string> token;
    if (reading) {
        // A JSON reply: its top-level member, or nothing. Words inside other members
        // ("errmsg":"token expired") are never a token.
        if (!reading->token)
            return TokenCapture::Unchanged;
        if (!reading->token->isString)
            return TokenCapture::RefusedNotString;
        token = reading->token->text;
    } else {
        token = TokenByFixedSteps(reply);
        if (!token)
            return TokenCapture::Unchanged;
    }
    // What was cut off may have held the rest of the token, or a later one.
    if (kept == ReplyKept::Cut)
        return TokenCapture::RefusedCut;
    if (!IsRequestLineSafe(*token))
        return TokenCapture::RefusedCharacters;
    if (!tokens.Replace(*token))
        return TokenCapture::RefusedLength;
    return TokenCapture::Stored;
}

}  // namespace morvane
