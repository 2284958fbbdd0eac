#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/request_message.h"

namespace morvane {
namespace {

using namespace std::string_literals;

// The store keeps what it held.
const std::optional<std::string> kKeep;

struct CaptureCase {
    const char* what;
    std::string reply;
    std::optional<std::string> expected;  // kKeep: unchanged
};

class TokenCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetTokenStore(); }
    void TearDown() override { ResetTokenStore(); }
};

TEST_F(TokenCaptureTest, StoreStartsWithTheNineDigitPlaceholder) {
    const std::string token = CurrentToken();
    ASSERT_EQ(token.size(), 9U);
    EXPECT_EQ(token.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(token, kTokenPlaceholder);
}

TEST_F(TokenCaptureTest, CapturesByTheFixedSteps) {
    const std::string longValue(300, 'v');
    const CaptureCase cases[] = {
        // Well-formed replies.
        {"member followed by another", R"({"token":"abc123","expires":3600})", "abc123"},
        {"member last, reply ends with the brace", R"({"errcode":0,"token":"abc123"})", "abc123"},
        {"whole reply with status line and headers",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length:56\r\n\r\n"
         R"({"status":"Success","token":"T0k3n","refresh_token":"R"})",
         "T0k3n"},
        // Documented quirks.
        {"blank before the value's quote stays in front", R"({"token": "abc","x":1})", "\"abc"},
        {"line end after the closing brace", "{\"token\":\"abc\"}\r\n", "abc\"}"},
        {"letters first inside a longer name (value of that member)",
         R"({"refresh_token":"R9","token":"T1"})", "R9"},
        {"letters first at the start of a longer name", R"({"tokenExpire":7200,"token":"T1"})",
         "ire\":720"},
        {"letters in a header line come first",
         "HTTP/1.1 200 OK\r\nX-tokens: 12345, 6\r\n\r\n{\"token\":\"T1\",\"x\":1}", "1234"},
        {"unquoted value loses its first and last characters", R"({"token":123456})", "2345"},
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
        ResetTokenStore();
        CaptureToken(c.reply);
        EXPECT_EQ(CurrentToken(), c.expected.value_or(std::string(kTokenPlaceholder)));
    }
}

TEST_F(TokenCaptureTest, LatestReplyWinsAndRequestsCarryIt) {
    CaptureToken(R"({"token":"first","x":1})");
    CaptureToken(R"({"errcode":10001})");  // an error reply keeps the token
    EXPECT_EQ(CurrentToken(), "first");
    EXPECT_NE(BuildApiRequest("2.0.0", "logout", "h", "{}")->find("/logout?token=first HTTP"),
              std::string::npos);
    CaptureToken(R"({"token":"second"})");
    EXPECT_EQ(CurrentToken(), "second");
    const auto message = BuildApiRequest("2.0.0", "call/query", "h", "{}");
    EXPECT_EQ(message->substr(0, 46), "POST /api/v2.0.0/call/query?token=second HTTP/");
    // The token-less requests never carry it.
    EXPECT_EQ(BuildApiRequest("2.0.0", "login", "h", "{}")->find("token"), std::string::npos);
}

TEST_F(TokenCaptureTest, ShortCaptureReplacesTheWholeLongerToken) {
    CaptureToken("token\":\"" + std::string(255, 'L'));
    ASSERT_EQ(CurrentToken(), std::string(253, 'L'));
    CaptureToken(R"({"token":"s"})");
    EXPECT_EQ(CurrentToken(), "s");
}

}  // namespace
}  // namespace morvane
