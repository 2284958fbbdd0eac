// The history as an HTTP Archive (HAR 1.2): exchanges and reports as entries, a file that is
// written one entry at a time and stays readable after each, and reading one back.
//
// Each entry carries the item it was made from in the custom member "_item" (raw bytes that
// are not UTF-8 as {"base64": "..."}), so that reading our own file gives the items back
// exactly; entries of other tools are read from their request and response.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/reporter.h"
#include "core/unique_fd.h"

namespace morvane {

// A lenient split of one raw HTTP message (as it went over the wire, perhaps cut short)
// into its start line, its header fields and its body.
struct HttpText {
    bool http = false;  // a start line and the end of the header block were found
    std::string_view startLine;
    std::vector<std::pair<std::string_view, std::string_view>> headers;  // name, value
    std::string_view body;     // http: after the blank line; otherwise the whole text
    std::size_t headSize = 0;  // http: the bytes before the body
};
HttpText SplitHttpText(std::string_view raw);

// The request line's parts ("POST", "/api/v2/x?token=y", "HTTP/1.1"); empty parts when
// the line has fewer.
struct RequestLine {
    std::string_view method, target, version;
};
RequestLine SplitRequestLine(std::string_view line);

// "HTTP/1.1 200 OK" -> version, code, reason; code 0 when the line is no status line.
struct StatusLine {
    std::string_view version;
    int code = 0;
    std::string_view reason;
};
StatusLine SplitStatusLine(std::string_view line);

using HistoryItem = std::variant<ExchangeItem, ReportItem>;

// "2026-12-16T05:35:47.123Z" (UTC, milliseconds).
std::string HarTime(WallClock::time_point time);
// Reads HarTime's form and ISO 8601 times with an offset ("+08:00") or fractions.
std::optional<WallClock::time_point> ParseHarTime(std::string_view text);

// One entry as compact JSON text.
std::string HarEntry(const ExchangeItem& item);
std::string HarEntry(const ReportItem& item);
std::string HarEntry(const HistoryItem& item);

// A whole HAR document holding `items`.
std::string HarDocument(const std::vector<HistoryItem>& items);

// The same document in pieces, for one too large to hold at once: HarHead(), then
// AppendHarEntry for each item (first: the first entry), then HarTail().
std::string HarHead();
std::string_view HarTail();
void AppendHarEntry(std::string& text, const HistoryItem& item, bool first);

struct HarRead {
    bool ok = false;
    std::string error;  // when not ok: a QT_TRANSLATE_NOOP("Core", ...) text
    std::vector<HistoryItem> items;
};
// Stops early with an error when *cancel becomes true (from another thread).
HarRead ReadHar(std::string_view text, const std::atomic<bool>* cancel = nullptr);

// A HAR file written entry by entry: after every Append the file is a whole HAR document
// (each entry goes where the closing brackets were, followed by them again, in one write).
// Append may be called from any thread.
class HarFileWriter {
  public:
    // Creates or empties `path`; false (and *error) when it cannot be written.
    bool Open(const std::string& path, std::string* error = nullptr);
    bool IsOpen() const { return m_fd.Valid(); }
    bool Append(const HistoryItem& item);
    bool AppendEntry(std::string_view entryJson);
    std::size_t Entries() const;

  private:
    mutable std::mutex m_lock;
    UniqueFd m_fd;
    std::size_t m_tailAt = 0;  // where the closing brackets start
    std::size_t m_entries = 0;
};

}  // namespace morvane
