#include "server/report_server.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "server/connection_state.h"
#include "server/report_json.h"
#include "server/report_stream.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace morvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char* kStarted =
    QT_TRANSLATE_NOOP("Core", "Server started. Start to monitor the port.");
constexpr const char* kStopped = QT_TRANSLATE_NOOP("Core", "Port monitoring stopped.");

// How long the listener rests when it cannot accept for want of descriptors or memory,
// instead of spinning on a listening socket that stays readable.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Descriptors kept free for everything else (the event log, the listener's next accept,
// the window's own files): when a new connection's descriptor reaches into them, the
// connection idle longest is closed.
constexpr int kDescriptorReserve = 32;
// Connections closed at once when an accept fails for want of descriptors.
constexpr std::size_t kShedOnExhaustion = 8;

// After an answer, what the sender still sends is read and dropped for this long (or up
// to this much) before the connection closes, so that it sees the answer and a close
// rather than a reset.
constexpr std::chrono::milliseconds kDrainTimeLimit{1000};
constexpr std::size_t kDrainByteLimit = 4 * 1024 * 1024;

// How long an answer may wait for room in a sender's window.
constexpr std::chrono::seconds kAnswerTimeLimit{10};

// The reads one readiness may take before other connections get their turn.
constexpr int kReadsPerTurn = 4;
// Connections taken from the listening socket before the loop turns to other work.
constexpr int kAcceptsPerTurn = 32;

// Reports (and bytes of them) the log writer takes in one batch, at most.
constexpr std::size_t kBatchLimit = 4096;
constexpr std::size_t kBatchBytes = 4 * 1024 * 1024;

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

// What an answer says of the connection.
enum class AnswerConnection {
    Close,      // "Connection: close": it closes after the answer
    Kept,       // nothing: an HTTP/1.1 connection stays open
    KeepAlive,  // "Connection: keep-alive": an HTTP/1.0 connection that asked stays open
};

// The answer to an HTTP report, with the body given (none by default).
std::string Answer(int status, std::string_view body = {},
                   AnswerConnection connection = AnswerConnection::Close) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " ";
    answer += StatusText(status);
    // 204 has no body and no length; 205 has an empty body.
    if (status == 204 || status == 205)
        body = {};
    if (status == 401)
        answer += "\r\nWWW-Authenticate: Bearer";
    if (!body.empty()) {
        const std::size_t first = body.find_first_not_of(" \t\r\n");
        const bool json =
            first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
        answer += json ? "\r\nContent-Type: application/json"
                       : "\r\nContent-Type: text/plain; charset=utf-8";
    }
    if (status != 204)
        answer += "\r\nContent-Length: " + std::to_string(body.size());
    if (connection == AnswerConnection::Close)
        answer += "\r\nConnection: close";
    else if (connection == AnswerConnection::KeepAlive)
        answer += "\r\nConnection: keep-alive";
    answer += "\r\n\r\n";
    answer += body;
    return answer;
}

// The dotted form of an IPv4 address (the usual sender) put together by hand, which costs a
// tenth of what the library's formatting does; others as the library writes them.
std::string AddressText(const asio::ip::address& address) {
    if (!address.is_v4())
        return address.to_string();
    const asio::ip::address_v4::bytes_type bytes = address.to_v4().to_bytes();
    char text[16];
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            text[at++] = '.';
        const unsigned value = bytes[i];
        if (value >= 100)
            text[at++] = static_cast<char>('0' + value / 100);
        if (value >= 10)
            text[at++] = static_cast<char>('0' + value / 10 % 10);
        text[at++] = static_cast<char>('0' + value % 10);
    }
    return std::string(text, at);
}

// The soft limit on open descriptors; a large one where there is none.
int DescriptorLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
        files.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(files.rlim_cur);
}

// "ADDRESS>>TEXT", and a note on a line of its own.
std::string Entry(const std::string& address, std::string_view raw, std::string_view note = {}) {
    std::string entry = address;
    entry += ">>";
    entry += ReportText(raw);
    if (!note.empty()) {
        if (entry.back() != '\n')
            entry += '\n';
        entry += '[';
        entry += note;
        entry += ']';
    }
    return entry;
}

}  // namespace

// ---------------------------------------------------------------------------
// The log writer: a thread that appends whole batches of reports to the event log and
// hands each report's outcome back to the event loop.

class LogWriter {
  public:
    using Done = std::function<void(bool logged, const std::string& why)>;
    using Archive = ReportServer::Archive;

    LogWriter(EventLog& log, asio::io_context& loop) : m_log(log), m_loop(loop) {}
    ~LogWriter() { Finish(); }
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Set before Launch.
    void SetArchive(Archive archive) { m_archive = std::move(archive); }
    bool Archiving() const { return m_archive.entry && m_archive.write; }

    // Throws std::system_error when no thread can be made.
    void Launch() {
        m_thread = std::thread([this] { Run(); });
    }

