// The pure side of the report server: where a report's JSON object is, when a report is
// complete, and the event log's line format.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/event_log.h"
#include "server/report_reader.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

TEST(FirstJsonObject, TakesTheFirstBalancedObject) {
    struct Case {
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"ab{k:1}{m:2}", "{k:1}"},
        {R"({"a":{"b":{"c":1}},"d":[{"e":2}]} tail)", R"({"a":{"b":{"c":1}},"d":[{"e":2}]})"},
        {R"(x{"s":"} { }}","t":1}y)", R"({"s":"} { }}","t":1})"},
        {R"({"s":"quote \" brace } backslash \\","n":{}}z)",
         R"({"s":"quote \" brace } backslash \\","n":{}})"},
        {R"({"s":"\\"}})", R"({"s":"\\"})"},  // an escaped backslash ends before the quote
        {"}a{b", "{b"},                       // never closes: to the end
        {"{\"open\":{\"x\":1}", "{\"open\":{\"x\":1}"},
        {"{\"unterminated string}", "{\"unterminated string}"},
        {"no braces here", ""},
        {"", ""},
        {"{}", "{}"},
        {"\xff\xfe{\"\xe4\xbd\xa0\":\"\xe5\xa5\xbd\"}\xff", "{\"\xe4\xbd\xa0\":\"\xe5\xa5\xbd\"}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FirstJsonObject(c.text), c.logged) << c.text;
    }
}

// What a whole sequence of pieces makes, fed one piece after another at 1 ms steps and
// ended by the sender's close (or by the deadline when `expire` is set).
struct Fed {
    std::vector<ReportEvent> events;
    std::size_t unread = 0;
};
Fed FeedAll(const std::vector<std::string>& pieces, bool close = true, bool expire = false,
            ReportLimits limits = {}) {
    ReportReader reader(limits);
    Fed fed;
    auto now = ReportReader::Clock::time_point{} + std::chrono::hours(1);
    auto take = [&](std::vector<ReportEvent> events) {
        for (auto& e : events)
            fed.events.push_back(std::move(e));
    };
    for (const std::string& piece : pieces) {
        now += std::chrono::milliseconds(1);
        take(reader.Feed(piece, now));
    }
    // The timer goes off at each deadline, as long as there is one (a report that is not
    // HTTP can outlive its quiet while its object is open).
    for (int turn = 0; turn < 3 && !reader.Done() && expire; ++turn) {
        const auto deadline = reader.Deadline();
        EXPECT_TRUE(deadline.has_value());
        if (!deadline)
            break;
        take(reader.Expire(*deadline - std::chrono::milliseconds(1)));  // not yet
        EXPECT_FALSE(reader.Done());
        take(reader.Expire(*deadline));
    }
    if (!reader.Done() && close)
        take(reader.Closed());
    fed.unread = reader.UnreadBytes();
    return fed;
}

std::vector<ReportEvent::Kind> Kinds(const Fed& fed) {
    std::vector<ReportEvent::Kind> kinds;
    for (const auto& e : fed.events)
        kinds.push_back(e.kind);
    return kinds;
}

using Kind = ReportEvent::Kind;

TEST(ReportReader, TellsHttpFromOtherReportsByTheRequestLine) {
    struct Case {
        std::string bytes;
        Kind kind;
        int status = 0;
    };
    const Case cases[] = {
        {"POST /r HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", Kind::HttpReport},
        {"GET / HTTP/1.0\r\n\r\n", Kind::HttpReport},
        {"GET / HTTP/1.0\n\n", Kind::HttpRefused, 400},  // HTTP lines end in CR LF
        {"{\"event\":\"ring\"}", Kind::RawReport},
        // One empty line may come before the request line; a second one may not.
        {"\r\nPOST /r HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", Kind::HttpReport},
        {"\r\n\r\nPOST /r HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", Kind::RawReport},
        {"\r\n{\"event\":\"ring\"}", Kind::RawReport},
        // A first line that ends in " HTTP/1.x" but is not a request line is a malformed
        // request, not a report of the other kind (which would get no answer).
        {"post /r HTTP/1.1\r\n\r\n{}", Kind::HttpRefused, 400},  // lower-case method
        {"POST  HTTP/1.1\r\n\r\n{}", Kind::HttpRefused, 400},    // no target
        {"POST  /r HTTP/1.1\r\n\r\n{}", Kind::HttpRefused, 400},  // two spaces
        {"POST /r  HTTP/1.1\r\n\r\n{}", Kind::HttpRefused, 400},
        {"ABCDEFGHIJKLMNOPQ /r HTTP/1.1\r\n\r\n", Kind::HttpRefused, 400},  // method too long
        {"\r\npost /r HTTP/1.0\n\n", Kind::HttpRefused, 400},
        {"EVENT {\"a\":1}", Kind::RawReport},
        {"POST /r FTP/1.1\r\n\r\n{}", Kind::RawReport},
        {"post /r HTTP/2\r\n\r\n{}", Kind::RawReport},
        {"hello world\r\n{\"a\":1}", Kind::RawReport},
        {"note: {\"x\":\" HTTP/1.1\"}\n", Kind::RawReport},  // the object comes first
        // Shaped as a request line, then wrong: HTTP refuses it.
        {"POST /r HTTP/x.1\r\n\r\n", Kind::HttpRefused, 400},
        {"POST /r HTTP/1.1 x\r\n\r\n", Kind::HttpRefused, 400},
        {"POS", Kind::RawReport},  // closed while it could still have become HTTP
        {"post /r HTT", Kind::RawReport},
        {"", Kind::Left},
    };
    for (const Case& c : cases) {
        const Fed fed = FeedAll({c.bytes});
        ASSERT_EQ(fed.events.size(), 1u) << c.bytes;
        EXPECT_EQ(fed.events[0].kind, c.kind) << c.bytes;
        EXPECT_EQ(fed.events[0].status, c.status) << c.bytes;
        if (c.kind != Kind::Left) {
            EXPECT_EQ(fed.events[0].raw, c.bytes);
        }
    }
}

