/*
 * Implements the waits declared in net_wait.h. WaitFor polls one descriptor together with the
 * abort event's descriptor until a deadline. LookUpIPv4 first tries the host as a numeric address;
 * otherwise it runs getaddrinfo on a detached thread and waits on that job's WakeEvent through
 * WaitFor, so a slow lookup can time out or be aborted. The job is held by shared_ptr on both
 * sides, so a waiter that gives up leaves the thread to free it. SigpipeBlock masks SIGPIPE for a
 * scope.
 */
#include "api/net_wait.h"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace morvane {

// The remaining time is recomputed on every pass, so an EINTR retry never stretches the deadline.
// Once the deadline has passed the timeout is 0, and poll only looks at the current state.
WaitResult WaitFor(int fd, short events, Clock::time_point deadline, const WakeEvent* abort) {
    while (true) {
        pollfd fds[2] = {{fd, events, 0}, {abort ? abort->Fd() : -1, POLLIN, 0}};
        int timeoutMs = 0;
        const auto now = Clock::now();
        if (now < deadline) {
            // Rounding up keeps, say, 0.3 ms left as 1 ms rather than 0, so the loop does not spin
            // through zero-timeout polls until the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            timeoutMs = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        // Without an abort event only the first entry is polled, and the -1 slot is left out.
        const int rc = ::poll(fds, abort ? 2 : 1, timeoutMs);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return WaitResult::Ready;  // let the next call on the descriptor report it
        }
        // Abort is tested before the descriptor, so when both are ready in the same poll the
        // result is Aborted.
        if (abort && (fds[1].revents & POLLIN) != 0)
            return WaitResult::Aborted;
        if (rc > 0 && fds[0].revents != 0)
            return WaitResult::Ready;
        // The loop continues when poll reported only a non-POLLIN condition on the abort slot and
        // the deadline has not yet passed.
        if (Clock::now() >= deadline)
            return WaitResult::TimedOut;
    }
}

namespace {

// A blocking IPv4 stream lookup. A zero return with an empty list is reported as EAI_NONAME. A
// list with no usable AF_INET entry leaves NotFound with error 0.
LookupResult ResolveNow(const std::string& host, int flags) {
    LookupResult result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        result.error = rc != 0 ? rc : EAI_NONAME;
        return result;
    }
    // Frees the list on every return from here on.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            std::memcpy(&result.address, a->ai_addr, sizeof(sockaddr_in));
            result.address.sin_port = 0;
            result.status = LookupStatus::Found;
            break;
        }
    }
    return result;
}

// A name lookup running on its own thread. Shared between the thread and the waiter,
// so whichever lets go last frees it.
struct LookupJob {
    explicit LookupJob(std::string h) : host(std::move(h)) {}
    const std::string host;
    WakeEvent done;
    // Stored with release before `done` is signalled, so a Ready wake can be told apart from a
    // finished lookup.
    std::atomic<bool> finished{false};
    LookupResult result;
};

}  // namespace

LookupResult LookUpIPv4(const std::string& host, std::chrono::milliseconds bound,
                        const WakeEvent* abort) {
    // Checked before anything else, so even a numeric host gives Aborted.
    if (abort && abort->IsSignalled())
        return {LookupStatus::Aborted, {}};
    if (host.empty())
        return {LookupStatus::NotFound, {}, false, EAI_NONAME};
    // AI_NUMERICHOST parses without any network query. When it fails, the name lookup below is
    // tried.
    if (auto numeric = ResolveNow(host, AI_NUMERICHOST); numeric.status == LookupStatus::Found) {
        numeric.numeric = true;
        return numeric;
    }

    // The bound covers only the threaded lookup, not the numeric attempt.
    const auto deadline = Clock::now() + bound;
    std::shared_ptr<LookupJob> job;
    try {
        job = std::make_shared<LookupJob>(host);
        // The lambda holds its own copy of the shared_ptr, so the job outlives this function when
        // the waiter returns early.
        std::thread([job] {
            job->result = ResolveNow(job->host, 0);
            job->finished.store(true, std::memory_order_release);
            job->done.Signal();
        }).detach();  // the thread owns its share of the job; the waiter may give up
    } catch (const std::system_error&) {
        // Only a failed thread start is caught here. This fallback is neither bounded nor
        // abortable.
        return ResolveNow(host, 0);  // no thread to spare: look it up in place
    }

    while (true) {
        switch (WaitFor(job->done.Fd(), POLLIN, deadline, abort)) {
            case WaitResult::Aborted:
                return {LookupStatus::Aborted, {}};
            case WaitResult::TimedOut:
                return {LookupStatus::TimedOut, {}};
            case WaitResult::Ready:
                // The acquire load pairs with the thread's release store, so `result` is fully
                // written when it is read.
                if (job->finished.load(std::memory_order_acquire))
                    return job->result;
                // WaitFor can return Ready without waiting after a poll error; this check still
                // ends the loop at the deadline.
                if (Clock::now() >= deadline)
                    return {LookupStatus::TimedOut, {}};
                break;
        }
    }
}

// Records whether SIGPIPE was already pending, so the destructor discards only one raised while
// the guard lived.
SigpipeBlock::SigpipeBlock() noexcept {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    m_wasPending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    // When the mask change fails, m_blocked stays false and the destructor does nothing.
    m_blocked = ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &m_oldMask) == 0;
}

SigpipeBlock::~SigpipeBlock() {
    if (!m_blocked)
        return;
    if (!m_wasPending) {
        sigset_t pending;
        sigemptyset(&pending);
        if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            const timespec zero{0, 0};
            // A zero timeout consumes one pending SIGPIPE without waiting. It runs before the mask
            // is restored, so that signal is never delivered.
            while (::sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
}

}  // namespace morvane
