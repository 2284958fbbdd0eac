// The report reader over real sockets: each row sends its segments with their delays and
// ends the way a sender can (waiting for the answer, or closing its side), then checks the
// answer's status, the records-pane entry and the log lines (one per JSON object, or none).
// Rows run with connections closed after one report, or kept open for the next (then a
// segment may wait for the answers before it).
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/report_reader.h"
#include "server/report_server.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// One write of a row: the loop sleeps for delay, then, if afterAnswers is above the number of
// answers read so far, reads the missing answers before sending bytes. For example {0ms, second,
// 1} sends the second request only after the first status line has come back.
struct Segment {
    std::chrono::milliseconds delay;  // before it is sent
    std::string bytes;
    // Counted by Statuses over the answer text gathered so far, so 0 sends without reading
    // anything first.
    std::size_t afterAnswers = 0;  // sent once this many answers have come
};

// The log lines a row leaves: none, one, or several.
struct Lines {
    // Compared with the log entries added while the row runs; left empty by the nullopt
    // constructor, meaning the row must log nothing.
    std::vector<std::string> lines;
    // These implicit constructors let a row put std::nullopt, a string literal, a std::string or a
    // vector in the same brace position of Row.
    Lines(std::nullopt_t) {}
    // Needed for literals: reaching Lines from a const char array through std::string would take
    // two user-defined conversions, which implicit conversion does not allow.
    Lines(const char* one) : lines{one} {}
    Lines(std::string one) : lines{std::move(one)} {}
    Lines(std::vector<std::string> several) : lines(std::move(several)) {}
};

// One scenario, filled positionally in the table: name, segments, closeAfterSending, statuses,
// logged, note, then the defaulted fields shown, keepAlive, connections and entries. A row that
// leaves entries empty expects exactly one records-pane entry, built from shown (or everything
// sent) plus the note.
struct Row {
    const char* name;
    std::vector<Segment> segments;
    bool closeAfterSending;             // the sender ends its side instead of waiting
    std::vector<int> statuses;          // the answers' status codes, in order; none: silence
    Lines logged;                       // the log lines' texts, in order
    std::string note;                   // the entry's last line, in brackets; empty: none
    // Set where the entry holds less than was sent, as when only the first pipelined request is
    // shown, or only the head of a body refused for its size.
    std::optional<std::string> shown = std::nullopt;  // what the entry shows; none: all sent
    bool keepAlive = false;  // the server keeps connections open for a next request
    // The answers' Connection fields in order, "-" for none, joined by ','; empty: not checked.
    std::string connections = {};
    // The records the row leaves, in this order, instead of the one entry of what was sent.
    std::vector<std::string> entries = {};
};

