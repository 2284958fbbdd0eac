#include "server/report_stream.h"

#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "core/text.h"  // QT_TRANSLATE_NOOP

namespace morvane {

namespace {

// What the library owns, each let go of once.
struct OptionsFree {
    void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};
struct ConnectionFree {
    void operator()(natsConnection* c) const {
        natsConnection_Close(c);
        natsConnection_Destroy(c);
    }
};
struct ContextFree {
    void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};
struct MessageFree {
    void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
};
using OptionsPtr = std::unique_ptr<natsOptions, OptionsFree>;
using ConnectionPtr = std::unique_ptr<natsConnection, ConnectionFree>;
using ContextPtr = std::unique_ptr<jsCtx, ContextFree>;
using MessagePtr = std::unique_ptr<natsMsg, MessageFree>;

// Why an attempt failed when its acknowledgement did not come.
constexpr const char* kNoAck = QT_TRANSLATE_NOOP("Core", "the stream did not acknowledge it");

// Publishes the library may hold in flight before a publish call waits for room.
constexpr std::int64_t kMaxInFlight = 65536;

std::string StatusText(natsStatus s) {
    const char* text = natsStatus_GetText(s);
    return text != nullptr ? text : "status " + std::to_string(static_cast<int>(s));
}

// The library's own account of its last error on this thread, or the status's text.
std::string LastError(natsStatus s) {
    natsStatus last = NATS_OK;
    const char* text = nats_GetLastError(&last);
    if (text != nullptr && *text != '\0')
        return text;
    return StatusText(s);
}

std::string Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// This machine's name and a random run number: message ids of two receivers, or of two
// runs of one, never meet.
std::string RunPrefix() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        std::snprintf(host, sizeof host, "host");
    std::random_device random;
    const std::uint64_t run = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(run));
    return std::string(host) + "-" + text + "-";
}

}  // namespace

std::vector<std::string> SplitStreamUrls(std::string_view urls) {
    std::vector<std::string> list;
    while (!urls.empty()) {
        const std::size_t comma = urls.find(',');
        std::string url = Trimmed(urls.substr(0, comma));
        if (!url.empty())
            list.push_back(std::move(url));
        if (comma == std::string_view::npos)
            break;
        urls.remove_prefix(comma + 1);
    }
    return list;
}

bool IsPublishSubject(std::string_view subject) {
    return !subject.empty() && subject.find_first_of(" \t\r\n*>") == std::string_view::npos &&
           !subject.starts_with('.') && !subject.ends_with('.') &&
           subject.find("..") == std::string_view::npos;
}

std::string StreamUrlsProblem(std::string_view urls) {
    const std::vector<std::string> list = SplitStreamUrls(urls);
    if (list.empty())
        return "no NATS server is given";
    for (const std::string& url : list) {
        std::string_view rest = url;
        if (rest.starts_with("nats://"))
            rest.remove_prefix(7);
        else if (rest.starts_with("tls://"))
            rest.remove_prefix(6);
        else
            return "'" + url + "' does not start with nats:// or tls://";
        if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
            rest.remove_prefix(at + 1);
        std::string_view host = rest;
        std::string_view port;
        if (host.starts_with('[')) {
            const std::size_t close = host.find(']');
            if (close == std::string_view::npos)
                return "'" + url + "' has no host";
            port = host.substr(close + 1);
            host = host.substr(1, close - 1);
            if (!port.empty() && !port.starts_with(':'))
                return "'" + url + "' has no host";
            if (!port.empty())
                port.remove_prefix(1);
        } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        if (host.empty() || host.find_first_of("/?# ") != std::string_view::npos)
            return "'" + url + "' has no host";
        if (!port.empty() || rest.ends_with(':')) {
            long number = 0;
            for (const char digit : port) {
                number = digit >= '0' && digit <= '9' ? number * 10 + (digit - '0') : -1;
                if (number < 0 || number > 65535)
                    break;
            }
            if (port.empty() || number < 1 || number > 65535)
                return "'" + url + "' has no port from 1 to 65535";
        }
    }
    return {};
}

