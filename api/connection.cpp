/*
 * Sets up a non-blocking TCP connect and runs the plain and TLS byte streams used by an exchange.
 * Each operation first tries its call, and only when the socket would block does it wait through
 * Await (WaitFor bounded by the deadline and the abort event), then loops back to try again. Plain
 * sends and receives turn errno values into an IoStatus. The TLS calls use SSL_get_error to learn
 * both the outcome and which direction to wait in. m_inOrder is cleared whenever a stream stops in
 * a broken state, and Close reads it to decide whether a close_notify may still be sent.
 */
#include "api/connection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace morvane {
namespace {

// Ready becomes Done, which callers take to mean "try the call again", not that the read or write
// has finished.
IoStatus Await(int fd, short events, Clock::time_point deadline, const WakeEvent* abort) {
    switch (WaitFor(fd, events, deadline, abort)) {
        case WaitResult::Aborted:
            return IoStatus::Aborted;
        case WaitResult::TimedOut:
            return IoStatus::TimedOut;
        case WaitResult::Ready:
            break;
    }
    return IoStatus::Done;
}

}  // namespace

ConnectStatus ConnectTcp(int socket, const sockaddr_in& address, Clock::time_point deadline,
                         const WakeEvent* abort, int* error) {
    int ignored = 0;
    // reason points at the caller's int, or at a local when error is null, so every later step can
    // write through one name.
    int& reason = error != nullptr ? *error : ignored;
    reason = 0;
    const int rc = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc == 0)
        return ConnectStatus::Connected;
    // EINPROGRESS is the normal answer from a non-blocking connect. EINTR and EALREADY mean a
    // connect is already under way. In all three cases the result is learned by waiting for the
    // socket to become writable.
    if (errno != EINPROGRESS && errno != EINTR && errno != EALREADY) {
        reason = errno;
        return ConnectStatus::Failed;
    }
    switch (Await(socket, POLLOUT, deadline, abort)) {
        case IoStatus::Aborted:
            return ConnectStatus::Aborted;
        case IoStatus::TimedOut:
            return ConnectStatus::TimedOut;
        default:
            break;
    }
    // Being writable only shows that the connect attempt ended. SO_ERROR shows how it ended:
    // ECONNREFUSED, for example, is stored in reason and gives Failed.
    socklen_t length = sizeof reason;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &reason, &length) != 0) {
        reason = errno;
        return ConnectStatus::Failed;
    }
    if (reason != 0)
        return ConnectStatus::Failed;
    return ConnectStatus::Connected;
}

// The direction to wait in comes from SSL_get_error, not from the call that was made, because an
// SSL write can report SSL_ERROR_WANT_READ and a read can report SSL_ERROR_WANT_WRITE.
IoStatus AwaitTls(SSL* ssl, int socket, int result, Clock::time_point deadline,
                  const WakeEvent* abort) {
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
            return Await(socket, POLLIN, deadline, abort);
        case SSL_ERROR_WANT_WRITE:
            return Await(socket, POLLOUT, deadline, abort);
        default:
            return IoStatus::Failed;
    }
}

// ---------------------------------------------------------------------------
// Plain

