// The API request message (one HTTP/1.1 POST with a JSON body) and the token store.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

inline constexpr std::size_t kTokenStoreSize = 256;  // 255 bytes of token + terminator
inline constexpr std::size_t kHostBufferSize = 64;
inline constexpr std::size_t kBodyBufferSize = 1024;
inline constexpr std::size_t kMessageBufferSize = 1024;
inline constexpr std::size_t kMaxHostBytes = kHostBufferSize - 1;        // 63
inline constexpr std::size_t kMaxBodyBytes = kBodyBufferSize - 3;        // 1021
inline constexpr std::size_t kMaxMessageBytes = kMessageBufferSize - 1;  // 1023

// The nine-digit placeholder the store holds until a reply carries a token.
inline constexpr std::string_view kTokenPlaceholder = "100000001";

// True for the two requests that never carry the token ("login", "token/refresh").
bool IsTokenlessRequest(std::string_view requestName);

// Builds the exact message bytes. Every argument is zero-terminated 8-bit text on the
// wire, so each is taken up to its first zero byte. A host over 63 bytes, a body over
// 1021 bytes or a message over 1023 bytes is refused (nothing is cut): the result is
// empty and *error (when given) holds a sentence for the user.
std::optional<std::string> BuildApiRequest(std::string_view version, std::string_view requestName,
                                           std::string_view host, std::string_view body,
                                           std::string* error = nullptr);

// Scans a reply (up to its first zero byte) for a token and, where one is found,
// replaces the store's content.
void CaptureToken(std::string_view reply);

// The store's current content.
std::string CurrentToken();
// Puts the placeholder back; for tests only.
void ResetTokenStore();

}  // namespace morvane