std::string Post(const std::string& headers, const std::string& body) {
    return "POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
}
// The length is the body's byte count, so WithLength("") declares Content-Length: 0 and sends no
// body.
std::string WithLength(const std::string& body) {
    return Post("Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}

// The Connection fields of the answers in `answer` as Row::connections has them.
std::string ConnectionFields(const std::string& answer) {
    // Each answer is taken to start at "HTTP/1.1 " and its head to end at the first blank line
    // after it; the Connection value is cut out of that head.
    std::string fields;
    std::size_t pos = 0;
    // If no blank line follows, end is npos: substr takes the rest, pos becomes npos and the next
    // find stops the loop.
    while ((pos = answer.find("HTTP/1.1 ", pos)) != std::string::npos) {
        const std::size_t end = answer.find("\r\n\r\n", pos);
        const std::string head = answer.substr(pos, end - pos);
        // Searching with the leading CRLF matches only a field at the start of a header line,
        // never the status line.
        const std::size_t field = head.find("\r\nConnection: ");
        if (!fields.empty())
            fields += ',';
        // 14 is the length of "\r\nConnection: ". When Connection is the head's last line, the
        // inner find returns npos and substr runs to the end of the head, which the blank line was
        // cut from. For "HTTP/1.1 200 OK\r\nConnection: close" the result is "close"; a head
        // without the field adds "-".
        fields += field == std::string::npos
                      ? "-"
                      : head.substr(field + 14, head.find("\r\n", field + 2) - field - 14);
        pos = end;
    }
    return fields;
}

// The status codes of the answers in `answer`, in order.
std::vector<int> Statuses(const std::string& answer) {
    // Each "HTTP/1.1 " occurrence counts as one answer, and the three characters after it are read
    // as its code. "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n..." gives {100, 200},
    // matching the expect row.
    std::vector<int> statuses;
    std::size_t pos = 0;
    while ((pos = answer.find("HTTP/1.1 ", pos)) != std::string::npos) {
        // atoi gives 0 if the three characters are not digits, which then fails the comparison
        // with the row's statuses.
        statuses.push_back(std::atoi(answer.substr(pos + 9, 3).c_str()));
        // Moving past the matched prefix keeps the same answer from being found again.
        pos += 9;
    }
    return statuses;
}

// One server, one log and one recorder serve every row in turn, so each row compares only what was
// added after it began. The limits below set the numbers the notes quote: 2 s for a whole request
// or raw object, 1 s idle on a kept connection, and at most 4 requests per connection.
TEST(ReportWire, EachRowGetsItsAnswerEntryAndLogLine) {
    const std::string report = R"({"event":"ring","id":"x"})";
    const std::string chunked = Post("Transfer-Encoding: chunked\r\n", "");
    // Declares 100 bytes but carries 32, which gives the note "after 32 of 100 body bytes" once
    // the sender shuts its side.
    const std::string incomplete = Post("Content-Length: 100\r\n", std::string(32, 'x'));
    const std::string first = WithLength(R"({"n":1})");
    const std::string second = WithLength(R"({"n":2})");
    // Declares 300000 bytes, over the 204800 limit. The row shows only this head, so the 4000 body
    // bytes sent after it are not part of the entry.
    const std::string bigHead = Post("Content-Length: 300000\r\n", "");
    // The s suffix keeps the embedded zero byte; built from a plain literal, the string would end
    // there. In the body {"id":"nul","x":"a then zero, the zero sits at offset 18, the number the
    // note gives.
    const std::string nulRequest = WithLength("{\"id\":\"nul\",\"x\":\"a\0b\"}"s);
    // One byte over the limit that the "body of exactly 204,800 bytes" row stays at.
    const std::string exactOverHead = Post("Content-Length: 204801\r\n", "");
    // The 8-byte opening and 2-byte closing plus kReportBufferSize - 10 pad bytes make a body of
    // exactly kReportBufferSize bytes, the largest the row expects to be logged.
    const std::string largest = "{\"pad\":\"" + std::string(kReportBufferSize - 10, 'p') + "\"}";
    const std::string third = WithLength(R"({"n":3})");
    const std::string fourth = WithLength(R"({"n":4})");
    const std::string fifth = WithLength(R"({"n":5})");
    // {"last":1} is 10 bytes, so its Content-Length is exact. The row expects the server to answer
    // it with Connection: close.
    const std::string lastOne =
        Post("Connection: close\r\nContent-Length: 10\r\n", R"({"last":1})");
    // HTTP/1.0 without a Connection field: the row expects the connection closed after the answer.
    // The body {"v":10} is the 8 declared bytes.
    const std::string http10 = "POST /report HTTP/1.0\r\nContent-Length: 8\r\n\r\n{\"v\":10}";
    const std::string http10Kept =
        "POST /report HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 8\r\n\r\n{\"v\":10}";
    // Its bad length makes this the request refused as the second one on a kept connection.
    const std::string badSecond = Post("Content-Length: abc\r\n", R"({"n":2})");
    // Rows run in table order on the shared server. Those with keepAlive true also check
    // Connection fields and expect the server to close the connection itself, by Connection:
    // close, the idle bound or the request cap.
    const std::vector<Row> rows = {
        {"content-length, body in two segments",
         {{0ms, WithLength(report).substr(0, 70)}, {100ms, WithLength(report).substr(70)}},
         false,
         {200},
         report,
         ""},
        {"braces in a header",
         {{0ms, Post("User-Agent: Agent {v1}\r\nContent-Length: 10\r\n", R"({"id":"x"})")}},
         false,
         {200},
         R"({"id":"x"})",
         ""},
        {"chunked over three chunks and segments",
         {{0ms, chunked + "9\r\n{\"eve"},
          {50ms, "nt\":\r\nb\r\n\"ring\",\"n"},
          {50ms, "\":\r\n2\r\n1}\r\n0\r\n\r\n"}},
         false,
         {200},
         R"({"event":"ring","n":1})",
         ""},
        {"letters for a Content-Length",
         {{0ms, Post("Content-Length: abc\r\n", report)}},
         false,
         {400},
         std::nullopt,
         "refused with 400 Bad Request: bad Content-Length; nothing logged"},
        {"negative Content-Length",
         {{0ms, Post("Content-Length: -5\r\n", report)}},
         false,
         {400},
         std::nullopt,
         "refused with 400 Bad Request: bad Content-Length; nothing logged"},
        {"signed Content-Length",
         {{0ms, Post("Content-Length: +15\r\n", report)}},
         false,
         {400},
         std::nullopt,
         "refused with 400 Bad Request: bad Content-Length; nothing logged"},
        {"bad chunk size",
         {{0ms, chunked + "zz\r\n{}\r\n0\r\n\r\n"}},
         false,
         {400},
         std::nullopt,
         "refused with 400 Bad Request: bad chunk; nothing logged"},
        {"body over 204,800 bytes",
         {{0ms, bigHead}, {20ms, "{\"big\":\"" + std::string(4000, 'b')}},
         false,
         {413},
         std::nullopt,
         "refused with 413 Content Too Large: the body exceeds 204800 bytes; nothing logged",
         bigHead},
        {"headers over 16 KB",
         {{0ms, Post("X-Pad: " + std::string(17000, 'p') + "\r\nContent-Length: 2\r\n", "{}")}},
         false,
         {431},
         std::nullopt,
         "refused with 431 Request Header Fields Too Large: the request line and headers "
         "exceed 16384 bytes; nothing logged"},
        {"sender closes before its body is in",
         {{0ms, incomplete}},
         true,
         {},
         std::nullopt,
         "report incomplete: the sender closed after 32 of 100 body bytes; nothing logged"},
        {"request stalled past its time bound",
         {{0ms, Post("Content-Length: 20\r\n", "{\"slow\":")}},
         false,
         {408},
         std::nullopt,
         "refused with 408 Request Timeout: the request was not whole 2 s after its first "
         "byte; nothing logged"},
        {"two requests pipelined: the first is the report",
         {{0ms, first + second}},
         false,
         {200},
         R"({"n":1})",
         "",
         first},
        {"expect 100-continue",
         {{0ms, Post("Expect: 100-continue\r\nContent-Length: 7\r\n", "")}, {50ms, R"({"c":1})"}},
         false,
         {100, 200},
         R"({"c":1})",
         ""},
        {"pretty-printed report: one line, the same JSON",
         {{0ms, WithLength("{\n  \"event\": \"ring\",\n  \"to\": [\n    1001\n  ]\n}")}},
         false,
         {200},
         "{   \"event\": \"ring\",   \"to\": [     1001   ] }",
         ""},
        {"a report forging a second line",
         {{0ms, WithLength("{\"a\":\"x\r\nMyLogInfo: 1:2:3:4 {\\\"event\\\":\\\"forged\\\"}\"}")}},
         false,
         {200},
         "{\"a\":\"x\\u000d\\u000aMyLogInfo: 1:2:3:4 {\\\"event\\\":\\\"forged\\\"}\"}",
         ""},
        {"not HTTP: the first object, no answer",
         {{0ms, "report {\"a\":"}, {50ms, "1}{\"b\":2}"}},
         false,
         {},
         R"({"a":1})",
         ""},
        {"not HTTP, paused 0.8 s inside its object: logged whole",
         {{0ms, "{\"id\":\"slow\",\"x\":"}, {800ms, "[1,2]}"}},
         false,
         {},
         R"({"id":"slow","x":[1,2]})",
         ""},
        {"not HTTP, sender closes mid-object: nothing logged, never a cut line",
         {{0ms, "{\"a\":[1,"}},
         true,
         {},
         std::nullopt,
         "report incomplete: the sender closed before its JSON object closed; nothing logged"},
        {"not HTTP, object never closes: nothing logged once its time is up",
         {{0ms, "{\"a\":[1,"}, {600ms, "2,"}},
         false,
         {},
         std::nullopt,
         "report incomplete: its JSON object had not closed 2 s after its first byte; nothing "
         "logged"},
        {"empty body: answered, nothing to log", {{0ms, WithLength("")}}, false, {200}, std::nullopt,
         ""},
        {"white space only: answered, nothing to log", {{0ms, WithLength("\r\n")}}, false, {200},
         std::nullopt, ""},
        {"two objects: two lines, then the answer",
         {{0ms, WithLength(R"({"id":"two1"}{"id":"two2"})")}},
         false,
         {200},
         std::vector<std::string>{R"({"id":"two1"})", R"({"id":"two2"})"},
         ""},
        {"one object per line, chunked",
         {{0ms, chunked + "9\r\n{\"n\":1}\r\n\r\n"}, {30ms, "9\r\n{\"n\":\n2}\n\r\n0\r\n\r\n"}},
         false,
         {200},
         std::vector<std::string>{R"({"n":1})", R"({"n": 2})"},
         ""},
        {"an array of objects: a line each",
         {{0ms, WithLength(R"([{"id":"a1"}, {"id":"a2"}, {"id":"a3"}])")}},
         false,
         {200},
         std::vector<std::string>{R"({"id":"a1"})", R"({"id":"a2"})", R"({"id":"a3"})"},
         ""},
        {"no JSON object", {{0ms, WithLength("hello world")}}, false, {422}, std::nullopt,
         "refused with 422 Unprocessable Content: the body holds no JSON object; nothing logged"},
        {"a cut object",
         {{0ms, WithLength(R"({"id":"cut","x":)")}},
         false,
         {422},
         std::nullopt,
         "refused with 422 Unprocessable Content: the JSON object at offset 0 does not close; "
         "nothing logged"},
        {"a zero byte inside the object",
         {{0ms, nulRequest}},
         false,
         {422},
         std::nullopt,
         "refused with 422 Unprocessable Content: the body holds a zero byte at offset 18; "
         "nothing logged",
         nulRequest.substr(0, nulRequest.find('\0'))},
        {"an object, then text",
         {{0ms, WithLength(R"({"a":1} junk)")}},
         false,
         {422},
         std::nullopt,
         "refused with 422 Unprocessable Content: the body holds something other than JSON "
         "objects at offset 8; nothing logged"},
        {"an array with something else than objects",
         {{0ms, WithLength(R"([{"a":1},"b"])")}},
         false,
         {422},
         std::nullopt,
         "refused with 422 Unprocessable Content: the body holds something other than JSON "
         "objects at offset 9; nothing logged"},
        {"chunked, then identity",
         {{0ms, Post("Transfer-Encoding: chunked, identity\r\n", "2\r\n{}\r\n0\r\n\r\n")}},
         false,
         {400},
         std::nullopt,
         "refused with 400 Bad Request: Transfer-Encoding \"chunked, identity\" is not chunked "
         "alone; nothing logged"},
        {"gzip with a Content-Length",
         {{0ms, Post("Transfer-Encoding: gzip\r\nContent-Length: 2\r\n", "{}")}},
         false,
         {400},
         std::nullopt,
         "refused with 400 Bad Request: Transfer-Encoding \"gzip\" is not chunked alone; "
         "nothing logged"},
        {"two Host fields",
         {{0ms, Post("Host: other\r\nContent-Length: 2\r\n", "{}")}},
         false,
         {400},
         std::nullopt,
         "refused with 400 Bad Request: more than one Host field; nothing logged"},
        {"HTTP/1.0 body without a length",
         {{0ms, "POST /report HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n{\"id\":\"old\"}"}},
         false,
         {411},
         std::nullopt,
         "refused with 411 Length Required: a body came without Content-Length or chunked "
         "coding; nothing logged"},
        {"chunk lines ending in bare LF: refused at once",
         {{0ms, chunked + "2\n{}\n0\n\n"}},
         false,
         {400},
         std::nullopt,
         "refused with 400 Bad Request: a chunk line ends in a bare LF; nothing logged"},
        {"an empty line before the request line",
         {{0ms, "\r\n" + WithLength(R"({"id":"crlf"})")}},
         false,
         {200},
         R"({"id":"crlf"})",
         ""},
        {"lower-case method: refused, not read as a raw report",
         {{0ms, "post /report HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"}},
         false,
         {400},
         std::nullopt,
         "refused with 400 Bad Request: malformed request line; nothing logged"},
        {"two spaces in the request line",
         {{0ms, "POST  /report HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"}},
         false,
         {400},
         std::nullopt,
         "refused with 400 Bad Request: malformed request line; nothing logged"},
        {"body of exactly 204,800 bytes", {{0ms, WithLength(largest)}}, false, {200}, largest, ""},
        {"body of 204,801 bytes",
         {{0ms, exactOverHead}, {20ms, "{\"big\":\"" + std::string(4000, 'b')}},
         false,
         {413},
         std::nullopt,
         "refused with 413 Content Too Large: the body exceeds 204800 bytes; nothing logged",
         exactOverHead},
        {"a request line of 16 KB",
         {{0ms, "POST /" + std::string(kReportHeaderLimit, 't') + " HTTP/1.1\r\n\r\n"}},
         false,
         {431},
         std::nullopt,
         "refused with 431 Request Header Fields Too Large: the request line and headers "
         "exceed 16384 bytes; nothing logged"},
        {"one report per connection: HTTP/1.1 is answered with Connection: close",
         {{0ms, first}},
         false,
         {200},
         R"({"n":1})",
         "",
         std::nullopt,
         false,
         "close"},
        // Connections kept open: each request is logged and answered in turn.
        {"keep-alive: three requests on one connection, each after the last answer",
         {{0ms, first}, {0ms, second, 1}, {0ms, third, 2}},
         true,
         {200, 200, 200},
         std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"},
         "",
         std::nullopt,
         true,
         "-,-,-",
         {"127.0.0.1>>" + first, "127.0.0.1>>" + second, "127.0.0.1>>" + third}},
        {"keep-alive: Connection: close from the sender ends it",
         {{0ms, first}, {0ms, lastOne, 1}},
         false,
         {200, 200},
         std::vector<std::string>{R"({"n":1})", R"({"last":1})"},
         "",
         std::nullopt,
         true,
         "-,close",
         {"127.0.0.1>>" + first, "127.0.0.1>>" + lastOne}},
        {"keep-alive: HTTP/1.0 without keep-alive is closed after its answer",
         {{0ms, http10}},
         false,
         {200},
         R"({"v":10})",
         "",
         std::nullopt,
         true,
         "close"},
        {"keep-alive: HTTP/1.0 that asks for keep-alive is told so and kept",
         {{0ms, http10Kept}, {0ms, http10Kept, 1}},
         true,
         {200, 200},
         std::vector<std::string>{R"({"v":10})", R"({"v":10})"},
         "",
         std::nullopt,
         true,
         "keep-alive,keep-alive",
         {"127.0.0.1>>" + http10Kept, "127.0.0.1>>" + http10Kept}},
        {"keep-alive: a refused second request closes it",
         {{0ms, first}, {0ms, badSecond, 1}},
         false,
         {200, 400},
         R"({"n":1})",
         "",
         std::nullopt,
         true,
         "-,close",
         {"127.0.0.1>>" + first,
          "127.0.0.1>>" + badSecond +
              "\n[refused with 400 Bad Request: bad Content-Length; nothing logged]"}},
        {"keep-alive: a connection idle after its answer is closed at the bound",
         {{0ms, first}},
         false,
         {200},
         R"({"n":1})",
         "",
         std::nullopt,
         true,
         "-"},
        // Each answer starts the idle bound (1 s here) afresh: the third request comes 1.2 s
        // after the first answer, 0.6 s after the second.
        {"keep-alive: each answer starts the idle bound afresh",
         {{0ms, first}, {600ms, second, 1}, {600ms, third, 2}},
         false,
         {200, 200, 200},
         std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"},
         "",
         std::nullopt,
         true,
         "-,-,-",
         {"127.0.0.1>>" + first, "127.0.0.1>>" + second, "127.0.0.1>>" + third}},
        {"keep-alive: pipelined requests are logged and answered in order",
         {{0ms, first + second + third}},
         true,
         {200, 200, 200},
         std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"},
         "",
         std::nullopt,
         true,
         "-,-,-",
         {"127.0.0.1>>" + first, "127.0.0.1>>" + second, "127.0.0.1>>" + third}},
        {"keep-alive: the most requests a connection carries, the last said to close",
         {{0ms, first + second + third + fourth + fifth}},
         false,
         {200, 200, 200, 200},
         std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":4})"},
         "",
         std::nullopt,
         true,
         "-,-,-,close",
         {"127.0.0.1>>" + first, "127.0.0.1>>" + second, "127.0.0.1>>" + third,
          "127.0.0.1>>" + fourth,
          "127.0.0.1: " + std::to_string(fifth.size()) +
              " bytes sent after the request that closed the connection were not read: not "
              "answered, not logged."}},
    };

    test::TempDir dir;
    const std::string log = dir.File("log.txt");
    test::Recorder reporter;
    ReportLimits limits;
    // The 408 row and the raw-object timeout row quote this 2 s; the raw row paused 0.8 s stays
    // inside it.
    limits.request = 2s;
    // The "each answer starts the idle bound afresh" row sends 0.6 s after each answer, under this
    // 1 s, yet 1.2 s after the first.
    limits.keepAliveIdle = 1s;
    // With a cap of 4, the fifth of five pipelined requests is left unread and the fourth answer
    // carries Connection: close.
    limits.requestsPerConnection = 4;
    EventLog eventLog(log);
    ReportServer server(reporter.Make(), eventLog, limits);
    // Port 0 lets the system choose; the real port is read from the recorder once the start record
    // has come.
    server.Start(0);
    ASSERT_TRUE(reporter.WaitRecord(test::kStarted));
    const std::uint16_t port = reporter.ListeningPort();

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both counts are taken before connecting, so earlier rows' records and log lines are
        // excluded from what this row checks.
        const std::size_t recordsBefore = reporter.Records().size();
        const std::size_t loggedBefore = test::LogEntries(test::ReadFile(log)).size();
        ServerSettings settings;
        // Applied before the connection opens, so the row's connection runs under this keep-alive
        // mode.
        settings.keepAlive = row.keepAlive;
        server.ApplySettings(settings);

        UniqueFd peer = test::Connect(port);
        ASSERT_TRUE(peer.Valid());
        std::string sent;
        std::string answer;
        for (const Segment& segment : row.segments) {
            std::this_thread::sleep_for(segment.delay);
            // have is the number of status lines read so far. Only the shortfall is read, so an
            // answer is never awaited twice. In the three-request row, the third segment has
            // afterAnswers 2 and have 1, so one more answer is read.
            if (const std::size_t have = Statuses(answer).size(); segment.afterAnswers > have)
                answer += test::ReadAnswers(peer.Get(), segment.afterAnswers - have);
            test::SendAll(peer.Get(), segment.bytes);
            sent += segment.bytes;
        }
        // Half-closing sends end-of-stream but still lets the test read whatever the server
        // answers and see it close.
        if (row.closeAfterSending)
            ::shutdown(peer.Get(), SHUT_WR);
        bool closed = false;
        // Every row, kept-alive ones included, must end with the server closing, so reading to the
        // close gathers all answers.
        answer += test::ReadUntilClosed(peer.Get(), &closed);
        EXPECT_TRUE(closed) << "the server did not close the connection";
        EXPECT_EQ(Statuses(answer), row.statuses) << answer;
        if (!row.connections.empty()) {
            EXPECT_EQ(ConnectionFields(answer), row.connections) << answer;
        }
        // Closing the test's side before waiting for the server's client list to empty.
        peer.Reset();

        // Without shown, the entry is the sender address, ">>" and every byte the row sent,
        // pipelined extras included.
        std::string entry = "127.0.0.1>>" + row.shown.value_or(sent);
        // The note goes on a line of its own.
        if (!row.note.empty())
            entry += (entry.ends_with('\n') ? "[" : "\n[") + row.note + "]";
        const std::vector<std::string> shownEntries =
            row.entries.empty() ? std::vector<std::string>{entry} : row.entries;
        // Each entry, after the one before it.
        ASSERT_TRUE(reporter.WaitRecords([&](const auto& records) {
            // Clamping guards the case where the records are fewer than recordsBefore, so begin
            // plus the offset stays in range.
            auto from =
                records.begin() + static_cast<long>(std::min(recordsBefore, records.size()));
            // Each wanted entry is searched for after the previous match, so the order must hold
            // but unrelated records may come between.
            for (const std::string& wanted : shownEntries) {
                from = std::find(from, records.end(), wanted);
                if (from == records.end())
                    return false;
                ++from;
            }
            return true;
        })) << "no entries "
            << shownEntries.back().substr(0, 300);
        // Waiting for the server to hold no client before reading the log, so the next row starts
        // on a server with no connection left open.
        ASSERT_TRUE(test::Eventually([&] { return server.Clients().empty(); }));

        const auto entries = test::LogEntries(test::ReadFile(log));
        // Guards the iterator offset below: a log shorter than before would put begin plus
        // loggedBefore past end.
        ASSERT_GE(entries.size(), loggedBefore);
        const std::vector<std::string> logged(entries.begin() + static_cast<long>(loggedBefore),
                                              entries.end());
        EXPECT_EQ(logged, row.logged.lines);
    }
    // What the pipelining sender sent behind its first request is said, not lost silently.
    EXPECT_EQ(reporter.Count("127.0.0.1: " + std::to_string(second.size()) +
                             " bytes sent after the first request were not read (one report "
                             "per connection): not answered, not logged."),
              1u);
}

