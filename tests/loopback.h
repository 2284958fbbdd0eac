// Loopback peers for the report server's tests and benchmarks: a free port, a blocking
// client with time-outs as a safety net, and sending a whole buffer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <string_view>

#include "core/unique_fd.h"

namespace morvane::test {

// A port nothing listens on right now (bound once by the system, then released).
inline std::uint16_t FreePort() {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return 0;
    socklen_t len = sizeof a;
    ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A blocking client connected to 127.0.0.1:port; sends and receives give up after
// `timeoutSeconds`. Empty when the connection fails.
inline UniqueFd Connect(std::uint16_t port, long timeoutSeconds = 5) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s)
        return {};
    const timeval tv{timeoutSeconds, 0};
    ::setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return {};
    return s;
}

// Sends all of `data`; false when the connection fails on the way.
inline bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace morvane::test
