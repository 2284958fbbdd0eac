/*
 * Plays a client of the report server and parses the log it writes. SendReport uses the loopback
 * client, so its send and receive are bounded by that client's five-second time-outs and by the
 * wait in ReadAnswers.
 */
#include "tests/support/report_peer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/unique_fd.h"
#include "tests/support/loopback.h"

namespace morvane::test {

std::string SendReport(std::uint16_t port, std::string_view report) {
    UniqueFd s = Connect(port);
    EXPECT_TRUE(s.Valid());
    if (!s)
        return {};
    EXPECT_TRUE(SendAll(s.Get(), report));
    // Stops after the first whole answer, so a server that keeps the connection open does not hold
    // this call until the limit.
    return ReadAnswers(s.Get(), 1);
}

std::vector<std::string> LogEntries(const std::string& log) {
    std::vector<std::string> entries;
    std::size_t pos = 0;
    while (pos < log.size()) {
        const std::string_view rest = std::string_view(log).substr(pos);
        EXPECT_TRUE(rest.starts_with("MyLogInfo: ")) << "entry at " << pos;
        if (!rest.starts_with("MyLogInfo: "))
            break;
        // 11 is the length of "MyLogInfo: ". The four numbers that follow are hours up to 23,
        // minutes and seconds up to 59, and milliseconds up to 999; the first three end with ':'
        // and the last with a space.
        std::size_t i = 11;
        for (int field = 0; field < 4; ++field) {
            const std::size_t start = i;
            while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
                ++i;
            const std::string_view digits = rest.substr(start, i - start);
            EXPECT_FALSE(digits.empty());
            EXPECT_FALSE(digits.size() > 1 && digits[0] == '0') << "leading zero: " << digits;
            const int value = std::atoi(std::string(digits).c_str());
            EXPECT_LE(value, field == 0 ? 23 : field == 3 ? 999 : 59);
            const char sep = field == 3 ? ' ' : ':';
            EXPECT_EQ(i < rest.size() ? rest[i] : '\0', sep);
            ++i;
        }
        // An entry ends at the next CR LF that is followed by the next entry or the end.
        std::size_t end = i;
        // The text may hold CR LF itself: "MyLogInfo: 1:02:03:4 a\r\nb\r\n" gives the entry
        // "a\r\nb".
        for (;;) {
            end = rest.find("\r\n", end);
            if (end == std::string_view::npos)
                break;
            const std::string_view after = rest.substr(end + 2);
            if (after.empty() || after.starts_with("MyLogInfo: "))
                break;
            end += 2;
        }
        EXPECT_NE(end, std::string_view::npos) << "entry without CR LF";
        if (end == std::string_view::npos)
            break;
        entries.emplace_back(rest.substr(i, end - i));
        // end counts from the start of rest, so pos moves past this entry's closing CR LF.
        pos += end + 2;
    }
    return entries;
}

}  // namespace morvane::test
