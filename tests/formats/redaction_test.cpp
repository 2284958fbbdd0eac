#include "formats/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane {
namespace {

TEST(Redaction, SecretNames) {
    for (const char* name : {"password", "Password", "new_password", "TOKEN", "access_token",
                             "tokenId", "secret", "clientSecret", "x-auth-token"})
        EXPECT_TRUE(NamedLikeSecret(name)) << name;
    for (const char* name : {"", "pass", "pwd", "username", "tok", "errmsg", "status"})
        EXPECT_FALSE(NamedLikeSecret(name)) << name;
    for (const char* name : {"Authorization", "authorization", "Proxy-Authorization", "Cookie",
                             "set-cookie", "X-Auth-Token", "X-Secret"})
        EXPECT_TRUE(IsSecretHeader(name)) << name;
    for (const char* name : {"Host", "Content-Type", "Content-Length", "Cookies-Allowed"})
        EXPECT_FALSE(IsSecretHeader(name)) << name;
}

TEST(Redaction, Targets) {
    struct Case {
        const char* target;
        const char* redacted;
    };
    const std::vector<Case> cases = {
        {"/api/v2.0.0/x", "/api/v2.0.0/x"},
        {"/api/v2.0.0/x?token=abc", "/api/v2.0.0/x?token=******"},
        {"/x?a=1&token=abc&b=2", "/x?a=1&token=******&b=2"},
        {"/x?TOKEN=abc", "/x?TOKEN=******"},
        {"/x?%74oken=abc", "/x?%74oken=******"},  // the name read percent-decoded
        {"/x?a=1;access_token=abc", "/x?a=1;access_token=******"},
        {"/x?password=p&user=u", "/x?password=******&user=u"},
        {"/x?token=", "/x?token="},          // nothing to hide
        {"/x?token", "/x?token"},            // no value at all
        {"/x?tokens_left=3", "/x?tokens_left=******"},
        {"/x?a=token&b=abc", "/x?a=token&b=abc"},  // a value that reads "token" is no name
        {"/x?", "/x?"},
        {"/x?&&token=abc&", "/x?&&token=******&"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RedactTarget(c.target), c.redacted) << c.target;
}

// Members named like a secret, at any depth, in whole JSON and in text that only holds
// JSON (cut, framed, followed by junk); the rest stays byte for byte.
TEST(Redaction, JsonMembers) {
    struct Case {
        const char* text;
        const char* redacted;
    };
    const std::vector<Case> cases = {
        {R"({"username":"u","password":"p\"w"})", R"({"username":"u","password":"******"})"},
        {R"({"x":{"Token" : 123,"y":[1,2]}})", R"({"x":{"Token" : "******","y":[1,2]}})"},
        {R"({"pin_secret":-1.5e3})", R"({"pin_secret":"******"})"},
        // An object or an array under a secret name: everything in it goes.
        {R"({"secret":{"a":"b","n":[1,"c"]},"k":"v"})",
         R"({"secret":{"a":"******","n":["******","******"]},"k":"v"})"},
        {R"({"tokens":["t1","t2"],"after":"kept"})",
         R"({"tokens":["******","******"],"after":"kept"})"},
        // Literals and the empty string say nothing.
        {R"({"token":null,"password":"","secret":true})",
         R"({"token":null,"password":"","secret":true})"},
        // A value that reads like a secret's name is no name.
        {R"({"errmsg":"token expired","a":["password"]})",
         R"({"errmsg":"token expired","a":["password"]})"},
        // The name's escapes are read.
        {R"({"\u0074oken":"t"})", R"({"\u0074oken":"******"})"},
        {R"({"to\"ken":"t"})", R"({"to\"ken":"t"})"},
        // Cut short, inside the value or after the colon.
        {R"({"a":1,"token":"abc12)", R"({"a":1,"token":"******)"},
        {R"({"token":)", R"({"token":)"},
        // Framing and junk around it.
        {"1f\r\n{\"token\":\"abc\",\"n\":1}\r\n0\r\n\r\n",
         "1f\r\n{\"token\":\"******\",\"n\":1}\r\n0\r\n\r\n"},
        {R"({"token":"a"} junk {"password":"b"})", R"({"token":"******"} junk {"password":"******"})"},
        {"not json at all", "not json at all"},
        {"", ""},
        // Several objects, one per line.
        {"{\"token\":\"a\"}\n{\"token\":\"b\"}\n", "{\"token\":\"******\"}\n{\"token\":\"******\"}\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RedactJsonMembers(c.text), c.redacted) << c.text;
}

TEST(Redaction, Values) {
    // Longer values first, so one inside another is not left half shown; empty ones are
    // ignored.
    EXPECT_EQ(RedactValues("abc abcdef xabcx", {"abc", "abcdef", ""}), "****** ****** x******x");
    EXPECT_EQ(RedactValues("nothing", {}), "nothing");
    // A value that holds the mask itself does not loop.
    EXPECT_EQ(RedactValues("a*b", {"*"}), "a******b");
}

TEST(Redaction, HttpMessages) {
    const std::string request =
        "POST /api/v2.0.0/login?token=abc HTTP/1.1\r\nHost: pbx\r\nAuthorization: Bearer xyz\r\n"
        "Cookie: a=b\r\nContent-Length: 42\r\n\r\n{\"username\":\"api\",\"password\":\"s3cret-v\"}";
    EXPECT_EQ(RedactHttpMessage(request, {}),
              "POST /api/v2.0.0/login?token=****** HTTP/1.1\r\nHost: pbx\r\nAuthorization: "
              "******\r\nCookie: ******\r\nContent-Length: 42\r\n\r\n{\"username\":\"api\","
              "\"password\":\"******\"}");
    EXPECT_EQ(RedactHttpMessage(request, Redaction::KeepAll()), request);

    // A reply: its status line is no request target; the secret variable's value goes
    // wherever it is.
    Redaction withValue;
    withValue.secretValues = {"s3cret-v"};
    EXPECT_EQ(RedactHttpMessage("HTTP/1.1 200 OK\r\nSet-Cookie: sid=1\r\nX-Echo: s3cret-v\r\n\r\n"
                                "{\"msg\":\"got s3cret-v\"}",
                                withValue),
              "HTTP/1.1 200 OK\r\nSet-Cookie: ******\r\nX-Echo: ******\r\n\r\n"
              "{\"msg\":\"got ******\"}");
    // No HTTP message: the whole text is a body.
    EXPECT_EQ(RedactHttpMessage("{\"token\":\"t\"}", {}), "{\"token\":\"******\"}");
    EXPECT_EQ(RedactHttpMessage("", {}), "");
}

TEST(Redaction, Items) {
    ExchangeItem exchange;
    exchange.request = "POST /x?token=t1 HTTP/1.1\r\n\r\n{\"pin\":\"v-1\"}";
    exchange.reply = "HTTP/1.1 200 v-1\r\n\r\n{\"token\":\"t2\"}";
    exchange.statusText = "v-1";
    exchange.outcome = "answered v-1";
    exchange.bytesSent = 99;
    Redaction redaction;
    redaction.secretValues = {"v-1"};
    const ExchangeItem e = Redacted(exchange, redaction);
    EXPECT_EQ(e.request, "POST /x?token=****** HTTP/1.1\r\n\r\n{\"pin\":\"******\"}");
    EXPECT_EQ(e.reply, "HTTP/1.1 200 ******\r\n\r\n{\"token\":\"******\"}");
    EXPECT_EQ(e.statusText, "******");
    EXPECT_EQ(e.outcome, "answered ******");
    EXPECT_EQ(e.bytesSent, 99u);  // what went over the wire is still counted as it was

    ReportItem report;
    report.http = false;
    report.raw = "{\"password\":\"p\"}";
    report.json = "{\"password\":\"p\"}";
    report.target = "/?secret=s";
    const ReportItem r = Redacted(report, {});
    EXPECT_EQ(r.raw, "{\"password\":\"******\"}");
    EXPECT_EQ(r.json, "{\"password\":\"******\"}");
    EXPECT_EQ(r.target, "/?secret=******");
    const ReportItem kept = Redacted(report, Redaction::KeepAll());
    EXPECT_EQ(kept.raw, report.raw);
    EXPECT_EQ(kept.target, report.target);
}

}  // namespace
}  // namespace morvane