// A request of `body`, with its length.
std::string PostWithLength(const std::string& body) {
    return "POST /r HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

TEST(ReportReader, HttpVerdictsDoNotDependOnHowTheBytesAreSplit) {
    const std::string body = R"({"event":"ring","n":{"x":1}})";
    using Lines = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
        int status;      // HttpRefused
        Lines logged;    // HttpReport
        std::string reason = {};  // HttpRefused: when not empty
    };
    const std::string cl = std::to_string(body.size());
    // A body of exactly the largest size taken.
    const std::string largest =
        "{\"pad\":\"" + std::string(kReportBufferSize - 10, 'p') + "\"}";
    const std::string chunked = "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<Case> cases = {
        {"content-length", "POST /r HTTP/1.1\r\nContent-Length: " + cl + "\r\n\r\n" + body,
         Kind::HttpReport, 0, {body}},
        {"braces in a header",
         "POST /r HTTP/1.1\r\nUser-Agent: Agent {v1}\r\nContent-Length: " + cl + "\r\n\r\n" + body,
         Kind::HttpReport, 0, {body}},
        {"chunked over three chunks",
         chunked + "5\r\n" + body.substr(0, 5) + "\r\n3;ext=1\r\n" + body.substr(5, 3) + "\r\n" +
             [&] {
                 char size[16];
                 std::snprintf(size, sizeof size, "%zx", body.size() - 8);
                 return std::string(size);
             }() +
             "\r\n" + body.substr(8) + "\r\n0\r\n\r\n",
         Kind::HttpReport, 0, {body}},
        {"chunk data holding line feeds", chunked + "9\r\n{\"a\":\n1}\n\r\n0\r\n\r\n",
         Kind::HttpReport, 0, {"{\"a\":\n1}"}},
        {"Chunked in capitals", "POST /r HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         Kind::HttpReport, 0, {"{}"}},
        {"no body", "GET /health HTTP/1.1\r\n\r\n", Kind::HttpReport, 0, {}},
        {"empty line before the request line", "\r\n" + PostWithLength(body), Kind::HttpReport, 0,
         {body}},
        {"empty chunked body", chunked + "0\r\n\r\n", Kind::HttpReport, 0, {}},
        {"chunked body with a trailer", chunked + "2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n",
         Kind::HttpReport, 0, {"{}"}},
        {"body of white space only", PostWithLength(" \r\n\t\n"), Kind::HttpReport, 0, {}},
        {"body of exactly 204,800 bytes", PostWithLength(largest), Kind::HttpReport, 0,
         {largest}},

        // Several objects: one line each, in order.
        {"two objects concatenated", PostWithLength(R"({"id":"two1"}{"id":"two2"})"),
         Kind::HttpReport, 0, {R"({"id":"two1"})", R"({"id":"two2"})"}},
        {"one object per line", PostWithLength("{\"n\":1}\r\n{\"n\":2}\n\n {\"n\":{\"m\":3}}\n"),
         Kind::HttpReport, 0, {R"({"n":1})", R"({"n":2})", R"({"n":{"m":3}})"}},
        {"an array of objects", PostWithLength(R"([{"n":1},{"s":"]}{["}, {"n":3}])"),
         Kind::HttpReport, 0, {R"({"n":1})", R"({"s":"]}{["})", R"({"n":3})"}},
        {"an array in white space, then an object",
         PostWithLength("\n[\n  {\"n\":1} ,\n  {\"n\":2}\n]\n{\"n\":3}"), Kind::HttpReport, 0,
         {R"({"n":1})", R"({"n":2})", R"({"n":3})"}},
        {"chunked, objects across chunks",
         chunked + "4\r\n{\"a\"\r\n7\r\n:1}{\"b\"\r\n3\r\n:2}\r\n0\r\n\r\n", Kind::HttpReport, 0,
         {R"({"a":1})", R"({"b":2})"}},

        // Nothing is logged unless all of it is whole JSON objects: 422.
        {"plain text", PostWithLength("hello world"), Kind::HttpRefused, 422, {},
         "the body holds no JSON object"},
        {"an empty array", PostWithLength("[ ]"), Kind::HttpRefused, 422, {},
         "the body holds no JSON object"},
        {"a cut object", PostWithLength(R"({"id":"cut","x":{"y":1})"), Kind::HttpRefused, 422, {},
         "the JSON object at offset 0 does not close"},
        {"the second object cut", PostWithLength(R"({"id":1} {"id":)"), Kind::HttpRefused, 422,
         {}, "the JSON object at offset 9 does not close"},
        {"a zero byte inside the object", PostWithLength("{\"id\":\"nul\",\"x\":\"a\0b\"}"s),
         Kind::HttpRefused, 422, {}, "the body holds a zero byte at offset 18"},
        {"a zero byte after the object", PostWithLength("{}\0"s), Kind::HttpRefused, 422, {},
         "the body holds a zero byte at offset 2"},
        {"an object, then text", PostWithLength(R"({"a":1} junk)"), Kind::HttpRefused, 422, {},
         "the body holds something other than JSON objects at offset 8"},
        {"text, then an object", PostWithLength(R"(data={"a":1})"), Kind::HttpRefused, 422, {},
         "the body holds something other than JSON objects at offset 0"},
        {"objects separated by a comma", PostWithLength(R"({"a":1},{"a":2})"), Kind::HttpRefused,
         422, {}, "the body holds something other than JSON objects at offset 7"},
        {"an array of numbers", PostWithLength("[1,2]"), Kind::HttpRefused, 422, {},
         "the body holds no JSON object"},
        {"an array mixing objects and others", PostWithLength(R"([{"a":1},2])"),
         Kind::HttpRefused, 422, {},
         "the body holds something other than JSON objects at offset 9"},
        {"an array of arrays", PostWithLength(R"([[{"a":1}]])"), Kind::HttpRefused, 422, {},
         "the body holds something other than JSON objects at offset 1"},
        {"a trailing comma in the array", PostWithLength(R"([{"a":1},])"), Kind::HttpRefused,
         422, {}, "the body holds something other than JSON objects at offset 9"},
        {"an array that does not close", PostWithLength(R"([{"a":1} )"), Kind::HttpRefused, 422,
         {}, "the array at offset 0 does not close"},
        {"a JSON string", PostWithLength(R"("{}")"), Kind::HttpRefused, 422, {},
         "the body holds something other than JSON objects at offset 0"},

        // Framing.
        {"letters for a length", "POST /r HTTP/1.1\r\nContent-Length: abc\r\n\r\n{}",
         Kind::HttpRefused, 400, {}},
        {"negative length", "POST /r HTTP/1.1\r\nContent-Length: -5\r\n\r\n{}", Kind::HttpRefused,
         400, {}},
        {"signed length", "POST /r HTTP/1.1\r\nContent-Length: +15\r\n\r\n{}", Kind::HttpRefused,
         400, {}},
        {"bad chunk size", chunked + "zz\r\n{}\r\n0\r\n\r\n", Kind::HttpRefused, 400, {}},
        {"chunked, then identity",
         "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         Kind::HttpRefused, 400, {}, "Transfer-Encoding \"chunked, identity\" is not chunked alone"},
        {"gzip with a length",
         "POST /r HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}",
         Kind::HttpRefused, 400, {}},
        {"gzip, then chunked",
         "POST /r HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         Kind::HttpRefused, 400, {}, "Transfer-Encoding \"gzip, chunked\" is not chunked alone"},
        {"chunked twice, in two fields",
         "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\n{}\r\n0\r\n\r\n",
         Kind::HttpRefused, 400, {}},
        {"identity", "POST /r HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n{}",
         Kind::HttpRefused, 400, {}, "Transfer-Encoding \"identity\" is not chunked alone"},
        {"two Host fields",
         "POST /r HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 2\r\n\r\n{}",
         Kind::HttpRefused, 400, {}, "more than one Host field"},
        {"a body without a length", "POST /r HTTP/1.0\r\nHost: a\r\n\r\n{\"id\":\"nolen\"}",
         Kind::HttpRefused, 411, {}, "a body came without Content-Length or chunked coding"},
        {"chunk lines ending in bare LF", chunked + "2\n{}\n0\n\n", Kind::HttpRefused, 400, {},
         "a chunk line ends in a bare LF"},
        {"a later chunk line ending in bare LF", chunked + "2\r\n{}\r\n2\n{}\r\n0\r\n\r\n",
         Kind::HttpRefused, 400, {}, "a chunk line ends in a bare LF"},
        {"the data's line end a bare LF", chunked + "2\r\n{}\n0\r\n\r\n", Kind::HttpRefused, 400,
         {}, "a chunk line ends in a bare LF"},
        {"the last chunk line ending in bare LF", chunked + "2\r\n{}\r\n0\n\r\n",
         Kind::HttpRefused, 400, {}, "a chunk line ends in a bare LF"},
        {"a trailer ending in bare LF", chunked + "2\r\n{}\r\n0\r\nX-T: 1\n\r\n",
         Kind::HttpRefused, 400, {}, "a chunk line ends in a bare LF"},
        {"body over the limit", "POST /r HTTP/1.1\r\nContent-Length: 204801\r\n\r\n{",
         Kind::HttpRefused, 413, {}, "the body exceeds 204800 bytes"},
        {"headers over the limit",
         "POST /r HTTP/1.1\r\nX-Pad: " + std::string(17000, 'p') + "\r\n\r\n", Kind::HttpRefused,
         431, {}},
        {"a request line of 16 KB before its version",
         "POST /" + std::string(kReportHeaderLimit, 't') + " HTTP/1.1\r\n\r\n", Kind::HttpRefused,
         431, {}, "the request line and headers exceed 16384 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, byte by byte, and in two halves.
        std::vector<std::vector<std::string>> splits = {{c.bytes}, {}, {}};
        for (const char b : c.bytes)
            splits[1].emplace_back(1, b);
        splits[2] = {c.bytes.substr(0, c.bytes.size() / 2), c.bytes.substr(c.bytes.size() / 2)};
        for (const auto& pieces : splits) {
            const Fed fed = FeedAll(pieces);
            ASSERT_EQ(fed.events.size(), 1u);
            const ReportEvent& e = fed.events[0];
            EXPECT_EQ(e.kind, c.kind);
            EXPECT_EQ(e.status, c.status) << e.reason;
            EXPECT_EQ(e.logTexts, c.logged);
            if (!c.reason.empty()) {
                EXPECT_EQ(e.reason, c.reason);
            }
            if (c.kind == Kind::HttpReport || c.status == 422) {
                EXPECT_EQ(e.raw, c.bytes);  // the entry shows the bytes as they came
                EXPECT_EQ(e.method, c.bytes.starts_with("GET") ? "GET" : "POST");
            }
        }
    }
}

TEST(ReportReader, IncompleteRequestsAndWhatComesAfterTheFirst) {
    // The sender closes before the request is whole: nothing to log, and the entry says why.
    struct Case {
        std::string bytes;
        std::string reason;
    };
    const Case cases[] = {
        {"POST /r HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(32, 'x'),
         "the sender closed after 32 of 100 body bytes"},
        {"POST /r HTTP/1.1\r\nHost: x\r\n", "the sender closed before the end of the headers"},
        {"POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n",
         "the sender closed before the last chunk, after 2 body bytes"},
    };
    for (const Case& c : cases) {
        const Fed fed = FeedAll({c.bytes});
        ASSERT_EQ(Kinds(fed), std::vector<Kind>{Kind::HttpIncomplete}) << c.bytes;
        EXPECT_EQ(fed.events[0].reason, c.reason);
        EXPECT_EQ(fed.events[0].raw, c.bytes);
    }

    // Pipelined requests: the first is the report; the rest stays unread.
    const std::string one = "POST /a HTTP/1.1\r\nContent-Length: 7\r\n\r\n{\"n\":1}";
    const std::string two = "POST /b HTTP/1.1\r\nContent-Length: 7\r\n\r\n{\"n\":2}";
    const Fed fed = FeedAll({one + two}, false);
    ASSERT_EQ(Kinds(fed), std::vector<Kind>{Kind::HttpReport});
    EXPECT_EQ(fed.events[0].raw, one);
    EXPECT_EQ(fed.unread, two.size());

    // "100 Continue" once the headers are in, before the body.
    const Fed expect =
        FeedAll({"POST /r HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "{}"});
    EXPECT_EQ(Kinds(expect), (std::vector<Kind>{Kind::Continue, Kind::HttpReport}));
}

// On a connection that stays open: whether each request lets it stay, and the next request
// read from what came behind the last (pipelined), then from bytes that come later.
TEST(ReportReader, ReadsTheNextRequestOnAConnectionThatStaysOpen) {
    struct Case {
        std::string head;  // up to the body's length
        bool keepAlive;
        bool http10;
    };
    const Case cases[] = {
        {"POST /r HTTP/1.1\r\n", true, false},
        {"POST /r HTTP/1.1\r\nConnection: close\r\n", false, false},
        {"POST /r HTTP/1.1\r\nConnection: Keep-Alive, Close\r\n", false, false},
        {"POST /r HTTP/1.0\r\n", false, true},
        {"POST /r HTTP/1.0\r\nConnection: keep-alive\r\n", true, true},
    };
    for (const Case& c : cases) {
        const Fed fed = FeedAll({c.head + "Content-Length: 2\r\n\r\n{}"}, false);
        ASSERT_EQ(Kinds(fed), std::vector<Kind>{Kind::HttpReport}) << c.head;
        EXPECT_EQ(fed.events[0].keepAlive, c.keepAlive) << c.head;
        EXPECT_EQ(fed.events[0].http10, c.http10) << c.head;
    }

    const std::string one = "POST /a HTTP/1.1\r\nContent-Length: 7\r\n\r\n{\"n\":1}";
    const std::string two = "POST /b HTTP/1.1\r\nContent-Length: 7\r\n\r\n{\"n\":2}";
    const std::string three = "POST /c HTTP/1.1\r\nContent-Length: 7\r\n\r\n{\"n\":3}";
    ReportReader reader;
    auto now = ReportReader::Clock::time_point{} + std::chrono::hours(1);
    auto events = reader.Feed(one + two + three.substr(0, 10), now);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].raw, one);
    EXPECT_TRUE(reader.Done());
    // Not before the answer: the reader stays where it is until told to go on.
    EXPECT_TRUE(reader.Feed("more", now).empty());
    events = reader.NextRequest(now);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::HttpReport);
    EXPECT_EQ(events[0].raw, two);
    EXPECT_EQ(events[0].target, "/b");
    EXPECT_EQ(events[0].logTexts, std::vector<std::string>{R"({"n":2})"});
    // The start of the third has come: it is a request under way, with its time bound.
    events = reader.NextRequest(now);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(reader.MidReport());
    ASSERT_TRUE(reader.Deadline().has_value());
    EXPECT_EQ(*reader.Deadline(), now + kRequestTimeLimit);
    events = reader.Feed(three.substr(10), now + std::chrono::seconds(1));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].raw, three);
    // Between requests nothing is under way: no time bound of the reader's, and a close
    // there is no incomplete report.
    EXPECT_TRUE(reader.NextRequest(now).empty());
    EXPECT_FALSE(reader.MidReport());
    EXPECT_FALSE(reader.Deadline().has_value());
    EXPECT_TRUE(reader.Closed().empty());
    EXPECT_TRUE(reader.Done());

    // A refused request ends the connection: there is no next one.
    ReportReader refused;
    events = refused.Feed("POST /r HTTP/1.1\r\nContent-Length: x\r\n\r\n" + one, now);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::HttpRefused);
    EXPECT_TRUE(refused.NextRequest(now).empty());
    EXPECT_TRUE(refused.Done());
}

