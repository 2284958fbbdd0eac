#include "history/history_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <type_traits>

#include "formats/har.h"
#include "formats/json_pretty.h"
#include "history/schema.h"
#include "history/sqlite.h"

namespace morvane::history {
namespace {

constexpr const char* kAppFolder = "MorvaneAPIDemo";
constexpr const char* kFileName = "history.sqlite";
// Items deleted per transaction when old ones go, and pages given back per step.
constexpr int kDeleteStep = 512;
constexpr int kReclaimPages = 1024;
// Items indexed per transaction when the writer fills the text index behind the rows, and
// the queue below which it does (a burst goes to the rows first).
constexpr int kIndexStep = 4096;
constexpr std::size_t kIndexWhenFewer = 1024;
// How long Close waits for the text index at most (some 150,000 items on this kind of
// machine); the next writer indexes the rest.
constexpr std::chrono::seconds kCloseIndexWait{3};
// Segments of the text index merged at once (see Writer).
constexpr int kTextAutomerge = 16;
// How much nicer than its process the writer thread runs: on a busy machine, the threads
// that answer senders and draw the window go first, and the writer catches up when they
// rest (its queue holds the difference).
constexpr int kWriterNiceness = 10;
// How long the writer waits for more items after the first of a quiet spell, at most: what
// is recorded is committed within this (and the batch's writing) after it was added.
constexpr std::chrono::milliseconds kGatherTime{100};
// A prefix that begins at most this many words of the text index is searched as those
// words; one that begins more, as a prefix.
constexpr int kPrefixWords = 64;

std::int64_t Micros(WallClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

WallClock::time_point FromMicros(std::int64_t us) {
    // A time the clock cannot hold (a file edited by hand) is kept at the clock's ends
    // rather than overflowing it.
    constexpr std::int64_t kLimit =
        std::chrono::duration_cast<std::chrono::microseconds>(WallClock::duration::max()).count() -
        1;
    us = std::clamp<std::int64_t>(us, -kLimit, kLimit);
    return WallClock::time_point(
        std::chrono::duration_cast<WallClock::duration>(std::chrono::microseconds(us)));
}

// Most reports' JSON is the end of their raw bytes: then it is kept once.
bool JsonIsRawTail(const ReportItem& item) {
    return !item.json.empty() && item.raw.ends_with(item.json);
}

bool IsFailed(const ExchangeItem& item) {
    return item.statusCode == 0 || item.failure != ExchangeFailure::None ||
           !item.pbxFailure.empty();
}

int StatusClassOf(int status) {
    return status >= 100 && status < 600 ? status / 100 : 0;
}

// The full-text index's columns for one item. Written when the item is indexed, and given
// again when it is deleted: both read them from the stored item (StoredTexts), so they are
// the same.
struct TextColumns {
    std::string texts;
    std::string_view request;
    std::string_view reply;
    std::string_view raw;  // a report's bytes
    std::string joined;    // its bytes and a JSON that is not their end, when there is one

    // The report column (a view: `joined` may move with the whole).
    std::string_view Report() const { return joined.empty() ? raw : std::string_view(joined); }
};

void AppendWord(std::string& to, std::string_view text) {
    if (text.empty())
        return;
    if (!to.empty())
        to += ' ';
    to += text;
}

std::string CertificateJson(const PeerCertificate& c) {
    nlohmann::ordered_json j;
    j["subject"] = c.subject;
    j["issuer"] = c.issuer;
    j["notBefore"] = c.notBefore;
    j["notAfter"] = c.notAfter;
    j["subjectAltNames"] = c.subjectAltNames;
    j["sha256"] = c.sha256;
    j["selfSigned"] = c.selfSigned;
    j["pem"] = c.pem;
    // Texts that are not UTF-8 come out replaced rather than failing the whole item.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<PeerCertificate> CertificateFrom(const std::string& text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    PeerCertificate c;
    c.subject = j.value("subject", "");
    c.issuer = j.value("issuer", "");
    c.notBefore = j.value("notBefore", "");
    c.notAfter = j.value("notAfter", "");
    c.subjectAltNames = j.value("subjectAltNames", std::vector<std::string>());
    c.sha256 = j.value("sha256", "");
    c.selfSigned = j.value("selfSigned", false);
    c.pem = j.value("pem", "");
    return c;
}

// The columns a list reads, and those an item adds; in this order in every SELECT.
constexpr const char* kRowColumns =
    "items.id, items.kind, items.time_us, items.duration_us, items.peer, items.port, "
    "items.secure, items.name, items.event_type, items.method, items.target, items.status, "
    "items.status_text, items.outcome, items.failure, items.bytes_sent, items.bytes_received, "
    "items.logged, items.failed, items.pbx_failure";
constexpr int kRowColumnCount = 20;
constexpr const char* kBodyColumns =
    "items.peer_certificate, items.json_at, items.request, items.reply, items.raw, items.json";

ExchangeFailure FailureFrom(std::int64_t value) {
    return value >= 0 && value <= static_cast<std::int64_t>(ExchangeFailure::Aborted)
               ? static_cast<ExchangeFailure>(value)
               : ExchangeFailure::Other;
}

Row RowFrom(const Statement& s) {
    Row r;
    r.id = s.Int(0);
    r.kind = s.Int(1) == 1 ? Kind::Report : Kind::Exchange;
    r.timeUs = s.Int(2);
    r.durationUs = s.Int(3);
    r.peer = s.Text(4);
    r.port = static_cast<std::uint16_t>(s.Int(5));
    r.secure = s.Int(6) != 0;
    r.name = r.kind == Kind::Exchange ? s.Text(7) : s.Text(8);
    r.method = s.Text(9);
    r.target = s.Text(10);
    r.status = static_cast<int>(s.Int(11));
    r.statusText = s.Text(12);
    r.outcome = s.Text(13);
    r.failure = FailureFrom(s.Int(14));
    r.bytesSent = static_cast<std::uint64_t>(s.Int(15));
    r.bytesReceived = static_cast<std::uint64_t>(s.Int(16));
    r.logged = s.Int(17) != 0;
    r.failed = s.Int(18) != 0;
    r.pbxFailure = s.Text(19);
    return r;
}

// A row read with kRowColumns then kBodyColumns.
HistoryItem ItemFrom(const Statement& s) {
    const Row r = RowFrom(s);
    constexpr int b = kRowColumnCount;
    if (r.kind == Kind::Exchange) {
        ExchangeItem item;
        item.started = FromMicros(r.timeUs);
        item.requestName = r.name;
        item.host = r.peer;
        item.port = r.port;
        item.https = r.secure;
        item.request = s.Text(b + 2);
        item.reply = s.Text(b + 3);
        item.statusCode = r.status;
        item.statusText = r.statusText;
        item.duration = std::chrono::microseconds(r.durationUs);
        item.bytesSent = r.bytesSent;
        item.bytesReceived = r.bytesReceived;
        item.failure = r.failure;
        item.outcome = r.outcome;
        item.pbxFailure = r.pbxFailure;
        if (!s.IsNull(b))
            item.peerCertificate = CertificateFrom(s.Text(b));
        return item;
    }
    ReportItem item;
    item.received = FromMicros(r.timeUs);
    item.senderAddress = r.peer;
    item.senderPort = r.port;
    item.http = r.secure;
    item.method = r.method;
    item.target = r.target;
    item.raw = s.Text(b + 4);
    if (s.IsNull(b + 1)) {
        item.json = s.Text(b + 5);
    } else {
        const auto at = static_cast<std::size_t>(std::max<std::int64_t>(0, s.Int(b + 1)));
        item.json = at <= item.raw.size() ? item.raw.substr(at) : std::string();
    }
    item.logged = r.logged;
    item.answeredStatus = r.status;
    return item;
}

// The text index's columns of a stored item, read with kRowColumns then kBodyColumns: its
// short texts (name, peer, status...), its request and reply, or a report's bytes and a
// JSON that is not their end. The writer indexes items from their rows with these, and
// gives the same again when it deletes them. The bytes are the statement's until it steps.
TextColumns StoredTexts(const Statement& s) {
    constexpr int b = kRowColumnCount;
    TextColumns columns;
    if (s.Int(1) != 1) {
        for (const int column : {7, 4, 12, 13, 19})
            AppendWord(columns.texts, s.View(column));
        columns.request = s.View(b + 2);
        columns.reply = s.View(b + 3);
        return columns;
    }
    for (const int column : {8, 4, 9, 10})
        AppendWord(columns.texts, s.View(column));
    columns.raw = s.View(b + 4);
    std::string_view json;
    if (s.IsNull(b + 1)) {
        json = s.View(b + 5);
    } else {
        const auto at = static_cast<std::size_t>(std::max<std::int64_t>(0, s.Int(b + 1)));
        json = at <= columns.raw.size() ? columns.raw.substr(at) : std::string_view();
    }
    if (!json.empty() && !columns.raw.ends_with(json)) {
        columns.joined.reserve(columns.raw.size() + 1 + json.size());
        columns.joined = columns.raw;
        columns.joined += '\n';
        columns.joined += json;
    }
    return columns;
}

// The words of the text index that begin with `prefix` (lower case), when there are at
// most `most` of them; nullopt when there are more.
using Expand = std::function<std::optional<std::vector<std::string>>(const std::string& prefix)>;

// The user's words as an FTS5 query that cannot be a syntax error: each word a quoted
// string (quotes doubled), all of them required; a word ending in '*' matches as a prefix.
// A prefix of letters and digits alone that few words of the index begin with is asked as
// those words (`expand`): FTS5 gathers every match of a prefix before it gives the first,
// and gives the first matches of a few words at once (a screen of `queue*` at ten million
// items: from about 200 ms to a few). Words without a letter or digit are left out (the
// index holds no such token); nullopt when nothing is left.
std::optional<std::string> TextQuery(std::string_view text, const Expand& expand) {
    std::string query;
    std::size_t i = 0;
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
               c == '\0';
    };
    while (i < text.size()) {
        while (i < text.size() && space(text[i]))
            ++i;
        std::size_t end = i;
        while (end < text.size() && !space(text[end]))
            ++end;
        std::string_view word = text.substr(i, end - i);
        i = end;
        bool prefix = false;
        while (!word.empty() && word.back() == '*') {
            word.remove_suffix(1);
            prefix = true;
        }
        const bool searchable = std::any_of(word.begin(), word.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') ||
                   (u >= 'A' && u <= 'Z');
        });
        if (!searchable)
            continue;
        if (!query.empty())
            query += " AND ";
        const bool oneToken = std::all_of(word.begin(), word.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        });
        if (prefix && oneToken && expand) {
            // The index holds its words in lower case (ASCII letters fold alone).
            std::string lower(word);
            for (char& c : lower) {
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            }
            if (const auto words = expand(lower); words && !words->empty()) {
                query += '(';
                for (std::size_t w = 0; w < words->size(); ++w) {
                    query += w == 0 ? "\"" : " OR \"";
                    for (const char c : (*words)[w]) {
                        if (c == '"')
                            query += '"';
                        query += c;
                    }
                    query += '"';
                }
                query += ')';
                continue;
            }
        }
        query += '"';
        for (const char c : word) {
            if (c == '"')
                query += '"';
            query += c;
        }
        query += '"';
        if (prefix)
            query += '*';
    }
    if (query.empty())
        return std::nullopt;
    return query;
}

