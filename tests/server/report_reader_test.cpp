// The pure side of the report server: where a report's JSON object is, when a report is
// complete, and the event log's line format.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/event_log.h"
#include "server/report_reader.h"
#include "server_test_support.h"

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

TEST(CheckReport, PlainTextIsCompleteOnceItsObjectCloses) {
    struct Case {
        std::string received;
        bool complete;
    };
    const Case cases[] = {
        {"", false},
        {"no object yet", false},
        {"{\"a\":1", false},
        {"{\"a\":{\"b\":1}", false},
        {"{\"a\":\"}\"", false},  // the brace is inside a string
        {"{\"a\":1}", true},
        {"ab{k:1}{m:2", true},
        {"text\0more"s, true},  // a zero byte ends the text
        {"{\"a\":\0"s, true},
        {"POST /api", false},  // may still become an HTTP request line
    };
    for (const Case& c : cases) {
        const ReportProgress p = CheckReport(c.received);
        EXPECT_EQ(p.complete, c.complete) << c.received;
        EXPECT_FALSE(p.http) << c.received;
    }
}

TEST(CheckReport, HttpRequestIsCompleteWithItsBody) {
    const std::string body = R"({"event":"ring"})";
    const std::string head =
        "POST /report HTTP/1.1\r\nHost: pbx\r\ncontent-length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    const std::string chunked =
        "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\n{\"a\":\r\n3;ext=1\r\n12}\r\n0\r\n\r\n";
    struct Case {
        std::string received;
        bool complete;
    };
    const std::vector<Case> cases = {
        {"POST /report HTTP/1.1\r\n", false},
        {head.substr(0, head.size() - 2), false},  // headers not ended
        {head, false},                             // body missing
        {head + body.substr(0, 5), false},
        {head + R"({"event":"ring")", false},  // the object is not what decides
        {head + body, true},
        {head + body + "trailing", true},
        {"GET / HTTP/1.0\n\n", true},  // no body, LF line ends
        {"POST /r HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
        {"POST /r HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n{}", false},
        {"POST /r HTTP/1.1\r\nContent-Length: nonsense\r\n\r\n", true},
        {chunked, true},
        {chunked.substr(0, chunked.size() - 2), false},
        {chunked.substr(0, chunked.find("0\r\n")), false},
        {"POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true},  // malformed
    };
    for (const Case& c : cases) {
        const ReportProgress p = CheckReport(c.received);
        EXPECT_TRUE(p.http) << c.received;
        EXPECT_EQ(p.complete, c.complete) << c.received;
    }
    // "100 Continue" is asked for only while the body is still missing.
    const std::string expect =
        "POST /r HTTP/1.1\r\nexpect:  100-Continue \r\nContent-Length: 2\r\n\r\n";
    EXPECT_FALSE(CheckReport(expect.substr(0, expect.size() - 2)).expectsContinue);
    EXPECT_TRUE(CheckReport(expect).expectsContinue);
    EXPECT_TRUE(CheckReport(expect + "{").expectsContinue);
    EXPECT_FALSE(CheckReport(expect + "{}").expectsContinue);
    EXPECT_FALSE(CheckReport(head).expectsContinue);

    // Not request lines: lower-case method, no target, another protocol.
    for (const std::string text : {"post /r HTTP/1.1\r\n", "POST  HTTP/1.1\r\n",
                                   "POST /r HTTP/2.0\r\n", "POST /r HTTP/1.1 x\r\n"}) {
        EXPECT_FALSE(CheckReport(text).http) << text;
    }
}

class EventLogTest : public ::testing::Test {
  protected:
    test::TempDir m_dir;
    std::string m_log = m_dir.File("log.txt");
};

TEST_F(EventLogTest, WritesOneCrLfLinePerEntryWithTheTextAsData) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"{\"a\":1}", "{\"a\":1}"},
        {"{\"p\":\"100% %s %d %n %%\"}", "{\"p\":\"100% %s %d %n %%\"}"},
        {"{\"a\":\n1}", "{\"a\":\r\n1}"},
        {"{\r\n}", "{\r\r\n}"},
        {"{\"bytes\":\"\xff\xfe\"}", "{\"bytes\":\"\xff\xfe\"}"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteLogLine(c.text, m_log));
        expected.push_back(c.written);
    }
    EXPECT_EQ(test::LogEntries(test::ReadFile(m_log)), expected);
}

TEST_F(EventLogTest, DeletedLogIsCreatedAgainAndUnopenableLogFails) {
    ASSERT_TRUE(WriteLogLine("{1}", m_log));
    DeleteEventLog(m_log);
    EXPECT_FALSE(std::filesystem::exists(m_log));
    DeleteEventLog(m_log);  // a missing file is fine
    ASSERT_TRUE(WriteLogLine("{2}", m_log));
    EXPECT_EQ(test::LogEntries(test::ReadFile(m_log)), std::vector<std::string>{"{2}"});
    EXPECT_FALSE(WriteLogLine("{3}", m_dir.File("missing/log.txt")));
}

TEST_F(EventLogTest, ConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 50;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string text = "{\"t\":" + std::to_string(t) + ",\"pad\":\"" +
                                         std::string(2000, static_cast<char>('a' + t)) + "\"}";
                WriteLogLine(text, m_log);
                if (i % 10 == 0)
                    DeleteEventLog(m_dir.File("other.txt"));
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