TEST(ReportReader, TimeBoundsEndReports) {
    const ReportLimits limits;
    // Quiet ends a report that is not HTTP and holds no open object.
    const Fed quiet = FeedAll({"ring 1001"}, false, true);
    ASSERT_EQ(Kinds(quiet), std::vector<Kind>{Kind::RawReport});
    EXPECT_TRUE(quiet.events[0].logTexts.empty());
    EXPECT_EQ(quiet.events[0].reason, "");
    // An object that has begun is waited for up to the request's bound, then is an
    // incomplete report: nothing of it is logged.
    for (const std::string& open : {"{\"a\":"s, "EVENT {\"a\":"s}) {
        const Fed bound = FeedAll({open}, false, true);
        ASSERT_EQ(Kinds(bound), std::vector<Kind>{Kind::RawReport});
        EXPECT_TRUE(bound.events[0].logTexts.empty());
        EXPECT_EQ(bound.events[0].reason, "its JSON object had not closed 30 s after its first byte");
    }
    // A request not whole in time is refused with 408, however steadily it trickles.
    const Fed stalled =
        FeedAll({"POST /r HTTP/1.1\r\n", "Content-Length: 5\r\n\r\n{"}, false, true, limits);
    ASSERT_EQ(Kinds(stalled), std::vector<Kind>{Kind::HttpRefused});
    EXPECT_EQ(stalled.events[0].status, 408);
    EXPECT_EQ(stalled.events[0].reason, "the request was not whole 30 s after its first byte");
    // The request's time runs from its first byte, not from when the line showed itself
    // to be HTTP: a request line trickled a byte at a time cannot put it off.
    {
        ReportReader reader;
        const auto start = ReportReader::Clock::time_point{} + std::chrono::hours(1);
        auto now = start;
        reader.Feed("POST /", now);
        for (int i = 0; i < 200; ++i) {
            now += std::chrono::milliseconds(400);
            reader.Feed("a", now);
        }
        now += std::chrono::milliseconds(400);
        reader.Feed(" HTTP/1.1\r\n", now);
        ASSERT_TRUE(reader.Deadline().has_value());
        EXPECT_EQ(*reader.Deadline(), start + kRequestTimeLimit);
        const auto refused = reader.Expire(now);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].status, 408);
    }
    // An idle connection has no deadline; neither has one that has ended.
    ReportReader idle;
    EXPECT_FALSE(idle.Deadline().has_value());
}

