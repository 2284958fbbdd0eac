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

// What went wrong in an exchange, for whoever wants to act on it (the window's words come
// from the records; this is for its icons, filters and the history).
enum class ExchangeFailure {
    None,                 // answered
    BadInput,             // nothing sent: a field was wrong or empty
    NameNotFound,         // the destination's name does not resolve
    ConnectionRefused,    // nothing listens on that port
    ConnectTimeout,       // no connection within the limit (unreachable, filtered)
    TlsUntrusted,         // the certificate's issuer is not trusted (self-signed included)
    TlsExpired,           // the certificate has expired or is not yet valid
    TlsWrongName,         // the certificate was issued for another name
    TlsPinMismatch,       // a pinned certificate changed
    TlsHandshakeTimeout,  // the TLS handshake did not finish in time
    TlsOther,             // any other TLS failure
    SendFailed,           // the request could not be written
    NoAnswer,             // nothing came back within the reply limit
    ClosedWithoutAnswer,  // the PBX closed the connection without answering
    ReplyIncomplete,      // part of a reply came, then it stopped or closed
    Other,                // anything else (no socket, no TLS layer)
    Aborted,              // ended from outside
};

struct ExchangeStatus {
    ExchangeState state = ExchangeState::Started;
    ExchangeOutcome outcome = ExchangeOutcome::Answered;  // Finished only
    // Finished: one sentence for the user shown apart from the records ("Please enter the
    // contents to send."), or empty when the records say all there is to say.
    std::string message;
    ExchangeFailure failure = ExchangeFailure::None;  // Finished only
};

using WallClock = std::chrono::system_clock;

// The certificate a TLS server presented, for showing it and for "Trust this certificate"
// (pinning its fingerprint).
struct PeerCertificate {
    std::string subject;  // RFC 2253 form, UTF-8
    std::string issuer;
    std::string notBefore;  // "2025-01-31 12:00:00 UTC"
    std::string notAfter;
    std::vector<std::string> subjectAltNames;  // "DNS:pbx.example.com", "IP:192.0.2.10"
    std::string sha256;  // SHA-256 of the DER, upper-case hex pairs joined by ':'
    bool selfSigned = false;
    std::string pem;
};

// One exchange as a whole, reported once when it is over (after the records, before the
// Finished status); nothing when the request was refused before a connection was tried.
struct ExchangeItem {
    WallClock::time_point started;
    std::string requestName;  // the template's name as stored
    std::string host;
    std::uint16_t port = 0;
    bool https = false;
    std::string request;  // the bytes written (secret values masked when masking is asked for)
    std::string reply;    // the bytes read, as they came
    int statusCode = 0;   // 0 when no HTTP status line came
    std::string statusText;
    std::chrono::microseconds duration{0};  // from connecting to the end of the reply
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
    ExchangeFailure failure = ExchangeFailure::None;
    std::string outcome;  // the plain-outcome sentence, as shown in the records
    // TLS: the certificate the server presented, when verification refused it (or it did
    // not match the pinned one).
    std::optional<PeerCertificate> peerCertificate;
};

// One report as the server took it, reported once it is decided (logged, refused, or the
// sender left); not for connections refused before anything was read.
struct ReportItem {
    WallClock::time_point received;  // when its first byte came
    std::string senderAddress;       // without the port
    std::uint16_t senderPort = 0;
    bool http = false;
    std::string method;  // HTTP only
    // HTTP only: the request target as sent, the server's shared secret masked.
    std::string target;
    // The bytes read, as they came (up to the reader's limit), the server's shared secret
    // masked wherever it stood.
    std::string raw;
    // The text that went (or would have gone) to the log, the shared secret masked; may be
    // empty. This is what the history and the archives show and share.
    std::string json;
    bool logged = false;
    int answeredStatus = 0;  // the HTTP status answered; 0 when nothing was answered
    // `json` as it went to the log, nothing masked: only for outputs that are a copy of the
    // log (listen --json), never for what is shown or shared.
    std::string loggedText;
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
