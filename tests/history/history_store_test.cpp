// The History store on real files: items round-trip byte for byte, the filters and the
// search select what they say, Add never waits and counts what it could not record, a
// writer killed in the middle of a batch loses nothing it had committed, two processes
// write at once, and the schema is created, kept or refused as its version says.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "history/history_store.h"
#include "history/schema.h"
#include "tests/support/temp_dir.h"
#include "tests/support/waiting.h"

namespace morvane::history {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

constexpr std::int64_t kBaseUs = 1'700'000'000'000'000;  // 2023-11-14, to the microsecond

// Converts a microsecond count since the clock's epoch into a WallClock time point; At(0) is the
// epoch itself, which the clock-range test compares against.
WallClock::time_point At(std::int64_t us) {
    return WallClock::time_point(std::chrono::microseconds(us));
}

// Builds an exchange from the fields the tests vary. Status 0 stands for an exchange that got no
// answer: it sets the ConnectionRefused failure and its outcome text, while any other status gives
// Answered and no failure. Only 200 gets a status text.
ExchangeItem Exchange(std::string name, std::string host, int status, std::int64_t timeUs,
                      std::string request = {}, std::string reply = {}) {
    ExchangeItem item;
    item.started = At(timeUs);
    item.requestName = std::move(name);
    item.host = std::move(host);
    item.port = 8088;
    item.statusCode = status;
    item.statusText = status == 200 ? "OK" : "";
    item.request = std::move(request);
    item.reply = std::move(reply);
    item.duration = 5ms;
    // The byte counts follow the request and reply, so an exchange built without a body reports 0
    // bytes sent and received.
    item.bytesSent = item.request.size();
    item.bytesReceived = item.reply.size();
    item.failure = status == 0 ? ExchangeFailure::ConnectionRefused : ExchangeFailure::None;
    item.outcome = status == 0 ? "Connection refused" : "Answered";
    return item;
}

// Builds a received report. A nonzero status means it came over HTTP: raw is then a POST whose
// Content-Length is the JSON's size and whose tail is the JSON, so "{}" gives Content-Length: 2.
// With status 0, raw is the bare JSON.
ReportItem Report(std::string sender, std::string json, bool logged, int status,
                  std::int64_t timeUs) {
    ReportItem item;
    item.received = At(timeUs);
    item.senderAddress = std::move(sender);
    item.senderPort = 40000;
    item.http = status != 0;
    if (item.http) {
        item.method = "POST";
        item.target = "/report";
        item.raw = "POST /report HTTP/1.1\r\nContent-Length: " + std::to_string(json.size()) +
                   "\r\n\r\n" + json;
    } else {
        item.raw = json;
    }
    // An unlogged report keeps its raw bytes but no JSON; answeredStatus is still recorded, as the
    // 422 cases below rely on.
    item.json = logged ? json : "";
    item.logged = logged;
    item.answeredStatus = status;
    return item;
}

// Records a non-fatal failure with the error's English text when the open fails. EXPECT is used
// because ASSERT cannot return from a function with a value, so every caller still asserts on the
// returned pointer itself.
std::unique_ptr<Store> OpenStore(const std::filesystem::path& path, StoreOptions options = {}) {
    Message error;
    auto store = Store::Open(path, &error, options);
    EXPECT_NE(store, nullptr) << error.English();
    return store;
}

// The first value `sql` gives, through a read-only connection of the test's own.
std::string Query(const std::filesystem::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    // An empty string comes back when the file does not open, the SQL does not prepare, no row is
    // returned or the first column is NULL; callers cannot tell these apart from an empty text
    // value.
    std::string value;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        }
        // Finalizing a null statement does nothing, so this also runs when prepare failed.
        sqlite3_finalize(stmt);
    }
    // Closed on every path: sqlite3_open_v2 can hand back a handle even when it fails, and closing
    // a null handle does nothing.
    sqlite3_close(db);
    return value;
}

// SQLite's own opinion of a file.
std::string Pragma(const std::filesystem::path& path, const std::string& pragma) {
    return Query(path, "PRAGMA " + pragma);
}

// Compares two items field by field. The variant index is asserted first so that the std::get
// calls below cannot throw on a kind mismatch, and the certificate fields are compared only after
// both sides are shown to have one or both to lack one.
void ExpectSame(const HistoryItem& want, const HistoryItem& got) {
    ASSERT_EQ(want.index(), got.index());
    if (const auto* w = std::get_if<ExchangeItem>(&want)) {
        const auto& g = std::get<ExchangeItem>(got);
        EXPECT_EQ(w->started, g.started);
        EXPECT_EQ(w->requestName, g.requestName);
        EXPECT_EQ(w->host, g.host);
        EXPECT_EQ(w->port, g.port);
        EXPECT_EQ(w->https, g.https);
        EXPECT_EQ(w->request, g.request);
        EXPECT_EQ(w->reply, g.reply);
        EXPECT_EQ(w->statusCode, g.statusCode);
        EXPECT_EQ(w->statusText, g.statusText);
        EXPECT_EQ(w->duration, g.duration);
        EXPECT_EQ(w->bytesSent, g.bytesSent);
        EXPECT_EQ(w->bytesReceived, g.bytesReceived);
        EXPECT_EQ(w->failure, g.failure);
        EXPECT_EQ(w->outcome, g.outcome);
        EXPECT_EQ(w->pbxFailure, g.pbxFailure);
        ASSERT_EQ(w->peerCertificate.has_value(), g.peerCertificate.has_value());
        if (w->peerCertificate) {
            const PeerCertificate& wc = *w->peerCertificate;
            const PeerCertificate& gc = *g.peerCertificate;
            EXPECT_EQ(wc.subject, gc.subject);
            EXPECT_EQ(wc.issuer, gc.issuer);
            EXPECT_EQ(wc.notBefore, gc.notBefore);
            EXPECT_EQ(wc.notAfter, gc.notAfter);
            EXPECT_EQ(wc.subjectAltNames, gc.subjectAltNames);
            EXPECT_EQ(wc.sha256, gc.sha256);
            EXPECT_EQ(wc.selfSigned, gc.selfSigned);
            EXPECT_EQ(wc.pem, gc.pem);
        }
        return;
    }
    // Any item that is not an exchange is compared as a report; std::get throws bad_variant_access
    // for any other alternative, which ends the test.
    const auto& w = std::get<ReportItem>(want);
    const auto& g = std::get<ReportItem>(got);
    EXPECT_EQ(w.received, g.received);
    EXPECT_EQ(w.senderAddress, g.senderAddress);
    EXPECT_EQ(w.senderPort, g.senderPort);
    EXPECT_EQ(w.http, g.http);
    EXPECT_EQ(w.method, g.method);
    EXPECT_EQ(w.target, g.target);
    EXPECT_EQ(w.raw, g.raw);
    EXPECT_EQ(w.json, g.json);
    EXPECT_EQ(w.logged, g.logged);
    EXPECT_EQ(w.answeredStatus, g.answeredStatus);
}

// How many items the text index holds words for, as it counts them itself (the first
// number of its averages record): an item indexed twice counts twice, one left out not at
// all, and words taken out of an item that had none make it go wrong.
std::int64_t IndexedItems(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    // -1 means the file or the index's data table could not be read; 0 means the table was read
    // but the record is absent.
    std::int64_t n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        // The averages record is kept under id 1 of the index's data table, and its first varint
        // is the count this helper returns.
        if (sqlite3_prepare_v2(db, "SELECT block FROM items_text_data WHERE id = 1", -1, &stmt,
                               nullptr) == SQLITE_OK) {
            n = 0;
            if (sqlite3_step(stmt) == SQLITE_ROW) {
                // A SQLite varint: seven bits a byte, the high bit saying more follow.
                const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0));
                const int size = sqlite3_column_bytes(stmt, 0);
                // Worked example: bytes 0x81 0x00 give (1 << 7) | 0 = 128, and a single byte 0x05
                // gives 5. At most nine bytes are read, and the ninth adds all eight of its bits,
                // as the varint format defines it.
                for (int i = 0; i < size && i < 9; ++i) {
                    if (i == 8) {
                        n = (n << 8) | bytes[i];
                        break;
                    }
                    n = (n << 7) | (bytes[i] & 0x7f);
                    if ((bytes[i] & 0x80) == 0)
                        break;
                }
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return n;
}

// The text index's own check of itself (an empty string when it agrees).
std::string IndexCheck(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    // The default is the answer when the file will not open. sqlite3_open creates a missing file,
    // so a missing path reaches the check, which then fails and returns SQLite's message.
    std::string why = "cannot open";
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        // The check writes: it waits for the store's writer as any connection does, rather
        // than fail when the writer is in the middle of a transaction.
        sqlite3_busy_timeout(db, 5000);
        // On failure the failing statement's message is returned, so an expectation of "" shows
        // the reason in its output.
        why = sqlite3_exec(db,
                           "INSERT INTO items_text(items_text, rank) VALUES('integrity-check', 0)",
                           nullptr, nullptr, nullptr) == SQLITE_OK
                  ? ""
                  : sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return why;
}