// A sender that pauses inside its object: quiet ends nothing while the object is open,
// however the pause falls (before the line shows it is not HTTP, or after).
TEST(ReportReader, PausesInsideAnObjectDoNotCutIt) {
    const std::string report = R"({"id":"pause","x":{"y":[1,2]}})";
    const std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(450),
                                                std::chrono::milliseconds(550),
                                                std::chrono::milliseconds(800),
                                                std::chrono::milliseconds(2000),
                                                std::chrono::milliseconds(29000)};
    const std::string prefixes[] = {"", "EVENT "};
    for (const std::string& prefix : prefixes) {
        for (const auto pause : pauses) {
            SCOPED_TRACE(prefix + std::to_string(pause.count()) + " ms");
            ReportReader reader;
            const auto start = ReportReader::Clock::time_point{} + std::chrono::hours(1);
            std::vector<ReportEvent> events = reader.Feed(prefix + report.substr(0, 12), start);
            EXPECT_TRUE(events.empty());
            // The time passes with the timer going off at every deadline on the way.
            for (auto at = reader.Deadline(); at && *at <= start + pause; at = reader.Deadline()) {
                for (auto& e : reader.Expire(*at))
                    events.push_back(std::move(e));
                if (reader.Done())
                    break;
            }
            ASSERT_TRUE(events.empty());
            ASSERT_FALSE(reader.Done());
            events = reader.Feed(report.substr(12), start + pause);
            // A line that might still have become a request line ends with the quiet.
            if (events.empty() && !prefix.empty() && reader.Deadline()) {
                EXPECT_EQ(*reader.Deadline(), start + pause + std::chrono::milliseconds(500));
                events = reader.Expire(*reader.Deadline());
            }
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].kind, Kind::RawReport);
            EXPECT_EQ(events[0].logTexts, std::vector<std::string>{report});
            EXPECT_EQ(events[0].raw, prefix + report);
        }
    }
}

