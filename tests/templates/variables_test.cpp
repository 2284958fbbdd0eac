/*
 * Checks how template bodies get their variables: each {{name}} is replaced by its value, a value
 * inside a JSON string is escaped, and the values to mask are collected in order of first use. An
 * unknown name stops the whole substitution and is reported with its line and column, while an
 * unclosed "{{" only has its byte offset recorded. Secret names, command-line assignments, merging
 * overrides and listing the names a body uses are checked separately.
 */
#include "templates/variables.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvane {
namespace {

// Covers each way of being secret: by name (password, and empty_token, whose empty value must not
// be listed) and by the third field (pin).
const std::vector<Variable> kVariables = {
    {"username", "admin", false},  {"password", "s3cr3t", false},  // secret by its name
    {"pin", "4321", true},                                         // marked secret
    {"host.name", "pbx-1", false}, {"empty_token", "", false},
};

// secretValues lists each secret once, in the order the body first uses it; unclosedOffset is the
// byte offset in the body of the first "{{" with no "}}", e.g. 13 in "{{username}} {{password",
// after the 12 bytes of "{{username}}" and a blank.
struct SubstitutionCase {
    const char* what;
    std::string body;
    std::string text;
    std::vector<std::string> secretValues;
    std::optional<std::size_t> unclosedOffset;
};

TEST(SubstituteVariables, ReplacesKnownNamesAndLeavesOtherBracesAlone) {
    const std::vector<SubstitutionCase> cases = {
        {"no variables", R"({"a":{"b":1}})", R"({"a":{"b":1}})", {}, std::nullopt},
        {"plain", R"({"username":"{{username}}"})", R"({"username":"admin"})", {}, std::nullopt},
        {"blanks inside the braces",
         "{{ username }}-{{\tpin\t}}",
         "admin-4321",
         {"4321"},
         std::nullopt},
        {"secret by name and marked secret",
         R"({"u":"{{username}}","p":"{{password}}","n":"{{pin}}"})",
         R"({"u":"admin","p":"s3cr3t","n":"4321"})",
         {"s3cr3t", "4321"},
         std::nullopt},
        {"repeated: every use replaced, the secret listed once",
         "{{password}}/{{password}}",
         "s3cr3t/s3cr3t",
         {"s3cr3t"},
         std::nullopt},
        {"dots in a name", "{{host.name}}", "pbx-1", {}, std::nullopt},
        {"an empty secret is not listed", "[{{empty_token}}]", "[]", {}, std::nullopt},
        {"not a name between the braces",
         "{{a b}} {{}} {{\"x\":1}}",
         "{{a b}} {{}} {{\"x\":1}}",
         {},
         std::nullopt},
        {"a third brace stays", "{{{username}}}", "{admin}", {}, std::nullopt},
        {"unclosed after a variable",
         "{{username}} {{password",
         "admin {{password",
         {},
         std::size_t{13}},
        {"unclosed only", "x{{", "x{{", {}, std::size_t{1}},
        {"single braces", "{username}", "{username}", {}, std::nullopt},
    };
    // No case names an unknown variable: text that is not a name, such as "{{a b}}", is left as it
    // is rather than reported.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Substitution s = SubstituteVariables(c.body, kVariables);
        EXPECT_FALSE(s.unknown);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.secretValues, c.secretValues);
        EXPECT_EQ(s.unclosedOffset, c.unclosedOffset);
    }
}

// A value inside a JSON string is escaped, so it cannot end the string and change what the
// request says; outside strings it goes in as it is. Both forms of a secret are masked.
TEST(SubstituteVariables, ValuesInsideJsonStringsAreEscaped) {
    const std::vector<Variable> variables = {
        {"password", "a\"b\\c\n", false}, {"count", "12", false}, {"note", "x\"y", false}};
    struct Case {
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {R"({"password":"{{password}}"})", R"({"password":"a\"b\\c\u000a"})"},
        {R"({"n":{{count}}})", R"({"n":12})"},
        // A quote escaped in the body does not end its string.
        {R"({"s":"say \"{{note}}\""})", R"({"s":"say \"x\"y\""})"},
        {R"({"s":"\\","t":{{count}}})", R"({"s":"\\","t":12})"},
        {R"(x {{note}})", R"(x x"y)"},
    };
    for (const Case& c : cases) {
        const Substitution s = SubstituteVariables(c.body, variables);
        EXPECT_EQ(s.text, c.text) << c.body;
    }
    // Both the raw value and its escaped form are listed, so either can be masked wherever it
    // shows up.
    const Substitution s = SubstituteVariables(R"({"p":"{{password}}"})", variables);
    EXPECT_EQ(s.secretValues, (std::vector<std::string>{"a\"b\\c\n", R"(a\"b\\c\u000a)"}));
}

