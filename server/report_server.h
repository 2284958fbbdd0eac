// The report server: one event loop (Boost.Asio) accepts connections on a local port and
// reads the reports on each (one after another while an HTTP sender keeps its connection
// open); one log writer appends the reports to the event log in batches, and only then is
// an HTTP sender answered. Two threads in all, however many
// connections are open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/reporter.h"
#include "server/event_log.h"
#include "server/report_reader.h"
#include "server/sender_rules.h"
#include "server/tls_server.h"

namespace morvane {

// One open connection, as the client list holds it.
struct CClientItem {
    std::string m_address;  // the peer's dotted IPv4 address, without the port
    int m_socket = -1;

    friend bool operator==(const CClientItem&, const CClientItem&) = default;
};

// What a status line shows; read at any time from any thread.
struct ServerCounts {
    std::size_t openConnections = 0;
    std::uint64_t reportsTaken = 0;  // since the server was made: logged or shown as decided
};

class ReportServer {
  public:
    // The server appends to `log`, which must outlive it. The reporter is called with no
    // lock of the server's held, so a callback may call Start, Stop or ApplySettings (not
    // Shutdown, which waits for the threads the callbacks may come on).
    ReportServer(Reporter reporter, EventLog& log, ReportLimits limits = {});
    ~ReportServer();  // Shutdown()

    ReportServer(const ReportServer&) = delete;
    ReportServer& operator=(const ReportServer&) = delete;

    // Start the Server after the port check passed (0: any free port). Reports Starting at
    // once, then Listening (with the port, and "Server started. ..." in the records) or
    // Failed with the reason. Never blocks on the network; while the server is starting or
    // listening, a Start changes nothing. Raises the process's soft limit on open
    // descriptors to its hard limit, since every waiting connection holds one. A
    // connection that sends nothing is closed after the limits' idle bound; when
    // descriptors run short, the connections idle longest are closed to serve new senders.
    // `settings` say where to listen and whom to take reports from.
    void Start(std::uint16_t port, ServerSettings settings = {});

    // New rules for the senders, from any thread, whether the server runs or not: the
    // allowed senders, the cap per sender, the shared secret and the answer (replyStatus,
    // replyBody) apply to every connection accepted after the call; connections already
    // open finish under the rules they were accepted with. From the call on, the new
    // secret is masked in every entry and item, those of older connections included.
    // Where the server listens (bind) and its HTTPS certificate and key belong to the
    // listening socket: ApplySettings keeps those of the running listener, and they change
    // only with a new one (Stop, then Start). A later Start takes the settings given to it.
    void ApplySettings(ServerSettings settings);

    // Listen anew while the server listens (or is starting): closes the listening socket
    // and opens one on `port` with `settings` (where to listen, the HTTPS certificate and
    // key, and the rules for the connections it accepts). The connections already open are
    // not closed: they go on to their end under the rules they were accepted with, so a
    // report being received is still read, logged and answered. Reports what a Stop and a
    // Start would: Stopped (with "Port monitoring stopped."), Starting, then Listening or
    // Failed with the reason; after a failure the server is stopped as a failed Start
    // leaves it, and the open connections still finish. While the server is stopped it is
    // a Start. Never blocks on the network.
    void Restart(std::uint16_t port, ServerSettings settings = {});

    // Stop the Server: closes the listening socket and every connection, appends "Port
    // monitoring stopped." and reports Stopped. Never waits.
    void Stop();

    // Stops and ends the threads; reports already taken are logged first. Shows nothing;
    // the server cannot be started again afterwards.
    void Shutdown();

    // Called after each report has been logged (or had nothing to log) and shown; not for
    // a peer that left, a refused or an unlogged report. Set it before the first Start.
    void SetReportHandler(std::function<void()> handler);

    // Where every decided report is kept besides (listen --har), one entry of text per
    // report. Both are called on the log writer's thread, never on the event loop, so that
    // neither a slow disk nor a large entry holds up a connection. `entry` makes a report's
    // entry from its item, as logged while its lines are being synced; when the sync fails,
    // again, as not logged, answered 503. `write` gets the entries of one batch in
    // order: a logged report's in the batch that logged it, after its lines are synced and
    // before it is answered; a refused or unlogged one's shortly after it is decided. Set it
    // before the first Start.
    struct Archive {
        std::function<std::string(const ReportItem& item)> entry;
        std::function<void(const std::vector<std::string>& entries)> write;
    };
    void SetArchive(Archive archive);

    ServerCounts Counts() const;

    // For tests: the open connections in order of acceptance, and the threads the server
    // runs (none before the first Start).
    std::vector<CClientItem> Clients() const;
    std::size_t ThreadCount() const;

  private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace morvane
