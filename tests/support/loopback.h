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

// The length of the first whole HTTP answer at the start of `text` (its head and the body
// its Content-Length gives; none without one); 0 while it is not whole.
inline std::size_t WholeAnswerLength(std::string_view text) {
    const std::size_t headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string_view::npos)
        return 0;
    const std::string_view head = text.substr(0, headEnd + 2);
    std::size_t body = 0;
    constexpr std::string_view kLength = "\r\ncontent-length:";
    for (std::size_t i = 0; i + kLength.size() <= head.size(); ++i) {
        bool match = true;
        for (std::size_t j = 0; j < kLength.size() && match; ++j) {
            char c = head[i + j];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            match = c == kLength[j];
        }
        if (!match)
            continue;
        std::size_t k = i + kLength.size();
        while (k < head.size() && head[k] == ' ')
            ++k;
        while (k < head.size() && head[k] >= '0' && head[k] <= '9')
            body = body * 10 + static_cast<std::size_t>(head[k++] - '0');
        break;
    }
    const std::size_t whole = headEnd + 4 + body;
    return text.size() >= whole ? whole : 0;
}

// What the peer sends until `count` whole HTTP answers have come (interim 1xx answers not
// counted), it closes, or `limit` passes; `closed` says whether it closed. It stops once the
// answers are in, so that the connection can carry the next request.
inline std::string ReadAnswers(int fd, std::size_t count, bool* closed = nullptr,
                               std::chrono::milliseconds limit = kWait) {
    std::string out;
    std::size_t done = 0;  // the bytes of the answers counted so far
    std::size_t answers = 0;
    const auto deadline = Clock::now() + limit;
    if (closed)
        *closed = false;
    while (answers < count && Clock::now() < deadline) {
        while (const std::size_t whole = WholeAnswerLength(std::string_view(out).substr(done))) {
            if (out.compare(done, 10, "HTTP/1.1 1") != 0)
                ++answers;
            done += whole;
            if (answers == count)
                return out;
        }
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

// The peer's whole answer (it may keep the connection for a next request), or what it sent
// before it closed; "still open" when neither came within `limit`.
inline std::string AnswerOrClose(int fd, std::chrono::milliseconds limit = kWait) {
    bool closed = false;
    const std::string answer = ReadAnswers(fd, 1, &closed, limit);
    return closed || WholeAnswerLength(answer) > 0 ? answer : "still open";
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
