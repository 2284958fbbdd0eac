/*
 * Tests CurlCommand and ShellQuote by running each generated command through a real sh in which
 * curl is a shell function that prints every argument as <arg> on its own line, so the expected
 * text checks each word after the shell's quoting. Login builds one HTTPS or HTTP exchange
 * carrying a token and a password. The tests check that secrets are masked by default and kept
 * when clear is asked for, that TLS flags appear only for HTTPS, that GET gets an explicit -X and
 * an IPv6 host gets brackets, and that a Redaction also masks secret-named headers, JSON members
 * and listed values.
 */
#include "formats/curl_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"

namespace morvane {
namespace {

ExchangeItem Login(bool https) {
    ExchangeItem item;
    item.host = "192.168.1.20";
    item.port = 8088;
    item.https = https;
    const std::string body = R"({"username":"api","password":"it's secret"})";
    // Content-Length is taken from the body, so the masked checks below recompute it from the
    // masked body instead of hard-coding a number.
    item.request =
        "POST /api/v2.0.0/call/dial?token=abc123&x=1 HTTP/1.1\r\n"
        "Content-Type:application/json; charset=utf-8\r\nHost: 192.168.1.20\r\n"
        "Content-Length:" +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    return item;
}

// Runs the command's words through sh with curl replaced by a function that prints each
// argument on its own line, so the quoting is checked by a real shell.
std::string ShellWords(const std::string& command) {
    // The angle brackets make an empty argument and an embedded newline visible in the output.
    const std::string script =
        "curl() { for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done; }\n" + command + "\n";
    test::TempDir dir;
    const std::string path = dir.File("cmd.sh");
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(script.data(), 1, script.size(), f);
    std::fclose(f);
    // The script goes through a file, so the command under test is quoted only by the shell, with
    // no extra layer of quoting around it.
    std::FILE* p = popen(("sh " + path).c_str(), "r");
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

TEST(CurlCommand, MaskedByDefaultAndExactInClear) {
    const std::string masked = ShellWords(CurlCommand(Login(true)));
    const std::string maskedBody = R"({"username":"api","password":"******"})";
    // Header lines are written with a space after the colon even where the request had none, and
    // Content-Length matches the length of the masked body.
    EXPECT_EQ(masked,
              "<--http1.1>\n<--tlsv1.2>\n<--tls-max>\n<1.2>\n"
              "<https://192.168.1.20:8088/api/v2.0.0/call/dial?token=******&x=1>\n"
              "<-H>\n<Content-Type: application/json; charset=utf-8>\n"
              "<-H>\n<Host: 192.168.1.20>\n<-H>\n<Content-Length: " +
                  std::to_string(maskedBody.size()) + ">\n<--data-raw>\n<" + maskedBody + ">\n");

    const std::string clear = ShellWords(CurlCommand(Login(false), true));
    EXPECT_NE(clear.find("<http://192.168.1.20:8088/api/v2.0.0/call/dial?token=abc123&x=1>"),
              std::string::npos);
    EXPECT_NE(clear.find(R"(<{"username":"api","password":"it's secret"}>)"), std::string::npos);
    // A plain http exchange gets no TLS options.
    EXPECT_EQ(clear.find("tlsv1.2"), std::string::npos);
}

TEST(CurlCommand, ShellQuoting) {
    const char* const texts[] = {
        "", "a b", "it's", "'", "$HOME `x` $(y) \\ \"q\"", "line\nbreak", "@file", "-x"};
    for (const char* text : texts) {
        EXPECT_EQ(ShellWords("curl " + ShellQuote(text)), std::string("<") + text + ">\n") << text;
    }
}

TEST(CurlCommand, OtherMethodAndIpv6Host) {
    ExchangeItem item;
    item.host = "::1";
    item.port = 80;
    item.request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string words = ShellWords(CurlCommand(item));
    // The host ::1 is bracketed in the URL.
    EXPECT_NE(words.find("<-X>\n<GET>\n<http://[::1]:80/x>"), std::string::npos) << words;
}

// Copy as curl masks what a HAR file masks: header fields and JSON members named like a
// secret as well as the token and the password.
TEST(CurlCommand, SameRuleAsTheHarFile) {
    ExchangeItem item;
    item.host = "pbx";
    item.port = 8088;
    const std::string body = R"({"user":"u","secret":{"pin":1234},"note":"echo v4r-s3cret"})";
    item.request = "POST /api/v2.0.0/x?token=tk-9 HTTP/1.1\r\nAuthorization: Bearer bearer-9\r\n"
                   "Cookie: sid=cookie-9\r\nContent-Length:" +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
    Redaction redaction;
    redaction.secretValues = {"v4r-s3cret"};
    const std::string masked = ShellWords(CurlCommand(item, redaction));
    for (const char* secret : {"tk-9", "bearer-9", "cookie-9", "1234", "v4r-s3cret"})
        EXPECT_EQ(masked.find(secret), std::string::npos) << secret << "\n" << masked;
    // The number 1234 becomes the string "******", so the body and its Content-Length change.
    const std::string maskedBody = R"({"user":"u","secret":{"pin":"******"},"note":"echo ******"})";
    EXPECT_NE(masked.find("<Authorization: ******>\n<-H>\n<Cookie: ******>\n<-H>\n"
                          "<Content-Length: " +
                          std::to_string(maskedBody.size()) + ">\n<--data-raw>\n<" + maskedBody +
                          ">\n"),
              std::string::npos)
        << masked;
    // The bool form masks the same way, except the values it is not told of.
    EXPECT_EQ(ShellWords(CurlCommand(item)).find("bearer-9"), std::string::npos);
    // The true form keeps every secret, including the value that only the Redaction named.
    const std::string clear = ShellWords(CurlCommand(item, true));
    for (const char* secret : {"tk-9", "bearer-9", "cookie-9", "1234", "v4r-s3cret"})
        EXPECT_NE(clear.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace morvane