// Items of every shape the index is given words for, `tag` among their words (a word of
// its own, and the end of others; two tags differ in their first two letters): an exchange
// (its name, request and reply), a report whose JSON is the end of its bytes, one whose
// JSON is apart from bytes that are not UTF-8, and one not logged (no JSON).
std::vector<HistoryItem> Shapes(const std::string& tag, std::int64_t timeUs) {
    // The four items are one microsecond apart, so within a set they sort in the order listed.
    ExchangeItem exchange = Exchange("name" + tag, "192.0.2.1", 200, timeUs,
                                     "POST /x-ray " + tag, R"({"said":"reply)" + tag + "\"}");
    ReportItem tail = Report("192.0.2.2", R"({"event":"Tail","note":"phrase words )" + tag + "\"}",
                             true, 200, timeUs + 1);
    ReportItem apart = Report("192.0.2.3", R"({"type":"Apart","json)" + tag + "\":1}", true, 200,
                              timeUs + 2);
    // raw is replaced so that the JSON no longer ends the bytes. The \xff, \xfe and \x80 bytes
    // make them invalid UTF-8, while raw<tag> and <tag> still stand as words between them.
    apart.raw = "POST / HTTP/1.1\r\n\r\n\xff\xfe raw" + tag + " " + tag + " \x80\r\n0";
    // Not logged with status 422: Report keeps the HTTP bytes but leaves json empty, so the "a
    // report not logged" search can find body<tag> only in the raw bytes.
    ReportItem unlogged = Report(
        "192.0.2.4", R"({"event":"Unlogged","why":"body)" + tag + " " + tag + "\"}", false, 422,
        timeUs + 3);
    return {exchange, tail, apart, unlogged};
}

// Searches over Shapes: the words of each part, and how many items of one set of shapes
// each finds.
struct Search {
    const char* what;
    Criteria criteria;
    // The hits within one set of four shapes; ExpectFound multiplies it by the number of sets
    // recorded with that tag.
    int perSet;
};

std::vector<Search> ShapeSearches(const std::string& tag) {
    // Criteria search requests and replies unless told otherwise; the reports flag keeps its
    // default, so reports are searched too.
    const auto text = [](std::string words, bool requests = true, bool replies = true) {
        Criteria c;
        c.text = std::move(words);
        c.requests = requests;
        c.replies = replies;
        return c;
    };
    // The prefix case takes two letters of the tag: "one" gives replyon*, which matches replyone
    // and cannot match the other set's word, because two tags differ in their first two letters.
    // "not in replies" expects 0 because x-ray appears only in the request.
    return {
        {"an exchange's name", text("name" + tag), 1},
        {"its request, a phrase (x-ray)", text("x-ray " + tag, true, false), 1},
        {"not in replies", text("x-ray " + tag, false, true), 0},
        {"its reply", text("reply" + tag), 1},
        {"a report's JSON, the end of its bytes", text("phrase words " + tag), 1},
        {"a JSON apart from its bytes", text("json" + tag), 1},
        {"the bytes that are not UTF-8", text("raw" + tag), 1},
        {"a report not logged", text("body" + tag), 1},
        {"every item of the set", text(tag), 4},
        {"a sender's", text("192.0.2.3 " + tag), 1},
        {"a prefix", text("reply" + tag.substr(0, 2) + "*"), 1},
    };
}

TEST(HistoryPath, FollowsTheXdgDataDirectory) {
    // Each case passes the two values directly: nullptr is an unset variable and "" one that is
    // set but empty. When neither gives an absolute directory, the expected path is empty.
    struct Case {
        const char* xdg;
        const char* home;
        const char* want;
    };
    const Case cases[] = {
        {"/data", "/home/u", "/data/MorvaneAPIDemo/history.sqlite"},
        {nullptr, "/home/u", "/home/u/.local/share/MorvaneAPIDemo/history.sqlite"},
        {"", "/home/u", "/home/u/.local/share/MorvaneAPIDemo/history.sqlite"},
        // Relative paths are not valid there and are ignored.
        {"relative/data", "/home/u", "/home/u/.local/share/MorvaneAPIDemo/history.sqlite"},
        {"/data", nullptr, "/data/MorvaneAPIDemo/history.sqlite"},
        {nullptr, nullptr, ""},
        {nullptr, "", ""},
    };
    for (const Case& c : cases) {
        // The message names both inputs and prints "(unset)" for nullptr, so a failure identifies
        // its case.
        EXPECT_EQ(PathFor(c.xdg, c.home).string(), c.want)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

TEST(HistoryStore, ItemsComeBackAsTheyWere) {
    TempDir dir;
    const auto path = dir.Path() / "sub" / "history.sqlite";  // the folder is made

    ExchangeItem tls = Exchange("Login", "pbx.example.com", 0, kBaseUs + 1);
    tls.https = true;
    tls.failure = ExchangeFailure::TlsUntrusted;
    tls.outcome = "The certificate is not trusted.";
    // The explicit length keeps the embedded NUL and the bytes after it; a plain C string would
    // end at the \x00.
    tls.request = std::string("POST /x HTTP/1.1\r\n\r\n\x00\xff\xfe{\"a\":1}", 27);
    tls.peerCertificate = PeerCertificate{"CN=pbx",
                                          "CN=Test CA",
                                          "2025-01-31 12:00:00 UTC",
                                          "2035-01-31 12:00:00 UTC",
                                          {"DNS:pbx.example.com", "IP:192.0.2.10"},
                                          "AB:CD:EF",
                                          true,
                                          "-----BEGIN CERTIFICATE-----\n"};
    // A name holding non-ASCII UTF-8 bytes, an IPv6 host, and a reply whose explicit length of 26
    // keeps its NUL and the bytes that are not UTF-8.
    ExchangeItem answered =
        Exchange("Query \xe4\xb8\xad", "2001:db8::1", 200, kBaseUs + 2, "GET /api HTTP/1.1\r\n\r\n",
                 std::string("HTTP/1.1 200 OK\r\n\r\n\x80\x81\x00 bin", 26));
    answered.duration = 123456us;
    answered.bytesSent = 1'000'000'000'000ULL;  // beyond 32 bits
    ExchangeItem empty;                         // nothing set at all
    ReportItem tail =
        Report("192.0.2.10", R"({"event":"CallStart","id":1})", true, 200, kBaseUs + 3);
    ReportItem separate = tail;  // the log's JSON is not the end of the bytes (chunked)
    separate.raw = "POST / HTTP/1.1\r\n\r\n1c\r\n{\"type\":\"Ring\"}\r\n0\r\n\r\n";
    separate.json = "{\"type\":\"Ring\"}";
    ReportItem rawBytes =
        Report("192.0.2.11", std::string("\xff\x00{\"event\":\"X\"}", 15), false, 0, kBaseUs + 4);
    ReportItem emptyReport;
    // Answered 200, but the PBX's JSON says the call failed.
    ExchangeItem pbxSaid = Exchange("Extension", "192.0.2.10", 200, kBaseUs + 5, "GET /ext",
                                    R"({"status":"Failed","errcode":10005})");
    pbxSaid.pbxFailure = "Failed: 10005 TOKEN INVALID";
    // Each item is paired with the name its row must show: the request name for an exchange, and
    // for a report the event or type member of its JSON.
    const std::vector<std::pair<HistoryItem, std::string>> cases = {
        {tls, "Login"},     {answered, "Query \xe4\xb8\xad"},
        {empty, ""},        {tail, "CallStart"},
        {separate, "Ring"}, {rawBytes, "X"},  // a body not logged: its JSON from the brace
        {emptyReport, ""},  {pbxSaid, "Extension"},
    };
    // The cases again after them: the writer puts several rows in one statement, each
    // case then in another place of it.
    constexpr std::size_t kCopies = 5;
    {
        auto store = OpenStore(path);
        ASSERT_NE(store, nullptr);
        for (std::size_t copy = 0; copy < kCopies; ++copy) {
            for (const auto& c : cases)
                EXPECT_FALSE(store->Add(c.first).changed);
        }
        // Flush waits until everything queued is written, so the count and the reader below see
        // every Add.
        store->Flush();
        EXPECT_EQ(store->NotRecorded(), 0u) << store->LastError();
    }
    Reader reader(path);
    // Ids start at 1 and follow the order of Add, so id i + 1 holds case i modulo the case count;
    // with 8 cases and 5 copies that is ids 1 to 40.
    ASSERT_EQ(reader.Count({}), static_cast<std::int64_t>(kCopies * cases.size()));
    for (std::size_t i = 0; i < kCopies * cases.size(); ++i) {
        const auto id = static_cast<std::int64_t>(i + 1);
        SCOPED_TRACE("item " + std::to_string(id));
        const auto item = reader.Item(id);
        ASSERT_TRUE(item.has_value());
        ExpectSame(cases[i % cases.size()].first, *item);
        const auto row = reader.RowOf(id);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->name, cases[i % cases.size()].second);
    }
    // Id 6 is the sixth case, rawBytes: a report answered with status 0 reads as failed, and its
    // received bytes are the raw length, 15.
    const Row row = *reader.RowOf(6);
    EXPECT_EQ(row.kind, Kind::Report);
    EXPECT_TRUE(row.failed);
    EXPECT_EQ(row.bytesReceived, rawBytes.raw.size());
    // Id 1 is the TLS case, whose failure kind is kept.
    EXPECT_EQ(reader.RowOf(1)->failure, ExchangeFailure::TlsUntrusted);
    EXPECT_TRUE(reader.RowOf(1)->failed);
    EXPECT_FALSE(reader.RowOf(2)->failed);
    EXPECT_TRUE(reader.RowOf(2)->pbxFailure.empty());
    // Id 8 was answered 200 yet reads as failed, because the PBX's failure text is set.
    EXPECT_TRUE(reader.RowOf(8)->failed);
    EXPECT_EQ(reader.RowOf(8)->pbxFailure, "Failed: 10005 TOKEN INVALID");
    // NULL, not an empty text, when the PBX said nothing (readers test IS NOT NULL).
    EXPECT_EQ(Query(path, "SELECT count(*) FROM items WHERE pbx_failure IS NOT NULL"),
              std::to_string(kCopies));
    // An id beyond the 40 written gives no item rather than an error.
    EXPECT_FALSE(reader.Item(99).has_value());
    // Only its owner reads the History.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(HistoryStore, TimesBeyondTheClockReadAsItsEnds) {
    // Ids 1 and 2 receive the largest and smallest 64-bit values. The reader must clamp them to
    // the clock's ends instead of overflowing, and the checks bound them loosely: more than 200
    // years past the base, and more than 200 years before the epoch.
    TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    {
        auto store = OpenStore(path);
        ASSERT_NE(store, nullptr);
        // Leaving the block destroys the store, which commits both rows before the file is edited
        // behind its back.
        store->Add(Exchange("a", "h", 200, kBaseUs));
        store->Add(Exchange("b", "h", 200, kBaseUs));
    }
    // A file edited by hand.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The minimum is written as an expression because SQLite would read the literal
    // 9223372036854775808 as a floating value, not an integer.
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE items SET time_us = 9223372036854775807 WHERE id = 1;"
                           "UPDATE items SET time_us = -9223372036854775807 - 1 WHERE id = 2;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    Reader reader(path);
    const auto late = reader.Item(1);
    const auto early = reader.Item(2);
    ASSERT_TRUE(late && early);
    EXPECT_GT(std::get<ExchangeItem>(*late).started,
              At(kBaseUs) + std::chrono::hours(24 * 365 * 200));
    EXPECT_LT(std::get<ExchangeItem>(*early).started, At(0) - std::chrono::hours(24 * 365 * 200));
}

// The items every filter case below runs against, in the order they are recorded (ids 1-9).
class HistoryQueries : public ::testing::Test {
  protected:
    void SetUp() override {
        path = dir.Path() / "history.sqlite";
        // Times are out of step with the ids: R2 and R3 fall between E1 and E4, and R6 at +31 s
        // comes just after E5 at +30 s, which the time-range and came-after cases depend on. The
        // statuses cover each class: 200, 404, 0, 503, 302, and for reports 422 and 0.
        ExchangeItem login =
            Exchange("Login", "192.0.2.10", 200, kBaseUs, "POST /api/v2/login {\"user\":\"admin\"}",
                     "HTTP/1.1 200 OK\r\n\r\n{\"token\":\"abc123\"}");
        ExchangeItem query = Exchange("QueryCall", "192.0.2.10", 404, kBaseUs + 20'000'000,
                                      "GET /api/v2/call?id=42", "{\"error\":\"no such call\"}");
        // "Not Found" gives E4 the word "not", which the "NOT is a word" case finds.
        query.statusText = "Not Found";
        query.duration = 1ms;
        ExchangeItem reboot =
            Exchange("Reboot", "pbx.example.com", 0, kBaseUs + 30'000'000, "POST /api/v2/reboot");
        ExchangeItem status = Exchange("Status", "192.0.2.10", 503, kBaseUs + 40'000'000,
                                       "GET /api/v2/status", "{\"state\":\"overloaded\"}");
        ExchangeItem move =
            Exchange("Move", "192.0.2.10", 302, kBaseUs + 50'000'000, "GET /old", "Location: /new");
        ReportItem refused =
            Report("192.0.2.20", R"({"type":"Heartbeat","note":"say \"AND\" NOT-here"})", false,
                   422, kBaseUs + 31'000'000);
        refused.json.clear();
        // A label is the item's kind (E exchange, R report) and its id, so each expected string
        // reads as ids in order.
        const std::vector<std::pair<std::string, HistoryItem>> items = {
            {"E1", login},
            {"R2", Report("192.0.2.10", R"({"event":"CallStart","call":"c-1"})", true, 200,
                          kBaseUs + 1'000'000)},
            {"R3", Report("192.0.2.20", R"({"event":"CallEnd","reason":"busy-line"})", true, 200,
                          kBaseUs + 3'000'000)},
            {"E4", query},
            {"E5", reboot},
            {"R6", refused},
            {"E7", status},
            {"E8", move},
            {"R9", Report("192.0.2.30",
                          "{\"event\":\"CallStart\",\"call\":\"c-2\",\"note\":\"\xe6\x97\xa5\xe6"
                          "\x9c\xac\xe8\xaa\x9e text\"}",
                          true, 0, kBaseUs + 55'000'000)},
        };
        auto store = OpenStore(path);
        ASSERT_NE(store, nullptr);
        // Recorded in vector order, so label k belongs to id k; Labels depends on that.
        for (const auto& [label, item] : items) {
            labels.push_back(label);
            store->Add(item);
        }
        // Close commits the queue before the count is checked, so every filter case runs against
        // all nine items.
        store->Close();
        ASSERT_EQ(store->NotRecorded(), 0u) << store->LastError();
    }

    // The labels of the rows, oldest first.
    std::string Labels(const std::vector<Row>& rows) const {
        std::string out;
        for (const Row& row : rows) {
            if (!out.empty())
                out += ' ';
            out += labels.at(static_cast<std::size_t>(row.id - 1));
        }
        return out;
    }

    TempDir dir;
    std::filesystem::path path;
    std::vector<std::string> labels;
};