    // One report's lines, which go to the log together or not at all; `done` is told the
    // outcome on the loop. With an archive, the entry of `item` goes to it in the same batch,
    // once the outcome is known and before `done` is told. A report that was decided without
    // the log comes with its item alone (no texts, no `done`). The entry is made on the
    // writer while the device writes the batch's lines, not here on the loop: the loop is
    // left to the connections, and the entry's memory is made and freed on one thread
    // (freeing on another thread what one thread's allocation made costs both of them).
    void Submit(std::vector<std::string> texts, Done done, std::optional<ReportItem> item = {}) {
        Job job{std::move(texts), std::move(done), std::nullopt};
        if (item && Archiving())
            job.item = std::move(item);
        {
            std::lock_guard lock(m_lock);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

    // Writes what is queued, then ends the thread.
    void Finish() {
        {
            std::lock_guard lock(m_lock);
            m_finishing = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

  private:
    struct Job {
        std::vector<std::string> texts;
        Done done;
        std::optional<ReportItem> item;  // the item to archive, if archived
        std::size_t Bytes() const {
            std::size_t bytes = 0;
            for (const std::string& text : texts)
                bytes += text.size();
            return bytes;
        }
    };

    void Run() {
        std::unique_lock lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [this] { return m_finishing || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            auto batch = std::make_shared<std::vector<Job>>();
            std::size_t bytes = 0;
            while (!m_jobs.empty() && batch->size() < kBatchLimit &&
                   (batch->empty() || bytes + m_jobs.front().Bytes() <= kBatchBytes)) {
                bytes += m_jobs.front().Bytes();
                batch->push_back(std::move(m_jobs.front()));
                m_jobs.pop_front();
            }
            lock.unlock();
            std::vector<std::string_view> texts;
            texts.reserve(batch->size());
            for (const Job& job : *batch)
                texts.insert(texts.end(), job.texts.begin(), job.texts.end());
            std::string why;
            // The batch's archive entries, each saying what became of its report.
            std::vector<std::string> entries;
            const auto makeEntries = [&](bool logged) {
                entries.clear();
                entries.reserve(batch->size());
                for (Job& job : *batch) {
                    if (!job.item)
                        continue;
                    if (!logged && job.done && !job.texts.empty()) {
                        job.item->logged = false;
                        if (job.item->http)
                            job.item->answeredStatus = 503;
                    }
                    entries.push_back(m_archive.entry(*job.item));
                }
            };
            // Made as if logged while the device writes the lines, and made again in the
            // rare batch that then fails.
            bool madeAsLogged = false;
            std::function<void()> meanwhile;
            if (Archiving()) {
                meanwhile = [&] {
                    makeEntries(true);
                    madeAsLogged = true;
                };
            }
            const bool logged = texts.empty() || m_log.Append(texts, &why, meanwhile);
            if (Archiving()) {
                // Here rather than on the loop, so that a slow disk holds up no connection;
                // and before the answers, so that a report is in the archive when its
                // answer goes out. The batch's entries go together.
                if (!madeAsLogged || !logged)
                    makeEntries(logged);
                if (!entries.empty())
                    m_archive.write(entries);
            }
            // The batch is let go of on the loop, which made what it holds.
            asio::post(m_loop, [batch = std::move(batch), logged, why] {
                // A report without lines had nothing to lose, whatever became of the others.
                for (Job& job : *batch) {
                    if (job.done)
                        job.done(logged || job.texts.empty(), job.texts.empty() ? "" : why);
                }
            });
            lock.lock();
        }
    }

    EventLog& m_log;
    asio::io_context& m_loop;
    Archive m_archive;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_finishing = false;
    std::thread m_thread;
};

// ---------------------------------------------------------------------------
// The server

class ReportServer::Impl {
  public:
    Impl(Reporter reporter, EventLog& log, ReportLimits limits)
        : m_reporter(std::move(reporter)), m_log(log), m_limits(limits), m_writer(log, m_io) {}

    ~Impl() { Shutdown(); }

    void Start(std::uint16_t port, ServerSettings settings);
    void Restart(std::uint16_t port, ServerSettings settings);
    void ApplySettings(ServerSettings settings);
    void Stop();
    void Shutdown();

    std::function<void()> m_reportHandler;
    void SetArchive(Archive archive) { m_writer.SetArchive(std::move(archive)); }

    std::vector<CClientItem> Clients() const {
        std::lock_guard lock(m_clientsLock);
        return {m_clients.begin(), m_clients.end()};
    }
    std::size_t ThreadCount() const {
        std::lock_guard lock(m_stateLock);
        return m_threadsRunning ? 2 : 0;
    }
    ServerCounts Counts() const {
        ServerCounts counts;
        {
            std::lock_guard lock(m_clientsLock);
            counts.openConnections = m_clients.size();
        }
        counts.reportsTaken = m_reportsTaken.load(std::memory_order_relaxed);
        return counts;
    }
    std::atomic<std::uint64_t> m_reportsTaken{0};

  private:
    // One accepted connection; the loop thread alone touches it. Where it is in its life
    // is `state`, which moves only through Move.
    struct Connection {
        Connection(UniqueFd descriptor, asio::io_context& io, ReportLimits limits)
            : fd(descriptor.Get()), owned(std::move(descriptor)), socket(io), timer(io),
              reader(limits) {}
        // The accepted descriptor is read and written directly; the loop waits on it only
        // from the first time it has to, so that a connection served at once costs no
        // registration with the loop. Until then it is `owned`; from then on, `socket`'s.
        int fd = -1;
        UniqueFd owned;
        tcp::socket socket;
        asio::steady_timer timer;
        ReportReader reader;
        std::unique_ptr<TlsServerSession> tls;  // HTTPS: the session the bytes go through
        std::shared_ptr<const ServerSettings> rules;  // as they were when it was accepted
        std::shared_ptr<ReportStream> stream;  // where its report is published, if anywhere
        std::string address;
        std::uint16_t peerPort = 0;
        bool v6 = false;  // the descriptor's family, for the loop
        bool lookedAgain = false;  // read once more before its first wait
        WallClock::time_point firstByte{};                              // when its first bytes came
        std::optional<ReportReader::Clock::time_point> handshakeStart;  // TLS: its first bytes
        ReportReader::Clock::time_point lastActivity;  // opened, or its last bytes came or went
        std::uint64_t id = 0;
        std::list<CClientItem>::iterator listed;
        // Its one deadline, and the wait on its timer: a deadline moved later leaves the wait
        // as it is (when it ends early, it waits again for the rest), so that a connection
        // kept open costs no timer work per request; only a nearer deadline starts a new wait.
        std::optional<ReportReader::Clock::time_point> deadline;
        bool waiting = false;                      // a wait on the timer is pending
        ReportReader::Clock::time_point waitEnds;  // when that wait ends
        std::uint64_t timerArm = 0;  // a wait counts only while it is the last one started
        ConnectionStateMachine state;
        std::size_t drained = 0;  // Draining: bytes read and dropped
        std::string out;     // being written (Blocked states)
        std::string queued;  // what follows it once it is out
        // The reports taken through the listener it came through (for the limit on reports).
        std::shared_ptr<std::uint64_t> reportsIn;
        bool counted = false;  // its report counts against the limit on reports
        std::size_t requests = 0;  // HTTP requests it has carried (taken, refused or not)
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    bool LaunchThreadsLocked();
    // With the state lock held: queues a server status (and a record after it) for the
    // reporter, in the order the lock decides.
    void NotifyLocked(ServerStatus status, std::string record = {});
    // With no lock held: hands the queued statuses and records to the reporter, in order,
    // so that a reporter may call Stop or Start from its callback. A call that comes while
    // another hands them out (on another thread, or from inside a callback) leaves its
    // notices to that one.
    void DeliverNotices();
    void OpenListener(std::uint64_t generation, std::uint16_t port, const ServerSettings& settings);
    // One entry per refused address and reason a minute, so that a scan cannot flood
    // the records.
    void RefusedEntry(const std::string& address, const std::string& text);
    void ListenerFailed(std::uint64_t generation, const char* reason, std::string detail = {});
    std::string PortProblem(std::uint16_t port, const ServerSettings& settings,
                            const error_code& ec) const;
    void Accept(std::uint64_t epoch);
    // Takes what the listening socket holds, up to a turn's worth, then waits for more.
    void AcceptReady(std::uint64_t epoch);
    void Accepted(UniqueFd fd, const asio::ip::address& peer, std::uint16_t peerPort, bool v6);
    // Hands the connection's descriptor to the loop before its first wait; false (and
    // the connection closed) if the loop cannot take it.
    bool Waitable(const ConnectionPtr& c);
    // Closes up to `count` of the connections idle longest (not those whose reports are
    // with the log writer, nor `keep`), so that new senders can be served when
    // descriptors run short. Returns how many it closed.
    std::size_t CloseIdlest(std::size_t count, std::uint64_t keep = 0);
    void CloseIdle(const ConnectionPtr& c);
    // Closes the listening socket; the connections stay.
    void CloseListener();
    void CloseAll();
    void Read(const ConnectionPtr& c);
    void Readable(const ConnectionPtr& c);
    std::optional<ReportReader::Clock::time_point> ReadDeadline(const ConnectionPtr& c) const;
    void ArmDeadline(const ConnectionPtr& c, std::optional<ReportReader::Clock::time_point> at);
    void Handle(const ConnectionPtr& c, std::vector<ReportEvent> events);
    // `notPublished`: the report is logged, and the stream did not take it.
    void Logged(const ConnectionPtr& c, const ReportEvent& event, bool logged,
                const std::string& why, const StreamFailure* notPublished = nullptr);
    // With a stream: publishes a logged report, which is answered once the stream has
    // acknowledged it (or cannot).
    void Publish(const ConnectionPtr& c, const std::shared_ptr<ReportEvent>& event);
    // The stream for connections accepted from now on: kept while its settings stay, made
    // anew when they change, none when they name no servers. Caller holds m_rulesLock.
    void UseStreamLocked(const StreamSettings& settings);
    bool RefusedForSecret(const ConnectionPtr& c, ReportEvent& event);
    // With a limit on reports: refuses (503, nothing logged) a report once that many have
    // been taken in this run; otherwise counts it as taken.
    bool RefusedOverLimit(const ConnectionPtr& c, const ReportEvent& event);
    void MaskSecrets(const ConnectionPtr& c, ReportEvent& event) const;
    // The secret the connection was accepted under and the one set since, if another.
    std::vector<std::string> SecretsToMask(const ConnectionPtr& c) const;
    // The rules for connections accepted now.
    std::shared_ptr<const ServerSettings> Rules() const {
        std::lock_guard lock(m_rulesLock);
        return m_rules;
    }
    // What the history and the outputs hold of a report (its outcome aside).
    ReportItem MakeItem(const ConnectionPtr& c, const ReportEvent& event) const;
    // The report's item for the history, once it is decided.
    // `archive`: it goes to the archive too (through the log writer), unless it went there
    // in the batch that logged it.
    void ReportDecided(const ConnectionPtr& c, const ReportEvent& event, bool logged, int answered,
                       bool archive = true);
    ReportItem MakeItem(const ConnectionPtr& c, const ReportEvent& event, bool logged,
                        int answered) const;
    // Moves the connection on `event` and does what entering its new state takes: a
    // closed connection lets go of its socket and its place in the lists, a draining one
    // starts reading and dropping. False when the event is not allowed in its state.
    bool Move(const ConnectionPtr& c, ConnectionEvent event);
    // Sends `text` (through the TLS session, if any). `answer` (Answer or Refuse): it is the
    // answer to the report, after which the connection drains; Keep: the answer after which
    // it reads its next request.
    void Send(const ConnectionPtr& c, std::string text,
              std::optional<ConnectionEvent> answer = std::nullopt);
    // Sends bytes as they are; behind what waits for room, if anything does.
    // `last`: the connection closes right behind this answer, so the answer may wait for
    // the close and leave with it.
    void SendRaw(const ConnectionPtr& c, std::string text, bool behind, bool last = false);
    void Flush(const ConnectionPtr& c, bool last = false);
    // Keeping is over (the answer is out): the connection reads its next request, those
    // already received first, in a turn of its own.
    void ReadNext(const ConnectionPtr& c);
    void StartDrain(const ConnectionPtr& c);
    // After an answer on a plain connection: nothing came behind the request it answered,
    // neither with it nor since (the sender may have closed). A refusal is always drained:
    // its sender may still be sending the body it refused.
    bool NothingMoreSent(const ConnectionPtr& c) const;
    void FinishDrain(const ConnectionPtr& c);
    // Closes the connection, if it is open.
    void Close(const ConnectionPtr& c);
    // On entering Closed: lets go of the socket, the deadline and the connection's place
    // in the lists.
    void Closed(const ConnectionPtr& c);
    // Why the reader refused or ended a report, in the user's language.
    std::string ReasonText(const ReportEvent& event) const {
        return event.reasonFormat ? m_reporter.Tr(event.reasonFormat, event.reasonArgs)
                                  : event.reason;
    }
    void ReportDone() {
        m_reportsTaken.fetch_add(1, std::memory_order_relaxed);
        if (m_reportHandler)
            m_reportHandler();
    }
    // The answer to a report taken under the connection's rules: made once for each set of
    // rules rather than once for each report.
    const std::string& TakenAnswer(const ConnectionPtr& c, AnswerConnection connection) {
        if (m_answers.rules != c->rules) {
            m_answers.rules = c->rules;
            for (const AnswerConnection kind :
                 {AnswerConnection::Close, AnswerConnection::Kept, AnswerConnection::KeepAlive}) {
                m_answers.texts[static_cast<std::size_t>(kind)] =
                    Answer(c->rules->replyStatus, c->rules->replyBody, kind);
            }
        }
        return m_answers.texts[static_cast<std::size_t>(connection)];
    }
    std::string NotWritable(const std::string& why) const {
        return m_reporter.Tr(QT_TRANSLATE_NOOP("Core", "the event log %1 cannot be written (%2)"),
                             {m_log.Path(), why});
    }

    const Reporter m_reporter;
    EventLog& m_log;
    const ReportLimits m_limits;

    asio::io_context m_io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::thread m_loop;
    LogWriter m_writer;

    // A generation is one run from Start to Stop: work of an older one says nothing. The
    // lock also orders the listener's "Server started." against Stop's "Port monitoring
    // stopped.", so that the state reported last is the state the server is in: what the
    // reporter is to hear is queued under it and handed out after it is released.
    mutable std::mutex m_stateLock;
    std::uint64_t m_generation = 0;
    bool m_running = false;  // starting or listening
    bool m_shutDown = false;
    bool m_threadsRunning = false;

    // The loop thread's own.
    std::optional<tcp::acceptor> m_acceptor;
    std::uint64_t m_acceptEpoch = 0;  // one per listening socket: older accepts stop
    std::optional<asio::steady_timer> m_acceptPause;
    int m_descriptorLimit = std::numeric_limits<int>::max();  // read when the listener opens
    // Reports taken through the listener that runs (for the limit on reports); each
    // listener has its own count, which its connections keep.
    std::shared_ptr<std::uint64_t> m_reportsIn = std::make_shared<std::uint64_t>(0);
    std::uint64_t m_nextId = 0;
    std::unordered_map<std::uint64_t, ConnectionPtr> m_connections;
    std::shared_ptr<const TlsServerCredentials> m_credentials;  // HTTPS: of the listener that runs
    std::unordered_map<std::string, std::size_t> m_openPerSender;
    std::unordered_map<std::string, ReportReader::Clock::time_point> m_lastRefusal;
    // The answers TakenAnswer made last, one for each AnswerConnection, and the rules they
    // were made under.
    struct {
        std::shared_ptr<const ServerSettings> rules;
        std::string texts[3];
    } m_answers;
    char m_buffer[65536];

    // Whom to take reports from and how to answer, for the connections accepted from now on:
    // set by Start and ApplySettings on any thread, read by the loop as it accepts.
    mutable std::mutex m_rulesLock;
    std::shared_ptr<const ServerSettings> m_rules = std::make_shared<const ServerSettings>();
    std::shared_ptr<ReportStream> m_stream;  // with the rules: for new connections

    // Lets go of a stream on the loop, where connections let go of theirs: closing its
    // connection is no work for the caller's thread (the window's). Caller holds
    // m_stateLock.
    void RetireStream(std::shared_ptr<ReportStream> stream) {
        if (stream && m_threadsRunning)
            asio::post(m_io, [retired = std::move(stream)] {});
    }

    mutable std::mutex m_clientsLock;
    std::list<CClientItem> m_clients;

    struct Notice {
        ServerStatus status;
        std::string record;  // empty: none
    };
    std::mutex m_noticeLock;
    std::deque<Notice> m_notices;
    bool m_delivering = false;
};

bool ReportServer::Impl::LaunchThreadsLocked() {
    if (m_threadsRunning)
        return true;
    try {
        m_work.emplace(asio::make_work_guard(m_io));
        m_loop = std::thread([this] { m_io.run(); });
    } catch (const std::system_error&) {
        m_work.reset();
        return false;
    }
    try {
        m_writer.Launch();
    } catch (const std::system_error&) {
        m_work.reset();
        m_io.stop();
        m_loop.join();
        m_io.restart();
        return false;
    }
    m_threadsRunning = true;
    return true;
}

void ReportServer::Impl::Start(std::uint16_t port, ServerSettings settings) {
    RaiseDescriptorLimit();
    const std::string noThread = m_reporter.Tr(
        QT_TRANSLATE_NOOP("Core", "Failed to start the server: no thread could be created."));
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(m_stateLock);
        if (m_shutDown || m_running)
            return;  // listening already, or starting: a second Start changes nothing
        if (!LaunchThreadsLocked()) {
            ServerStatus failed;
            failed.state = ServerState::Failed;
            failed.reason = noThread;
            NotifyLocked(std::move(failed));
        } else {
            m_running = true;
            generation = ++m_generation;
            {
                std::lock_guard rules(m_rulesLock);
                m_rules = std::make_shared<const ServerSettings>(settings);
                UseStreamLocked(settings.stream);
            }
            NotifyLocked({ServerState::Starting, 0, {}, {}});
        }
    }
    DeliverNotices();
    if (generation == 0)
        return;
    asio::post(m_io, [this, generation, port, settings = std::move(settings)] {
        OpenListener(generation, port, settings);
    });
}

void ReportServer::Impl::Restart(std::uint16_t port, ServerSettings settings) {
    std::uint64_t generation = 0;
    {
        std::string stopped = m_reporter.Tr(kStopped);
        std::lock_guard lock(m_stateLock);
        if (m_shutDown)
            return;
        if (m_running) {
            generation = ++m_generation;
            NotifyLocked({ServerState::Stopped, 0, {}, {}}, std::move(stopped));
            {
                std::lock_guard rules(m_rulesLock);
                m_rules = std::make_shared<const ServerSettings>(settings);
                UseStreamLocked(settings.stream);
            }
            NotifyLocked({ServerState::Starting, 0, {}, {}});
        }
    }
    if (generation == 0)
        return Start(port, std::move(settings));  // stopped: nothing to listen anew
    RaiseDescriptorLimit();
    DeliverNotices();
    // The old listener closes on the loop, where it is used; a Stop or Restart that comes
    // meanwhile makes this generation's listener open nothing.
    asio::post(m_io, [this, generation, port, settings = std::move(settings)] {
        {
            std::lock_guard lock(m_stateLock);
            if (generation != m_generation)
                return;
        }
        CloseListener();
        OpenListener(generation, port, settings);
    });
}

void ReportServer::Impl::ApplySettings(ServerSettings settings) {
    std::lock_guard state(m_stateLock);
    std::lock_guard lock(m_rulesLock);
    // Where it listens and how it speaks TLS stay those of the listening socket.
    settings.bind = m_rules->bind;
    settings.tlsCertFile = m_rules->tlsCertFile;
    settings.tlsKeyFile = m_rules->tlsKeyFile;
    // A stopped server connects to no stream: its Start does.
    UseStreamLocked(m_running ? settings.stream : StreamSettings{});
    m_rules = std::make_shared<const ServerSettings>(std::move(settings));
}

void ReportServer::Impl::UseStreamLocked(const StreamSettings& settings) {
    if (m_stream && m_stream->Settings() == settings)
        return;
    RetireStream(std::move(m_stream));
    if (!settings.Enabled())
        return;
    ReportStream::Options options;
    options.settings = settings;
    options.note = [reporter = m_reporter](const StreamFailure& note) {
        reporter.AppendRecord(reporter.Tr(note.format, note.args));
    };
    m_stream = std::make_shared<ReportStream>(std::move(options));
}

void ReportServer::Impl::Stop() {
    bool threads = false;
    std::string stopped = m_reporter.Tr(kStopped);
    {
        std::lock_guard lock(m_stateLock);
        ++m_generation;
        m_running = false;
        threads = m_threadsRunning;
        NotifyLocked({ServerState::Stopped, 0, {}, {}}, std::move(stopped));
    }
    {
        // Reports being published keep the stream until they are answered.
        std::lock_guard state(m_stateLock);
        std::lock_guard rules(m_rulesLock);
        RetireStream(std::move(m_stream));
    }
    if (threads)
        asio::post(m_io, [this] { CloseAll(); });
    DeliverNotices();
}

void ReportServer::Impl::NotifyLocked(ServerStatus status, std::string record) {
    std::lock_guard lock(m_noticeLock);
    m_notices.push_back({std::move(status), std::move(record)});
}

void ReportServer::Impl::DeliverNotices() {
    std::unique_lock lock(m_noticeLock);
    if (m_delivering)
        return;  // the call handing them out takes these too, in their turn
    m_delivering = true;
    while (!m_notices.empty()) {
        Notice notice = std::move(m_notices.front());
        m_notices.pop_front();
        lock.unlock();
        m_reporter.Server(notice.status);
        if (!notice.record.empty())
            m_reporter.AppendRecord(std::move(notice.record));
        lock.lock();
    }
    m_delivering = false;
}

void ReportServer::Impl::Shutdown() {
    {
        std::lock_guard lock(m_stateLock);
        if (m_shutDown)
            return;
        m_shutDown = true;
        ++m_generation;
        m_running = false;
        if (!m_threadsRunning)
            return;
    }
    // Once every connection is closed (but those whose reports are with the log writer)
    // and nothing is accepted any more, nothing new can reach the writer: only then is it
    // told to finish what it has.
    std::promise<void> closed;
    std::future<void> allClosed = closed.get_future();
    asio::post(m_io, [this, &closed] {
        CloseAll();
        closed.set_value();
    });
    allClosed.wait();
    // Reports already taken are written; their outcomes (answers, records) go to the loop
    // before it stops.
    m_writer.Finish();
    // Logged reports that are being published are answered once the stream has them (or
    // gives up on them), before the loop stops.
    std::promise<std::vector<std::shared_ptr<ReportStream>>> publishing;
    auto streams = publishing.get_future();
    asio::post(m_io, [this, &publishing] {
        std::vector<std::shared_ptr<ReportStream>> open;
        for (const auto& [id, c] : m_connections) {
            if (c->stream && std::find(open.begin(), open.end(), c->stream) == open.end())
                open.push_back(c->stream);
        }
        publishing.set_value(std::move(open));
    });
    std::vector<std::shared_ptr<ReportStream>> open = streams.get();
    {
        std::lock_guard rules(m_rulesLock);
        if (m_stream)
            open.push_back(std::move(m_stream));
    }
    for (const std::shared_ptr<ReportStream>& stream : open)
        stream->Finish();
    m_work.reset();
    asio::post(m_io, [this] { m_io.stop(); });
    m_loop.join();
    // What the closing cancelled runs here, on this thread, now that the loop is gone.
    m_io.restart();
    m_io.poll();
    std::lock_guard lock(m_stateLock);
    m_threadsRunning = false;
}

// ---------------------------------------------------------------------------
// The listener

void ReportServer::Impl::ListenerFailed(std::uint64_t generation, const char* reason,
                                        std::string detail) {
    ServerStatus failed;
    failed.state = ServerState::Failed;
    failed.reason = m_reporter.Tr(reason);
    failed.detail = std::move(detail);
    {
        std::lock_guard lock(m_stateLock);
        if (generation != m_generation)
            return;  // stopped while starting
        m_running = false;
        NotifyLocked(std::move(failed));
    }
    DeliverNotices();
}

// Why the port could not be had, in the user's words.
std::string ReportServer::Impl::PortProblem(std::uint16_t port, const ServerSettings& settings,
                                            const error_code& ec) const {
    const std::string number = std::to_string(port);
    if (ec == asio::error::address_in_use)
        return m_reporter.Tr(
            QT_TRANSLATE_NOOP("Core", "Port %1 is already in use by another program."), {number});
    if (ec == asio::error::access_denied)
        return m_reporter.Tr(QT_TRANSLATE_NOOP("Core",
                                               "Port %1 is below 1024, which only the "
                                               "administrator may open; choose 1024 or above."),
                             {number});
    if (ec == boost::system::errc::address_not_available)
        return m_reporter.Tr(QT_TRANSLATE_NOOP("Core", "%1 is not an address of this computer."),
                             {settings.bind});
    return m_reporter.Tr(QT_TRANSLATE_NOOP("Core", "Port %1: %2."), {number, ec.message()});
}

void ReportServer::Impl::OpenListener(std::uint64_t generation, std::uint16_t port,
                                      const ServerSettings& settings) {
    {
        std::lock_guard lock(m_stateLock);
        if (generation != m_generation)
            return;
    }
    error_code ec;
    asio::ip::address local = asio::ip::address_v4::any();
    if (!settings.bind.empty()) {
        local = asio::ip::make_address(settings.bind, ec);
        if (ec)
            return ListenerFailed(
                generation, QT_TRANSLATE_NOOP("Core", "Failed to bind the port."),
                m_reporter.Tr(QT_TRANSLATE_NOOP("Core", "%1 is not an IPv4 or IPv6 address."),
                              {settings.bind}));
    }
    std::shared_ptr<const TlsServerCredentials> credentials;
    if (!settings.tlsCertFile.empty() || !settings.tlsKeyFile.empty()) {
        std::string why;
        credentials = TlsServerCredentials::Load(settings.tlsCertFile, settings.tlsKeyFile, why);
        if (!credentials)
            return ListenerFailed(
                generation,
                QT_TRANSLATE_NOOP("Core", "The server's certificate or key cannot be used."), why);
    }
    const tcp::endpoint endpoint(local, port);
    tcp::acceptor acceptor(m_io);
    acceptor.open(endpoint.protocol(), ec);
    if (ec)
        return ListenerFailed(generation, QT_TRANSLATE_NOOP("Core", "Failed to establish socket."),
                              ec.message());
    // A port whose earlier connections linger in TIME_WAIT can be bound again; one that
    // another socket listens on still cannot.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec)
        return ListenerFailed(generation, QT_TRANSLATE_NOOP("Core", "Failed to bind the port."),
                              PortProblem(port, settings, ec));
    // The kernel caps the backlog at its maximum (net.core.somaxconn).
    acceptor.listen(std::numeric_limits<int>::max(), ec);
    if (!ec)
        acceptor.non_blocking(true, ec);  // accept4 below must not wait
    if (ec)
        return ListenerFailed(generation, QT_TRANSLATE_NOOP("Core", "Failed to monitor the port."),
                              PortProblem(port, settings, ec));
    const std::uint16_t bound = acceptor.local_endpoint(ec).port();
    std::string started = m_reporter.Tr(kStarted);
    {
        std::lock_guard lock(m_stateLock);
        if (generation != m_generation)
            return;  // stopped while starting: close, say nothing
        m_acceptor.emplace(std::move(acceptor));
        m_credentials = std::move(credentials);
        m_descriptorLimit = DescriptorLimit();
        m_reportsIn = std::make_shared<std::uint64_t>(0);
        NotifyLocked({ServerState::Listening, bound, {}, {}}, std::move(started));
    }
    Accept(++m_acceptEpoch);
    DeliverNotices();
}

void ReportServer::Impl::Accept(std::uint64_t epoch) {
    m_acceptor->async_wait(tcp::acceptor::wait_read, [this, epoch](const error_code& ec) {
        if (ec == asio::error::operation_aborted || epoch != m_acceptEpoch || !m_acceptor)
            return;
        AcceptReady(epoch);
    });
}

void ReportServer::Impl::AcceptReady(std::uint64_t epoch) {
    // accept4 itself, rather than the loop's accept: the peer's address comes with it, the
    // descriptor is close-on-exec from the start, and nothing registers it with the loop
    // before it has to wait.
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        UniqueFd fd(::accept4(m_acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer),
                              &length, SOCK_CLOEXEC));
        if (fd) {
            asio::ip::address from;
            std::uint16_t port = 0;
            if (peer.ss_family == AF_INET) {
                const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
                from = asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
                port = ntohs(in.sin_port);
            } else if (peer.ss_family == AF_INET6) {
                const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
                asio::ip::address_v6::bytes_type bytes;
                std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
                from = asio::ip::address_v6(bytes, in6.sin6_scope_id);
                port = ntohs(in6.sin6_port);
            }
            Accepted(std::move(fd), from, port, peer.ss_family == AF_INET6);
            if (epoch != m_acceptEpoch || !m_acceptor)
                return;  // stopped or restarted from inside
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            Accept(epoch);
            return;
        }
        if ((error == EMFILE || error == ENFILE) && CloseIdlest(kShedOnExhaustion) > 0)
            continue;  // out of descriptors: the connections idle longest made room
        // A connection that went away before it was taken, or whose network failed: go on
        // with the next.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM ||
            error == ENETDOWN || error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET ||
            error == EHOSTUNREACH || error == EOPNOTSUPP || error == ENETUNREACH)
            continue;
        // Out of descriptors (with every connection busy) or memory, or anything else: rest
        // a moment rather than spin on a listening socket that stays readable.
        m_acceptPause.emplace(m_io, kAcceptPause);
        m_acceptPause->async_wait([this, epoch](const error_code& waited) {
            if (!waited && epoch == m_acceptEpoch && m_acceptor)
                AcceptReady(epoch);
        });
        return;
    }
    // A turn's worth taken: the rest after what else waits on the loop.
    asio::post(m_io, [this, epoch] {
        if (epoch == m_acceptEpoch && m_acceptor)
            AcceptReady(epoch);
    });
}

void ReportServer::Impl::RefusedEntry(const std::string& address, const std::string& text) {
    const auto now = ReportReader::Clock::now();
    const std::string key = address + '\n' + text;
    const auto last = m_lastRefusal.find(key);
    if (last != m_lastRefusal.end() && now - last->second < std::chrono::minutes(1))
        return;
    if (m_lastRefusal.size() > 4096) {
        // Forget what is over a minute old, so a wide scan cannot grow this for ever.
        std::erase_if(m_lastRefusal, [now](const auto& entry) {
            return now - entry.second >= std::chrono::minutes(1);
        });
    }
    m_lastRefusal[key] = now;
    m_reporter.AppendRecord(text);
}

void ReportServer::Impl::Accepted(UniqueFd fd, const asio::ip::address& peer,
                                  std::uint16_t peerPort, bool v6) {
    // The socket is left in blocking mode: every read and write of ours says MSG_DONTWAIT,
    // and the loop's waits make it non-blocking themselves when the first one starts, so a
    // connection served at once costs no call to switch it.
    const asio::ip::address from = Unmapped(peer);
    const std::string address = AddressText(from);
    std::shared_ptr<const ServerSettings> rules = Rules();
    // Senders outside the allowed ones are closed on at once, nothing read.
    if (!rules->allow.empty() &&
        std::none_of(rules->allow.begin(), rules->allow.end(),
                     [&](const AddressRange& range) { return range.Contains(from); })) {
        fd.Reset();
        RefusedEntry(
            address,
            m_reporter.Tr(
                QT_TRANSLATE_NOOP("Core", "refused a report from %1 (not in the allowed senders)"),
                {address}));
        return;
    }
    // One sender cannot take every connection the server can hold.
    std::size_t& open = m_openPerSender[address];
    if (open >= rules->maxPerSender) {
        fd.Reset();
        RefusedEntry(
            address,
            m_reporter.Tr(QT_TRANSLATE_NOOP(
                              "Core", "refused a connection from %1 (%2 at once from it already)"),
                          {address, std::to_string(rules->maxPerSender)}));
        return;
    }
    ++open;
    auto c = std::make_shared<Connection>(std::move(fd), m_io, m_limits);
    c->address = address;
    c->peerPort = peerPort;
    c->v6 = v6;
    c->rules = std::move(rules);
    {
        std::lock_guard lock(m_rulesLock);
        c->stream = m_stream;
    }
    if (m_credentials)
        c->tls = std::make_unique<TlsServerSession>(m_credentials);
    c->id = ++m_nextId;
    {
        std::lock_guard lock(m_clientsLock);
        c->listed = m_clients.insert(m_clients.end(), {c->address, c->fd});
    }
    c->lastActivity = ReportReader::Clock::now();
    c->reportsIn = m_reportsIn;
    m_connections.emplace(c->id, c);
    // A descriptor is the lowest one free: this one reaching the reserve means every one
    // below it is taken.
    if (c->fd >= m_descriptorLimit - kDescriptorReserve)
        CloseIdlest(1, c->id);
    // A sender usually sends its request right behind its connect: read at once, and wait
    // for readiness (with the idle bound armed) only when nothing is there yet.
    Readable(c);
}

std::size_t ReportServer::Impl::CloseIdlest(std::size_t count, std::uint64_t keep) {
    std::vector<ConnectionPtr> idle;
    idle.reserve(m_connections.size());
    for (const auto& [id, c] : m_connections) {
        if (id != keep && !c->state.Logging())
            idle.push_back(c);
    }
    count = std::min(count, idle.size());
    if (count == 0)
        return 0;
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                      [](const ConnectionPtr& a, const ConnectionPtr& b) {
                          return a->lastActivity < b->lastActivity;
                      });
    for (std::size_t i = 0; i < count; ++i)
        Close(idle[i]);
    RefusedEntry({}, m_reporter.Tr(QT_TRANSLATE_NOOP(
                         "Core",
                         "Too few descriptors are left for new connections: the connections "
                         "idle longest are being closed.")));
    return count;
}

