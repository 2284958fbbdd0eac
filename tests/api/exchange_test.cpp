// The exchange over plain TCP against servers on 127.0.0.1: the bytes on the wire, the
// records-pane entries, the token, how a reply is read to its end, the refusals, how
// each exchange reports its start and end, and that every wait is bounded and can be
// aborted.
#include "api/exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "api/net_wait.h"
#include "api/request_message.h"
#include "tests/support/exchange_input.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

using namespace std::string_literals;
using namespace test;
using Clock = std::chrono::steady_clock;

// The refusal texts the tests compare word for word. kBadPort is expected for a port of 0, below 0
// or above 65535. kCannotConnect is expected for a failed lookup, an empty host, a connection with
// no listener, or a connection that timed out. kEmptyBody is expected for an empty body or one
// that starts with a zero byte.
constexpr const char* kBadPort = "Please enter the correct IP address and port.";
constexpr const char* kCannotConnect = "Please check the IP address and port you entered.";
constexpr const char* kEmptyBody = "Please enter the contents to send.";

// The 'é' takes two bytes in UTF-8, so the 33 characters make 34 bytes. The expected
// Content-Length:34 therefore checks that the length counts bytes, not characters.
const std::string kLoginBody = "{\"username\":\"api\",\"password\":\"é\"}";  // 34 bytes in UTF-8

class PlainExchange : public testing::Test {
  protected:
    ExchangeInput Input(std::uint16_t port, const std::string& name,
                        const std::string& body = kLoginBody) const {
        return MakeInput(false, port, "127.0.0.1", body, name);
    }

    // Bounds far above what loopback needs, so no passing exchange runs into them. A test that
    // checks one bound lowers it itself, e.g. connect to 300 ms or reply to 600 ms. The test then
    // expects that value in its messages as "0.3 s" or "0.6 s".
    ExchangeLimits Limits() const {
        ExchangeLimits limits;
        limits.lookup = 3s;
        limits.connect = 3s;
        limits.reply = 8s;
        limits.quiet = 200ms;
        return limits;
    }

    // Every Run shares the fixture's recorder, token store and TLS client. A token stored by one
    // Run is therefore carried into the next within the same test. The result is true only for an
    // answered exchange.
    bool Run(const ExchangeInput& input, const ExchangeLimits& limits,
             const WakeEvent* abort = nullptr) {
        return RunExchange(input, recorder.Make(), tokens, tls, abort, limits);
    }

    // Gathers every exchange a test makes through Run. Loops that check each case apart use a
    // local Recorder instead, so that Entries holds only that case's request and reply.
    Recorder recorder;
    // Starts at kTokenPlaceholder. The tests that store nothing expect it still there at the end.
    TokenStore tokens;
    TlsClient tls;
};

// ---------------------------------------------------------------------------
// The request on the wire and in the pane

struct WireCase {
    // The request name to send, and the exact bytes the server must read for it.
    const char* name;
    std::string expected;
};

TEST_F(PlainExchange, SendsExactBytesAndShowsRequestThenReply) {
    // All three requests have the same headers in the same order. Content-Type and Content-Length
    // have no blank after the colon; Host has one. Only extension/query gets "?token=", and it
    // carries kTokenPlaceholder because no reply here holds a token.
    const WireCase cases[] = {
        {"login",
         "POST /api/v2.0.0/login HTTP/1.1\r\nContent-Type:application/json; charset=utf-8\r\n"
         "Host: 127.0.0.1\r\nContent-Length:34\r\n\r\n" +
             kLoginBody},
        {"token/refresh",
         "POST /api/v2.0.0/token/refresh HTTP/1.1\r\nContent-Type:application/json; "
         "charset=utf-8\r\nHost: 127.0.0.1\r\nContent-Length:34\r\n\r\n" +
             kLoginBody},
        {"extension/query",
         "POST /api/v2.0.0/extension/query?token=" + std::string(kTokenPlaceholder) +
             " HTTP/1.1\r\nContent-Type:application/json; charset=utf-8\r\nHost: "
             "127.0.0.1\r\nContent-Length:34\r\n\r\n" +
             kLoginBody},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder per case, so its entries are just this exchange: the request bytes, then
        // the reply bytes.
        Recorder fresh;
        const std::string reply = HttpReply("{\"status\":\"Success\"}");
        // One connection that answers with `reply`. Seen(0) is the request the server read on it.
        LoopbackServer server({Answer({reply})});
        EXPECT_TRUE(RunExchange(Input(server.Port(), c.name), fresh.Make(), tokens, tls, nullptr,
                                Limits()));
        EXPECT_EQ(server.Seen(0).request, c.expected);
        EXPECT_EQ(Entries(fresh), (std::vector<std::string>{c.expected, reply}));
        // Exactly one exchange was reported, and it ended as Answered.
        EXPECT_TRUE(fresh.OneExchange(ExchangeOutcome::Answered));
        // Nothing for a console in plain mode.
        EXPECT_EQ(fresh.Output(), "");
        EXPECT_EQ(fresh.Errors(), "");
    }
}

