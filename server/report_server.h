// The report server: a listener thread that accepts connections on a local port, the
// client list, and one connection thread per accepted connection that reads one report,
// shows it, and appends its JSON object to the event log.
#pragma once

#include <cstdint>
#include <string>

#include "core/reporter.h"

namespace morvane {

// 1025 to 65535, taking the signed field value as unsigned 32-bit as the original did.
bool IsValidListenPort(long long value);

class ReportServer {
public:
    // `logPath` is the event log (log.txt in the working directory by default).
    explicit ReportServer(Reporter reporter, std::string logPath = "log.txt");
    ~ReportServer();  // stops and joins every thread

    ReportServer(const ReportServer&) = delete;
    ReportServer& operator=(const ReportServer&) = delete;

    // Start the Server after the port check passed: starts a listener thread which
    // reports its own success ("Server started. ...", button swap) or failure.
    // Never blocks on the network.
    void Start(std::uint16_t port);

    // Stop the Server: wakes and ends the listener and every connection thread, swaps
    // the buttons and appends "Port monitoring stopped.". Never waits for a thread
    // that could be blocked; threads are reaped later or by the destructor.
    void Stop();

    // Stop and join every thread (the window calls this before it goes away).
    void Shutdown();
};

}  // namespace morvane
