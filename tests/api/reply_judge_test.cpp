// The reply judge without sockets: a table of byte sequences with the verdict while the
// connection is open and after the server closes, the body counts and the decoded body;
// every response judged the same whether it came whole or byte by byte, and never
// complete before its last byte.
#include "api/reply_judge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvane {
namespace {

using namespace std::string_literals;
using V = ReplyVerdict;

// One row of the judge table: the verdict while the connection is open and after Finish(). The
// body fields are checked only for non-Bad verdicts, and `problem` only for Bad ones.
struct JudgeCase {
    const char* label;
    std::string bytes;
    V open;    // after all the bytes, connection still open
    V closed;  // after the server closes
    // The announced Content-Length as the judge reports it. The 304 row expects 50 here even
    // though no body is read.
    std::optional<std::uint64_t> expected = std::nullopt;  // Content-Length
    // Counts decoded body bytes, so for chunked replies the size lines and CRLFs are not included;
    // "abcd" plus "ef" gives 6.
    std::uint64_t received = 0;                            // body bytes decoded
    std::string body = "";                                 // the decoded body
    const char* problem = "";                              // for Bad
};

std::ostream& operator<<(std::ostream& os, const JudgeCase& c) {
    return os << c.label;
}

// Same label-to-name mapping as in the framing test: letters and digits kept, each other run
// turned into one '_'.
std::string CaseName(const testing::TestParamInfo<JudgeCase>& info) {
    std::string name;
    for (const char* p = info.param.label; *p != '\0'; ++p) {
        const char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

// For Bad only the problem text is compared, so a Bad row's expected, received and body values are
// placeholders that are never checked.
void ExpectJudged(const ReplyJudge& judge, const JudgeCase& c, V verdict) {
    EXPECT_EQ(judge.Verdict(), verdict);
    if (verdict == V::Bad) {
        EXPECT_EQ(judge.Problem(), c.problem);
        return;
    }
    EXPECT_EQ(judge.BodyExpected(), c.expected);
    EXPECT_EQ(judge.BodyReceived(), c.received);
    EXPECT_EQ(judge.Body(), c.body);
}

class ReplyJudgeTable : public testing::TestWithParam<JudgeCase> {};

// Each row runs twice, once with a single Feed of all bytes and once with one Feed per byte. Both
// runs must reach the same open verdict, the same verdict from Finish(), and the same body data
// after it.
TEST_P(ReplyJudgeTable, WholeAndByteByByteAgree) {
    const JudgeCase& c = GetParam();
    for (const bool trickle : {false, true}) {
        // Tags any failure with which feeding mode produced it.
        SCOPED_TRACE(trickle ? "byte by byte" : "in one piece");
        ReplyJudge judge;
        if (trickle) {
            // Each byte is passed as a one-byte view of the loop variable, so the judge has to
            // keep state across calls that split status lines, header names and chunk sizes.
            for (const char byte : c.bytes)
                judge.Feed(std::string_view(&byte, 1));
        } else {
            judge.Feed(c.bytes);
        }
        ExpectJudged(judge, c, c.open);
        // Finish() marks the server's close and returns the new verdict. For example "no length"
        // moves from NeedMore to Complete, and "HTTP" moves from NeedMore to NotHttp.
        EXPECT_EQ(judge.Finish(), c.closed);
        ExpectJudged(judge, c, c.closed);
    }
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";

// `n` interim responses, alternating 100 and 103.
std::string Interims(int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += i % 2 == 0 ? "HTTP/1.1 100 Continue\r\n\r\n" : "HTTP/1.1 103 Early Hints\r\n\r\n";
    return text;
}
// A 32-byte body for the row that delivers 32 of 100 announced bytes and stays NeedMore even after
// the close.
const std::string k32 = std::string(32, 'x');

// The rows compare byte sequences with expected verdicts, and CaseName turns each label into the
// test's name.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyJudgeTable,
    testing::Values(
        // Not HTTP: the caller ends it by close or silence.
        JudgeCase{"json without a status line", "{\"token\":\"x\"}", V::NotHttp, V::NotHttp},
        JudgeCase{"lower case http", "http/1.1 200 OK\r\n\r\n", V::NotHttp, V::NotHttp},
        JudgeCase{"too short to tell, then closed", "HTTP", V::NeedMore, V::NotHttp},
        JudgeCase{"nothing at all", "", V::NeedMore, V::NotHttp},

        // Content-Length.
        JudgeCase{"length, whole", kOk + "Content-Length: 3\r\n\r\nabc", V::Complete, V::Complete,
                  3, 3, "abc"},
        JudgeCase{"length, bytes after the body ignored", kOk + "Content-Length: 3\r\n\r\nabcXYZ",
                  V::Complete, V::Complete, 3, 3, "abc"},
        JudgeCase{"length, 32 of 100 body bytes", kOk + "Content-Length: 100\r\n\r\n" + k32,
                  V::NeedMore, V::NeedMore, 100, 32, k32},
        JudgeCase{"length zero", kOk + "Content-Length: 0\r\n\r\n", V::Complete, V::Complete, 0},
        JudgeCase{"header section not ended", kOk + "Content-Length: 2\r\n", V::NeedMore,
                  V::NeedMore},
        JudgeCase{"status line only, cut", "HTTP/1.1 200", V::NeedMore, V::NeedMore},

        // Chunked.
        JudgeCase{"chunked, whole, framing removed",
                  kOk + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n",
                  V::Complete, V::Complete, std::nullopt, 6, "abcdef"},
        JudgeCase{"chunked, empty body", kOk + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                  V::Complete, V::Complete},
        JudgeCase{"chunked with trailer",
                  kOk + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
                  V::Complete, V::Complete, std::nullopt, 3, "abc"},
        JudgeCase{"chunked, last chunk never came",
                  kOk + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", V::NeedMore, V::NeedMore,
                  std::nullopt, 4, "abcd"},
        JudgeCase{"chunked, inside a chunk", kOk + "Transfer-Encoding: chunked\r\n\r\na\r\nabcd",
                  V::NeedMore, V::NeedMore, std::nullopt, 4, "abcd"},

        // Until the server closes.
        JudgeCase{"no length: complete at the close", kOk + "\r\n{\"a\":1}", V::NeedMore,
                  V::Complete, std::nullopt, 7, "{\"a\":1}"},

        // Interim responses are skipped; statuses without a body.
        JudgeCase{"100 Continue, then the response",
                  "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nok",
                  V::Complete, V::Complete, 2, 2, "ok"},
        JudgeCase{"two interim responses, then 204",
                  "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                  "HTTP/1.1 204 No Content\r\n\r\n",
                  V::Complete, V::Complete},
        JudgeCase{"100 Continue and then the close", "HTTP/1.1 100 Continue\r\n\r\n", V::NeedMore,
                  V::NeedMore},
        JudgeCase{"ten interim responses, then the response",
                  Interims(10) + kOk + "Content-Length: 2\r\n\r\nok", V::Complete, V::Complete, 2,
                  2, "ok"},
        JudgeCase{"ten interim responses and then the close", Interims(10), V::NeedMore,
                  V::NeedMore},
        JudgeCase{"eleven interim responses: the reply ends there",
                  Interims(11) + kOk + "Content-Length: 2\r\n\r\nok",
                  V::Bad,
                  V::Bad,
                  {},
                  0,
                  "",
                  "more than 10 interim (1xx) responses"},
        JudgeCase{"304 ignores its Content-Length",
                  "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n", V::Complete,
                  V::Complete, 50},

        // Breaking HTTP's rules.
        JudgeCase{"Content-Length not a number",
                  kOk + "Content-Length: 1x\r\n\r\nab",
                  V::Bad,
                  V::Bad,
                  {},
                  0,
                  "",
                  "bad Content-Length"},
        JudgeCase{"conflicting Content-Length lines",
                  kOk + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
                  V::Bad,
                  V::Bad,
                  {},
                  0,
                  "",
                  "bad Content-Length"},
        JudgeCase{"chunk size not hexadecimal",
                  kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
                  V::Bad,
                  V::Bad,
                  {},
                  0,
                  "",
                  "bad chunk"},
        JudgeCase{"after an interim response, a header section too short for a status line",
                  "HTTP/1.1 100 Continue\r\n\r\nH\r\n\r\n8\r\n{\"a\":1}",
                  V::Bad,
                  V::Bad,
                  {},
                  0,
                  "",
                  "malformed header section"},
        JudgeCase{"bare LF line ends: judged at the close",
                  "HTTP/1.0 200 OK\nServer: x\n\nab",
                  V::NeedMore,
                  V::Bad,
                  {},
                  0,
                  "",
                  "bad reason"},
        JudgeCase{"announces more than the body limit",
                  kOk + "Content-Length: 99999999999\r\n\r\nabc",
                  V::Bad,
                  V::Bad,
                  {},
                  0,
                  "",
                  "body over 8388608 bytes"},
        JudgeCase{"header section over the limit",
                  kOk + "X-Filler: " + std::string(kReplyHeaderLimit, 'f') + "\r\n\r\n",
                  V::Bad,
                  V::Bad,
                  {},
                  0,
                  "",
                  "header section over 16384 bytes"}),
    CaseName);

// A header section of exactly the limit is read; one byte more is not.
TEST(ReplyJudge, HeaderLimitIsExact) {
    // Everything up to the filler value; the filler length is computed from its size so the total
    // header section hits an exact byte count.
    const std::string head = kOk + "Content-Length: 2\r\nX-Filler: ";
    const std::string tail = "\r\n\r\n";
    // The 4 subtracted are the "\r\n\r\n" in `tail`. The limit therefore counts the whole header
    // section up to and including the blank line.
    const std::string fits = head + std::string(kReplyHeaderLimit - head.size() - 4, 'f') + tail;
    ASSERT_EQ(fits.size(), kReplyHeaderLimit);
    ReplyJudge exact;
    // The "ok" after the header section is the 2-byte body its Content-Length announces, so an
    // accepted header section leads straight to Complete.
    EXPECT_EQ(exact.Feed(fits + "ok"), V::Complete);
    ReplyJudge over;
    // Subtracting 3 instead of 4 makes the filler, and so the header section, exactly one byte
    // over the limit, which must give Bad.
    EXPECT_EQ(over.Feed(head + std::string(kReplyHeaderLimit - head.size() - 3, 'f') + tail),
              V::Bad);
}

// The body is kept up to the reply's kept size and counted to its end.
TEST(ReplyJudge, LongBodyIsCountedButKeptOnlyInPart) {
    // 5000 bytes beyond the kept size, so the kept body fills up well before the counted body
    // ends.
    const std::size_t size = kMaxReplyBytes + 5000;
    ReplyJudge judge;
    // The header section goes in alone, so the body arrives only through the 1000-byte pieces
    // below.
    judge.Feed(kOk + "Content-Length: " + std::to_string(size) + "\r\n\r\n");
    const std::string piece(1000, 'b');
    // When `size` is not a multiple of 1000, the last piece runs past the Content-Length. The
    // judge ignores bytes after the body, as in the "bytes after the body ignored" row.
    for (std::size_t sent = 0; sent < size; sent += piece.size())
        judge.Feed(piece);
    // The reply is judged Complete by the counted bytes, not the kept ones.
    EXPECT_EQ(judge.Verdict(), V::Complete);
    EXPECT_EQ(judge.BodyReceived(), size);
    // Body() stops at kMaxReplyBytes while BodyReceived() keeps counting to the full
    // Content-Length.
    EXPECT_EQ(judge.Body().size(), kMaxReplyBytes);
}

// For complete responses: no prefix is complete, and every split into two pieces gives the
// same verdict as the whole.
TEST(ReplyJudge, NeverCompleteBeforeTheLastByteWhateverTheSplit) {
    // One response each for Content-Length, chunked, and an interim 100 followed by a final
    // response.
    const std::string responses[] = {
        kOk + "Content-Length: 5\r\n\r\nhello",
        kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 1\r\n\r\n!",
    };
    for (const std::string& response : responses) {
        SCOPED_TRACE(response);
        // cut runs from 0 to size()-1, so the empty first piece is included and the second piece
        // always holds at least the last byte.
        for (std::size_t cut = 0; cut < response.size(); ++cut) {
            ReplyJudge prefix;
            // Feed returns the verdict after the bytes given so far, so a single call shows
            // whether the prefix alone was judged Complete.
            EXPECT_NE(prefix.Feed(response.substr(0, cut)), V::Complete) << cut;
            ReplyJudge split;
            split.Feed(response.substr(0, cut));
            // A fresh judge fed the same prefix must reach Complete once the remainder arrives,
            // however the response was split.
            EXPECT_EQ(split.Feed(response.substr(cut)), V::Complete) << cut;
        }
    }
}

}  // namespace
}  // namespace morvane
