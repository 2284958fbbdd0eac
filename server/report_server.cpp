#include "server/report_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string_view>
#include <system_error>

#include "core/control_ids.h"
#include "core/wake_event.h"
#include "server/event_log.h"
#include "server/report_reader.h"

namespace morvane {

namespace {

// How long the listener rests when it cannot accept for want of descriptors or memory,
// instead of spinning on a listening socket that stays readable.
constexpr int kAcceptPauseMs = 100;

// Every connection holds a descriptor for as long as its peer stays, and the usual soft
// limit (often 1024) would leave the listener unable to accept long before the system's
// own limit. Nothing here waits with select(), so descriptors above FD_SETSIZE are safe:
// take the hard limit.
void RaiseDescriptorLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace

bool IsValidListenPort(long long value) {
    return value >= 1025 && value <= 65535;
}

// One run of the server, from Start to Stop. Threads of an ended session may still be
// finishing while the next one runs; each keeps its session alive until it ends.
struct ReportServer::Session {
    WakeEvent stop;        // signalled by Stop: every wait of the session's threads polls it
    bool stopped = false;  // under m_serverLock
    std::vector<UniqueFd> listeners;  // under m_serverLock; closed by Stop
};

ReportServer::ReportServer(Reporter reporter, std::string logPath, ReportLimits limits)
    : m_reporter(std::move(reporter)), m_logPath(std::move(logPath)), m_limits(limits) {}

ReportServer::~ReportServer() {
    Shutdown();
}

void ReportServer::Start(std::uint16_t port) {
    ReapFinished();
    RaiseDescriptorLimit();
    const char* failure = nullptr;
    {
        std::lock_guard lock(m_serverLock);
        if (m_shutDown || m_session)
            return;  // listening already, or starting: a second Start changes nothing
        try {
            m_session = std::make_shared<Session>();
        } catch (const std::system_error&) {
            failure = "Failed to start the server: no wake-up descriptor could be made.";
        }
        if (m_session) {
            const std::thread::id listener =
                SpawnLocked([this, session = m_session, port]() mutable {
                    ServerThreadProc(std::move(session), port);
                });
            if (listener == std::thread::id{}) {
                m_session.reset();
                failure = "Failed to start the server: no thread could be created.";
            }
        }
    }
    if (failure != nullptr)
        m_reporter.ShowMessage(failure, MessageKind::Application);
}

void ReportServer::AbandonSession(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(m_serverLock);
    if (m_session == session) {
        session->stopped = true;
        session->stop.Signal();
        m_session.reset();
    }
}

void ReportServer::Stop() {
    {
        std::lock_guard announce(m_announceLock);
        {
            std::lock_guard lock(m_serverLock);
            EndSessionLocked();
        }
        m_reporter.EnableControl(IDC_START_SERVER, true);
        m_reporter.EnableControl(IDC_STOP_SERVER, false);
        m_reporter.AppendRecord("Port monitoring stopped.");
    }
    ReapFinished();
}

void ReportServer::Shutdown() {
    {
        std::lock_guard lock(m_serverLock);
        m_shutDown = true;
        EndSessionLocked();
    }
    // Every thread of the session has been woken; nothing starts new ones any more.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_serverLock);
            for (auto& [key, thread] : m_threads)
                threads.push_back(std::move(thread));
            m_threads.clear();
            m_finishedThreads.clear();
        }
        if (threads.empty())
            break;
        for (auto& thread : threads)
            thread.join();
    }
}

std::vector<CClientItem> ReportServer::Clients() const {
    std::lock_guard lock(m_serverLock);
    return m_clients;
}

std::size_t ReportServer::ThreadCount() {
    ReapFinished();
    std::lock_guard lock(m_serverLock);
    return m_threads.size();
}

void ReportServer::EndSessionLocked() {
    if (!m_session)
        return;
    m_session->stopped = true;
    m_session->stop.Signal();
    // The listener accepts only under this lock after checking `stopped`, so closing its
    // socket here cannot hand it a reused descriptor. A listener blocked in poll() holds the
    // socket open past close(); shutting it down first ends the listening at once, so the
    // port can be bound again right away.
    for (const UniqueFd& listener : m_session->listeners)
        ::shutdown(listener.Get(), SHUT_RDWR);
    m_session->listeners.clear();
    // The connection threads own their sockets and close them once out of the list; a
    // listed socket is therefore still open, and shutting it down shows the peer the end.
    for (const CClientItem& client : m_clients)
        ::shutdown(client.m_socket, SHUT_RDWR);
    m_clients.clear();
    m_session.reset();
}

template <typename Fn>
std::thread::id ReportServer::SpawnLocked(Fn fn) {
    const std::uint64_t key = ++m_nextThreadKey;
    try {
        std::thread thread([this, key, fn = std::move(fn)]() mutable {
            {
                // Everything the routine owns (socket, session) goes before the thread
                // says it has finished.
                Fn routine = std::move(fn);
                routine();
            }
            std::lock_guard lock(m_serverLock);
            m_finishedThreads.push_back(key);
        });
        const std::thread::id id = thread.get_id();
        m_threads.emplace(key, std::move(thread));
        return id;
    } catch (const std::system_error&) {
        return {};
    }
}

