// One report as one JSON line: the members a pipeline reads, and the report itself kept
// exactly as it came.
#include <gtest/gtest.h>

#include <string>

#include "formats/json_pretty.h"
#include "server/report_json.h"

namespace morvane {
namespace {

TEST(ReportJsonLine, CarriesTheReportAsAValueExactlyAsItCame) {
    ReportItem http;
    // The received time is written as UTC text with its milliseconds kept, as both expected lines
    // show.
    http.received = WallClock::time_point(std::chrono::milliseconds(1781589545123));
    http.senderAddress = "192.168.1.100";
    http.senderPort = 50432;
    http.http = true;
    http.method = "POST";
    http.target = "/event?x=\"1\"";
    http.json = "{\"z\":1.0,\n\"a\":1e400,\"s\":\"\x01\"}";
    http.logged = true;
    http.answeredStatus = 200;

    // A report that was not HTTP and whose text does not parse gets method "raw", null path,
    // status and report, and keeps its text as a string in reportText.
    ReportItem raw;
    raw.received = http.received;
    raw.senderAddress = "10.0.0.1";
    raw.senderPort = 1;
    raw.json = "{\"broken\": }";
    raw.raw = "{\"broken\": }";

    struct Case {
        const ReportItem* item;
        std::string line;
        std::string streamData;  // what the reports' stream carries: no status, no logged
    };
    const Case cases[] = {
        {&http,
         "{\"time\":\"2026-06-16T05:59:05.123Z\",\"sender\":\"192.168.1.100\",\"port\":50432,"
         "\"method\":\"POST\",\"path\":\"/event?x=\\\"1\\\"\",\"status\":200,\"logged\":true,"
         "\"report\":{\"z\":1.0, \"a\":1e400,\"s\":\"\\u0001\"}}\n",
         "{\"time\":\"2026-06-16T05:59:05.123Z\",\"sender\":\"192.168.1.100\",\"port\":50432,"
         "\"method\":\"POST\",\"path\":\"/event?x=\\\"1\\\"\","
         "\"report\":{\"z\":1.0, \"a\":1e400,\"s\":\"\\u0001\"}}"},
        {&raw,
         "{\"time\":\"2026-06-16T05:59:05.123Z\",\"sender\":\"10.0.0.1\",\"port\":1,"
         "\"method\":\"raw\",\"path\":null,\"status\":null,\"logged\":false,"
         "\"report\":null,\"reportText\":\"{\\\"broken\\\": }\"}\n",
         "{\"time\":\"2026-06-16T05:59:05.123Z\",\"sender\":\"10.0.0.1\",\"port\":1,"
         "\"method\":\"raw\",\"path\":null,"
         "\"report\":null,\"reportText\":\"{\\\"broken\\\": }\"}"},
    };
    for (const Case& c : cases) {
        const std::string line = ReportJsonLine(*c.item);
        EXPECT_EQ(line, c.line);
        EXPECT_FALSE(CheckJson(line)) << line;
        // The line's only line feed is its last byte, so a report can never span two lines.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        // The stream form is the same object without status and logged, and without the ending
        // line feed.
        const std::string data = ReportStreamData(*c.item);
        EXPECT_EQ(data, c.streamData);
        EXPECT_FALSE(CheckJson(data)) << data;
    }
}

}  // namespace
}  // namespace morvane
