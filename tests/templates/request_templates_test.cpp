#include "templates/request_templates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs AsPairs(const std::vector<RequestTemplate>& templates) {
    Pairs out;
    for (const auto& t : templates)
        out.emplace_back(t.name, t.body);
    return out;
}

// Each test gets its own directory for fixture files and an empty template list.
class TemplateFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "mad-templates-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        g_requestTemplates.clear();
    }
    void TearDown() override {
        g_requestTemplates.clear();
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    std::string Write(const std::string& bytes, const std::string& fileName = "request.txt") {
        const fs::path path = m_dir / fileName;
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // Writes `bytes` as a fixture file and loads it into the (empty) list.
    Pairs Load(const std::string& bytes) {
        g_requestTemplates.clear();
        EXPECT_EQ(LoadRequestTemplates(Write(bytes)), LoadResult::Loaded);
        return AsPairs(g_requestTemplates);
    }

    fs::path m_dir;
};

struct FileCase {
    const char* what;
    std::string file;
    Pairs expected;
};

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
        {"byte-order mark is part of the first name",
         "\xEF\xBB\xBFlogin#,{}\nlogin#,{}\n",
         {{"\xEF\xBB\xBFlogin", "{}"}, {"login", "{}"}}},
        {"BOM before a comment makes it a template",
         "\xEF\xBB\xBF# note,x\n",
         {{"\xEF\xBB\xBF", "x"}}},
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
        const auto t = ParseTemplateLine(c.name + "#free," + c.body);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->name, c.expectedName);
        EXPECT_EQ(t->body, c.expectedBody);
    }
}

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

TEST_F(TemplateFileTest, MissingFileCannotBeOpenedAndLeavesTheList) {
    g_requestTemplates.push_back({"kept", "{}"});
    EXPECT_EQ(LoadRequestTemplates((m_dir / "absent.txt").string()), LoadResult::CannotOpen);
    EXPECT_EQ(AsPairs(g_requestTemplates), (Pairs{{"kept", "{}"}}));
}

TEST_F(TemplateFileTest, ReadErrorIsReported) {
    // A directory opens but cannot be read.
    fs::create_directory(m_dir / "dir.txt");
    EXPECT_EQ(LoadRequestTemplates((m_dir / "dir.txt").string()), LoadResult::ReadError);
    EXPECT_TRUE(g_requestTemplates.empty());
}

TEST_F(TemplateFileTest, LoadingAppendsInFileOrder) {
    g_requestTemplates.push_back({"first", "0"});
    const std::string path = Write("b#,1\na#,2\n");
    ASSERT_EQ(LoadRequestTemplates(path), LoadResult::Loaded);
    ASSERT_EQ(LoadRequestTemplates(path), LoadResult::Loaded);
    EXPECT_EQ(AsPairs(g_requestTemplates),
              (Pairs{{"first", "0"}, {"b", "1"}, {"a", "2"}, {"b", "1"}, {"a", "2"}}));
}

TEST_F(TemplateFileTest, DefaultNameIsRequestTxtInTheWorkingDirectory) {
    Write("login#,{\"u\":1}\n");
    const fs::path before = fs::current_path();
    fs::current_path(m_dir);
    const LoadResult result = LoadRequestTemplates();
    fs::current_path(before);
    EXPECT_EQ(result, LoadResult::Loaded);
    EXPECT_EQ(AsPairs(g_requestTemplates), (Pairs{{"login", "{\"u\":1}"}}));
}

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
        const RequestTemplate* t = FindRequestTemplate(c.name);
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
    std::ifstream in(MAD_SAMPLE_REQUEST_TXT, std::ios::binary);
    ASSERT_TRUE(in) << MAD_SAMPLE_REQUEST_TXT;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(LoadRequestTemplates(MAD_SAMPLE_REQUEST_TXT), LoadResult::Loaded);

    Pairs expected;
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto lf = bytes.find('\n', pos);
        if (lf == std::string::npos)
            lf = bytes.size();
        const std::string text = bytes.substr(pos, lf - pos);
        pos = lf + 1;
        if (text.empty() || text[0] == '#')
            continue;
        EXPECT_EQ(text.find('\r'), std::string::npos) << text;
        const auto hash = text.find('#');
        const auto comma = text.find(',', hash);
        ASSERT_NE(comma, std::string::npos) << text;
        EXPECT_LE(hash, kMaxTemplateNameBytes) << text;
        EXPECT_LE(text.size() - comma - 1, kMaxTemplateBodyBytes) << text;
        expected.emplace_back(text.substr(0, hash), text.substr(comma + 1));
    }
    EXPECT_EQ(AsPairs(g_requestTemplates), expected);
    for (const char* name : {"login", "token/refresh", "logout"}) {
        EXPECT_NE(FindRequestTemplate(name), nullptr) << name;
    }
}

}  // namespace
}  // namespace morvane