// ---------------------------------------------------------------------------

class ReportStream::Impl {
  public:
    explicit Impl(Options options) : m_options(std::move(options)), m_prefix(RunPrefix()) {
        m_thread = std::thread([this] { Run(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(m_lock);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    const Options m_options;

    std::string Publish(std::string data, Done done) {
        std::string id;
        {
            std::lock_guard lock(m_lock);
            id = m_prefix + std::to_string(++m_sequence);
            const auto now = Clock::now();
            Report& report = m_reports[id];
            report.data = std::move(data);
            report.done = std::move(done);
            report.deadline = now + m_options.ackLimit;
            report.due = now;
            m_fresh.push_back(id);
        }
        m_wake.notify_all();
        return id;
    }

    void Finish() {
        std::unique_lock lock(m_lock);
        m_finished.wait_for(lock, m_options.ackLimit + std::chrono::seconds(1),
                            [this] { return m_reports.empty(); });
    }

    std::size_t Pending() const {
        std::lock_guard lock(m_lock);
        return m_reports.size();
    }

  private:
    enum class Attempt {
        Due,       // to be published (again) once `due` comes
        InFlight,  // published; waiting for its acknowledgement until `due`
    };
    struct Report {
        std::string data;
        Done done;
        Clock::time_point deadline;  // given up then
        Clock::time_point due;
        Attempt attempt = Attempt::Due;
        StreamFailure last;  // why the last attempt failed, if one did
    };

    // The thread that connects, publishes and keeps the deadlines; the library's threads
    // bring the acknowledgements.
    void Run() {
        Connect();
        std::unique_lock lock(m_lock);
        while (!m_stopping) {
            const auto now = Clock::now();
            std::vector<std::pair<std::string, std::string>> publish;  // id, data
            std::vector<std::pair<Done, StreamFailure>> given;
            auto next = now + std::chrono::seconds(60);
            if (!m_fresh.empty() || now >= m_nextScan) {
                // New reports first, in order; a scan for deadlines when one is due.
                for (const std::string& id : m_fresh) {
                    if (const auto r = m_reports.find(id); r != m_reports.end()) {
                        r->second.attempt = Attempt::InFlight;
                        r->second.due = now + m_options.attemptLimit;
                        m_nextScan = std::min(m_nextScan, r->second.due);
                        publish.emplace_back(id, r->second.data);
                    }
                }
                m_fresh.clear();
                if (now >= m_nextScan) {
                    for (auto r = m_reports.begin(); r != m_reports.end();) {
                        Report& report = r->second;
                        if (now >= report.deadline) {
                            given.emplace_back(std::move(report.done), GiveUpReason(report));
                            r = m_reports.erase(r);
                            continue;
                        }
                        if (now >= report.due) {
                            // Failed, or no acknowledgement in time (it may be lost): again,
                            // under the same id.
                            if (report.attempt == Attempt::InFlight && report.last.format == nullptr)
                                report.last = {kNoAck, {}};
                            report.attempt = Attempt::InFlight;
                            report.due = now + m_options.attemptLimit;
                            publish.emplace_back(r->first, report.data);
                        }
                        next = std::min({next, report.deadline, report.due});
                        ++r;
                    }
                    m_nextScan = next;
                }
            }
            if (publish.empty() && given.empty()) {
                if (m_reports.empty())
                    m_finished.notify_all();
                // Woken by a new report, a failed attempt (which brings the next scan
                // nearer) or the stop; the loop looks again either way.
                if (!m_stopping && m_fresh.empty() && Clock::now() < m_nextScan)
                    m_wake.wait_until(lock, m_nextScan);
                continue;
            }
            lock.unlock();
            for (auto& [done, failure] : given)
                done(failure);
            given.clear();
            for (const auto& [id, data] : publish)
                Send(id, data);
            lock.lock();
            if (m_reports.empty())
                m_finished.notify_all();
        }
        // Stopping: what is still waiting is given up; acknowledgements that come now find
        // nothing.
        std::vector<Done> dropped;
        for (auto& [id, report] : m_reports)
            dropped.push_back(std::move(report.done));
        m_reports.clear();
        m_closing = true;
        lock.unlock();
        m_finished.notify_all();
        for (const Done& done : dropped)
            done({QT_TRANSLATE_NOOP("Core", "the server stopped before the stream acknowledged it"),
                  {}});
        // Publishes the library still holds are taken back, so that no acknowledgement
        // reaches us any more; then the connection closes.
        // (Only once a publish went through: before, the library has no list to take from.)
        if (m_js && m_sentOnce) {
            natsMsgList pending{};
            if (js_PublishAsyncGetPendingList(&pending, m_js.get()) == NATS_OK)
                natsMsgList_Destroy(&pending);
        }
        m_js.reset();
        if (m_connection) {
            // The library calls us back on a thread of its own, one call after another,
            // and the closed call comes last: once it came, no call of the connection's is
            // still running or yet to come.
            natsConnection_Close(m_connection.get());
            std::unique_lock closedLock(m_closedLock);
            m_closedWake.wait_for(closedLock, std::chrono::seconds(5), [this] { return m_closed; });
        }
        m_connection.reset();
        // An acknowledgement already being handed to us finishes before we go. The library
        // hands one over after taking it from its list, which the taking back above
        // emptied; a moment's grace covers the few instructions between the two.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int i = 0; i < 1000 && m_inHandler.load() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    StreamFailure GiveUpReason(const Report& report) const {
        if (report.last.format == nullptr || report.last.format == kNoAck)
            return {QT_TRANSLATE_NOOP("Core", "the stream did not acknowledge it within %1 s"),
                    {FormatSeconds()}};
        return report.last;
    }

    std::string FormatSeconds() const {
        const auto ms = m_options.ackLimit.count();
        std::string text = std::to_string(ms / 1000);
        if (ms % 1000 != 0) {
            std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
            while (fraction.back() == '0')
                fraction.pop_back();
            text += "." + fraction;
        }
        return text;
    }

    void Fail(const std::string& id, StreamFailure why) {
        {
            std::lock_guard lock(m_lock);
            const auto r = m_reports.find(id);
            if (r == m_reports.end())
                return;
            r->second.last = std::move(why);
            r->second.attempt = Attempt::Due;
            r->second.due = Clock::now() + m_options.retryPause;
            m_nextScan = std::min(m_nextScan, r->second.due);
        }
        m_wake.notify_all();
    }

    void Send(const std::string& id, const std::string& data) {
        if (!m_js) {
            Fail(id, m_broken);
            return;
        }
        natsMsg* made = nullptr;
        natsStatus s = natsMsg_Create(&made, m_options.settings.subject.c_str(), nullptr,
                                      data.data(), static_cast<int>(data.size()));
        MessagePtr message(made);
        if (s != NATS_OK) {
            Fail(id, {QT_TRANSLATE_NOOP("Core", "the stream cannot be reached (%1)"),
                      {LastError(s)}});
            return;
        }
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MsgId = id.c_str();
        options.MaxWait = m_options.attemptLimit.count();
        made = message.release();
        s = js_PublishMsgAsync(m_js.get(), &made, &options);
        message.reset(made);  // still ours when the library did not take it
        if (s == NATS_OK)
            m_sentOnce = true;
        else
            Fail(id, {QT_TRANSLATE_NOOP("Core", "the stream cannot be reached (%1)"),
                      {LastError(s)}});
    }

    // On a library thread: the stream's answer to one publish.
    static void OnAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
        auto* self = static_cast<Impl*>(closure);
        ++self->m_inHandler;
        MessagePtr message(msg);
        const char* id = nullptr;
        if (!self->m_closing && msg != nullptr &&
            natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr)
            self->Answered(id, ack, error);
        message.reset();
        --self->m_inHandler;
    }

    void Answered(const std::string& id, jsPubAck* ack, jsPubAckErr* error) {
        if (ack != nullptr && error == nullptr) {
            if (m_options.loseAck && m_options.loseAck(id))
                return;  // as if it never came: the attempt's time runs out
            Done done;
            {
                std::lock_guard lock(m_lock);
                const auto r = m_reports.find(id);
                if (r == m_reports.end())
                    return;  // decided already (an earlier attempt's acknowledgement)
                done = std::move(r->second.done);
                m_reports.erase(r);
            }
            done({});
            m_finished.notify_all();  // Finish may be waiting for the last one
            return;
        }
        if (error == nullptr)
            return;
        if (error->ErrCode != 0) {
            Fail(id, {QT_TRANSLATE_NOOP("Core", "the stream refused it (%1)"),
                      {error->ErrText != nullptr ? error->ErrText : StatusText(error->Err)}});
        } else if (error->Err == NATS_NO_RESPONDERS) {
            Fail(id, {QT_TRANSLATE_NOOP("Core", "no stream takes subject %1"),
                      {m_options.settings.subject}});
        } else if (error->Err == NATS_TIMEOUT) {
            Fail(id, {kNoAck, {}});
        } else {
            Fail(id, {QT_TRANSLATE_NOOP("Core", "the stream cannot be reached (%1)"),
                      {StatusText(error->Err)}});
        }
    }

    static void OnConnected(natsConnection* nc, void* closure) {
        static_cast<Impl*>(closure)->ConnectionNote(
            nc, QT_TRANSLATE_NOOP("Core", "NATS: connected to %1."));
    }
    static void OnReconnected(natsConnection* nc, void* closure) {
        static_cast<Impl*>(closure)->ConnectionNote(
            nc, QT_TRANSLATE_NOOP("Core", "NATS: connected to %1."));
    }
    static void OnClosed(natsConnection*, void* closure) {
        auto* self = static_cast<Impl*>(closure);
        std::lock_guard lock(self->m_closedLock);
        self->m_closed = true;
        self->m_closedWake.notify_all();
    }
    static void OnDisconnected(natsConnection*, void* closure) {
        auto* self = static_cast<Impl*>(closure);
        if (!self->m_closing && self->m_options.note)
            self->m_options.note({QT_TRANSLATE_NOOP("Core",
                                                    "NATS: the connection was lost; "
                                                    "connecting to the listed servers again."),
                                  {}});
    }

    void ConnectionNote(natsConnection* nc, const char* format) {
        if (m_closing || !m_options.note)
            return;
        char url[512] = {};
        if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK)
            url[0] = '\0';
        m_options.note({format, {MaskedUrl(url)}});
    }

    // A URL as the records may show it: no password or token.
    static std::string MaskedUrl(std::string url) {
        const std::size_t scheme = url.find("://");
        const std::size_t at = url.rfind('@');
        if (scheme != std::string::npos && at != std::string::npos && at > scheme)
            url.replace(scheme + 3, at - scheme - 3, "******");
        return url;
    }

    // On the stream's thread, before anything is published: the options, the connection
    // (or its first attempts, which go on in the background) and the JetStream context.
    void Connect() {
        const StreamSettings& settings = m_options.settings;
        natsOptions* made = nullptr;
        natsStatus s = natsOptions_Create(&made);
        OptionsPtr options(made);
        const std::vector<std::string> urls = SplitStreamUrls(settings.urls);
        std::vector<const char*> servers;
        bool tls = !settings.caFile.empty();
        for (const std::string& url : urls) {
            servers.push_back(url.c_str());
            tls = tls || url.starts_with("tls://");
        }
        if (s == NATS_OK)
            s = natsOptions_SetServers(options.get(), servers.data(),
                                       static_cast<int>(servers.size()));
        if (s == NATS_OK)
            s = natsOptions_SetName(options.get(), "MorvaneAPIDemo listen");
        // Never give up: a receiver that lost every server goes on trying, answering 503
        // meanwhile.
        if (s == NATS_OK)
            s = natsOptions_SetMaxReconnect(options.get(), -1);
        if (s == NATS_OK)
            s = natsOptions_SetReconnectWait(options.get(), 250);
        if (s == NATS_OK)
            s = natsOptions_SetTimeout(options.get(), 2000);
        if (s == NATS_OK)
            s = natsOptions_SetPingInterval(options.get(), 2000);
        if (s == NATS_OK)
            s = natsOptions_SetMaxPingsOut(options.get(), 2);
        if (s == NATS_OK)
            s = natsOptions_SetRetryOnFailedConnect(options.get(), true, OnConnected, this);
        if (s == NATS_OK)
            s = natsOptions_SetDisconnectedCB(options.get(), OnDisconnected, this);
        if (s == NATS_OK)
            s = natsOptions_SetClosedCB(options.get(), OnClosed, this);
        if (s == NATS_OK)
            s = natsOptions_SetReconnectedCB(options.get(), OnReconnected, this);
        if (s == NATS_OK && (!settings.user.empty() || !settings.password.empty()))
            s = natsOptions_SetUserInfo(options.get(), settings.user.c_str(),
                                        settings.password.c_str());
        if (s == NATS_OK && !settings.token.empty())
            s = natsOptions_SetToken(options.get(), settings.token.c_str());
        if (s == NATS_OK && tls)
            s = natsOptions_SetSecure(options.get(), true);
        if (s == NATS_OK && !settings.caFile.empty())
            s = natsOptions_LoadCATrustedCertificates(options.get(), settings.caFile.c_str());
        if (s == NATS_OK && !settings.credsFile.empty())
            s = natsOptions_SetUserCredentialsFromFiles(options.get(), settings.credsFile.c_str(),
                                                        nullptr);
        if (s != NATS_OK) {
            Broken(LastError(s));
            return;
        }
        natsConnection* connection = nullptr;
        s = natsConnection_Connect(&connection, options.get());
        m_connection.reset(connection);
        if (s == NATS_OK)
            ConnectionNote(connection, QT_TRANSLATE_NOOP("Core", "NATS: connected to %1."));
        else if (s != NATS_NOT_YET_CONNECTED) {
            Broken(LastError(s));
            return;
        }
        jsOptions context;
        jsOptions_Init(&context);
        context.PublishAsync.MaxPending = kMaxInFlight;
        context.PublishAsync.AckHandler = OnAck;
        context.PublishAsync.AckHandlerClosure = this;
        context.Wait = m_options.attemptLimit.count();
        jsCtx* js = nullptr;
        s = natsConnection_JetStream(&js, m_connection.get(), &context);
        if (s != NATS_OK) {
            Broken(LastError(s));
            return;
        }
        m_js.reset(js);
    }

    // Nothing can be published: every report fails at once, saying why.
    void Broken(const std::string& why) {
        m_broken = {QT_TRANSLATE_NOOP("Core", "the stream cannot be reached (%1)"), {why}};
        if (m_options.note)
            m_options.note({QT_TRANSLATE_NOOP("Core", "NATS cannot be used: %1"), {why}});
    }

    const std::string m_prefix;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    std::uint64_t m_sequence = 0;
    std::unordered_map<std::string, Report> m_reports;  // by message id
    std::deque<std::string> m_fresh;                    // published, not yet sent
    Clock::time_point m_nextScan = Clock::now();
    bool m_stopping = false;

    // The stream's thread's own (the library's threads only read m_closing).
    StreamFailure m_broken;
    ConnectionPtr m_connection;
    ContextPtr m_js;
    bool m_sentOnce = false;  // a publish went through (the library keeps a list from then)
    std::atomic<bool> m_closing{false};
    std::atomic<int> m_inHandler{0};
    // Set by the library's closed call, the last it makes.
    std::mutex m_closedLock;
    std::condition_variable m_closedWake;
    bool m_closed = false;
    std::thread m_thread;
};

ReportStream::ReportStream(Options options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

ReportStream::~ReportStream() = default;

const StreamSettings& ReportStream::Settings() const {
    return m_impl->m_options.settings;
}

std::string ReportStream::Publish(std::string data, Done done) {
    return m_impl->Publish(std::move(data), std::move(done));
}

void ReportStream::Finish() {
    m_impl->Finish();
}

std::size_t ReportStream::Pending() const {
    return m_impl->Pending();
}

}  // namespace morvane