using Parameter = std::variant<std::int64_t, std::string>;

// A SELECT over items for `criteria`: its FROM and WHERE, and the values to bind.
struct Selection {
    bool fullText = false;  // driven by the full-text index (its rowid is the id)
    bool textOnly = false;  // fullText, and nothing but the words asked for
    bool nothing = false;   // matches no item at all
    std::string from;
    std::string where;
    std::vector<Parameter> parameters;

    std::string IdColumn() const { return fullText ? "items_text.rowid" : "items.id"; }
};

// The text index's vocabulary: the words that begin with a prefix. A table of the reading
// connection's own (nothing is written to the file). FTS5 reads a word's matches to list
// it, so the words of a prefix are kept until the index grows.
class Vocabulary {
  public:
    explicit Vocabulary(Connection& db) {
        db.Exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.items_words USING "
                "fts5vocab(main, items_text, row)");
        m_words = Statement(db,
                            "SELECT term FROM temp.items_words WHERE term >= ? AND term < ? "
                            "ORDER BY term LIMIT ?");
        m_indexedTo = Statement(db, "SELECT indexed_to FROM items_text_progress WHERE id = 1");
    }

    // The words that begin with `prefix` (lower case); nullopt when there are more than
    // kPrefixWords.
    std::optional<std::vector<std::string>> Beginning(const std::string& prefix) {
        // Words come only with items indexed (a deletion leaves words that find nothing
        // more than the index holds).
        m_indexedTo.Reset();
        const std::int64_t indexedTo = m_indexedTo.Step() ? m_indexedTo.Int(0) : 0;
        m_indexedTo.Reset();
        if (indexedTo != m_cachedAt || m_cache.size() >= kPrefixesKept) {
            m_cache.clear();
            m_cachedAt = indexedTo;
        }
        if (const auto found = m_cache.find(prefix); found != m_cache.end())
            return found->second;
        m_words.Reset();
        m_words.BindText(1, prefix);
        // The words beginning with it sort from it to it with 0xFF after (an index word is
        // UTF-8, which never holds that byte).
        m_words.BindText(2, prefix + '\xff');
        m_words.Bind(3, kPrefixWords + 1);
        std::vector<std::string> words;
        while (m_words.Step())
            words.push_back(m_words.Text(0));
        m_words.Reset();
        std::optional<std::vector<std::string>> result;
        if (static_cast<int>(words.size()) <= kPrefixWords)
            result = std::move(words);
        m_cache.emplace(prefix, result);
        return result;
    }

  private:
    static constexpr std::size_t kPrefixesKept = 64;
    Statement m_words;
    Statement m_indexedTo;
    std::int64_t m_cachedAt = -1;
    std::map<std::string, std::optional<std::vector<std::string>>> m_cache;
};

