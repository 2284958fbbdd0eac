// `send --var` and `send --profile` end to end against a loopback PBX: the body sent with
// the values in it, secret values masked in what is printed, an unknown variable sending
// nothing, and a profile's destination and variables from the settings file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QSettings>
#include <string>
#include <vector>

#include "tests/support/exchange_input.h"
#include "tests/support/send_run.h"
#include "tests/support/test_support.h"
#include "profiles/profile_store.h"

namespace morvane {
namespace {

using namespace test;

// The program's settings file lives under this test's own configuration directory.
class SendVariables : public testing::Test {
  protected:
    // The directory is static so it outlives every test in the suite. Setting XDG_CONFIG_HOME
    // before any test runs makes OpenProgramSettings and the send command use a settings file
    // under it.
    static void SetUpTestSuite() {
        static TempDir config;
        ::setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
    }
};

TEST_F(SendVariables, VarValuesAreSentAndSecretOnesMaskedInThePrint) {
    // The server replies once; its Seen record keeps the raw request for inspection.
    LoopbackServer server({Answer({HttpReply("{\"errcode\":0}")})});
    // Both option spellings are used, "--var NAME=VALUE" and "--var=NAME=VALUE", and each {{name}}
    // in the body is replaced by its value.
    const CommandRun run =
        RunSend({"--http", "--host", "127.0.0.1", "--port", std::to_string(server.Port()), "--body",
                 R"({"username":"{{user}}","password":"{{password}}"})", "--var", "user=admin",
                 "--var=password=Pa55-word", "login"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string body = R"({"username":"admin","password":"Pa55-word"})";
    EXPECT_NE(server.Seen(0).request.find(body), std::string::npos) << server.Seen(0).request;
    // The password value is missing from what is printed while the quoted admin value appears, so
    // only the secret value is masked.
    EXPECT_EQ(run.out.find("Pa55-word"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"admin\""), std::string::npos) << run.out;
}

TEST_F(SendVariables, UnknownVariableSendsNothingAndSaysWhich) {
    LoopbackServer server({Answer({HttpReply("{}")})});
    const CommandRun run =
        RunSend({"--http", "--host", "127.0.0.1", "--port", std::to_string(server.Port()), "--body",
                 "{\"a\":\"{{nosuch}}\"}", "--var", "user=x", "login"});
    // Exit status 1 with no connection accepted: the unknown {{nosuch}} stops the send before the
    // server is contacted. The error names the placeholder and suggests the option that would
    // supply it.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("{{nosuch}}"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--var nosuch=VALUE"), std::string::npos) << run.err;
    EXPECT_EQ(server.Accepted(), 0u);
}

TEST_F(SendVariables, BadVarIsAUsageError) {
    // Status 2, a usage error, both for a --var without "=" and for a profile name the settings do
    // not hold.
    EXPECT_EQ(RunSend({"--host", "127.0.0.1", "--var", "novalue", "login"}).status, 2);
    EXPECT_EQ(RunSend({"--host", "127.0.0.1", "--profile", "No such", "login"}).status, 2);
}

TEST_F(SendVariables, ProfileGivesDestinationAndVariablesAndVarOverrides) {
    // Two queued answers, one for each of the two sends below.
    LoopbackServer server({Answer({HttpReply("{}")}), Answer({HttpReply("{}")})});
    {
        const std::unique_ptr<QSettings> settings = OpenProgramSettings();
        ProfileStore store(*settings);
        Profile p = DefaultProfile();
        p.id = QStringLiteral("lab");
        p.name = QStringLiteral("Lab");
        p.host = QStringLiteral("127.0.0.1");
        p.port = server.Port();
        p.https = false;
        // The version 9.9.9 appears nowhere else, so finding it in the request line proves the
        // path came from the profile.
        p.apiVersion = QStringLiteral("9.9.9");
        p.variables = {{QStringLiteral("user"), QStringLiteral("from-profile"), false},
                       {QStringLiteral("apiToken"), QString(), false}};
        ASSERT_TRUE(store.Save(p));
    }
    const std::string body = R"({"u":"{{user}}","t":"{{apiToken}}"})";
    // The secret is given on the command line, so the keyring is not needed.
    CommandRun run =
        RunSend({"--profile", "Lab", "--body", body, "--var", "apiToken=tk-1", "login"});
    EXPECT_EQ(run.status, 0) << run.err;
    // rfind with position 0 matches only at the very start, so this checks the request's first
    // line exactly.
    EXPECT_EQ(server.Seen(0).request.rfind("POST /api/v9.9.9/login HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(server.Seen(0).request.find(R"({"u":"from-profile","t":"tk-1"})"), std::string::npos);
    EXPECT_EQ(run.out.find("tk-1"), std::string::npos) << run.out;

    // On this run, --var user=over wins over the profile's from-profile value, and the second
    // request shows it.
    run = RunSend(
        {"--profile=Lab", "--body", body, "--var", "apiToken=tk-2", "--var", "user=over", "login"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(server.Seen(1).request.find(R"({"u":"over","t":"tk-2"})"), std::string::npos);
}

}  // namespace
}  // namespace morvane
