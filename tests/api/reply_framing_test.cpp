// When is a reply complete? Table of framings, plus a sweep over every prefix of some
// complete responses: a response is never complete before its last byte, and always at it.
#include "api/reply_framing.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

using namespace std::string_literals;

// One row of the framing table. When the expected state is Complete, the expected length is the
// size of `bytes` minus `trailing`. For example, "bytes past the body" has Content-Length 3
// followed by "abcXYZ", so with `trailing` 3 the response ends 3 bytes before the end of the
// input.
struct FramingCase {
    const char* label;
    std::string bytes;
    ReplyState state;
    std::size_t trailing = 0;  // for Complete: bytes after the end of the response
};

// Lets gtest print a failing parameter by its label instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& os, const FramingCase& c) {
    return os << c.label;
}

// The label as a test name: letters and digits, words joined by '_'.
std::string CaseName(const testing::TestParamInfo<FramingCase>& info) {
    // Builds a gtest-acceptable name from the label, e.g. "name in any case, LF line ends" becomes
    // name_in_any_case_LF_line_ends.
    std::string name;
    for (const char* p = info.param.label; *p != '\0'; ++p) {
        const char c = *p;
        // Only ASCII letters and digits are copied, and the tests are plain character ranges, so
        // locale and signed char play no part.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

// The fixture holds no state; each test reads its row through GetParam().
class ClassifyReplyTest : public testing::TestWithParam<FramingCase> {};

TEST_P(ClassifyReplyTest, DecidesStateAndLength) {
    const FramingCase& c = GetParam();
    // The classifier sees the whole byte sequence at once, so a state that depends on later bytes
    // must come out of this single call.
    const ReplyFraming got = ClassifyReply(c.bytes);
    EXPECT_EQ(got.state, c.state);
    // For any state other than Complete the length must be 0. For example, "body short"
    // (Content-Length 5, 3 body bytes) expects Incomplete with length 0, not 3.
    EXPECT_EQ(got.length, c.state == ReplyState::Complete ? c.bytes.size() - c.trailing : 0U);
}

// Status line with its CRLF but no blank line, so every case built on it adds its own headers and
// the end of the header section.
const std::string kHead = "HTTP/1.1 200 OK\r\n";

// Passing CaseName as the last argument names each instantiated test after its label; two labels
// mapping to the same name would clash.
INSTANTIATE_TEST_SUITE_P(
    Framings, ClassifyReplyTest,
    testing::Values(
        // Not HTTP (or not yet recognisable): ends by close or silence.
        FramingCase{"empty", "", ReplyState::Unframed},
        FramingCase{"prefix of HTTP/", "HTT", ReplyState::Unframed},
        FramingCase{"plain json", "{\"token\":\"x\"}", ReplyState::Unframed},
        FramingCase{"lower-case http", "http/1.1 200 OK\r\n\r\n", ReplyState::Unframed},
        FramingCase{"no status code", "HTTP/1.1 OK\r\n\r\n", ReplyState::Unframed},
        FramingCase{"status code too long", "HTTP/1.1 2000 OK\r\n\r\n", ReplyState::Unframed},

        // Content-Length.
        FramingCase{"header section not ended", kHead + "Content-Length: 2\r\n",
                    ReplyState::Incomplete},
        FramingCase{"body short", kHead + "Content-Length: 5\r\n\r\nabc", ReplyState::Incomplete},
        FramingCase{"body whole", kHead + "Content-Length: 3\r\n\r\nabc", ReplyState::Complete},
        FramingCase{"bytes past the body", kHead + "Content-Length: 3\r\n\r\nabcXYZ",
                    ReplyState::Complete, 3},
        FramingCase{"zero length", kHead + "Content-Length: 0\r\n\r\n", ReplyState::Complete},
        FramingCase{"name in any case, LF line ends", "HTTP/1.0 200 OK\ncontent-LENGTH:2\n\nab",
                    ReplyState::Complete},
        FramingCase{"repeated equal values", kHead + "Content-Length: 2, 2\r\n\r\nab",
                    ReplyState::Complete},
        FramingCase{"conflicting values", kHead + "Content-Length: 2, 3\r\n\r\nabc",
                    ReplyState::Unframed},
        FramingCase{"conflicting header lines",
                    kHead + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
                    ReplyState::Unframed},
        FramingCase{"not a number", kHead + "Content-Length: 1x\r\n\r\nab", ReplyState::Unframed},
        FramingCase{"sign", kHead + "Content-Length: +1\r\n\r\na", ReplyState::Unframed},
        FramingCase{"absurdly long number",
                    kHead + "Content-Length: 1234567890123456789012\r\n\r\n", ReplyState::Unframed},
        FramingCase{"huge but valid length", kHead + "Content-Length: 999999999999999999\r\n\r\n",
                    ReplyState::Incomplete},

        // No length: the server's close ends it; some statuses never have a body.
        FramingCase{"no length", kHead + "Server: pbx\r\n\r\n{\"a\":1}", ReplyState::UntilClose},
        FramingCase{"204 ignores Content-Length",
                    "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", ReplyState::Complete},
        FramingCase{"304", "HTTP/1.1 304 Not Modified\r\n\r\n", ReplyState::Complete},
        FramingCase{"interim 100 then final",
                    "HTTP/1.1 100 Continue\r\n\r\n" + kHead + "Content-Length: 1\r\n\r\nZ",
                    ReplyState::Complete},
        FramingCase{"interim 100 alone", "HTTP/1.1 100 Continue\r\n\r\n", ReplyState::Incomplete},
        FramingCase{"interim 100 then part of a status line", "HTTP/1.1 100 Continue\r\n\r\nHTT",
                    ReplyState::Incomplete},
        FramingCase{"interim 100 then garbage", "HTTP/1.1 100 Continue\r\n\r\nxyz",
                    ReplyState::Unframed},

        // Chunked transfer coding.
        FramingCase{"chunked whole",
                    kHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                    ReplyState::Complete},
        FramingCase{"chunked with extension, trailer and upper-case hex",
                    kHead + "Transfer-Encoding: Chunked\r\n\r\nA;x=y\r\n0123456789\r\n0\r\n"
                            "Trailer: 1\r\n\r\n",
                    ReplyState::Complete},
        FramingCase{"chunked missing last chunk",
                    kHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
                    ReplyState::Incomplete},
        FramingCase{"chunked data short", kHead + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc",
                    ReplyState::Incomplete},
        FramingCase{"chunked trailer not ended",
                    kHead + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n",
                    ReplyState::Incomplete},
        FramingCase{"chunked wins over Content-Length",
                    kHead + "Content-Length: 1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                            "1\r\nx\r\n0\r\n\r\n",
                    ReplyState::Complete},
        FramingCase{"chunked not last coding",
                    kHead + "Transfer-Encoding: chunked, gzip\r\n\r\nabc", ReplyState::UntilClose},
        FramingCase{"chunk size not hex", kHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
                    ReplyState::Unframed},
        FramingCase{"chunk size line already wrong", kHead + "Transfer-Encoding: chunked\r\n\r\nq",
                    ReplyState::Unframed},
        FramingCase{"chunk size overflows",
                    kHead + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n",
                    ReplyState::Unframed},
        FramingCase{"chunk without its line end",
                    kHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX0\r\n\r\n",
                    ReplyState::Unframed}),
    CaseName);

// Every prefix of a complete response is not yet complete; the whole is.
TEST(ClassifyReplyPrefixes, CompleteOnlyAtTheLastByte) {
    // Covers a Content-Length body, chunks with an extension and a trailer, an interim 100 before
    // a body-less 204, and an interim 100 with bare-LF lines and an extra header before a
    // zero-length final response.
    const std::string responses[] = {
        kHead + "Content-Length: 11\r\n\r\n{\"token\":1}",
        kHead + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n2;e\r\nef\r\n0\r\nT: v\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
        "HTTP/1.1 100 Continue\nX: y\n\n" + kHead + "Content-Length: 0\r\n\r\n",
    };
    for (const std::string& whole : responses) {
        // n runs from 0 to size()-1, so the empty prefix is checked too, and the last byte is the
        // first whose addition may make the reply Complete.
        for (std::size_t n = 0; n < whole.size(); ++n) {
            // Any state other than Complete passes here (Incomplete, Unframed or UntilClose),
            // since a prefix may not be recognisable as HTTP yet.
            EXPECT_NE(ClassifyReply(whole.substr(0, n)).state, ReplyState::Complete)
                << "prefix " << n << " of:\n"
                << whole;
        }
        // Complete with a length equal to the whole size: the classifier claims no byte past the
        // input and leaves none of it out.
        const ReplyFraming full = ClassifyReply(whole);
        EXPECT_EQ(full.state, ReplyState::Complete) << whole;
        EXPECT_EQ(full.length, whole.size()) << whole;
    }
}

// Bytes are taken as bytes: a zero byte inside a body is just a byte.
TEST(ClassifyReplyBytes, ZeroBytesInTheBodyCount) {
    // The "s" suffix makes the literal a std::string whose size includes the embedded zero.
    // Without it the concatenation would stop at '\0' and the body would be just "a".
    const std::string reply = kHead + "Content-Length: 3\r\n\r\na\0b"s;
    EXPECT_EQ(ClassifyReply(reply).state, ReplyState::Complete);
    // The length counts the byte after the zero too, so a zero byte does not end the scan.
    EXPECT_EQ(ClassifyReply(reply).length, reply.size());
}

}  // namespace
}  // namespace morvane
