// The History on disk: every exchange and every report, in one SQLite database per user that
// the window and the headless commands share (history/SCHEMA.md describes its tables).
//
// Store writes: Add never waits (a writer thread commits the queued items in batches, one
// transaction each, and fills the text index behind them when the queue is short, so that
// a burst is recorded at the rate of the rows alone and becomes searchable soon after it).
// Reader reads: counts and pages of rows matching criteria, without the
// bodies, and one item whole by its id. Several processes may hold both at once; SQLite's
// write-ahead log lets readers go on while a writer commits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/reporter.h"
#include "core/text.h"

namespace morvane {
// Either item, as the HAR reader and the window's History also name it.
using HistoryItem = std::variant<ExchangeItem, ReportItem>;
}  // namespace morvane

namespace morvane::history {

// The schema version this program writes (PRAGMA user_version).
inline constexpr int kSchemaVersion = 3;

// $XDG_DATA_HOME/MorvaneAPIDemo/history.sqlite, or under $HOME/.local/share when
// XDG_DATA_HOME is unset, empty or not absolute (as the XDG base directory rules say).
// Empty when neither gives a directory.
std::filesystem::path PathFor(const char* xdgDataHome, const char* home);
// The same from this process's environment (HOME falling back to the password database).
std::filesystem::path DefaultPath();

// The event type of a report: the top-level "event" member of its JSON (what went to the
// log, else the body from its first brace), else "type"; empty when neither.
std::string EventTypeOf(const ReportItem& item);

// The database file and its write-ahead log, in bytes (0 for what does not exist).
std::uint64_t DatabaseBytes(const std::filesystem::path& path);

enum class Kind : std::uint8_t { Exchange = 0, Report = 1 };

// Failed: no status, a failed exchange, a report not logged, or the PBX said failed.
// PbxFailed: exchanges whose reply says the call failed (ExchangeItem::pbxFailure).
enum class StatusClass { Any, Success, Redirect, ClientError, ServerError, Failed, PbxFailed };

// Which rows to show. An item shows when it passes every criterion that is set.
struct Criteria {
    // Exchanges count as a request and a reply: one shows when either part is wanted, and
    // the text is looked for in the wanted parts (and in its name, host, status and outcome).
    bool requests = true;
    bool replies = true;
    bool reports = true;
    // Words looked for in the item's texts and bodies (full-text search: whole words in any
    // case, all of them; a word ending in '*' also finds longer words it begins). Quotes and
    // operators are ordinary characters; a text without any letter or digit finds nothing.
    std::string text;
    std::string eventType;  // exact; set: only reports of that type
    std::string sender;     // the peer's address, exact (host of an exchange, sender of a report)
    bool senderPrefix = false;  // sender: every address that begins with it (byte for byte)
    StatusClass status = StatusClass::Any;
    // Times, microseconds since the epoch, inclusive.
    std::optional<std::int64_t> fromUs;
    std::optional<std::int64_t> toUs;
    // "What came after": the exchange of this id and the reports received from its start
    // until `within` after its end.
    std::optional<std::int64_t> cameAfter;
    std::chrono::microseconds within{std::chrono::seconds(10)};
};

// One row as a list shows it: everything but the bodies and the certificate.
struct Row {
    std::int64_t id = 0;
    Kind kind = Kind::Exchange;
    std::int64_t timeUs = 0;      // started or received, microseconds since the epoch
    std::int64_t durationUs = 0;  // exchanges
    std::string peer;             // host or sender address
    std::uint16_t port = 0;
    bool secure = false;     // exchange: HTTPS; report: HTTP (not raw)
    std::string name;        // exchange: the request's name; report: its event type
    std::string method;      // reports over HTTP
    std::string target;      // reports over HTTP
    int status = 0;          // exchange: the status code; report: the status answered
    std::string statusText;  // exchanges
    std::string outcome;     // exchanges
    std::string pbxFailure;  // exchanges: what the PBX said when its reply says it failed
    ExchangeFailure failure = ExchangeFailure::None;
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
    bool logged = false;  // reports
    bool failed = false;  // as the Failed status class counts it
};

enum class Order { NewestFirst, OldestFirst };

// One sentence for the user: `text` is a QT_TRANSLATE_NOOP("Core", ...) text whose %1..%n
// are `args` (Reporter::Tr(text, args) gives it in the user's language).
struct Message {
    const char* text = "";
    std::vector<std::string> args;
    std::string English() const { return FormatText(text, args); }
};

class HistoryError : public std::runtime_error {
  public:
    explicit HistoryError(Message message)
        : std::runtime_error(message.English()), m_message(std::move(message)) {}
    const Message& Sentence() const { return m_message; }

