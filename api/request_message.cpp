#include "api/request_message.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace morvane {
namespace {

// The token store. Exchanges run one at a time, but the store is guarded anyway so a
// headless caller or a test may never observe a half-written token.
std::mutex g_tokenLock;
std::array<char, kTokenStoreSize> g_token = [] {
    std::array<char, kTokenStoreSize> t{};
    std::copy(kTokenPlaceholder.begin(), kTokenPlaceholder.end(), t.begin());
    return t;
}();

std::string_view UpToZero(std::string_view s) {
    const auto zero = s.find('\0');
    return zero == std::string_view::npos ? s : s.substr(0, zero);
}

}  // namespace

bool IsTokenlessRequest(std::string_view requestName) {
    requestName = UpToZero(requestName);
    return requestName == "login" || requestName == "token/refresh";
}

std::optional<std::string> BuildApiRequest(std::string_view version, std::string_view requestName,
                                           std::string_view host, std::string_view body,
                                           std::string* error) {
    version = UpToZero(version);
    requestName = UpToZero(requestName);
    host = UpToZero(host);
    body = UpToZero(body);

    auto refuse = [error](const char* why) -> std::optional<std::string> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (host.size() > kMaxHostBytes) {
        return refuse("The destination address is too long (at most 63 bytes).");
    }
    if (body.size() > kMaxBodyBytes) {
        return refuse("The request body is too long (at most 1021 bytes in UTF-8).");
    }

    std::string message;
    message.reserve(kMessageBufferSize);
    message += "POST /api/v";
    message += version;
    message += '/';
    message += requestName;
    if (!IsTokenlessRequest(requestName)) {
        std::lock_guard lock(g_tokenLock);
        message += "?token=";
        message += g_token.data();
    }
    message += " HTTP/1.1\r\nContent-Type:application/json; charset=utf-8\r\nHost: ";
    message += host;
    message += "\r\nContent-Length:";
    message += std::to_string(body.size());
    message += "\r\n\r\n";
    message += body;

    if (message.size() > kMaxMessageBytes) {
        return refuse("The request is too long (at most 1023 bytes in all).");
    }
    return message;
}

void CaptureToken(std::string_view reply) {
    reply = UpToZero(reply);
    const auto found = reply.find("token");
    if (found == std::string_view::npos)
        return;
    // The value starts 8 characters after the occurrence: the five letters, then
    // (in "token":"...") the closing quote, the colon and the opening quote.
    if (reply.size() - found < 8)
        return;  // nothing to copy: keep the store
    std::string_view work = reply.substr(found + 8, kTokenStoreSize - 1);
    if (const auto comma = work.find(','); comma != std::string_view::npos) {
        work = work.substr(0, comma + 1);
    }
    // Drop the last two characters: the closing quote and the comma (or brace).
    if (work.size() < 2)
        return;  // too short to hold a token: keep the store
    work.remove_suffix(2);

    std::lock_guard lock(g_tokenLock);
    g_token.fill('\0');
    std::copy(work.begin(), work.end(), g_token.begin());
}

std::string CurrentToken() {
    std::lock_guard lock(g_tokenLock);
    return g_token.data();
}

void ResetTokenStore() {
    std::lock_guard lock(g_tokenLock);
    g_token.fill('\0');
    std::copy(kTokenPlaceholder.begin(), kTokenPlaceholder.end(), g_token.begin());
}

}  // namespace morvane