TEST_F(HistoryQueries, SelectWhatTheCriteriaSay) {
    struct Case {
        const char* what;
        Criteria criteria;
        const char* want;
    };
    // Starts from default criteria (every kind, no filter, no text) and lets the lambda change
    // only the fields under test.
    const auto with = [](auto set) {
        Criteria c;
        set(c);
        return c;
    };
    // One second in microseconds.
    const std::int64_t s = 1'000'000;
    // The came-after cases anchor on an exchange. cameAfter = 4 gives E4 alone, because its window
    // ends long before R6 at +31 s. cameAfter = 2 names a report, which is no anchor, so the
    // filter is ignored and all nine come back.
    const Case cases[] = {
        {"everything", {}, "E1 R2 R3 E4 E5 R6 E7 E8 R9"},
        {"reports", with([](Criteria& c) { c.requests = c.replies = false; }), "R2 R3 R6 R9"},
        {"exchanges", with([](Criteria& c) { c.reports = false; }), "E1 E4 E5 E7 E8"},
        {"a request part is an exchange", with([](Criteria& c) { c.replies = c.reports = false; }),
         "E1 E4 E5 E7 E8"},
        {"no kind", with([](Criteria& c) { c.requests = c.replies = c.reports = false; }), ""},
        {"event type", with([](Criteria& c) { c.eventType = "CallStart"; }), "R2 R9"},
        {"type member", with([](Criteria& c) { c.eventType = "Heartbeat"; }), "R6"},
        {"event type in any case", with([](Criteria& c) { c.eventType = "callstart"; }), ""},
        {"sender", with([](Criteria& c) { c.sender = "192.0.2.10"; }), "E1 R2 E4 E7 E8"},
        {"sender is exact", with([](Criteria& c) { c.sender = "192.0.2"; }), ""},
        {"sender's beginning", with([](Criteria& c) {
             // "192.0.2." begins every numeric sender but not pbx.example.com, so only E5 drops
             // out.
             c.sender = "192.0.2.";
             c.senderPrefix = true;
         }),
         "E1 R2 R3 E4 R6 E7 E8 R9"},
        {"sender's beginning, whole", with([](Criteria& c) {
             c.sender = "192.0.2.2";
             c.senderPrefix = true;
         }),
         "R3 R6"},
        {"host name", with([](Criteria& c) { c.sender = "pbx.example.com"; }), "E5"},
        {"success", with([](Criteria& c) { c.status = StatusClass::Success; }), "E1 R2 R3"},
        {"redirect", with([](Criteria& c) { c.status = StatusClass::Redirect; }), "E8"},
        {"client error", with([](Criteria& c) { c.status = StatusClass::ClientError; }), "E4 R6"},
        {"server error", with([](Criteria& c) { c.status = StatusClass::ServerError; }), "E7"},
        {"failed", with([](Criteria& c) { c.status = StatusClass::Failed; }), "E5 R6"},
        {"sender and status", with([](Criteria& c) {
             c.sender = "192.0.2.20";
             c.status = StatusClass::ClientError;
         }),
         "R6"},
        {"sender and failed", with([](Criteria& c) {
             c.sender = "192.0.2.10";
             c.status = StatusClass::Failed;
         }),
         ""},
        {"time range", with([&](Criteria& c) {
             // Both bounds are inclusive: E4 at +20 s and E7 at +40 s are in, with E5 and R6
             // between them.
             c.fromUs = kBaseUs + 20 * s;
             c.toUs = kBaseUs + 40 * s;
         }),
         "E4 E5 R6 E7"},
        {"came after", with([](Criteria& c) { c.cameAfter = 1; }), "E1 R2 R3"},
        {"came after, within a second", with([](Criteria& c) {
             // The window runs from the anchor's start through its end plus within. E1 lasts 5 ms,
             // so with one second R2 at +1 s is in and R3 at +3 s is out; the default within keeps
             // R3.
             c.cameAfter = 1;
             c.within = 1s;
         }),
         "E1 R2"},
        {"came after: until the end plus within", with([](Criteria& c) { c.cameAfter = 4; }), "E4"},
        {"came after, one type", with([](Criteria& c) {
             // The anchor is listed even when the other filters would drop it: E5 has no event
             // type, while R6, a Heartbeat, is filtered out.
             c.cameAfter = 5;
             c.eventType = "CallStart";
         }),
         "E5"},
        {"came after, reports kept", with([](Criteria& c) { c.cameAfter = 5; }), "E5 R6"},
        {"came after a report: no anchor", with([](Criteria& c) { c.cameAfter = 2; }),
         "E1 R2 R3 E4 E5 R6 E7 E8 R9"},
        {"came after, searched", with([](Criteria& c) {
             // Text narrows what follows the anchor: R2 holds the word call ("call":"c-1"), R3
             // only callend, and the anchor E1 stays without the word.
             c.cameAfter = 1;
             c.text = "call";
         }),
         "E1 R2"},
        {"word in a reply", with([](Criteria& c) { c.text = "token"; }), "E1"},
        {"any case", with([](Criteria& c) { c.text = "TOKEN"; }), "E1"},
        {"digits", with([](Criteria& c) { c.text = "abc123"; }), "E1"},
        {"name and request", with([](Criteria& c) { c.text = "login"; }), "E1"},
        {"whole words", with([](Criteria& c) { c.text = "call"; }), "R2 E4 R9"},
        {"prefix", with([](Criteria& c) { c.text = "call*"; }), "R2 R3 E4 R9"},
        {"all words", with([](Criteria& c) { c.text = "such no"; }), "E4"},
        {"a word missing", with([](Criteria& c) { c.text = "no elephant"; }), ""},
        {"host words", with([](Criteria& c) { c.text = "example"; }), "E5"},
        {"outcome", with([](Criteria& c) { c.text = "refused"; }), "E5"},
        {"Japanese", with([](Criteria& c) { c.text = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"; }),
         "R9"},
        {"bytes that are not UTF-8", with([](Criteria& c) { c.text = "\xff\xfe \x80"; }), ""},
        {"a NUL between words",
         with([](Criteria& c) { c.text = std::string("token\0abc123", 12); }), "E1"},
        {"leading quote", with([](Criteria& c) { c.text = "\"token"; }), "E1"},
        {"quoted", with([](Criteria& c) { c.text = "\"token\""; }), "E1"},
        {"hyphen joins a phrase", with([](Criteria& c) { c.text = "busy-line"; }), "R3"},
        {"minus is no NOT", with([](Criteria& c) { c.text = "-busy"; }), "R3"},
        {"AND is a word", with([](Criteria& c) { c.text = "AND"; }), "R6"},
        {"NOT is a word", with([](Criteria& c) { c.text = "NOT"; }), "E4 R6"},  // "Not Found"
        {"OR is a word", with([](Criteria& c) { c.text = "token OR busy"; }), ""},
        {"NEAR and brackets", with([](Criteria& c) { c.text = "NEAR(token busy)"; }), ""},
        {"column syntax", with([](Criteria& c) { c.text = "reply:token {texts}"; }), ""},
        {"caret", with([](Criteria& c) { c.text = "^token"; }), "E1"},
        {"a star alone", with([](Criteria& c) { c.text = "*"; }), ""},
        {"a minus alone", with([](Criteria& c) { c.text = "-"; }), ""},
        {"only spaces: no search", with([](Criteria& c) { c.text = " \t "; }),
         "E1 R2 R3 E4 E5 R6 E7 E8 R9"},
        {"requests only: not in the reply", with([](Criteria& c) {
             // token appears only in E1's reply, so with replies off nothing is found.
             c.replies = false;
             c.text = "token";
         }),
         ""},
        {"replies only", with([](Criteria& c) {
             // With requests off the reply is still searched, so E1 is found.
             c.requests = false;
             c.text = "token";
         }),
         "E1"},
        {"requests only: the name counts", with([](Criteria& c) {
             // E7 has status in its name and in its request path, both searched while replies are
             // off.
             c.replies = false;
             c.text = "status";
         }),
         "E7"},
        {"replies only: reports whole", with([](Criteria& c) {
             // callstart lies in the reports R2 and R9, which are searched whole even when
             // requests are off.
             c.requests = false;
             c.text = "callstart";
         }),
         "R2 R9"},
        {"search and sender", with([](Criteria& c) {
             // call alone finds R2, E4 and R9; the sender keeps R2 and E4, since R9 came from
             // 192.0.2.30.
             c.text = "call";
             c.sender = "192.0.2.10";
         }),
         "R2 E4"},
        {"search and failed", with([](Criteria& c) {
             // Neither failed item, E5 or R6, holds the word call.
             c.text = "call";
             c.status = StatusClass::Failed;
         }),
         ""},
        {"search and event type", with([](Criteria& c) {
             // The single letter c is a whole word in the call ids c-1 and c-2 of R2 and R9, both
             // of type CallStart.
             c.text = "c";
             c.eventType = "CallStart";
         }),
         "R2 R9"},
    };
    Reader reader(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is checked three ways: oldest first, by Count, and newest first reversed, all
        // of which must give the same labels.
        std::vector<Row> rows = reader.Page(c.criteria, Order::OldestFirst, std::nullopt, 100);
        EXPECT_EQ(Labels(rows), c.want);
        EXPECT_EQ(reader.Count(c.criteria), static_cast<std::int64_t>(rows.size()));
        std::vector<Row> newest = reader.Page(c.criteria, Order::NewestFirst, std::nullopt, 100);
        std::reverse(newest.begin(), newest.end());
        EXPECT_EQ(Labels(newest), c.want);
    }
}

TEST_F(HistoryQueries, ListsEventTypesAndSenders) {
    Reader reader(path);
    EXPECT_EQ(reader.EventTypes(), (std::vector<std::string>{"CallEnd", "CallStart", "Heartbeat"}));
    EXPECT_EQ(reader.Senders(), (std::vector<std::string>{"192.0.2.10", "192.0.2.20", "192.0.2.30",
                                                          "pbx.example.com"}));
}

TEST(HistoryStore, PagesFollowOneAnotherWithoutGapsOrRepeats) {
    TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    constexpr int kItems = 250;
    {
        // Batches of at most 16 spread the 250 items over many commits.
        auto store = OpenStore(path, {.queueCapacity = 1000, .batchMax = 16});
        ASSERT_NE(store, nullptr);
        for (int i = 0; i < kItems; ++i) {
            // Every third item carries the word searched for; times run backwards, which
            // the order (as recorded) does not follow.
            store->Add(Exchange("n" + std::to_string(i), "192.0.2.1", 200, kBaseUs - i,
                                i % 3 == 0 ? "needle" : "hay"));
        }
    }
    Reader reader(path);
    Criteria needle;
    needle.text = "needle";
    // Items i = 0, 3, …, 249 carry needle, which is 249 / 3 + 1 = 84.
    for (const auto& [criteria, total] : {std::pair{Criteria{}, kItems}, {needle, 84}}) {
        for (const Order order : {Order::NewestFirst, Order::OldestFirst}) {
            std::vector<std::int64_t> ids;
            std::optional<std::int64_t> after;
            // Paging by the last id seen must agree row for row with offset paging at the same
            // position. The loop ends at the first empty page, and 100 pages cap it.
            for (int page = 0; page < 100; ++page) {
                const auto rows = reader.Page(criteria, order, after, 50);
                const auto byOffset =
                    reader.Rows(criteria, order, static_cast<std::int64_t>(ids.size()), 50);
                ASSERT_EQ(rows.size(), byOffset.size());
                for (std::size_t i = 0; i < rows.size(); ++i)
                    EXPECT_EQ(rows[i].id, byOffset[i].id);
                if (rows.empty())
                    break;
                for (const Row& row : rows)
                    ids.push_back(row.id);
                after = rows.back().id;
            }
            ASSERT_EQ(ids.size(), static_cast<std::size_t>(total));
            // Ids strictly rising or falling, together with the exact total, rule out both gaps
            // and repeats.
            for (std::size_t i = 1; i < ids.size(); ++i)
                EXPECT_TRUE(order == Order::NewestFirst ? ids[i] < ids[i - 1]
                                                        : ids[i] > ids[i - 1]);
        }
        EXPECT_EQ(reader.Count(criteria), total);
        // A count with a limit stops at that limit: 10 for a limit of 10, the true total when the
        // limit is above it.
        EXPECT_EQ(reader.Count(criteria, 10), 10);
        EXPECT_EQ(reader.Count(criteria, 1000), total);
    }
    EXPECT_EQ(reader.MaxId(), kItems);
}

TEST(HistoryStore, CountsWhatItCouldNotRecordAndSaysSoOnce) {
    TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    // A queue of 4, batches of 2 and a 50 ms busy timeout make the writer give up quickly while
    // another connection holds the lock.
    auto store = OpenStore(path, {.queueCapacity = 4, .batchMax = 2, .busyTimeout = 50ms});
    ASSERT_NE(store, nullptr);
    // Another connection holds the write lock: the writer cannot commit.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // The writer may be looking at the text index's progress just after opening.
    sqlite3_busy_timeout(other, 10000);
    // BEGIN IMMEDIATE takes the write lock at once, so each commit the store's writer tries waits
    // out its busy timeout and fails.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    const auto first = store->Add(Exchange("a", "h", 200, kBaseUs));
    EXPECT_EQ(first.notRecorded, 0u);
    EXPECT_FALSE(first.changed);
    // More than the queue holds: the rest are not recorded at once, and Add does not wait.
    for (int i = 0; i < 20; ++i)
        store->Add(Exchange("b", "h", 200, kBaseUs));
    store->Flush();
    // 21 is the first item plus the twenty after it: the ones turned away by the full queue and
    // the ones whose commits timed out add up to every Add made while the lock was held.
    EXPECT_EQ(store->NotRecorded(), 21u);
    EXPECT_NE(store->LastError(), "");

    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Once the lock is released, the next Add reports the count with changed set, once; the Add
    // after it reports the same count with changed false.
    const auto said = store->Add(Exchange("c", "h", 200, kBaseUs));
    EXPECT_EQ(said.notRecorded, 21u);
    EXPECT_TRUE(said.changed);
    const auto again = store->Add(Exchange("d", "h", 200, kBaseUs));
    EXPECT_EQ(again.notRecorded, 21u);
    EXPECT_FALSE(again.changed);
    store->Flush();
    EXPECT_EQ(store->NotRecorded(), 21u);
    Reader reader(path);
    // Only c and d, added after the rollback, reach the file.
    EXPECT_EQ(reader.Count({}), 2);
}

TEST(HistoryStore, ClosingCommitsWhatIsQueuedAndReadersSeeIt) {
    TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    auto store = OpenStore(path, {.queueCapacity = 10000, .batchMax = 100});
    ASSERT_NE(store, nullptr);
    Reader reader(path);
    // Read before any write, so a commit made later shows as a different value.
    const std::int64_t version = reader.DataVersion();
    EXPECT_EQ(reader.MaxId(), 0);
    EXPECT_EQ(reader.MinId(), 0);
    for (int i = 0; i < 5000; ++i)
        store->Add(Report("192.0.2.1", "{\"event\":\"E" + std::to_string(i % 7) + "\"}", true, 200,
                          kBaseUs + i));
    // Destroying the store commits all 5000 queued items before it returns; the reader sees them
    // without a Flush.
    store.reset();
    EXPECT_EQ(reader.Count({}), 5000);
    EXPECT_EQ(reader.MaxId(), 5000);
    EXPECT_EQ(reader.MinId(), 1);
    EXPECT_NE(reader.DataVersion(), version);
    // i % 7 gives the seven event types E0 to E6.
    EXPECT_EQ(reader.EventTypes().size(), 7u);
}

TEST(HistoryStore, DeletesOldItemsAndClearsWithTheirWords) {
    TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    auto store = OpenStore(path, {.queueCapacity = 10000, .batchMax = 64});
    ASSERT_NE(store, nullptr);
    const WallClock::time_point now = At(kBaseUs);
    constexpr int kOld = 1500;  // several deletion steps
    // 86'400'000'000 µs is one day, so the old items are 40 days old, beyond the 30 days kept
    // below.
    const std::int64_t oldUs = kBaseUs - std::int64_t{40} * 86'400'000'000;
    for (int i = 0; i < kOld; ++i) {
        // Every kind of item the index is given words for, as they go again when deleted.
        switch (i % 4) {
            case 0:
                store->Add(Exchange("old", "192.0.2.1", 200, oldUs + i, "ancient words",
                                    std::string(2000, 'x')));
                break;
            case 1:  // the JSON is the end of the bytes
                store->Add(Report("192.0.2.3", R"({"event":"Old","text":"ancient"})", true, 200,
                                  oldUs + i));
                break;
            case 2: {  // the JSON apart from the bytes, which are not UTF-8
                ReportItem item = Report("192.0.2.3", R"({"type":"Old"})", true, 200, oldUs + i);
                item.raw =
                    "POST / HTTP/1.1\r\n\r\n\xff\xfe ancient \x80 e\r\n{\"type\":\"Old\"}\r\n0";
                store->Add(item);
                break;
            }
            default:  // not logged: no JSON, a type from the body
                store->Add(Report("192.0.2.4", R"({"event":"Old","why":"ancient"})", false, 422,
                                  oldUs + i));
        }
    }
    {
        // Bytes and a JSON apart from them, both short enough to live inside their strings.
        ReportItem item = Report("192.0.2.5", "{}", true, 0, oldUs + kOld);
        item.raw = "ancient";
        item.json = "quaint";
        store->Add(item);
    }
    store->Flush();
    Reader reader(path);
    Criteria quaint;
    quaint.text = "quaint";
    // Before the deletion quaint is found once, from the JSON kept apart from the raw bytes.
    EXPECT_EQ(reader.Count(quaint), 1);
    // One day old, well inside 30 days: kept.
    store->Add(Report("192.0.2.2", R"({"event":"Fresh","text":"recent words"})", true, 200,
                      kBaseUs - 86'400'000'000));
    store->Add(Exchange("new", "192.0.2.1", 200, kBaseUs, "recent request"));
    // now is passed in, so the cutoff is the base minus 30 days whatever the real clock says.
    store->DeleteOlderThan(std::chrono::days(30), now);
    store->Flush();
    Criteria ancient;
    ancient.text = "ancient";
    Criteria recent;
    recent.text = "recent";
    // The two kept items are the Fresh report and the new exchange.
    EXPECT_EQ(reader.Count({}), 2);
    EXPECT_EQ(reader.Count(ancient), 0);
    EXPECT_EQ(reader.Count(recent), 2);
    // Their words went from the index too (a join with the items would hide words left
    // behind for rows that are gone).
    EXPECT_EQ(Query(path, "SELECT count(*) FROM items_text('ancient OR old OR quaint')"), "0");
    EXPECT_EQ(Query(path, "SELECT count(*) FROM items_text('recent')"), "2");
    // The deleted items' pages go back to the file system, in steps.
    EXPECT_TRUE(test::Eventually([&] { return Pragma(path, "freelist_count") == "0"; }));

    // Taken before Clear, so the next id can be shown to be above every id given so far.
    const std::int64_t before = reader.MaxId();
    store->Clear();
    store->Add(Exchange("after", "192.0.2.1", 200, kBaseUs, "recent after the clear"));
    store->Flush();
    const auto rows = reader.Page({}, Order::NewestFirst, std::nullopt, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "after");
    EXPECT_GT(rows[0].id, before);  // ids are never given twice
    EXPECT_EQ(reader.MinId(), rows[0].id);
    EXPECT_EQ(reader.Count(recent), 1);
    // Clear took the Fresh report, and the exchange added since has no event type, so none remain.
    EXPECT_EQ(reader.EventTypes(), std::vector<std::string>{});
    store.reset();
    // Checked after the store is gone, so no write is in progress.
    EXPECT_EQ(Pragma(path, "integrity_check"), "ok");
    // The full-text index agrees with itself after the deletions.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(
        sqlite3_exec(db, "INSERT INTO items_text(items_text, rank) VALUES('integrity-check', 0)",
                     nullptr, nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Searches over two sets of Shapes, each row's count for each: what the reader finds.
void ExpectFound(Reader& reader, int one, int two, const char* when) {
    for (const auto& [tag, sets] : {std::pair<std::string, int>{"one", one}, {"two", two}}) {
        for (const Search& search : ShapeSearches(tag)) {
            SCOPED_TRACE(std::string(when) + ", " + tag + ": " + search.what);
            // With 300 sets and "every item of the set" (4 per set), a tag with all its sets
            // recorded expects 1200, and a tag with 0 sets expects 0 for every search.
            const std::int64_t want = std::int64_t{search.perSet} * sets;
            EXPECT_EQ(reader.Count(search.criteria), want);
            // A page large enough for every hit checks that Page agrees with Count.
            const auto page = reader.Page(search.criteria, Order::NewestFirst, std::nullopt, 5000);
            EXPECT_EQ(static_cast<std::int64_t>(page.size()), want);
        }
    }
}

TEST(HistoryStore, TheTextIndexCatchesUpWithTheRows) {
    TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    auto store = OpenStore(path, {.queueCapacity = 10000, .batchMax = 64});
    ASSERT_NE(store, nullptr);
    constexpr int kSets = 300;  // several batches each
    for (int i = 0; i < kSets; ++i) {
        for (HistoryItem& item : Shapes("one", kBaseUs + i * 10))
            store->Add(std::move(item));
    }
    store->Flush();  // committed and searchable
    Reader reader(path);
    EXPECT_EQ(reader.NotSearchable(), 0);
    // Four items per set over 300 sets: ids up to 1200 are searchable.
    EXPECT_EQ(reader.SearchableUpTo(), 4 * kSets);

    // Held back: the rows are there, their words are not.
    store->HoldIndexing(true);
    for (int i = 0; i < kSets; ++i) {
        for (HistoryItem& item : Shapes("two", kBaseUs + 10'000 + i * 10))
            store->Add(std::move(item));
    }
    store->Flush();  // while held, committed only
    EXPECT_EQ(reader.Count({}), 8 * kSets);
    EXPECT_EQ(reader.MaxId(), 8 * kSets);
    // The searchable mark stays at 1200 while ids reach 2400.
    EXPECT_EQ(reader.SearchableUpTo(), 4 * kSets);
    EXPECT_EQ(reader.NotSearchable(), 4 * kSets);
    // Set two's rows exist, but no search finds them yet.
    ExpectFound(reader, kSets, 0, "held");
    // A search with a filter goes through the items, and finds no more.
    Criteria reports;
    reports.text = "two";
    reports.requests = reports.replies = false;
    reports.sender = "192.0.2.3";
    EXPECT_EQ(reader.Count(reports), 0);
    // The index still holds words for exactly the first 1200 items.
    EXPECT_EQ(IndexedItems(path), 4 * kSets);

    store->HoldIndexing(false);
    store->Flush();
    EXPECT_EQ(reader.NotSearchable(), 0);
    EXPECT_EQ(reader.SearchableUpTo(), 8 * kSets);
    // Both sets are found in full once indexing resumes.
    ExpectFound(reader, kSets, kSets, "caught up");
    EXPECT_EQ(reader.Count(reports), kSets);
    EXPECT_EQ(IndexedItems(path), 8 * kSets);

    // FlushCommitted waits for the rows; Flush for the words too.
    store->HoldIndexing(true);
    store->Add(Exchange("late", "192.0.2.1", 200, kBaseUs, "lateword"));
    // Returns once the row is committed, with indexing still held.
    store->FlushCommitted();
    Criteria late;
    late.text = "lateword";
    EXPECT_EQ(reader.Count({}), 8 * kSets + 1);
    EXPECT_EQ(reader.Count(late), 0);
    store->HoldIndexing(false);
    store->Flush();
    EXPECT_EQ(reader.Count(late), 1);
    store.reset();
    // The index checks out, and the one late item brings its count to 2401.
    EXPECT_EQ(IndexCheck(path), "");
    EXPECT_EQ(IndexedItems(path), 8 * kSets + 1);
}

TEST(HistoryStore, APrefixFindsWhatItsWordsFind) {
    TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    auto store = OpenStore(path);
    ASSERT_NE(store, nullptr);
    store->Add(Exchange("a", "192.0.2.1", 200, kBaseUs, "POST /queuejoin trunk1"));      // 1
    store->Add(Report("192.0.2.2", R"({"event":"QueueLeave"})", true, 200, kBaseUs + 1));  // 2
    store->Add(Exchange("b", "192.0.2.1", 200, kBaseUs + 2, "GET /", "Queued"));          // 3
    store->Add(Report("192.0.2.2", R"({"event":"Quest"})", true, 200, kBaseUs + 3));       // 4
    // More words beginning alike than a prefix is asked as (ids 5 to 104).
    for (int i = 0; i < 100; ++i) {
        store->Add(Report("192.0.2.3", "{\"event\":\"Pre" + std::to_string(i) + "\"}", true, 200,
                          kBaseUs + 10 + i));
    }
    store->Flush();
    Reader reader(path);
    const auto ids = [](std::int64_t from, std::int64_t to) {
        std::vector<std::int64_t> all;
        for (std::int64_t id = from; id <= to; ++id)
            all.push_back(id);
        return all;
    };
    // Pre0 is id 5, so Pre<i> is id 5 + i: pre1* matches Pre1 (id 6) and Pre10 to Pre19 (ids 15 to
    // 24).
    std::vector<std::int64_t> pre1 = {6};
    for (std::int64_t id = 15; id <= 24; ++id)
        pre1.push_back(id);
    struct Case {
        const char* text;
        bool requests;
        std::vector<std::int64_t> ids;
    };
    // que* adds Quest (id 4) to the queue words. With requests off, queue* keeps the report
    // QueueLeave (2) and the reply Queued (3). pre* quest* needs both words in one item, which
    // none has.
    const Case cases[] = {
        {"queue*", true, {1, 2, 3}},
        {"QUEUE*", true, {1, 2, 3}},
        {"queue* trunk1", true, {1}},
        {"trunk1 queue*", true, {1}},
        {"que*", true, {1, 2, 3, 4}},
        {"queue*", false, {2, 3}},  // replies and reports
        {"queuejoin*", true, {1}},  // a whole word
        {"pre*", true, ids(5, 104)},
        {"pre1*", true, pre1},
        {"pre* quest*", true, {}},
        {"zzz*", true, {}},
        {"que\"ue*", true, {}},  // not letters and digits alone: as FTS5 reads it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.requests ? "" : ", replies"));
        Criteria criteria;
        criteria.text = c.text;
        criteria.requests = c.requests;
        std::vector<std::int64_t> got;
        for (const Row& row : reader.Page(criteria, Order::OldestFirst, std::nullopt, 1000))
            got.push_back(row.id);
        EXPECT_EQ(got, c.ids);
        EXPECT_EQ(reader.Count(criteria), static_cast<std::int64_t>(c.ids.size()));
        // Newest first, a page at a time, as the window reads it.
        std::vector<std::int64_t> newest;
        std::optional<std::int64_t> after;
        for (int pages = 0; pages < 100; ++pages) {
            const auto page = reader.Page(criteria, Order::NewestFirst, after, 7);
            for (const Row& row : page)
                newest.push_back(row.id);
            // A page shorter than 7 is the last; when the hits are a multiple of 7, one further
            // empty page is read.
            if (page.size() < 7)
                break;
            after = page.back().id;
        }
        std::reverse(newest.begin(), newest.end());
        EXPECT_EQ(newest, c.ids);
    }
    // Words indexed after the reader opened are found too.
    store->Add(Report("192.0.2.2", R"({"event":"QueueNew"})", true, 200, kBaseUs + 500));
    store->Flush();
    Criteria queue;
    queue.text = "queue*";
    // queuejoin, QueueLeave, Queued and the new QueueNew: 4.
    EXPECT_EQ(reader.Count(queue), 4);
}

TEST(HistoryStore, DeletingAndClearingKeepTheIndexRightAboveTheMark) {
    TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    auto store = OpenStore(path, {.queueCapacity = 10000, .batchMax = 64});
    ASSERT_NE(store, nullptr);
    const std::int64_t oldUs = kBaseUs - std::int64_t{40} * 86'400'000'000;
    constexpr int kSets = 200;  // several deletion steps
    // Old items, half of them indexed; then new ones, not indexed.
    for (int i = 0; i < kSets; ++i) {
        for (HistoryItem& item : Shapes("one", oldUs + i * 10))
            store->Add(std::move(item));
    }
    store->Flush();
    store->HoldIndexing(true);
    for (int i = 0; i < kSets; ++i) {
        for (HistoryItem& item : Shapes("two", oldUs + 10'000 + i * 10))
            store->Add(std::move(item));
    }
    for (int i = 0; i < kSets; ++i) {
        for (HistoryItem& item : Shapes("three", kBaseUs + i * 10))
            store->Add(std::move(item));
    }
    // Sets one and two are 40 days old and go; set three, at the base, stays. Set one was indexed
    // and set two was not, so the deletion must take words out only for the rows that had them.
    store->DeleteOlderThan(std::chrono::days(30), At(kBaseUs));
    store->Flush();
    Reader reader(path);
    EXPECT_EQ(reader.Count({}), 4 * kSets);
    EXPECT_EQ(IndexCheck(path), "");
    // No words are left: set one's went with its rows, and set three's are not indexed yet.
    EXPECT_EQ(IndexedItems(path), 0);
    ExpectFound(reader, 0, 0, "deleted, held");
    store->HoldIndexing(false);
    store->Flush();
    EXPECT_EQ(reader.NotSearchable(), 0);
    // Set three's 800 items are now indexed, and nothing else is.
    EXPECT_EQ(IndexedItems(path), 4 * kSets);
    ExpectFound(reader, 0, 0, "deleted, caught up");
    for (const Search& search : ShapeSearches("three")) {
        SCOPED_TRACE(search.what);
        EXPECT_EQ(reader.Count(search.criteria), std::int64_t{search.perSet} * kSets);
    }

    // Cleared with items after the mark: nothing is left to index, and what comes after
    // is indexed from there.
    store->HoldIndexing(true);
    for (HistoryItem& item : Shapes("one", kBaseUs))
        store->Add(std::move(item));
    // Clear removes the set-one items added while indexing was held, before their words were
    // taken.
    store->Clear();
    for (HistoryItem& item : Shapes("two", kBaseUs))
        store->Add(std::move(item));
    store->Flush();
    // Only set two's four items, added after the clear, remain.
    EXPECT_EQ(reader.Count({}), 4);
    EXPECT_EQ(IndexedItems(path), 0);
    EXPECT_EQ(reader.NotSearchable(), 4);
    store->HoldIndexing(false);
    store->Flush();
    EXPECT_EQ(reader.NotSearchable(), 0);
    EXPECT_EQ(reader.SearchableUpTo(), reader.MaxId());
    ExpectFound(reader, 0, 1, "cleared");
    store.reset();
    EXPECT_EQ(IndexCheck(path), "");
    // Only those four items hold words.
    EXPECT_EQ(IndexedItems(path), 4);
    EXPECT_EQ(Pragma(path, "integrity_check"), "ok");
}

TEST(HistorySchema, AnEmptyFileBecomesCurrent) {
    TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    { std::ofstream(path.string()); }
    ASSERT_EQ(std::filesystem::file_size(path), 0u);
    auto store = OpenStore(path);
    ASSERT_NE(store, nullptr);
    store->Add(Exchange("kept", "h", 200, kBaseUs));
    store.reset();
    EXPECT_EQ(Pragma(path, "user_version"), std::to_string(kSchemaVersion));
    EXPECT_EQ(Pragma(path, "journal_mode"), "wal");
    EXPECT_EQ(Pragma(path, "auto_vacuum"), "2");  // incremental
    // The text index merges sixteen segments at a time (the writer's rate depends on it).
    EXPECT_EQ(Query(path, "SELECT v FROM items_text_config WHERE k = 'automerge'"), "16");
    // Opened again: nothing is redone, the items stay.
    store = OpenStore(path);
    ASSERT_NE(store, nullptr);
    store.reset();
    Reader reader(path);
    EXPECT_EQ(reader.Count({}), 1);
}

TEST(HistorySchema, RefusesWhatItCannotReadAndLeavesItAlone) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string setup;  // SQL for a new database; empty: `bytes` as the file
        std::string bytes;
        const char* text;  // the sentence, untranslated
        const char* says;  // part of it in English, the numbers filled in
    };
    // %2 and %3 are filled with the file's version and the highest version this build reads.
    const Case cases[] = {
        {"newer version", "CREATE TABLE items(x); PRAGMA user_version = 99;", "",
         "The history file \"%1\" was written by a newer version of MorvaneAPIDemo (schema %2; "
         "this version reads up to %3).",
         "(schema 99; this version reads up to 3)"},
        {"another program's database", "CREATE TABLE contacts(name);", "",
         "The file \"%1\" is a database of another program, not a history.",
         "is a database of another program"},
        {"not a database", "", std::string(4096, 'x'), "The file \"%1\" is not a history database.",
         "is not a history database"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.Path() / ("file" + std::to_string(n++));
        if (c.setup.empty()) {
            // 4096 bytes of 'x' do not begin with a SQLite header.
            std::ofstream(path.string()) << c.bytes;
        } else {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, c.setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        // The bytes are read before the open, so the test can show that neither the store nor the
        // reader wrote to the file.
        const std::string before = test::ReadFile(path.string());
        Message error;
        EXPECT_EQ(Store::Open(path, &error), nullptr);
        EXPECT_STREQ(error.text, c.text);
        ASSERT_FALSE(error.args.empty());
        EXPECT_EQ(error.args[0], path.string());
        EXPECT_NE(error.English().find(c.says), std::string::npos) << error.English();
        // The reader reports the same sentence by throwing, and what() is its English text.
        try {
            Reader reader(path);
            ADD_FAILURE() << "the reader opened it";
        } catch (const HistoryError& e) {
            EXPECT_STREQ(e.Sentence().text, c.text);
            EXPECT_EQ(e.what(), e.Sentence().English());
        }
        EXPECT_EQ(test::ReadFile(path.string()), before);
        // No WAL file appears, so nothing switched the journal mode or began a write.
        EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
    }
    // A reader never creates a file that is missing.
    EXPECT_THROW(Reader{dir.Path() / "missing.sqlite"}, HistoryError);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "missing.sqlite"));
    // A folder that cannot be made (a file stands where it would go).
    Message error;
    // file0 is a regular file made by the first case, so a folder beneath it cannot be created.
    EXPECT_EQ(Store::Open(dir.Path() / "file0" / "sub" / "history.sqlite", &error), nullptr);
    EXPECT_STREQ(error.text, "The history folder \"%1\" cannot be created: %2.");
    EXPECT_EQ(error.args.at(0), (dir.Path() / "file0" / "sub").string());
}

// The first schema as it was released, for files written by earlier versions.
constexpr const char* kVersion1Schema = R"sql(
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
PRAGMA journal_mode = WAL;
PRAGMA user_version = 1;
)sql";

TEST(HistorySchema, AFirstVersionFileIsUpgradedWithItsItems) {
    TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    {
        // A History written by the first version: one failed exchange and one report, each
        // with its words in the text index, as that version wrote them.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // json_at 0 says the report's JSON starts at byte 0 of raw, which the readable view reads
        // as substr(raw, json_at + 1), the whole of raw.
        const std::string setup = std::string(kVersion1Schema) + R"sql(
INSERT INTO items(kind, time_us, peer, port, name, status, status_class, failed, status_text,
                  outcome, request, reply)
VALUES(0, 1700000000000000, '192.0.2.10', 8088, 'Login', 503, 5, 0, 'Unavailable',
       'Answered', CAST('POST /login' AS BLOB), CAST('{"errmsg":"overloaded"}' AS BLOB));
INSERT INTO items_text(rowid, texts, request, reply, report)
VALUES(1, 'Login 192.0.2.10 Unavailable Answered', 'POST /login', '{"errmsg":"overloaded"}', '');
INSERT INTO items(kind, time_us, peer, port, secure, event_type, status, status_class, logged,
                  bytes_received, raw, json_at)
VALUES(1, 1700000001000000, '192.0.2.20', 40000, 0, 'CallStart', 0, 0, 1, 22,
       CAST('{"event":"CallStart"}' AS BLOB), 0);
INSERT INTO items_text(rowid, texts, request, reply, report)
VALUES(2, 'CallStart 192.0.2.20', '', '', '{"event":"CallStart"}');
)sql";
        ASSERT_EQ(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // A reader of this version waits for the upgrade rather than reading the old columns.
    EXPECT_THROW(Reader{path}, HistoryError);

    auto store = OpenStore(path);
    ASSERT_NE(store, nullptr);
    // Opening as a writer upgrades the schema in place.
    EXPECT_EQ(Pragma(path, "user_version"), std::to_string(kSchemaVersion));
    ExchangeItem pbxSaid = Exchange("Extension", "192.0.2.10", 200, kBaseUs + 10'000'000,
                                    "GET /ext", R"({"status":"Failed","errcode":10005})");
    pbxSaid.pbxFailure = "Failed: 10005 TOKEN INVALID";
    store->Add(pbxSaid);
    store->Add(Exchange("Query", "192.0.2.10", 200, kBaseUs + 11'000'000));
    store->Flush();
    ASSERT_EQ(store->NotRecorded(), 0u) << store->LastError();

    Reader reader(path);
    // The two old items and the two new ones.
    ASSERT_EQ(reader.Count({}), 4);
    // The old items read as before, with nothing the PBX said.
    const auto login = reader.Item(1);
    ASSERT_TRUE(login.has_value());
    const auto& loginExchange = std::get<ExchangeItem>(*login);
    EXPECT_EQ(loginExchange.requestName, "Login");
    EXPECT_EQ(loginExchange.reply, R"({"errmsg":"overloaded"})");
    EXPECT_TRUE(loginExchange.pbxFailure.empty());
    EXPECT_EQ(std::get<ReportItem>(*reader.Item(2)).json, R"({"event":"CallStart"})");
    // Id 3 is pbxSaid, read through the upgraded readable view.
    EXPECT_EQ(Query(path, "SELECT pbx_failure FROM items_readable WHERE id = 3"),
              "Failed: 10005 TOKEN INVALID");

    struct Case {
        const char* what;
        Criteria criteria;
        std::vector<std::int64_t> ids;  // oldest first
    };
    const auto with = [](auto set) {
        Criteria c;
        set(c);
        return c;
    };
    // pbxSaid was answered 200, so it stays in the Success class while also counting as failed;
    // Login, answered 503, is not a success.
    const Case cases[] = {
        {"the PBX said failed", with([](Criteria& c) { c.status = StatusClass::PbxFailed; }), {3}},
        {"failed counts it", with([](Criteria& c) { c.status = StatusClass::Failed; }), {3}},
        {"and its status class stays", with([](Criteria& c) { c.status = StatusClass::Success; }),
         {3, 4}},
        {"one sender's", with([](Criteria& c) {
             // The sender narrows the PBX failures, and pbxSaid's sender matches.
             c.status = StatusClass::PbxFailed;
             c.sender = "192.0.2.10";
         }),
         {3}},
        {"reports: none", with([](Criteria& c) {
             // Only exchanges carry a PBX failure, so reports alone give none.
             c.status = StatusClass::PbxFailed;
             c.requests = c.replies = false;
         }),
         {}},
        {"its words are searched", with([](Criteria& c) { c.text = "token invalid"; }), {3}},
        {"old words are still found", with([](Criteria& c) { c.text = "overloaded"; }), {1}},
        {"old report words", with([](Criteria& c) { c.text = "callstart"; }), {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::int64_t> ids;
        for (const Row& row : reader.Page(c.criteria, Order::OldestFirst, std::nullopt, 100))
            ids.push_back(row.id);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(reader.Count(c.criteria), static_cast<std::int64_t>(c.ids.size()));
    }

    // Old and new items are deleted with their words: the index stays in step.
    store->DeleteBefore(At(kBaseUs + 10'500'000));
    store->Flush();
    EXPECT_EQ(reader.Count({}), 1);
    for (const char* word : {"overloaded", "callstart", "token"}) {
        Criteria c;
        c.text = word;
        EXPECT_EQ(reader.Count(c), 0) << word;
    }
    store.reset();
    EXPECT_EQ(Pragma(path, "integrity_check"), "ok");
    // Opened again, nothing is redone.
    store = OpenStore(path);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(Pragma(path, "user_version"), std::to_string(kSchemaVersion));
}

TEST(HistorySchema, ASecondVersionFileIsUpgradedAndSearchable) {
    TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    {
        // A History of the second version: its first two steps, and items with their words
        // in the text index as that version wrote them (with each item).
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        std::string setup = "PRAGMA journal_mode = WAL;";
        // Only the steps that lead to version 2 are run, building that version's tables.
        for (const Migration& step : Migrations()) {
            if (step.to <= 2)
                setup += step.sql;
        }
        setup += R"sql(
PRAGMA user_version = 2;
INSERT INTO items(kind, time_us, peer, port, name, status, status_class, failed, status_text,
                  outcome, request, reply, pbx_failure)
VALUES(0, 1700000000000000, '192.0.2.10', 8088, 'Login', 200, 2, 1, 'OK', 'Answered',
       CAST('POST /login' AS BLOB), CAST('{"errmsg":"overloaded"}' AS BLOB), 'Failed: 10005');
INSERT INTO items_text(rowid, texts, request, reply, report)
VALUES(1, 'Login 192.0.2.10 OK Answered Failed: 10005', 'POST /login',
       '{"errmsg":"overloaded"}', '');
INSERT INTO items(kind, time_us, peer, port, secure, event_type, status, status_class, logged,
                  bytes_received, raw, json_at)
VALUES(1, 1700000001000000, '192.0.2.20', 40000, 0, 'CallStart', 0, 0, 1, 22,
       CAST('{"event":"CallStart"}' AS BLOB), 0);
INSERT INTO items_text(rowid, texts, request, reply, report)
VALUES(2, 'CallStart 192.0.2.20', '', '', '{"event":"CallStart"}');
)sql";
        ASSERT_EQ(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    EXPECT_THROW(Reader{path}, HistoryError);

    auto store = OpenStore(path);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(Pragma(path, "user_version"), "3");
    store->Add(Exchange("Queue", "192.0.2.10", 200, kBaseUs + 10'000'000, "GET /queue",
                        "overloaded again"));
    store->Flush();
    ASSERT_EQ(store->NotRecorded(), 0u) << store->LastError();
    Reader reader(path);
    EXPECT_EQ(reader.NotSearchable(), 0);
    // The two items the old writer indexed with their rows count as searchable along with the new
    // one, so the mark reaches 3 with nothing left to index.
    EXPECT_EQ(reader.SearchableUpTo(), 3);
    const auto text = [](const char* words) {
        Criteria c;
        c.text = words;
        return c;
    };
    const struct {
        Criteria criteria;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {text("overloaded"), {1, 3}},
        {text("overl*"), {1, 3}},
        {text("callstart"), {2}},
        {text("calls*"), {2}},
        {text("10005"), {1}},
        {text("queue again"), {3}},
        {text("que*"), {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.criteria.text);
        std::vector<std::int64_t> ids;
        for (const Row& row : reader.Page(c.criteria, Order::OldestFirst, std::nullopt, 10))
            ids.push_back(row.id);
        EXPECT_EQ(ids, c.ids);
    }
    // The old items' words go with them.
    store->DeleteBefore(At(kBaseUs + 5'000'000));
    store->Flush();
    EXPECT_EQ(reader.Count(text("overloaded")), 1);
    EXPECT_EQ(reader.Count(text("callstart")), 0);
    store.reset();
    // Only the remaining new item holds words.
    EXPECT_EQ(IndexedItems(path), 1);
    EXPECT_EQ(IndexCheck(path), "");
}

// A child process's end, with a deadline: its exit status, or -1 when it had to be killed.
int WaitChild(pid_t pid, std::chrono::seconds limit = 60s) {
    const auto deadline = test::Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The child is also killed when waitpid fails; it is then reaped, and -1 tells the caller
        // it did not end by itself in time.
        if (done < 0 || test::Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        ::poll(nullptr, 0, 5);
    }
}

TEST(HistoryStore, AWriterKilledMidBatchLosesNothingCommitted) {
    TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    constexpr int kCommitted = 1000;
    // The pipe tells the parent that the first wave is flushed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        Message error;
        // batchMax 2000 makes the second wave's transactions large, so the kill tends to land
        // inside one.
        auto store = Store::Open(path, &error, {.queueCapacity = 100000, .batchMax = 2000});
        if (!store)
            ::_exit(2);
        for (int i = 0; i < kCommitted; ++i)
            store->Add(Exchange("committed", "192.0.2.1", 200, kBaseUs + i, "first wave"));
        store->Flush();
        if (store->NotRecorded() != 0 || ::write(ready[1], "c", 1) != 1)
            ::_exit(3);
        // Then batches without end, until the parent kills the process.
        for (std::int64_t i = 0; i < 100'000'000; ++i)
            store->Add(Exchange("later", "192.0.2.1", 200, kBaseUs + i,
                                "second wave " + std::string(500, 'y')));
        ::_exit(4);
    }
    ::close(ready[1]);
    pollfd fd{ready[0], POLLIN, 0};
    // Gives the child 30 seconds to flush the first wave.
    ASSERT_EQ(::poll(&fd, 1, 30000), 1);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    {
        // Killed while the second wave is being written.
        Reader reader(path);
        // MaxId passes 1000 only once the second wave has begun committing, and the kill is sent
        // only after that.
        EXPECT_TRUE(test::Eventually([&] { return reader.MaxId() > kCommitted; }));
    }
    ::kill(child, SIGKILL);
    EXPECT_EQ(WaitChild(child), 128 + SIGKILL);

    EXPECT_EQ(Pragma(path, "integrity_check"), "ok");
    Reader reader(path);
    Criteria first;
    first.text = "first wave";
    // The first wave was flushed, so its words are there as well as its rows.
    EXPECT_EQ(reader.Count(first), kCommitted);
    for (const std::int64_t id :
         {std::int64_t{1}, std::int64_t{kCommitted / 2}, std::int64_t{kCommitted}}) {
        const auto row = reader.RowOf(id);
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->name, "committed");
    }
    // The store opens again and goes on writing.
    const std::int64_t count = reader.Count({});
    auto store = OpenStore(path);
    ASSERT_NE(store, nullptr);
    store->Add(Exchange("afterwards", "192.0.2.1", 200, kBaseUs));
    store->Flush();
    EXPECT_EQ(reader.Count({}), count + 1);
}

TEST(HistoryStore, AWriterKilledBeforeIndexingLeavesTheRestToTheNext) {
    TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    constexpr int kSets = 250;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        Message error;
        auto store = Store::Open(path, &error, {.queueCapacity = 100000, .batchMax = 100});
        if (!store)
            ::_exit(2);
        for (int i = 0; i < kSets; ++i) {
            for (HistoryItem& item : Shapes("one", kBaseUs + i * 10))
                store->Add(std::move(item));
        }
        store->Flush();
        store->HoldIndexing(true);
        for (int i = 0; i < kSets; ++i) {
            for (HistoryItem& item : Shapes("two", kBaseUs + 10'000 + i * 10))
                store->Add(std::move(item));
        }
        // The rows of set two are committed while their words are held back.
        store->FlushCommitted();
        if (store->NotRecorded() != 0 || ::write(ready[1], "c", 1) != 1)
            ::_exit(3);
        // Killed here, its rows committed and not indexed.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    pollfd fd{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 30000), 1);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    EXPECT_EQ(WaitChild(child), 128 + SIGKILL);

    EXPECT_EQ(Pragma(path, "integrity_check"), "ok");
    {
        Reader reader(path);
        EXPECT_EQ(reader.Count({}), 8 * kSets);
        // Set two's 1000 items (4 × 250) are left unindexed by the killed writer.
        EXPECT_EQ(reader.NotSearchable(), 4 * kSets);
        ExpectFound(reader, kSets, 0, "killed");
    }
    // The index counts only set one's 1000 items.
    EXPECT_EQ(IndexedItems(path), 4 * kSets);
    // The next writer indexes the rest when it has time (Flush waits for what it adds),
    // once.
    for (int open = 0; open < 2; ++open) {
        auto store = OpenStore(path);
        ASSERT_NE(store, nullptr);
        Reader reader(path);
        // Polled, because the new writer indexes in the background after it opens.
        EXPECT_TRUE(test::Eventually([&] { return reader.NotSearchable() == 0; }));
        ExpectFound(reader, kSets, kSets, "the next writer");
        store.reset();
        // On the second pass there is nothing left to index, and a count that stays at 2000 shows
        // no item was indexed twice.
        EXPECT_EQ(IndexedItems(path), 8 * kSets);
        EXPECT_EQ(IndexCheck(path), "");
    }
}

// Starts `writers` processes that wait at one gate and then, at the same moment, each open
// the store at `path` (creating it together when it is new) and add what `add` adds, given
// the writer's number. Their exit statuses: 0 when everything was recorded, 3 when the store
// could not be opened.
std::vector<int> WriteAtOnce(const std::filesystem::path& path, int writers,
                             const StoreOptions& options,
                             const std::function<void(Store&, int)>& add) {
    // The gate: every child blocks reading it until the parent writes one byte for each.
    int gate[2];
    if (::pipe(gate) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    std::vector<pid_t> children;
    for (int n = 0; n < writers; ++n) {
        const pid_t child = ::fork();
        if (child < 0) {
            ADD_FAILURE() << "no fork";
            break;
        }
        if (child == 0) {
            ::close(gate[1]);
            char c = 0;
            // A read of 0 bytes means the parent closed the pipe without a byte for this child:
            // exit 2.
            if (::read(gate[0], &c, 1) != 1)
                ::_exit(2);
            Message error;
            auto store = Store::Open(path, &error, options);
            if (!store) {
                std::fprintf(stderr, "%s\n", error.English().c_str());
                ::_exit(3);
            }
            add(*store, n);
            // Close commits the queue before NotRecorded is read for the exit status.
            store->Close();
            ::_exit(store->NotRecorded() == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    ::close(gate[0]);
    // One byte each lets them all go; a short write leaves the rest to the close (exit 2).
    const std::string go(children.size(), 'g');
    // Writing one byte per child releases them all at the same moment.
    if (::write(gate[1], go.data(), go.size()) != static_cast<ssize_t>(go.size()))
        ADD_FAILURE() << "the gate did not open";
    ::close(gate[1]);
    std::vector<int> statuses;
    for (const pid_t child : children)
        statuses.push_back(WaitChild(child));
    return statuses;
}

// Processes that find the file new all set it up at once: each one's open waits for the
// others, none fails.
TEST(HistoryStore, ProcessesOpeningANewFileAtOnceAllGetIt) {
    constexpr int kRounds = 10;
    constexpr int kProcesses = 8;
    // Rounds stop at the first failure, so a broken setup does not repeat ten times.
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        TempDir dir;
        const auto path = dir.Path() / "history.sqlite";
        // Each writer adds one report with its own time, and every writer must exit with 0.
        EXPECT_EQ(WriteAtOnce(path, kProcesses, {},
                              [](Store& store, int n) {
                                  store.Add(Report("192.0.2.1", R"({"event":"Opened"})", true,
                                                   200, kBaseUs + n));
                              }),
                  std::vector<int>(kProcesses, 0))
            << "round " << round;
        Reader reader(path);
        EXPECT_EQ(reader.Count({}), kProcesses) << "round " << round;
        EXPECT_EQ(Pragma(path, "journal_mode"), "wal");
    }
}

TEST(HistoryStore, TwoProcessesWriteAtOnce) {
    TempDir dir;
    const auto path = dir.Path() / "history.sqlite";
    constexpr int kEach = 3000;
    const std::string senders[] = {"192.0.2.1", "192.0.2.2"};
    // Both writers use the same times; only the sender tells their items apart.
    EXPECT_EQ(WriteAtOnce(path, 2, {.queueCapacity = 100000, .batchMax = 50},
                          [&](Store& store, int n) {
                              for (int i = 0; i < kEach; ++i) {
                                  store.Add(Report(senders[n],
                                                   "{\"event\":\"Tick\",\"n\":" +
                                                       std::to_string(i) + "}",
                                                   true, 200, kBaseUs + i));
                              }
                          }),
              std::vector<int>(2, 0));
    Reader reader(path);
    EXPECT_EQ(reader.Count({}), 2 * kEach);
    for (const std::string& sender : senders) {
        Criteria c;
        c.sender = sender;
        EXPECT_EQ(reader.Count(c), kEach) << sender;
    }
    Criteria tick;
    tick.text = "tick";
    // Every item's JSON carries the word tick, so both writers' items must all be indexed.
    EXPECT_EQ(reader.Count(tick), 2 * kEach);
    // The file is still sound after the two writers.
    EXPECT_EQ(Pragma(path, "integrity_check"), "ok");
}

}  // namespace
}  // namespace morvane::history