TEST(ReportReader, ReportsThatAreNotHttpKeepTheirRules) {
    const std::string big = "{\"big\":\"" + std::string(250000, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> logged;
        bool cut;
        std::string reason = {};
    };
    const std::vector<Case> cases = {
        {"closed object", {"ab{k:1}{m:2}"}, {"{k:1}"}, false},
        {"object over pieces", {"{\"a\":\"}", "\"}"}, {"{\"a\":\"}\"}"}, false},
        {"zero byte after the object", {"x{a}\0{\"after\":1}"s}, {"{a}"}, false},
        {"zero byte inside the object", {"x{a\0{\"after\":1}"s}, {}, false,
         "a zero byte came inside its JSON object"},
        {"sender closes inside the object", {"{\"a\":[1,"}, {}, false,
         "the sender closed before its JSON object closed"},
        {"object cut at the buffer", {big}, {}, true,
         "its JSON object did not close within the 204800 bytes kept"},
        {"text without an object fills the buffer", {std::string(kReportBufferSize + 10, 'x')}, {},
         true},
        {"no object", {"hello"}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fed fed = FeedAll(c.pieces);
        ASSERT_EQ(Kinds(fed), std::vector<Kind>{Kind::RawReport});
        EXPECT_EQ(fed.events[0].logTexts, c.logged);
        EXPECT_EQ(fed.events[0].cut, c.cut);
        EXPECT_EQ(fed.events[0].reason, c.reason);
        EXPECT_LE(fed.events[0].raw.size(), kReportBufferSize);
    }
}

class EventLogTest : public ::testing::Test {
  protected:
    test::TempDir m_dir;
    std::string m_log = m_dir.File("log.txt");
    EventLog m_eventLog{m_log};
};

TEST_F(EventLogTest, WritesOneCrLfLinePerEntryWithTheTextAsData) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"{\"a\":1}", "{\"a\":1}"},
        {"{\"p\":\"100% %s %d %n %%\"}", "{\"p\":\"100% %s %d %n %%\"}"},
        {"{\"a\":\n1}", "{\"a\": 1}"},
        {"{\r\n}", "{  }"},
        {"{\"bytes\":\"\xff\xfe\"}", "{\"bytes\":\"\xff\xfe\"}"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        ASSERT_TRUE(m_eventLog.Append(c.text));
        expected.push_back(c.written);
    }
    // A batch is the same lines, in order.
    ASSERT_TRUE(m_eventLog.Append(std::vector<std::string_view>{"{\"b\":1}", "{\"b\":2}"}));
    expected.insert(expected.end(), {"{\"b\":1}", "{\"b\":2}"});
    EXPECT_EQ(test::LogEntries(test::ReadFile(m_log)), expected);
}

