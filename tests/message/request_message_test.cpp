/*
 * Tests the request message that BuildApiRequest writes for the API: a POST line carrying the
 * version and request name, two fixed headers, Host, Content-Length, a blank line and the body as
 * given. Every name but login and token/refresh also gets the store's token as a ?token= query
 * parameter. Each table runs case by case under SCOPED_TRACE so a failing case names itself.
 * RequestLineFieldProblem and IsTokenlessRequest are checked next to the builder so that their
 * answers match what it builds or refuses. Refusals come back as an empty optional, with the
 * reason written to the error text when one is passed.
 */
#include "api/request_message.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

using namespace std::string_literals;

// Gives every test a fresh TokenStore, so token-form messages carry the placeholder 100000001
// unless a test captures a token first.
class RequestMessageTest : public ::testing::Test {
  protected:
    // Only TokenFormBoundCountsTheToken captures into it; every other test here sees the
    // placeholder.
    TokenStore tokens;
};

// Compares whole messages byte for byte, so any change in header spelling, spacing or line ends
// shows up here.
TEST_F(RequestMessageTest, ExactBytesOfBothForms) {
    struct Case {
        const char* what;
        std::string version, name, host, body;
        std::string expected;
    };
    // Covers both forms, the characters a URI path may hold, CR LF inside the body (counted and
    // kept, since only the request-line fields are checked), all-empty fields, and embedded zero
    // bytes, which end each field as they would end a C string.
    const Case cases[] = {
        {"login: no token", "2.0.0", "login", "192.168.5.150",
         R"({"username":"api","password":"change-me"})",
         "POST /api/v2.0.0/login HTTP/1.1\r\n"
         "Content-Type:application/json; charset=utf-8\r\n"
         "Host: 192.168.5.150\r\n"
         "Content-Length:41\r\n"
         "\r\n"
         R"({"username":"api","password":"change-me"})"},
        {"token/refresh: no token", "1.1.0", "token/refresh", "pbx.example.net",
         R"({"refresh_token":"r1"})",
         "POST /api/v1.1.0/token/refresh HTTP/1.1\r\n"
         "Content-Type:application/json; charset=utf-8\r\n"
         "Host: pbx.example.net\r\n"
         "Content-Length:22\r\n"
         "\r\n"
         R"({"refresh_token":"r1"})"},
        {"other names carry the placeholder", "2.0.0", "extension/list", "10.0.0.2", "{}",
         "POST /api/v2.0.0/extension/list?token=100000001 HTTP/1.1\r\n"
         "Content-Type:application/json; charset=utf-8\r\n"
         "Host: 10.0.0.2\r\n"
         "Content-Length:2\r\n"
         "\r\n"
         "{}"},
        {"path characters go in unchanged, body's line ends kept", "2.0-b_1~x",
         "a/b:c@d!$&'()*+,;=", "10.0.0.2:8088", "{\r\n\"x\": 1\r\n}\r\n",
         "POST /api/v2.0-b_1~x/a/b:c@d!$&'()*+,;=?token=100000001 HTTP/1.1\r\n"
         "Content-Type:application/json; charset=utf-8\r\n"
         "Host: 10.0.0.2:8088\r\n"
         "Content-Length:14\r\n"
         "\r\n"
         "{\r\n\"x\": 1\r\n}\r\n"},
        {"all fields empty, token-less form: 96 fixed bytes", "", "login", "", "",
         "POST /api/v/login HTTP/1.1\r\n"
         "Content-Type:application/json; charset=utf-8\r\n"
         "Host: \r\n"
         "Content-Length:0\r\n"
         "\r\n"},
        {"empty name takes the token form", "", "", "", "",
         "POST /api/v/?token=100000001 HTTP/1.1\r\n"
         "Content-Type:application/json; charset=utf-8\r\n"
         "Host: \r\n"
         "Content-Length:0\r\n"
         "\r\n"},
        {"a zero byte ends every field", "2.0.0\0x"s, "login\0/x"s, "h\0ost"s, "{}\0junk"s,
         "POST /api/v2.0.0/login HTTP/1.1\r\n"
         "Content-Type:application/json; charset=utf-8\r\n"
         "Host: h\r\n"
         "Content-Length:2\r\n"
         "\r\n"
         "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        // The error text is passed so that an unexpected refusal prints its reason in the
        // assertion below.
        const auto message = BuildApiRequest(tokens, c.version, c.name, c.host, c.body, &error);
        ASSERT_TRUE(message.has_value()) << error;
        EXPECT_EQ(*message, c.expected);
        // A successful build leaves the error text empty.
        EXPECT_TRUE(error.empty());
    }
    // The fixed text of the two forms: 96 and 103 bytes around the inserted fields.
    EXPECT_EQ(BuildApiRequest(tokens, "", "login", "", "")->size(), 96U + 5U + 1U);  // "login", "0"
    // Token form with name x: 103 fixed bytes (the 96 plus the 7 of ?token=), 1 for the name, 9
    // for the placeholder and 1 for the Content-Length digit 0, which makes 114. The line above
    // gives 96 + 5 + 1 = 102 for login.
    EXPECT_EQ(BuildApiRequest(tokens, "", "x", "", "")->size(),
              103U + 1U + 9U + 1U);  // "x", token, "0"
}

// The request name, the API version and the host each stay one field of the request
// line: what would end the field or start the query or fragment is refused, naming the
// field; any other byte outside a URI path's characters is percent-encoded.
TEST_F(RequestMessageTest, RequestLineFieldChecks) {
    // One refusal text per field; any expected text that does not start with POST is read as a
    // refusal.
    const std::string kName = "The request name cannot hold blanks, control characters, '?' or '#'.";
    const std::string kVersion = "The API version cannot hold blanks, control characters, '?' or '#'.";
    const std::string kHost =
        "The destination address cannot hold blanks, control characters, '?' or '#'.";
    struct Case {
        const char* what;
        std::string version, name, host;
        std::string expected;  // the request line and Host line, or the refusal
    } const cases[] = {
        // Refused.
        {"blank in the name", "2.0.0", "bad name", "h", kName},
        {"question mark in the name", "2.0.0", "call/query?id=1", "h", kName},
        {"number sign in the name", "2.0.0", "call#x", "h", kName},
        {"CR LF in the name", "2.0.0", "x HTTP/1.1\r\nX-Injected: 1\r\n", "h", kName},
        {"tab in the name", "2.0.0", "a\tb", "h", kName},
        {"escape byte in the name", "2.0.0", "a\x1b[2Jb", "h", kName},
        {"DEL in the name", "2.0.0", "ab\x7f", "h", kName},
        {"blank in the version", "2 .0", "login", "h", kVersion},
        {"question mark in the version", "2.0.0?x=1", "login", "h", kVersion},
        {"number sign in the version", "2.0#", "login", "h", kVersion},
        {"line feed in the version", "2.0\n", "login", "h", kVersion},
        {"blank in the host", "2.0.0", "login", "10.0.0.1 x", kHost},
        {"CR LF in the host", "2.0.0", "login", "h\r\nX-Injected: 1", kHost},
        {"question mark in the host", "2.0.0", "login", "h?x", kHost},
        {"number sign in the host", "2.0.0", "login", "h#x", kHost},
        {"the name is named first", "2 0", "a b", "h h", kName},
        {"then the version", "2 0", "ab", "h h", kVersion},
        // Encoded.
        {"Chinese name, slashes kept", "2.0.0", "\xE5\x88\x86\xE6\x9C\xBA/\xE6\x9F\xA5",
         "h",
         "POST /api/v2.0.0/%E5%88%86%E6%9C%BA/%E6%9F%A5?token=100000001 HTTP/1.1\r\n"
         "Content-Type:application/json; charset=utf-8\r\nHost: h\r\n"},
        {"percent sign of its own", "2.0.0", "a%20b", "h",
         "POST /api/v2.0.0/a%2520b?token=100000001 HTTP/1.1\r\n"
         "Content-Type:application/json; charset=utf-8\r\nHost: h\r\n"},
        {"quotes, brackets and braces", "2.0.0", "a\"<>[]{}|\\^`'b", "h",
         "POST /api/v2.0.0/a%22%3C%3E%5B%5D%7B%7D%7C%5C%5E%60'b?token=100000001 HTTP/1.1\r\n"
         "Content-Type:application/json; charset=utf-8\r\nHost: h\r\n"},
        {"bytes that are not UTF-8", "2.\xff", "ext\xfe", "h",
         "POST /api/v2.%FF/ext%FE?token=100000001 HTTP/1.1\r\n"
         "Content-Type:application/json; charset=utf-8\r\nHost: h\r\n"},
        {"token-less name stays token-less", "2.0.0", "login", "h",
         "POST /api/v2.0.0/login HTTP/1.1\r\n"
         "Content-Type:application/json; charset=utf-8\r\nHost: h\r\n"},
        {"host name not ASCII; IP literal brackets kept", "2", "login",
         "[::1]\xE6\x9C\xBA",
         "POST /api/v2/login HTTP/1.1\r\n"
         "Content-Type:application/json; charset=utf-8\r\nHost: [::1]%E6%9C%BA\r\n"},
        {"a zero byte ends a field before what follows is checked", "2\0 x"s, "login\0?x"s,
         "h\0 #"s,
         "POST /api/v2/login HTTP/1.1\r\n"
         "Content-Type:application/json; charset=utf-8\r\nHost: h\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const auto message = BuildApiRequest(tokens, c.version, c.name, c.host, "{}", &error);
        // rfind with position 0 works as a starts-with test, which separates the refusal texts
        // from the expected message prefixes.
        const bool refused = c.expected.rfind("POST ", 0) != 0;
        // The separate check has to agree with the builder: the same text when the builder
        // refuses, and no value when it accepts.
        EXPECT_EQ(RequestLineFieldProblem(c.version, c.name, c.host).value_or(""),
                  refused ? c.expected : "");
        // Cases with several bad fields show the order: the name is reported before the version,
        // and the version before the host.
        if (refused) {
            EXPECT_FALSE(message.has_value());
            EXPECT_EQ(error, c.expected);
        } else {
            ASSERT_TRUE(message.has_value()) << error;
            // Only the prefix through the Host line is compared; Content-Length and the body are
            // checked in other tests.
            EXPECT_EQ(message->substr(0, c.expected.size()), c.expected);
        }
    }
}

// The match is exact and case-sensitive on the whole name, but a zero byte ends the name first, so
// login\0x counts as login.
TEST_F(RequestMessageTest, OnlyTheTwoExactNamesGoWithoutToken) {
    struct Case {
        std::string name;
        bool tokenless;
    };
    const Case cases[] = {
        {"login", true},          {"token/refresh", true},
        {"Login", false},         {"LOGIN", false},
        {"login ", false},        {" login", false},
        {"token/Refresh", false}, {"token/refresh ", false},
        {"token", false},         {"token/refresh/x", false},
        {"logout", false},        {"", false},
        {"login\0x"s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("name '" + c.name + "'");
        EXPECT_EQ(IsTokenlessRequest(c.name), c.tokenless);
        const auto message = BuildApiRequest(tokens, "2.0.0", c.name, "h", "{}");
        // A name holding a blank is refused by the builder, so only IsTokenlessRequest is checked
        // for those names.
        if (c.name.find(' ') != std::string::npos) {
            EXPECT_FALSE(message.has_value());  // a blank never goes into the request line
            continue;
        }
        ASSERT_TRUE(message.has_value());
        // The request line shows the name only up to a zero byte; when there is none, find returns
        // npos and substr keeps the whole name.
        const std::string shownName = c.name.substr(0, c.name.find('\0'));
        const std::string requestLine = "POST /api/v2.0.0/" + shownName +
                                        (c.tokenless ? "" : "?token=100000001") + " HTTP/1.1\r\n";
        EXPECT_EQ(message->substr(0, requestLine.size()), requestLine);
    }
}

// Content-Length is the body's byte count, not its character count: the two Chinese characters in
// the name example take 6 of its 17 bytes, and é plus the emoji take 2 + 4 bytes.
TEST_F(RequestMessageTest, ContentLengthCountsUtf8Bytes) {
    struct Case {
        std::string body;
        std::size_t length;
    };
    const Case cases[] = {
        {"", 0},
        {"{}", 2},
        {"\xE4\xB8\xAD", 3},                              // 中
        {"{\"name\":\"\xE5\xBC\xA0\xE4\xB8\x89\"}", 17},  // {"name":"张三"}
        {"\xC3\xA9\xF0\x9F\x98\x80", 6},                  // é + 😀
        {std::string(900, 'x'), 900},
    };
    for (const auto& c : cases) {
        const auto message = BuildApiRequest(tokens, "2", "login", "h", c.body);
        ASSERT_TRUE(message.has_value());
        const std::string header = "Content-Length:" + std::to_string(c.length) + "\r\n\r\n";
        // The body's start must equal the end of the Content-Length header and the blank line, so
        // nothing can sit between them. For the empty body both sides equal the message size.
        EXPECT_EQ(message->size() - c.body.size(), message->find(header) + header.size());
        EXPECT_EQ(message->substr(message->size() - c.body.size()), c.body);
        EXPECT_NE(message->find(header), std::string::npos) << *message;
    }
}

TEST_F(RequestMessageTest, InputsBeyondTheirBoundsAreRefused) {
    // Token-less form with version "2", name "login" and host "h": 96 + 7 bytes plus the
    // digits of Content-Length (3 here) around the body.
    const std::size_t around = 96 + 7 + 3;
    struct Case {
        const char* what;
        std::string host;
        std::size_t bodyBytes;
        bool accepted;
        const char* errorStart;  // first words of the refusal
    };
    // Around is 106, so a 917-byte body makes a 1023-byte message and is accepted, while 918 bytes
    // make 1024 and are refused as too long. From 1022 body bytes the body refusal comes instead,
    // so that check runs before the length check. A 1021-byte body passes the body check, but with
    // four length digits the message would be 107 + 1021 = 1128 bytes.
    const Case cases[] = {
        {"host of 63 bytes", std::string(63, 'h'), 2, true, ""},
        {"host of 64 bytes", std::string(64, 'h'), 2, false, "The destination address"},
        {"message of 1023 bytes", "h", 1023 - around, true, ""},
        {"message of 1024 bytes", "h", 1024 - around, false, "The request is too long"},
        {"body of 1021 bytes (the message is then too long)", "h", 1021, false,
         "The request is too long"},
        {"body of 1022 bytes", "h", 1022, false, "The request body"},
        {"body of 5000 bytes", "h", 5000, false, "The request body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string body(c.bodyBytes, 'b');
        std::string error;
        const auto message = BuildApiRequest(tokens, "2", "login", c.host, body, &error);
        EXPECT_EQ(message.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(error.empty());
            // Every accepted message stays within kMaxMessageBytes.
            EXPECT_LE(message->size(), kMaxMessageBytes);
        } else {
            // Only the first words of the refusal are matched, using rfind at position 0.
            EXPECT_EQ(error.rfind(c.errorStart, 0), 0U) << error;
            // Refusal needs no error text to be asked for.
            EXPECT_FALSE(BuildApiRequest(tokens, "2", "login", c.host, body).has_value());
        }
    }
    // The 917-byte body gives exactly 1023 bytes, which confirms the arithmetic behind around.
    EXPECT_EQ(BuildApiRequest(tokens, "2", "login", "h", std::string(1023 - around, 'b'))->size(),
              1023U);
}

TEST_F(RequestMessageTest, TokenFormBoundCountsTheToken) {
    // A long token takes room in the request line: the same body that fits the token-less
    // form is refused in the token form once the token is long enough.
    CaptureToken(tokens, "\"token\":\"" + std::string(200, 't') + "\",");
    // The reply is not valid JSON, so the fixed steps run: they copy the 200 t's together with the
    // closing quote and comma, then drop those last two, leaving 200 bytes.
    ASSERT_EQ(tokens.Current().size(), 200U);
    // This adds up to 309 bytes around the body: 103 fixed, one each for version, name and host,
    // 200 for the token and 3 Content-Length digits. The fitting body is then 714 bytes and the
    // message 1023.
    const std::size_t around = 103 + 1 + 1 + 1 + 200 + 3;  // "2", "x", "h", token, digits
    const std::string fits(1023 - around, 'b');
    const auto message = BuildApiRequest(tokens, "2", "x", "h", fits);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->size(), 1023U);
    // "POST /api/v2/x" is 14 bytes, so the query starts at offset 14.
    EXPECT_EQ(message->find("?token=" + std::string(200, 't') + " HTTP/1.1"), 14U);
    // One more body byte makes 1024 bytes and is refused. The same 715-byte body would still fit
    // the token-less login form at 821 bytes.
    EXPECT_FALSE(BuildApiRequest(tokens, "2", "x", "h", fits + "b").has_value());
}

}  // namespace
}  // namespace morvane