void ReportServer::Impl::CloseIdle(const ConnectionPtr& c) {
    RefusedEntry(c->address,
                 m_reporter.Tr(QT_TRANSLATE_NOOP(
                                   "Core", "%1: nothing was sent for %2; the connection was closed."),
                               {c->address, SecondsText(m_limits.idle) + " s"}));
    Close(c);
}

void ReportServer::Impl::CloseListener() {
    ++m_acceptEpoch;
    if (m_acceptor) {
        error_code ignored;
        m_acceptor->close(ignored);
        m_acceptor.reset();
    }
    if (m_acceptPause)
        m_acceptPause->cancel();
}

void ReportServer::Impl::CloseAll() {
    CloseListener();
    std::vector<ConnectionPtr> open;
    open.reserve(m_connections.size());
    for (const auto& [id, c] : m_connections)
        open.push_back(c);
    // A report with the log writer is answered when its line is in (or cannot be), so
    // that what is logged is acknowledged and not sent again; then it closes. Every other
    // connection closes now.
    for (const ConnectionPtr& c : open)
        Move(c, ConnectionEvent::Stop);
}

// ---------------------------------------------------------------------------
// A connection

bool ReportServer::Impl::Move(const ConnectionPtr& c, ConnectionEvent event) {
    const ConnectionState before = c->state.State();
    if (!c->state.On(event)) {
        assert(!"an event the connection's state does not allow");
        return false;
    }
    if (c->state.Closed()) {
        Closed(c);
    } else if (c->state.Draining() && event == ConnectionEvent::Flushed) {
        StartDrain(c);
    } else if (before == ConnectionState::Keeping && event == ConnectionEvent::Flushed) {
        ReadNext(c);
    }
    return true;
}

