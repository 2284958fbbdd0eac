/*
 * Tests the HAR archive code by building exchange and report fixtures, writing them with
 * HarDocument, HarEntry and HarFileWriter, and reading them back with ReadHar and the streaming
 * ReadHarStream. Items read back are compared field by field with the fixtures, or as HarEntry
 * text so that two item lists compare whole. Streaming reads take their bytes from a HarSource
 * callable that hands out fixed-size pieces, and hand items to a HarSink whose restart callback
 * drops what was collected so far. nlohmann's parser decides which texts are JSON, and a reference
 * entry built with ordered_json fixes the exact bytes of a report entry. FullDisk plugs write and
 * truncate hooks into the writer to make a disk that runs out of room.
 */
#include "formats/har.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/http_status.h"
#include "core/text.h"
#include "formats/json_pretty.h"
#include "formats/redaction.h"
#include "tests/support/temp_dir.h"

namespace morvane {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Builds a wall-clock time point from a count of milliseconds since the clock's epoch; a negative
// count gives a time before the epoch, as one report case uses.
WallClock::time_point At(long long ms) {
    return WallClock::time_point(std::chrono::milliseconds(ms));
}

// Exchange fixture: an HTTPS call whose target carries a token query parameter and whose body is
// nine bytes of JSON, answered with 200. Its 12'345 µs duration is what the first entry's "time"
// of 12.345 ms checks.
ExchangeItem Exchange() {
    ExchangeItem item;
    item.started = At(1'765'863'347'123);
    item.requestName = "call/dial";
    item.host = "192.168.1.20";
    item.port = 8088;
    item.https = true;
    // Content-Type and Content-Length have no space after the colon while Host has one, so both
    // header forms pass through the writer and must come back byte for byte.
    item.request =
        "POST /api/v2.0.0/call/dial?token=abc HTTP/1.1\r\nContent-Type:application/json; "
        "charset=utf-8\r\nHost: 192.168.1.20\r\nContent-Length:9\r\n\r\n{\"a\":1.0}";
    item.reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"Success\"}";
    item.statusCode = 200;
    item.statusText = "OK";
    item.duration = 12'345us;
    // The byte counts are taken from the stored texts so the round trip in the first test compares
    // values that agree with the request and reply.
    item.bytesSent = item.request.size();
    item.bytesReceived = item.reply.size();
    item.outcome = "The request was answered.";
    return item;
}

// Report fixture: an HTTP report whose Host header names another address than senderAddress; the
// first test expects the entry's URL to take its host from the Host header.
ReportItem Report() {
    ReportItem item;
    item.received = At(1'765'863'348'000);
    item.senderAddress = "192.168.1.20";
    item.senderPort = 40000;
    item.http = true;
    item.method = "POST";
    item.target = "/report";
    item.raw =
        "POST /report HTTP/1.1\r\nHost: "
        "10.0.0.1:8260\r\nContent-Length:17\r\n\r\n{\"event\":\"Ring\"}";
    item.json = "{\"event\":\"Ring\"}";
    item.logged = true;
    item.answeredStatus = 200;
    return item;
}

// The members HAR 1.2 requires, with their types.
void ExpectHarStructure(const Json& har) {
    ASSERT_TRUE(har.is_object());
    // at() throws on a missing member, so a member the writer left out makes the test fail rather
    // than read as null.
    const Json& log = har.at("log");
    EXPECT_EQ(log.at("version"), "1.2");
    EXPECT_TRUE(log.at("creator").at("name").is_string());
    EXPECT_TRUE(log.at("creator").at("version").is_string());
    ASSERT_TRUE(log.at("entries").is_array());
    // startedDateTime must parse with ParseHarTime, so the writer's time format is always one the
    // reader accepts.
    for (const Json& e : log.at("entries")) {
        EXPECT_TRUE(ParseHarTime(e.at("startedDateTime").get<std::string>()));
        EXPECT_TRUE(e.at("time").is_number());
        EXPECT_TRUE(e.at("cache").is_object());
        // The request and the response share these members, so one loop checks both halves of the
        // entry.
        for (const char* part : {"request", "response"}) {
            const Json& m = e.at(part);
            EXPECT_TRUE(m.at("httpVersion").is_string());
            EXPECT_TRUE(m.at("cookies").is_array());
            EXPECT_TRUE(m.at("headers").is_array());
            for (const Json& h : m.at("headers")) {
                EXPECT_TRUE(h.at("name").is_string());
                EXPECT_TRUE(h.at("value").is_string());
            }
            EXPECT_TRUE(m.at("headersSize").is_number_integer());
            EXPECT_TRUE(m.at("bodySize").is_number_integer());
        }
        EXPECT_TRUE(e.at("request").at("method").is_string());
        EXPECT_TRUE(e.at("request").at("url").is_string());
        EXPECT_TRUE(e.at("request").at("queryString").is_array());
        EXPECT_TRUE(e.at("response").at("status").is_number_integer());
        EXPECT_TRUE(e.at("response").at("statusText").is_string());
        EXPECT_TRUE(e.at("response").at("content").at("size").is_number_integer());
        EXPECT_TRUE(e.at("response").at("content").at("mimeType").is_string());
        EXPECT_TRUE(e.at("response").at("redirectURL").is_string());
        // Only send, wait and receive are checked here; the reference entry further down also
        // writes blocked, dns, connect and ssl as -1.
        for (const char* t : {"send", "wait", "receive"})
            EXPECT_TRUE(e.at("timings").at(t).is_number()) << t;
    }
}

// Compares an exchange item member by member, so a failed round trip names the member that
// differs; the file's tests use it wherever an item is read back.
void ExpectSame(const ExchangeItem& a, const ExchangeItem& b) {
    EXPECT_EQ(a.started, b.started);
    EXPECT_EQ(a.requestName, b.requestName);
    EXPECT_EQ(a.host, b.host);
    EXPECT_EQ(a.port, b.port);
    EXPECT_EQ(a.https, b.https);
    EXPECT_EQ(a.request, b.request);
    EXPECT_EQ(a.reply, b.reply);
    EXPECT_EQ(a.statusCode, b.statusCode);
    EXPECT_EQ(a.statusText, b.statusText);
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.bytesSent, b.bytesSent);
    EXPECT_EQ(a.bytesReceived, b.bytesReceived);
    EXPECT_EQ(a.failure, b.failure);
    EXPECT_EQ(a.outcome, b.outcome);
}

// The same member-by-member comparison for report items, used where the read item must equal the
// written one exactly.
void ExpectSame(const ReportItem& a, const ReportItem& b) {
    EXPECT_EQ(a.received, b.received);
    EXPECT_EQ(a.senderAddress, b.senderAddress);
    EXPECT_EQ(a.senderPort, b.senderPort);
    EXPECT_EQ(a.http, b.http);
    EXPECT_EQ(a.method, b.method);
    EXPECT_EQ(a.target, b.target);
    EXPECT_EQ(a.raw, b.raw);
    EXPECT_EQ(a.json, b.json);
    EXPECT_EQ(a.logged, b.logged);
    EXPECT_EQ(a.answeredStatus, b.answeredStatus);
}

