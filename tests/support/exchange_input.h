// Inputs for exchanges: the window's fields and a minimal reply for a scripted server.
#pragma once

#include <cstdint>
#include <string>

#include "api/exchange.h"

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

}  // namespace morvane::test