// A crash can leave log.txt ending inside a line. The next report starts a line of its own:
// the torn fragment is ended as it is, and nothing else is added to a file that ends well.
TEST(EventLogLineEnds, ATornLastLineIsEndedBeforeTheNextReport) {
    const std::string torn = "MyLogInfo: 1:2:3:5 {\"event\":\"Torn\",\"pa";
    struct Case {
        const char* name;
        std::string before;
        std::string ended;  // what the file holds before the new line
    };
    const Case cases[] = {
        {"no file", "", ""},
        {"an empty file", "", ""},
        {"no line end", torn, torn + "\r\n"},
        {"CR only", torn + "\r", torn + "\r\n"},
        {"LF only", torn + "\n", torn + "\n"},
        {"a whole line", torn + "\r\n", torn + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir.File("log.txt");
        if (std::string_view(c.name) != "no file") {
            ASSERT_TRUE(test::WriteFile(path, c.before));
        }
        EventLog log(path);
        ASSERT_TRUE(log.Append("{\"next\":1}"));
        const std::string after = test::ReadFile(path);
        ASSERT_TRUE(after.starts_with(c.ended)) << after;
        const std::string added = after.substr(c.ended.size());
        EXPECT_TRUE(added.starts_with("MyLogInfo: ")) << added;
        EXPECT_TRUE(added.ends_with(" {\"next\":1}\r\n")) << added;
        EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1);
    }
}

