/*
 * Tests how CaptureToken takes a token from an API reply into a TokenStore and how BuildApiRequest
 * then carries it. A reply whose JSON parses settles the result by its top-level members named
 * token: the last one decides, a string is stored, any other kind is refused, and no such member
 * leaves the store alone. A reply that does not parse falls back to fixed steps over the raw text,
 * and for an HTTP reply the given body is what is parsed. Any candidate must pass
 * IsRequestLineSafe and fit the store's 255 bytes, and a reply marked cut stores nothing; in each
 * such case the store keeps its old token.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/request_message.h"

namespace morvane {
namespace {

using namespace std::string_literals;

// The store keeps what it held.
const std::optional<std::string> kKeep;

// Shared by the tables whose cases either store a token or leave the store alone; the loop works
// out the expected result code from whether expected holds a value.
struct CaptureCase {
    const char* what;
    std::string reply;
    std::optional<std::string> expected;  // kKeep: unchanged
};

// Each test gets a fresh store that holds only the placeholder.
class TokenCaptureTest : public ::testing::Test {
  protected:
    TokenStore tokens;
};

// A fresh store holds kTokenPlaceholder, nine ASCII digits, so a token-form request can be built
// before any token has been captured.
TEST_F(TokenCaptureTest, StoreStartsWithTheNineDigitPlaceholder) {
    const std::string token = tokens.Current();
    ASSERT_EQ(token.size(), 9U);
    EXPECT_EQ(token.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(token, kTokenPlaceholder);
}

// Replies whose JSON has a string member "token" at its top level: that string is the
// token, wherever the five letters first occur in the text.
TEST_F(TokenCaptureTest, TopLevelJsonStringMemberIsTheToken) {
    // Member order, whitespace, escapes, duplicates and nesting are all settled by the JSON parse.
    // In the status-line case the fixed steps would start at the letters in X-tokens and yield
    // 1234, so getting T1 shows the JSON path ran.
    const CaptureCase cases[] = {
        {"member followed by another", R"({"token":"abc123","expires":3600})", "abc123"},
        {"member last, reply ends with the brace", R"({"errcode":0,"token":"abc123"})", "abc123"},
        {"pretty-printed login reply",
         "{\n    \"errcode\": 0,\n    \"token\": \"abc123\",\n    \"expire_time\": 1800\n}\n",
         "abc123"},
        {"pretty-printed, token last, CR LF line ends",
         "{\r\n  \"errcode\": 0,\r\n  \"token\": \"abc123\"\r\n}\r\n", "abc123"},
        {"refresh reply: refresh_token comes first",
         R"({"errcode":0,"refresh_token":"R9","token":"T1","expire_time":1800})", "T1"},
        {"a longer name starting with the letters comes first",
         R"({"tokenExpire":7200,"token":"T1"})", "T1"},
        {"status line and headers before the body; letters in a header",
         "HTTP/1.1 200 OK\r\nX-tokens: 12345, 6\r\nContent-Length:20\r\n\r\n"
         R"({"token":"T1","x":1})",
         "T1"},
        {"escapes are decoded", R"({"token":"a\/b\u0043"})", "a/bC"},
        {"a later member of the same name wins", R"({"token":"first","token":"second"})", "second"},
        {"every character a token may hold", R"({"token":"AZaz09-._~+/="})", "AZaz09-._~+/="},
        {"a nested member of the same name after the top-level one",
         R"({"token":"top","data":{"token":"nested"},"list":[{"token":"in-array"}]})", "top"},
        {"a nested member of the same name before the top-level one",
         R"({"data":{"token":"nested"},"token":"top"})", "top"},
        {"an error message mentioning the word before the member",
         R"({"errmsg":"token expired","token":"new-1"})", "new-1"},
        {"token of 255 bytes", "{\"token\":\"" + std::string(255, 'k') + "\"}",
         std::string(255, 'k')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset to the placeholder so each case's token has to come from its own reply. The
        // 255-byte token sits exactly at the store's limit and still fits.
        tokens.Replace(kTokenPlaceholder);
        EXPECT_EQ(CaptureToken(tokens, c.reply), TokenCapture::Stored);
        EXPECT_EQ(tokens.Current(), *c.expected);
    }
}

// For an HTTP reply the decoded body is the JSON; the text before it plays no part.
TEST_F(TokenCaptureTest, HttpBodyIsTheJson) {
    // The header also holds the letters, laid out so that the fixed steps over the whole text
    // yield H1; whether B1 or H1 ends up stored shows which path ran.
    const std::string head = "HTTP/1.1 200 OK\r\nX-token: \"H1\",\r\n\r\n";
    EXPECT_EQ(
        CaptureToken(tokens, head + R"({"token":"B1"})", std::string_view(R"({"token":"B1"})")),
        TokenCapture::Stored);
    EXPECT_EQ(tokens.Current(), "B1");
    // A body that is not such JSON: the fixed steps over the whole text.
    EXPECT_EQ(CaptureToken(tokens, head + "<html/>", std::string_view("<html/>")),
              TokenCapture::Stored);
    EXPECT_EQ(tokens.Current(), "H1");
    // The body ends at a zero byte, like the text: JSON without the member up to there,
    // so the letters in the header play no part either.
    const std::string body = "{\"a\":1}\0{\"token\":\"Z\"}"s;
    // The store keeps H1 from the step before, since the parsed part of the body settles the
    // result without any capture.
    EXPECT_EQ(CaptureToken(tokens, head + body, std::string_view(body)), TokenCapture::Unchanged);
    EXPECT_EQ(tokens.Current(), "H1");
    // An empty body is not JSON.
    tokens.Replace(kTokenPlaceholder);
    EXPECT_EQ(CaptureToken(tokens, head, std::string_view()), TokenCapture::Stored);
    EXPECT_EQ(tokens.Current(), "H1");
}

// A JSON reply without a top-level string member "token" leaves the store as it was,
// however often the letters occur elsewhere in it: the fixed steps never look at JSON.
TEST_F(TokenCaptureTest, JsonWithoutTheMemberKeepsTheToken) {
    // Whenever the reply parses as JSON, the fixed steps are not tried. For example, the top-level
    // string case holds token\":\"abc\" in its text, yet nothing is stored. A non-string value
    // refuses the capture rather than falling back to the steps.
    struct Case {
        const char* what;
        std::string reply;
        std::optional<std::string> body;  // the HTTP body; none: the reply is not HTTP
        TokenCapture result;
    } const cases[] = {
        {"error reply mentioning the word",
         R"({"status":"Failed","errmsg":"token expired","errcode":10005})", std::nullopt,
         TokenCapture::Unchanged},
        {"the same as an HTTP 200 reply",
         "HTTP/1.1 200 OK\r\nContent-Length:61\r\n\r\n"
         R"({"status":"Failed","errmsg":"token expired","errcode":10005})",
         R"({"status":"Failed","errmsg":"token expired","errcode":10005})",
         TokenCapture::Unchanged},
        {"pretty-printed error reply",
         "{\n  \"errmsg\": \"token\\\": \\\"expired\",\n  \"errcode\": 10005\n}\n",
         std::nullopt, TokenCapture::Unchanged},
        {"a member name holding the word", R"({"token_expired":true,"x":"token"})", std::nullopt,
         TokenCapture::Unchanged},
        {"token only nested, not at the top level", R"({"data":{"token":"N1","x":1}})",
         std::nullopt, TokenCapture::Unchanged},
        {"top level is an array", R"([{"token":"A1","x":1}])", std::nullopt,
         TokenCapture::Unchanged},
        {"top level is a string", R"("token\":\"abc\",")", std::nullopt, TokenCapture::Unchanged},
        {"number", R"({"token":123456})", std::nullopt, TokenCapture::RefusedNotString},
        {"null", R"({"token":null})", std::nullopt, TokenCapture::RefusedNotString},
        {"true", R"({"token":true})", std::nullopt, TokenCapture::RefusedNotString},
        {"object", R"({"token":{"value":"abc123"}})", std::nullopt,
         TokenCapture::RefusedNotString},
        {"array", R"({"token":["abc123"]})", std::nullopt, TokenCapture::RefusedNotString},
        {"a later non-string member of the same name wins", R"({"token":"abc","token":7})",
         std::nullopt, TokenCapture::RefusedNotString},
        {"HTTP body with a number", "HTTP/1.1 200 OK\r\n\r\n{\"token\":12345}",
         R"({"token":12345})", TokenCapture::RefusedNotString},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Good-1 is stored before each case, so any change, whether to the placeholder or to
        // anything else, shows up in the check after the capture.
        ASSERT_EQ(CaptureToken(tokens, R"({"token":"good-1"})"), TokenCapture::Stored);
        // With no body passed, the reply text itself is where the JSON is sought.
        EXPECT_EQ(CaptureToken(tokens, c.reply,
                               c.body ? std::optional<std::string_view>(*c.body) : std::nullopt),
                  c.result);
        EXPECT_EQ(tokens.Current(), "good-1");
    }
}

// A reply cut at the bytes kept may have lost the rest of its token, or a later one:
// nothing it holds is stored, found either way.
TEST_F(TokenCaptureTest, CutReplyStoresNothing) {
    // Each case runs twice, once without a body and once with the reply as its own body, so
    // ReplyKept::Cut is checked on both paths. A token that would be found gives RefusedCut, and a
    // reply with none gives Unchanged.
    struct Case {
        const char* what;
        std::string reply;
        TokenCapture result;
    } const cases[] = {
        {"JSON that would parse", R"({"token":"abc123"})", TokenCapture::RefusedCut},
        {"fixed steps", "token\":\"" + std::string(300, 'c'), TokenCapture::RefusedCut},
        {"no token at all", R"({"errcode":0})", TokenCapture::Unchanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(CaptureToken(tokens, R"({"token":"good-1"})"), TokenCapture::Stored);
        EXPECT_EQ(CaptureToken(tokens, c.reply, std::nullopt, ReplyKept::Cut), c.result);
        EXPECT_EQ(tokens.Current(), "good-1");
        EXPECT_EQ(CaptureToken(tokens, c.reply, std::string_view(c.reply), ReplyKept::Cut),
                  c.result);
        EXPECT_EQ(tokens.Current(), "good-1");
    }
}

// Everything else is captured by the fixed steps over the reply text.
TEST_F(TokenCaptureTest, OtherwiseCapturesByTheFixedSteps) {
    const std::string longValue(300, 'v');
    // The fixed steps find the first occurrence of the letters and start copying eight characters
    // past its start. They stop after a comma, at the end of the text or at 255 characters, then
    // drop the last two; fewer than two copied leaves the store alone. For example,
    // {"token":123456,} copies 23456, and keeps 2345, while token":"abc","x" copies abc", and
    // keeps abc.
    const CaptureCase cases[] = {
        {"not JSON", R"(token":"abc","x")", "abc"},
        {"not valid JSON (a trailing comma)", R"({"token":"abc","x":1,})", "abc"},
        {"not valid JSON: an unquoted value loses its first and last characters",
         R"({"token":123456,})", "2345"},
        {"text before the JSON: the JSON from its first brace", R"(reply: {"token":"abc","x":1})",
         "abc"},
        // No capture.
        {"no occurrence", R"({"errcode":10001,"errmsg":"FAILED"})", kKeep},
        {"letters are case-sensitive", R"({"Token":"abc","TOKEN":"d"})", kKeep},
        {"empty reply", "", kKeep},
        // Short tails.
        {"nothing after the letters", "token", kKeep},
        {"fewer than 8 after the start", "token\":\"", kKeep},
        {"one character to keep, fewer than two to drop", "token\":\"a", kKeep},
        {"comma right at the value: one character, fewer than two", "token\":\",", kKeep},
        {"exactly two to drop: the store becomes empty", "token\":\"\"}", ""},
        // Long tails: the work buffer holds 255 characters.
        {"more than 255 to copy keeps 255, then drops two", "token\":\"" + longValue,
         std::string(253, 'v')},
        {"comma as the 255th character", "token\":\"" + std::string(254, 'v') + ",tail",
         std::string(253, 'v')},
        {"comma beyond the 255th character is not seen",
         "token\":\"" + std::string(260, 'v') + "\",x", std::string(253, 'v')},
        // Zero byte ends the text.
        {"zero byte before the letters", "{\"a\":1}\0{\"token\":\"z\",\"b\":2}"s, kKeep},
        {"zero byte inside the value", "{\"token\":\"abcdef\0gh\",\"b\":2}"s, "abcd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tokens.Replace(kTokenPlaceholder);
        // A case with a value expects Stored and that value. kKeep expects Unchanged and the
        // placeholder still in the store.
        EXPECT_EQ(CaptureToken(tokens, c.reply),
                  c.expected ? TokenCapture::Stored : TokenCapture::Unchanged);
        EXPECT_EQ(tokens.Current(), c.expected.value_or(std::string(kTokenPlaceholder)));
    }
}

// A token that would break the request line, found either way, is not stored: the store
// keeps the token it had, and the next request line stays one line.
TEST_F(TokenCaptureTest, UnsafeTokensAreNotStored) {
    // Each case checks its refusal code, then builds a request to show that the kept token still
    // gives a single request line.
    struct RefusalCase {
        const char* what;
        std::string reply;
        TokenCapture result;
    } const cases[] = {
        {"CR LF in the JSON string", R"({"token":"abc HTTP/1.1\r\nX-Injected: yes"})",
         TokenCapture::RefusedCharacters},
        {"raw CR LF (not valid JSON): fixed steps",
         "{\"token\":\"abc HTTP/1.1\r\nX-Injected: yes\"}", TokenCapture::RefusedCharacters},
        {"pretty-printed, not JSON: quote and line end kept by the steps",
         "HTTP/1.1 200 OK\r\n\r\n\"token\": \"abc123\"\n", TokenCapture::RefusedCharacters},
        {"blank", R"({"token":"abc 123"})", TokenCapture::RefusedCharacters},
        {"double quote", R"({"token":"abc\"123"})", TokenCapture::RefusedCharacters},
        {"single quote", R"({"token":"abc'123"})", TokenCapture::RefusedCharacters},
        {"tab", R"({"token":"abc\t123"})", TokenCapture::RefusedCharacters},
        {"zero byte", R"({"token":"abc\u0000123"})", TokenCapture::RefusedCharacters},
        {"DEL", R"({"token":"abc\u007f"})", TokenCapture::RefusedCharacters},
        {"not ASCII", "{\"token\":\"\xC3\xA9t\xC3\xA9\"}", TokenCapture::RefusedCharacters},
        {"ampersand: another query parameter", R"({"token":"abc&admin=1"})",
         TokenCapture::RefusedCharacters},
        {"number sign: a fragment", R"({"token":"abc#frag"})", TokenCapture::RefusedCharacters},
        {"question mark", R"({"token":"abc?x=1"})", TokenCapture::RefusedCharacters},
        {"percent sign", R"({"token":"abc%26x=1"})", TokenCapture::RefusedCharacters},
        {"semicolon", R"({"token":"abc;x=1"})", TokenCapture::RefusedCharacters},
        {"ampersand found by the fixed steps", "token\":\"abc&x=1\",", TokenCapture::RefusedCharacters},
        {"other printable characters", R"({"token":"!$()*,:;<>@[]^`{|}"})",
         TokenCapture::RefusedCharacters},
        {"longer than the store", "{\"token\":\"" + std::string(256, 'k') + "\"}",
         TokenCapture::RefusedLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tokens.Replace(kTokenPlaceholder);
        // The reset and then good-1 make sure a refused capture is seen to keep good-1 and not
        // fall back to the placeholder.
        ASSERT_EQ(CaptureToken(tokens, R"({"token":"good-1"})"), TokenCapture::Stored);
        EXPECT_EQ(CaptureToken(tokens, c.reply), c.result);
        EXPECT_EQ(tokens.Current(), "good-1");
        // Extension/query is not a token-less name, so its request line carries the stored token,
        // and the first CR LF has to end exactly after HTTP/1.1.
        const auto message = BuildApiRequest(tokens, "2.0.0", "extension/query", "h", "{}");
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->substr(0, message->find("\r\n")),
                  "POST /api/v2.0.0/extension/query?token=good-1 HTTP/1.1");
    }
}

// Runs over all 256 single bytes, both alone and between safe letters: only letters, digits and
// -._~+/= pass, the zero byte never does, and the empty string counts as safe.
TEST_F(TokenCaptureTest, RequestLineSafeBytes) {
    const std::string safeBytes =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~+/=";
    for (int byte = 0; byte < 256; ++byte) {
        const std::string token(1, static_cast<char>(byte));
        const bool safe = byte != 0 && safeBytes.find(static_cast<char>(byte)) != std::string::npos;
        EXPECT_EQ(IsRequestLineSafe(token), safe) << byte;
        EXPECT_EQ(IsRequestLineSafe("abc" + token + "def"), safe) << byte;
    }
    EXPECT_TRUE(IsRequestLineSafe(""));
}

TEST_F(TokenCaptureTest, LatestReplyWinsAndRequestsCarryIt) {
    CaptureToken(tokens, R"({"token":"first","x":1})");
    // A reply without the member leaves first in place, and logout, which is not a token-less
    // name, carries it.
    EXPECT_EQ(CaptureToken(tokens, R"({"errcode":10001})"), TokenCapture::Unchanged);  // kept
    EXPECT_EQ(tokens.Current(), "first");
    EXPECT_NE(
        BuildApiRequest(tokens, "2.0.0", "logout", "h", "{}")->find("/logout?token=first HTTP"),
        std::string::npos);
    CaptureToken(tokens, R"({"token":"second"})");
    EXPECT_EQ(tokens.Current(), "second");
    const auto message = BuildApiRequest(tokens, "2.0.0", "call/query", "h", "{}");
    // The first 46 bytes reach through the token to HTTP/, so this checks that the newer token
    // replaced the old one in the request line.
    EXPECT_EQ(message->substr(0, 46), "POST /api/v2.0.0/call/query?token=second HTTP/");
    // The token-less requests never carry it.
    EXPECT_EQ(BuildApiRequest(tokens, "2.0.0", "login", "h", "{}")->find("token"),
              std::string::npos);
}

// Each driver owns its store: what one captures, another never sees.
TEST_F(TokenCaptureTest, StoresAreIndependent) {
    // A second store starts at the placeholder whatever the fixture's store captured, and a
    // capture into one never shows in the other.
    TokenStore other;
    ASSERT_EQ(CaptureToken(tokens, R"({"token":"mine"})"), TokenCapture::Stored);
    EXPECT_EQ(other.Current(), kTokenPlaceholder);
    EXPECT_TRUE(BuildApiRequest(other, "2.0.0", "call/query", "h", "{}")
                    ->starts_with("POST /api/v2.0.0/call/query?token=100000001 HTTP/1.1\r\n"));
    ASSERT_EQ(CaptureToken(other, R"({"token":"theirs"})"), TokenCapture::Stored);
    EXPECT_EQ(tokens.Current(), "mine");
}

// The store itself takes at most 255 bytes and keeps what it held otherwise.
TEST_F(TokenCaptureTest, StoreRefusesMoreThan255Bytes) {
    // Replace takes at most 255 bytes; at 256 it returns false and leaves the earlier value as it
    // was.
    EXPECT_TRUE(tokens.Replace(std::string(255, 'a')));
    EXPECT_EQ(tokens.Current(), std::string(255, 'a'));
    EXPECT_FALSE(tokens.Replace(std::string(256, 'b')));
    EXPECT_EQ(tokens.Current(), std::string(255, 'a'));
}

TEST_F(TokenCaptureTest, ShortCaptureReplacesTheWholeLongerToken) {
    // The fixed steps copy 255 L's and drop two, leaving 253. The later one-byte capture must
    // replace the whole value, with no trailing bytes of the old one left.
    CaptureToken(tokens, "token\":\"" + std::string(255, 'L'));
    ASSERT_EQ(tokens.Current(), std::string(253, 'L'));
    CaptureToken(tokens, R"({"token":"s"})");
    EXPECT_EQ(tokens.Current(), "s");
}

}  // namespace
}  // namespace morvane