  private:
    Message m_message;
};

// Reads the History. One per thread (a connection of its own); its methods throw
// HistoryError when SQLite fails.
class Reader {
  public:
    // Opens a database whose schema is current; throws HistoryError when it does not exist,
    // is not a History or needs another version of the program.
    explicit Reader(const std::filesystem::path& path);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // How many items match; with `cap`, counting stops there (a search in bodies that
    // matches millions need not count them all to fill a screen).
    std::int64_t Count(const Criteria& criteria, std::optional<std::int64_t> cap = {});
    // Up to `limit` matching rows in the order they were recorded (ids grow with each item
    // written), beginning after the row of id `after` when set: keyset paging, as fast deep
    // in the History as at its start.
    std::vector<Row> Page(const Criteria& criteria, Order order, std::optional<std::int64_t> after,
                          int limit);
    // Rows [offset, offset + limit) in the same order; the further the offset, the slower.
    std::vector<Row> Rows(const Criteria& criteria, Order order, std::int64_t offset, int limit);
    // One item whole (bodies and certificate included); nullopt when there is no such id.
    std::optional<HistoryItem> Item(std::int64_t id);
    std::optional<Row> RowOf(std::int64_t id);
    // Whether an item of the same kind, time, peer, port and bytes (request and reply, or
    // the report's raw bytes) is there already: how an import knows what it need not add.
    bool Contains(const HistoryItem& item);

    // The highest id written so far (0 when nothing ever was); ids are never reused, so a
    // higher value means new items.
    std::int64_t MaxId();
    // How far the text index goes: every item whose id is at most this has its words in
    // it. The writer indexes the items after it has committed them (see Store), so a search
    // in bodies finds items up to here; the rest become searchable as the index catches up.
    // It only grows (a later version of the file may start it again from 0).
    std::int64_t SearchableUpTo();
    // The ids written and not searchable yet (MaxId() - SearchableUpTo()): 0 once the index
    // has caught up. An item deleted before it was indexed is counted until then.
    std::int64_t NotSearchable();
    // The lowest id an item has now (0 when there is none): it grows when old items are
    // deleted or the History is cleared.
    std::int64_t MinId();
    // Changes whenever another connection (this process's Store, or another process)
    // commits: poll it to learn that the History changed (new items, a clear).
    std::int64_t DataVersion();
    // The event types and senders present, sorted.
    std::vector<std::string> EventTypes();
    std::vector<std::string> Senders();