// What the history and --json are told of a report whose body is refused or logged as
// several lines; and with a shared secret set, a sender without it hears 401, not what is
// wrong with its body.
TEST(ReportWire, SeveralObjectsAndRefusedBodiesInTheReportItems) {
    test::TempDir dir;
    test::Recorder recorder;
    std::mutex itemsLock;
    std::vector<ReportItem> items;
    Reporter reporter = recorder.Make();
    // Items are collected under the lock because the test reads them from its own thread while it
    // waits.
    reporter.reportItem = [&](const ReportItem& item) {
        std::lock_guard lock(itemsLock);
        items.push_back(item);
    };
    EventLog eventLog(dir.File("log.txt"));
    ReportServer server(reporter, eventLog);
    ServerSettings settings;
    // With a secret set, only requests carrying "Authorization: Bearer pbx-secret" get past 401;
    // the last two cases send none or a wrong one, so their bodies are never judged.
    settings.secret = "pbx-secret";
    server.Start(0, settings);
    ASSERT_TRUE(recorder.WaitRecord(test::kStarted));
    const std::uint16_t port = recorder.ListeningPort();

    // Caller fields go between Host and Content-Length, and the length is computed from the body
    // given.
    auto post = [&](const std::string& fields, const std::string& body) {
        return test::SendReport(port, "POST /r HTTP/1.1\r\nHost: x\r\n" + fields +
                                          "Content-Length: " + std::to_string(body.size()) +
                                          "\r\n\r\n" + body);
    };
    const std::string bearer = "Authorization: Bearer pbx-secret\r\n";
    struct Case {
        std::string fields;
        std::string body;
        int status;
        std::string json;  // what the item carries as the report's JSON
        bool logged;
    };
    // Two objects give a JSON array and two log lines; an array of one object gives that bare
    // object; an unreadable body gives 422 with empty JSON and no logging.
    const Case cases[] = {
        {bearer, R"({"n":1} {"n":2})", 200, R"([{"n":1},{"n":2}])", true},
        {bearer, R"([{"n":3}])", 200, R"({"n":3})", true},
        {bearer, "not json", 422, "", false},
        {"", "not json", 401, "", false},
        {"Authorization: Bearer wrong\r\n", R"({"n":4} junk)", 401, "", false},
    };
    // Posts are sent one after another, so the items are expected in the same order as the cases.
    for (const Case& c : cases) {
        const std::string answer = post(c.fields, c.body);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer;
    }
    // One item per case, refused ones included.
    ASSERT_TRUE(test::Eventually([&] {
        std::lock_guard lock(itemsLock);
        return items.size() == std::size(cases);
    }));
    ASSERT_TRUE(test::Eventually([&] { return server.Clients().empty(); }));
    std::lock_guard lock(itemsLock);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].body);
        EXPECT_EQ(items[i].answeredStatus, cases[i].status);
        EXPECT_EQ(items[i].json, cases[i].json);
        EXPECT_EQ(items[i].logged, cases[i].logged);
        EXPECT_EQ(items[i].method, "POST");
        // No item's raw text may hold the secret; the entry checked below shows the bearer value
        // as "******".
        EXPECT_EQ(items[i].raw.find("pbx-secret"), std::string::npos);
    }
    // Only the two authorized, well-formed cases log, three lines between them.
    EXPECT_EQ(test::LogEntries(test::ReadFile(dir.File("log.txt"))),
              (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
    // The 422 case's entry, masked bearer and note on its own line, must appear exactly once.
    EXPECT_EQ(recorder.Count("127.0.0.1>>POST /r HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                             "******\r\nContent-Length: 8\r\n\r\nnot json\n[refused with 422 "
                             "Unprocessable Content: the body holds no JSON object; nothing "
                             "logged]"),
              1u);
}

}  // namespace
}  // namespace morvane
