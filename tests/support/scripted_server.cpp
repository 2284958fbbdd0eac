/*
 * Runs a loopback server on its own thread that serves each accepted connection with the next
 * script and records what it saw. The constructor binds a port the system picks and starts Run.
 * Run accepts one connection per script, in order, and drives it through a Channel: a handshake if
 * TLS is used, then the request read, the reply parts, and a hold, reset or shutdown. It then
 * pushes the ConnectionSeen under m_lock and notifies m_changed, which Seen waits on. The stop
 * event ends Run's wait for connections and every wait inside a Channel.
 */
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace morvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// A request is whole once the blank line after its head has come and the body its Content-Length
// gives has followed. The header is matched case-sensitively and only within the head; without it
// the body length is 0. Example: a head whose CR LF CR LF starts at index 40, with
// "Content-Length: 5", needs at least 40 + 4 + 5 = 49 bytes.
bool RequestComplete(std::string_view request) {
    const auto end = request.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return false;
    std::size_t length = 0;
    const auto at = request.substr(0, end).find("Content-Length:");
    if (at != std::string_view::npos) {
        // 15 is the length of "Content-Length:". strtoul skips the spaces after the colon and
        // stops at the first character that is not a digit.
        length = std::strtoul(std::string(request.substr(at + 15, 12)).c_str(), nullptr, 10);
    }
    return request.size() >= end + 4 + length;
}

// One accepted connection, plain or TLS over memory BIOs so that the raw bytes stay
// visible. Every wait ends at the stop event or at the connection's deadline.
class Channel {
  public:
    // The 10-second deadline is set once per connection, so the handshake, the reads and the
    // writes all share it rather than each getting its own.
    Channel(int fd, SSL_CTX* tls, const WakeEvent& stop, ConnectionSeen& seen)
        : m_fd(fd), m_stop(stop), m_seen(seen), m_deadline(Clock::now() + 10s) {
        if (tls == nullptr)
            return;
        m_ssl = SSL_new(tls);
        if (m_ssl == nullptr) {
            ERR_print_errors_fp(stderr);
            throw std::runtime_error("SSL_new");
        }
        m_in = BIO_new(BIO_s_mem());
        m_out = BIO_new(BIO_s_mem());
        // From here on, SSL_free in the destructor also frees both BIOs; on a plain connection
        // m_ssl stays null and SSL_free does nothing.
        SSL_set_bio(m_ssl, m_in, m_out);  // the connection owns both now
        SSL_set_accept_state(m_ssl);
    }
    ~Channel() { SSL_free(m_ssl); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool Handshake() {
        while (true) {
            // Memory BIOs never block: a step that needs more input returns WANT_READ, Flush sends
            // that step's output, and Fill waits for the next bytes from the socket before the
            // next try.
            const int rc = SSL_accept(m_ssl);
            // SNI is read after every step, so it is recorded even when the handshake later fails.
            RecordServerName();
            Flush();
            if (rc == 1) {
                m_seen.resumed = SSL_session_reused(m_ssl) == 1;
                m_seen.protocol = SSL_get_version(m_ssl);
                if (X509* peer = SSL_get0_peer_certificate(m_ssl)) {
                    char subject[256] = {};
                    // X509_NAME_oneline cuts the subject down to fit the 256-byte buffer.
                    X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
                    m_seen.clientCert = subject;
                }
                return true;
            }
            if (SSL_get_error(m_ssl, rc) != SSL_ERROR_WANT_READ || !Fill())
                return false;
        }
    }

    // Reads until a whole request is in (or, with `wholeRequest` false, until any bytes
    // are); false when the connection ends first.
    bool ReadRequest(bool wholeRequest) {
        while (wholeRequest ? !RequestComplete(m_seen.request) : m_seen.request.empty()) {
            if (!ReadMore())
                return false;
        }
        return true;
    }

    // The data decrypted here is appended to request. The loop ends when the client closes, the
    // deadline passes or the server stops.
    void DrainUntilClose() {
        while (ReadMore()) {
        }
    }
    void DrainRawUntilClose() {
        // Used after a failed handshake: the bytes are still kept in raw, though none reach
        // request.
        while (Fill()) {
        }
    }

    void Write(std::string_view data) {
        if (m_ssl == nullptr) {
            SendAll(data);
            return;
        }
        std::size_t written = 0;
        // An empty part writes nothing but still flushes whatever the TLS engine has queued.
        if (!data.empty())
            SSL_write_ex(m_ssl, data.data(), data.size(), &written);
        Flush();
    }

    void Shutdown() {
        if (m_ssl == nullptr)
            return;
        // Queues a close_notify alert and sends it. A plain connection is closed only when Run
        // releases its socket.
        SSL_shutdown(m_ssl);
        Flush();
    }

  private:
    void RecordServerName() {
        if (const char* name = SSL_get_servername(m_ssl, TLSEXT_NAMETYPE_host_name)) {
            m_seen.serverName = name;
        }
    }

    bool Wait(short events) {
        while (true) {
            const auto now = Clock::now();
            if (now >= m_deadline)
                return false;
            // Rounded up, so a remainder under a millisecond becomes a 1 ms poll instead of a 0 ms
            // poll that would return at once and spin.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - now);
            pollfd fds[2] = {{m_fd, events, 0}, {m_stop.Fd(), POLLIN, 0}};
            const int rc = ::poll(fds, 2, static_cast<int>(left.count()));
            if (rc < 0 && errno == EINTR)
                continue;
            // A readable stop event or a poll error ends the wait. A time-out (rc 0) loops back,
            // and the deadline check then returns false.
            if (rc < 0 || (fds[1].revents & POLLIN) != 0)
                return false;
            if (rc > 0)
                return true;
        }
    }

    // Takes what the socket has: into `raw`, and into the TLS input or the request.
    bool Fill() {
        char buffer[16384];
        while (true) {
            // The socket is non-blocking, so an empty buffer shows up as EAGAIN and is waited on
            // through Wait; one successful recv is enough to return.
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                m_seen.raw.append(buffer, static_cast<std::size_t>(n));
                if (m_ssl != nullptr) {
                    BIO_write(m_in, buffer, static_cast<int>(n));
                } else {
                    m_seen.request.append(buffer, static_cast<std::size_t>(n));
                }
                return true;
            }
            // 0 means the client closed its side.
            if (n == 0)
                return false;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            if (!Wait(POLLIN))
                return false;
        }
    }

