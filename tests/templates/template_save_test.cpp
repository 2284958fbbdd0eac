// Saving a template into request.txt: the body put on one line, what may be saved, the
// file's bytes with the template added or its body replaced (every other byte kept), and
// the file put in place whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "templates/request_templates.h"
#include "tests/support/temp_dir.h"

namespace morvane {
namespace {

TEST(TemplateSave, BodiesOnOneLine) {
    const struct {
        std::string body;
        std::string line;
    } cases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {"{\n  \"a\": 1,\n  \"b\": [1, 2]\n}\n", R"({ "a": 1, "b": [1, 2] })"},
        {"{\r\n\t\"a\": 1\r\n}", R"({ "a": 1 })"},
        {"{\r\"a\":1\r}", R"({ "a":1 })"},
        {"\n\n  {}  \n\n", "{}"},
        {"{\"a\": 1,\n\n\n\"b\": 2}", R"({"a": 1, "b": 2})"},
        {" \r\n ", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OneLineBody(c.body), c.line) << c.body;
}

TEST(TemplateSave, WhatMayBeSaved) {
    const std::string longest(kMaxTemplateBodyBytes, 'x');
    const struct {
        std::string name;
        std::string body;
        TemplateProblem problem;
    } cases[] = {
        {"test/slow", "{}", TemplateProblem::None},
        {std::string(kMaxTemplateNameBytes, 'n'), "{}", TemplateProblem::None},
        {std::string(kMaxTemplateNameBytes + 1, 'n'), "{}", TemplateProblem::NameTooLong},
        {"", "{}", TemplateProblem::EmptyName},
        {"a#b", "{}", TemplateProblem::NameWithHash},
        {"#a", "{}", TemplateProblem::NameWithHash},
        {"a", " \n ", TemplateProblem::EmptyBody},
        {"a", longest, TemplateProblem::None},
        {"a", longest + "x", TemplateProblem::BodyTooLong},
        // Line breaks count as the blank each becomes.
        {"a", std::string(kMaxTemplateBodyBytes - 1, 'x') + "\n  y", TemplateProblem::BodyTooLong},
        {"a", std::string(kMaxTemplateBodyBytes - 2, 'x') + "\n  y", TemplateProblem::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckTemplate(c.name, c.body), c.problem) << c.name << " / " << c.body;
}

// The file's bytes after saving "probe" with {"n":2}: added after the last line in the
// file's line ends, or put in place of the first "probe" template's body. Every other
// byte stays, and the loader reads the saved template back.
TEST(TemplateSave, OtherLinesStayByteForByte) {
    const struct {
        const char* label;
        std::string file;
        std::string saved;
        bool replaced;
    } cases[] = {
        {"empty file", "", "probe#,{\"n\":2}\n", false},
        {"LF", "# note\nlogin#x,{}\n", "# note\nlogin#x,{}\nprobe#,{\"n\":2}\n", false},
        {"CR LF", "# note\r\nlogin#x,{}\r\n", "# note\r\nlogin#x,{}\r\nprobe#,{\"n\":2}\r\n",
         false},
        {"no final line end", "login#x,{}", "login#x,{}\nprobe#,{\"n\":2}\n", false},
        {"CR LF, no final line end", "a#,{}\r\nlogin#x,{}",
         "a#,{}\r\nlogin#x,{}\r\nprobe#,{\"n\":2}\r\n", false},
        {"byte-order mark alone", "\xEF\xBB\xBF", "\xEF\xBB\xBFprobe#,{\"n\":2}\n", false},
        {"trailing blank lines kept", "a#,{}\n\n\n", "a#,{}\n\n\nprobe#,{\"n\":2}\n", false},
        {"before the Ctrl+Z that ends the text",
         "a#,{}\n\x1A"
         "tail",
         "a#,{}\nprobe#,{\"n\":2}\n\x1A"
         "tail",
         false},
        {"Ctrl+Z after a line without its end", "a#,{}\x1A", "a#,{}\nprobe#,{\"n\":2}\n\x1A",
         false},
        {"a comment of that name is no template", "#probe#,{}\n", "#probe#,{}\nprobe#,{\"n\":2}\n",
         false},
        {"a longer name is another template", "probe2#,{}\n", "probe2#,{}\nprobe#,{\"n\":2}\n",
         false},
        {"replaced: its note and CR LF stay", "a#,{}\r\nprobe#the probe, {\"n\":1}\r\nb#,{}",
         "a#,{}\r\nprobe#the probe,{\"n\":2}\r\nb#,{}", true},
        {"replaced: a last line without an end", "a#,{}\nprobe#,{\"old\":true}",
         "a#,{}\nprobe#,{\"n\":2}", true},
        {"replaced: the first of two", "probe#1,{}\nprobe#2,{}\n",
         "probe#1,{\"n\":2}\nprobe#2,{}\n", true},
        {"replaced after a byte-order mark", "\xEF\xBB\xBFprobe#,{}\n",
         "\xEF\xBB\xBFprobe#,{\"n\":2}\n", true},
        {"replaced: commas and hashes in the old body", "probe#n,{\"a\":\"#,\"},1\n",
         "probe#n,{\"n\":2}\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const TemplateSaved saved = WithTemplate(c.file, "probe", R"({"n":2})");
        EXPECT_EQ(saved.bytes, c.saved);
        EXPECT_EQ(saved.replaced, c.replaced);
        RequestTemplates read(ParseRequestTemplates(saved.bytes));
        const RequestTemplate* probe = read.Find("probe");
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(probe->body, R"({"n":2})");
        // Nothing else was read differently.
        EXPECT_EQ(read.List().size(),
                  ParseRequestTemplates(c.file).size() + (c.replaced ? 0U : 1U));
    }
}

class TemplateFileSave : public ::testing::Test {
  protected:
    test::TempDir m_temp;
};

// The file is replaced whole, keeping its permissions; a missing one is made; a link is
// followed (the file it names changes, the link stays); a file the loader would refuse is
// left alone.
TEST_F(TemplateFileSave, FileIsPutInPlaceWhole) {
    const std::string path = m_temp.File("request.txt");
    ASSERT_TRUE(test::WriteFile(path, "login#x,{}\r\n"));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    TemplateWrite w = WriteTemplate(path, "probe", "{}");
    EXPECT_TRUE(w.written) << w.error;
    EXPECT_FALSE(w.replaced);
    EXPECT_EQ(test::ReadFile(path), "login#x,{}\r\nprobe#,{}\r\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640U);
    w = WriteTemplate(path, "probe", R"({"n":3})");
    EXPECT_TRUE(w.written && w.replaced);
    EXPECT_EQ(test::ReadFile(path), "login#x,{}\r\nprobe#,{\"n\":3}\r\n");
    // Nothing else is left in the folder.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_temp.Path()))
        ++files;
    EXPECT_EQ(files, 1U);

    const std::string made = m_temp.File("new.txt");
    w = WriteTemplate(made, "a", "{}");
    EXPECT_TRUE(w.written);
    EXPECT_EQ(w.read, LoadResult::CannotOpen);
    EXPECT_EQ(test::ReadFile(made), "a#,{}\n");

    const std::string link = m_temp.File("link.txt");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    w = WriteTemplate(link, "b", "{}");
    EXPECT_TRUE(w.written) << w.error;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(test::ReadFile(path), "login#x,{}\r\nprobe#,{\"n\":3}\r\nb#,{}\r\n");

    const std::string folder = m_temp.File("folder");
    std::filesystem::create_directory(folder);
    w = WriteTemplate(folder, "a", "{}");
    EXPECT_FALSE(w.written);
    EXPECT_EQ(w.read, LoadResult::NotRegularFile);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

}  // namespace
}  // namespace morvane