class ReaderQueries {
  public:
    ReaderQueries(Connection& db, Vocabulary* words) : m_db(db), m_words(words) {}

    Selection Select(const Criteria& c) {
        Selection s;
        std::vector<std::string> conditions;
        const auto add = [&conditions](std::string condition) {
            conditions.push_back(std::move(condition));
        };
        const bool exchanges = c.requests || c.replies;
        if (!exchanges && !c.reports)
            s.nothing = true;
        else if (!exchanges)
            add("items.kind = 1");
        else if (!c.reports)
            add("items.kind = 0");
        if (!c.eventType.empty()) {
            add("items.event_type = ?");
            s.parameters.emplace_back(c.eventType);
        }
        if (!c.sender.empty() && c.senderPrefix) {
            // A range of the index: UTF-8 never holds the byte 0xFF.
            add("items.peer >= ? AND items.peer < ?");
            s.parameters.emplace_back(c.sender);
            s.parameters.emplace_back(c.sender + '\xff');
        } else if (!c.sender.empty()) {
            add("items.peer = ?");
            s.parameters.emplace_back(c.sender);
        }
        switch (c.status) {
            case StatusClass::Any:
                break;
            case StatusClass::Failed:
                add("items.failed = 1");
                break;
            case StatusClass::PbxFailed:
                add("items.pbx_failure IS NOT NULL");
                break;
            case StatusClass::Success:
                add("items.status_class = 2");
                break;
            case StatusClass::Redirect:
                add("items.status_class = 3");
                break;
            case StatusClass::ClientError:
                add("items.status_class = 4");
                break;
            case StatusClass::ServerError:
                add("items.status_class = 5");
                break;
        }
        if (c.fromUs) {
            add("items.time_us >= ?");
            s.parameters.emplace_back(*c.fromUs);
        }
        if (c.toUs) {
            add("items.time_us <= ?");
            s.parameters.emplace_back(*c.toUs);
        }
        std::optional<std::string> match;
        // A text of spaces alone searches for nothing, as an empty one.
        if (c.text.find_first_not_of(" \t\n\r\f\v") != std::string::npos) {
            Expand expand;
            if (m_words != nullptr) {
                expand = [this](const std::string& prefix) { return m_words->Beginning(prefix); };
            }
            match = TextQuery(c.text, expand);
            if (!match) {
                s.nothing = true;
            } else if (exchanges && !(c.requests && c.replies)) {
                // Only one part of the exchanges is wanted: the other part's column is left
                // out (the short texts and the reports' bytes stay).
                *match =
                    std::string(c.requests ? "{texts request report}" : "{texts reply report}") +
                    " : (" + *match + ")";
            }
        }
        // "What came after": the anchor shows whatever the other criteria say.
        std::optional<std::array<std::int64_t, 3>> after;
        if (c.cameAfter) {
            Statement anchor(m_db,
                             "SELECT time_us, duration_us FROM items WHERE id = ? AND kind = 0");
            anchor.Bind(1, *c.cameAfter);
            if (anchor.Step()) {
                const std::int64_t from = anchor.Int(0);
                after = {*c.cameAfter, from, from + anchor.Int(1) + c.within.count()};
            }
        }
        if (match && !after) {
            s.fullText = true;
            s.textOnly = conditions.empty() && !s.nothing;
            s.from = "items_text CROSS JOIN items ON items.id = items_text.rowid";
            conditions.insert(conditions.begin(), "items_text MATCH ?");
            s.parameters.insert(s.parameters.begin(), *match);
        } else {
            s.from = "items";
            if (match) {
                add("EXISTS (SELECT 1 FROM items_text WHERE items_text MATCH ? AND "
                    "items_text.rowid = items.id)");
                s.parameters.emplace_back(*match);
            }
        }
        std::string rest;
        for (const std::string& condition : conditions)
            rest += (rest.empty() ? "" : " AND ") + condition;
        if (after) {
            // The reports come from the time index (the window is seconds wide); left to
            // itself, the planner would rather walk every report of the kind index.
            std::string where = "items.id IN (SELECT ?";
            std::vector<Parameter> parameters{(*after)[0]};
            if (!s.nothing) {
                where +=
                    " UNION ALL SELECT items.id FROM items INDEXED BY items_time WHERE "
                    "items.time_us BETWEEN ? AND ? AND items.kind = 1";
                if (!rest.empty())
                    where += " AND " + rest;
                parameters.emplace_back((*after)[1]);
                parameters.emplace_back((*after)[2]);
                parameters.insert(parameters.end(), s.parameters.begin(), s.parameters.end());
            }
            s.where = where + ")";
            s.parameters = std::move(parameters);
            s.nothing = false;
        } else {
            s.where = rest.empty() ? "1" : rest;
        }
        return s;
    }

    Statement Prepare(const std::string& sql, const std::vector<Parameter>& parameters) {
        Statement stmt(m_db, sql);
        int index = 1;
        for (const Parameter& p : parameters) {
            if (const auto* n = std::get_if<std::int64_t>(&p))
                stmt.Bind(index++, *n);
            else
                stmt.BindText(index++, std::get<std::string>(p));
        }
        return stmt;
    }

  private:
    Connection& m_db;
    Vocabulary* m_words;  // the reader's, when it has one
};

}  // namespace

std::filesystem::path PathFor(const char* xdgDataHome, const char* home) {
    std::filesystem::path base;
    if (xdgDataHome != nullptr && *xdgDataHome != '\0' &&
        std::filesystem::path(xdgDataHome).is_absolute()) {
        base = xdgDataHome;
    } else if (home != nullptr && *home != '\0') {
        base = std::filesystem::path(home) / ".local" / "share";
    } else {
        return {};
    }
    return base / kAppFolder / kFileName;
}

std::filesystem::path DefaultPath() {
    const char* home = std::getenv("HOME");
    std::string fromPasswd;
    if (home == nullptr || *home == '\0') {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr && found->pw_dir != nullptr) {
            fromPasswd = found->pw_dir;
            home = fromPasswd.c_str();
        }
    }
    return PathFor(std::getenv("XDG_DATA_HOME"), home);
}

