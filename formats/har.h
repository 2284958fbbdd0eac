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

#include <functional>

#include <sys/types.h>

#include "formats/redaction.h"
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

// The event type a report names: the top-level "event" member of its JSON, else "type";
// empty when it names neither.
std::string ReportEventType(const ReportItem& item);
// Reads HarTime's form and ISO 8601 times with an offset ("+08:00") or fractions.
std::optional<WallClock::time_point> ParseHarTime(std::string_view text);

// Every function that writes entries takes a Redaction: by default the secrets are masked
// (see core/redaction.h) in every part of the entry, "_item" included, so the file can be
// attached to a ticket; Redaction::KeepAll() writes the items exactly.

// One entry as compact JSON text.
std::string HarEntry(const ExchangeItem& item, const Redaction& redaction = {});
std::string HarEntry(const ReportItem& item, const Redaction& redaction = {});
std::string HarEntry(const HistoryItem& item, const Redaction& redaction = {});

// A whole HAR document holding `items`.
std::string HarDocument(const std::vector<HistoryItem>& items, const Redaction& redaction = {});

// The same document in pieces, for one too large to hold at once: HarHead(), then
// AppendHarEntry for each item (first: the first entry), then HarTail().
std::string HarHead();
std::string_view HarTail();
void AppendHarEntry(std::string& text, const HistoryItem& item, bool first,
                    const Redaction& redaction = {});

struct HarRead {
    bool ok = false;
    std::string error;  // when not ok: a QT_TRANSLATE_NOOP("Core", ...) text
    std::vector<HistoryItem> items;
};
// Stops early with an error when *cancel becomes true (from another thread).
HarRead ReadHar(std::string_view text, const std::atomic<bool>* cancel = nullptr);

// The same reading for a document too large to hold: its bytes come from `source` a piece
// at a time and each entry is handed to the sink as soon as it is parsed, then dropped, so
// memory holds one piece and one entry whatever the size of the file.
//
// source(buffer, size) puts up to `size` bytes in `buffer` and says how many: 0 at the end
// of the document, -1 when they cannot be read (the read then stops with sourceFailed).
using HarSource = std::function<std::ptrdiff_t(char* buffer, std::size_t size)>;

struct HarSink {
    // Each item as its entry is parsed. Left empty, the entries are checked and counted
    // without being made into items (a quick pass to learn whether and how much a file
    // holds).
    std::function<void(HistoryItem&& item)> item;
    // A member named twice counts the last time: a later "log", or a later "entries" in it,
    // begins the items again, and the items handed out before are not the document's.
    std::function<void()> restart;
};

struct HarStreamRead {
    bool ok = false;
    std::string error;          // when not ok: a QT_TRANSLATE_NOOP("Core", ...) text
    bool sourceFailed = false;  // the source said the bytes could not be read
    std::size_t items = 0;      // the document's items (those after the last restart)
    std::size_t restarts = 0;   // how many times the items began again
};

// Whether the document is a HAR and the items it holds are known only at its end: a file
// that goes wrong after some entries has handed them out by then (ok is false). The items
// handed out after the last restart of a document that reads ok are those ReadHar gives.
HarStreamRead ReadHarStream(const HarSource& source, const HarSink& sink,
                            const std::atomic<bool>* cancel = nullptr,
                            std::size_t pieceBytes = std::size_t{1} << 20);

// How HarFileWriter puts bytes in its file: ::pwrite and ::ftruncate, or, in a test, a
// stand-in that fails as a full disk does.
struct HarFileOps {
    std::function<ssize_t(int fd, const void* data, std::size_t size, off_t offset)> writeAt;
    std::function<int(int fd, off_t length)> truncate;
};

// A HAR file written entry by entry: after every Append the file is a whole HAR document
// (each entry goes where the closing brackets were, followed by them again, in one write).
// Every write is checked. When one fails (the disk is full), the file is cut back to the
// whole archive it was before that entry, and the writer takes no more entries: Append
// returns false from then on, and Failure() says why.
// Append may be called from any thread.
class HarFileWriter {
  public:
    HarFileWriter();
    explicit HarFileWriter(HarFileOps ops);

    // Creates or empties `path`; false (and *error) when it cannot be written.
    bool Open(const std::string& path, std::string* error = nullptr);
    bool IsOpen() const { return m_fd.Valid(); }
    // False when the entry is not in the file: never opened, failed now or before.
    bool Append(const HistoryItem& item, const Redaction& redaction = {});
    bool AppendEntry(std::string_view entryJson);
    // Several entries in one write, all or none (as one Append each would leave the file
    // between them, without the writes between).
    bool AppendEntries(const std::vector<std::string>& entriesJson);
    std::size_t Entries() const;
    // Why the writing stopped (strerror's text, for example "No space left on device");
    // empty while it goes well.
    std::string Failure() const;

  private:
    bool WriteAt(const std::string& data, std::size_t offset, int* error);

    mutable std::mutex m_lock;
    HarFileOps m_ops;
    UniqueFd m_fd;
    std::size_t m_tailAt = 0;  // where the closing brackets start
    std::size_t m_entries = 0;
    std::string m_failure;
    std::string m_write;  // what AppendEntries writes, kept for the next call
};

}  // namespace morvane
