/*
 * Checks how RequestTemplates reads a template file, how single lines are split and cut to their
 * byte limits, how cut lines are described, and how the `send` command uses request.txt. Each case
 * writes bytes into a fixture directory, loads them into a fresh list and compares the (name,
 * body) pairs it produced, in order. Loads whose file kind could block run on a separate thread
 * with a deadline. Tests that run `send` switch into the fixture directory, because it reads
 * request.txt from there, and switch back afterwards.
 */
#include "templates/request_templates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "tests/support/temp_dir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reduces templates to (name, body) pairs in list order so that whole lists compare with one
// EXPECT_EQ.
Pairs AsPairs(const std::vector<RequestTemplate>& templates) {
    Pairs out;
    for (const auto& t : templates)
        out.emplace_back(t.name, t.body);
    return out;
}

// Each test gets its own directory for fixture files and a template list of its own.
class TemplateFileTest : public ::testing::Test {
  protected:
    // Binary mode writes CR, zero bytes and byte-order marks exactly as given; an existing file of
    // the same name is replaced.
    std::string Write(const std::string& bytes, const std::string& fileName = "request.txt") {
        const fs::path path = m_dir / fileName;
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // Writes `bytes` as a fixture file and loads it into a new list, m_templates.
    Pairs Load(const std::string& bytes, std::vector<CutLine>* cutLines = nullptr) {
        // A new list for each call, since Load appends and would otherwise add this case's records
        // after the last case's.
        m_templates = RequestTemplates();
        TemplateLoad load = m_templates.Load(Write(bytes));
        // EXPECT rather than ASSERT because this helper returns a value; a failed load still
        // returns whatever the list holds.
        EXPECT_EQ(load.result, LoadResult::Loaded);
        if (cutLines)
            *cutLines = std::move(load.cutLines);
        return AsPairs(m_templates.List());
    }

    test::TempDir m_temp;
    // Members are initialized in declaration order, so m_temp has made the directory before its
    // path is copied here.
    const fs::path m_dir = m_temp.Path();
    RequestTemplates m_templates;
};

struct FileCase {
    const char* what;
    std::string file;
    Pairs expected;
};

// A line is a template when a '#' comes later followed by a ','. The name is everything before the
// first '#', the body is everything after the first ',' that follows it, and a line starting with
// '#' is a comment. For example, "a,b#x,y" gives name "a,b" and body "y", and "b\0#,3" is dropped
// because the zero byte ends its text at "b", which has no '#'.
TEST_F(TemplateFileTest, LineShapes) {
    using namespace std::string_literals;
    const FileCase cases[] = {
        {"empty file", "", {}},
        {"only line ends", "\n\r\n\n", {}},
        {"only comments", "# header\n#login#,{}\n#token/refresh,{}\n", {}},
        {"empty free text", "login#,{}\n", {{"login", "{}"}}},
        {"free text is skipped", "token/refresh#any text,{}\n", {{"token/refresh", "{}"}}},
        {"'#' later in a line is no comment", "a#b#c,d\n", {{"a", "d"}}},
        {"blank before '#' is the name", " #x,y\n", {{" ", "y"}}},
        {"blanks around a name are kept", " login #,{}\n", {{" login ", "{}"}}},
        {"',' before the '#' belongs to the name", "a,b#x,y\n", {{"a,b", "y"}}},
        {"body keeps later ',' and '#'",
         "extension/query#q,{\"a\":\"#1\",\"b\":[1,2]}\n",
         {{"extension/query", "{\"a\":\"#1\",\"b\":[1,2]}"}}},
        {"empty body", "logout#x,\n", {{"logout", ""}}},
        {"lines that are not templates add nothing and keep the order",
         "a#,1\n\nno hash at all\nb#no comma\nc,d#no comma either\n#c#,3\ne#,5\n",
         {{"a", "1"}, {"e", "5"}}},
        {"CR LF line ends", "a#,1\r\nb#,2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"CR CR LF keeps one CR", "a#,1\r\r\nb#,2\r\r\n", {{"a", "1\r"}, {"b", "2\r"}}},
        {"a CR inside a line is text", "a#,1\r2\n", {{"a", "1\r2"}}},
        {"last line without LF", "a#,1\nb#,2", {{"a", "1"}, {"b", "2"}}},
        {"last line without LF keeps its CR", "a#,1\r", {{"a", "1\r"}}},
        {"Ctrl-Z ends the file",
         "a#,1\n\x1A"
         "b#,2\n",
         {{"a", "1"}}},
        {"Ctrl-Z inside a line ends it and the file",
         "a#,1\x1A"
         "2\nb#,3\n",
         {{"a", "1"}}},
        {"Ctrl-Z after CR", "a#,1\r\x1A\n", {{"a", "1\r"}}},
        {"byte-order mark at the start is skipped",
         "\xEF\xBB\xBFlogin#,{}\nlogout#,{}\n",
         {{"login", "{}"}, {"logout", "{}"}}},
        {"BOM before a comment: the comment stays one", "\xEF\xBB\xBF# note,x\nb#,2\n",
         {{"b", "2"}}},
        {"BOM then CR LF lines", "\xEF\xBB\xBF" "a#,1\r\nb#,2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"only the first BOM is skipped", "\xEF\xBB\xBF\xEF\xBB\xBFx#,1\n",
         {{"\xEF\xBB\xBFx", "1"}}},
        {"a BOM on a later line is text", "a#,1\n\xEF\xBB\xBF" "b#,2\n",
         {{"a", "1"}, {"\xEF\xBB\xBF" "b", "2"}}},
        {"a BOM alone", "\xEF\xBB\xBF", {}},
        {"part of a BOM is text", "\xEF\xBBx#,1\n", {{"\xEF\xBBx", "1"}}},
        {"equal names each give a record", "a#,1\na#,2\n", {{"a", "1"}, {"a", "2"}}},
        {"a zero byte ends the line's text",
         "a#,1\0"
         "2\nb\0#,3\nc#,4\n"s,
         {{"a", "1"}, {"c", "4"}}},
        {"UTF-8 text passes unchanged",
         "分机/查询#说明,{\"名字\":\"张三\"}\n",
         {{"分机/查询", "{\"名字\":\"张三\"}"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SCOPED_TRACE tags any failure with the case's description.
        EXPECT_EQ(Load(c.file), c.expected);
    }
}

struct CutCase {
    const char* what;
    std::string name;  // name part before '#'
    std::string body;  // body part after ','
    std::string expectedName;
    std::string expectedBody;
};

// Names keep at most 31 bytes and bodies 511, cut only between UTF-8 characters. For example, 30
// 'n' followed by the 2-byte é is 32 bytes; a cut at 31 would split é, so only the 30 'n' remain.
// A stray continuation byte or 0xFF counts as a single byte.
TEST(TemplateLine, NameAndBodyLimits) {
    const std::string n31(31, 'n'), b511(511, 'b');
    const std::string e = "\xC3\xA9";              // é, 2 bytes
    const std::string cjk = "\xE4\xB8\xAD";        // 中, 3 bytes
    const std::string emoji = "\xF0\x9F\x98\x80";  // 😀, 4 bytes
    const CutCase cases[] = {
        {"31-byte name whole", n31, "{}", n31, "{}"},
        {"32-byte name loses its last byte", n31 + "X", "{}", n31, "{}"},
        {"511-byte body whole", "a", b511, "a", b511},
        {"512-byte body loses its last byte", "a", b511 + "X", "a", b511},
        {"2-byte char ending at 31 kept", std::string(29, 'n') + e, "", std::string(29, 'n') + e,
         ""},
        {"2-byte char across 31 dropped", std::string(30, 'n') + e, "", std::string(30, 'n'), ""},
        {"3-byte char ending at 31 kept", std::string(28, 'n') + cjk, "",
         std::string(28, 'n') + cjk, ""},
        {"3-byte char across 31 (1 byte in)", std::string(30, 'n') + cjk, "", std::string(30, 'n'),
         ""},
        {"3-byte char across 31 (2 bytes in)", std::string(29, 'n') + cjk, "", std::string(29, 'n'),
         ""},
        {"4-byte char across 31", std::string(28, 'n') + emoji, "", std::string(28, 'n'), ""},
        {"4-byte char ending at 31 kept", std::string(27, 'n') + emoji, "",
         std::string(27, 'n') + emoji, ""},
        {"CJK name of 11 chars keeps 10",
         [&] {
             // Eleven 3-byte characters make 33 bytes; ten make 30 and fit under 31, while the
             // eleventh would end at byte 33.
             std::string s;
             for (int i = 0; i < 11; ++i)
                 s += cjk;
             return s;
         }(),
         "",
         [&] {
             std::string s;
             for (int i = 0; i < 10; ++i)
                 s += cjk;
             return s;
         }(),
         ""},
        {"3-byte char across 511 dropped", "a", std::string(509, 'b') + cjk, "a",
         std::string(509, 'b')},
        {"3-byte char ending at 511 kept", "a", std::string(508, 'b') + cjk, "a",
         std::string(508, 'b') + cjk},
        {"2-byte char across 511 dropped", "a", std::string(510, 'b') + e + "}", "a",
         std::string(510, 'b')},
        {"4-byte char across 511 dropped", "a", std::string(510, 'b') + emoji, "a",
         std::string(510, 'b')},
        {"stray continuation bytes are single bytes", std::string(30, 'n') + "\x80\x80", "",
         std::string(30, 'n') + "\x80", ""},
        {"byte that starts no character is a single byte", std::string(30, 'n') + "\xFF\xFF", "",
         std::string(30, 'n') + "\xFF", ""},
        {"lead byte whose character ends before the cut", std::string(29, 'n') + e + "\x80", "",
         std::string(29, 'n') + e, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The free text between '#' and ',' is fixed, so the name and body limits are tested
        // separately from the line limit.
        const auto t = ParseTemplateLine(c.name + "#free," + c.body);
        // ASSERT so that a failed parse stops the case before `t` is dereferenced.
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->name, c.expectedName);
        EXPECT_EQ(t->body, c.expectedBody);
    }
}

// CutUtf8 keeps at most `max` bytes and backs off to the start of a character that would be split.
// "a" followed by 中 with max 3 gives "a", since 中 would end at byte 4; a run of continuation bytes
// has no lead byte to back off to and is cut plainly.
TEST(TemplateLine, CutUtf8Boundaries) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"", 0, ""},
        {"abc", 3, "abc"},
        {"abc", 0, ""},
        {"\xE4\xB8\xAD", 2, ""},
        {"\xE4\xB8\xAD", 0, ""},
        {"a\xE4\xB8\xAD", 3, "a"},
        {"a\xE4\xB8\xAD"
         "b",
         4, "a\xE4\xB8\xAD"},
        {"\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},      // nothing to back up to
        {"\xF0\x9F\x98\x80\x80", 4, "\xF0\x9F\x98\x80"},  // extra continuation after a whole char
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CutUtf8(c.text, c.max), c.expected) << "max " << c.max;
    }
}

// A line keeps its first 2047 bytes before it is split. line(2040, "abcd") is 1+1+2040+1+4 = 2047
// bytes, so it stays whole; with "abcdefgh" it is 2051 bytes and the body keeps "abcd". With "ab",
// 中, "cd", the character would occupy bytes 2046 to 2048, so it is dropped and the body is "ab".
TEST_F(TemplateFileTest, LongLinesKeepTheirFirst2047Bytes) {
    // name 'n', '#', free text, ',', body: the body starts at byte 3 + free text.
    const auto line = [](std::size_t freeBytes, const std::string& body) {
        return "n#" + std::string(freeBytes, 'f') + "," + body;
    };
    const std::string cjk = "\xE4\xB8\xAD";
    const FileCase cases[] = {
        {"line of exactly 2047 bytes", line(2040, "abcd") + "\n", {{"n", "abcd"}}},
        {"line over 2047 bytes is cut",
         line(2040, "abcdefgh") + "\nnext#,1\n",
         {{"n", "abcd"}, {"next", "1"}}},
        {"cut does not split a character", line(2040, "ab" + cjk + "cd") + "\n", {{"n", "ab"}}},
        {"',' beyond the cut: no record", line(2050, "x") + "\nnext#,1\n", {{"next", "1"}}},
        {"'#' beyond the cut: no record",
         std::string(3000, 'n') + "#,x\nnext#,1\n",
         {{"next", "1"}}},
        {"very long body still stops at 511",
         "n#," + std::string(5000, 'b') + "\n",
         {{"n", std::string(511, 'b')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Load(c.file), c.expected);
    }
}

// A file that cannot be opened gives CannotOpen and leaves records already in the list untouched.
TEST_F(TemplateFileTest, MissingFileCannotBeOpenedAndLeavesTheList) {
    RequestTemplates templates(std::vector<RequestTemplate>{{"kept", "{}"}});
    EXPECT_EQ(templates.Load((m_dir / "absent.txt").string()).result, LoadResult::CannotOpen);
    EXPECT_EQ(AsPairs(templates.List()), (Pairs{{"kept", "{}"}}));
}

// Loads `path` into a new list on a thread of its own and waits at most 10 s for it, so
// that a load that blocks fails the test instead of hanging it (the stuck thread is left
// behind, with the list it owns). Gives the load's result and the templates read.
struct DeadlineLoad {
    TemplateLoad load;
    std::size_t templates = 0;
};
// The promise sits in a shared_ptr and the path is captured by value, so both stay valid for the
// detached thread even after this function returns on timeout.
std::optional<DeadlineLoad> LoadWithDeadline(const std::string& path) {
    auto promise = std::make_shared<std::promise<DeadlineLoad>>();
    std::future<DeadlineLoad> done = promise->get_future();
    std::thread([promise, path] {
        RequestTemplates templates;
        DeadlineLoad result;
        result.load = templates.Load(path);
        result.templates = templates.List().size();
        promise->set_value(std::move(result));
    }).detach();
    // nullopt means the load did not finish within 10 s; the caller treats that as blocked.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return std::nullopt;
    return done.get();
}

// Only a regular file of at most 4 MB is read; anything else is refused at once, without
// blocking and without reading it, and leaves the list as it was.
TEST_F(TemplateFileTest, FileKinds) {
    const std::string line = "login#,{}\n";
    // A file of exactly `size` bytes made of template lines, padded with a comment.
    const auto fileOf = [&line](std::size_t size) {
        // The file holds one template line, then a comment of 'x' padded out to `size` bytes in
        // total. For example, a size of 12 gives the 10-byte template line, "#" and "\n", so each
        // size yields exactly one template.
        std::string bytes = line;
        bytes += '#';
        bytes.resize(size - 1, 'x');
        bytes += '\n';
        return bytes;
    };
    // Opening a FIFO with no writer for a blocking read would wait for a writer, so this case only
    // passes if the load refuses it without opening it for reading.
    ASSERT_EQ(::mkfifo((m_dir / "fifo.txt").c_str(), 0600), 0);
    fs::create_directory(m_dir / "dir.txt");
    struct Case {
        const char* what;
        std::string path;
        LoadResult result;
        std::size_t templates;
    };
    const Case cases[] = {
        {"regular file", Write(line, "regular.txt"), LoadResult::Loaded, 1},
        {"exactly 4 MB", Write(fileOf(kMaxTemplateFileBytes), "exact.txt"), LoadResult::Loaded, 1},
        {"one byte over 4 MB", Write(fileOf(kMaxTemplateFileBytes + 1), "over.txt"),
         LoadResult::TooLarge, 0},
        {"FIFO without a writer", (m_dir / "fifo.txt").string(), LoadResult::NotRegularFile, 0},
        {"/dev/zero", "/dev/zero", LoadResult::NotRegularFile, 0},
        {"directory", (m_dir / "dir.txt").string(), LoadResult::NotRegularFile, 0},
        {"missing", (m_dir / "absent.txt").string(), LoadResult::CannotOpen, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<DeadlineLoad> loaded = LoadWithDeadline(c.path);
        ASSERT_TRUE(loaded.has_value()) << "the load blocked";
        const TemplateLoad& load = loaded->load;
        EXPECT_EQ(load.result, c.result);
        // Refused files produce no cut-line reports.
        EXPECT_TRUE(load.cutLines.empty());
        EXPECT_EQ(loaded->templates, c.templates);
    }
}

// A FIFO that has a writer is refused too, and nothing is read from it.
TEST_F(TemplateFileTest, FifoWithAWriterIsNotRead) {
    const fs::path fifo = m_dir / "request.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read end is opened first because a non-blocking open of a FIFO's write end fails when no
    // reader has it open.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "a#,1\n", 5), 5);
    RequestTemplates templates;
    EXPECT_EQ(templates.Load(fifo.string()).result, LoadResult::NotRegularFile);
    EXPECT_TRUE(templates.Empty());
    char buf[8];
    // Getting all 5 bytes back shows the load consumed none of them.
    EXPECT_EQ(::read(reader, buf, sizeof buf), 5);  // still there for whoever reads it
    ::close(writer);
    ::close(reader);
}

// Every line that lost bytes to a limit is reported once, by its number in the file
// (comments and empty lines count), with what it lost; the cutting itself is unchanged.
TEST_F(TemplateFileTest, CutLinesAreReported) {
    // A CutLine reads {line number, line over 2047, name over 31, body over 511}, as the
    // CutLinesMessage wording confirms.
    const std::string n32(32, 'n'), b512(512, 'b');
    const std::string longFree(2100, 'f');
    struct Case {
        const char* what;
        std::string file;
        std::vector<CutLine> cut;
        Pairs expected;
    };
    const Case cases[] = {
        {"nothing cut at the limits",
         std::string(31, 'n') + "#," + std::string(511, 'b') + "\n",
         {},
         {{std::string(31, 'n'), std::string(511, 'b')}}},
        {"name, body and both, numbered among comments and empty lines",
         "# comment\n\n" + n32 + "#,{}\nok#,{}\na#," + b512 + "\r\n" + n32 + "#," + b512,
         {{3, false, true, false}, {5, false, false, true}, {6, false, true, true}},
         {{n32.substr(0, 31), "{}"},
          {"ok", "{}"},
          {"a", b512.substr(0, 511)},
          {n32.substr(0, 31), b512.substr(0, 511)}}},
        {"a long line that keeps its template",
         "a#" + std::string(2040, 'f') + ",bodybody\n",
         {{1, true, false, false}},
         {{"a", "body"}}},
        {"a long line whose ',' is cut off",
         "x#,1\na#" + longFree + ",body\n",
         {{2, true, false, false}},
         {{"x", "1"}}},
        {"a long line with a long body",
         "a#," + std::string(3000, 'b') + "\n",
         {{1, true, false, true}},
         {{"a", std::string(511, 'b')}}},
        {"long comments and lines cut by a zero byte are not reported",
         "#" + longFree + "\n" + n32.substr(0, 5) + "#,{}" + std::string(1, '\0') + b512 + "\n",
         {},
         {{n32.substr(0, 5), "{}"}}},
        {"lines after Ctrl-Z are not read", "a#,1\n\x1A" + n32 + "#,{}\n", {}, {{"a", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<CutLine> cut;
        // Load copies the reported cut lines out through the pointer.
        EXPECT_EQ(Load(c.file, &cut), c.expected);
        EXPECT_EQ(cut, c.cut);
    }
}

// One cut line gets the singular sentence; more get the plural. At most ten are listed, and the
// rest are counted: 13 entries list ten and add "3 more lines", 11 add "1 more line".
TEST(TemplateLine, CutLinesMessage) {
    struct Case {
        std::vector<CutLine> cut;
        std::string expected;
    };
    std::vector<CutLine> many;
    // Line numbers 2, 4, …, 26, each with only the name cut.
    for (std::size_t i = 1; i <= 13; ++i)
        many.push_back({i * 2, false, true, false});
    const Case cases[] = {
        {{}, ""},
        {{{4, false, true, false}},
         "A line of request.txt was too long and was cut: line 4 (name over 31 bytes). Only the "
         "text that fits is used."},
        {{{3, false, true, false}, {5, false, false, true}, {6, true, true, true}},
         "Some lines of request.txt were too long and were cut: line 3 (name over 31 bytes), "
         "line 5 (body over 511 bytes) and line 6 (line over 2047 bytes, name over 31 bytes, "
         "body over 511 bytes). Only the text that fits is used."},
        {many,
         "Some lines of request.txt were too long and were cut: line 2 (name over 31 bytes), "
         "line 4 (name over 31 bytes), line 6 (name over 31 bytes), line 8 (name over 31 "
         "bytes), line 10 (name over 31 bytes), line 12 (name over 31 bytes), line 14 (name "
         "over 31 bytes), line 16 (name over 31 bytes), line 18 (name over 31 bytes), line 20 "
         "(name over 31 bytes) and 3 more lines. Only the text that fits is used."},
        {std::vector<CutLine>(many.begin(), many.begin() + 11),
         "Some lines of request.txt were too long and were cut: line 2 (name over 31 bytes), "
         "line 4 (name over 31 bytes), line 6 (name over 31 bytes), line 8 (name over 31 "
         "bytes), line 10 (name over 31 bytes), line 12 (name over 31 bytes), line 14 (name "
         "over 31 bytes), line 16 (name over 31 bytes), line 18 (name over 31 bytes), line 20 "
         "(name over 31 bytes) and 1 more line. Only the text that fits is used."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DescribeCutLines(c.cut, "request.txt"), c.expected);
    }
}

// Load appends in file order after what is already listed, so loading the same file twice lists
// its records twice.
TEST_F(TemplateFileTest, LoadingAppendsInFileOrder) {
    RequestTemplates templates(std::vector<RequestTemplate>{{"first", "0"}});
    const std::string path = Write("b#,1\na#,2\n");
    ASSERT_EQ(templates.Load(path).result, LoadResult::Loaded);
    ASSERT_EQ(templates.Load(path).result, LoadResult::Loaded);
    EXPECT_EQ(AsPairs(templates.List()),
              (Pairs{{"first", "0"}, {"b", "1"}, {"a", "2"}, {"b", "1"}, {"a", "2"}}));
}

TEST_F(TemplateFileTest, DefaultNameIsRequestTxtInTheWorkingDirectory) {
    Write("login#,{\"u\":1}\n");
    const fs::path before = fs::current_path();
    // Load() with no path reads request.txt from the current directory, so the test switches into
    // the fixture directory.
    fs::current_path(m_dir);
    RequestTemplates templates;
    const LoadResult result = templates.Load().result;
    // The directory is restored before any check, so that later code never runs from inside the
    // fixture directory, which is removed at the end of the test.
    fs::current_path(before);
    EXPECT_EQ(result, LoadResult::Loaded);
    EXPECT_EQ(AsPairs(templates.List()), (Pairs{{"login", "{\"u\":1}"}}));
}

// Find matches the whole name exactly, including case and blanks, and returns the first of equal
// names; no match gives null.
TEST_F(TemplateFileTest, FindTakesTheFirstExactName) {
    Load("a#,1\n a#,2\na#,3\nA#,4\n");
    struct Case {
        std::string name;
        const char* body;  // null: no match
    };
    const Case cases[] = {{"a", "1"},      {" a", "2"},   {"A", "4"},
                          {"a ", nullptr}, {"", nullptr}, {"b", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE("name '" + c.name + "'");
        const RequestTemplate* t = m_templates.Find(c.name);
        if (c.body == nullptr) {
            EXPECT_EQ(t, nullptr);
        } else {
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->body, c.body);
        }
    }
}

// The sample shipped with the program: every line that is not a comment or empty is a
// template stored whole (nothing cut), and the requests the window needs are there.
TEST_F(TemplateFileTest, ShippedSampleIsComplete) {
    // The sample's path comes from the build; opening at the end lets tellg give the file size for
    // the buffer.
    std::ifstream in(MAD_SAMPLE_REQUEST_TXT, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(in) << MAD_SAMPLE_REQUEST_TXT;
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    ASSERT_TRUE(in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())));
    RequestTemplates templates;
    const TemplateLoad load = templates.Load(MAD_SAMPLE_REQUEST_TXT);
    ASSERT_EQ(load.result, LoadResult::Loaded);
    EXPECT_TRUE(load.cutLines.empty());

    Pairs expected;
    // An independent parse of the sample: split at LF, skip empty and '#' lines, take the name
    // before the first '#' and the body after the first ',' that follows it.
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto lf = bytes.find('\n', pos);
        if (lf == std::string::npos)
            lf = bytes.size();
        const std::string text = bytes.substr(pos, lf - pos);
        pos = lf + 1;
        if (text.empty() || text[0] == '#')
            continue;
        // Sample lines must end in a bare LF, so no CR ends up in a body.
        EXPECT_EQ(text.find('\r'), std::string::npos) << text;
        const auto hash = text.find('#');
        const auto comma = text.find(',', hash);
        ASSERT_NE(comma, std::string::npos) << text;
        // The index of the '#' equals the name's length in bytes, so this checks that nothing is
        // cut from the name.
        EXPECT_LE(hash, kMaxTemplateNameBytes) << text;
        EXPECT_LE(text.size() - comma - 1, kMaxTemplateBodyBytes) << text;
        expected.emplace_back(text.substr(0, hash), text.substr(comma + 1));
    }
    EXPECT_EQ(AsPairs(templates.List()), expected);
    for (const char* name : {"login", "token/refresh", "logout"}) {
        EXPECT_NE(templates.Find(name), nullptr) << name;
    }
}

// `send` reads request.txt in the working directory the same way: a refused file ends
// it before any request, cut lines are reported in one line on standard error.
TEST_F(TemplateFileTest, SendReportsTheTemplateFile) {
    // The FIFO is made under another name and renamed into place only in the case that uses it.
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::function<void()> make;  // creates request.txt
        std::string stderrIs;
    };
    const std::string n40(40, 'n');
    const Case cases[] = {
        {"FIFO", [&] { fs::rename(m_dir / "fifo", m_dir / "request.txt"); },
         "send: request.txt is not a regular file and is not read; give the body with --body\n"},
        {"over 4 MB", [&] { Write(std::string(kMaxTemplateFileBytes + 1, '\n')); },
         "send: request.txt is larger than 4 MB and is not read; give the body with --body\n"},
        {"cut lines", [&] { Write("# x\n" + n40 + "#,{}\nb#," + std::string(600, 'b') + "\n"); },
         "send: Some lines of request.txt were too long and were cut: line 2 (name over 31 "
         "bytes) and line 3 (body over 511 bytes). Only the text that fits is used.\n"
         "send: request.txt has no template named \"no/such\"\n"},
    };
    const fs::path before = fs::current_path();
    fs::current_path(m_dir);
    // Every case exits with status 1: a refused file ends `send` before any request, and "no/such"
    // matches no template in the cut-lines case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous case's request.txt; fs::remove returns false, without throwing,
        // when the file is absent.
        fs::remove(m_dir / "request.txt");
        c.make();
        // Port 1 on loopback has no listener, so any run that got as far as connecting would fail
        // quickly instead of waiting.
        std::string storage[] = {"--http", "--host", "127.0.0.1", "--port", "1", "no/such"};
        // The argument array ends with a null entry, as main's argv does.
        char* argv[] = {storage[0].data(),
                        storage[1].data(),
                        storage[2].data(),
                        storage[3].data(),
                        storage[4].data(),
                        storage[5].data(),
                        nullptr};
        // Only stderr is captured; the comparison covers the whole of what `send` printed there.
        testing::internal::CaptureStderr();
        const int status = RunSendCommand(6, argv);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrIs);
        EXPECT_EQ(status, 1);
    }
    fs::current_path(before);
}

// Each list is its owner's own: loading into one, or finding in it, neither sees nor
// changes another, and a copy goes its own way.
TEST_F(TemplateFileTest, ListsAreIndependent) {
    const std::string first = Write("a#,1\n", "first.txt");
    const std::string second = Write("a#,2\nb#,3\n", "second.txt");
    RequestTemplates one;
    RequestTemplates two;
    ASSERT_EQ(one.Load(first).result, LoadResult::Loaded);
    // Loading into `one` must not show up in `two`.
    EXPECT_TRUE(two.Empty());
    EXPECT_EQ(two.Find("a"), nullptr);
    ASSERT_EQ(two.Load(second).result, LoadResult::Loaded);
    EXPECT_EQ(AsPairs(one.List()), (Pairs{{"a", "1"}}));
    EXPECT_EQ(AsPairs(two.List()), (Pairs{{"a", "2"}, {"b", "3"}}));
    ASSERT_NE(one.Find("a"), nullptr);
    EXPECT_EQ(one.Find("a")->body, "1");
    EXPECT_EQ(one.Find("b"), nullptr);

    // The copy starts with one's records; loading into the copy appends only there and leaves
    // `one` as it was.
    RequestTemplates copy = one;
    ASSERT_EQ(copy.Load(second).result, LoadResult::Loaded);
    EXPECT_EQ(AsPairs(copy.List()), (Pairs{{"a", "1"}, {"a", "2"}, {"b", "3"}}));
    EXPECT_EQ(AsPairs(one.List()), (Pairs{{"a", "1"}}));
}

// `send` reads request.txt afresh on every run: a second run in the same process finds the
// templates of the file as it is now, not those an earlier run read.
TEST_F(TemplateFileTest, SendReadsTheFileOnEveryRun) {
    const fs::path before = fs::current_path();
    fs::current_path(m_dir);
    struct Run {
        const char* file;
        const char* name;
        bool found;
    };
    // The second run keeps the name "first" but the file no longer has it, so a miss here shows
    // that no templates carry over from the earlier run.
    const Run runs[] = {
        {"first#,{}\n", "first", true},
        {"second#,{}\n", "first", false},
        {"second#,{}\n", "second", true},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(std::string(run.file) + " " + run.name);
        Write(run.file);
        // Port 1 on loopback: nothing listens, so a found template fails fast at connect.
        std::string storage[] = {"--http", "--host", "127.0.0.1", "--port", "1", run.name};
        char* argv[] = {storage[0].data(),
                        storage[1].data(),
                        storage[2].data(),
                        storage[3].data(),
                        storage[4].data(),
                        storage[5].data(),
                        nullptr};
        testing::internal::CaptureStderr();
        const int status = RunSendCommand(6, argv);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string missing =
            std::string("send: request.txt has no template named \"") + run.name + "\"";
        // A found template shows as the absence of the "no template named" message. Status is 1
        // either way: a found template fails at connect, and a missing one ends the run before
        // that.
        EXPECT_EQ(err.find(missing) == std::string::npos, run.found) << err;
        EXPECT_EQ(status, 1);
    }
    // The original working directory is restored once all the runs are done.
    fs::current_path(before);
}

}  // namespace
}  // namespace morvane