std::string EventTypeOf(const ReportItem& item) {
    return ReportEventType(item);
}

std::uint64_t DatabaseBytes(const std::filesystem::path& path) {
    std::uint64_t total = 0;
    for (const auto& file : {path, std::filesystem::path(path.string() + "-wal")}) {
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        if (!error)
            total += size;
    }
    return total;
}

// ---------------------------------------------------------------------------------------
// Reader

struct Reader::Impl {
    Connection db;
    // The text index's vocabulary: made once (when the reader opens), not at all when it
    // cannot be (prefixes are then searched as FTS5 does).
    std::unique_ptr<Vocabulary> words;
    bool wordsTried = false;
    // Contains, asked once an item by an import: prepared once.
    Statement contains;

    Vocabulary* Words() {
        if (!wordsTried) {
            wordsTried = true;
            try {
                words = std::make_unique<Vocabulary>(db);
            } catch (const SqliteError&) {
            }
        }
        return words.get();
    }
};

Reader::Reader(const std::filesystem::path& path)
    : m_impl(std::make_unique<Impl>(
          Impl{OpenDatabase(path.string(), OpenMode::Read, 5000), {}, false, {}})) {
    try {
        // Screens of a large History touch many index pages: keep them (the default is 2 MB).
        m_impl->db.Exec("PRAGMA cache_size = -32768");
        // Outside any snapshot: it changes this connection's schema.
        m_impl->Words();
    } catch (const SqliteError& e) {
        throw HistoryError(
            {QT_TRANSLATE_NOOP("Core", "The history cannot be read: %1"), {e.what()}});
    }
}

Reader::~Reader() = default;

namespace {

template <typename F>
auto Reading(F&& f) {
    try {
        return f();
    } catch (const SqliteError& e) {
        throw HistoryError(
            {QT_TRANSLATE_NOOP("Core", "The history cannot be read: %1"), {e.what()}});
    }
}

}  // namespace

std::int64_t Reader::Count(const Criteria& criteria, std::optional<std::int64_t> cap) {
    return Reading([&] {
        ReaderQueries queries(m_impl->db, m_impl->Words());
        const Selection s = queries.Select(criteria);
        if (s.nothing)
            return std::int64_t{0};
        if (!cap && !s.fullText && s.where == "1") {
            // SQLite counts a whole table fastest when asked just that.
            return m_impl->db.Integer("SELECT count(*) FROM items");
        }
        std::vector<Parameter> parameters = s.parameters;
        parameters.emplace_back(cap ? std::max<std::int64_t>(0, *cap) : std::int64_t{-1});
        // Every row of the text index is an item: words alone are counted there, without
        // reading the items.
        const std::string from = s.textOnly ? "items_text" : s.from;
        Statement stmt = queries.Prepare(
            "SELECT count(*) FROM (SELECT 1 FROM " + from + " WHERE " + s.where + " LIMIT ?)",
            parameters);
        return stmt.Step() ? stmt.Int(0) : 0;
    });
}

std::vector<Row> Reader::Page(const Criteria& criteria, Order order,
                              std::optional<std::int64_t> after, int limit) {
    return Reading([&] {
        std::vector<Row> rows;
        ReaderQueries queries(m_impl->db, m_impl->Words());
        const Selection s = queries.Select(criteria);
        if (s.nothing || limit <= 0)
            return rows;
        const bool newest = order == Order::NewestFirst;
        std::string sql =
            std::string("SELECT ") + kRowColumns + " FROM " + s.from + " WHERE " + s.where;
        std::vector<Parameter> parameters = s.parameters;
        if (after) {
            sql += " AND " + s.IdColumn() + (newest ? " < ?" : " > ?");
            parameters.emplace_back(*after);
        }
        sql += " ORDER BY " + s.IdColumn() + (newest ? " DESC" : " ASC") + " LIMIT ?";
        parameters.emplace_back(std::int64_t{limit});
        Statement stmt = queries.Prepare(sql, parameters);
        rows.reserve(static_cast<std::size_t>(std::min(limit, 1000)));
        while (stmt.Step())
            rows.push_back(RowFrom(stmt));
        return rows;
    });
}

std::vector<Row> Reader::Rows(const Criteria& criteria, Order order, std::int64_t offset,
                              int limit) {
    return Reading([&] {
        std::vector<Row> rows;
        ReaderQueries queries(m_impl->db, m_impl->Words());
        const Selection s = queries.Select(criteria);
        if (s.nothing || limit <= 0)
            return rows;
        const std::string sql = std::string("SELECT ") + kRowColumns + " FROM " + s.from +
                                " WHERE " + s.where + " ORDER BY " + s.IdColumn() +
                                (order == Order::NewestFirst ? " DESC" : " ASC") +
                                " LIMIT ? OFFSET ?";
        std::vector<Parameter> parameters = s.parameters;
        parameters.emplace_back(std::int64_t{limit});
        parameters.emplace_back(std::max<std::int64_t>(0, offset));
        Statement stmt = queries.Prepare(sql, parameters);
        while (stmt.Step())
            rows.push_back(RowFrom(stmt));
        return rows;
    });
}

std::optional<HistoryItem> Reader::Item(std::int64_t id) {
    return Reading([&]() -> std::optional<HistoryItem> {
        Statement stmt(m_impl->db, std::string("SELECT ") + kRowColumns + ", " + kBodyColumns +
                                       " FROM items WHERE id = ?");
        stmt.Bind(1, id);
        if (!stmt.Step())
            return std::nullopt;
        return ItemFrom(stmt);
    });
}

std::optional<Row> Reader::RowOf(std::int64_t id) {
    return Reading([&]() -> std::optional<Row> {
        Statement stmt(m_impl->db,
                       std::string("SELECT ") + kRowColumns + " FROM items WHERE id = ?");
        stmt.Bind(1, id);
        if (!stmt.Step())
            return std::nullopt;
        return RowFrom(stmt);
    });
}

bool Reader::Contains(const HistoryItem& item) {
    return Reading([&] {
        const auto* exchange = std::get_if<ExchangeItem>(&item);
        const auto* report = std::get_if<ReportItem>(&item);
        Statement& stmt = m_impl->contains;
        if (!stmt) {
            stmt = Statement(m_impl->db,
                             "SELECT 1 FROM items INDEXED BY items_time WHERE time_us = ? AND "
                             "kind = ? AND peer = ? AND port = ? AND coalesce(request, x'') = ? "
                             "AND coalesce(reply, x'') = ? AND coalesce(raw, x'') = ? LIMIT 1");
        }
        // The item's bytes are bound where they are: it outlives the step, and the
        // statement lets them go (Reset) before it returns.
        stmt.Reset();
        const std::string_view none;
        stmt.Bind(1, Micros(exchange ? exchange->started : report->received));
        stmt.Bind(2, exchange ? 0 : 1);
        stmt.BindTextView(3, exchange ? exchange->host : report->senderAddress);
        stmt.Bind(4, exchange ? exchange->port : report->senderPort);
        stmt.BindBlobView(5, exchange ? std::string_view(exchange->request) : none);
        stmt.BindBlobView(6, exchange ? std::string_view(exchange->reply) : none);
        stmt.BindBlobView(7, report ? std::string_view(report->raw) : none);
        struct Done {
            Statement& s;
            ~Done() { s.Reset(); }
        } done{stmt};
        return stmt.Step();
    });
}

