/*
 * Tests CurlCommand, which turns a recorded exchange item into a curl command line, and
 * ShellQuote. Each check runs the command through sh with curl replaced by a function that prints
 * its arguments. The expected words are therefore exactly what a real shell would hand to curl. By
 * default the token query value and the JSON password are masked; passing true gives them in
 * clear.
 */
#include "core/curl_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"

namespace morvane {
namespace {

// A login POST with a token in the query and headers written without a space after the colon. The
// password holds an apostrophe so the quoting has something to handle.
ExchangeItem Login(bool https) {
    ExchangeItem item;
    item.host = "192.168.1.20";
    item.port = 8088;
    item.https = https;
    const std::string body = R"({"username":"api","password":"it's secret"})";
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
    // Each argument is printed between angle brackets on its own line, so empty words and embedded
    // spaces stay visible: curl 'a b' prints <a b>.
    const std::string script =
        "curl() { for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done; }\n" + command + "\n";
    test::TempDir dir;
    const std::string path = dir.File("cmd.sh");
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(script.data(), 1, script.size(), f);
    std::fclose(f);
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
    const std::string maskedBody = R"({"username":"api","password":"***"})";
    // With https the command limits TLS to 1.2 and keeps the port in the URL. Header spacing is
    // normalized to "Name: value", and Content-Length is recomputed for the masked body.
    EXPECT_EQ(masked,
              "<--http1.1>\n<--tlsv1.2>\n<--tls-max>\n<1.2>\n"
              "<https://192.168.1.20:8088/api/v2.0.0/call/dial?token=***&x=1>\n"
              "<-H>\n<Content-Type: application/json; charset=utf-8>\n"
              "<-H>\n<Host: 192.168.1.20>\n<-H>\n<Content-Length: " +
                  std::to_string(maskedBody.size()) + ">\n<--data-raw>\n<" + maskedBody + ">\n");

    const std::string clear = ShellWords(CurlCommand(Login(false), true));
    EXPECT_NE(clear.find("<http://192.168.1.20:8088/api/v2.0.0/call/dial?token=abc123&x=1>"),
              std::string::npos);
    EXPECT_NE(clear.find(R"(<{"username":"api","password":"it's secret"}>)"), std::string::npos);
    // Plain http gets no TLS version flags.
    EXPECT_EQ(clear.find("tlsv1.2"), std::string::npos);
}

TEST(CurlCommand, ShellQuoting) {
    // Texts a shell would split, expand or take as options. Each must come back as one unchanged
    // word, including the empty text.
    const char* const texts[] = {
        "", "a b", "it's", "'", "$HOME `x` $(y) \\ \"q\"", "line\nbreak", "@file", "-x"};
    for (const char* text : texts) {
        EXPECT_EQ(ShellWords("curl " + ShellQuote(text)), std::string("<") + text + ">\n") << text;
    }
}

TEST(CurlCommand, OtherMethodAndIpv6Host) {
    ExchangeItem item;
    // A GET is named with -X, and the IPv6 host is bracketed in the URL.
    item.host = "::1";
    item.port = 80;
    item.request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string words = ShellWords(CurlCommand(item));
    EXPECT_NE(words.find("<-X>\n<GET>\n<http://[::1]:80/x>"), std::string::npos) << words;
}

}  // namespace
}  // namespace morvane
