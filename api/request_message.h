// The API request message (one HTTP/1.1 POST with a JSON body) and how a reply's token
// reaches the token store.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "api/token_store.h"

namespace morvane {

inline constexpr std::size_t kHostBufferSize = 64;
inline constexpr std::size_t kBodyBufferSize = 1024;
inline constexpr std::size_t kMessageBufferSize = 1024;
inline constexpr std::size_t kMaxHostBytes = kHostBufferSize - 1;        // 63
inline constexpr std::size_t kMaxBodyBytes = kBodyBufferSize - 3;        // 1021
inline constexpr std::size_t kMaxMessageBytes = kMessageBufferSize - 1;  // 1023

// True for the two requests that never carry the token ("login", "token/refresh").
bool IsTokenlessRequest(std::string_view requestName);

// Why the request line cannot carry these fields, naming the first field at fault: a
// blank, a control byte, '?' or '#' in the request name, the API version or the host.
// Each field counts up to its first zero byte. nullopt when they can go.
std::optional<std::string> RequestLineFieldProblem(std::string_view version,
                                                   std::string_view requestName,
                                                   std::string_view host);

// Builds the exact message bytes; the token form carries the current token of `tokens`.
// Every text argument is zero-terminated 8-bit text on the wire, so each is taken up to
// its first zero byte. The version, the request name and the host go in with every byte
// outside a URI path's characters percent-encoded ('/' kept, a Chinese name encoded byte
// by byte). Fields the request line cannot carry (RequestLineFieldProblem), a host over
// 63 bytes, a body over 1021 bytes or a message over 1023 bytes are refused (nothing is
// cut): the result is empty and *error (when given) holds a sentence for the user.
std::optional<std::string> BuildApiRequest(const TokenStore& tokens, std::string_view version,
                                           std::string_view requestName, std::string_view host,
                                           std::string_view body, std::string* error = nullptr);

enum class TokenCapture {
    Unchanged,          // the reply carries no token: the store keeps its content
    Stored,             // the store holds the reply's token now
    RefusedCharacters,  // the token holds characters a query value cannot carry: not stored
    RefusedLength,      // the token is longer than the store holds: not stored
    RefusedNotString,   // the JSON member "token" is not a string: not stored
    RefusedCut,         // the reply was cut at the bytes kept: its token is not stored
};

// Whether the reply handed to CaptureToken is all that came.
enum class ReplyKept { Whole, Cut };

// True when every byte is an unreserved URI character (letters, digits, - . _ ~) or one
// of + / = (a base64 token): the bytes that may follow "?token=" in a request line
// without ending the value or adding to the query.
bool IsRequestLineSafe(std::string_view token);

// The member "token" at the top level of a JSON object.
struct JsonToken {
    bool isString = false;
    std::string text;  // the decoded string, when it is one
};
// How a JSON text was read: nullopt when it is not JSON (blanks around it allowed);
// otherwise `token` is its top-level member "token", if it has one.
struct JsonReading {
    std::optional<JsonToken> token;
};
std::optional<JsonReading> ReadJsonToken(std::string_view json);

// Finds the token a reply carries and, where one is found, replaces the content of
// `tokens`.
// `body` is the decoded body of an HTTP reply; for any other reply pass nothing, and the
// reply text (as a whole, or else from its first '{') is taken as the body. When the body
// (up to its first zero byte) is JSON, the token is the string member "token" at its top
// level, and JSON without one leaves the store as it is. Only a reply that is not JSON
// is scanned by the fixed steps over its text (up to its first zero byte): from the first
// "token", 8 characters on, up to and with the first comma, less the last two characters.
// Either way nothing is stored when the reply was cut (`kept`), when the token is not
// request-line safe, or when it is over 255 bytes.
TokenCapture CaptureToken(TokenStore& tokens, std::string_view reply,
                          std::optional<std::string_view> body = std::nullopt,
                          ReplyKept kept = ReplyKept::Whole);

}  // namespace morvane