std::int64_t Reader::MaxId() {
    return Reading([&] {
        // The highest id ever given, also after the items were cleared.
        return m_impl->db.Integer(
            "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE "
            "name = 'items'), 0), coalesce((SELECT max(id) FROM items), 0))");
    });
}

std::int64_t Reader::SearchableUpTo() {
    return Reading([&] {
        return m_impl->db.Integer("SELECT indexed_to FROM items_text_progress WHERE id = 1");
    });
}

std::int64_t Reader::NotSearchable() {
    return Reading([&] {
        return m_impl->db.Integer(
            "SELECT max(0, max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'items'), "
            "0), coalesce((SELECT max(id) FROM items), 0)) - "
            "(SELECT indexed_to FROM items_text_progress WHERE id = 1))");
    });
}

std::int64_t Reader::MinId() {
    return Reading([&] { return m_impl->db.Integer("SELECT coalesce(min(id), 0) FROM items"); });
}

std::int64_t Reader::DataVersion() {
    return Reading([&] { return m_impl->db.Integer("PRAGMA data_version"); });
}

namespace {

// The distinct values of an indexed column, one index seek each (not a scan of the table).
std::vector<std::string> Distinct(Connection& db, const std::string& column) {
    std::vector<std::string> values;
    Statement stmt(db, "WITH RECURSIVE v(x) AS (SELECT min(" + column + ") FROM items WHERE " +
                           column + " IS NOT NULL UNION ALL SELECT (SELECT min(" + column +
                           ") FROM items WHERE " + column +
                           " > v.x) FROM v WHERE v.x IS NOT NULL) "
                           "SELECT x FROM v WHERE x IS NOT NULL");
    while (stmt.Step())
        values.push_back(stmt.Text(0));
    return values;
}

}  // namespace

std::vector<std::string> Reader::EventTypes() {
    return Reading([&] { return Distinct(m_impl->db, "event_type"); });
}

std::vector<std::string> Reader::Senders() {
    return Reading([&] { return Distinct(m_impl->db, "peer"); });
}

void Reader::BeginSnapshot() {
    Reading([&] {
        EndSnapshot();
        m_impl->db.Exec("BEGIN");
        // The snapshot starts with the first read.
        m_impl->db.Integer("SELECT 1 FROM sqlite_schema LIMIT 1");
    });
}

void Reader::EndSnapshot() {
    Reading([&] {
        if (sqlite3_get_autocommit(m_impl->db.Get()) == 0)
            m_impl->db.Exec("COMMIT");
    });
}

void Reader::Interrupt() {
    sqlite3_interrupt(m_impl->db.Get());
}

void Reader::SetCacheBytes(std::size_t bytes) {
    Reading([&] {
        const std::string sql =
            "PRAGMA cache_size = -" + std::to_string(std::max<std::size_t>(bytes / 1024, 64));
        m_impl->db.Exec(sql.c_str());
        // What the cache holds beyond the new size goes now.
        sqlite3_db_release_memory(m_impl->db.Get());
    });
}

// ---------------------------------------------------------------------------------------
// Store

struct Store::Writer {
    // The parameters of one row, and the rows an INSERT writes at once.
    static constexpr int kItemColumns = 26;
    static constexpr int kRowsAtOnce = 16;

    Connection db;
    Statement insertItem;
    Statement insertItems;
    // What a row's parameters view while its INSERT runs: an exchange's certificate, a
    // report's event type.
    std::array<std::string, kRowsAtOnce> kept;
    Statement insertText;
    Statement deleteText;
    Statement oldest;
    Statement deleteItem;
    Statement indexedTo;
    Statement setIndexedTo;
    Statement unindexed;

    explicit Writer(Connection connection) : db(std::move(connection)) {
        // The indexes' pages stay in memory between batches (SQLite's default is 2 MB).
        db.Exec("PRAGMA cache_size = -65536");
        // Fewer checkpoints (each copies the log into the database and syncs both): a page
        // the batches keep changing (an index's top, the text index's structure) is copied
        // once per checkpoint, not once per batch. Up to about 40 MB of log.
        db.Exec("PRAGMA wal_autocheckpoint = 10000");
        // Deleted content is overwritten where that costs no extra writes: the text index's
        // merges delete pages all the time, and zeroing each cost a quarter of the rate.
        db.Exec("PRAGMA secure_delete = FAST");
        // The text index merges its segments sixteen at a time rather than four (FTS5's
        // default): each item's words are rewritten at every level they are merged into,
        // and with fewer levels the writer spends about a sixth less time per item. A search
        // then reads up to 15 segments a level instead of 3 (at a million items its first
        // screen stayed within a few milliseconds, a prefix's within 15). The setting is
        // kept in the file (items_text_config), so this writes only when it is not set yet;
        // older versions of the program keep it. A file another writer holds too long keeps
        // the default until the next open.
        try {
            if (db.Integer("SELECT coalesce((SELECT v FROM items_text_config WHERE "
                           "k = 'automerge'), 4)") != kTextAutomerge) {
                db.Exec(("INSERT INTO items_text(items_text, rank) VALUES('automerge', " +
                         std::to_string(kTextAutomerge) + ")")
                            .c_str());
            }
        } catch (const SqliteError&) {
            // The default stays.
        }
        const auto insert = [](int rows) {
            std::string sql =
                "INSERT OR FAIL INTO items(kind, time_us, duration_us, peer, port, secure, name, "
                "event_type, method, target, status, status_class, failed, status_text, outcome, "
                "failure, bytes_sent, bytes_received, logged, peer_certificate, json_at, request, "
                "reply, raw, json, pbx_failure) VALUES";
            for (int row = 0; row < rows; ++row) {
                sql += row == 0 ? "(" : ", (";
                for (int column = 1; column <= kItemColumns; ++column) {
                    sql += (column == 1 ? "?" : ", ?") +
                           std::to_string(row * kItemColumns + column);
                }
                sql += ")";
            }
            return sql;
        };
        insertItem = Statement(db, insert(1));
        insertItems = Statement(db, insert(kRowsAtOnce));
        insertText = Statement(db,
                               "INSERT INTO items_text(rowid, texts, request, reply, report) "
                               "VALUES(?, ?, ?, ?, ?)");
        deleteText = Statement(db,
                               "INSERT INTO items_text(items_text, rowid, texts, request, reply, "
                               "report) VALUES('delete', ?, ?, ?, ?, ?)");
        oldest = Statement(db, std::string("SELECT ") + kRowColumns + ", " + kBodyColumns +
                                   " FROM items WHERE time_us < ? ORDER BY time_us LIMIT " +
                                   std::to_string(kDeleteStep));
        deleteItem = Statement(db, "DELETE FROM items WHERE id = ?");
        indexedTo = Statement(db, "SELECT indexed_to FROM items_text_progress WHERE id = 1");
        setIndexedTo = Statement(db, "UPDATE items_text_progress SET indexed_to = ? WHERE id = 1");
        unindexed = Statement(db, std::string("SELECT ") + kRowColumns + ", " + kBodyColumns +
                                      " FROM items WHERE id > ? ORDER BY id LIMIT ?");
    }

