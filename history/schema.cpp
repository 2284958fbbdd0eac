#include "history/schema.h"

#include "history/history_store.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace morvane::history {
namespace {

// Version 1. Keep each step as it was released: a later change is a new step.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind INTEGER NOT NULL,
    time_us INTEGER NOT NULL,
    duration_us INTEGER NOT NULL DEFAULT 0,
    peer TEXT NOT NULL DEFAULT '',
    port INTEGER NOT NULL DEFAULT 0,
    secure INTEGER NOT NULL DEFAULT 0,
    name TEXT NOT NULL DEFAULT '',
    event_type TEXT,
    method TEXT NOT NULL DEFAULT '',
    target TEXT NOT NULL DEFAULT '',
    status INTEGER NOT NULL DEFAULT 0,
    status_class INTEGER NOT NULL DEFAULT 0,
    failed INTEGER NOT NULL DEFAULT 0,
    status_text TEXT NOT NULL DEFAULT '',
    outcome TEXT NOT NULL DEFAULT '',
    failure INTEGER NOT NULL DEFAULT 0,
    bytes_sent INTEGER NOT NULL DEFAULT 0,
    bytes_received INTEGER NOT NULL DEFAULT 0,
    logged INTEGER NOT NULL DEFAULT 0,
    peer_certificate TEXT,
    json_at INTEGER,
    request BLOB,
    reply BLOB,
    raw BLOB,
    json BLOB
);
CREATE INDEX items_time ON items(time_us);
CREATE INDEX items_kind ON items(kind);
CREATE INDEX items_event_type ON items(event_type) WHERE event_type IS NOT NULL;
CREATE INDEX items_peer_status ON items(peer, status_class);
CREATE INDEX items_status ON items(status_class);
CREATE INDEX items_failed ON items(failed) WHERE failed = 1;
CREATE INDEX items_failed_peer ON items(peer) WHERE failed = 1;
CREATE VIRTUAL TABLE items_text USING fts5(texts, request, reply, report, content='',
                                            detail=full);
CREATE VIEW items_readable AS
SELECT id,
       CASE kind WHEN 0 THEN 'exchange' WHEN 1 THEN 'report' END AS kind,
       strftime('%Y-%m-%d %H:%M:%f', time_us / 1000000.0, 'unixepoch') AS time_utc,
       duration_us / 1000.0 AS duration_ms,
       peer, port,
       CASE WHEN kind = 0 THEN (CASE secure WHEN 1 THEN 'HTTPS' ELSE 'HTTP' END)
            ELSE (CASE secure WHEN 1 THEN 'HTTP' ELSE 'raw' END) END AS protocol,
       CASE kind WHEN 0 THEN name ELSE event_type END AS name,
       method, target, status, status_text, outcome, failure,
       bytes_sent, bytes_received, logged, failed,
       CAST(request AS TEXT) AS request, CAST(reply AS TEXT) AS reply,
       CAST(raw AS TEXT) AS raw,
       CAST(CASE WHEN json_at IS NULL THEN json ELSE substr(raw, json_at + 1) END AS TEXT) AS json,
       peer_certificate
FROM items;
)sql";

// Version 2: what the PBX said when its reply says the call failed (an exchange whose
// pbx_failure is set is also failed), its own partial index for the status filter, and the
// readable view with the new column.
constexpr const char* kVersion2 = R"sql(
ALTER TABLE items ADD COLUMN pbx_failure TEXT;
CREATE INDEX items_pbx_failure ON items(kind) WHERE pbx_failure IS NOT NULL;
DROP VIEW items_readable;
CREATE VIEW items_readable AS
SELECT id,
       CASE kind WHEN 0 THEN 'exchange' WHEN 1 THEN 'report' END AS kind,
       strftime('%Y-%m-%d %H:%M:%f', time_us / 1000000.0, 'unixepoch') AS time_utc,
       duration_us / 1000.0 AS duration_ms,
       peer, port,
       CASE WHEN kind = 0 THEN (CASE secure WHEN 1 THEN 'HTTPS' ELSE 'HTTP' END)
            ELSE (CASE secure WHEN 1 THEN 'HTTP' ELSE 'raw' END) END AS protocol,
       CASE kind WHEN 0 THEN name ELSE event_type END AS name,
       method, target, status, status_text, outcome, failure, pbx_failure,
       bytes_sent, bytes_received, logged, failed,
       CAST(request AS TEXT) AS request, CAST(reply AS TEXT) AS reply,
       CAST(raw AS TEXT) AS raw,
       CAST(CASE WHEN json_at IS NULL THEN json ELSE substr(raw, json_at + 1) END AS TEXT) AS json,
       peer_certificate
FROM items;
)sql";