void ReportServer::Impl::Close(const ConnectionPtr& c) {
    if (!c->state.Closed())
        Move(c, ConnectionEvent::Close);
}

bool ReportServer::Impl::Waitable(const ConnectionPtr& c) {
    if (c->socket.is_open())
        return true;
    error_code ec;
    c->socket.assign(c->v6 ? tcp::v6() : tcp::v4(), c->fd, ec);
    if (ec) {
        Close(c);
        return false;
    }
    c->owned.Release();  // the socket's now
    return true;
}

void ReportServer::Impl::Closed(const ConnectionPtr& c) {
    error_code ignored;
    c->socket.close(ignored);
    c->owned.Reset();
    c->fd = -1;
    c->timer.cancel();
    {
        std::lock_guard lock(m_clientsLock);
        m_clients.erase(c->listed);
    }
    m_connections.erase(c->id);
    if (const auto open = m_openPerSender.find(c->address);
        open != m_openPerSender.end() && --open->second == 0) {
        m_openPerSender.erase(open);
    }
}

void ReportServer::Impl::Read(const ConnectionPtr& c) {
    if (!Waitable(c))
        return;
    c->socket.async_wait(tcp::socket::wait_read, [this, c](const error_code& ec) {
        if (c->state.Closed())
            return;
        if (ec) {
            Close(c);
            return;
        }
        Readable(c);
    });
}

