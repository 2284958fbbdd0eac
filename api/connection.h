// One connection to the PBX, plain TCP or TLS, behind one interface: the exchange writes
// and reads through it without knowing which. Every wait is bounded by a deadline and
// ends at once when the abort event (may be null) is signalled. The socket is
// non-blocking throughout.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string_view>

#include "api/net_wait.h"
#include "api/tls_handles.h"
#include "core/unique_fd.h"
#include "core/wake_event.h"

namespace morvane {

enum class IoStatus {
    Done,      // written in full / some bytes read
    Closed,    // the peer ended the stream (FIN, or close_notify over TLS)
    Reset,     // the peer reset the connection
    Failed,    // any other failure of the socket or the TLS layer
    TimedOut,  // the deadline passed first
    Aborted,   // the abort event was signalled
};

struct IoResult {
    IoStatus status = IoStatus::Failed;
    std::size_t count = 0;  // bytes written or read
};

class Connection {
  public:
    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Writes all of `data`; Done only when every byte went out.
    virtual IoResult WriteAll(std::string_view data, Clock::time_point deadline,
                              const WakeEvent* abort) = 0;
    // Reads at least one byte and at most `capacity`.
    virtual IoResult ReadSome(char* buffer, std::size_t capacity, Clock::time_point deadline,
                              const WakeEvent* abort) = 0;
    // Ends the connection without waiting for the peer: over TLS a close_notify goes out
    // first when the stream is still in order (nothing failed, broke off or was aborted
    // mid-way). The destructor does the same for a connection not yet closed.
    virtual void Close() = 0;

  protected:
    Connection() = default;
};

// A plain TCP connection on a connected socket.
class PlainConnection final : public Connection {
  public:
    explicit PlainConnection(UniqueFd socket) : m_socket(std::move(socket)) {}
    ~PlainConnection() override = default;

    IoResult WriteAll(std::string_view data, Clock::time_point deadline,
                      const WakeEvent* abort) override;
    IoResult ReadSome(char* buffer, std::size_t capacity, Clock::time_point deadline,
                      const WakeEvent* abort) override;
    void Close() override { m_socket.Reset(); }

  private:
    UniqueFd m_socket;
};

// A TLS connection whose handshake has succeeded; made by TlsClient::Connect.
class TlsConnection final : public Connection {
  public:
    TlsConnection(UniqueFd socket, SslPtr ssl)
        : m_socket(std::move(socket)), m_ssl(std::move(ssl)) {}
    ~TlsConnection() override { Close(); }

    IoResult WriteAll(std::string_view data, Clock::time_point deadline,
                      const WakeEvent* abort) override;
    IoResult ReadSome(char* buffer, std::size_t capacity, Clock::time_point deadline,
                      const WakeEvent* abort) override;
    void Close() override;

    SSL* Native() const { return m_ssl.get(); }

  private:
    // Released in this order on the way out: the connection object, then the socket.
    UniqueFd m_socket;
    SslPtr m_ssl;
    bool m_inOrder = true;  // a close_notify may still go out
};

enum class ConnectStatus { Connected, Failed, TimedOut, Aborted };

// Connects the non-blocking socket `socket` to `address`. For Failed, `error` (may be
// null) gets the reason's errno value (ECONNREFUSED, EHOSTUNREACH, ...).
ConnectStatus ConnectTcp(int socket, const sockaddr_in& address, Clock::time_point deadline,
                         const WakeEvent* abort, int* error = nullptr);

// Waits for what the TLS layer asked for after a call on `ssl` that returned `result`
// without finishing: Done when the socket is ready, Failed when the call failed for
// good.
IoStatus AwaitTls(SSL* ssl, int socket, int result, Clock::time_point deadline,
                  const WakeEvent* abort);

}  // namespace morvane