void ReportServer::ReapFinished() {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(m_serverLock);
        for (const std::uint64_t key : m_finishedThreads) {
            const auto it = m_threads.find(key);
            if (it == m_threads.end())
                continue;
            finished.push_back(std::move(it->second));
            m_threads.erase(it);
        }
        m_finishedThreads.clear();
    }
    for (auto& thread : finished)
        thread.join();
}

// ---------------------------------------------------------------------------
// The listener

void ReportServer::ServerThreadProc(std::shared_ptr<Session> session, std::uint16_t port) {
    UniqueFd listenFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!listenFd) {
        AbandonSession(session);
        m_reporter.ShowMessage("Failed to establish socket.", MessageKind::Application);
        return;
    }
    // A port whose earlier connections linger in TIME_WAIT can be bound again; one that
    // another socket listens on still cannot.
    const int one = 1;
    ::setsockopt(listenFd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(listenFd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        AbandonSession(session);
        m_reporter.ShowMessage("Failed to bind the port.", MessageKind::Application);
        return;
    }
    // The kernel caps the backlog at its maximum (net.core.somaxconn).
    if (::listen(listenFd.Get(), INT_MAX) != 0) {
        AbandonSession(session);
        m_reporter.ShowMessage("Failed to monitor the port.", MessageKind::Application);
        return;
    }

    const int fd = listenFd.Get();
    {
        std::lock_guard announce(m_announceLock);
        {
            std::lock_guard lock(m_serverLock);
            if (session->stopped)
                return;  // stopped while starting: close, say nothing
            session->listeners.push_back(std::move(listenFd));
        }
        m_reporter.EnableControl(IDC_STOP_SERVER, true);
        m_reporter.EnableControl(IDC_START_SERVER, false);
        m_reporter.AppendRecord("Server started. Start to monitor the port.");
    }
    AcceptLoop(session, fd);
}

void ReportServer::AcceptLoop(const std::shared_ptr<Session>& session, int listenFd) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {session->stop.Fd(), POLLIN, 0}};
    bool pause = false;
    for (;;) {
        fds[0].revents = 0;
        fds[1].revents = 0;
        // While pausing, only the stop event is watched.
        const int ready = pause ? ::poll(&fds[1], 1, kAcceptPauseMs) : ::poll(fds, 2, -1);
        pause = false;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;  // the wait failed
        }
        if (fds[1].revents != 0)
            return;  // Stop
        if ((fds[0].revents & POLLNVAL) != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        AcceptOne(session, listenFd, pause);
        ReapFinished();
    }
}

void ReportServer::AcceptOne(const std::shared_ptr<Session>& session, int listenFd, bool& pause) {
    std::lock_guard lock(m_serverLock);
    if (session->stopped)
        return;  // the socket may be closed already; the loop sees the stop
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    UniqueFd client(::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client) {
        pause = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        return;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);

    CClientItem item;
    item.m_address = text;
    item.m_socket = client.Get();
    item.m_owner = this;
    const std::thread::id id =
        SpawnLocked([this, session, item, socket = std::move(client)]() mutable {
            ClientThreadProc(std::move(session), std::move(item), std::move(socket));
        });
    // Without a thread the socket has already been closed with the routine's arguments.
    if (id == std::thread::id{})
        return;
    item.m_thread = id;
    m_clients.push_back(std::move(item));
}

void ReportServer::RemoveClient(const CClientItem& item, UniqueFd& socket) {
    std::lock_guard lock(m_serverLock);
    const auto it = std::find(m_clients.begin(), m_clients.end(), item);
    if (it != m_clients.end())
        m_clients.erase(it);
    socket.Reset();
}

// ---------------------------------------------------------------------------
// A connection

namespace {

// The answer to an HTTP report: no body, and the connection closes after it.
std::string Answer(int status) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " ";
    answer += StatusText(status);
    answer += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return answer;
}

std::string Entry(const CClientItem& item, std::string_view raw, std::string_view note = {}) {
    std::string entry = item.m_address;
    entry += ">>";
    entry += ReportText(raw);
    if (!note.empty()) {
        if (!entry.empty() && entry.back() != '\n')
            entry += '\n';
        entry += '[';
        entry += note;
        entry += ']';
    }
    return entry;
}

}  // namespace

bool ReportServer::SendAll(int fd, std::string_view data, const WakeEvent& stop) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeLimit;
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        // A sender that does not read its answers: wait a bounded time for room.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop.Fd(), POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
        if (fds[1].revents != 0)
            return false;
    }
    return true;
}

