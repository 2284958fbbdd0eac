// The report server: a listener thread that accepts connections on a local port, the
// client list, and one connection thread per accepted connection that reads one report,
// shows it, and appends its JSON object to the event log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/reporter.h"
#include "core/unique_fd.h"
#include "core/wake_event.h"
#include "server/report_reader.h"

namespace morvane {

// 1025 to 65535; anything else, however wide, is refused.
bool IsValidListenPort(long long value);

class ReportServer;

// One accepted connection, as the client list holds it. The connection thread owns the
// socket itself; the list holds its number to find and wake the connection.
struct CClientItem {
    std::string m_address;  // the peer's dotted IPv4 address, without the port
    int m_socket = -1;
    std::thread::id m_thread;
    const ReportServer* m_owner = nullptr;

    friend bool operator==(const CClientItem&, const CClientItem&) = default;
};

class ReportServer {
  public:
    // `logPath` is the event log (log.txt in the working directory by default).
    explicit ReportServer(Reporter reporter, std::string logPath = "log.txt",
                          ReportLimits limits = {});
    ~ReportServer();  // stops and joins every thread

    ReportServer(const ReportServer&) = delete;
    ReportServer& operator=(const ReportServer&) = delete;

    // Start the Server after the port check passed: starts a listener thread which
    // reports its own success ("Server started. ...", button swap) or failure.
    // Never blocks on the network. Raises the process's soft limit on open descriptors to
    // its hard limit, since every waiting connection holds one.
    void Start(std::uint16_t port);

    // Stop the Server: wakes and ends the listener and every connection thread, swaps
    // the buttons and appends "Port monitoring stopped.". Never waits for a thread
    // that could be blocked; threads are reaped later or by the destructor.
    void Stop();

    // Stop and join every thread (the window calls this before it goes away). Shows
    // nothing; the server cannot be started again afterwards.
    void Shutdown();

    // Called on a connection thread after each report has been logged (or had nothing to
    // log) and shown; not for a peer that left, a refused or an unlogged report. Set it
    // before the first Start.
    void SetReportHandler(std::function<void()> handler) { m_reportHandler = std::move(handler); }

    // For tests: the records in the client list (in order of acceptance), and the number of
    // threads started and not yet joined.
    std::vector<CClientItem> Clients() const;
    std::size_t ThreadCount();  // joins the finished ones first

  private:
    struct Session;
    // One connection as its thread handles it.
    struct Connection {
        const CClientItem& item;
        UniqueFd& socket;
        Session& session;
        bool closing = false;   // nothing more is read
        bool answered = false;  // an HTTP answer went out: drain before closing
        bool refused = false;   // the answer refused the request
    };

    // How long an answer may wait for room in the sender's window, and how long and how
    // much is read and dropped after a refusal before the connection closes.
    static constexpr std::chrono::seconds kAnswerTimeLimit{10};
    static constexpr std::chrono::milliseconds kDrainTimeLimit{1000};
    static constexpr std::size_t kDrainByteLimit = 4 * 1024 * 1024;

    void ServerThreadProc(std::shared_ptr<Session> session, std::uint16_t port);
    void AcceptLoop(const std::shared_ptr<Session>& session, int listenFd);
    void AcceptOne(const std::shared_ptr<Session>& session, int listenFd, bool& pause);
    void ClientThreadProc(std::shared_ptr<Session> session, CClientItem item, UniqueFd socket);
    void Handle(Connection& connection, std::vector<ReportEvent> events);
    void ReportDone();
    void RemoveClient(const CClientItem& item, UniqueFd& socket);
    // Appends one line to the event log; false with the reason when it cannot.
    bool Log(std::string_view text, std::string* why);
    // A session whose listener could not start: the server is stopped again.
    void AbandonSession(const std::shared_ptr<Session>& session);

    static bool SendAll(int fd, std::string_view data, const WakeEvent& stop);
    static std::size_t DrainBeforeClose(int fd, const WakeEvent& stop);

    // Ends the current session: wakes every thread of it, closes the listening sockets and
    // empties the client list. Caller holds m_serverLock.
    void EndSessionLocked();
    // Starts `fn` (which may own move-only things) as a tracked thread; caller holds
    // m_serverLock. Returns its id, or a default id when no thread could be made.
    template <typename Fn>
    std::thread::id SpawnLocked(Fn fn);
    // Joins the threads that have finished.
    void ReapFinished();

    const Reporter m_reporter;
    const std::string m_logPath;
    const ReportLimits m_limits;
    std::function<void()> m_reportHandler;

    // Orders the listener's "Server started." against Stop's "Port monitoring stopped.", so
    // the buttons end in the state of whichever came last.
    std::mutex m_announceLock;

    mutable std::mutex m_serverLock;
    std::vector<CClientItem> m_clients;
    // The running session (listening sockets and the wake-up of its threads); null while
    // the server is stopped.
    std::shared_ptr<Session> m_session;
    bool m_shutDown = false;
    std::uint64_t m_nextThreadKey = 0;
    std::unordered_map<std::uint64_t, std::thread> m_threads;
    std::vector<std::uint64_t> m_finishedThreads;
};

}  // namespace morvane