// Five items cover the kinds an archive holds: a plain exchange, a plain report, an exchange whose
// reply is not UTF-8, a report that is not HTTP and ends in a cut character, and a refused report.
TEST(Har, DocumentHasTheStructureAndRoundTrips) {
    ExchangeItem binary = Exchange();
    // The length 25 is given because the literal holds a NUL: 19 bytes of status line and blank
    // line, three raw bytes, then " ok". Without the length the string would end at the NUL.
    binary.reply = std::string("HTTP/1.1 200 OK\r\n\r\n\xff\x00\x80 ok", 25);
    binary.failure = ExchangeFailure::ReplyIncomplete;
    ReportItem rawReport = Report();
    rawReport.http = false;
    rawReport.method.clear();
    rawReport.target.clear();
    rawReport.raw = "{\"type\":\"x\"}\xc3";  // a cut character
    rawReport.answeredStatus = 0;
    ReportItem refused = Report();
    refused.answeredStatus = 401;  // no shared secret
    refused.logged = false;
    // The items alternate between the two alternatives of HistoryItem, so the read must keep both
    // the order and the kind of each item.
    const std::vector<HistoryItem> items = {Exchange(), Report(), binary, rawReport, refused};

    // In full: the items come back exactly.
    const std::string text = HarDocument(items, Redaction::KeepAll());
    const Json har = Json::parse(text);
    ExpectHarStructure(har);
    const Json& first = har["log"]["entries"][0];
    EXPECT_EQ(first["startedDateTime"], "2025-12-16T05:35:47.123Z");
    // time is the duration in milliseconds: 12'345 µs gives 12.345.
    EXPECT_DOUBLE_EQ(first["time"].get<double>(), 12.345);
    // The URL joins the https flag, host, port and request target; the query parameter also
    // appears in queryString.
    EXPECT_EQ(first["request"]["url"], "https://192.168.1.20:8088/api/v2.0.0/call/dial?token=abc");
    EXPECT_EQ(first["request"]["postData"]["text"], "{\"a\":1.0}");
    EXPECT_EQ(first["request"]["queryString"][0]["value"], "abc");
    EXPECT_EQ(first["response"]["status"], 200);
    EXPECT_EQ(first["response"]["content"]["text"], "{\"status\":\"Success\"}");
    const Json& report = har["log"]["entries"][1];
    // A report's URL uses the http scheme, the Host header's value and the item's target.
    EXPECT_EQ(report["request"]["url"], "http://10.0.0.1:8260/report");
    EXPECT_EQ(report["request"]["postData"]["text"], "{\"event\":\"Ring\"}");
    EXPECT_EQ(report["response"]["status"], 200);
    // The status text is the one the server put on its answer.
    EXPECT_EQ(report["response"]["statusText"], "OK");
    // The refused report (answeredStatus 401) gets "Unauthorized" as its status text.
    EXPECT_EQ(har["log"]["entries"][4]["response"]["statusText"], "Unauthorized");

    // Reading the document back gives the five items in order, each of the alternative it was
    // written as.
    const HarRead read = ReadHar(text);
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.items.size(), items.size());
    ExpectSame(std::get<ExchangeItem>(read.items[0]), Exchange());
    ExpectSame(std::get<ReportItem>(read.items[1]), Report());
    ExpectSame(std::get<ExchangeItem>(read.items[2]), binary);
    ExpectSame(std::get<ReportItem>(read.items[3]), rawReport);
    ExpectSame(std::get<ReportItem>(read.items[4]), refused);
}

// Each row pairs a text with the milliseconds since the epoch it should give, or none where the
// text is refused.
TEST(Har, ParsesTimes) {
    struct Case {
        const char* text;
        std::optional<long long> ms;  // since 1970; none: not a time we read
    };
    // With an offset, the time is moved to UTC: 13:35:47.5 minus eight hours is 05:35:47.5, so the
    // first two rows expect the same count. Digits past the millisecond are cut, so .123456 gives
    // 123.
    const std::vector<Case> cases = {
        {"2025-12-16T05:35:47.5Z", 1'765'863'347'500},
        {"2025-12-16T13:35:47.5+08:00", 1'765'863'347'500},
        {"2025-12-16T05:35:47.123456Z", 1'765'863'347'123},
        {"2025-12-16T05:35:47", std::nullopt},  // no zone
        {"2025-12-16 05:35:47Z", std::nullopt},
        // Beyond what the clock can hold: no time rather than a wrapped one.
        {"4050-12-16T13:35:47Z", std::nullopt},
        {"1000-01-01T00:00:00Z", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto time = ParseHarTime(c.text);
        // ASSERT on presence first, so the dereference below only runs when both sides have a
        // value.
        ASSERT_EQ(time.has_value(), c.ms.has_value());
        if (time) {
            EXPECT_EQ(
                std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch())
                    .count(),
                *c.ms);
        }
    }
}

// An entry of another tool (no "_item"): the item is made from its request and response.
std::string OtherToolsDocument() {
    // The response content is marked base64, so the reader must decode it into the reply body;
    // time 20.5 becomes the item's duration, and the +08:00 offset is moved to UTC.
    return R"({"log":{"version":"1.2","creator":{"name":"x","version":"1"},
      "entries":[{"startedDateTime":"2025-12-16T13:35:47.5+08:00","time":20.5,
        "request":{"method":"POST","url":"http://pbx:8088/api/v2.0.0/login","httpVersion":"HTTP/1.1",
                   "headers":[{"name":"Content-Type","value":"application/json"}],
                   "postData":{"mimeType":"application/json","text":"{}"}},
        "response":{"status":404,"statusText":"Not Found","httpVersion":"HTTP/1.1","headers":[],
                    "content":{"size":2,"mimeType":"text/plain","text":"bm8=","encoding":"base64"}},
        "timings":{"send":0,"wait":20.5,"receive":0}}]}})";
}

// A foreign entry has no "_item", so the exchange is rebuilt from the HAR request and response
// instead of being read back.
TEST(Har, ReadsOtherToolsEntries) {
    const std::string text = OtherToolsDocument();
    const HarRead read = ReadHar(text);
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.items.size(), 1u);
    const auto& item = std::get<ExchangeItem>(read.items[0]);
    EXPECT_EQ(item.started, At(1'765'863'347'500));
    // Host and port come from the URL, and the http scheme gives https false.
    EXPECT_EQ(item.host, "pbx");
    EXPECT_EQ(item.port, 8088);
    EXPECT_FALSE(item.https);
    // requestName is the URL path's last segment, here "login".
    EXPECT_EQ(item.requestName, "login");
    // The request text is rebuilt as request line, each header as "Name: value", a blank line and
    // the postData text.
    EXPECT_EQ(item.request,
              "POST /api/v2.0.0/login HTTP/1.1\r\nContent-Type: application/json\r\n\r\n{}");
    // The reply's status line is rebuilt from status and statusText; the empty headers array
    // leaves no header lines before the blank line.
    EXPECT_EQ(item.reply, "HTTP/1.1 404 Not Found\r\n\r\nno");
    EXPECT_EQ(item.statusCode, 404);
    // 20.5 ms is read as 20'500 µs.
    EXPECT_EQ(item.duration, 20'500us);

    // A request given twice: the last one counts.
    std::string twice = text;
    // The inserted request goes before the original one, so the original comes last and must win;
    // the two reads are compared as whole entry texts.
    twice.insert(twice.find(R"("request")"),
                 R"("request":{"method":"GET","url":"https://elsewhere:1/x"},)");
    const HarRead again = ReadHar(twice);
    ASSERT_TRUE(again.ok);
    ASSERT_EQ(again.items.size(), 1u);
    EXPECT_EQ(HarEntry(again.items[0], Redaction::KeepAll()),
              HarEntry(read.items[0], Redaction::KeepAll()));

    // "{" is not JSON at all, and a log without entries is refused as well.
    EXPECT_FALSE(ReadHar("{").ok);
    EXPECT_FALSE(ReadHar(R"({"log":{}})").ok);
}

// Documents and what reading them gives: only log.entries counts, wherever it stands among
// log's members, a member named twice counts the last time, and a file that goes wrong
// after some entries gives none of them.
struct DocumentCase {
    // The whole document text that is read.
    std::string text;
    // Whether the read should succeed.
    bool ok;
    // How many items the read should give when it succeeds.
    std::size_t items;
};

std::vector<DocumentCase> DocumentCases() {
    // The entry uses the default redaction; the report fixture carries nothing that is masked,
    // since every ok case compares the last item read with Report() itself.
    const std::string entry = HarEntry(Report());
    // The rows cover entries after or among other log members, entries under another top-level
    // member, elements that are not entries, a document cut short or followed by more text, log as
    // an array, members named twice, a top-level array, an empty text and a log without entries.
    return {
        {R"({"log":{"entries":[)" + entry + "," + entry + R"(],"version":"1.2"}})", true, 2},
        {R"({"log":{"pages":[{"id":"p"}],"version":"1.2","entries":[)" + entry + "]}}", true, 1},
        {R"({"other":{"entries":[)" + entry + R"(]},"log":{"entries":[]}})", true, 0},
        {R"({"log":{"entries":[1,"x",null,)" + entry + "]}}", true, 1},
        {R"({"log":{"entries":[)" + entry + "," + entry + "]}", false, 0},
        {R"({"log":{"entries":[)" + entry + R"(]},"tail":})", false, 0},
        {R"({"log":[{"entries":[)" + entry + "]}]}", false, 0},
        // A member named twice counts the last time.
        {R"({"log":{"entries":[)" + entry + R"(],"entries":[]}})", true, 0},
        {R"({"log":{"entries":[)" + entry + R"(]},"log":{"entries":[)" + entry + "," + entry +
             "]}}",
         true, 2},
        {R"({"x":{"entries":0},"log":[[)" + entry + R"(]],"log":{"entries":[]}})", true, 0},
        {R"({"log":{"entries":[)" + entry + R"(]},"log":5})", false, 0},
        {R"({"log":{"entries":[)" + entry + R"(],"entries":{"a":)" + entry + "}}}", false, 0},
        {R"({"log":{"entries":[[)" + entry + R"(],{"nested":{"entries":[1]}},)" + entry + "]}}",
         true, 2},
        {R"({"log":{"entries":[]}} )" + entry, false, 0},
        {R"([{"log":{"entries":[)" + entry + "]}}]", false, 0},
        {"", false, 0},
        {"{", false, 0},
        {R"({"log":{}})", false, 0},
    };
}

// Entries are read as they are parsed: only log.entries counts, wherever it stands among
// log's members, and a file that goes wrong after some entries gives none of them.
TEST(Har, ReadsOnlyTheLogsEntriesAndAllOrNothing) {
    // The same table feeds the streaming test, which adds whole HAR documents of its own.
    const std::vector<DocumentCase> cases = DocumentCases();
    using Case = DocumentCase;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        const HarRead read = ReadHar(c.text);
        EXPECT_EQ(read.ok, c.ok) << read.error;
        EXPECT_EQ(read.items.size(), c.items);
        // Only ok rows with items check content, since every entry in the table is the same
        // report.
        if (c.ok && c.items > 0)
            ExpectSame(std::get<ReportItem>(read.items.back()), Report());
    }
    // A cancel flag already set: the read gives no items and the cancel message instead of a
    // result.
    const std::atomic<bool> cancelled{true};
    const HarRead read = ReadHar(cases[0].text, &cancelled);
    EXPECT_FALSE(read.ok);
    EXPECT_TRUE(read.items.empty());
    EXPECT_EQ(read.error, "The import was cancelled.");
}