// After an answer the sender may still be sending (the rest of a refused body, requests
// pipelined behind the first): read and drop it for a moment, until the sender closes, so
// that it sees the answer and a close rather than a reset. Returns the bytes dropped.
std::size_t ReportServer::DrainBeforeClose(int fd, const WakeEvent& stop) {
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kDrainTimeLimit;
    std::size_t dropped = 0;
    char sink[16384];
    while (dropped < kDrainByteLimit) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || fds[1].revents != 0)
            break;
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        dropped += static_cast<std::size_t>(n);
    }
    return dropped;
}

void ReportServer::ClientThreadProc(std::shared_ptr<Session> session, CClientItem item,
                                    UniqueFd socket) {
    using Clock = ReportReader::Clock;
    item.m_thread = std::this_thread::get_id();

    ReportReader reader(m_limits);
    Connection connection{item, socket, *session};
    pollfd fds[2] = {{socket.Get(), POLLIN, 0}, {session->stop.Fd(), POLLIN, 0}};
    while (!reader.Done() && !connection.closing) {
        int timeout = -1;
        if (const auto deadline = reader.Deadline()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            // Rounded up, so that the wait never ends just before the deadline.
            timeout = static_cast<int>(std::max<long long>(0, left.count() + 1));
        }
        fds[0].revents = 0;
        fds[1].revents = 0;
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[1].revents != 0) {
            RemoveClient(item, socket);  // woken by Stop (or the wait failed): end silently
            return;
        }
        if (ready == 0) {
            Handle(connection, reader.Expire(Clock::now()));
            continue;
        }
        char chunk[16384];
        const ssize_t got = ::recv(socket.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (got <= 0) {
            // The peer closed or reset the connection, or Stop's shutdown cut the read:
            // then what had not ended yet ends silently.
            if (session->stop.IsSignalled()) {
                RemoveClient(item, socket);
                return;
            }
            Handle(connection, reader.Closed());
            break;
        }
        Handle(connection,
               reader.Feed(std::string_view(chunk, static_cast<std::size_t>(got)), Clock::now()));
    }
    if (connection.answered) {
        const std::size_t unread =
            reader.UnreadBytes() + DrainBeforeClose(socket.Get(), session->stop);
        if (unread > 0 && !connection.refused) {
            m_reporter.AppendRecord(
                item.m_address + ": " + std::to_string(unread) +
                " bytes sent after the first request were not read (one report per "
                "connection): not answered, not logged.");
        }
    }
    RemoveClient(item, socket);
}

void ReportServer::Handle(Connection& connection, std::vector<ReportEvent> events) {
    const CClientItem& item = connection.item;
    const int fd = connection.socket.Get();
    for (ReportEvent& event : events) {
        if (connection.closing)
            return;  // nothing after an answer that closed the connection
        switch (event.kind) {
            case ReportEvent::Kind::Continue:
                SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", connection.session.stop);
                break;
            case ReportEvent::Kind::Left:
                m_reporter.AppendRecord(item.m_address + "Already left.");
                break;
            case ReportEvent::Kind::RawReport: {
                std::string note;
                if (event.cut)
                    note = "report cut at " + std::to_string(kReportBufferSize) + " bytes";
                std::string why;
                const bool logged = !event.logText || Log(*event.logText, &why);
                if (!logged) {
                    if (!note.empty())
                        note += "; ";
                    note += "not logged: " + why;
                }
                m_reporter.AppendRecord(Entry(item, event.raw, note));
                if (logged)
                    ReportDone();
                break;
            }
            case ReportEvent::Kind::HttpReport: {
                // The sender hears 200 only once its report is in the log.
                std::string why;
                const bool logged = !event.logText || Log(*event.logText, &why);
                SendAll(fd, Answer(logged ? 200 : 503), connection.session.stop);
                m_reporter.AppendRecord(
                    Entry(item, event.raw, logged ? "" : "not logged: " + why + "; answered 503"));
                connection.closing = true;
                connection.answered = true;
                if (logged)
                    ReportDone();
                break;
            }
            case ReportEvent::Kind::HttpRefused:
                SendAll(fd, Answer(event.status), connection.session.stop);
                m_reporter.AppendRecord(Entry(item, event.raw,
                                              "refused with " + std::to_string(event.status) + " " +
                                                  std::string(StatusText(event.status)) + ": " +
                                                  event.reason + "; nothing logged"));
                connection.closing = true;
                connection.answered = true;
                connection.refused = true;
                break;
            case ReportEvent::Kind::HttpIncomplete:
                m_reporter.AppendRecord(Entry(
                    item, event.raw, "report incomplete: " + event.reason + "; nothing logged"));
                break;
        }
    }
}

void ReportServer::ReportDone() {
    if (m_reportHandler)
        m_reportHandler();
}

bool ReportServer::Log(std::string_view text, std::string* why) {
    std::string reason;
    if (WriteLogLine(text, m_logPath, &reason))
        return true;
    *why = "the event log " + m_logPath + " cannot be written (" + reason + ")";
    return false;
}

}  // namespace morvane
