/*
 * Tests the JSON formatter and checker. PrettyPrintJson reflows valid input with two-space
 * indentation and keeps each token's text. When CheckJson finds an error, PrettyPrintJson returns
 * the input unchanged with ok false. CheckJson reports the first error's byte offset, line and
 * column, or nothing for valid text nested up to kMaxJsonDepth. TopLevelMember reads a member of
 * the outermost object, and MaskJsonMembers hides the values of named members.
 */
#include "formats/json_pretty.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

// name only labels a failing case; expected must match the output byte for byte, newlines and
// indentation included.
struct PrettyCase {
    const char* name;
    std::string input;
    std::string expected;
};

// Tokens keep their text exactly; only the blanks between them change.
TEST(JsonPretty, KeepsOrderNumbersAndEscapes) {
    const PrettyCase cases[] = {
        {"scalar number text", " 1.0 ", "1.0"},
        {"huge exponent", "1e400", "1e400"},
        {"negative zero and exponents", "[-0,-0.0,1E+2,2e-3]",
         "[\n  -0,\n  -0.0,\n  1E+2,\n  2e-3\n]"},
        {"big integer", "123456789012345678901234567890", "123456789012345678901234567890"},
        {"member order kept", R"({"z":1,"a":2,"m":3})",
         "{\n  \"z\": 1,\n  \"a\": 2,\n  \"m\": 3\n}"},
        {"duplicate keys kept", R"({"a":1,"a":2})", "{\n  \"a\": 1,\n  \"a\": 2\n}"},
        {"escapes as written", R"(["\u00e9\n\"\\\/",  "\ud83d\ude00"])",
         "[\n  \"\\u00e9\\n\\\"\\\\\\/\",\n  \"\\ud83d\\ude00\"\n]"},
        {"raw unicode", "{\"名\":\"值 😀\"}", "{\n  \"名\": \"值 😀\"\n}"},
        {"empty containers", R"({"o":{},"a":[ ],"n":[{}]})",
         "{\n  \"o\": {},\n  \"a\": [],\n  \"n\": [\n    {}\n  ]\n}"},
        {"literals", "[true,false,null]", "[\n  true,\n  false,\n  null\n]"},
        {"nested", R"({"a":{"b":[1,{"c":null}]}})",
         "{\n  \"a\": {\n    \"b\": [\n      1,\n      {\n        \"c\": null\n      }\n    ]\n  "
         "}\n}"},
    };
    for (const auto& c : cases) {
        const PrettyJson pretty = PrettyPrintJson(c.input);
        EXPECT_TRUE(pretty.ok) << c.name;
        EXPECT_EQ(pretty.text, c.expected) << c.name;
        // Pretty text is JSON again and prints the same.
        EXPECT_EQ(PrettyPrintJson(pretty.text).text, c.expected) << c.name;
    }
}

TEST(JsonPretty, DeepNestingUpToTheLimit) {
    // Exactly kMaxJsonDepth nested arrays, which is the deepest nesting CheckJson accepts; an
    // empty result means no error.
    const std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_FALSE(CheckJson(deep));
    // The search below expects one space per nesting level, so the innermost "[]" sits behind
    // kMaxJsonDepth - 1 spaces.
    const PrettyJson pretty = PrettyPrintJson(deep, 1);
    ASSERT_TRUE(pretty.ok);
    // The innermost array is empty: one line "[]" at depth limit-1.
    EXPECT_NE(pretty.text.find(std::string(kMaxJsonDepth - 1, ' ') + "[]"), std::string::npos);

    const std::string tooDeep =
        std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
    const auto error = CheckJson(tooDeep);
    ASSERT_TRUE(error);
    // The error points at the first bracket past the limit; with a limit of 3, "[[[[" would fail
    // at offset 3, the fourth '['.
    EXPECT_EQ(error->offset, kMaxJsonDepth);
    const PrettyJson raw = PrettyPrintJson(tooDeep);
    EXPECT_FALSE(raw.ok);
    EXPECT_EQ(raw.text, tooDeep);  // shown as it came
}