// A source over `text` that gives at most `piece` bytes a call.
HarSource SourceOf(const std::string& text, std::size_t piece, std::size_t* calls = nullptr) {
    // The text is captured by reference and must outlive the source; at is the lambda's own
    // offset, so each call continues where the last stopped. Each call gives the smallest of
    // piece, the buffer size and what is left, so at the end it returns 0. Example: a ten-byte
    // text in pieces of 7 gives 7, then 3, then 0.
    return [&text, piece, calls, at = std::size_t{0}](char* buffer, std::size_t size) mutable {
        if (calls != nullptr)
            ++*calls;
        const std::size_t n = std::min({piece, size, text.size() - at});
        std::copy_n(text.data() + at, n, buffer);
        at += n;
        return static_cast<std::ptrdiff_t>(n);
    };
}

// What a streaming read hands out, kept as ReadHar keeps it (a restart drops the items
// before it), with the entries each item makes, to compare the items whole.
struct Streamed {
    // The verdict, counts and error of the streaming read.
    HarStreamRead read;
    // HarEntry text of each item kept; cleared on a restart, as ReadHar drops items handed out
    // before it.
    std::vector<std::string> entries;
    // Counts every hand-out, those later dropped by a restart included.
    std::size_t handedOut = 0;
};

Streamed ReadStreamed(const HarSource& source, std::size_t pieceBytes,
                      const std::atomic<bool>* cancel = nullptr) {
    Streamed s;
    // The first callable takes each item as it is made; the second is the restart callback.
    const HarSink sink{[&s](HistoryItem&& item) {
                           ++s.handedOut;
                           s.entries.push_back(HarEntry(item, Redaction::KeepAll()));
                       },
                       [&s] { s.entries.clear(); }};
    // pieceBytes is passed on as the size the reader asks the source for.
    s.read = ReadHarStream(source, sink, cancel, pieceBytes);
    return s;
}

// Turns items into their entry texts, so two lists of items compare in one EXPECT_EQ.
std::vector<std::string> EntriesOf(const std::vector<HistoryItem>& items) {
    std::vector<std::string> entries;
    for (const HistoryItem& item : items)
        entries.push_back(HarEntry(item, Redaction::KeepAll()));
    return entries;
}

// Read in pieces, a document gives what a whole-text read gives, wherever the pieces are
// cut (down to one byte a piece: every boundary falls inside some token), and counting
// alone agrees with it.
TEST(Har, StreamingReadGivesWhatAWholeReadGives) {
    ExchangeItem binary = Exchange();
    binary.reply = std::string("HTTP/1.1 200 OK\r\n\r\n\xff\x00\x80 ok", 25);
    ReportItem rawReport = Report();
    rawReport.http = false;
    rawReport.raw = "{\"type\":\"x\"}\xc3";
    // The table's rows plus whole documents: with secrets kept, masked by default, and another
    // tool's entry with one request or two.
    std::vector<DocumentCase> cases = DocumentCases();
    const std::vector<HistoryItem> items = {Exchange(), Report(), binary, rawReport};
    cases.push_back({HarDocument(items, Redaction::KeepAll()), true, items.size()});
    cases.push_back({HarDocument(items), true, items.size()});  // masked
    // Another tool's entry, its request given twice (the last counts) or once.
    std::string otherTool = OtherToolsDocument();
    cases.push_back({otherTool, true, 1});
    otherTool.insert(otherTool.find(R"("request")"),
                     R"("request":{"method":"GET","url":"https://elsewhere:1/x"},)");
    cases.push_back({otherTool, true, 1});
    for (const DocumentCase& c : cases) {
        const HarRead whole = ReadHar(c.text);
        ASSERT_EQ(whole.ok, c.ok) << c.text.substr(0, 60);
        // Pieces of 1, 2, 7 and 64 bytes cut tokens at every kind of place; one more than the
        // text's size gives the whole text in one call.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7},
                                        std::size_t{64}, c.text.size() + 1}) {
            SCOPED_TRACE(c.text.substr(0, 60) + " in pieces of " + std::to_string(piece));
            const Streamed streamed = ReadStreamed(SourceOf(c.text, piece), piece);
            EXPECT_EQ(streamed.read.ok, whole.ok);
            // Even the error text must be the one the whole read gives.
            EXPECT_EQ(streamed.read.error, whole.error);
            // This source never fails, so no row may be reported as a source failure.
            EXPECT_FALSE(streamed.read.sourceFailed);
            if (c.ok) {
                EXPECT_EQ(streamed.entries, EntriesOf(whole.items));
                EXPECT_EQ(streamed.read.items, c.items);
            }
            // Counting only: the same verdict and number, no item made.
            const HarStreamRead counted = ReadHarStream(SourceOf(c.text, piece), {}, nullptr, piece);
            EXPECT_EQ(counted.ok, whole.ok);
            EXPECT_EQ(counted.error, whole.error);
            EXPECT_EQ(counted.restarts, streamed.read.restarts);
            if (c.ok) {
                EXPECT_EQ(counted.items, c.items);
            }
        }
    }
}