TEST_F(PlainExchange, TokenFromLoginReplyIsCarriedButNotByRefresh) {
    // Four connections, used in order: a login reply holding a token, two plain successes, and a
    // login reply holding only an error code.
    LoopbackServer server({
        Answer({HttpReply("{\"status\":\"Success\",\"token\":\"6e1b2f9c\",\"expire\":1800}")}),
        Answer({HttpReply("{\"status\":\"Success\"}")}),
        Answer({HttpReply("{\"status\":\"Success\"}")}),
        Answer({HttpReply("{\"errcode\":10004}")}),
    });
    // The order matters. The query must follow the first login to carry its token. The second
    // login checks that a reply without a token does not clear the stored one.
    for (const char* name : {"login", "extension/query", "token/refresh", "login"}) {
        EXPECT_TRUE(Run(Input(server.Port(), name), Limits())) << name;
    }
    // rfind(prefix, 0) == 0 is a starts-with test: it only searches at position 0.
    EXPECT_EQ(server.Seen(0).request.rfind("POST /api/v2.0.0/login HTTP/1.1\r\n", 0), 0U);
    EXPECT_EQ(server.Seen(1).request.rfind(
                  "POST /api/v2.0.0/extension/query?token=6e1b2f9c HTTP/1.1\r\n", 0),
              0U);
    // Even with a token stored, the refresh request line carries no "?token=".
    EXPECT_EQ(server.Seen(2).request.rfind("POST /api/v2.0.0/token/refresh HTTP/1.1\r\n", 0), 0U);
    // A reply without a token leaves the store alone.
    EXPECT_EQ(tokens.Current(), "6e1b2f9c");
}

// ---------------------------------------------------------------------------
// Reading the reply to its end

struct ReplyShape {
    const char* label;
    std::vector<std::string> parts;
    bool holdOpen;  // the server keeps the connection open: only framing or silence ends it
};

std::ostream& operator<<(std::ostream& os, const ReplyShape& s) {
    return os << s.label;
}

// Repeats a 34-byte object text until there are at least n bytes, then truncates to exactly n. The
// result may end mid-object; only its length is used.
std::string Filler(std::size_t n) {
    std::string s;
    while (s.size() < n)
        s += "{\"number\":\"1000\",\"status\":\"Idle\"},";
    s.resize(n);
    return s;
}

// A body of over 5000 bytes with the token member last. When split into writes, the token arrives
// only in the final write.
const std::string kLongBody = "{\"data\":[" + Filler(5000) + "],\"token\":\"late-token\"}";

// Each ReplyShape becomes a server that sends the shape's parts with 40 ms given between writes.
class ReplyShapes : public PlainExchange, public testing::WithParamInterface<ReplyShape> {};

TEST_P(ReplyShapes, ReplyIsShownWholeAsItArrived) {
    const ReplyShape& shape = GetParam();
    LoopbackServer server({Answer(shape.parts, 40ms, shape.holdOpen)});
    ExchangeLimits limits = Limits();
    limits.reply = 8s;
    // The 4 s check against the 8 s reply bound shows the reply was ended by framing, silence or
    // close, not by the bound.
    const auto start = Clock::now();
    EXPECT_TRUE(Run(Input(server.Port(), "extension/query"), limits));
    // Ended by framing, silence or close, long before the reply bound.
    EXPECT_LT(Clock::now() - start, 4s);

    // The shown entry must be the parts joined byte for byte, framing included. Chunk sizes and
    // CRLFs stay in.
    std::string whole;
    for (const std::string& part : shape.parts)
        whole += part;
    const auto entries = Entries(recorder);
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[1], whole);
    // Only the long-body and not-HTTP shapes hold "late-token". The not-HTTP shape shows that a
    // token is also taken from a reply that is not HTTP.
    if (whole.find("late-token") != std::string::npos) {
        EXPECT_EQ(tokens.Current(), "late-token");
    }
}

// The five shapes end in four ways. Two end by Content-Length, one by the zero-size last chunk,
// one by the server closing, and the held-open not-HTTP one by silence.
INSTANTIATE_TEST_SUITE_P(
    Framings, ReplyShapes,
    testing::Values(
        ReplyShape{"headers then body",
                   {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", "{\"status\":\"Success\"}"},
                   true},
        ReplyShape{
            "over 3500 bytes in several writes, token at the end",
            {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLongBody.size()) + "\r\n\r\n",
             kLongBody.substr(0, 1000), kLongBody.substr(1000, 3000), kLongBody.substr(4000)},
            true},
        ReplyShape{"chunked, framing kept",
                   {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "a\r\n{\"status\":", "\r\n", "a\r\n\"Success\"}\r\n", "0\r\n\r\n"},
                   true},
        ReplyShape{"no length: ends when the server closes",
                   {"HTTP/1.1 200 OK\r\n\r\n", kLongBody.substr(0, 2000), kLongBody.substr(2000)},
                   false},
        ReplyShape{"not HTTP: ends when the server falls silent",
                   {"{\"status\":", "\"Success\",", "\"token\":\"late-token\"}"},
                   true}));

// bodyBytes is the count of 'x' after the head. withLength adds a Content-Length header and holds
// the connection open. cut says whether the cut note is expected.
struct CutCase {
    const char* label;
    std::size_t bodyBytes;
    bool withLength;
    bool cut;
};

