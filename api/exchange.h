// One API exchange: connect (plain TCP or TLS 1.2), send one request built from a
// template, read the whole reply, show both and keep the token the reply carries.
// Runs on whichever thread calls it and blocks that thread; the window runs it on a
// worker thread of its own. Every wait is bounded and can be aborted.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/reporter.h"
#include "core/wake_event.h"

namespace morvane {

// The dialog's fields, read at the click.
struct ExchangeInput {
    bool https = true;
    long long port = 0;        // the port field read as a signed integer, 0 for no number
    std::string host;          // the destination address as typed (UTF-8)
    std::string body;          // the request body (UTF-8)
    std::string version;       // the API version field
    std::optional<std::string> requestName;  // the selected request; none when nothing is selected
};

struct ExchangeLimits {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds handshake{10000};
    std::chrono::milliseconds reply{10000};
    std::chrono::milliseconds quiet{500};  // a reply that is not HTTP ends after this silence
};

// Runs one exchange. Entries and messages go through `reporter`; TLS diagnostics go to
// standard output and standard error. `abort` (may be null) ends every wait at once
// when signalled. Returns true when the request was sent and a reply shown.
bool RunExchange(const ExchangeInput& input, const Reporter& reporter,
                 const WakeEvent* abort = nullptr, const ExchangeLimits& limits = {});

}  // namespace morvane