    bool ReadMore() {
        if (m_ssl == nullptr)
            return Fill();
        char buffer[16384];
        while (true) {
            std::size_t got = 0;
            if (SSL_read_ex(m_ssl, buffer, sizeof buffer, &got) == 1) {
                m_seen.request.append(buffer, got);
                return true;
            }
            // Any other result ends the read, including a clean close_notify from the client.
            if (SSL_get_error(m_ssl, 0) != SSL_ERROR_WANT_READ)
                return false;
            // Pending output is sent before waiting for more input.
            Flush();
            if (!Fill())
                return false;
        }
    }

    void Flush() {
        char buffer[16384];
        // BIO_ctrl_pending gives how many bytes the engine has written to m_out that have not yet
        // been read.
        while (BIO_ctrl_pending(m_out) > 0) {
            const int n = BIO_read(m_out, buffer, sizeof buffer);
            if (n <= 0)
                return;
            SendAll(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    }

    void SendAll(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // Gives up without a report when the deadline passes, the stop event fires while the
            // client is not reading, or send fails in another way.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Wait(POLLOUT))
                continue;
            return;
        }
    }

    int m_fd;
    const WakeEvent& m_stop;
    ConnectionSeen& m_seen;
    Clock::time_point m_deadline;
    SSL* m_ssl = nullptr;
    BIO* m_in = nullptr;
    BIO* m_out = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------

ConnectionScript Answer(std::vector<std::string> parts, std::chrono::milliseconds pause,
                        bool holdOpen) {
    ConnectionScript script;
    script.reply = std::move(parts);
    script.pause = pause;
    script.holdOpen = holdOpen;
    return script;
}

ConnectionScript AnswerThenReset(std::vector<std::string> parts) {
    ConnectionScript script;
    script.reply = std::move(parts);
    script.reset = true;
    return script;
}

// The reply is empty and holdOpen is set, so after the read the connection is drained until the
// client closes. With readRequest false, only the first bytes are awaited.
ConnectionScript NeverAnswer(bool wholeRequest) {
    ConnectionScript script;
    script.readRequest = wholeRequest;
    script.holdOpen = true;
    return script;
}

LoopbackServer::LoopbackServer(std::vector<ConnectionScript> scripts, SSL_CTX* tls)
    : m_scripts(std::move(scripts)), m_tls(tls) {
    // Non-blocking, so accept4 returns at once when poll woke without a pending connection, for
    // instance after EINTR.
    m_listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!m_listener)
        throw std::runtime_error("socket");
    // The zeroed address leaves port 0, so the system picks a free port, which getsockname then
    // reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener.Get(), 8) != 0 ||
        ::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("listen");
    }
    m_port = ntohs(address.sin_port);
    // Started last, once the listener and m_port are set, since Run uses the listener at once.
    m_thread = std::thread([this] { Run(); });
}

