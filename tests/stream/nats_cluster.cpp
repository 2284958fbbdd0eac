/*
 * Runs NATS server processes for tests and talks to them through the NATS C client's JetStream
 * API. NatsNode writes a config file, forks and execs the server binary with its output going to a
 * per-node log, and counts it as ready once its client port accepts a connection; Stop and Kill
 * signal the process and reap it. NatsCluster picks free ports for three nodes, gives each node a
 * route to every cluster port, and starts the nodes in order. StreamClient connects to a
 * comma-separated URL list, optionally over TLS, then creates streams and reads a stream's leader,
 * its message count, and each stored message with its Nats-Msg-Id header. If the connection or the
 * JetStream context could not be made, every StreamClient query returns false, an empty string or
 * nullopt.
 */
#include "tests/stream/nats_cluster.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/unique_fd.h"
#include "tests/support/loopback.h"
#include "tests/support/waiting.h"

namespace morvane::test {

NatsNode::NatsNode(const std::string& dir, std::string name, std::uint16_t port,
                   std::uint16_t clusterPort, std::vector<std::uint16_t> routes, std::string extra)
    : m_dir(dir), m_name(std::move(name)), m_port(port), m_clusterPort(clusterPort),
      m_routes(std::move(routes)), m_extra(std::move(extra)) {}

NatsNode::~NatsNode() {
    // Makes sure no server outlives its node; Wait returns at once when m_pid is not positive, so
    // after Stop this does nothing.
    Kill();
}

bool NatsNode::Start() {
    const std::string conf = m_dir + "/" + m_name + ".conf";
    {
        std::ofstream out(conf);
        out << "server_name: " << m_name << "\n"
            << "listen: 127.0.0.1:" << m_port << "\n"
            << "jetstream { store_dir: \"" << m_dir << "/" << m_name
            << "\", max_memory_store: 64MB, max_file_store: 256MB }\n";
        // A zero cluster port gives a standalone server with no cluster block.
        if (m_clusterPort != 0) {
            out << "cluster { name: c1, listen: 127.0.0.1:" << m_clusterPort << ", routes: [";
            for (std::size_t i = 0; i < m_routes.size(); ++i)
                out << (i > 0 ? ", " : "") << "nats-route://127.0.0.1:" << m_routes[i];
            out << "] }\n";
        }
        out << m_extra << "\n";
        if (!out)
            return false;
    }
    const std::string logPath = m_dir + "/" + m_name + ".log";
    // Opened in append mode, so a node that is started again keeps its earlier output in the same
    // log.
    UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log)
        return false;
    // argv points into these strings, so args must outlive the execv call; both are built before
    // fork so the child only duplicates descriptors and execs.
    std::vector<std::string> args = {NATS_SERVER_PATH, "-c", conf};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Exit code 127 marks a failed dup2 or execv; the parent sees it only as an ended process.
        if (::dup2(log.Get(), STDOUT_FILENO) < 0 || ::dup2(log.Get(), STDERR_FILENO) < 0)
            ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    m_pid = pid;
    // Ready once its client port takes a connection; a process that ended never will.
    return Eventually(
        [this] {
            int status = 0;
            // Reaping a child that already ended sets m_pid to -1, which ends the polling early;
            // the trailing m_pid > 0 then reports the start as failed.
            if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_pid = -1;
            return m_pid < 0 || static_cast<bool>(Connect(m_port, 1));
        },
        kWait) && m_pid > 0;
}

void NatsNode::Wait(int signal, int graceMs) {
    // Sends the signal, polls for the exit during graceMs, then falls back to SIGKILL and a
    // blocking waitpid so the child is reaped either way.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, signal);
    int status = 0;
    const bool ended = Eventually(
        [this, &status] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; },
        std::chrono::milliseconds(graceMs));
    if (!ended) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
}

void NatsNode::Kill() {
    Wait(SIGKILL, 5000);
}

void NatsNode::Stop() {
    // SIGTERM lets the server shut down on its own; if it takes longer than 5000 ms it is killed.
    Wait(SIGTERM, 5000);
}

