// One exchange as a curl command line that sends the same request again.
#pragma once

#include <string>
#include <string_view>

#include "core/reporter.h"

namespace morvane {

// `text` in single quotes for a POSIX shell (a quote inside becomes '\'').
std::string ShellQuote(std::string_view text);

// The request of `item` (its method, URL, headers and body exactly) as a curl command.
// Unless `inClear`, the token in the query string and every "password" member of the body
// read "***".
std::string CurlCommand(const ExchangeItem& item, bool inClear = false);

// The request target with the value of its "token" query parameter replaced by "***".
std::string MaskTokenInTarget(std::string_view target);

}  // namespace morvane