// The reader takes exactly the JSON nlohmann takes, down to the lexer's finer points: each
// value below in a member an item is made from and in one that is passed over, read whole,
// in pieces, and counting only. A string that is read gives what nlohmann gives.
// Nested far deeper than any HAR writes, in another tool's request and in a member an item
// is made from, with members after the nesting: read whole, in pieces and counted, without
// running out of stack; the item is made from what is not that deep.
TEST(Har, DeepNestingIsReadWithoutRunningOutOfStack) {
    // 100'000 opening and 100'000 closing brackets: a nesting depth that no HAR writes.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    std::string text = OtherToolsDocument();
    // The deep value becomes the first member inside the foreign request object, so the request's
    // own members follow the nesting and must still be read.
    text.insert(text.find(R"("request")") + std::string_view(R"("request":{)").size(),
                R"("_deep":)" + deep + ",");
    // An "_item" whose "x" member is the deep value and whose "y" follows it, placed before
    // startedDateTime.
    text.insert(text.find(R"("startedDateTime")"), R"("_item":{"x":)" + deep + R"(,"y":1},)");
    const HarRead whole = ReadHar(text);
    ASSERT_TRUE(whole.ok) << whole.error;
    ASSERT_EQ(whole.items.size(), 1u);
    // The host comes from the request URL, so the item is made from the request and response, not
    // from the deep "_item".
    EXPECT_EQ(std::get<ExchangeItem>(whole.items[0]).host, "pbx");
    const Streamed streamed = ReadStreamed(SourceOf(text, 4096), 4096);
    ASSERT_TRUE(streamed.read.ok);
    EXPECT_EQ(streamed.entries, EntriesOf(whole.items));
    // Counting only over the same text also finds the one entry.
    EXPECT_EQ(ReadHarStream(SourceOf(text, 4096), {}, nullptr, 4096).items, 1u);
}

TEST(Har, ReadsExactlyTheJsonNlohmannReads) {
    struct Case {
        // The text put in place of a member's value.
        std::string value;
        // Whether nlohmann accepts the document that holds it.
        bool json;
    };
    // The rows cover string escapes and surrogate pairs, raw control characters and bytes that are
    // not valid UTF-8, numbers beyond a double's range and integers beyond 64 bits, malformed
    // literals and separators, object keys, and a deep array.
    const std::vector<Case> cases = {
        {R"("plain")", true},
        {R"("\u00e9\/\b\f\n\r\t\"\\ \u20AC")", true},
        {R"("\ud83d\ude00")", true},
        {R"("a\u0000b")", true},
        {R"("\ud800")", false},
        {R"("\ud800\u0041")", false},
        {R"("\udc00\ud800")", false},
        {R"("\x")", false},
        {R"("\u12G4")", false},
        {"\"tab\there\"", false},
        {"\"\x01\"", false},
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", true},
        {"\"\xC0\x80\"", false},
        {"\"\xED\xA0\x80\"", false},
        {"\"\xF4\x90\x80\x80\"", false},
        {"\"\xE2\x82\"", false},
        {"\"\x80\"", false},
        {"\"unterminated", false},
        {"1e400", false},
        {"-1e400", false},
        {"1.7976931348623159e308", false},
        {"1" + std::string(400, '0'), false},
        {"1e-400", true},
        {"1.7976931348623157e308", true},
        {"18446744073709551616", true},
        {"-9223372036854775809", true},
        {"-0", true},
        {"2E+3", true},
        {"01", false},
        {"1.", false},
        {".5", false},
        {"1e", false},
        {"-", false},
        {"+1", false},
        {"tru", false},
        {"nulll", false},
        {"True", false},
        {"[1,]", false},
        {"[1 2]", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {R"({1:2})", false},
        {R"({"\u00e9":1,"":[]})", true},
        {R"({"\ud800":1})", false},
        {std::string(10000, '[') + std::string(10000, ']'), true},
    };
    // The entry is written with secrets kept, so "/report" and "{}" stand in its text as written.
    const std::string entry = HarEntry(Report(), Redaction::KeepAll());
    for (const Case& c : cases) {
        for (const bool read : {true, false}) {
            // "target" is read into the item from "_item", while "cache" is passed over; the value
            // replaces "/report" or "{}" there.
            const std::string member = read ? R"("target":)" : R"("cache":)";
            const std::string was = member + (read ? R"("/report")" : "{}");
            std::string e = entry;
            // Asserting first stops the row if the writer's text changes, instead of testing an
            // entry left as it was.
            ASSERT_NE(e.find(was), std::string::npos);
            e.replace(e.find(was), was.size(), member + c.value);
            const std::string text = R"({"log":{"entries":[)" + e + "]}}";
            SCOPED_TRACE(c.value.substr(0, 40) + (read ? " read" : " passed over"));
            // With exceptions off, a refused text gives a discarded value, not a throw.
            const Json parsed = Json::parse(text, nullptr, false);
            ASSERT_EQ(!parsed.is_discarded(), c.json);  // the row says what nlohmann says

            const HarRead whole = ReadHar(text);
            EXPECT_EQ(whole.ok, c.json) << whole.error;
            const Json& target =
                parsed.is_discarded() ? parsed : parsed["log"]["entries"][0]["_item"]["target"];
            // Only a string value has text to compare; other values the row accepts are still
            // checked for the verdict.
            if (whole.ok && read && target.is_string()) {
                EXPECT_EQ(std::get<ReportItem>(whole.items.at(0)).target,
                          target.get<std::string>());
            }
            // One-byte pieces split every token; 64-byte pieces give longer runs within a piece.
            for (const std::size_t piece : {std::size_t{1}, std::size_t{64}}) {
                const Streamed streamed = ReadStreamed(SourceOf(text, piece), piece);
                EXPECT_EQ(streamed.read.ok, c.json);
                EXPECT_EQ(streamed.read.error, whole.error);
                if (c.json) {
                    EXPECT_EQ(streamed.entries, EntriesOf(whole.items));
                }
                const HarStreamRead counted =
                    ReadHarStream(SourceOf(text, piece), {}, nullptr, piece);
                EXPECT_EQ(counted.ok, c.json);
                EXPECT_EQ(counted.error, whole.error);
            }
        }
    }

    // At the edges of the text: a byte order mark before it, and a NUL byte that ends it.
    const std::string document = R"({"log":{"entries":[)" + entry + "]}}";
    // Each row is a document edge and whether nlohmann accepts it: a whole byte order mark at the
    // start, a partial one or one after a space, a NUL after the document, text after it, a NUL at
    // the start, and a NUL in place of the last brace.
    const std::vector<std::pair<std::string, bool>> edges = {
        {"\xEF\xBB\xBF" + document, true},
        {"\xEF\xBB" + document, false},
        {" \xEF\xBB\xBF" + document, false},
        {document + std::string("\0 not read", 10), true},
        {document + " x", false},
        {std::string("\0", 1) + document, false},
        {document.substr(0, document.size() - 1) + std::string("\0}", 2), false},
    };
    for (const auto& [text, json] : edges) {
        SCOPED_TRACE(text.substr(0, 8));
        ASSERT_EQ(!Json::parse(text, nullptr, false).is_discarded(), json);
        EXPECT_EQ(ReadHar(text).ok, json);
        // One-byte pieces make the mark and the NUL arrive byte by byte; three-byte pieces hold
        // the mark whole.
        EXPECT_EQ(ReadStreamed(SourceOf(text, 1), 1).read.ok, json);
        EXPECT_EQ(ReadHarStream(SourceOf(text, 3), {}, nullptr, 3).ok, json);
    }
}

// The pieces are asked for as the parser needs them, not all at once, and the items come out
// while the file is still being read: a document cut or unreadable half-way has handed out
// the entries before the fault, and says which fault it was.
TEST(Har, StreamingReadHandsOutEntriesBeforeAFaultHalfWay) {
    // Fifty copies of the report give a document long enough to be read in many pieces.
    std::vector<HistoryItem> items(50, HistoryItem(Report()));
    const std::string text = HarDocument(items);
    // The cut keeps the first half of the text, so the document is unfinished but well-formed up
    // to there.
    const std::string cut = text.substr(0, text.size() / 2);

    std::size_t calls = 0;
    const Streamed whole = ReadStreamed(SourceOf(text, 256, &calls), 256);
    ASSERT_TRUE(whole.read.ok) << whole.read.error;
    EXPECT_EQ(whole.entries.size(), items.size());
    // At least size / 256 calls show the source was asked in 256-byte pieces and not all at once.
    EXPECT_GE(calls, text.size() / 256);

    const Streamed truncated = ReadStreamed(SourceOf(cut, 256), 256);
    EXPECT_FALSE(truncated.read.ok);
    EXPECT_FALSE(truncated.read.sourceFailed);
    EXPECT_EQ(truncated.read.error, "The file is not JSON.");
    // More than ten and fewer than fifty entries came out: items are handed out while reading, and
    // the cut stops the rest.
    EXPECT_GT(truncated.handedOut, 10u);
    // A cut JSON text reads as not JSON, not as a source failure.
    EXPECT_LT(truncated.handedOut, items.size());

    // The source fails after half the bytes: the read stops there and says so.
    std::size_t given = 0;
    // Gives the first half in pieces of the size asked for, then returns -1 as a failed read.
    const HarSource failing = [&](char* buffer, std::size_t size) -> std::ptrdiff_t {
        if (given >= cut.size())
            return -1;
        const std::size_t n = std::min(size, cut.size() - given);
        std::copy_n(cut.data() + given, n, buffer);
        given += n;
        return static_cast<std::ptrdiff_t>(n);
    };
    const Streamed unreadable = ReadStreamed(failing, 256);
    EXPECT_FALSE(unreadable.read.ok);
    EXPECT_TRUE(unreadable.read.sourceFailed);
    EXPECT_EQ(unreadable.read.error, "The file could not be read.");
    // Both reads saw the same bytes before stopping, so both hand out the same number of entries.
    EXPECT_EQ(unreadable.handedOut, truncated.handedOut);
}

// A cancel stops the read at its next event or piece, whichever comes first, and says so.
TEST(Har, StreamingReadStopsAtACancel) {
    std::vector<HistoryItem> items(20, HistoryItem(Exchange()));
    const std::string text = HarDocument(items);
    // Cancels are tried with 16-byte pieces and with pieces of 1 << 20 = 1'048'576 bytes.
    for (const std::size_t piece : {std::size_t{16}, std::size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        std::atomic<bool> cancel{false};
        std::size_t seen = 0;
        // The sink sets the flag on its third item; seen staying at 3 shows no item is handed out
        // after the cancel is seen.
        const HarSink sink{[&](HistoryItem&&) {
                               if (++seen == 3)
                                   cancel = true;
                           },
                           {}};
        const HarStreamRead read = ReadHarStream(SourceOf(text, piece), sink, &cancel, piece);
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.error, "The import was cancelled.");
        EXPECT_EQ(seen, 3u);
    }
    // Cancelled before it began: no piece is read.
    const std::atomic<bool> cancelled{true};
    std::size_t calls = 0;
    // With the flag set before the call, the calls counter shows the source is never asked for a
    // piece.
    const HarStreamRead read = ReadHarStream(SourceOf(text, 64, &calls), {}, &cancelled, 64);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, "The import was cancelled.");
    EXPECT_EQ(calls, 0u);
}