// Every append reaches stable storage before Append says it is in the log; a sync that
// fails is a failed write, and its lines are taken back so a report sent again is not
// logged twice.
TEST(EventLogSync, EachAppendIsSyncedAndAFailedSyncTakesTheLinesBack) {
    test::TempDir dir;
    const std::string path = dir.File("log.txt");
    std::vector<std::size_t> sizesAtSync;  // the file's size when each sync came
    bool syncFails = false;
    EventLog log(path, [&](int fd) {
        struct stat st {};
        EXPECT_EQ(::fstat(fd, &st), 0);
        sizesAtSync.push_back(static_cast<std::size_t>(st.st_size));
        if (syncFails) {
            errno = EIO;
            return false;
        }
        return true;
    });
    ASSERT_TRUE(log.Append(std::vector<std::string_view>{"{\"a\":1}", "{\"a\":2}"}));
    const std::string first = test::ReadFile(path);
    // One sync for the batch, after both lines were written.
    EXPECT_EQ(sizesAtSync, std::vector<std::size_t>{first.size()});

    syncFails = true;
    std::string why;
    EXPECT_FALSE(log.Append("{\"a\":3}", &why));
    EXPECT_EQ(why, std::strerror(EIO));
    EXPECT_EQ(test::ReadFile(path), first);

    syncFails = false;
    ASSERT_TRUE(log.Append("{\"a\":4}"));
    EXPECT_EQ(test::LogEntries(test::ReadFile(path)),
              (std::vector<std::string>{"{\"a\":1}", "{\"a\":2}", "{\"a\":4}"}));
}

// Work given to an append runs once, after the lines are in the file and before the sync
// returns: also when the sync then fails; never when the lines could not be written.
TEST(EventLogSync, WorkGivenToAnAppendRunsBetweenTheWriteAndTheSync) {
    test::TempDir dir;
    const std::string path = dir.File("log.txt");
    std::vector<std::string> order;
    bool syncFails = false;
    EventLog log(path, [&](int) {
        order.push_back("sync");
        if (syncFails)
            errno = EIO;
        return !syncFails;
    });
    const auto meanwhile = [&] {
        order.push_back(test::LogEntries(test::ReadFile(path)).size() == 1 ? "work, line in"
                                                                           : "work");
    };
    ASSERT_TRUE(log.Append(std::vector<std::string_view>{"{\"a\":1}"}, nullptr, meanwhile));
    EXPECT_EQ(order, (std::vector<std::string>{"work, line in", "sync"}));

    // A failed sync: the work has run; the line is taken back (and that is synced too).
    order.clear();
    ::unlink(path.c_str());
    syncFails = true;
    EXPECT_FALSE(log.Append(std::vector<std::string_view>{"{\"a\":2}"}, nullptr, meanwhile));
    EXPECT_EQ(order, (std::vector<std::string>{"work, line in", "sync", "sync"}));
    EXPECT_EQ(test::ReadFile(path), "");

    // Nothing written: no work.
    order.clear();
    syncFails = false;
    const std::string blocked = dir.File("no/such/dir/log.txt");
    EventLog nowhere(blocked, [&](int) {
        order.push_back("sync");
        return true;
    });
    EXPECT_FALSE(
        nowhere.Append(std::vector<std::string_view>{"{\"a\":3}"}, nullptr, meanwhile));
    EXPECT_TRUE(order.empty());
}

