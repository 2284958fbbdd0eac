#include "formats/curl_command.h"

#include "formats/har.h"
#include "core/text.h"

namespace morvane {
namespace {

}  // namespace

std::string ShellQuote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string CurlCommand(const ExchangeItem& item, bool inClear) {
    return CurlCommand(item, inClear ? Redaction::KeepAll() : Redaction{});
}

std::string CurlCommand(const ExchangeItem& item, const Redaction& redaction) {
    // The same rule as everything else that leaves the program: the request as a HAR file
    // would show it.
    const std::string request = RedactHttpMessage(item.request, redaction);
    const HttpText message = SplitHttpText(request);
    const RequestLine line = SplitRequestLine(message.startLine);
    const std::string_view method = line.method.empty() ? std::string_view("POST") : line.method;
    const std::string target(line.target.empty() ? std::string_view("/") : line.target);
    const std::string body(message.http ? message.body : std::string_view(request));
    // The host as a URL writes it: an IPv6 address in brackets.
    std::string host = item.host;
    if (host.find(':') != std::string::npos && host.front() != '[') {
        host.insert(host.begin(), '[');
        host.push_back(']');
    }
    const std::string url = std::string(item.https ? "https://" : "http://") + host + ":" +
                            std::to_string(item.port) + target;

    std::string command = "curl --http1.1";
    if (item.https)
        command += " --tlsv1.2 --tls-max 1.2";
    if (method != "POST") {
        command += " -X ";
        command += ShellQuote(method);
    }
    command += ' ';
    command += ShellQuote(url);
    for (const auto& [name, value] : message.headers) {
        std::string field(name);
        field += ": ";
        // A masked body has another length: say the length of the body that is sent.
        if (EqualsNoCase(name, "Content-Length")) {
            field += std::to_string(body.size());
        } else {
            field += value;
        }
        command += " \\\n  -H ";
        command += ShellQuote(field);
    }
    command += " \\\n  --data-raw ";
    command += ShellQuote(body);
    return command;
}

}  // namespace morvane