std::string NatsNode::Log() const {
    std::ifstream in(m_dir + "/" + m_name + ".log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return m_name + ":\n" + text.str();
}

NatsCluster::NatsCluster(const std::string& dir) {
    std::vector<std::uint16_t> routes;
    std::vector<std::uint16_t> ports;
    // All six ports are picked before any node exists, so every node gets the full routes list,
    // its own cluster port included: n2 gets client port ports[1], cluster port routes[1] and
    // routes to all three.
    for (int i = 0; i < 3; ++i) {
        ports.push_back(FreePort());
        routes.push_back(FreePort());
    }
    for (int i = 0; i < 3; ++i)
        m_nodes.push_back(std::make_unique<NatsNode>(dir, "n" + std::to_string(i + 1), ports[i],
                                                     routes[i], routes));
}

bool NatsCluster::Start() {
    // Stops at the first node that fails; nodes already started keep running until they are
    // stopped or destroyed.
    for (auto& node : m_nodes) {
        if (!node->Start())
            return false;
    }
    return true;
}

NatsNode* NatsCluster::Named(const std::string& name) {
    for (auto& node : m_nodes) {
        if (node->Name() == name)
            return node.get();
    }
    return nullptr;
}

std::string NatsCluster::Urls() const {
    std::string urls;
    // Comma-joined, the form the StreamClient constructor splits.
    for (const auto& node : m_nodes)
        urls += (urls.empty() ? "" : ",") + node->Url();
    return urls;
}

std::string NatsCluster::Logs() const {
    std::string logs;
    for (const auto& node : m_nodes)
        logs += node->Log() + "\n";
    return logs;
}

// ---------------------------------------------------------------------------

StreamClient::StreamClient(const std::string& urls, const std::string& caFile) {
    natsOptions* options = nullptr;
    if (natsOptions_Create(&options) != NATS_OK)
        return;
    std::vector<std::string> list;
    // Splits on commas, keeping empty pieces: "a,b" gives "a" and "b", "a," gives "a" and "", and
    // an empty string gives one empty entry.
    for (std::size_t start = 0; start <= urls.size();) {
        const std::size_t comma = urls.find(',', start);
        list.push_back(urls.substr(start, comma == std::string::npos ? std::string::npos
                                                                     : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // These pointers refer into list, which must stay alive until SetServers has run.
    std::vector<const char*> servers;
    for (const std::string& url : list)
        servers.push_back(url.c_str());
    natsStatus s = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    // Each step runs only if all earlier ones succeeded; the options are destroyed on every path,
    // and m_connection stays null when any step failed.
    if (s == NATS_OK)
        s = natsOptions_SetMaxReconnect(options, 100);
    if (s == NATS_OK)
        s = natsOptions_SetReconnectWait(options, 100);
    if (s == NATS_OK && !caFile.empty())
        s = natsOptions_SetSecure(options, true);
    if (s == NATS_OK && !caFile.empty())
        s = natsOptions_LoadCATrustedCertificates(options, caFile.c_str());
    if (s == NATS_OK)
        s = natsConnection_Connect(&m_connection, options);
    natsOptions_Destroy(options);
    if (s != NATS_OK)
        return;
    jsOptions js;
    jsOptions_Init(&js);
    // Bounds each JetStream request made through this context.
    js.Wait = 3000;
    if (natsConnection_JetStream(&m_js, m_connection, &js) != NATS_OK)
        m_js = nullptr;
}

StreamClient::~StreamClient() {
    if (m_js != nullptr)
        jsCtx_Destroy(m_js);
    if (m_connection != nullptr) {
        natsConnection_Close(m_connection);
        natsConnection_Destroy(m_connection);
    }
}

bool StreamClient::AddStream(const std::string& name, const std::string& subject, int replicas) {
    if (m_js == nullptr)
        return false;
    const char* subjects[] = {subject.c_str()};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = name.c_str();
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Replicas = replicas;
    config.Storage = js_FileStorage;
    // Until the cluster has a leader for its metadata, the stream cannot be made yet.
    return Eventually(
        [&] {
            jsStreamInfo* info = nullptr;
            jsErrCode error{};
            // A stream that already exists counts as success, so adding the same stream twice is
            // harmless; other errors are retried every 50 ms for up to 20 s.
            const natsStatus s = js_AddStream(&info, m_js, &config, nullptr, &error);
            if (info != nullptr)
                jsStreamInfo_Destroy(info);
            if (s == NATS_OK || error == JSStreamNameExistErr)
                return true;
            std::this_thread::sleep_for(50ms);
            return false;
        },
        20s);
}

std::string StreamClient::Leader(const std::string& name) {
    if (m_js == nullptr)
        return {};
    jsStreamInfo* info = nullptr;
    jsErrCode error{};
    std::string leader;
    // The leader stays empty when the query fails or the reply has no cluster leader, as with a
    // standalone server.
    if (js_GetStreamInfo(&info, m_js, name.c_str(), nullptr, &error) == NATS_OK &&
        info->Cluster != nullptr && info->Cluster->Leader != nullptr)
        leader = info->Cluster->Leader;
    if (info != nullptr)
        jsStreamInfo_Destroy(info);
    return leader;
}

std::optional<std::uint64_t> StreamClient::Count(const std::string& name) {
    if (m_js == nullptr)
        return std::nullopt;
    jsStreamInfo* info = nullptr;
    jsErrCode error{};
    if (js_GetStreamInfo(&info, m_js, name.c_str(), nullptr, &error) != NATS_OK)
        return std::nullopt;
    const std::uint64_t messages = info->State.Msgs;
    jsStreamInfo_Destroy(info);
    return messages;
}

std::optional<std::vector<StreamClient::Message>> StreamClient::Messages(const std::string& name) {
    if (m_js == nullptr)
        return std::nullopt;
    jsStreamInfo* info = nullptr;
    jsErrCode error{};
    // Right after a node was lost the stream may be between leaders: ask again, bounded.
    natsStatus s = NATS_ERR;
    // Up to 50 tries, 100 ms apart, about five seconds in all.
    for (int attempt = 0; attempt < 50 && s != NATS_OK; ++attempt) {
        s = js_GetStreamInfo(&info, m_js, name.c_str(), nullptr, &error);
        if (s != NATS_OK)
            std::this_thread::sleep_for(100ms);
    }
    if (s != NATS_OK)
        return std::nullopt;
    const std::uint64_t first = info->State.FirstSeq;
    const std::uint64_t last = info->State.LastSeq;
    jsStreamInfo_Destroy(info);
    std::vector<Message> messages;
    // An empty stream reports a first sequence of 0, which ends the loop at once; sequences
    // missing between first and last come back as not found and are skipped, so first 3 and last 6
    // with 5 deleted yields three messages.
    for (std::uint64_t seq = first; seq != 0 && seq <= last; ++seq) {
        natsMsg* msg = nullptr;
        s = js_GetMsg(&msg, m_js, name.c_str(), seq, nullptr, &error);
        if (s == NATS_NOT_FOUND)
            continue;
        if (s != NATS_OK)
            return std::nullopt;
        Message message;
        // The payload is copied out before the message is destroyed.
        message.data.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        const char* id = nullptr;
        // msgId stays empty when the message has no such header.
        if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr)
            message.msgId = id;
        natsMsg_Destroy(msg);
        messages.push_back(std::move(message));
    }
    return messages;
}

}  // namespace morvane::test