    std::int64_t IndexedTo() {
        indexedTo.Reset();
        const std::int64_t to = indexedTo.Step() ? indexedTo.Int(0) : 0;
        indexedTo.Reset();
        return to;
    }

    void SetIndexedTo(std::int64_t to) {
        setIndexedTo.Reset();
        setIndexedTo.Bind(1, to);
        setIndexedTo.Step();
        setIndexedTo.Reset();
    }

    // The highest id ever given (also after the items were cleared).
    std::int64_t HighestId() {
        return db.Integer(
            "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'items'), 0), "
            "coalesce((SELECT max(id) FROM items), 0))");
    }

    struct Indexed {
        std::int64_t upTo = 0;   // how far the index goes now
        bool caughtUp = false;   // every item there is, is in it
    };
    // Gives the text index the words of up to `most` items after the last indexed, read
    // back from their rows, and moves the mark past them: one transaction, so the index
    // never holds an item twice or misses one, whoever writes (another process's writer
    // does the same, one after the other) and wherever a writer is killed.
    Indexed IndexStep(int most) {
        // Nothing to index: no write lock is asked for (another program may hold it for a
        // while, and a writer that has just opened would wait for it for nothing).
        if (const std::int64_t to = IndexedTo(); to >= HighestId())
            return {to, true};
        Transaction transaction(db);
        const std::int64_t from = IndexedTo();
        unindexed.Reset();
        unindexed.Bind(1, from);
        unindexed.Bind(2, most);
        Indexed result{from, false};
        int rows = 0;
        while (unindexed.Step()) {
            const std::int64_t id = unindexed.Int(0);
            Text(insertText, id, StoredTexts(unindexed));
            result.upTo = id;
            ++rows;
        }
        unindexed.Reset();
        if (rows < most) {
            // Nothing left after it: the mark goes to the highest id given, past the items
            // deleted before they were indexed.
            result.upTo = std::max(result.upTo, HighestId());
            result.caughtUp = true;
        }
        if (result.upTo != from)
            SetIndexedTo(result.upTo);
        transaction.Commit();
        return result;
    }

    // The item's bytes are bound where they are (no copy): every parameter is bound again
    // before each step, and the item outlives it.
    void Text(Statement& stmt, std::int64_t id, const TextColumns& columns) {
        stmt.Reset();
        stmt.Bind(1, id);
        stmt.BindTextView(2, columns.texts);
        stmt.BindTextView(3, columns.request);
        stmt.BindTextView(4, columns.reply);
        stmt.BindTextView(5, columns.Report());
        stmt.Step();
        stmt.Reset();
    }

    // Binds the item as the row `row` of an INSERT of several (its parameters follow those
    // of the rows before).
    void Bind(Statement& s, int row, const ExchangeItem& item) {
        const int b = row * kItemColumns;
        s.Bind(b + 1, 0);
        s.Bind(b + 2, Micros(item.started));
        s.Bind(b + 3, item.duration.count());
        s.BindTextView(b + 4, item.host);
        s.Bind(b + 5, item.port);
        s.Bind(b + 6, item.https ? 1 : 0);
        s.BindTextView(b + 7, item.requestName);
        s.BindNull(b + 8);
        s.BindTextView(b + 9, "");
        s.BindTextView(b + 10, "");
        s.Bind(b + 11, item.statusCode);
        s.Bind(b + 12, StatusClassOf(item.statusCode));
        s.Bind(b + 13, IsFailed(item) ? 1 : 0);
        s.BindTextView(b + 14, item.statusText);
        s.BindTextView(b + 15, item.outcome);
        s.Bind(b + 16, static_cast<std::int64_t>(item.failure));
        s.Bind(b + 17, static_cast<std::int64_t>(item.bytesSent));
        s.Bind(b + 18, static_cast<std::int64_t>(item.bytesReceived));
        s.Bind(b + 19, 0);
        std::string& certificate = kept[static_cast<std::size_t>(row)];
        certificate = item.peerCertificate ? CertificateJson(*item.peerCertificate) : std::string();
        if (item.peerCertificate)
            s.BindTextView(b + 20, certificate);
        else
            s.BindNull(b + 20);
        s.BindNull(b + 21);
        s.BindBlobView(b + 22, item.request);
        s.BindBlobView(b + 23, item.reply);
        s.BindNull(b + 24);
        s.BindNull(b + 25);
        if (item.pbxFailure.empty())
            s.BindNull(b + 26);
        else
            s.BindTextView(b + 26, item.pbxFailure);
    }

    void Bind(Statement& s, int row, const ReportItem& item) {
        const int b = row * kItemColumns;
        std::string& type = kept[static_cast<std::size_t>(row)];
        type = EventTypeOf(item);
        const bool tail = JsonIsRawTail(item);
        s.Bind(b + 1, 1);
        s.Bind(b + 2, Micros(item.received));
        s.Bind(b + 3, 0);
        s.BindTextView(b + 4, item.senderAddress);
        s.Bind(b + 5, item.senderPort);
        s.Bind(b + 6, item.http ? 1 : 0);
        s.BindTextView(b + 7, "");
        if (type.empty())
            s.BindNull(b + 8);
        else
            s.BindTextView(b + 8, type);
        s.BindTextView(b + 9, item.method);
        s.BindTextView(b + 10, item.target);
        s.Bind(b + 11, item.answeredStatus);
        s.Bind(b + 12, StatusClassOf(item.answeredStatus));
        s.Bind(b + 13, item.logged ? 0 : 1);
        s.BindTextView(b + 14, "");
        s.BindTextView(b + 15, "");
        s.Bind(b + 16, 0);
        s.Bind(b + 17, 0);
        s.Bind(b + 18, static_cast<std::int64_t>(item.raw.size()));
        s.Bind(b + 19, item.logged ? 1 : 0);
        s.BindNull(b + 20);
        if (tail) {
            s.Bind(b + 21, static_cast<std::int64_t>(item.raw.size() - item.json.size()));
            s.BindNull(b + 25);
        } else {
            s.BindNull(b + 21);
            s.BindBlobView(b + 25, item.json);
        }
        s.BindNull(b + 22);
        s.BindNull(b + 23);
        s.BindBlobView(b + 24, item.raw);
        s.BindNull(b + 26);
    }

