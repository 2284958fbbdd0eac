// Loopback peers for the tests and the benchmarks: a free port, a blocking client with
// time-outs as a safety net, sending a whole buffer, reading until the peer closes, and
// a listener that never answers. Header-only, so that the benchmarks need no test library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/unique_fd.h"
#include "tests/support/waiting.h"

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

// Everything the peer sends until it closes; `closed` says whether the close came in time.
inline std::string ReadUntilClosed(int fd, bool* closed = nullptr,
                                   std::chrono::milliseconds limit = kWait) {
    std::string out;
    const auto deadline = Clock::now() + limit;
    if (closed)
        *closed = false;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// A TCP listener on 127.0.0.1 that accepts (through the kernel backlog) but never answers.
class SilentServer {
  public:
    SilentServer() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
        ::listen(m_fd.Get(), 8);
        socklen_t len = sizeof a;
        ::getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    std::uint16_t Port() const { return m_port; }
    // Stops listening: connections still waiting to be accepted are reset.
    void Close() { m_fd.Reset(); }

  private:
    UniqueFd m_fd;
    std::uint16_t m_port = 0;
};

}  // namespace morvane::test
