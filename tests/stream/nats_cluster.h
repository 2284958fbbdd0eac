// Real NATS servers for the stream tests and the stream benchmark: nats-server processes on
// loopback ports the system gave, with JetStream storing in a temporary directory, alone or
// as a cluster; and a small client that makes a stream and reads back what it holds. Needs
// no test library (the benchmark builds it in); NATS_SERVER_PATH names the program.
#pragma once

#include <nats/nats.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvane::test {

// One nats-server process, started by Start and ended by Kill or Stop (and at the latest
// when it goes).
class NatsNode {
  public:
    // `routes`: the cluster ports of every node of the cluster (this one's included); none
    // for a server alone. `extra`: more of the configuration (authorization, tls).
    NatsNode(const std::string& dir, std::string name, std::uint16_t port,
             std::uint16_t clusterPort = 0, std::vector<std::uint16_t> routes = {},
             std::string extra = {});
    ~NatsNode();
    NatsNode(const NatsNode&) = delete;
    NatsNode& operator=(const NatsNode&) = delete;

    // Starts the process and waits (bounded) until its client port takes connections.
    bool Start();
    // SIGKILL, as a crash would.
    void Kill();
    // SIGTERM, and SIGKILL when it has not ended within a few seconds.
    void Stop();
    bool Running() const { return m_pid > 0; }

    const std::string& Name() const { return m_name; }
    std::uint16_t Port() const { return m_port; }
    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(m_port); }
    // What the process printed, for a failed test's message.
    std::string Log() const;

  private:
    void Wait(int signal, int graceMs);

    std::string m_dir;
    std::string m_name;
    std::uint16_t m_port;
    std::uint16_t m_clusterPort;
    std::vector<std::uint16_t> m_routes;
    std::string m_extra;
    pid_t m_pid = -1;
};

// Three nodes of one cluster (c1) on loopback, started together.
class NatsCluster {
  public:
    explicit NatsCluster(const std::string& dir);
    bool Start();
    NatsNode& Node(std::size_t i) { return *m_nodes[i]; }
    NatsNode* Named(const std::string& name);
    // Every node's URL, comma-separated.
    std::string Urls() const;
    std::string Logs() const;

  private:
    std::vector<std::unique_ptr<NatsNode>> m_nodes;
};

// The tests' own view of JetStream.
class StreamClient {
  public:
    // `caFile`: TLS, trusting these certificates.
    explicit StreamClient(const std::string& urls, const std::string& caFile = {});
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    bool Connected() const { return m_js != nullptr; }
    // Makes stream `name` for `subject` with `replicas` (retried, bounded, while the
    // cluster elects its leaders); true once it exists.
    bool AddStream(const std::string& name, const std::string& subject, int replicas);
    // The name of the server leading the stream; empty when unknown.
    std::string Leader(const std::string& name);
    struct Message {
        std::string data;
        std::string msgId;
    };
    // How many messages the stream holds; none when it cannot be asked.
    std::optional<std::uint64_t> Count(const std::string& name);
    // Every message the stream holds, in order; none when it cannot be read.
    std::optional<std::vector<Message>> Messages(const std::string& name);

  private:
    natsConnection* m_connection = nullptr;
    jsCtx* m_js = nullptr;
};

}  // namespace morvane::test