    // Commits the rows of `items` (their words are indexed later: IndexStep); the id of the
    // last one.
    std::int64_t Write(const std::vector<HistoryItem>& items) {
        Transaction transaction(db);
        // Rows a statement at a time: each statement costs as much again as a few rows (its
        // start and end, the id sequence read and written). OR FAIL: a statement that fails
        // half-way keeps its first rows (the transaction is rolled back whole anyway), so
        // SQLite keeps no journal of its own for it.
        std::size_t i = 0;
        for (; i + kRowsAtOnce <= items.size(); i += kRowsAtOnce) {
            insertItems.Reset();
            for (int row = 0; row < kRowsAtOnce; ++row) {
                std::visit([this, row](const auto& item) { Bind(insertItems, row, item); },
                           items[i + static_cast<std::size_t>(row)]);
            }
            insertItems.Step();
            insertItems.Reset();
        }
        for (; i < items.size(); ++i) {
            insertItem.Reset();
            std::visit([this](const auto& item) { Bind(insertItem, 0, item); }, items[i]);
            insertItem.Step();
            insertItem.Reset();
        }
        const std::int64_t last = sqlite3_last_insert_rowid(db.Get());
        transaction.Commit();
        return last;
    }

    // One step of deleting the items before `beforeUs`; true when none is left.
    bool DeleteStep(std::int64_t beforeUs) {
        Transaction transaction(db);
        // Items after the mark have no words in the index to take out.
        const std::int64_t indexed = IndexedTo();
        oldest.Reset();
        oldest.Bind(1, beforeUs);
        std::vector<std::int64_t> ids;
        while (oldest.Step()) {
            const std::int64_t id = oldest.Int(0);
            ids.push_back(id);
            if (id <= indexed)
                Text(deleteText, id, StoredTexts(oldest));
        }
        oldest.Reset();
        for (const std::int64_t id : ids) {
            deleteItem.Reset();
            deleteItem.Bind(1, id);
            deleteItem.Step();
            deleteItem.Reset();
        }
        transaction.Commit();
        return ids.size() < static_cast<std::size_t>(kDeleteStep);
    }

    void ClearAll() {
        Transaction transaction(db);
        const std::int64_t highest = HighestId();
        db.Exec("DELETE FROM items; INSERT INTO items_text(items_text) VALUES('delete-all');");
        // Nothing is left to index.
        SetIndexedTo(highest);
        transaction.Commit();
    }

    // Gives some free pages back to the file system; true when none is left.
    bool ReclaimStep() {
        const std::int64_t before = db.Integer("PRAGMA freelist_count");
        db.Exec(("PRAGMA incremental_vacuum(" + std::to_string(kReclaimPages) + ")").c_str());
        const std::int64_t after = db.Integer("PRAGMA freelist_count");
        // A database without incremental vacuum keeps its free pages: nothing more to do.
        return after == 0 || after >= before;
    }
};

std::unique_ptr<Store> Store::Open(const std::filesystem::path& path, Message* error,
                                   const StoreOptions& options) {
    const auto fail = [error](Message why) {
        if (error != nullptr)
            *error = std::move(why);
        return nullptr;
    };
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            return fail(
                {QT_TRANSLATE_NOOP("Core", "The history folder \"%1\" cannot be created: %2."),
                 {path.parent_path().string(), ec.message()}});
        }
    }
    // The History holds what the PBX said: only its owner reads it. SQLite gives its log
    // files the database's permissions.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    try {
        auto writer = std::make_unique<Writer>(OpenDatabase(
            path.string(), OpenMode::Write, static_cast<int>(options.busyTimeout.count())));
        const bool reclaim = writer->db.Integer("PRAGMA freelist_count") > 0;
        std::unique_ptr<Store> store(new Store(path, options, std::move(writer)));
        if (reclaim) {
            std::lock_guard lock(store->m_mutex);
            store->m_chore = Chore::Reclaiming;
        }
        store->m_thread = std::thread([s = store.get()] { s->Run(); });
        return store;
    } catch (const HistoryError& e) {
        return fail(e.Sentence());
    } catch (const SqliteError& e) {
        return fail({QT_TRANSLATE_NOOP("Core", "The history file \"%1\" cannot be opened: %2"),
                     {path.string(), e.what()}});
    }
}

Store::Store(std::filesystem::path path, const StoreOptions& options,
             std::unique_ptr<Writer> writer)
    : m_path(std::move(path)), m_options(options), m_writer(std::move(writer)) {}

Store::~Store() {
    Close();
}

Store::AddResult Store::Add(HistoryItem item) {
    bool accepted = false;
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopping && m_queuedItems < m_options.queueCapacity) {
            // The writer sleeps only on an empty queue, or while it gathers a batch that is
            // not full yet: waking it for every item would cost the caller a system call each.
            wake = m_queue.empty() || m_queuedItems + 1 == m_options.batchMax;
            m_queue.emplace_back(std::move(item));
            ++m_queuedItems;
            ++m_accepted;
            accepted = true;
        }
    }
    if (wake)
        m_wake.notify_one();
    else if (!accepted)
        m_notRecorded.fetch_add(1);
    const std::uint64_t now = m_notRecorded.load();
    const std::uint64_t said = m_notRecordedSaid.exchange(now);
    return {now, now != said};
}

void Store::DeleteBefore(WallClock::time_point cutoff) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_queue.emplace_back(DeleteCommand{Micros(cutoff)});
        ++m_accepted;
    }
    m_wake.notify_one();
}

void Store::DeleteOlderThan(std::chrono::days days, WallClock::time_point now) {
    DeleteBefore(now - days);
}

void Store::Clear() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_queue.emplace_back(ClearCommand{});
        ++m_accepted;
    }
    m_wake.notify_one();
}

void Store::Flush() {
    Wait(true);
}

void Store::FlushCommitted() {
    Wait(false);
}