TEST_F(PlainExchange, ReplyIsKeptUpTo204800BytesAndACutIsNoted) {
    // The unframed head is 19 bytes. With kMaxReplyBytes - 19 body bytes the reply is exactly
    // kMaxReplyBytes and is kept whole with no note; one byte more is cut. The 300000-byte case is
    // framed by length and still read to its end, though only kMaxReplyBytes are kept.
    const CutCase cases[] = {
        {"exactly the limit, then close", kMaxReplyBytes - 19, false, false},
        {"one byte over, then close", kMaxReplyBytes - 18, false, true},
        {"far over, framed by length", 300000, true, true},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.label);
        Recorder fresh;
        const std::string head =
            c.withLength
                ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.bodyBytes) + "\r\n\r\n"
                : "HTTP/1.1 200 OK\r\n\r\n";  // 19 bytes
        const std::string reply = head + std::string(c.bodyBytes, 'x');
        // Only a length-framed reply holds the connection open. The two unframed cases end when
        // the server closes.
        LoopbackServer server({Answer({reply}, 0ms, c.withLength)});
        // Whole by its framing (read to its end), however much of it is kept.
        EXPECT_TRUE(RunExchange(Input(server.Port(), "login"), fresh.Make(), tokens, tls, nullptr,
                                Limits()));
        const auto entries = Entries(fresh);
        ASSERT_EQ(entries.size(), 2U);
        // The entry keeps the first kMaxReplyBytes of the reply, head included. When cut, the note
        // goes on a new line after them.
        const std::string kept = reply.substr(0, kMaxReplyBytes);
        EXPECT_EQ(entries[1], c.cut ? kept + "\n[reply cut at 204800 bytes]" : kept);
    }
}