// Every report is one line whatever it holds: line breaks and other control characters
// outside strings become spaces, inside strings their escapes, and the JSON value stays
// the same. A report can never write a line that looks like another report.
TEST(AppendAsOneLine, KeepsTheJsonValueOnOneLine) {
    struct Case {
        std::string json;
        std::string line;
    };
    const Case cases[] = {
        {"{\"a\":1}", "{\"a\":1}"},
        {"{\n  \"a\": [\r\n    1,\t2\n  ]\n}", "{   \"a\": [      1, 2   ] }"},
        {"{\"s\":\"one\ntwo\"}", "{\"s\":\"one\\u000atwo\"}"},
        {"{\"s\":\"tab\there \\\" still\rin\"}", "{\"s\":\"tab\\u0009here \\\" still\\u000din\"}"},
        {"{\"s\":\"\x1f\x01\"}", "{\"s\":\"\\u001f\\u0001\"}"},
        {"{\"bytes\":\"\xff\xfe\x7f\"}", "{\"bytes\":\"\xff\xfe\x7f\"}"},
        // An escaped backslash ends no string; the quote after it does, and what follows is
        // outside until the next string opens.
        {"{\"s\":\"back\\\\\"\n,\"t\":\"\n\\\\\\\"\n\"}\r\n",
         "{\"s\":\"back\\\\\" ,\"t\":\"\\u000a\\\\\\\"\\u000a\"}  "},
        {"\n", " "},
        {"", ""},
        // A forging attempt: the "second report" stays inside the first one's line.
        {"{\"a\":\"x\nMyLogInfo: 1:2:3:4 {\\\"event\\\":\\\"forged\\\"}\"}",
         "{\"a\":\"x\\u000aMyLogInfo: 1:2:3:4 {\\\"event\\\":\\\"forged\\\"}\"}"},
    };
    for (const Case& c : cases) {
        std::string line;
        AppendAsOneLine(c.json, line);
        EXPECT_EQ(line, c.line) << c.json;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
        // What parses stays the same value; a raw control character in a string makes the
        // original invalid, and the line then holds its escape, which parses.
        const auto before = nlohmann::ordered_json::parse(c.json, nullptr, false);
        const auto after = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!before.is_discarded()) {
            EXPECT_EQ(after, before) << c.json;
        }
    }
}

TEST_F(EventLogTest, DeletedOrReplacedLogIsCreatedAgainAndUnopenableLogFails) {
    ASSERT_TRUE(m_eventLog.Append("{1}"));
    m_eventLog.Delete();
    EXPECT_FALSE(std::filesystem::exists(m_log));
    m_eventLog.Delete();  // a missing file is fine
    ASSERT_TRUE(m_eventLog.Append("{2}"));
    EXPECT_EQ(test::LogEntries(test::ReadFile(m_log)), std::vector<std::string>{"{2}"});
    // Deleted or renamed by someone else while the log holds it open: a new file.
    std::filesystem::remove(m_log);
    ASSERT_TRUE(m_eventLog.Append("{3}"));
    std::filesystem::rename(m_log, m_dir.File("log.1"));
    ASSERT_TRUE(m_eventLog.Append("{4}"));
    EXPECT_EQ(test::LogEntries(test::ReadFile(m_log)), std::vector<std::string>{"{4}"});
    EXPECT_EQ(test::LogEntries(test::ReadFile(m_dir.File("log.1"))),
              std::vector<std::string>{"{3}"});

    EventLog missing(m_dir.File("missing/log.txt"));
    std::string why;
    EXPECT_FALSE(missing.Append("{5}", &why));
    EXPECT_EQ(why, "No such file or directory");
}

// Clear Records' delete does not wait for an append's sync (the disk may be slow); the
// lines of that append are not lost with the deleted file but go to the new one.
TEST(EventLogSync, ADeleteDoesNotWaitForTheSyncOfAnAppend) {
    test::TempDir dir;
    const std::string path = dir.File("log.txt");
    std::promise<void> syncing;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int syncs = 0;
    EventLog log(path, [&](int fd) {
        if (++syncs == 2) {  // the second append's
            syncing.set_value();
            released.wait();
        }
        return ::fdatasync(fd) == 0;
    });
    ASSERT_TRUE(log.Append("{\"before\":1}"));
    std::future<bool> appended =
        std::async(std::launch::async, [&] { return log.Append("{\"during\":2}"); });
    ASSERT_EQ(syncing.get_future().wait_for(10s), std::future_status::ready);
    std::future<void> deleted = std::async(std::launch::async, [&] { log.Delete(); });
    const bool deletedAtOnce = deleted.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(deletedAtOnce) << "the delete waited for the sync";
    if (deletedAtOnce) {
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    release.set_value();
    ASSERT_EQ(appended.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(appended.get());
    deleted.wait();
    EXPECT_EQ(test::LogEntries(test::ReadFile(path)), std::vector<std::string>{"{\"during\":2}"});
}

TEST_F(EventLogTest, ConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 50;
    EventLog other(m_dir.File("other.txt"));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([this, t, &other] {
            for (int i = 0; i < kLines; ++i) {
                const std::string text = "{\"t\":" + std::to_string(t) + ",\"pad\":\"" +
                                         std::string(2000, static_cast<char>('a' + t)) + "\"}";
                m_eventLog.Append(text);
                if (i % 10 == 0)
                    other.Delete();
            }
        });
    }
    for (auto& w : writers)
        w.join();
    const auto entries = test::LogEntries(test::ReadFile(m_log));
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& e : entries) {
        const int t = e[5] - '0';
        EXPECT_EQ(e, "{\"t\":" + std::to_string(t) + ",\"pad\":\"" +
                         std::string(2000, static_cast<char>('a' + t)) + "\"}");
    }
}

}  // namespace
}  // namespace morvane
