// The token store: the access token kept between requests. Whoever drives the exchanges
// (the window, `send`, a test) owns one and hands it to each exchange; CaptureToken is
// its writer and BuildApiRequest its reader.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace morvane {

inline constexpr std::size_t kTokenStoreSize = 256;  // 255 bytes of token + terminator

// The nine-digit placeholder a store holds until a reply carries a token.
inline constexpr std::string_view kTokenPlaceholder = "100000001";

class TokenStore {
  public:
    TokenStore();  // holds the placeholder
    TokenStore(const TokenStore&) = delete;
    TokenStore& operator=(const TokenStore&) = delete;

    // The current token.
    std::string Current() const;
    // Replaces the token with `token` up to its first zero byte. A token longer than 255
    // bytes is refused (false) and the store keeps what it held.
    bool Replace(std::string_view token);

  private:
    // Exchanges run one at a time, but the store is guarded anyway so that nobody ever
    // reads a half-written token.
    mutable std::mutex m_lock;
    std::array<char, kTokenStoreSize> m_token{};
};

}  // namespace morvane
