// What `send` and `listen` print never drives the terminal it reaches: control bytes in a
// reply or a report are shown as \xNN, whatever the output is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/console.h"
#include "app/output_queue.h"
#include "core/unique_fd.h"
#include "tests/support/exchange_input.h"
#include "tests/support/send_run.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

using namespace std::string_literals;
using namespace test;

struct EscapeCase {
    const char* what;
    std::string text;
    std::string shown;
};

// Every case with a control byte in it; shared by the tests of both commands.
const std::vector<EscapeCase>& PrintingCases() {
    static const std::vector<EscapeCase> cases = {
        {"OSC retitle, BEL, CSI clear screen", "{\"event\":\"x\x1b]0;PWNED\a\x1b[2J\"}",
         "{\"event\":\"x\\x1b]0;PWNED\\x07\\x1b[2J\"}"},
        {"C1 CSI in UTF-8", "a\xC2\x9B" "2Jb", "a\\xc2\\x9b2Jb"},
        {"C1 OSC and NEL in UTF-8", "\xC2\x9D" "0;t\xC2\x85", "\\xc2\\x9d0;t\\xc2\\x85"},
        {"DEL", "ab\x7f" "c", "ab\\x7fc"},
        {"backspace and a lone carriage return hide text", "secret\b\b\rok",
         "secret\\x08\\x08\\x0dok"},
        {"zero byte, form feed, vertical tab", "a\0b\fc\vd"s, "a\\x00b\\x0cc\\x0bd"},
        {"single byte C1 that is no UTF-8", "a\x9b" "2J\x80z", "a\\x9b2J\\x80z"},
        {"overlong ESC: its lead passes, the stray byte is escaped", "\xC0\x9B", "\xC0\\x9b"},
    };
    return cases;
}

TEST(EscapeControls, ControlBytesAreShownAsHex) {
    for (const auto& c : PrintingCases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EscapeControls(c.text), c.shown);
    }
}

TEST(EscapeControls, EverythingElsePassesAsItIs) {
    const EscapeCase cases[] = {
        {"line feed, tab, CR LF line ends", "a\n\tb\r\nc\r\n", "a\n\tb\r\nc\r\n"},
        {"printable ASCII", " !~{}\\x1b", " !~{}\\x1b"},
        {"Chinese, accents, emoji", "\xE5\x88\x86\xE6\x9C\xBA \xC3\xA9 \xF0\x9F\x98\x80",
         "\xE5\x88\x86\xE6\x9C\xBA \xC3\xA9 \xF0\x9F\x98\x80"},
        {"U+00A0 and U+00FF (C2 A0, C3 BF) are no controls", "\xC2\xA0\xC3\xBF",
         "\xC2\xA0\xC3\xBF"},
        {"U+0085 written in three bytes is not UTF-8: only the C1-range bytes escaped",
         "\xE0\x82\x85", "\xE0\\x82\\x85"},
        {"bytes that are not UTF-8 and not controls", "\xFF\xFE\xC3(\xA0\xBF",
         "\xFF\xFE\xC3(\xA0\xBF"},
        {"a lead byte cut at the end", "ok\xC2", "ok\xC2"},
        {"a lead byte before a control", "\xE2\x1b", "\xE2\\x1b"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(EscapeControls(c.text), c.shown);
    }
    // Every byte value alone: only the controls change.
    for (int byte = 0; byte < 256; ++byte) {
        const std::string one(1, static_cast<char>(byte));
        const bool control = (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f ||
                             (byte >= 0x80 && byte <= 0x9f);
        EXPECT_EQ(EscapeControls(one) != one, control) << byte;
    }
}

// No byte that is a control survives, whatever the input.
bool HasRawControl(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b || c == 0x07 || c == 0x7f || c == 0x08 || c == 0x00 || c == 0x9b ||
            c == 0x9d || c == 0x85 || c == 0x80) {
            return true;
        }
        if (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))
            return true;
    }
    return false;
}

// `send` prints each reply entry escaped, on a terminal or not.
TEST(TerminalOutput, SendPrintsRepliesEscaped) {
    for (const auto& c : PrintingCases()) {
        SCOPED_TRACE(c.what);
        const std::string reply = HttpReply(c.text);
        LoopbackServer server({Answer({reply})});
        const CommandRun run =
            RunSend({"--http", "--host", "127.0.0.1", "--port", std::to_string(server.Port()),
                     "--body", "{}", "extension/query"});
        // A reply up to a zero byte is all that is shown.
        const std::string shown = EscapeControls(reply.substr(0, reply.find('\0')));
        EXPECT_NE(run.out.find("\n" + shown + "\n\n"), std::string::npos) << run.out;
        EXPECT_FALSE(HasRawControl(run.out)) << run.out;
        EXPECT_FALSE(HasRawControl(run.err)) << run.err;
    }
    // The escaped forms themselves, as the table has them.
    LoopbackServer server({Answer({HttpReply(PrintingCases()[0].text)})});
    const CommandRun run =
        RunSend({"--http", "--host", "127.0.0.1", "--port", std::to_string(server.Port()),
                 "--body", "{}", "extension/query"});
    EXPECT_NE(run.out.find("\r\n\r\n" + PrintingCases()[0].shown + "\n\n"), std::string::npos)
        << run.out;
}

// What `listen` prints goes through the output queue: entries are escaped, JSON lines
// (already escaped as JSON) go as they are.
TEST(TerminalOutput, OutputQueuePrintsEntriesEscaped) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const UniqueFd readEnd(ends[0]);
    const UniqueFd writeEnd(ends[1]);
    std::string expected;
    {
        OutputQueue queue(writeEnd.Get());
        for (const auto& c : PrintingCases()) {
            queue.Print("2026/01/01 00:00:00\n  " + c.text + "\n\n");
            expected += "2026/01/01 00:00:00\n  " + c.shown + "\n\n";
        }
        const std::string jsonLine = "{\"report\":{\"event\":\"a\x7f\xC2\x9B\"}}\n";
        queue.PrintVerbatim(jsonLine);
        expected += jsonLine;
        queue.Close(std::chrono::seconds(10));
    }
    ASSERT_LT(expected.size(), 4096U);  // fits the pipe: the queue never waits for a reader
    std::string got(expected.size() + 1, '\0');
    const ssize_t n = ::read(readEnd.Get(), got.data(), got.size());
    ASSERT_GE(n, 0);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, expected);
}

// Lines queued faster than they are written go out together, in chunks: every byte once, in
// order, across the chunks' edges (a line longer than a chunk included).
TEST(TerminalOutput, OutputQueueWritesQueuedLinesInOrder) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const UniqueFd readEnd(ends[0]);
    std::string expected;
    std::string got;
    std::thread reader([&] {
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
            if (n <= 0)
                return;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    });
    {
        const UniqueFd writeEnd(ends[1]);
        OutputQueue queue(writeEnd.Get());
        for (int i = 0; i < 3000; ++i) {
            std::string line = "line " + std::to_string(i) + ' ' +
                               std::string(static_cast<std::size_t>(i % 97), 'x') + '\n';
            if (i == 1500)
                line = std::string(100 * 1024, 'y') + '\n';
            expected += line;
            queue.PrintVerbatim(std::move(line));
        }
        queue.Close(std::chrono::seconds(30));
    }
    reader.join();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

}  // namespace
}  // namespace morvane