IoResult PlainConnection::WriteAll(std::string_view data, Clock::time_point deadline,
                                   const WakeEvent* abort) {
    // offset is returned with every status, so the caller learns how much went out. For example,
    // 1000 bytes with 600 sent before the deadline gives {TimedOut, 600}.
    std::size_t offset = 0;
    while (offset < data.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE, which ends up as Failed,
        // instead of raising SIGPIPE.
        const ssize_t n =
            ::send(m_socket.Get(), data.data() + offset, data.size() - offset, MSG_NOSIGNAL);
        if (n >= 0) {
            offset += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return {errno == ECONNRESET ? IoStatus::Reset : IoStatus::Failed, offset};
        // The send buffer is full: wait until it has room, then try again. Any wait result other
        // than Done ends the write with the bytes sent so far.
        if (const IoStatus waited = Await(m_socket.Get(), POLLOUT, deadline, abort);
            waited != IoStatus::Done) {
            return {waited, offset};
        }
    }
    return {IoStatus::Done, offset};
}

IoResult PlainConnection::ReadSome(char* buffer, std::size_t capacity, Clock::time_point deadline,
                                   const WakeEvent* abort) {
    while (true) {
        // Returns the first non-empty chunk without waiting for more. Callers pass a nonzero
        // capacity, because a zero-length recv also returns 0, and that would read as Closed.
        const ssize_t n = ::recv(m_socket.Get(), buffer, capacity, 0);
        if (n > 0)
            return {IoStatus::Done, static_cast<std::size_t>(n)};
        if (n == 0)
            return {IoStatus::Closed, 0};
        if (errno == EINTR)
            continue;
        if (errno == ECONNRESET)
            return {IoStatus::Reset, 0};
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return {IoStatus::Failed, 0};
        if (const IoStatus waited = Await(m_socket.Get(), POLLIN, deadline, abort);
            waited != IoStatus::Done) {
            return {waited, 0};
        }
    }
}

// ---------------------------------------------------------------------------
// TLS

IoResult TlsConnection::WriteAll(std::string_view data, Clock::time_point deadline,
                                 const WakeEvent* abort) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        // SSL_get_error looks at the thread's error queue, so entries left by earlier calls would
        // misclassify this call's result.
        ERR_clear_error();
        std::size_t written = 0;
        const int rc =
            SSL_write_ex(m_ssl.get(), data.data() + offset, data.size() - offset, &written);
        if (rc == 1) {
            offset += written;
            continue;
        }
        // Every outcome here other than Done, including a failure reported by AwaitTls, clears
        // m_inOrder, because the data may have stopped part-way through.
        if (const IoStatus waited = AwaitTls(m_ssl.get(), m_socket.Get(), rc, deadline, abort);
            waited != IoStatus::Done) {
            m_inOrder = false;  // no close_notify in the middle of a record
            return {waited, offset};
        }
    }
    return {IoStatus::Done, offset};
}

IoResult TlsConnection::ReadSome(char* buffer, std::size_t capacity, Clock::time_point deadline,
                                 const WakeEvent* abort) {
    while (true) {
        ERR_clear_error();
        std::size_t got = 0;
        // SSL_read_ex can return data that is already decrypted and buffered without touching the
        // socket. That is why the wait happens only after it reports that it wants more.
        const int rc = SSL_read_ex(m_ssl.get(), buffer, capacity, &got);
        if (rc == 1)
            return {IoStatus::Done, got};
        short events = POLLIN;
        switch (SSL_get_error(m_ssl.get(), rc)) {
            // The peer's close_notify ends the stream in order, so m_inOrder stays set and Close
            // may still send its own close_notify.
            case SSL_ERROR_ZERO_RETURN:
                return {IoStatus::Closed, 0};
            case SSL_ERROR_WANT_READ:
                break;
            case SSL_ERROR_WANT_WRITE:
                events = POLLOUT;
                break;
            // The failure came from the socket layer, so errno tells a reset apart from any other
            // breakage.
            case SSL_ERROR_SYSCALL:
                m_inOrder = false;
                return {errno == ECONNRESET ? IoStatus::Reset : IoStatus::Failed, 0};
            default:
                m_inOrder = false;
                return {IoStatus::Failed, 0};
        }
        if (const IoStatus waited = Await(m_socket.Get(), events, deadline, abort);
            waited != IoStatus::Done) {
            // Only an abort clears m_inOrder here. A read that timed out leaves it set, so a later
            // Close still sends close_notify.
            if (waited == IoStatus::Aborted)
                m_inOrder = false;
            return {waited, 0};
        }
    }
}

void TlsConnection::Close() {
    // The result of SSL_shutdown is ignored. Clearing the queue afterwards keeps its errors from
    // reaching later SSL_get_error calls on this thread.
    if (m_ssl && m_inOrder) {
        SSL_shutdown(m_ssl.get());  // never waits: the socket is non-blocking
        ERR_clear_error();
    }
    // The SSL object is released before the socket it uses.
    m_ssl.reset();
    m_socket.Reset();
}

}  // namespace morvane
