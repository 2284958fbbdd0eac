// Inputs for exchanges: the window's fields and a minimal reply for a scripted server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/exchange.h"
#include "tests/support/recorder.h"

namespace morvane::test {

// A minimal well-formed HTTP reply with a JSON body.
inline std::string HttpReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The window's fields for one exchange, API version 2.0.0.
inline ExchangeInput MakeInput(bool https, std::uint16_t port, const std::string& host,
                               const std::string& body, const std::string& requestName) {
    ExchangeInput input;
    input.https = https;
    input.port = port;
    input.host = host;
    input.body = body;
    input.version = "2.0.0";
    input.requestName = requestName;
    return input;
}

// The entries of one exchange before the plain-outcome entry that ends them (for an
// exchange that passed the checks of its fields and was not aborted).
inline std::vector<std::string> Entries(const Recorder& recorder) {
    std::vector<std::string> records = recorder.Records();
    if (!records.empty())
        records.pop_back();
    return records;
}

// The plain-outcome entry: the last one.
inline std::string OutcomeEntry(const Recorder& recorder) {
    const std::vector<std::string> records = recorder.Records();
    return records.empty() ? std::string() : records.back();
}

// The failure an exchange finished with.
inline ExchangeFailure FinishedFailure(const Recorder& recorder) {
    for (const ExchangeStatus& status : recorder.ExchangeStatuses()) {
        if (status.state == ExchangeState::Finished)
            return status.failure;
    }
    return ExchangeFailure::None;
}

}  // namespace morvane::test