void ReportServer::Impl::ArmDeadline(const ConnectionPtr& c,
                                     std::optional<ReportReader::Clock::time_point> at) {
    // No deadline: a pending wait finds none when it ends (Closed cancels it sooner).
    c->deadline = at;
    if (!at || (c->waiting && c->waitEnds <= *at))
        return;
    const std::uint64_t arm = ++c->timerArm;
    c->waiting = true;
    c->waitEnds = *at;
    c->timer.expires_at(*at);  // a later wait still pending ends cancelled, and counts no more
    c->timer.async_wait([this, c, arm](const error_code& ec) {
        if (arm != c->timerArm)
            return;
        c->waiting = false;
        if (ec || c->state.Closed() || !c->deadline)
            return;
        if (ReportReader::Clock::now() < *c->deadline) {
            ArmDeadline(c, c->deadline);  // moved later since this wait began
            return;
        }
        // The sender did not close, or did not take what it was sent, in time.
        if (c->state.Draining()) {
            FinishDrain(c);
            return;
        }
        if (c->state.Blocked()) {
            Close(c);
            return;
        }
        if (c->reader.Done())
            return;  // its report is decided: answering has bounds of its own
        if (c->tls && !c->tls->HandshakeDone() && c->handshakeStart) {
            RefusedEntry(
                c->address,
                c->address + ": " +
                    m_reporter.Tr(QT_TRANSLATE_NOOP(
                        "Core", "the TLS handshake was not finished in time; nothing read.")));
            Close(c);
            return;
        }
        if (!c->reader.Deadline()) {
            // Nothing of a report has come (over TLS: nothing, or nothing after the
            // handshake) for the idle bound. A connection kept open after its answers
            // closes quietly: that is how such a connection ends.
            if (c->requests > 0)
                Close(c);
            else
                CloseIdle(c);
            return;
        }
        Handle(c, c->reader.Expire(ReportReader::Clock::now()));
        if (!c->state.Closed() && !c->reader.Done())
            ArmDeadline(c, ReadDeadline(c));
    });
}

