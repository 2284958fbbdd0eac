// One API exchange: connect (plain TCP or TLS 1.2), send one request built from a
// template, read the whole reply, show both and keep the token the reply carries.
// Runs on whichever thread calls it and blocks that thread; the window runs it on a
// worker thread of its own. Every wait is bounded and can be aborted.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/reply_judge.h"
#include "api/tls_client.h"
#include "api/token_store.h"
#include "core/reporter.h"
#include "core/wake_event.h"

namespace morvane {

// The dialog's fields, read at the click.
struct ExchangeInput {
    bool https = true;
    long long port = 0;   // the port field read as a signed integer, 0 for no number
    std::string host;     // the destination address as typed (UTF-8)
    std::string body;     // the request body (UTF-8)
    std::string version;  // the API version field
    std::optional<std::string> requestName;  // the selected request; none when nothing is selected
    TlsOptions tls;                          // HTTPS: how the server is trusted, and the client
    // Values written to the wire as they are but shown as "••••••" in the records and in
    // the exchange item's request (secret variables).
    std::vector<std::string> maskedValues;
};

struct ExchangeLimits {
    std::chrono::milliseconds lookup{5000};      // resolving a host name
    std::chrono::milliseconds connect{5000};     // the TCP connection
    std::chrono::milliseconds handshake{10000};  // the TLS handshake
    std::chrono::milliseconds write{10000};      // writing the request
    std::chrono::milliseconds reply{10000};      // the whole reply, from the request written
    std::chrono::milliseconds quiet{500};        // a reply that is not HTTP ends after this silence
};

// How a masked value is shown.
inline constexpr const char* kMaskedText = "••••••";

// The sentences an exchange ends with (ExchangeStatus::message).
inline constexpr const char* kSocketFailedMessage = "Failed to create socket.";
inline constexpr const char* kBadPortMessage = "Please enter the correct IP address and port.";
inline constexpr const char* kCannotConnectMessage =
    "Please check the IP address and port you entered.";
inline constexpr const char* kEmptyBodyMessage = "Please enter the contents to send.";
inline constexpr const char* kNoRequestChosenMessage =
    "Please choose a request from the API request list before sending.";
inline constexpr const char* kNoTlsLayerMessage =
    "The TLS layer could not be set up, so nothing was sent. The details are on the console.";

// Runs one exchange. Every field is checked before any socket is opened. The request
// carries the token of `tokens` (when its name calls for one), and a whole reply may
// replace it. An HTTPS exchange connects through `tls`, which keeps its trust store
// and the sessions to resume from one exchange to the next.
//
// Through `reporter`: ExchangeStatus Started first, then the records-pane entries (the
// request as written, "Sending error.", the reply with any notes) and the TLS
// diagnostics (the cipher line and certificate print on Output; OpenSSL's error queue
// on Output when the client context cannot be made and on Error when a handshake or a
// read fails). Every exchange that passed the checks of its fields ends its entries with
// one plain-outcome entry ("HTTP 200 OK · 12 ms · 1,234 bytes", or what failed and how
// to mend it) and, once a connection was tried, one ExchangeItem. Then exactly one
// ExchangeStatus Finished with its `failure`, after which nothing more:
//   Refused   nothing was sent (bad input, no socket, no TLS layer, no connection);
//             `message` says why
//   Failed    connected, but no whole reply was shown (a failed handshake, a write
//             that failed, a reply cut short or none at all: the reply entry ends with
//             a note saying what happened and how much of the reply came)
//   Answered  the request was written and a whole reply was shown (complete by its
//             HTTP framing, or, for a reply that is not HTTP, ended by the server
//             closing or falling quiet)
//   Aborted   `abort` (may be null) was signalled; it ends every wait at once
// Returns true for Answered.
bool RunExchange(const ExchangeInput& input, const Reporter& reporter, TokenStore& tokens,
                 TlsClient& tls, const WakeEvent* abort = nullptr,
                 const ExchangeLimits& limits = {});

}  // namespace morvane