    // Reads from BeginSnapshot to EndSnapshot see the History as one moment: a count and the
    // rows read with it agree while another connection adds or deletes. EndSnapshot may be
    // called after a failure (it does nothing when no snapshot is held).
    void BeginSnapshot();
    void EndSnapshot();
    // Makes the statement running now on this reader (from another thread) fail soon with
    // HistoryError: a count nobody waits for any more need not go on. Safe from any thread
    // while the reader exists.
    void Interrupt();
    // The most memory this reader's page cache holds (32 MB unless set): a reader that
    // lives as long as a window keeps less.
    void SetCacheBytes(std::size_t bytes);

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

struct StoreOptions {
    std::size_t queueCapacity = 65536;  // items waiting to be written; more are not recorded
    std::size_t batchMax = 4096;        // items per transaction at most
    std::chrono::milliseconds busyTimeout{5000};  // another process writing
};

// Writes the History. Add may be called from any thread and never waits on the disk.
class Store {
  public:
    // Opens (creating or upgrading it) the database at `path`; nullptr with `*error` set
    // (one sentence naming the file) when it cannot.
    static std::unique_ptr<Store> Open(const std::filesystem::path& path, Message* error,
                                       const StoreOptions& options = {});
    ~Store();  // Close()
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Items that could not be recorded (the queue was full, or the database could not be
    // written) so far, and whether that count changed since the last Add returned it: the
    // caller says so once, not for every item.
    struct AddResult {
        std::uint64_t notRecorded = 0;
        bool changed = false;
    };
    AddResult Add(HistoryItem item);
    AddResult Add(const ExchangeItem& item) { return Add(HistoryItem(item)); }
    AddResult Add(const ReportItem& item) { return Add(HistoryItem(item)); }

    // Deletes every item received or started before `cutoff` (in steps between batches);
    // the freed space is then given back to the file system, a little at a time.
    void DeleteBefore(WallClock::time_point cutoff);
    void DeleteOlderThan(std::chrono::days days, WallClock::time_point now = WallClock::now());
    // Deletes every item recorded so far (the items added after this call stay).
    void Clear();

    // Waits until everything added before is committed (or counted as not recorded) and
    // searchable (its words in the text index), and a deletion asked for before has
    // finished. While indexing is held (HoldIndexing), or after the index could not be
    // written, it waits as FlushCommitted does. Not for a thread that must stay responsive.
    void Flush();
    // Waits until everything added before is committed (or counted as not recorded) and a
    // deletion asked for before has finished, without waiting for the text index: what a
    // caller needs that reads the items back by their rows (an import looking for what is
    // there already). Not for a thread that must stay responsive.
    void FlushCommitted();
    // While held, the writer commits items but leaves them out of the text index; released,
    // it indexes them when it has time. An import holds it so that its items are recorded at
    // the rate of the rows alone (tests and the bench hold it too). Holds nest: each true
    // is matched by a false.
    void HoldIndexing(bool hold);
    // Flush, then stops the writer. The text index is waited for a few seconds at most
    // (after a burst it may be far behind): what it has not reached then, the next writer
    // indexes. Space not yet given back is given back at the next open.
    void Close();

    // Items waiting to be written.
    std::size_t Queued() const;
    std::uint64_t NotRecorded() const { return m_notRecorded.load(); }
    // The writer's last failure, for a log (empty when none).
    std::string LastError() const;
    const std::filesystem::path& Path() const { return m_path; }

  private:
    struct Writer;
    struct ClearCommand {};
    struct DeleteCommand {
        std::int64_t beforeUs = 0;
    };
    using Entry = std::variant<HistoryItem, ClearCommand, DeleteCommand>;

    Store(std::filesystem::path path, const StoreOptions& options, std::unique_ptr<Writer> writer);
    void Run();
    void Wait(bool searchable, std::chrono::steady_clock::duration indexLimit =
                                    std::chrono::steady_clock::duration::max());
    bool IndexWanted() const;
    void Lose(std::uint64_t count, const std::string& why);

    // What the writer is doing between batches.
    enum class Chore { None, Deleting, Reclaiming };

    const std::filesystem::path m_path;
    const StoreOptions m_options;
    std::unique_ptr<Writer> m_writer;  // the writer thread's own

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;  // the writer: work or stop
    std::condition_variable m_done;  // Flush: progress
    std::deque<Entry> m_queue;
    std::size_t m_queuedItems = 0;
    std::uint64_t m_accepted = 0;   // entries ever queued
    std::uint64_t m_processed = 0;  // entries ever taken off the queue and finished
    int m_flushing = 0;             // callers waiting in Flush
    Chore m_chore = Chore::None;
    std::int64_t m_deleteBeforeUs = 0;
    // The text index: the highest id this writer committed, how far the index goes as the
    // writer last saw it, whether items may wait to be indexed, held (an import, tests), failed (until
    // the next batch is committed).
    std::int64_t m_committedId = 0;
    std::int64_t m_indexedId = 0;
    bool m_indexBehind = true;
    int m_indexHolds = 0;
    bool m_indexFailed = false;
    bool m_stopping = false;
    std::string m_lastError;

    std::atomic<std::uint64_t> m_notRecorded{0};
    std::atomic<std::uint64_t> m_notRecordedSaid{0};
    std::thread m_thread;
};

}  // namespace morvane::history
