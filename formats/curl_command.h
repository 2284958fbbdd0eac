// One exchange as a curl command line that sends the same request again.
#pragma once

#include <string>
#include <string_view>

#include "formats/redaction.h"
#include "core/reporter.h"

namespace morvane {

// `text` in single quotes for a POSIX shell (a quote inside becomes '\'').
std::string ShellQuote(std::string_view text);

// The request of `item` (its method, URL, headers and body) as a curl command, with the
// secrets masked as `redaction` says (the same rule as a HAR file's; the Content-Length
// said is the length of the body in the command).
std::string CurlCommand(const ExchangeItem& item, const Redaction& redaction);
// Unless `inClear`, the secrets are masked; in clear the request is exactly as it was sent.
std::string CurlCommand(const ExchangeItem& item, bool inClear = false);

}  // namespace morvane
