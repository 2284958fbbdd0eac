// The one way the network and template code talks back to whoever drives it: the window,
// a headless command or a test. The core says what happened (an entry for the records
// pane, the server's state, how an exchange ended, a diagnostic line); the driver decides
// what that means for its buttons, boxes and streams. Every callback may be called from
// any thread; the implementation decides how the call reaches its user (the window queues
// it to the UI thread and returns at once, a headless command prints it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace morvane {

// The report server's state, as it changes.
enum class ServerState {
    Stopped,    // after Stop (also when nothing had started)
    Starting,   // Start was accepted; the port is being opened
    Listening,  // accepting reports on `port`
    Failed,     // the start failed for `reason`; the server is as it was before Start
};

struct ServerStatus {
    ServerState state = ServerState::Stopped;
    std::uint16_t port = 0;  // Listening: the port the server got
    std::string reason;      // Failed: one sentence for the user ("Failed to bind the port.")
};

enum class ExchangeState {
    Started,   // the fields were taken; nothing is decided yet
    Finished,  // the exchange is over: see `outcome`
};

enum class ExchangeOutcome {
    Answered,  // the request went out and a whole reply came back
    Failed,    // the request went out (or the connection was made) but the exchange failed
    Refused,   // nothing was sent: bad input, no connection, no TLS layer
    Aborted,   // ended from outside (the window closing); nothing more is reported
};

struct ExchangeStatus {
    ExchangeState state = ExchangeState::Started;
    ExchangeOutcome outcome = ExchangeOutcome::Answered;  // Finished only
    // Finished: one sentence for the user shown apart from the records ("Please enter the
    // contents to send."), or empty when the records say all there is to say.
    std::string message;
};

// Where a diagnostic line belongs: the ordinary output (the TLS cipher and certificate
// print) or the error output (OpenSSL's error queue, verification failures).
enum class DiagnosticStream { Output, Error };

struct Reporter {
    // One entry for the records pane; UTF-8 text, the time is added by the pane.
    std::function<void(std::string text)> appendRecord;
    std::function<void(const ServerStatus& status)> serverStatus;
    std::function<void(const ExchangeStatus& status)> exchangeStatus;
    // Text for a console, as it is (line ends included).
    std::function<void(std::string text, DiagnosticStream stream)> diagnostic;

    void AppendRecord(std::string text) const {
        if (appendRecord)
            appendRecord(std::move(text));
    }
    void Server(const ServerStatus& status) const {
        if (serverStatus)
            serverStatus(status);
    }
    void Exchange(const ExchangeStatus& status) const {
        if (exchangeStatus)
            exchangeStatus(status);
    }
    void Diagnostic(std::string text, DiagnosticStream stream) const {
        if (diagnostic)
            diagnostic(std::move(text), stream);
    }
};

}  // namespace morvane
