// The one way the network and template code talks back to whoever drives it: the window,
// a headless command or a test. The core says what happened (an entry for the records
// pane, the server's state, how an exchange ended, a diagnostic line); the driver decides
// what that means for its buttons, boxes and streams. Every callback may be called from
// any thread; the implementation decides how the call reaches its user (the window queues
// it to the UI thread and returns at once, a headless command prints it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/items.h"
#include "core/text.h"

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
    // Failed: what stood in the way, naming the port ("Port 8260 is already in use by
    // another program."); may be empty.
    std::string detail;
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
    ExchangeFailure failure = ExchangeFailure::None;  // Finished only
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
    // Structured items for the history and the machine-readable outputs.
    std::function<void(const ExchangeItem& item)> exchangeItem;
    std::function<void(const ReportItem& item)> reportItem;
    // The user's language for a core text (context kCoreTextContext); may be called from
    // any thread. Unset: the English text as it is.
    std::function<std::string(const char* source)> translate;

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
    void Exchange(const ExchangeItem& item) const {
        if (exchangeItem)
            exchangeItem(item);
    }
    void Report(const ReportItem& item) const {
        if (reportItem)
            reportItem(item);
    }
    // `source` must be a QT_TRANSLATE_NOOP("Core", ...) text.
    std::string Tr(const char* source) const {
        return translate ? translate(source) : std::string(source);
    }
    // Tr, then %1..%9 filled with args.
    std::string Tr(const char* source, std::initializer_list<std::string_view> args) const {
        return FormatText(Tr(source), args);
    }
    std::string Tr(const char* source, const std::vector<std::string>& args) const {
        return FormatText(Tr(source), args);
    }
};

}  // namespace morvane
