// What the PBX says about a call, read from its reply's JSON: a table of bodies and the
// verdict each gives.
#include <gtest/gtest.h>

#include "api/pbx_verdict.h"

namespace morvane {
namespace {

TEST(PbxVerdict, BodiesAndTheirVerdicts) {
    struct Case {
        const char* name;
        std::string body;
        std::string verdict;
    };
    // An empty verdict means the body reports no failure. A status with a code gives "status: code
    // message", and a code without a status gives "code message". A success status in any letter
    // case gives nothing unless a nonzero code comes with it. Only top-level members of an object
    // count, and of two members with one name the later one wins.
    const Case cases[] = {
        {"the PBX's failure", R"({"status":"Failed","errcode":10005,"errmsg":"TOKEN INVALID"})",
         "Failed: 10005 TOKEN INVALID"},
        {"success", R"({"status":"Success","token":"abc","errcode":0})", ""},
        {"success in another case", R"({"status":"SUCCESS"})", ""},
        {"success in lower case", R"({"status":"success","errcode":"0"})", ""},
        {"a success with a code", R"({"status":"Success","errcode":20010,"errmsg":"NO RIGHT"})",
         "20010 NO RIGHT"},
        {"status alone", R"({"status":"Failed"})", "Failed"},
        {"status and message", R"({"status":"failed","errmsg":"LOGIN FAILED"})",
         "failed: LOGIN FAILED"},
        {"no status, a code", R"({"errcode":10002,"errmsg":"USER NOT EXIST"})",
         "10002 USER NOT EXIST"},
        {"no status, a code alone", R"({"errcode":-1})", "-1"},
        {"a code as a string", R"({"errcode":"10005","errmsg":"TOKEN INVALID"})",
         "10005 TOKEN INVALID"},
        {"a code as a string with blanks", R"({"errcode":" 10005 "})", "10005"},
        {"zero as a string", R"({"errcode":"000"})", ""},
        {"zero as a float", R"({"errcode":0.0})", ""},
        {"a code that is no number", R"({"errcode":"E42","errmsg":"x"})", ""},
        {"a code that is true", R"({"errcode":true})", ""},
        {"a status that is no string", R"({"status":1})", ""},
        {"an empty status", R"({"status":"","errmsg":"x"})", ""},
        {"a message without a failure", R"({"errmsg":"TOKEN INVALID"})", ""},
        {"members further in do not count", R"({"data":{"status":"Failed","errcode":10005}})", ""},
        {"not JSON", "status: Failed, errcode: 10005", ""},
        {"JSON cut short", R"({"status":"Failed","errcode":100)", ""},
        {"an array", R"([{"status":"Failed"}])", ""},
        {"a string", R"("Failed")", ""},
        {"empty", "", ""},
        {"blanks around", " \r\n{\"status\":\"Failed\"}\r\n ", "Failed"},
        {"control characters become blanks",
         "{\"status\":\"Failed\",\"errcode\":1,\"errmsg\":\"line one\\r\\n\\u001b[2Jtwo\\t\"}",
         "Failed: 1 line one [2Jtwo"},
        {"the later of two members", R"({"status":"Failed","status":"Success"})", ""},
    };
    // The row's name is printed with any mismatch, since the loop sets no trace.
    for (const Case& c : cases)
        EXPECT_EQ(PbxFailure(c.body), c.verdict) << c.name;
}

// A long message is cut at a character's start and says so; the text stays valid UTF-8.
TEST(PbxVerdict, LongMessageIsCutAtACharacter) {
    // 错 and 误 each take 3 bytes in UTF-8, so the message is 1200 bytes, and the test expects it to
    // be cut.
    std::string message;
    for (int i = 0; i < 200; ++i)
        message += "错误";
    const std::string verdict =
        PbxFailure(R"({"status":"Failed","errcode":7,"errmsg":")" + message + "\"}");
    // The limit covers the whole verdict, prefix and ellipsis included.
    ASSERT_LE(verdict.size(), kMaxPbxFailureBytes);
    // rfind from position 0 checks that the verdict starts with this text.
    EXPECT_EQ(verdict.rfind("Failed: 7 错误", 0), 0U) << verdict;
    // The ellipsis is one character of 3 bytes in UTF-8, so it is compared by its byte length.
    const std::string ellipsis = "…";
    ASSERT_GT(verdict.size(), ellipsis.size());
    EXPECT_EQ(verdict.substr(verdict.size() - ellipsis.size()), ellipsis);
    // What stands before the ellipsis is whole characters (3 bytes each) after the prefix.
    const std::size_t body = verdict.size() - ellipsis.size() - std::string("Failed: 7 ").size();
    EXPECT_EQ(body % 3, 0U) << verdict;
}

}  // namespace
}  // namespace morvane