// offset counts bytes from zero; line and column count from one.
struct ErrorCase {
    std::string input;
    std::size_t offset, line, column;
};

// Errors in a literal point at the token's start, and an unterminated string points at its opening
// quote. For "{\n  \"é\": x}", the 'x' is at byte 10 but column 8, because the two bytes of é
// count as one character.
TEST(JsonPretty, FirstErrorPosition) {
    const ErrorCase cases[] = {
        {"", 0, 1, 1},
        {"   ", 3, 1, 4},
        {"{", 1, 1, 2},
        {"{\"a\" 1}", 5, 1, 6},
        {"{\"a\":1,}", 7, 1, 8},
        {"[1,]", 3, 1, 4},
        {"[1 2]", 3, 1, 4},
        {"{\n  \"a\": tru\n}", 9, 2, 8},
        {"{\n  \"é\": x}", 10, 2, 8},  // columns count characters, not bytes
        {"01", 1, 1, 2},
        {"1.", 2, 1, 3},
        {"1e", 2, 1, 3},
        {"-", 1, 1, 2},
        {"\"abc", 0, 1, 1},
        {"\"a\tb\"", 2, 1, 3},
        {"\"\\x\"", 1, 1, 2},
        {"\"\\u12G4\"", 1, 1, 2},
        {"\"\xff\"", 1, 1, 2},
        {"\"\xed\xa0\x80\"", 1, 1, 2},  // an encoded surrogate is no UTF-8
        {"{} {}", 3, 1, 4},
        {"{'a':1}", 1, 1, 2},
        {"[NaN]", 1, 1, 2},
    };
    for (const auto& c : cases) {
        const auto error = CheckJson(c.input);
        ASSERT_TRUE(error) << c.input;
        EXPECT_EQ(error->offset, c.offset) << c.input;
        EXPECT_EQ(error->line, c.line) << c.input;
        EXPECT_EQ(error->column, c.column) << c.input;
        EXPECT_STRNE(error->message, "") << c.input;
        const PrettyJson pretty = PrettyPrintJson(c.input);
        EXPECT_FALSE(pretty.ok);
        // On any error the printer returns the input exactly as given.
        EXPECT_EQ(pretty.text, c.input);
    }
}

TEST(JsonPretty, TopLevelMemberAndMasking) {
    EXPECT_EQ(TopLevelMember(R"({"event":"CallIn","x":{"event":"inner"}})", "event"), "CallIn");
    // Number values come back as their text, and string values come back without their quotes.
    EXPECT_EQ(TopLevelMember(R"({"type":7})", "type"), "7");
    EXPECT_EQ(TopLevelMember(R"({"a":{"type":"inner"}})", "type"), std::nullopt);
    // With duplicate names, the last member wins; nested members, non-objects and cut-off text
    // give nullopt.
    EXPECT_EQ(TopLevelMember(R"({"event":"a","event":"b"})", "event"), "b");
    EXPECT_EQ(TopLevelMember(R"(["event"])", "event"), std::nullopt);
    EXPECT_EQ(TopLevelMember(R"({"event":"a")", "event"), std::nullopt);

    // String and number values become "***" at any depth, and all other bytes are kept.
    EXPECT_EQ(
        MaskJsonMembers(R"({"username":"u","password":"p\"w","x":{"password":123}})", "password"),
        R"({"username":"u","password":"***","x":{"password":"***"}})");
    // A member name elsewhere, or an object value, stays.
    EXPECT_EQ(MaskJsonMembers(R"({"a":"password","password":{"b":1}})", "password"),
              R"({"a":"password","password":{"b":1}})");
    // Text after an error is kept as it is; what came before is masked.
    EXPECT_EQ(MaskJsonMembers(R"({"password" : "p", oops)", "password"),
              R"({"password" : "***", oops)");
}

}  // namespace
}  // namespace morvane
