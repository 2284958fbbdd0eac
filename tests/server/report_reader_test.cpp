// The pure side of the report server: where a report's JSON object is, when a report is
// complete, and the event log's line format.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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
    if (!reader.Done() && expire) {
        const auto deadline = reader.Deadline();
        EXPECT_TRUE(deadline.has_value());
        if (deadline) {
            take(reader.Expire(*deadline - std::chrono::milliseconds(1)));  // not yet
            EXPECT_FALSE(reader.Done());
            take(reader.Expire(*deadline));
        }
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
    };
    const Case cases[] = {
        {"POST /r HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", Kind::HttpReport},
        {"GET / HTTP/1.0\r\n\r\n", Kind::HttpReport},
        {"GET / HTTP/1.0\n\n", Kind::HttpRefused},  // HTTP lines end in CR LF
        {"{\"event\":\"ring\"}", Kind::RawReport},
        {"post /r HTTP/1.1\r\n\r\n{}", Kind::RawReport},  // lower-case: not a method
        {"POST  HTTP/1.1\r\n\r\n{}", Kind::RawReport},    // no target
        {"EVENT {\"a\":1}", Kind::RawReport},
        {"ABCDEFGHIJKLMNOPQ /r HTTP/1.1\r\n\r\n", Kind::RawReport},  // method too long
        {"POST /r FTP/1.1\r\n\r\n{}", Kind::RawReport},
        // Shaped as a request line, then wrong: HTTP refuses it.
        {"POST /r HTTP/x.1\r\n\r\n", Kind::HttpRefused},
        {"POST /r HTTP/1.1 x\r\n\r\n", Kind::HttpRefused},
        {"POS", Kind::RawReport},  // closed while it could still have become HTTP
        {"", Kind::Left},
    };
    for (const Case& c : cases) {
        const Fed fed = FeedAll({c.bytes});
        ASSERT_EQ(fed.events.size(), 1u) << c.bytes;
        EXPECT_EQ(fed.events[0].kind, c.kind) << c.bytes;
    }
}

TEST(ReportReader, HttpVerdictsDoNotDependOnHowTheBytesAreSplit) {
    const std::string body = R"({"event":"ring","n":{"x":1}})";
    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
        int status;                         // HttpRefused
        std::optional<std::string> logged;  // HttpReport
    };
    const std::string cl = std::to_string(body.size());
    const std::vector<Case> cases = {
        {"content-length", "POST /r HTTP/1.1\r\nContent-Length: " + cl + "\r\n\r\n" + body,
         Kind::HttpReport, 0, body},
        {"braces in a header",
         "POST /r HTTP/1.1\r\nUser-Agent: Agent {v1}\r\nContent-Length: " + cl + "\r\n\r\n" + body,
         Kind::HttpReport, 0, body},
        {"chunked over three chunks",
         "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + body.substr(0, 5) +
             "\r\n3;ext=1\r\n" + body.substr(5, 3) + "\r\n" +
             [&] {
                 char size[16];
                 std::snprintf(size, sizeof size, "%zx", body.size() - 8);
                 return std::string(size);
             }() +
             "\r\n" + body.substr(8) + "\r\n0\r\n\r\n",
         Kind::HttpReport, 0, body},
        {"no body", "GET /health HTTP/1.1\r\n\r\n", Kind::HttpReport, 0, std::nullopt},
        {"empty chunked body", "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         Kind::HttpReport, 0, std::nullopt},
        {"chunked body with a trailer",
         "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n",
         Kind::HttpReport, 0, "{}"},
        {"body without an object", "POST /r HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
         Kind::HttpReport, 0, std::nullopt},
        {"zero byte ends the text", "POST /r HTTP/1.1\r\nContent-Length: 9\r\n\r\n{a}\0{b:2}"s,
         Kind::HttpReport, 0, "{a}"},
        {"letters for a length", "POST /r HTTP/1.1\r\nContent-Length: abc\r\n\r\n{}",
         Kind::HttpRefused, 400, std::nullopt},
        {"negative length", "POST /r HTTP/1.1\r\nContent-Length: -5\r\n\r\n{}", Kind::HttpRefused,
         400, std::nullopt},
        {"signed length", "POST /r HTTP/1.1\r\nContent-Length: +15\r\n\r\n{}", Kind::HttpRefused,
         400, std::nullopt},
        {"bad chunk size",
         "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
         Kind::HttpRefused, 400, std::nullopt},
        {"body over the limit", "POST /r HTTP/1.1\r\nContent-Length: 204801\r\n\r\n{",
         Kind::HttpRefused, 413, std::nullopt},
        {"headers over the limit",
         "POST /r HTTP/1.1\r\nX-Pad: " + std::string(17000, 'p') + "\r\n\r\n", Kind::HttpRefused,
         431, std::nullopt},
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
            EXPECT_EQ(e.logText, c.logged);
            if (c.kind == Kind::HttpReport) {
                EXPECT_EQ(e.raw, c.bytes);  // the entry shows the bytes as they came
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

TEST(ReportReader, TimeBoundsEndReports) {
    const ReportLimits limits;
    // Quiet ends a report that is not HTTP, with whatever it holds so far.
    const Fed quiet = FeedAll({"{\"a\":"}, false, true);
    ASSERT_EQ(Kinds(quiet), std::vector<Kind>{Kind::RawReport});
    EXPECT_EQ(quiet.events[0].logText, "{\"a\":");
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

TEST(ReportReader, ReportsThatAreNotHttpKeepTheirRules) {
    const std::string big = "{\"big\":\"" + std::string(250000, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::optional<std::string> logged;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"closed object", {"ab{k:1}{m:2}"}, "{k:1}", false},
        {"object over pieces", {"{\"a\":\"}", "\"}"}, "{\"a\":\"}\"}", false},
        {"zero byte", {"x{a\0{\"after\":1}"s}, "{a", false},
        {"cut at the buffer", {big}, big.substr(0, kReportBufferSize), true},
        {"no object", {"hello"}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fed fed = FeedAll(c.pieces);
        ASSERT_EQ(Kinds(fed), std::vector<Kind>{Kind::RawReport});
        EXPECT_EQ(fed.events[0].logText, c.logged);
        EXPECT_EQ(fed.events[0].cut, c.cut);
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
