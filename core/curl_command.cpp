/*
 * Rebuilds a recorded exchange's request as a curl command that sends it again. CurlCommand splits
 * the stored bytes with SplitHttpText and SplitRequestLine, masks the token query parameter and
 * the password members unless inClear, builds the URL from the item's scheme, host and port, and
 * passes every argument through ShellQuote.
 */
#include "core/curl_command.h"

#include "core/har.h"
#include "core/json_pretty.h"

namespace morvane {
namespace {

// Only ASCII letters are folded; every other byte must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

}  // namespace

std::string ShellQuote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote
            // and reopens them: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string MaskTokenInTarget(std::string_view target) {
    const std::size_t query = target.find('?');
    if (query == std::string_view::npos)
        return std::string(target);
    std::string out(target.substr(0, query + 1));
    std::string_view rest = target.substr(query + 1);
    bool firstParam = true;
    // Parameters are copied one by one, including empty ones from && or a trailing &. Only a name
    // of exactly lower-case token is masked, so ?a=1&token=abc becomes ?a=1&token=***.
    while (true) {
        const std::size_t amp = rest.find('&');
        const std::string_view param = rest.substr(0, amp);
        if (!firstParam)
            out += '&';
        firstParam = false;
        if (param.substr(0, 6) == "token=") {
            out += "token=***";
        } else {
            out += param;
        }
        if (amp == std::string_view::npos)
            break;
        rest = rest.substr(amp + 1);
    }
    return out;
}

std::string CurlCommand(const ExchangeItem& item, bool inClear) {
    const HttpText message = SplitHttpText(item.request);
    const RequestLine line = SplitRequestLine(message.startLine);
    // Text with no request line is sent as POST to /, with its whole text as the body.
    const std::string_view method = line.method.empty() ? std::string_view("POST") : line.method;
    std::string target(line.target.empty() ? std::string_view("/") : line.target);
    std::string body(message.http ? message.body : std::string_view(item.request));
    if (!inClear) {
        target = MaskTokenInTarget(target);
        body = MaskJsonMembers(body, "password");
    }
    // The host as a URL writes it: an IPv6 address in brackets.
    std::string host = item.host;
    // Only an address with a colon, such as ::1, is bracketed, giving [::1]:8088 rather than the
    // ambiguous ::1:8088.
    if (host.find(':') != std::string::npos && host.front() != '[') {
        host.insert(host.begin(), '[');
        host.push_back(']');
    }
    const std::string url = std::string(item.https ? "https://" : "http://") + host + ":" +
                            std::to_string(item.port) + target;

    std::string command = "curl --http1.1";
    if (item.https)
        command += " --tlsv1.2 --tls-max 1.2";
    // curl sends POST by itself when --data-raw is given, so -X is written only for other methods.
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
