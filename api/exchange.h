// One API exchange: connect (plain TCP or TLS 1.2), send one request built from a
// template, read the whole reply, show both and keep the token the reply carries.
// Runs on whichever thread calls it and blocks that thread; the window runs it on a
// worker thread of its own. Every wait is bounded and can be aborted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include "api/reply_judge.h"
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
};

struct ExchangeLimits {
    std::chrono::milliseconds lookup{5000};      // resolving a host name
    std::chrono::milliseconds connect{5000};     // the TCP connection
    std::chrono::milliseconds handshake{10000};  // the TLS handshake
    std::chrono::milliseconds write{10000};      // writing the request
    std::chrono::milliseconds reply{10000};      // the whole reply, from the request written
    std::chrono::milliseconds quiet{500};        // a reply that is not HTTP ends after this silence

    // Certificates trusted in addition to OpenSSL's default paths (which honour
    // SSL_CERT_FILE and SSL_CERT_DIR): a PEM file, or empty for none. Meant for tests
    // that bring their own certificate authority.
    std::string caFile;

    // Where the TLS diagnostics go: the cipher line and the certificate print, and
    // OpenSSL's error queue after a failed handshake. Tests may point them elsewhere.
    std::FILE* console = stdout;
    std::FILE* errors = stderr;
};

// Runs one exchange. Every field is checked before any socket is opened. Entries and
// messages go through `reporter`; TLS diagnostics go to limits.console and
// limits.errors. `abort` (may be null) ends every wait at once when signalled; an
// aborted exchange reports nothing more. Returns true when the request was written and
// a whole reply was shown (complete by its HTTP framing, or, for a reply that is not
// HTTP, ended by the server closing or falling quiet). False for every refusal and
// failure, a reply cut short or none at all included: the reply entry then ends with a
// note saying what happened and how much of the reply came.
bool RunExchange(const ExchangeInput& input, const Reporter& reporter,
                 const WakeEvent* abort = nullptr, const ExchangeLimits& limits = {});

}  // namespace morvane