void ReportServer::Impl::Readable(const ConnectionPtr& c) {
    for (int turn = 0; turn < kReadsPerTurn && !c->state.Closed(); ++turn) {
        error_code ec;
        const ssize_t n =
            ::recv(c->fd, m_buffer, sizeof m_buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            ec = asio::error::eof;
        else if (n < 0)
            ec = error_code(errno, boost::system::system_category());
        const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
        c->lastActivity = ReportReader::Clock::now();
        if (c->state.Draining()) {
            // Over TLS only the plain text counts: the sender's close_notify is not a
            // request it sent.
            if (c->tls && !ec) {
                std::string plain;
                const bool ok = c->tls->Feed(std::string_view(m_buffer, got), plain);
                c->drained += plain.size();
                if (!ok || c->tls->PeerClosed()) {
                    FinishDrain(c);
                    return;
                }
            } else {
                c->drained += got;
            }
            if (ec || c->drained >= kDrainByteLimit) {
                FinishDrain(c);
                return;
            }
            continue;
        }
        if (ec) {
            // The sender closed or reset the connection.
            Handle(c, c->reader.Closed());
            if (!c->state.Logging())
                Close(c);
            return;
        }
        if (c->firstByte == WallClock::time_point{})
            c->firstByte = WallClock::now();
        if (c->tls && !c->handshakeStart)
            c->handshakeStart = ReportReader::Clock::now();
        if (c->tls) {
            std::string plain;
            const bool ok = c->tls->Feed(std::string_view(m_buffer, got), plain);
            if (std::string out = c->tls->TakeOutput(); !out.empty())
                SendRaw(c, std::move(out), c->state.Blocked());
            if (!ok) {
                // Said once a minute per address and reason, so a scan cannot flood it.
                RefusedEntry(
                    c->address,
                    c->address + ": " +
                        m_reporter.Tr(QT_TRANSLATE_NOOP("Core", "TLS failed (%1); nothing read."),
                                      {c->tls->Error()}));
                Close(c);
                return;
            }
            if (!plain.empty())
                Handle(c, c->reader.Feed(plain, ReportReader::Clock::now()));
            if (!c->state.Closed() && c->tls->PeerClosed()) {
                // close_notify: the sender sends nothing more, as if it had closed.
                Handle(c, c->reader.Closed());
                if (!c->state.Logging())
                    Close(c);
                return;
            }
            if (plain.empty())
                continue;
        } else {
            Handle(c, c->reader.Feed(std::string_view(m_buffer, got), ReportReader::Clock::now()));
        }
        if (c->reader.Done())
            return;  // the rest is read, if at all, after the answer
    }
    if (c->state.Closed())
        return;
    if (!c->lookedAgain && !c->socket.is_open() && c->firstByte == WallClock::time_point{}) {
        // Nothing yet from a sender just accepted: most write their request right behind
        // their connect. Look once more after the loop's other ready work before the
        // connection is handed to the loop to wait on, which costs four system calls.
        c->lookedAgain = true;
        asio::post(m_io, [this, c] {
            if (c->state.State() == ConnectionState::Reading)
                Readable(c);
        });
        return;
    }
    if (!c->state.Draining())
        ArmDeadline(c, ReadDeadline(c));
    Read(c);
}

std::optional<ReportReader::Clock::time_point> ReportServer::Impl::ReadDeadline(
    const ConnectionPtr& c) const {
    // A TLS handshake that has begun must end within the time a whole request has.
    if (c->tls && !c->tls->HandshakeDone() && c->handshakeStart)
        return *c->handshakeStart + m_limits.request;
    if (c->reader.Done())
        return std::nullopt;
    if (const auto deadline = c->reader.Deadline())
        return deadline;
    return c->lastActivity + (c->requests > 0 ? m_limits.keepAliveIdle : m_limits.idle);
}

void ReportServer::Impl::Handle(const ConnectionPtr& c, std::vector<ReportEvent> events) {
    for (ReportEvent& event : events) {
        if (c->state.Closed())
            return;
        switch (event.kind) {
            case ReportEvent::Kind::Continue:
                Send(c, "HTTP/1.1 100 Continue\r\n\r\n");
                break;
            case ReportEvent::Kind::Left:
                m_reporter.AppendRecord(c->address +
                                        m_reporter.Tr(QT_TRANSLATE_NOOP("Core", "Already left.")));
                Close(c);
                break;
            case ReportEvent::Kind::HttpIncomplete:
                MaskSecrets(c, event);
                m_reporter.AppendRecord(
                    Entry(c->address, event.raw,
                          m_reporter.Tr(
                              QT_TRANSLATE_NOOP("Core", "report incomplete: %1; nothing logged"),
                              {ReasonText(event)})));
                ReportDecided(c, event, false, 0);
                Close(c);
                break;
            case ReportEvent::Kind::HttpRefused:
                ++c->requests;
                // A whole request whose body is refused is first a request that must carry
                // the secret: a sender without it learns nothing about its body.
                if (event.status == 422 && !c->rules->secret.empty() &&
                    RefusedForSecret(c, event))
                    break;
                MaskSecrets(c, event);
                Send(c, Answer(event.status), ConnectionEvent::Refuse);
                m_reporter.AppendRecord(
                    Entry(c->address, event.raw,
                          m_reporter.Tr(
                              QT_TRANSLATE_NOOP("Core", "refused with %1 %2: %3; nothing logged"),
                              {std::to_string(event.status), StatusText(event.status),
                               ReasonText(event)})));
                ReportDecided(c, event, false, event.status);
                break;
            case ReportEvent::Kind::RawReport:
            case ReportEvent::Kind::HttpReport: {
                const bool http = event.kind == ReportEvent::Kind::HttpReport;
                // A report that is not HTTP gets no answer: nothing more is read.
                if (!http)
                    Close(c);
                else
                    ++c->requests;
                if (c->rules->secret.empty())
                    MaskSecrets(c, event);  // a secret set since it was accepted
                else if (RefusedForSecret(c, event))
                    break;
                if (RefusedOverLimit(c, event))
                    break;
                // With an archive, a report without lines goes through the log writer too,
                // so that it is archived before it is answered.
                if (event.logTexts.empty() && !m_writer.Archiving()) {
                    Logged(c, event, true, {});
                    break;
                }
                if (http)
                    Move(c, ConnectionEvent::Taken);
                auto taken = std::make_shared<ReportEvent>(std::move(event));
                std::vector<std::string> texts = taken->logTexts;
                // With a stream, the archive waits for the stream's word: Logged archives it.
                std::optional<ReportItem> item;
                if (m_writer.Archiving() && !c->stream)
                    item = MakeItem(c, *taken, true, http ? c->rules->replyStatus : 0);
                m_writer.Submit(
                    std::move(texts),
                    [this, c, taken](bool logged, const std::string& why) {
                        if (logged && c->stream && !taken->logTexts.empty())
                            Publish(c, taken);
                        else
                            Logged(c, *taken, logged, why);
                    },
                    std::move(item));
                break;
            }
        }
    }
}

// With a shared secret set, what the records, the history and --json show of a report
// carries neither the secret nor what was offered for it, wherever it stood. The secret
// the connection was accepted under is masked, and the one set since, if another.
void ReportServer::Impl::MaskSecrets(const ConnectionPtr& c, ReportEvent& event) const {
    for (const std::string& secret : SecretsToMask(c)) {
        event.raw = MaskReportSecrets(std::move(event.raw), secret);
        event.target = MaskReportSecrets(std::move(event.target), secret);
        event.authorization.clear();
    }
}

std::vector<std::string> ReportServer::Impl::SecretsToMask(const ConnectionPtr& c) const {
    std::vector<std::string> secrets;
    if (!c->rules->secret.empty())
        secrets.push_back(c->rules->secret);
    const std::shared_ptr<const ServerSettings> now = Rules();
    if (!now->secret.empty() && now->secret != c->rules->secret)
        secrets.push_back(now->secret);
    return secrets;
}

// With a shared secret set: refuses (401, nothing logged) a report that does not carry it,
// and every report that is not HTTP, which cannot. The records never show the secret or
// what was offered for it.
bool ReportServer::Impl::RefusedForSecret(const ConnectionPtr& c, ReportEvent& event) {
    const std::string& secret = c->rules->secret;
    if (event.kind == ReportEvent::Kind::RawReport) {
        MaskSecrets(c, event);
        m_reporter.AppendRecord(
            Entry(c->address, event.raw,
                  m_reporter.Tr(QT_TRANSLATE_NOOP("Core",
                                                  "refused: a report that is not HTTP cannot "
                                                  "carry the shared secret; nothing logged"))));
        ReportDecided(c, event, false, 0);
        return true;
    }
    const SecretCheck check = CheckSecret(secret, event.target, event.authorization);
    MaskSecrets(c, event);
    if (check == SecretCheck::Carried)
        return false;
    Send(c, Answer(401), ConnectionEvent::Refuse);
    const char* why = check == SecretCheck::Missing
                          ? QT_TRANSLATE_NOOP("Core",
                                              "refused with 401 Unauthorized: the report "
                                              "carries no shared secret; nothing logged")
                          : QT_TRANSLATE_NOOP("Core",
                                              "refused with 401 Unauthorized: the report "
                                              "carries a wrong shared secret; nothing logged");
    m_reporter.AppendRecord(Entry(c->address, event.raw, m_reporter.Tr(why)));
    ReportDecided(c, event, false, 401);
    return true;
}

bool ReportServer::Impl::RefusedOverLimit(const ConnectionPtr& c, const ReportEvent& event) {
    const std::uint64_t limit = c->rules->maxReports;
    if (limit == 0)
        return false;
    if (*c->reportsIn < limit) {
        ++*c->reportsIn;
        c->counted = true;
        return false;
    }
    const std::string count = std::to_string(limit);
    if (event.kind == ReportEvent::Kind::RawReport) {
        m_reporter.AppendRecord(Entry(
            c->address, event.raw,
            m_reporter.Tr(QT_TRANSLATE_NOOP("Core", "not logged: the limit of %1 reports was reached"),
                          {count})));
        ReportDecided(c, event, false, 0);
        return true;
    }
    Send(c, Answer(503), ConnectionEvent::Refuse);
    m_reporter.AppendRecord(
        Entry(c->address, event.raw,
              m_reporter.Tr(QT_TRANSLATE_NOOP(
                                "Core", "not logged: the limit of %1 reports was reached; answered 503"),
                            {count})));
    ReportDecided(c, event, false, 503);
    return true;
}

void ReportServer::Impl::ReportDecided(const ConnectionPtr& c, const ReportEvent& event,
                                       bool logged, int answered, bool archive) {
    archive = archive && m_writer.Archiving();
    if (!m_reporter.reportItem && !archive)
        return;
    ReportItem item = MakeItem(c, event, logged, answered);
    if (archive)
        m_writer.Submit({}, {}, item);
    m_reporter.Report(item);
}

ReportItem ReportServer::Impl::MakeItem(const ConnectionPtr& c, const ReportEvent& event,
                                        bool logged, int answered) const {
    ReportItem item;
    item.received = c->firstByte == WallClock::time_point{} ? WallClock::now() : c->firstByte;
    item.senderAddress = c->address;
    item.senderPort = c->peerPort;
    item.http = event.kind != ReportEvent::Kind::RawReport;
    item.method = event.method;
    item.target = event.target;
    item.raw = event.raw;
    // The log keeps the report as delivered: one object as it came, several as the array
    // of them. What is shown or shared does not show the secret, wherever the sender put it.
    if (event.logTexts.size() == 1) {
        item.loggedText = event.logTexts.front();
    } else if (!event.logTexts.empty()) {
        item.loggedText = "[";
        for (const std::string& text : event.logTexts) {
            if (item.loggedText.size() > 1)
                item.loggedText += ',';
            item.loggedText += text;
        }
        item.loggedText += ']';
    }
    item.json = item.loggedText;
    for (const std::string& secret : SecretsToMask(c))
        item.json = MaskSecret(std::move(item.json), secret);
    item.logged = logged && !event.logTexts.empty();
    item.answeredStatus = answered;
    return item;
}

void ReportServer::Impl::Publish(const ConnectionPtr& c, const std::shared_ptr<ReportEvent>& event) {
    // Like a --json line, the stream carries the report as it went to the log.
    ReportItem item = MakeItem(c, *event, true, c->rules->replyStatus);
    item.json = item.loggedText;
    // The stream calls back on a thread of its own: the connection is handed to the loop
    // there and let go of by the loop alone.
    c->stream->Publish(ReportStreamData(item),
                       [this, c = ConnectionPtr(c), event](const StreamFailure& failure) mutable {
                           asio::post(m_io, [this, c = std::move(c), event, failure] {
                               Logged(c, *event, true, {},
                                      failure.format != nullptr ? &failure : nullptr);
                           });
                       });
}

// On the loop, once the report's line is in the log (or cannot be).
void ReportServer::Impl::Logged(const ConnectionPtr& c, const ReportEvent& event, bool logged,
                                const std::string& why, const StreamFailure* notPublished) {
    // Logged and not published: 503, so that the sender sends it again (and the log and the
    // stream may hold it twice: delivery is at least once).
    const bool taken = logged && notPublished == nullptr;
    const std::string unpublished =
        notPublished != nullptr
            ? m_reporter.Tr(QT_TRANSLATE_NOOP("Core", "not published: %1"),
                            {m_reporter.Tr(notPublished->format, notPublished->args)})
            : std::string();
    if (event.kind == ReportEvent::Kind::HttpReport) {
        // The sender hears 200 only now that its report is in the log (and the stream).
        const bool answer = !c->state.Closed();
        if (answer) {
            // The connection stays open for the sender's next request when both sides
            // want it, the report was taken (a sender told 503 starts afresh) and it has
            // carried fewer than the most requests a connection may.
            const bool keep = taken && c->rules->keepAlive && event.keepAlive &&
                              !c->state.Stopping() && !(c->tls && c->tls->PeerClosed()) &&
                              c->requests < m_limits.requestsPerConnection;
            const AnswerConnection connection =
                !keep ? AnswerConnection::Close
                      : (event.http10 ? AnswerConnection::KeepAlive : AnswerConnection::Kept);
            std::string text = taken ? TakenAnswer(c, connection) : Answer(503);
            if (c->state.Stopping()) {
                // The server stopped meanwhile: the answer goes as far as it can at once.
                Send(c, std::move(text));
                Close(c);
            } else {
                Send(c, std::move(text), keep ? ConnectionEvent::Keep : ConnectionEvent::Answer);
            }
        }
        std::string note;
        if (!logged)
            note = m_reporter.Tr(QT_TRANSLATE_NOOP("Core", "not logged: %1; answered 503"),
                                 {NotWritable(why)});
        else if (!taken)
            note = m_reporter.Tr(QT_TRANSLATE_NOOP("Core", "%1; answered 503"), {unpublished});
        m_reporter.AppendRecord(Entry(c->address, event.raw, note));
        // With a stream, the log writer did not archive it: the archive gets it now, as it
        // was answered.
        ReportDecided(c, event, logged, answer ? (taken ? c->rules->replyStatus : 503) : 0,
                      c->stream != nullptr);
    } else {
        std::string note;
        if (!event.reason.empty())
            note = m_reporter.Tr(QT_TRANSLATE_NOOP("Core", "report incomplete: %1; nothing logged"),
                                 {ReasonText(event)});
        else if (event.cut)
            note = m_reporter.Tr(QT_TRANSLATE_NOOP("Core", "report cut at %1 bytes"),
                                 {std::to_string(kReportBufferSize)});
        if (!logged || !taken) {
            if (!note.empty())
                note += "; ";
            note += logged ? unpublished
                           : m_reporter.Tr(QT_TRANSLATE_NOOP("Core", "not logged: %1"),
                                           {NotWritable(why)});
        }
        m_reporter.AppendRecord(Entry(c->address, event.raw, note));
        ReportDecided(c, event, logged, 0, c->stream != nullptr);
    }
    if (taken)
        ReportDone();
    else if (c->counted)
        --*c->reportsIn;  // not taken after all: another may have its place
    c->counted = false;
}

void ReportServer::Impl::Send(const ConnectionPtr& c, std::string text,
                              std::optional<ConnectionEvent> answer) {
    if (c->tls) {
        if (!c->tls->Write(text)) {
            Close(c);
            return;
        }
        if (answer && *answer != ConnectionEvent::Keep)
            c->tls->Close();
        text = c->tls->TakeOutput();
    }
    // What is on its way already is written before the answer, which the state now awaits.
    const bool behind = c->state.Blocked();
    if (answer)
        Move(c, *answer);
    SendRaw(c, std::move(text), behind, answer == ConnectionEvent::Answer && !c->tls);
}

void ReportServer::Impl::SendRaw(const ConnectionPtr& c, std::string text, bool behind,
                                 bool last) {
    c->lastActivity = ReportReader::Clock::now();
    if (behind) {
        c->queued += text;  // never touch the buffer being written
        return;
    }
    c->out += text;
    Flush(c, last);
}

void ReportServer::Impl::Flush(const ConnectionPtr& c, bool last) {
    // An answer the connection closes behind is held (MSG_MORE) until the close or the
    // shutdown that follows it at once, and leaves in one segment with the FIN: a packet
    // less for both ends.
    const int more = last ? MSG_MORE : 0;
    ssize_t n = 0;
    do {
        n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT | more);
    } while (n < 0 && errno == EINTR);
    const bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    c->out.erase(0, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (c->out.empty()) {
        Move(c, ConnectionEvent::Flushed);
        return;
    }
    if (failed) {
        Close(c);
        return;
    }
    // No room in the sender's window: finish the answer when there is, within a bound.
    Move(c, ConnectionEvent::Blocked);
    if (!Waitable(c))
        return;
    ArmDeadline(c, ReportReader::Clock::now() + kAnswerTimeLimit);
    asio::async_write(c->socket, asio::buffer(c->out),
                      [this, c](const error_code& written, std::size_t) {
                          if (c->state.Closed())
                              return;
                          if (written) {
                              Close(c);
                              return;
                          }
                          c->out.clear();
                          c->out.swap(c->queued);
                          if (!c->out.empty())
                              Flush(c);
                          else
                              Move(c, ConnectionEvent::Flushed);
                      });
}

void ReportServer::Impl::ReadNext(const ConnectionPtr& c) {
    // Posted, so that requests pipelined behind one another are not taken in one deep call
    // and other connections get their turn between them.
    asio::post(m_io, [this, c] {
        if (c->state.State() != ConnectionState::Reading)
            return;  // closed or stopped meanwhile
        const auto now = ReportReader::Clock::now();
        c->lastActivity = now;
        c->firstByte = c->reader.UnreadBytes() > 0 ? WallClock::now() : WallClock::time_point{};
        Handle(c, c->reader.NextRequest(now));
        if (c->state.Closed() || c->reader.Done())
            return;  // decided from what had come: read on after its answer
        ArmDeadline(c, ReadDeadline(c));
        Read(c);
    });
}

// After an answer: what the sender still sends is read and dropped until it closes, for a
// bounded time, so that it sees the answer and a close rather than a reset.
void ReportServer::Impl::StartDrain(const ConnectionPtr& c) {
    if (NothingMoreSent(c)) {
        // A sender that said its request was its last and has sent nothing since has nothing
        // to be reset over: close now, rather than wait for it to close first.
        Close(c);
        return;
    }
    ::shutdown(c->fd, SHUT_WR);
    ArmDeadline(c, ReportReader::Clock::now() + kDrainTimeLimit);
    Read(c);
}

bool ReportServer::Impl::NothingMoreSent(const ConnectionPtr& c) const {
    if (c->tls || c->state.State() != ConnectionState::Draining || c->reader.UnreadBytes() > 0)
        return false;
    char next = 0;
    ssize_t n = 0;
    do {
        n = ::recv(c->fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

void ReportServer::Impl::FinishDrain(const ConnectionPtr& c) {
    const std::size_t unread = c->reader.UnreadBytes() + c->drained;
    if (unread > 0 && !c->state.Refused() && c->rules->keepAlive) {
        m_reporter.AppendRecord(m_reporter.Tr(
            QT_TRANSLATE_NOOP("Core",
                              "%1: %2 bytes sent after the request that closed the connection "
                              "were not read: not answered, not logged."),
            {c->address, std::to_string(unread)}));
    } else if (unread > 0 && !c->state.Refused()) {
        m_reporter.AppendRecord(m_reporter.Tr(
            QT_TRANSLATE_NOOP("Core",
                              "%1: %2 bytes sent after the first request were not read "
                              "(one report per connection): not answered, not logged."),
            {c->address, std::to_string(unread)}));
    }
    Close(c);
}

// ---------------------------------------------------------------------------

ReportServer::ReportServer(Reporter reporter, EventLog& log, ReportLimits limits)
    : m_impl(std::make_unique<Impl>(std::move(reporter), log, limits)) {}

ReportServer::~ReportServer() = default;

void ReportServer::Start(std::uint16_t port, ServerSettings settings) {
    m_impl->Start(port, std::move(settings));
}
void ReportServer::Restart(std::uint16_t port, ServerSettings settings) {
    m_impl->Restart(port, std::move(settings));
}
void ReportServer::ApplySettings(ServerSettings settings) {
    m_impl->ApplySettings(std::move(settings));
}
void ReportServer::Stop() {
    m_impl->Stop();
}
void ReportServer::Shutdown() {
    m_impl->Shutdown();
}
void ReportServer::SetReportHandler(std::function<void()> handler) {
    m_impl->m_reportHandler = std::move(handler);
}
void ReportServer::SetArchive(Archive archive) {
    m_impl->SetArchive(std::move(archive));
}
ServerCounts ReportServer::Counts() const {
    return m_impl->Counts();
}

std::vector<CClientItem> ReportServer::Clients() const {
    return m_impl->Clients();
}
std::size_t ReportServer::ThreadCount() const {
    return m_impl->ThreadCount();
}

}  // namespace morvane
