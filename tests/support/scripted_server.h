// A scripted server on 127.0.0.1, plain or TLS, that plays one script per connection and
// records every byte it receives.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "core/wake_event.h"

namespace morvane::test {

using namespace std::chrono_literals;

struct ConnectionScript {
    // Read one whole request (header section and Content-Length body) before answering.
    bool readRequest = true;
    // Written in order once the request is in; `pause` before every part but the first.
    std::vector<std::string> reply;
    std::chrono::milliseconds pause{0};
    // After the reply: close, or keep the connection open until the client closes it.
    bool holdOpen = false;
    // After the reply: reset the connection (SO_LINGER 0) instead of closing it.
    bool reset = false;
    // On a TLS server: this connection is served in plain, without a handshake.
    bool plain = false;
};

// Answers with `parts` (waiting `pause` before every part but the first), then closes
// the connection or holds it open until the client closes it.
ConnectionScript Answer(std::vector<std::string> parts, std::chrono::milliseconds pause = 0ms,
                        bool holdOpen = false);
// Answers with `parts` in one go, then resets the connection.
ConnectionScript AnswerThenReset(std::vector<std::string> parts);
// Reads (the whole request, or only the first bytes) and never says a word.
ConnectionScript NeverAnswer(bool wholeRequest = true);

struct ConnectionSeen {
    std::string raw;      // every byte read from the socket, as it arrived
    std::string request;  // the bytes after TLS (the same as raw on a plain connection)
    bool handshakeOk = false;
    bool resumed = false;    // the handshake resumed an earlier session
    std::string serverName;  // SNI sent by the client
    std::string protocol;    // the TLS version agreed ("TLSv1.2", "TLSv1.3")
    std::string clientCert;  // the subject of the client's certificate, one-line form
};

// Serves one script per accepted connection, in order, on its own thread. Every wait is
// bounded; the destructor stops the thread.
class LoopbackServer {
  public:
    explicit LoopbackServer(std::vector<ConnectionScript> scripts, SSL_CTX* tls = nullptr);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t Port() const { return m_port; }
    // What connection `index` saw, once it has been served (waits at most `bound`;
    // fails the test when it has not been served by then).
    ConnectionSeen Seen(std::size_t index, std::chrono::milliseconds bound = 10s);
    std::size_t Accepted();
    // True when no client but this call's own probe has connected so far: it connects,
    // sends a request of its own and checks that this is the first connection served.
    // The server needs a script left for the probe.
    bool NoConnectionBeforeProbe();

  private:
    void Run();

    std::vector<ConnectionScript> m_scripts;
    SSL_CTX* m_tls;
    UniqueFd m_listener;
    std::uint16_t m_port = 0;
    WakeEvent m_stop;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<ConnectionSeen> m_seen;
    std::size_t m_accepted = 0;
    std::thread m_thread;
};

}  // namespace morvane::test