void Store::Wait(bool searchable, std::chrono::steady_clock::duration indexLimit) {
    std::unique_lock lock(m_mutex);
    const std::uint64_t target = m_accepted;
    // The writer stops gathering a batch for a caller that waits.
    ++m_flushing;
    m_wake.notify_one();
    const auto ended = [this] { return !m_thread.joinable() || m_stopping; };
    m_done.wait(lock, [&] {
        return ended() || (m_processed >= target && m_chore != Chore::Deleting);
    });
    if (searchable) {
        // The items committed by then are in the text index (the writer indexes ahead of a
        // deletion and of reclaiming space, and it may be indexing another writer's items).
        const std::int64_t committed = m_committedId;
        const auto indexed = [&] {
            return ended() || m_indexHolds > 0 || m_indexFailed || m_indexedId >= committed;
        };
        if (indexLimit == std::chrono::steady_clock::duration::max())
            m_done.wait(lock, indexed);
        else
            m_done.wait_for(lock, indexLimit, indexed);
    }
    --m_flushing;
}

void Store::HoldIndexing(bool hold) {
    {
        std::lock_guard lock(m_mutex);
        m_indexHolds = std::max(0, m_indexHolds + (hold ? 1 : -1));
    }
    m_wake.notify_one();
    m_done.notify_all();
}

bool Store::IndexWanted() const {
    return m_indexBehind && m_indexHolds == 0 && !m_indexFailed;
}

void Store::Close() {
    {
        std::unique_lock lock(m_mutex);
        if (!m_thread.joinable() || m_stopping)
            return;
    }
    Wait(true, kCloseIndexWait);
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_done.notify_all();
    m_thread.join();
    // The last connection to close checkpoints the log into the database and removes it.
    m_writer.reset();
}

std::size_t Store::Queued() const {
    std::lock_guard lock(m_mutex);
    return m_queuedItems;
}

std::string Store::LastError() const {
    std::lock_guard lock(m_mutex);
    return m_lastError;
}

void Store::Lose(std::uint64_t count, const std::string& why) {
    m_notRecorded.fetch_add(count);
    std::lock_guard lock(m_mutex);
    m_lastError = why;
}

void Store::Run() {
    // Linux gives each thread a niceness of its own. Failing to change it changes nothing.
    const pid_t self = ::gettid();
    errno = 0;
    const int niceness = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self));
    if (errno == 0) {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(self),
                      std::min(niceness + kWriterNiceness, 19));
    }
    std::vector<HistoryItem> batch;
    // The last turn indexed: with items waiting, the next one writes them.
    bool indexedLast = false;
    for (;;) {
        batch.clear();
        std::optional<Entry> command;
        Chore chore = Chore::None;
        std::int64_t deleteBeforeUs = 0;
        bool index = false;
        {
            std::unique_lock lock(m_mutex);
            const bool idle = m_queue.empty();
            m_wake.wait(lock, [this] {
                return !m_queue.empty() || m_chore != Chore::None || m_stopping || IndexWanted();
            });
            if (idle && !m_queue.empty() && !IndexWanted()) {
                // Items that trickle in (a report at a time) are gathered for a moment into
                // one transaction rather than committed one by one: a commit costs as much as
                // hundreds of rows. A full batch, a command, a Flush or Close ends the wait at
                // once.
                m_wake.wait_for(lock, kGatherTime, [this] {
                    return m_queuedItems >= m_options.batchMax ||
                           m_queue.size() != m_queuedItems || m_flushing > 0 || m_stopping;
                });
            }
            // The text index is filled when the queue is short: a burst goes to the rows
            // first (the queue holds it), and is indexed once it has passed.
            const bool queueShort =
                m_queue.empty() || (!indexedLast && m_queuedItems < kIndexWhenFewer);
            if (IndexWanted() && queueShort && !(m_stopping && m_queue.empty())) {
                index = true;
            } else if (!m_queue.empty()) {
                if (std::holds_alternative<HistoryItem>(m_queue.front())) {
                    while (!m_queue.empty() && batch.size() < m_options.batchMax &&
                           std::holds_alternative<HistoryItem>(m_queue.front())) {
                        batch.push_back(std::move(std::get<HistoryItem>(m_queue.front())));
                        m_queue.pop_front();
                    }
                    m_queuedItems -= batch.size();
                } else {
                    command = std::move(m_queue.front());
                    m_queue.pop_front();
                }
            } else if (m_stopping) {
                break;
            } else {
                chore = m_chore;
                deleteBeforeUs = m_deleteBeforeUs;
            }
        }
        indexedLast = index;
        std::uint64_t finished = 0;
        std::optional<Chore> nextChore;
        if (index) {
            try {
                const Writer::Indexed indexed = m_writer->IndexStep(kIndexStep);
                std::lock_guard lock(m_mutex);
                m_indexedId = std::max(m_indexedId, indexed.upTo);
                if (indexed.caughtUp && m_indexedId >= m_committedId)
                    m_indexBehind = false;
            } catch (const SqliteError& e) {
                // Tried again after the next batch; Flush does not wait for it meanwhile.
                std::lock_guard lock(m_mutex);
                m_lastError = e.what();
                m_indexFailed = true;
            }
        } else if (!batch.empty()) {
            try {
                const std::int64_t last = m_writer->Write(batch);
                std::lock_guard lock(m_mutex);
                m_committedId = std::max(m_committedId, last);
                m_indexBehind = true;
                m_indexFailed = false;
            } catch (const SqliteError& e) {
                Lose(batch.size(), e.what());
            }
            finished = batch.size();
        } else if (command) {
            finished = 1;
            if (const auto* remove = std::get_if<DeleteCommand>(&*command)) {
                std::lock_guard lock(m_mutex);
                m_deleteBeforeUs = m_chore == Chore::Deleting
                                       ? std::max(m_deleteBeforeUs, remove->beforeUs)
                                       : remove->beforeUs;
                m_chore = Chore::Deleting;
            } else {
                try {
                    m_writer->ClearAll();
                    std::lock_guard lock(m_mutex);
                    if (m_chore == Chore::None)
                        m_chore = Chore::Reclaiming;
                } catch (const SqliteError& e) {
                    Lose(0, e.what());
                }
            }
        } else if (chore == Chore::Deleting) {
            try {
                if (m_writer->DeleteStep(deleteBeforeUs))
                    nextChore = Chore::Reclaiming;
            } catch (const SqliteError& e) {
                Lose(0, e.what());
                nextChore = Chore::None;
            }
        } else if (chore == Chore::Reclaiming) {
            try {
                if (m_writer->ReclaimStep())
                    nextChore = Chore::None;
            } catch (const SqliteError& e) {
                Lose(0, e.what());
                nextChore = Chore::None;
            }
        }
        {
            std::lock_guard lock(m_mutex);
            m_processed += finished;
            // A deletion asked for meanwhile goes on from where it is.
            if (nextChore && !(m_chore == Chore::Deleting && m_deleteBeforeUs != deleteBeforeUs))
                m_chore = *nextChore;
        }
        m_done.notify_all();
    }
    std::lock_guard lock(m_mutex);
    m_done.notify_all();
}

}  // namespace morvane::history
