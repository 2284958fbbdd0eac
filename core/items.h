// The program's record of what happened: one API exchange as a whole, one report as the
// server took it. The history, the HAR files and the machine-readable outputs are made
// from these; the core hands them to its driver through the Reporter.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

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
    std::string requestName;  // the request name as sent (a template's, or one typed)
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
    // What the PBX said when its reply's JSON says the call failed (a top-level "status"
    // other than "Success", or a non-zero "errcode"), as "Failed: 10005 TOKEN INVALID";
    // empty when the reply says nothing of the kind.
    std::string pbxFailure;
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

// The JSON a report carries: what went to the log, else the body from the first brace.
inline std::string_view ReportJsonText(const ReportItem& item) {
    if (!item.json.empty())
        return item.json;
    const std::size_t brace = item.raw.find('{');
    return brace == std::string::npos ? std::string_view()
                                      : std::string_view(item.raw).substr(brace);
}

}  // namespace morvane