LoopbackServer::~LoopbackServer() {
    // Signalling first wakes Run's poll and any Channel wait, so join does not wait for a client.
    // If Run has already served every script, it has returned and join is immediate.
    m_stop.Signal();
    m_thread.join();
}

void LoopbackServer::Run() {
    // i moves on only after a connection has been served. Once every script is used, Run returns,
    // and later connections stay unaccepted in the backlog.
    for (std::size_t i = 0; i < m_scripts.size();) {
        pollfd fds[2] = {{m_listener.Get(), POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
        // No time-out: only a connection or the stop event ends this wait.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if ((fds[1].revents & POLLIN) != 0)
            return;
        UniqueFd connection(
            ::accept4(m_listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        // A failed accept, such as EAGAIN after EINTR, uses up no script.
        if (!connection)
            continue;
        // Each part then goes out at once rather than being held back by Nagle's algorithm, so the
        // client sees the pause between parts.
        const int one = 1;
        ::setsockopt(connection.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            const std::lock_guard lock(m_lock);
            // Counted before serving, so Accepted already includes a connection that is still
            // being served.
            ++m_accepted;
        }
        m_changed.notify_all();

        const ConnectionScript& script = m_scripts[i];
        ConnectionSeen seen;
        {
            // plain serves this connection without TLS even on a TLS server.
            SSL_CTX* const tls = script.plain ? nullptr : m_tls;
            Channel channel(connection.Get(), tls, m_stop, seen);
            if (tls != nullptr)
                seen.handshakeOk = channel.Handshake();
            // A failed handshake gets no reply, but its raw bytes are still collected until the
            // client closes.
            if (tls != nullptr && !seen.handshakeOk) {
                channel.DrainRawUntilClose();
            } else if (channel.ReadRequest(script.readRequest)) {
                for (std::size_t part = 0; part < script.reply.size(); ++part) {
                    if (part > 0 && script.pause.count() > 0)
                        std::this_thread::sleep_for(script.pause);
                    channel.Write(script.reply[part]);
                }
                if (script.holdOpen)
                    channel.DrainUntilClose();
                // Linger on with a time of 0 makes the close, when connection is released at the
                // end of the iteration, send RST instead of FIN; the TLS close_notify is skipped
                // as well.
                if (script.reset) {
                    const linger abortive{1, 0};
                    ::setsockopt(connection.Get(), SOL_SOCKET, SO_LINGER, &abortive,
                                 sizeof abortive);
                } else {
                    channel.Shutdown();
                }
            }
        }
        {
            // Pushed only after the Channel's scope has ended, because the Channel writes into
            // seen through a reference until it is destroyed.
            const std::lock_guard lock(m_lock);
            m_seen.push_back(std::move(seen));
        }
        m_changed.notify_all();
        ++i;
    }
}

ConnectionSeen LoopbackServer::Seen(std::size_t index, std::chrono::milliseconds bound) {
    std::unique_lock lock(m_lock);
    // The index counts served connections in accept order; a copy is returned.
    if (!m_changed.wait_for(lock, bound, [&] { return m_seen.size() > index; })) {
        ADD_FAILURE() << "connection " << index << " was not served in time";
        return {};
    }
    return m_seen[index];
}

std::size_t LoopbackServer::Accepted() {
    const std::lock_guard lock(m_lock);
    return m_accepted;
}

bool LoopbackServer::NoConnectionBeforeProbe() {
    const std::string probe = "GET /probe HTTP/1.1\r\n\r\n";
    const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    // A 5-second send time-out bounds the sending of the probe.
    timeval bound{5, 0};
    ::setsockopt(client.Get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(client.Get(), probe.data(), probe.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(probe.size())) {
        ADD_FAILURE() << "the probe could not reach the server";
        return false;
    }
    // If another client had connected first, connection 0 would hold that client's bytes instead
    // of the probe. The probe client stays open while Seen waits.
    return Seen(0).raw == probe;
}

}  // namespace morvane::test
