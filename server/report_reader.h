// Deciding when a report that arrives on a connection is complete, and which part of it
// is its JSON object. Pure functions over the bytes received so far; the connection
// thread calls them after every read.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvane {

// A connection reads at most this many bytes of one report.
inline constexpr std::size_t kReportBufferSize = 204800;

// A report that is not HTTP is taken as complete once this long has passed without new
// bytes (in milliseconds).
inline constexpr int kReportIdleMs = 500;

struct JsonObjectSpan {
    static constexpr std::size_t npos = std::string_view::npos;
    std::size_t begin = npos;  // index of the first '{'; npos when there is none
    std::size_t end = npos;    // one past its matching '}'; npos when it never closes
};

// The first JSON object in `text`: it starts at the first '{' and ends at the '}' that
// balances it. Braces inside JSON strings (with their backslash escapes) do not count.
JsonObjectSpan FindFirstJsonObject(std::string_view text);

// The text of a report: its bytes up to the first zero byte, or all of them.
std::string_view ReportText(std::string_view received);

struct ReportProgress {
    bool complete = false;
    // The bytes start with a whole HTTP request line: the report is read until its headers
    // and body are in, with no idle cut-off.
    bool http = false;
    // An HTTP request whose headers are in and ask for "100 Continue" before the body.
    bool expectsContinue = false;
};

// Whether `received` (every byte read on the connection so far) is a complete report.
// An HTTP request is complete once its headers and its body (Content-Length, or chunked
// up to the last chunk) have arrived. Anything else is complete once its text holds a
// closed JSON object or the text has ended at a zero byte. The caller also ends the read
// when the peer closes, the buffer is full, or (not HTTP) the idle time has passed.
ReportProgress CheckReport(std::string_view received);

}  // namespace morvane
