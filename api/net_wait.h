// Bounded, abortable waits for the client side of an exchange: waiting on a socket,
// looking up a host name, and keeping SIGPIPE away from the calling thread.
#pragma once

#include <netinet/in.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "core/wake_event.h"

namespace morvane {

using Clock = std::chrono::steady_clock;

enum class WaitResult {
    Ready,     // the descriptor has one of the events asked for (or an error / hang-up)
    TimedOut,  // the deadline passed first
    Aborted,   // the abort event was signalled
};

// Waits until `fd` reports one of `events` (POLLIN, POLLOUT), the deadline passes or
// `abort` (may be null) is signalled. An abort that is already signalled wins.
WaitResult WaitFor(int fd, short events, Clock::time_point deadline, const WakeEvent* abort);

enum class LookupStatus { Found, NotFound, TimedOut, Aborted };

struct LookupResult {
    LookupStatus status = LookupStatus::NotFound;
    sockaddr_in address{};  // for Found: the first IPv4 address, port left zero
    bool numeric = false;   // for Found: `host` was an address, not a name
    int error = 0;          // for NotFound: getaddrinfo's code (EAI_NONAME, EAI_AGAIN, ...)
};

// Resolves `host` (a dotted IPv4 address or a host name) to its first IPv4 address.
// Numeric forms are answered at once; a name is looked up on a helper thread so that the
// wait can be bounded and aborted. A lookup that is given up keeps running on its own
// and cleans up after itself when the resolver returns.
LookupResult LookUpIPv4(const std::string& host, std::chrono::milliseconds bound,
                        const WakeEvent* abort);

// Blocks SIGPIPE in the calling thread for the guard's lifetime, so that a write to a
// connection the peer has closed returns EPIPE instead of ending the process (the TLS
// layer writes with plain write(), which cannot pass MSG_NOSIGNAL). A SIGPIPE raised
// meanwhile is discarded before the old signal mask comes back.
class SigpipeBlock {
  public:
    SigpipeBlock() noexcept;
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t m_oldMask{};
    bool m_wasPending = false;  // a SIGPIPE was already pending: not ours to discard
    bool m_blocked = false;
};

}  // namespace morvane