TEST(Har, FileIsWholeAfterEveryEntry) {
    test::TempDir dir;
    // Opening writes an empty archive at once, so the file is a whole HAR before any entry.
    const std::string path = dir.File("out.har");
    HarFileWriter writer;
    ASSERT_TRUE(writer.Open(path));
    ExpectHarStructure(Json::parse(test::ReadFile(path)));
    EXPECT_EQ(Json::parse(test::ReadFile(path))["log"]["entries"].size(), 0u);
    for (std::size_t n = 1; n <= 4; ++n) {
        // Odd counts add an exchange and even ones a report; after each Append the file must parse
        // with n entries.
        ASSERT_TRUE(n % 2 == 1 ? writer.Append(Exchange()) : writer.Append(Report()));
        const std::string text = test::ReadFile(path);
        const Json har = Json::parse(text);
        ExpectHarStructure(har);
        EXPECT_EQ(har["log"]["entries"].size(), n);
        EXPECT_EQ(ReadHar(text).items.size(), n);
    }
    // Several entries in one write make the same file as one Append each; none is nothing.
    const std::string batched = dir.File("batched.har");
    HarFileWriter batch;
    ASSERT_TRUE(batch.Open(batched));
    // An empty batch succeeds and leaves the file as it was.
    ASSERT_TRUE(batch.AppendEntries({}));
    ASSERT_TRUE(batch.AppendEntries({HarEntry(Exchange()), HarEntry(Report())}));
    ASSERT_TRUE(batch.AppendEntries({HarEntry(Exchange()), HarEntry(Report())}));
    EXPECT_EQ(batch.Entries(), 4u);
    // The same four entries in the same order make a file equal byte for byte to the one written
    // with an Append each.
    EXPECT_EQ(test::ReadFile(batched), test::ReadFile(path));

    HarFileWriter bad;
    std::string error;
    // Opening in a directory that does not exist fails and fills in the error; Append on the
    // writer left unopened fails too.
    EXPECT_FALSE(bad.Open(dir.File("no/such/dir.har"), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(bad.Append(Exchange()));
}


// What a HAR file may show: by default every secret reads ******, wherever it stands (URL,
// queryString, headers, bodies, "_item"); with the secrets kept, the items come back exactly.
TEST(Har, RedactsSecretsByDefaultAndKeepsThemWhenAsked) {
    struct Case {
        const char* what;
        HistoryItem item;
        // Values given as secret variables, masked wherever they stand in text.
        std::vector<std::string> secretValues;  // secret variables' values
        std::string secret;                     // must not be in the default file anywhere
        // Where the mask must stand in the default file (a JSON pointer into the entry).
        std::string maskedAt;
        std::string maskedValue;
        // A word next to the secret that must survive masking.
        std::string kept;  // text that says nothing secret and must stay
    };
    // Makes an exchange fixture with the given request and reply texts.
    const auto exchange = [](std::string request, std::string reply) {
        ExchangeItem item = Exchange();
        item.request = std::move(request);
        item.reply = std::move(reply);
        return item;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
    // Builds a POST with a Host header, the given headers and a Content-Length that matches the
    // body.
    const auto post = [](const std::string& target, const std::string& headers,
                         const std::string& body) {
        return "POST " + target + " HTTP/1.1\r\nHost: 192.168.1.20\r\n" + headers +
               "Content-Length:" + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // A report with a token in its target's query and a password member in its body, used by two
    // rows.
    ReportItem report = Report();
    report.target = "/report?TOKEN=hook-t0ken&id=7";
    report.raw = "POST /report?TOKEN=hook-t0ken&id=7 HTTP/1.1\r\nHost: 10.0.0.1:8260\r\n"
                 "Content-Length:40\r\n\r\n{\"event\":\"Ring\",\"password\":\"rep-pw-1\"}";
    report.json = "{\"event\":\"Ring\",\"password\":\"rep-pw-1\"}";

    // The rows: token in the query, Authorization, Cookie and Set-Cookie headers, password and
    // token members in bodies and in a chunked reply, a secret variable's value echoed in free
    // text, an error message that only names a token, and the report's target and body.
    const std::vector<Case> cases = {
        {"token in the URL and queryString",
         exchange(post("/api/v2.0.0/call/dial?token=abc123xyz&x=1", "", "{\"a\":1}"),
                  ok + "{\"status\":\"Success\"}"),
         {}, "abc123xyz", "/request/queryString/0/value", "******", "x=1"},
        {"Authorization",
         exchange(post("/api/v2.0.0/x", "Authorization: Bearer s3cr3t-bearer\r\n", "{}"),
                  ok + "{}"),
         {}, "s3cr3t-bearer", "/request/headers/1/value", "******", "Authorization"},
        {"Cookie",
         exchange(post("/api/v2.0.0/x", "Cookie: sid=ck-req-9\r\n", "{}"), ok + "{}"), {},
         "ck-req-9", "/request/headers/1/value", "******", "Cookie"},
        {"Set-Cookie",
         exchange(post("/api/v2.0.0/x", "", "{}"),
                  "HTTP/1.1 200 OK\r\nSet-Cookie: sid=ck-set-7; Path=/\r\n\r\n{}"),
         {}, "ck-set-7", "/response/headers/0/value", "******", "Set-Cookie"},
        {"password member in the request body",
         exchange(post("/api/v2.0.0/login", "",
                       "{\"username\":\"api\",\"password\":\"pw-in-body\"}"),
                  ok + "{}"),
         {}, "pw-in-body", "/request/postData/text",
         "{\"username\":\"api\",\"password\":\"******\"}", "username"},
        {"token member in the reply",
         exchange(post("/api/v2.0.0/login", "", "{}"),
                  ok + "{\"status\":\"Success\",\"token\":\"tok-in-reply\"}"),
         {}, "tok-in-reply", "/response/content/text",
         "{\"status\":\"Success\",\"token\":\"******\"}", "Success"},
        {"token member of a chunked reply",
         exchange(post("/api/v2.0.0/login", "", "{}"),
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "2a\r\n{\"status\":\"Success\",\"token\":\"tok-chunk1\"}\r\n0\r\n\r\n"),
         {}, "tok-chunk1", "", "", "Success"},
        {"secret variable echoed in a reply",
         exchange(post("/api/v2.0.0/x", "", "{\"pin\":\"\\u2022\\u2022\"}"),
                  ok + "{\"errmsg\":\"bad pin var-s3cret-9 given\"}"),
         {"var-s3cret-9"}, "var-s3cret-9", "/response/content/text",
         "{\"errmsg\":\"bad pin ****** given\"}", "bad pin"},
        {"an error that speaks of a token keeps its words",
         exchange(post("/api/v2.0.0/x?token=tk-err-1", "", "{}"),
                  ok + "{\"status\":\"Failed\",\"errmsg\":\"token expired\"}"),
         {}, "tk-err-1", "/response/content/text",
         "{\"status\":\"Failed\",\"errmsg\":\"token expired\"}", "token expired"},
        {"report: token in its target, password in its body", report, {}, "hook-t0ken",
         "/request/url", "http://10.0.0.1:8260/report?TOKEN=******&id=7", "id=7"},
        {"report: password in its body", report, {}, "rep-pw-1", "/request/postData/text",
         "{\"event\":\"Ring\",\"password\":\"******\"}", "Ring"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A default Redaction masks; secretValues adds values to mask in free text.
        Redaction redaction;
        redaction.secretValues = c.secretValues;
        const std::string text = HarDocument({c.item}, redaction);
        // Still a whole HAR document, read back as one item.
        const Json har = Json::parse(text, nullptr, false);
        ASSERT_FALSE(har.is_discarded()) << text;
        ExpectHarStructure(har);
        const HarRead read = ReadHar(text);
        ASSERT_TRUE(read.ok) << read.error;
        ASSERT_EQ(read.items.size(), 1u);
        // The secret must not appear anywhere in the written document.
        EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
        EXPECT_NE(text.find("******"), std::string::npos);
        EXPECT_NE(text.find(c.kept), std::string::npos) << text;
        // Rows with an empty maskedAt, as the chunked reply, check only that the secret is gone.
        if (!c.maskedAt.empty()) {
            EXPECT_EQ(har["log"]["entries"][0].at(Json::json_pointer(c.maskedAt)),
                      c.maskedValue)
                << text;
        }
        // The mask is the rule's: a file read back and written again says the same.
        EXPECT_EQ(HarDocument(read.items, redaction), text);

        // Kept: the secret is there and the item comes back exactly.
        Redaction keep = Redaction::KeepAll();
        // KeepAll still writes the values listed as secret, as the check below expects.
        keep.secretValues = c.secretValues;
        const std::string full = HarDocument({c.item}, keep);
        EXPECT_NE(full.find(c.secret), std::string::npos);
        const HarRead again = ReadHar(full);
        ASSERT_TRUE(again.ok);
        ASSERT_EQ(again.items.size(), 1u);
        // The read item is compared with the fixture of the same alternative.
        if (const auto* e = std::get_if<ExchangeItem>(&c.item))
            ExpectSame(std::get<ExchangeItem>(again.items[0]), *e);
        else
            ExpectSame(std::get<ReportItem>(again.items[0]), std::get<ReportItem>(c.item));
    }
}

// Masks made before (the records' "••••••" for a secret variable, the report server's own
// "******" for its shared secret) stay as they are.
TEST(Har, KeepsMasksMadeBefore) {
    ExchangeItem item = Exchange();
    // A body that already holds a mask from the records.
    item.request = "POST /api/v2.0.0/x HTTP/1.1\r\n\r\n{\"pin\":\"••••••\"}";
    ReportItem report = Report();
    report.target = "/?token=******";
    // No Host header, so the entry's URL uses localhost, as the check below expects.
    report.raw = "POST /?token=****** HTTP/1.1\r\nAuthorization: Bearer ******\r\n\r\n{}";
    // Both the default redaction and KeepAll must pass the earlier masks through unchanged.
    for (const Redaction& redaction : {Redaction{}, Redaction::KeepAll()}) {
        const Json har = Json::parse(HarDocument({item, report}, redaction));
        EXPECT_EQ(har["log"]["entries"][0]["request"]["postData"]["text"],
                  "{\"pin\":\"••••••\"}");
        EXPECT_EQ(har["log"]["entries"][1]["request"]["url"], "http://localhost/?token=******");
    }
}

// A disk that takes `budget` more bytes and then fails as a full disk does: a write that
// would go past it writes what fits, the next one fails with ENOSPC. Bytes written over
// what the file already holds take no room.
struct FullDisk {
    // The largest size_t stands for no limit.
    std::size_t budget = static_cast<std::size_t>(-1);
    // When set, cutting the file back fails with EIO.
    bool truncateFails = false;
    HarFileOps Ops() {
        // Bytes written over what the file already holds are free; bytes beyond its end cost
        // budget. Example: a file of 100 bytes and budget 5, writing 30 bytes at offset 90: free
        // is 10, 15 bytes are written, budget drops to 0, and the next write past the end fails
        // with ENOSPC.
        return {[this](int fd, const void* data, std::size_t size, off_t offset) -> ssize_t {
                    struct stat st {};
                    if (::fstat(fd, &st) != 0)
                        return -1;
                    const auto held = static_cast<std::size_t>(st.st_size);
                    const auto at = static_cast<std::size_t>(offset);
                    const std::size_t free = at < held ? held - at : 0;
                    // ENOSPC only when nothing at all can be written; otherwise the write is
                    // short.
                    if (size > free && budget == 0 && free == 0) {
                        errno = ENOSPC;
                        return -1;
                    }
                    const std::size_t n = std::min(size, free + budget);
                    const ssize_t done = ::pwrite(fd, data, n, offset);
                    if (done > 0 && static_cast<std::size_t>(done) > free)
                        budget -= static_cast<std::size_t>(done) - free;
                    return done;
                },
                [this](int fd, off_t length) {
                    if (truncateFails) {
                        errno = EIO;
                        return -1;
                    }
                    return ::ftruncate(fd, length);
                }};
    }
};

// A write that fails leaves the file as the whole archive it was before that entry, wherever
// in the entry the disk filled; the writer then takes no more entries and says why.
TEST(Har, FullDiskLeavesTheLastWholeArchive) {
    // entrySize is one exchange entry's text plus two bytes; the cases' budgets are cut from it.
    const std::size_t entrySize = 2 + HarEntry(HistoryItem(Exchange())).size();
    // The third entry goes over the closing brackets (room the file has) and needs
    // entrySize bytes more.
    struct Case {
        const char* what;
        std::size_t budget;  // bytes more the disk takes
    };
    // Budgets from none up to one byte short of what the third entry needs, so the disk fills at
    // each place in the entry.
    const std::vector<Case> cases = {
        {"no room beyond the closing brackets", 0},
        {"a byte more", 1},
        {"half of it", entrySize / 2},
        {"all but the new closing brackets", entrySize - HarTail().size()},
        {"all but the last byte", entrySize - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string path = dir.File("full.har");
        FullDisk disk;
        HarFileWriter writer(disk.Ops());
        ASSERT_TRUE(writer.Open(path));
        ASSERT_TRUE(writer.Append(Exchange()));
        ASSERT_TRUE(writer.Append(Report()));
        // The file as the whole two-entry archive; each case must end with exactly these bytes.
        const std::string before = test::ReadFile(path);
        disk.budget = c.budget;
        EXPECT_FALSE(writer.Append(Exchange()));
        // The failure is the system's text for ENOSPC.
        EXPECT_EQ(writer.Failure(), std::strerror(ENOSPC));
        EXPECT_EQ(writer.Entries(), 2u);
        // The writer cut the file back, so it is byte for byte the archive before the failed
        // entry.
        EXPECT_TRUE(test::ReadFile(path) == before);
        const HarRead read = ReadHar(test::ReadFile(path));
        ASSERT_TRUE(read.ok) << read.error;
        EXPECT_EQ(read.items.size(), 2u);
        // Room again: the writer still takes nothing, so the file stays as said.
        disk.budget = static_cast<std::size_t>(-1);
        // A writer that failed once refuses every later entry, even with room again.
        EXPECT_FALSE(writer.Append(Report()));
        EXPECT_TRUE(test::ReadFile(path) == before);
    }

    // Two entries in one write where one fits: neither is taken, the file is as it was.
    {
        test::TempDir batchDir;
        const std::string path = batchDir.File("batch.har");
        FullDisk disk;
        HarFileWriter writer(disk.Ops());
        ASSERT_TRUE(writer.Open(path));
        ASSERT_TRUE(writer.Append(Report()));
        const std::string before = test::ReadFile(path);
        // Room for one entry and a half: the first fits, the second does not, and the batch is
        // refused whole.
        disk.budget = entrySize + entrySize / 2;
        EXPECT_FALSE(writer.AppendEntries({HarEntry(Exchange()), HarEntry(Exchange())}));
        EXPECT_EQ(writer.Entries(), 1u);
        EXPECT_TRUE(test::ReadFile(path) == before);
    }

    // The file cannot be cut back: the failure says so.
    test::TempDir dir;
    FullDisk disk;
    HarFileWriter writer(disk.Ops());
    ASSERT_TRUE(writer.Open(dir.File("worse.har")));
    // Ten bytes of room and a truncation that fails: the failure names the full disk and that the
    // file could not be restored.
    disk.budget = 10;
    disk.truncateFails = true;
    EXPECT_FALSE(writer.Append(Exchange()));
    EXPECT_NE(writer.Failure().find(std::strerror(ENOSPC)), std::string::npos);
    EXPECT_NE(writer.Failure().find("could not be restored"), std::string::npos);

    // A disk already full: the file cannot be opened as an archive.
    FullDisk none;
    // No room at all: Open cannot write the empty archive, reports ENOSPC and leaves the writer
    // closed.
    none.budget = 0;
    HarFileWriter empty(none.Ops());
    std::string error;
    EXPECT_FALSE(empty.Open(dir.File("none.har"), &error));
    EXPECT_EQ(error, std::strerror(ENOSPC));
    EXPECT_FALSE(empty.IsOpen());
}

// A report's entry as a JSON tree would write it (the members, their order and their
// types that readers of our files rely on): the text the archive writer makes must be
// this, byte for byte.
std::string TreeEntry(const ReportItem& item) {
    using Ordered = nlohmann::ordered_json;
    // Standard base64 with padding, taking eight bits per byte and giving six per digit. Example:
    // a single byte gives one digit from its top six bits, a second digit from its last two bits
    // shifted up, and "==" to make four characters.
    const auto base64 = [](std::string_view data) {
        static constexpr char kDigits[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        unsigned bits = 0;
        int count = 0;
        for (const char c : data) {
            bits = (bits << 8) | static_cast<unsigned char>(c);
            count += 8;
            while (count >= 6) {
                count -= 6;
                out += kDigits[(bits >> count) & 63];
            }
        }
        if (count > 0)
            out += kDigits[(bits << (6 - count)) & 63];
        while (out.size() % 4 != 0)
            out += '=';
        return out;
    };
    // Valid UTF-8 is written as a string; anything else as an object holding its base64.
    const auto bytes = [&](std::string_view data) {
        return IsValidUtf8(data) ? Ordered(std::string(data))
                                 : Ordered{{"base64", base64(data)}};
    };
    // The value of the first header whose name matches case-insensitively, or an empty view when
    // none does.
    const auto header = [](const HttpText& message, std::string_view name) {
        for (const auto& [n, v] : message.headers) {
            if (EqualsNoCase(n, name))
                return v;
        }
        return std::string_view();
    };
    // A report that is not HTTP has no parsed request: its whole raw text is the body, and its
    // headers, Host and Content-Type are empty.
    const HttpText request = item.http ? SplitHttpText(item.raw) : HttpText{};
    const std::string_view body = item.http ? request.body : std::string_view(item.raw);
    const std::string_view host = header(request, "Host");
    const std::string_view type = header(request, "Content-Type");
    const RequestLine line = SplitRequestLine(request.startLine);
    Ordered headers = Ordered::array();
    for (const auto& [name, value] : request.headers)
        headers.push_back({{"name", name}, {"value", value}});
    Ordered query = Ordered::array();
    // Splits the target's query at each '&' and each parameter at its first '='. Example:
    // "/r?a=1&b&=c&d=e=f" gives a:"1", b:"", "":"c" and d:"e=f"; a trailing '&' leaves rest empty,
    // so no parameter is added for it.
    if (const std::size_t at = item.target.find('?'); at != std::string::npos) {
        std::string_view rest = std::string_view(item.target).substr(at + 1);
        while (!rest.empty()) {
            const std::size_t amp = rest.find('&');
            const std::string_view param = rest.substr(0, amp);
            const std::size_t eq = param.find('=');
            query.push_back({{"name", param.substr(0, eq)},
                             {"value", eq == std::string_view::npos ? std::string_view()
                                                                    : param.substr(eq + 1)}});
            if (amp == std::string_view::npos)
                break;
            rest = rest.substr(amp + 1);
        }
    }
    Ordered entry;
    entry["startedDateTime"] = HarTime(item.received);
    entry["time"] = 0;
    Ordered req;
    // A report that is not HTTP is written with the method "RAW".
    req["method"] = item.http ? item.method : std::string("RAW");
    // Without a Host header the host is localhost; the target is used only for HTTP reports that
    // have one, otherwise "/".
    req["url"] = "http://" + std::string(host.empty() ? "localhost" : host) +
                 (item.http && !item.target.empty() ? item.target : std::string("/"));
    // Without a version on the request line, HTTP/1.1 is written.
    req["httpVersion"] = line.version.empty() ? std::string_view("HTTP/1.1") : line.version;
    req["cookies"] = Ordered::array();
    req["headers"] = headers;
    req["queryString"] = query;
    req["postData"] = {{"mimeType", type.empty() ? std::string("application/json")
                                                 : std::string(type)},
                       {"text", body}};
    // headersSize is -1 when the raw text did not parse as HTTP.
    req["headersSize"] = request.http ? static_cast<long long>(request.headSize) : -1;
    req["bodySize"] = body.size();
    entry["request"] = req;
    Ordered res;
    res["status"] = item.answeredStatus;
    // A report never answered (status 0) has an empty status text and a bodySize of -1.
    res["statusText"] =
        item.answeredStatus == 0 ? std::string_view() : StatusText(item.answeredStatus);
    res["httpVersion"] = "HTTP/1.1";
    res["cookies"] = Ordered::array();
    res["headers"] = Ordered::array();
    res["content"] = {{"size", 0}, {"mimeType", "text/plain"}, {"text", ""}};
    res["redirectURL"] = "";
    res["headersSize"] = -1;
    res["bodySize"] = item.answeredStatus == 0 ? -1 : 0;
    entry["response"] = res;
    entry["cache"] = Ordered::object();
    entry["timings"] = {{"blocked", -1}, {"dns", -1}, {"connect", -1}, {"ssl", -1},
                        {"send", 0},     {"wait", 0}, {"receive", 0}};
    entry["_kind"] = "report";
    entry["_item"] = {{"senderAddress", bytes(item.senderAddress)},
                      {"senderPort", item.senderPort},
                      {"http", item.http},
                      {"method", bytes(item.method)},
                      {"target", bytes(item.target)},
                      {"raw", bytes(item.raw)},
                      {"json", bytes(item.json)},
                      {"logged", item.logged},
                      {"answeredStatus", item.answeredStatus}};
    // Compact output, non-ASCII bytes written as they are, and invalid UTF-8 in a string replaced
    // with U+FFFD instead of throwing, as in a header or method not sent as base64.
    return entry.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// The report entry is written as text straight away (the server archives every report):
// it is the JSON tree's text exactly, for every kind of byte a sender may put anywhere,
// with the secrets kept and masked.
TEST(Har, ReportEntryTextIsTheJsonTreesText) {
    struct Case {
        const char* what;
        std::function<void(ReportItem&)> change;
    };
    // The rows change one report fixture: escapes and control bytes, NUL, multi-byte, cut,
    // overlong and out-of-range characters, bytes that are not UTF-8 in the body, headers and
    // target, query forms, missing headers, LF line ends, a report that is not HTTP, refused and
    // unknown statuses, secrets, and edge times.
    const std::vector<Case> cases = {
        {"as it came", [](ReportItem&) {}},
        {"escapes in the body",
         [](ReportItem& r) {
             r.raw += std::string("\"q\\ \b\f\n\r\t \x01\x1f\x7f end");
             r.json = std::string("{\"a\":\"\\u0000\x02\"}\t");
         }},
        {"a NUL byte", [](ReportItem& r) { r.raw += std::string("\0x", 2); }},
        {"two-, three- and four-byte characters",
         [](ReportItem& r) { r.raw += "\xc3\xa9 \xe4\xb8\xad \xef\xbf\xbd \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"; }},
        {"a byte that is no UTF-8 in the body", [](ReportItem& r) { r.raw += "\xff ok"; }},
        {"a cut character at the end", [](ReportItem& r) { r.raw += "\xe2\x82"; }},
        {"a cut character mid-text", [](ReportItem& r) { r.raw += "\xe2\x82 \xf0\x9f\x98x"; }},
        {"overlong forms", [](ReportItem& r) { r.raw += "\xc0\x80 \xc1\xbf \xe0\x80\xaf"; }},
        {"a surrogate", [](ReportItem& r) { r.raw += "\xed\xa0\x80"; }},
        {"beyond U+10FFFF", [](ReportItem& r) { r.raw += "\xf4\x90\x80\x80 \xf5\x80\x80\x80"; }},
        {"a lone continuation byte", [](ReportItem& r) { r.raw += "a\x80z\xbf"; }},
        {"no UTF-8 in a header and the target",
         [](ReportItem& r) {
             r.target = "/r\xfe?a=1&b&=c&token=\xff&&d=e=f";
             r.raw = "POST " + r.target +
                     " HTTP/1.0\r\nX-\xe9: v\xe9\r\nHost:\th\"o\\st\r\n"
                     "Content-Type: text/plain\x01\r\n\r\n{}";
             r.json = "{}";
         }},
        {"a query string", [](ReportItem& r) {
             r.target = "/r?a=1&b&=c&token=t0k&&d=e=f&";
             // Replaces the seven bytes of "/report" after "POST " with the new target, so raw and
             // target agree.
             r.raw.replace(5, 7, r.target);
         }},
        {"no Host, no Content-Type, LF line ends",
         [](ReportItem& r) { r.raw = "PUT / HTTP/1.1\nX: y\n\n{\"z\":1}"; r.method = "PUT"; r.target = "/"; }},
        {"no target", [](ReportItem& r) { r.target.clear(); }},
        {"no end of the header block", [](ReportItem& r) { r.raw = "POST /r HTTP/1.1\r\nHost: a"; }},
        {"not HTTP",
         [](ReportItem& r) {
             r.http = false;
             r.method.clear();
             r.target.clear();
             r.raw = "{\"type\":\"x\",\"password\":\"pw\"}\r\n\xc3";
             r.answeredStatus = 0;
             r.logged = false;
         }},
        {"refused", [](ReportItem& r) { r.answeredStatus = 401; r.logged = false; }},
        {"unlogged", [](ReportItem& r) { r.answeredStatus = 503; r.logged = false; }},
        {"an unknown status", [](ReportItem& r) { r.answeredStatus = 599; }},
        {"a secret in every place",
         [](ReportItem& r) {
             r.target = "/r?token=abc";
             r.raw = "POST /r?token=abc HTTP/1.1\r\nAuthorization: Bearer abc\r\nHost: a\r\n\r\n"
                     "{\"secret\":\"abc\",\"n\":1}";
             r.json = "{\"secret\":\"abc\",\"n\":1}";
         }},
        {"an address and a time of their own",
         [](ReportItem& r) {
             r.senderAddress = "::1\xff";
             r.senderPort = 65535;
             // At(-1'500) is a time before the epoch.
             r.received = At(-1'500);
         }},
        {"a time late in the clock's reach", [](ReportItem& r) { r.received = At(7'258'118'399'999); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReportItem item = Report();
        c.change(item);
        EXPECT_EQ(HarEntry(item, Redaction::KeepAll()), TreeEntry(item));
        Redaction masked;
        // Two secret values for the masked run: "abc" and a byte that is not valid UTF-8.
        masked.secretValues = {"abc", "\xff"};
        // Masking while writing must give the same bytes as redacting the item first and building
        // the tree from it.
        EXPECT_EQ(HarEntry(item, masked), TreeEntry(Redacted(item, masked)));
        EXPECT_EQ(HarEntry(item), TreeEntry(Redacted(item, Redaction{})));
        // Written through HistoryItem or directly, the entry must be the same.
        EXPECT_EQ(HarEntry(HistoryItem(item)), HarEntry(item));
    }
}

// Strings are escaped sixteen bytes at a time: each kind of byte that is escaped or checked,
// alone or two together, at every place in and across such blocks, in text that is UTF-8 and
// text that is not, comes out as the JSON tree writes it.
TEST(Har, EscapesAtEveryPlaceOfABlock) {
    // Each kind of byte the escaper must escape or check: quote, backslash, control bytes, DEL,
    // characters of two to four bytes, invalid and cut bytes, and NUL.
    const std::vector<std::string> specials = {"\"",         "\\",       "\n",   "\x01",
                                               "\x1f",       "\x7f",      "\xc3\xa9", "\xe4\xb8\xad",
                                               "\xf0\x9f\x98\x80", "\xff",  "\xe2\x82", std::string("\0", 1)};
    for (const std::string& special : specials) {
        // Offsets 0 to 34 put the special byte at every place of a sixteen-byte block and across
        // the first two block boundaries.
        for (std::size_t before = 0; before <= 34; ++before) {
            for (const std::size_t after : {0, 1, 15, 16, 17}) {
                SCOPED_TRACE(testing::PrintToString(special) + " after " + std::to_string(before) +
                             " bytes, " + std::to_string(after) + " behind it");
                ReportItem item = Report();
                item.http = false;
                item.method.clear();
                item.target.clear();
                // The special bytes appear twice, with the gap set by after, so pairs fall in one
                // block or in two.
                item.raw = std::string(before, 'a') + special + std::string(after, 'b') + special;
                // The json member also grows with before, so its text crosses block boundaries
                // too.
                item.json = "{\"k\":\"" + std::string(before, 'c') + "\"}";
                EXPECT_EQ(HarEntry(item, Redaction::KeepAll()), TreeEntry(item));
            }
        }
    }
}

}  // namespace
}  // namespace morvane