TEST(SubstituteVariables, UnknownNameIsAnErrorWithItsPositionAndNothingReplaced) {
    const std::string body = "{\n  \"p\": \"{{password}}\",\n  \"x\": \"{{ nosuch }}\"}";
    const Substitution s = SubstituteVariables(body, kVariables);
    // The known {{password}} before it is not replaced either: text is the body unchanged and no
    // secret is listed.
    ASSERT_TRUE(s.unknown);
    EXPECT_EQ(*s.unknown, (UnknownVariable{"nosuch", body.find("{{ nosuch"), 3, 9}));
    EXPECT_EQ(s.text, body);
    EXPECT_TRUE(s.secretValues.empty());

    // The sentence gives the name without the blanks the body had inside the braces.
    const std::string sentence = DescribeUnknownVariable(*s.unknown, Reporter{});
    EXPECT_NE(sentence.find("{{nosuch}}"), std::string::npos) << sentence;
    EXPECT_NE(sentence.find("line 3, column 9"), std::string::npos) << sentence;

    // The first unknown name is the one reported.
    const Substitution two = SubstituteVariables("{{b1}}{{b2}}", {});
    ASSERT_TRUE(two.unknown);
    EXPECT_EQ(two.unknown->name, "b1");
    // Columns start at 1, so the "{{" that opens the body is column 1.
    EXPECT_EQ(two.unknown->column, 1u);
}

TEST(SubstituteVariables, FirstVariableOfANameAnswers) {
    // With two variables of one name, the earlier one in the list answers.
    const Substitution s =
        SubstituteVariables("{{a}}", {{"a", "first", false}, {"a", "second", false}});
    EXPECT_EQ(s.text, "first");
}

TEST(Variables, SecretNames) {
    struct Case {
        const char* name;
        bool secret;
    };
    // A name containing password, secret or token in any letter case is secret; a shorter piece
    // such as pass or tok is not.
    for (const Case& c :
         {Case{"password", true}, Case{"adminPassWord", true}, Case{"SECRET_KEY", true},
          Case{"access_token", true}, Case{"Token", true}, Case{"username", false},
          Case{"pass", false}, Case{"tok", false}, Case{"pin", false}}) {
        EXPECT_EQ(IsSecretName(c.name), c.secret) << c.name;
    }
    EXPECT_TRUE(IsSecret({"pin", "1", true}));
    EXPECT_FALSE(IsSecret({"pin", "1", false}));
    // However it was set: a --var named like a secret is secret.
    const auto fromCommandLine = ParseVariableAssignment("api_token=abc");
    ASSERT_TRUE(fromCommandLine);
    EXPECT_TRUE(IsSecret(*fromCommandLine));
}

TEST(Variables, AssignmentsFromTheCommandLine) {
    // The split is at the first '=', so the value may hold more of them or be empty; the name must
    // be non-empty and contain no blank.
    EXPECT_EQ(ParseVariableAssignment("user=admin"), (Variable{"user", "admin", false}));
    EXPECT_EQ(ParseVariableAssignment("body=a=b"), (Variable{"body", "a=b", false}));
    EXPECT_EQ(ParseVariableAssignment("empty="), (Variable{"empty", "", false}));
    EXPECT_FALSE(ParseVariableAssignment("noequals"));
    EXPECT_FALSE(ParseVariableAssignment("=value"));
    EXPECT_FALSE(ParseVariableAssignment("two words=x"));
}

TEST(Variables, OverridesReplaceValuesAndKeepTheSecretMark) {
    // An override takes the place and secret mark of the variable it replaces and changes only its
    // value; new names follow in their own order.
    const std::vector<Variable> merged = MergeVariables(
        {{"user", "a", false}, {"pin", "1", true}}, {{"pin", "2", false}, {"extra", "x", false}});
    EXPECT_EQ(merged, (std::vector<Variable>{
                          {"user", "a", false}, {"pin", "2", true}, {"extra", "x", false}}));
}

TEST(Variables, NamesUsedInABody) {
    // Each name is listed once, in order of first use; text that is not a name and an unclosed
    // "{{" add nothing.
    EXPECT_EQ(VariablesUsed("{{a}} {{ b }} {{a}} {{not a name}} {{c"),
              (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace morvane