// A whole reply longer than the bytes kept stores no token: the part kept may end inside
// the token, or the part lost may hold the one that counts.
TEST_F(PlainExchange, ReplyCutAtTheKeptBytesStoresNoToken) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    const auto framed = [&head](const std::string& body) {
        return head + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // framed("") has the one-digit length "0". Adding 5 gives the head size for the six-digit
    // length that both real bodies have.
    const std::size_t headBytes = framed("").size() + 5;  // a six-digit length
    // The token's first 20 characters kept, the rest lost.
    const std::string padTo = std::string(kMaxReplyBytes - headBytes - 20 - 19, 'x');
    struct Case {
        const char* label;
        std::string reply;
    } const cases[] = {
        {"token across the cut", framed("{\"pad\":\"" + padTo + "\",\"token\":\"" +
                                        std::string(40, 'T') + "\"}")},
        {"token before the cut", framed("{\"token\":\"early\",\"pad\":\"" +
                                        std::string(kMaxReplyBytes, 'x') + "\"}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both replies exceed the kept bytes, and both have the token key well inside them. Any
        // stored token could only come from the kept part, so the placeholder proves nothing was
        // taken from it.
        ASSERT_GT(c.reply.size(), kMaxReplyBytes);
        ASSERT_LT(c.reply.find("\"token\":\""), kMaxReplyBytes - 20);
        Recorder fresh;
        LoopbackServer server({Answer({c.reply}, 0ms, true)});
        EXPECT_TRUE(RunExchange(Input(server.Port(), "login"), fresh.Make(), tokens, tls, nullptr,
                                Limits()));
        // The store is shared by both cases and is expected to still hold the placeholder after
        // each.
        EXPECT_EQ(tokens.Current(), kTokenPlaceholder);
        const auto entries = Entries(fresh);
        ASSERT_EQ(entries.size(), 2U);
        // Two notes, each on its own line and in this order: first the cut, then why no token was
        // stored.
        EXPECT_EQ(entries[1], c.reply.substr(0, kMaxReplyBytes) +
                                  "\n[reply cut at 204800 bytes]"
                                  "\n[token not stored: the reply was cut before its end]");
    }
}

TEST_F(PlainExchange, ZeroByteEndsTheShownReply) {
    // The replies hold zero bytes, so they are std::string literals with the s suffix. A plain
    // char literal would end at the first zero.
    struct Case {
        const char* label;
        std::string reply;
        std::vector<std::string> replyEntries;
    } const cases[] = {
        {"zero first byte: no reply", "\0{\"token\":\"hidden\",\"x\":1}"s, {}},
        {"zero inside: shown and scanned up to it",
         "HTTP/1.1 200 OK\r\nContent-Length: 31\r\n\r\n{\"a\":1}\0{\"token\":\"hidden\",\"x\":1}"s,
         {"HTTP/1.1 200 OK\r\nContent-Length: 31\r\n\r\n{\"a\":1}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Recorder fresh;
        LoopbackServer server({Answer({c.reply})});
        // In the first case a zero as the first byte leaves no reply entry and fails the exchange.
        // In the second, the entry stops just before the zero, so the token after it is neither
        // shown nor stored.
        const bool answered = RunExchange(Input(server.Port(), "login"), fresh.Make(), tokens, tls,
                                          nullptr, Limits());
        EXPECT_EQ(answered, !c.replyEntries.empty());
        EXPECT_TRUE(
            fresh.OneExchange(answered ? ExchangeOutcome::Answered : ExchangeOutcome::Failed));
        auto entries = Entries(fresh);
        ASSERT_FALSE(entries.empty());
        // Drops the request entry, leaving only what was shown of the reply.
        entries.erase(entries.begin());  // the request
        EXPECT_EQ(entries, c.replyEntries);
        EXPECT_EQ(tokens.Current(), kTokenPlaceholder);
    }
}

// ---------------------------------------------------------------------------
// How a reply ends: whole, or cut by the server closing (FIN), resetting (RST) or
// falling silent past the reply bound. A cut reply ends its entry with a note saying how
// much arrived, fails the exchange and leaves the token alone.

enum class Ending { Fin, Rst, Silence };

// One row of the endings table: the reply bytes sent, how the connection ends after them, and the
// expected last line.
struct EndingCase {
    const char* label;
    std::string reply;
    Ending ending;
    std::string note;  // the entry's last line; empty: the reply is whole
};

std::ostream& operator<<(std::ostream& os, const EndingCase& c) {
    return os << c.label;
}

// 32 bytes of a JSON body that would yield a token by either rule.
const std::string kPartialBody = "{\"token\":\"partial\",\"pad\":\"xxxxx\"";
// Promises 100 body bytes and sends the 32 of kPartialBody, hence "32 of 100" in each note. The
// partial body holds a token, so a cut must visibly leave the store alone.
const std::string k100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + kPartialBody;
// One 5-byte chunk and no zero-size last chunk. kChunkedWhole adds that chunk and the final CRLF.
const std::string kChunkedOpen =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
const std::string kChunkedWhole = kChunkedOpen + "0\r\n\r\n";
const std::string kUntilClose = "HTTP/1.1 200 OK\r\n\r\n{\"a\":1}";
// The 17-byte status line plus 11 bytes of a header name: 28 bytes, with no blank line ever
// reached.
const std::string kHeaderCut = "HTTP/1.1 200 OK\r\nContent-Len";  // 28 bytes
const std::string kNotHttp = "{\"status\":\"Success\"}";
const std::string kWhole = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"status\":\"Success\"}";
// A 25-byte interim response. The tests allow ten of these before a final reply.
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Concatenates `times` copies of `text`; for times of 0 or less it returns an empty string.
std::string Repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

class ReplyEndings : public PlainExchange, public testing::WithParamInterface<EndingCase> {};

TEST_P(ReplyEndings, EntryNoteAndResult) {
    const EndingCase& c = GetParam();
    std::vector<std::string> parts;
    if (!c.reply.empty())
        parts.push_back(c.reply);
    // Fin answers and then closes. Rst answers and then resets. Silence answers and holds the
    // connection open, so only the reply bound or framing can end it.
    ConnectionScript script;
    switch (c.ending) {
        case Ending::Fin:
            script = Answer(parts);
            break;
        case Ending::Rst:
            script = AnswerThenReset(parts);
            break;
        case Ending::Silence:
            script = Answer(parts, 0ms, true);
            break;
    }
    LoopbackServer server({script});
    // The 600 ms bound is what the notes print as "0.6 s". The 150 ms quiet lets the held-open
    // not-HTTP case end well before that bound.
    ExchangeLimits limits = Limits();
    limits.reply = 600ms;
    limits.quiet = 150ms;
    const bool whole = c.note.empty();
    EXPECT_EQ(Run(Input(server.Port(), "extension/query"), limits), whole);

    const auto entries = Entries(recorder);
    ASSERT_EQ(entries.size(), 2U);
    std::string expected = c.reply;
    // The note goes on a line of its own. A newline is added unless the entry is empty or already
    // ends in one. kChunkedOpen ends in "\r\n", so its note follows directly, and an empty reply's
    // entry is the note alone.
    if (!whole)
        expected += (expected.empty() || expected.ends_with('\n') ? "" : "\n") + c.note;
    EXPECT_EQ(entries[1], expected);
    EXPECT_TRUE(recorder.OneExchange(whole ? ExchangeOutcome::Answered : ExchangeOutcome::Failed));
    if (!whole) {
        EXPECT_EQ(tokens.Current(), kTokenPlaceholder);
    }
}

// A whole reply stays whole however the connection ends after it, RST included. A body framed only
// by the close is cut by an RST or by silence. Eleven interim responses fail the exchange even
// when a whole reply follows them.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplyEndings,
    testing::Values(
        // Content-Length 100, 32 body bytes sent.
        EndingCase{"length, FIN after 32 of 100", k100, Ending::Fin,
                   "[reply incomplete: 32 of 100 body bytes]"},
        EndingCase{"length, RST after 32 of 100", k100, Ending::Rst,
                   "[connection reset by the PBX: 32 of 100 body bytes]"},
        EndingCase{"length, silence after 32 of 100", k100, Ending::Silence,
                   "[reply incomplete after 0.6 s: 32 of 100 body bytes]"},
        // Chunked without its last chunk.
        EndingCase{"chunked, FIN before the last chunk", kChunkedOpen, Ending::Fin,
                   "[reply incomplete: 5 body bytes, the last chunk had not come]"},
        EndingCase{"chunked, RST before the last chunk", kChunkedOpen, Ending::Rst,
                   "[connection reset by the PBX: 5 body bytes, the last chunk had not come]"},
        EndingCase{"chunked, silence before the last chunk", kChunkedOpen, Ending::Silence,
                   "[reply incomplete after 0.6 s: 5 body bytes, the last chunk had not come]"},
        // Header section cut.
        EndingCase{"header, FIN inside it", kHeaderCut, Ending::Fin,
                   "[reply incomplete: 28 bytes, the header section had not ended]"},
        EndingCase{"header, silence inside it", kHeaderCut, Ending::Silence,
                   "[reply incomplete after 0.6 s: 28 bytes, the header section had not ended]"},
        // Body until the close.
        EndingCase{"until close, FIN", kUntilClose, Ending::Fin, ""},
        EndingCase{"until close, RST", kUntilClose, Ending::Rst,
                   "[connection reset by the PBX: 7 body bytes]"},
        EndingCase{"until close, silence", kUntilClose, Ending::Silence,
                   "[reply incomplete after 0.6 s: 7 body bytes]"},
        // Nothing at all.
        EndingCase{"nothing, FIN", "", Ending::Fin,
                   "[connection closed by the PBX without a reply]"},
        EndingCase{"nothing, RST", "", Ending::Rst, "[connection reset by the PBX]"},
        EndingCase{"nothing, silence", "", Ending::Silence, "[no reply within 0.6 s]"},
        // Whole replies, whatever follows them.
        EndingCase{"length whole, FIN", kWhole, Ending::Fin, ""},
        EndingCase{"length whole, RST", kWhole, Ending::Rst, ""},
        EndingCase{"length whole, silence", kWhole, Ending::Silence, ""},
        EndingCase{"chunked whole, FIN", kChunkedWhole, Ending::Fin, ""},
        EndingCase{"chunked whole, silence", kChunkedWhole, Ending::Silence, ""},
        EndingCase{"interim 100 Continue, then whole", "HTTP/1.1 100 Continue\r\n\r\n" + kWhole,
                   Ending::Silence, ""},
        EndingCase{"ten interim responses, then whole", Repeated(kContinue, 10) + kWhole,
                   Ending::Silence, ""},
        EndingCase{"eleven interim responses, silence", Repeated(kContinue, 11), Ending::Silence,
                   "[reply not read to its end: more than 10 interim (1xx) responses]"},
        EndingCase{"eleven interim responses, then whole", Repeated(kContinue, 11) + kWhole,
                   Ending::Fin, "[reply not read to its end: more than 10 interim (1xx) responses]"},
        // Not HTTP: ends at the close or after a short silence, as it always did.
        EndingCase{"not HTTP, FIN", kNotHttp, Ending::Fin, ""},
        EndingCase{"not HTTP, silence", kNotHttp, Ending::Silence, ""},
        EndingCase{"not HTTP, RST", kNotHttp, Ending::Rst,
                   "[connection reset by the PBX: 20 bytes]"},
        // HTTP that breaks its rules: shown as it came, with what was wrong.
        EndingCase{"bad Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n{}",
                   Ending::Fin, "[reply not readable as HTTP: bad Content-Length]"}),
    [](const testing::TestParamInfo<EndingCase>& param) {
        // Turns a label into a test name. Letters and digits are kept, and each run of other
        // characters becomes a single '_', never at the start. For example, "length, FIN after 32
        // of 100" becomes "length_FIN_after_32_of_100".
        std::string name;
        for (const char* p = param.param.label; *p != '\0'; ++p) {
            const char ch = *p;
            if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
                name += ch;
            } else if (!name.empty() && name.back() != '_') {
                name += '_';
            }
        }
        return name;
    });

// Token capture through the exchange: from a whole reply only, from the top-level JSON
// member when there is one, and never a token that would break the next request line.
TEST_F(PlainExchange, TokenFromWholeRepliesOnlyAndNeverOneThatBreaksTheRequestLine) {
    // The store's expected content after each case depends on every case before it, because the
    // token store is shared.
    struct Case {
        const char* label;
        std::string reply;
        std::string token;  // the store afterwards
        const char* note;   // the reply entry's last line, or null
    } const cases[] = {
        {"pretty-printed login reply",
         HttpReply("{\n  \"errcode\": 0,\n  \"token\": \"abc123\"\n}\n"), "abc123", nullptr},
        {"refresh reply", HttpReply(R"({"refresh_token":"R9","token":"T2","expire":1800})"), "T2",
         nullptr},
        {"chunked body: the JSON is read without the framing",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n{\"token\"\r\n6\r\n:\"C3\"}"
         "\r\n0\r\n\r\n",
         "C3", nullptr},
        {"top-level token, a nested one after it",
         HttpReply(R"({"token":"N4","data":{"token":"nested","x":1}})"), "N4", nullptr},
        {"error reply mentioning the word",
         HttpReply(R"({"status":"Failed","errmsg":"token expired","errcode":10005})"), "N4",
         nullptr},
        {"nested token only", HttpReply(R"({"data":{"token":"N9","x":1}})"), "N4", nullptr},
        {"token that is not a string", HttpReply(R"({"token":12345})"), "N4",
         "[token not stored: its value is not a string]"},
        {"ampersand in the token", HttpReply(R"({"token":"N4&admin=1"})"), "N4",
         "[token not stored: it holds characters that cannot go into a request line]"},
        {"CR LF in the token", HttpReply(R"({"token":"abc HTTP/1.1\r\nX-Injected: yes"})"), "N4",
         "[token not stored: it holds characters that cannot go into a request line]"},
        {"quote left by the fixed steps (not JSON)", "\"token\": \"abc123\",\n", "N4",
         "[token not stored: it holds characters that cannot go into a request line]"},
        {"too long", HttpReply("{\"token\":\"" + std::string(300, 'k') + "\"}"), "N4",
         "[token not stored: it is longer than 255 bytes]"},
        {"cut reply", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n{\"token\":\"cut\",", "N4",
         "[reply incomplete: 15 of 99 body bytes]"},
        {"ordinary token", HttpReply(R"({"token":"T5"})"), "T5", nullptr},
    };
    // One script per case plus one for the final request, all on one server.
    // Seen(std::size(cases)) is therefore that final request.
    std::vector<ConnectionScript> scripts;
    for (const auto& c : cases)
        scripts.push_back(Answer({c.reply}));
    scripts.push_back(Answer({HttpReply("{}")}));
    LoopbackServer server(scripts);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Recorder fresh;
        // A refused token leaves the exchange answered; its note starts with "[token". Any other
        // note, here the cut reply, fails the exchange.
        const bool answered = c.note == nullptr || std::string(c.note).rfind("[token", 0) == 0;
        EXPECT_EQ(RunExchange(Input(server.Port(), "extension/query"), fresh.Make(), tokens, tls,
                              nullptr, Limits()),
                  answered);
        EXPECT_TRUE(
            fresh.OneExchange(answered ? ExchangeOutcome::Answered : ExchangeOutcome::Failed));
        // N4, stored by the fourth case, stays through every refused or tokenless reply that
        // follows until T5 replaces it.
        EXPECT_EQ(tokens.Current(), c.token);
        const auto entries = Entries(fresh);
        ASSERT_EQ(entries.size(), 2U);
        if (c.note != nullptr) {
            // As in the endings table, the note gets its own line unless the reply already ends in
            // '\n'.
            EXPECT_EQ(entries[1], c.reply + (c.reply.ends_with('\n') ? "" : "\n") + c.note);
        } else {
            EXPECT_EQ(entries[1], c.reply);
        }
    }
    // The last request carries the last token stored, in a request line of its own.
    EXPECT_TRUE(RunExchange(Input(server.Port(), "extension/query"), recorder.Make(), tokens, tls,
                            nullptr, Limits()));
    // The line up to the first CRLF must be whole. A stored token that held CR LF or '&' would
    // have split or extended it.
    const std::string request = server.Seen(std::size(cases)).request;
    EXPECT_EQ(request.substr(0, request.find("\r\n")),
              "POST /api/v2.0.0/extension/query?token=T5 HTTP/1.1");
}

// A server that keeps sending interim responses ends the exchange at the eleventh, with a
// note and a last entry saying so; the rest of the flood is not waited for.
TEST_F(PlainExchange, InterimFloodEndsTheExchange) {
    // 40 interim responses of 25 bytes make 1000 bytes. The size check below allows under 500
    // bytes before the note; eleven responses are 275.
    constexpr int kFlood = 40;
    // The server sends the flood 25 ms apart and holds the connection open. Without the stop at
    // the eleventh, the exchange would read on through the whole flood.
    LoopbackServer server({Answer(std::vector<std::string>(kFlood, kContinue), 25ms, true)});
    ExchangeLimits limits = Limits();
    limits.reply = 30s;  // the flood would be read to its end well within it
    EXPECT_FALSE(Run(Input(server.Port(), "extension/query"), limits));
    EXPECT_TRUE(recorder.OneExchange(ExchangeOutcome::Failed));
    // The failure kind of an interim flood is Other, not a timeout.
    EXPECT_EQ(FinishedFailure(recorder), ExchangeFailure::Other);
    const auto entries = Entries(recorder);
    ASSERT_EQ(entries.size(), 2U);
    const std::string note = "\n[reply not read to its end: more than 10 interim (1xx) responses]";
    EXPECT_TRUE(entries[1].starts_with(Repeated(kContinue, 11))) << entries[1];
    ASSERT_TRUE(entries[1].ends_with(note)) << entries[1];
    // Ended once the eleventh came, long before the last of the flood was sent.
    EXPECT_LT(entries[1].size() - note.size(), kFlood * kContinue.size() / 2);
    EXPECT_TRUE(OutcomeEntry(recorder).starts_with(
        "The PBX sent more than 10 interim (1xx) responses and no final one · "))
        << OutcomeEntry(recorder);
}

// ---------------------------------------------------------------------------
// Refusals and failed connections

struct RefusalCase {
    // An unset port or host keeps the server's port or 127.0.0.1. noRequestName clears the request
    // name.
    const char* label;
    std::optional<long long> port;    // none: the server's
    std::optional<std::string> host;  // none: 127.0.0.1
    std::string body;
    bool noRequestName;
    std::string message;
};

TEST_F(PlainExchange, RefusalsShowTheirMessageAndSendNothing) {
    // A port with nothing listening on it, for the case that must fail to connect.
    const long long unused = FreePort();
    const std::string kBodyTooLong = "The request body is too long (at most 1021 bytes in UTF-8).";
    // 65536 + 8088 has 8088 as its low 16 bits, so the port is refused only if the check covers
    // its full value. The 1000-byte body is under the 1021-byte body limit, but with its line and
    // headers the request exceeds 1023 bytes. The host of 60 'h' plus ".invalid" is 68 bytes.
    const RefusalCase cases[] = {
        {"port 0 (empty or not a number)", 0, {}, kLoginBody, false, kBadPort},
        {"negative port", -1, {}, kLoginBody, false, kBadPort},
        {"port above 65535", 65536, {}, kLoginBody, false, kBadPort},
        {"low 16 bits valid but value is not", 65536 + 8088, {}, kLoginBody, false, kBadPort},
        {"nothing listens", unused, {}, kLoginBody, false, kCannotConnect},
        {"unresolvable host", {}, "pbx.nowhere.invalid", kLoginBody, false, kCannotConnect},
        {"empty host", {}, "", kLoginBody, false, kCannotConnect},
        {"empty body", {}, {}, "", false, kEmptyBody},
        {"body empty up to a zero byte", {}, {}, "\0{}"s, false, kEmptyBody},
        {"no request selected",
         {},
         {},
         kLoginBody,
         true,
         "Please choose a request from the API request list before sending."},
        {"body too long", {}, {}, std::string(1022, 'b'), false, kBodyTooLong},
        // Checked before the address: no lookup, no connection attempt.
        {"2 KB body, nothing listens", unused, {}, std::string(2048, 'b'), false, kBodyTooLong},
        {"2 KB body, unresolvable host",
         {},
         "pbx.nowhere.invalid",
         std::string(2048, 'b'),
         false,
         kBodyTooLong},
        {"host too long to resolve",
         {},
         std::string(60, 'h') + ".invalid",
         kLoginBody,
         false,
         "The destination address is too long (at most 63 bytes)."},
        {"request too long",
         {},
         {},
         std::string(1000, 'b'),
         false,
         "The request is too long (at most 1023 bytes in all)."},
        {"blank in the host",
         {},
         "127.0.0.1 x",
         kLoginBody,
         false,
         "The destination address cannot hold blanks, control characters, '?' or '#'."},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.label);
        Recorder fresh;
        // A server with an empty script per case, so NoConnectionBeforeProbe can report whether
        // anything connected before the check.
        LoopbackServer server({ConnectionScript{}});
        ExchangeInput input = Input(server.Port(), "login", c.body);
        if (c.port)
            input.port = *c.port;
        if (c.host)
            input.host = *c.host;
        if (c.noRequestName)
            input.requestName.reset();

        EXPECT_FALSE(RunExchange(input, fresh.Make(), tokens, tls, nullptr, Limits()));
        // Refused with exactly this message, and no entries: refusals never record a request.
        EXPECT_TRUE(fresh.OneExchange(ExchangeOutcome::Refused, c.message));
        EXPECT_TRUE(Entries(fresh).empty());
        // Nothing reached the server, however the refusal came about.
        EXPECT_TRUE(server.NoConnectionBeforeProbe());
    }
}

// A request name or API version the request line cannot carry is refused before any
// connection, with a message naming the field.
TEST_F(PlainExchange, RequestLineFieldsAreCheckedBeforeConnecting) {
    struct Case {
        const char* label;
        std::string name, version;
        std::string message;
    } const cases[] = {
        {"blank in the name", "bad name", "2.0.0",
         "The request name cannot hold blanks, control characters, '?' or '#'."},
        {"query in the name", "call/query?x=1", "2.0.0",
         "The request name cannot hold blanks, control characters, '?' or '#'."},
        {"fragment in the version", "login", "2.0#x",
         "The API version cannot hold blanks, control characters, '?' or '#'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Recorder fresh;
        LoopbackServer server({ConnectionScript{}});
        ExchangeInput input = Input(server.Port(), c.name);
        // The version goes into the request line beside the name, so it is checked by the same
        // rule.
        input.version = c.version;
        EXPECT_FALSE(RunExchange(input, fresh.Make(), tokens, tls, nullptr, Limits()));
        EXPECT_TRUE(fresh.OneExchange(ExchangeOutcome::Refused, c.message));
        EXPECT_TRUE(Entries(fresh).empty());
        EXPECT_TRUE(server.NoConnectionBeforeProbe());
    }
    // A Chinese name goes out percent-encoded; the records show the request as written.
    LoopbackServer server({Answer({HttpReply("{}")})});
    // The name here holds non-ASCII UTF-8 bytes. On the wire each byte is percent-encoded in
    // upper-case hex, and the first record equals the bytes the server read.
    EXPECT_TRUE(RunExchange(Input(server.Port(), "\xE5\x88\x86\xE6\x9C\xBA/list"), recorder.Make(),
                            tokens, tls, nullptr, Limits()));
    const std::string request = server.Seen(0).request;
    EXPECT_EQ(request.substr(0, request.find("\r\n")),
              "POST /api/v2.0.0/%E5%88%86%E6%9C%BA/list?token=100000001 HTTP/1.1");
    EXPECT_EQ(Entries(recorder).at(0), request);
}

TEST_F(PlainExchange, ConnectTimeoutIsReportedLikeAFailedConnection) {
    // A listener whose accept queue is full drops further connection attempts unanswered.
    const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0, so bind takes any free port; getsockname then reads the chosen port back into
    // `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 0, and the listener never accepts. The three connects below fill its queue, so
    // the exchange's attempt gets no answer.
    ASSERT_EQ(::listen(listener.Get(), 0), 0);
    ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::vector<UniqueFd> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking connects; their results are not checked, as they may still be in progress
        // when the exchange starts.
        fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(fillers.back().Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    ExchangeLimits limits = Limits();
    // Lowered to 300 ms, which appears as "0.3 s" in the entry. Finishing under 3 s shows this
    // bound, not the default, ended the wait.
    limits.connect = 300ms;
    const auto start = Clock::now();
    EXPECT_FALSE(Run(Input(ntohs(address.sin_port), "login"), limits));
    EXPECT_LT(Clock::now() - start, 3s);
    // Reported like any failed connection: Refused with kCannotConnect and no entries. Only
    // FinishedFailure and the outcome entry name the timeout.
    EXPECT_TRUE(recorder.OneExchange(ExchangeOutcome::Refused, kCannotConnect));
    EXPECT_TRUE(Entries(recorder).empty());
    // The one entry names the timeout, apart from a refusal.
    EXPECT_EQ(FinishedFailure(recorder), ExchangeFailure::ConnectTimeout);
    EXPECT_EQ(OutcomeEntry(recorder),
              "No connection to 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                  " within 0.3 s: nothing answered. Check the address, and that no firewall "
                  "drops the connection.");
}

// ---------------------------------------------------------------------------
// Bounded and abortable waits

TEST_F(PlainExchange, ServerThatNeverAnswersEndsAtTheReplyBound) {
    LoopbackServer server({NeverAnswer()});
    ExchangeLimits limits = Limits();
    // A 300 ms bound. The lower 250 ms check leaves slack for timer granularity.
    limits.reply = 300ms;
    const auto start = Clock::now();
    EXPECT_FALSE(Run(Input(server.Port(), "login"), limits));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    const auto entries = Entries(recorder);
    ASSERT_EQ(entries.size(), 2U);  // the request, then the note alone
    EXPECT_EQ(entries[1], "[no reply within 0.3 s]");
    EXPECT_TRUE(recorder.OneExchange(ExchangeOutcome::Failed));
}

TEST_F(PlainExchange, AbortEndsTheWaitPromptlyAndReportsNothingMore) {
    struct Case {
        const char* label;
        bool https;
        // Over plain TCP the request is recorded before the reply wait, giving one entry. Over TLS
        // the handshake never completes, so nothing is recorded.
        std::size_t entriesBeforeAbort;
    } const cases[] = {
        {"waiting for the reply", false, 1},
        {"waiting for the TLS handshake", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Recorder fresh;
        // Reads what comes and never says a word.
        LoopbackServer server({NeverAnswer(!c.https)});
        ExchangeInput input = Input(server.Port(), "login");
        input.https = c.https;
        ExchangeLimits limits = Limits();
        // Both bounds are 20 s, so only the abort can end the exchange within the 5 s checked
        // below.
        limits.handshake = 20s;
        limits.reply = 20s;

        WakeEvent abort;
        // Waits until the server has accepted (giving up after 10 s), then 150 ms more so the
        // exchange is inside its wait before the signal.
        std::thread closer([&] {
            const auto until = Clock::now() + 10s;
            while (server.Accepted() == 0 && Clock::now() < until) {
                std::this_thread::sleep_for(10ms);
            }
            std::this_thread::sleep_for(150ms);
            abort.Signal();
        });
        const auto start = Clock::now();
        EXPECT_FALSE(RunExchange(input, fresh.Make(), tokens, tls, &abort, limits));
        const auto took = Clock::now() - start;
        // Joined before the checks and before the loop body ends. The thread captures `server` and
        // `abort` by reference, and a joinable std::thread must not be destroyed.
        closer.join();
        EXPECT_LT(took, 5s);
        EXPECT_EQ(fresh.Records().size(), c.entriesBeforeAbort);
        EXPECT_TRUE(fresh.OneExchange(ExchangeOutcome::Aborted));
    }
}

TEST_F(PlainExchange, AbortSignalledBeforehandDoesNothing) {
    // One connection script. With abort already signalled, nothing is recorded at all, not even
    // the request, and the outcome is Aborted.
    LoopbackServer server(std::vector<ConnectionScript>(1));
    WakeEvent abort;
    abort.Signal();
    EXPECT_FALSE(Run(Input(server.Port(), "login"), Limits(), &abort));
    EXPECT_TRUE(recorder.Records().empty());
    EXPECT_TRUE(recorder.OneExchange(ExchangeOutcome::Aborted));
}

// ---------------------------------------------------------------------------
// SIGPIPE

TEST(SigpipeBlockTest, WriteToClosedPeerReturnsEpipeAndLeavesNoSignal) {
    int fds[2];
    // Closing fds[1] leaves `mine` with a closed peer, so a write to it fails with EPIPE.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const UniqueFd mine(fds[0]);
    ::close(fds[1]);
    {
        // The guard lives only in this block. Its end is what the checks after the block test: no
        // SIGPIPE left pending, and SIGPIPE not blocked.
        const SigpipeBlock guard;
        errno = 0;
        EXPECT_EQ(::write(mine.Get(), "x", 1), -1);  // plain write(): would raise SIGPIPE
        EXPECT_EQ(errno, EPIPE);
    }
    sigset_t pending;
    sigemptyset(&pending);
    // sigpending reports signals pending for this thread or the process, so a SIGPIPE left by the
    // write would show here.
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    sigset_t mask;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);  // the old mask is back
}

}  // namespace
}  // namespace morvane
