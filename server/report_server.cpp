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

constexpr std::string_view kHttpOk =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kHttpContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How long the listener rests when it cannot accept for want of descriptors or memory,
// instead of spinning on a listening socket that stays readable.
constexpr int kAcceptPauseMs = 100;

void SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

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
    const auto u = static_cast<unsigned long>(static_cast<std::uint32_t>(value));
    return u >= 1025 && u <= 65535;
}

// One run of the server, from Start to Stop. Threads of an ended session may still be
// finishing while the next one runs; each keeps its session alive until it ends.
struct ReportServer::Session {
    WakeEvent stop;        // signalled by Stop: every wait of the session's threads polls it
    bool stopped = false;  // under m_serverLock
    std::vector<UniqueFd> listeners;  // under m_serverLock; closed by Stop
};

ReportServer::ReportServer(Reporter reporter, std::string logPath)
    : m_reporter(std::move(reporter)), m_logPath(std::move(logPath)) {}

ReportServer::~ReportServer() {
    Shutdown();
}

void ReportServer::Start(std::uint16_t port) {
    ReapFinished();
    RaiseDescriptorLimit();
    std::lock_guard lock(m_serverLock);
    if (m_shutDown)
        return;
    if (!m_session) {
        try {
            m_session = std::make_shared<Session>();
        } catch (const std::system_error&) {
            return;  // no eventfd: nothing can be waited on, so nothing starts
        }
    }
    SpawnLocked([this, session = m_session, port]() mutable {
        ServerThreadProc(std::move(session), port);
    });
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
        m_reporter.ShowMessage("Failed to bind the port.", MessageKind::Application);
        return;
    }
    // The kernel caps the backlog at its maximum (net.core.somaxconn).
    if (::listen(listenFd.Get(), INT_MAX) != 0) {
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

void ReportServer::ClientThreadProc(std::shared_ptr<Session> session, CClientItem item,
                                    UniqueFd socket) {
    using Clock = std::chrono::steady_clock;
    item.m_thread = std::this_thread::get_id();

    std::string received;
    bool http = false;
    bool continueSent = false;
    Clock::time_point lastBytes{};
    bool connectionEnded = false;  // recv() saw the end: the peer's close, or Stop's shutdown
    pollfd fds[2] = {{socket.Get(), POLLIN, 0}, {session->stop.Fd(), POLLIN, 0}};
    for (;;) {
        int timeout = -1;  // nothing yet, or HTTP: wait until there is something
        if (!received.empty() && !http) {
            const auto idle =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastBytes);
            if (idle.count() >= kReportIdleMs)
                break;
            timeout = static_cast<int>(kReportIdleMs - idle.count());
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
        if (ready == 0)
            continue;  // the idle check above ends the read

        char chunk[16384];
        const std::size_t room = std::min(sizeof chunk, kReportBufferSize - received.size());
        const ssize_t got = ::recv(socket.Get(), chunk, room, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (got <= 0) {
            connectionEnded = true;  // the peer closed or reset the connection
            break;
        }
        received.append(chunk, static_cast<std::size_t>(got));
        lastBytes = Clock::now();
        // Until it is known to be HTTP, a report can only become complete (or turn out to be
        // HTTP) with a '}', a zero byte or a line end among the new bytes: without one, the
        // whole buffer need not be scanned again. A sender that trickles bytes would
        // otherwise cost a full scan per byte.
        const std::string_view fresh(chunk, static_cast<std::size_t>(got));
        if (!http && fresh.find_first_of(std::string_view("}\n\0", 3)) == std::string_view::npos &&
            received.size() < kReportBufferSize)
            continue;
        const ReportProgress progress = CheckReport(received);
        http = progress.http;
        if (progress.expectsContinue && !continueSent) {
            // The sender holds the body back until it hears this (or gives up waiting).
            SendAll(socket.Get(), kHttpContinue);
            continueSent = true;
        }
        if (progress.complete || received.size() == kReportBufferSize)
            break;
    }

    // A report that arrived whole is shown and logged even when Stop comes right after;
    // only a read that Stop's shutdown may have cut short ends silently.
    if (connectionEnded && session->stop.IsSignalled()) {
        RemoveClient(item, socket);
        return;
    }
    if (received.empty()) {
        RemoveClient(item, socket);
        m_reporter.AppendRecord(item.m_address + "Already left.");
        return;
    }
    ReportReceived(item, socket, received, http);
}

void ReportServer::ReportReceived(const CClientItem& item, UniqueFd& socket,
                                  std::string_view received, bool http) {
    const std::string_view text = ReportText(received);
    if (http)
        SendAll(socket.Get(), kHttpOk);
    std::string record = item.m_address;
    record += ">>";
    record += text;
    m_reporter.AppendRecord(std::move(record));
    RemoveClient(item, socket);
    if (text.find('{') != std::string_view::npos)
        Log(FirstJsonObject(text));
    if (m_reportHandler)
        m_reportHandler();
}

void ReportServer::Log(std::string_view text) {
    if (WriteLogLine(text, m_logPath)) {
        m_logFailureShown.store(false);
        return;
    }
    // One note per stretch of failures, not one per report.
    if (!m_logFailureShown.exchange(true)) {
        m_reporter.AppendRecord("Failed to write the event log " + m_logPath +
                                "; reports are not logged until it can be written again.");
    }
}

}  // namespace morvane