// Version 3: the text index is filled behind the rows, by the writer when it has time (a
// burst is recorded at the rate of the rows alone). indexed_to says how far it goes: every
// item whose id is at most it has its words in items_text, none above it has. The index
// of an older file holds every item it has.
constexpr const char* kVersion3 = R"sql(
CREATE TABLE items_text_progress (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    indexed_to INTEGER NOT NULL
);
INSERT INTO items_text_progress(id, indexed_to)
SELECT 1, max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'items'), 0),
              coalesce((SELECT max(id) FROM items), 0));
)sql";

constexpr Migration kMigrations[] = {{1, kVersion1}, {2, kVersion2}, {3, kVersion3}};
static_assert(std::size(kMigrations) == kSchemaVersion);

// Readers never wait for the writer. Turning a file's journal into a write-ahead log takes
// the whole file, and SQLite does not wait there for a busy file as it does elsewhere: a
// process opening the same new file at the same moment would make the change fail at once.
// The mode stays with the file, so it is read first, and the change is tried again until the
// busy timeout has passed.
void UseWriteAheadLog(Connection& db, int busyTimeoutMs) {
    using namespace std::chrono_literals;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
    auto pause = 1ms;
    for (;;) {
        try {
            {
                Statement mode(db, "PRAGMA journal_mode");
                if (mode.Step() && mode.Text(0) == "wal")
                    return;
            }
            db.Exec("PRAGMA journal_mode = WAL");
            return;
        } catch (const SqliteError& e) {
            if ((e.Code() != SQLITE_BUSY && e.Code() != SQLITE_LOCKED) ||
                std::chrono::steady_clock::now() >= deadline) {
                throw;
            }
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, 50ms);
    }
}

}  // namespace

std::span<const Migration> Migrations() {
    return kMigrations;
}

Connection OpenDatabase(const std::string& path, OpenMode mode, int busyTimeoutMs) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                      (mode == OpenMode::Write ? SQLITE_OPEN_CREATE : 0);
    Connection db;
    try {
        db = Connection(path, flags);
        sqlite3_busy_timeout(db.Get(), busyTimeoutMs);
        // Reading the header first: a file that is not a database, or of a newer version,
        // is refused before anything is written to it.
        // One statement, one snapshot: another process may be creating the tables.
        std::int64_t version = 0;
        std::int64_t tables = 0;
        {
            Statement header(db,
                             "SELECT (SELECT user_version FROM pragma_user_version), "
                             "(SELECT count(*) FROM sqlite_schema)");
            if (header.Step()) {
                version = header.Int(0);
                tables = header.Int(1);
            }
        }
        if (version > kSchemaVersion) {
            throw HistoryError({QT_TRANSLATE_NOOP("Core",
                                                  "The history file \"%1\" was written by a newer "
                                                  "version of MorvaneAPIDemo (schema %2; this "
                                                  "version reads up to %3)."),
                                {path, std::to_string(version), std::to_string(kSchemaVersion)}});
        }
        if (version == 0 && tables != 0) {
            throw HistoryError(
                {QT_TRANSLATE_NOOP("Core",
                                   "The file \"%1\" is a database of another program, not a "
                                   "history."),
                 {path}});
        }
        if (mode == OpenMode::Read) {
            if (version != kSchemaVersion) {
                throw HistoryError(
                    {QT_TRANSLATE_NOOP("Core",
                                       "The history file \"%1\" is not ready yet (schema %2)."),
                     {path, std::to_string(version)}});
            }
            return db;
        }
        if (tables == 0) {
            // Only an empty database takes this: freed pages can then be given back in steps.
            db.Exec("PRAGMA auto_vacuum = INCREMENTAL");
        }
        UseWriteAheadLog(db, busyTimeoutMs);
        // NORMAL: a commit is durable once the log is checkpointed; a power cut may lose the
        // last commits, never the database.
        db.Exec("PRAGMA synchronous = NORMAL");
        for (const Migration& step : kMigrations) {
            if (step.to <= version)
                continue;
            Transaction transaction(db);
            // Another process may have taken this step meanwhile.
            if (db.Integer("PRAGMA user_version") >= step.to)
                continue;
            db.Exec(step.sql);
            db.Exec(("PRAGMA user_version = " + std::to_string(step.to)).c_str());
            transaction.Commit();
        }
        return db;
    } catch (const SqliteError& e) {
        if (e.Code() == SQLITE_NOTADB) {
            throw HistoryError(
                {QT_TRANSLATE_NOOP("Core", "The file \"%1\" is not a history database."), {path}});
        }
        throw HistoryError(
            {QT_TRANSLATE_NOOP("Core", "The history file \"%1\" cannot be opened: %2"),
             {path, e.what()}});
    }
}

}  // namespace morvane::history
