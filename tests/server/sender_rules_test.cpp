// Whom the report server takes reports from: the address it listens on, the allowed
// senders (addresses and CIDR ranges), and the cap on connections from one sender. Senders
// are told apart by binding their sockets to other loopback addresses (127.0.0.2, ...).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/report_server.h"
#include "server/sender_rules.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;

TEST(AddressRange, ParsesAddressesAndCidrRanges) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"192.168.1.10", true}, {"10.0.0.0/8", true},   {"0.0.0.0/0", true}, {"::1", true},
        {"fd00::/8", true},     {"10.0.0.0/33", false}, {"::/129", false},   {"10.0.0.0/", false},
        {"10.0.0.0/8x", false}, {"pbx.lan", false},     {"", false},         {"10.0.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseAddressRange(c.text).has_value(), c.valid) << c.text;

    struct Match {
        std::string range;
        std::string address;
        bool inside;
    };
    const Match matches[] = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.1.2.3/8", "10.9.9.9", true},  // host bits in the range do not matter
        {"192.168.1.10", "192.168.1.10", true},
        {"192.168.1.10", "192.168.1.11", false},
        {"127.0.0.0/30", "127.0.0.3", true},
        {"127.0.0.0/30", "127.0.0.4", false},
        {"0.0.0.0/0", "203.0.113.7", true},
        {"192.168.1.10", "::ffff:192.168.1.10", true},  // IPv4 through an IPv6 socket
        {"fd00::/8", "fd12::1", true},
        {"fd00::/8", "fe80::1", false},
        {"::1", "127.0.0.1", false},
    };
    for (const Match& m : matches) {
        const auto range = ParseAddressRange(m.range);
        ASSERT_TRUE(range) << m.range;
        EXPECT_EQ(range->Contains(boost::asio::ip::make_address(m.address)), m.inside)
            << m.range << " / " << m.address;
    }
}

// A client socket from `from` (a loopback address) to `to`:`port`; empty when the
// connection fails.
UniqueFd ConnectFrom(const std::string& from, const std::string& to, std::uint16_t port) {
    const bool v6 = to.find(':') != std::string::npos;
    UniqueFd s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s)
        return {};
    const timeval tv{5, 0};
    ::setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, to.c_str(), &a.sin6_addr);
        if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            return {};
        return s;
    }
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        if (::bind(s.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            return {};
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, to.c_str(), &a.sin_addr);
    if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return {};
    return s;
}

// Sends `report` from `from` and returns whether the server read it (it then closes after
// the object, or answers an HTTP report) rather than closing at once without reading.
std::string SendFrom(const std::string& from, std::uint16_t port, const std::string& report) {
    UniqueFd s = ConnectFrom(from, "127.0.0.1", port);
    if (!s)
        return "no connection";
    test::SendAll(s.Get(), report);
    return test::AnswerOrClose(s.Get());
}

class SenderRules : public ::testing::Test {
  protected:
    void StartServer(ServerSettings settings) {
        Reporter reporter = m_recorder.Make();
        reporter.reportItem = [this](const ReportItem& item) {
            std::lock_guard lock(m_itemsLock);
            m_items.push_back(item);
        };
        m_server = std::make_unique<ReportServer>(std::move(reporter), m_log);
        m_server->Start(0, std::move(settings));
        ASSERT_TRUE(m_recorder.WaitState(ServerState::Listening))
            << (m_recorder.Failures().empty() ? "" : m_recorder.Failures()[0]);
        m_port = m_recorder.ListeningPort();
    }
    std::vector<std::string> Logged() const { return test::LogEntries(test::ReadFile(m_path)); }
    // The items the server has reported once there are `count` of them (empty if they do not
    // come).
    std::vector<ReportItem> WaitItems(std::size_t count) {
        const bool came = test::Eventually([&] {
            std::lock_guard lock(m_itemsLock);
            return m_items.size() == count;
        });
        EXPECT_TRUE(came) << "expected " << count << " items";
        std::lock_guard lock(m_itemsLock);
        return came ? m_items : std::vector<ReportItem>{};
    }

    test::TempDir m_dir;
    std::string m_path = m_dir.File("log.txt");
    EventLog m_log{m_path};
    test::Recorder m_recorder;
    std::mutex m_itemsLock;
    std::vector<ReportItem> m_items;
    std::unique_ptr<ReportServer> m_server;
    std::uint16_t m_port = 0;
};

TEST_F(SenderRules, BoundToOneAddressTheServerIsNotReachedThroughAnother) {
    ServerSettings settings;
    settings.bind = "127.0.0.1";
    StartServer(settings);
    EXPECT_TRUE(ConnectFrom("", "127.0.0.1", m_port).Valid());
    EXPECT_FALSE(ConnectFrom("", "127.0.0.2", m_port).Valid());
}

TEST_F(SenderRules, BoundToIpv6LoopbackReportsArriveOverIpv6) {
    ServerSettings settings;
    settings.bind = "::1";
    m_server = std::make_unique<ReportServer>(m_recorder.Make(), m_log);
    m_server->Start(0, settings);
    ASSERT_TRUE(test::Eventually(
        [&] { return m_recorder.ListeningPort() != 0 || !m_recorder.Failures().empty(); }));
    if (!m_recorder.Failures().empty())
        GTEST_SKIP() << "no IPv6 loopback here: " << m_recorder.Failures()[0];
    m_port = m_recorder.ListeningPort();
    EXPECT_FALSE(ConnectFrom("", "127.0.0.1", m_port).Valid());
    UniqueFd peer = ConnectFrom("", "::1", m_port);
    ASSERT_TRUE(peer.Valid());
    test::SendAll(peer.Get(), "{\"over\":\"ipv6\"}");
    ASSERT_TRUE(m_recorder.WaitRecord("::1>>{\"over\":\"ipv6\"}"));
    EXPECT_EQ(Logged(), std::vector<std::string>{"{\"over\":\"ipv6\"}"});
}

TEST_F(SenderRules, OnlyAllowedSendersAreReadAndRefusalsAreSaidOnceAMinute) {
    ServerSettings settings;
    settings.allow = {*ParseAddressRange("127.0.0.2"), *ParseAddressRange("127.0.0.0/31")};
    StartServer(settings);
    EXPECT_EQ(SendFrom("127.0.0.2", m_port, "{\"from\":2}"), "");
    EXPECT_EQ(SendFrom("127.0.0.1", m_port, "{\"from\":1}"), "");
    ASSERT_TRUE(m_recorder.WaitRecord("127.0.0.1>>{\"from\":1}"));
    // 127.0.0.3 is outside both: closed at once, three times, said once.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(SendFrom("127.0.0.3", m_port, "{\"from\":3}"), "");
    const std::string refused = "refused a report from 127.0.0.3 (not in the allowed senders)";
    ASSERT_TRUE(m_recorder.WaitRecord(refused));
    ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().empty(); }));
    EXPECT_EQ(m_recorder.Count(refused), 1u);
    EXPECT_EQ(Logged(), (std::vector<std::string>{"{\"from\":2}", "{\"from\":1}"}));
}

TEST_F(SenderRules, OneSenderCannotTakeEveryConnection) {
    ServerSettings settings;
    settings.maxPerSender = 3;
    StartServer(settings);
    std::vector<UniqueFd> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(ConnectFrom("127.0.0.2", "127.0.0.1", m_port));
    ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().size() == 3; }));
    // The fourth from the same sender is closed at once, twice, and said once.
    for (int i = 0; i < 2; ++i) {
        UniqueFd extra = ConnectFrom("127.0.0.2", "127.0.0.1", m_port);
        ASSERT_TRUE(extra.Valid());
        pollfd p{extra.Get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        char byte = 0;
        EXPECT_LE(::recv(extra.Get(), &byte, 1, 0), 0);
    }
    const std::string refused = "refused a connection from 127.0.0.2 (3 at once from it already)";
    ASSERT_TRUE(m_recorder.WaitRecord(refused));
    EXPECT_EQ(m_recorder.Count(refused), 1u);
    // Another sender's reports still land.
    EXPECT_EQ(SendFrom("127.0.0.3", m_port, "{\"other\":1}"), "");
    ASSERT_TRUE(m_recorder.WaitRecord("127.0.0.3>>{\"other\":1}"));
    // Once one of the three goes, the sender may connect again.
    held.pop_back();
    ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().size() == 2; }));
    EXPECT_EQ(SendFrom("127.0.0.2", m_port, "{\"again\":1}"), "");
    ASSERT_TRUE(m_recorder.WaitRecord("127.0.0.2>>{\"again\":1}"));
    EXPECT_EQ(Logged(), (std::vector<std::string>{"{\"other\":1}", "{\"again\":1}"}));
}

TEST(SharedSecret, CarriedAsABearerTokenOrATokenParameter) {
    struct Case {
        std::string target;
        std::string authorization;
        SecretCheck check;
    };
    const std::string secret = "s3cret&more";
    const Case cases[] = {
        {"/report", "Bearer s3cret&more", SecretCheck::Carried},
        {"/report", "bearer   s3cret&more  ", SecretCheck::Carried},
        {"/report?token=s3cret%26more", "", SecretCheck::Carried},
        {"/report?a=1&token=s3cret%26more#x", "", SecretCheck::Carried},
        {"/report?token=wrong&token=s3cret%26more", "", SecretCheck::Carried},
        {"/report", "", SecretCheck::Missing},
        {"/report?mytoken=s3cret%26more", "", SecretCheck::Missing},
        {"/report", "Basic czNjcmV0", SecretCheck::Missing},
        {"/report", "Bearers3cret&more", SecretCheck::Missing},
        {"/report", "Bearer s3cret", SecretCheck::Wrong},        // a prefix of it
        {"/report", "Bearer s3cret&more!", SecretCheck::Wrong},  // longer
        {"/report", "Bearer S3CRET&MORE", SecretCheck::Wrong},   // the secret is exact
        {"/report?token=s3cret&more", "", SecretCheck::Wrong},   // '&' ends the parameter
        {"/report?token=s3cret%2", "", SecretCheck::Wrong},      // a broken escape
        {"/report?token=", "Bearer ", SecretCheck::Wrong},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckSecret(secret, c.target, c.authorization), c.check)
            << c.target << " / " << c.authorization;

    EXPECT_EQ(MaskSecret("Authorization: Bearer abc\r\n?token=abc", "abc"),
              "Authorization: Bearer ******\r\n?token=******");
    // What was offered is masked where it was offered, and nothing else changes.
    struct Shown {
        std::string raw;
        std::string shown;
    };
    const Shown shown[] = {
        {"POST /e?a=1&token=near%20miss&b=2 HTTP/1.1\r\nAuthorization: Bearer near-miss\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n\r\ntoken=x&near-miss",
         "POST /e?a=1&token=******&b=2 HTTP/1.1\r\nAuthorization: Bearer ******\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n\r\ntoken=x&near-miss"},
        {"POST /e?token=x HTTP/1.1\r\nauthorization: basic Zm9vOmJhcg==\r\n\r\nxxxx",
         "POST /e?token=****** HTTP/1.1\r\nauthorization: basic ******\r\n\r\nxxxx"},
        {"/e?token=abc#token=def", "/e?token=******#token=def"},
        {"{\"s\":\"s3cret&more\"} /e?token=", "{\"s\":\"******\"} /e?token="},
    };
    for (const Shown& c : shown)
        EXPECT_EQ(MaskReportSecrets(c.raw, secret), c.shown);
}

// The secret is masked however the request spells it: percent-encoded (either case, any of
// its bytes), '+' for a space, JSON escapes in a body; a `token` parameter's value is
// masked whatever the case of its name and wherever it stands in the target.
TEST(SharedSecret, MaskedInEverySpellingARequestCarries) {
    struct Case {
        std::string secret;
        std::string raw;
        std::string shown;
    };
    const Case cases[] = {
        {"hook-s3cret", "/?TOKEN=hook%2ds3cret", "/?TOKEN=******"},
        {"hook-s3cret", "/?x=%68%6F%6f%6B%2D%73%33%63%72%65%74&y", "/?x=******&y"},
        {"hook-s3cret", "/r;token=hook-s3cret", "/r;token=******"},
        {"hook-s3cret", "/token=hook-s3cret/more", "/token=******/more"},
        {"hook-s3cret", "/r?Token=near-miss&a=1;tOkEn=other#token=kept",
         "/r?Token=******&a=1;tOkEn=******#token=kept"},
        {"hook-s3cret", "/a/ToKeN=near/b?mytoken=kept&tokens=kept",
         "/a/ToKeN=******/b?mytoken=kept&tokens=kept"},
        {"hook-s3cret", "POST /r;TOKEN=x HTTP/1.1\r\nHost: token=kept\r\n\r\n",
         "POST /r;TOKEN=****** HTTP/1.1\r\nHost: token=kept\r\n\r\n"},
        // Bodies: the secret in a form, and JSON-escaped.
        {"hook-s3cret", "POST / HTTP/1.1\r\n\r\npassword=hook%2Ds3cret&n=1",
         "POST / HTTP/1.1\r\n\r\npassword=******&n=1"},
        {"hook-s3cret", "{\"pw\":\"hook\\u002ds3cret\",\"b\":\"\\u0068ook-s3cret\"}",
         "{\"pw\":\"******\",\"b\":\"******\"}"},
        {"a/b c", "{\"s\":\"a\\/b c\"} a/b+c a%2Fb%20c", "{\"s\":\"******\"} ****** ******"},
        {"a\\b", "{\"s\":\"a\\\\b\"} a\\b", "{\"s\":\"******\"} ******"},
        {"100%", "x=100%25&y=100%", "x=******&y=******"},
        // Near spellings that are not the secret stay.
        {"hook-s3cret", "hook-s3creT hook%2ds3cre hook%2", "hook-s3creT hook%2ds3cre hook%2"},
        {"hook-s3cret", "hook-hook-s3cret", "hook-******"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MaskReportSecrets(c.raw, c.secret), c.shown) << c.raw;
}

// A request refused for its size, or cut short, with the secret in it: the records do not
// show the secret either.
TEST_F(SenderRules, RefusedAndIncompleteRequestsDoNotShowTheSecret) {
    ServerSettings settings;
    settings.secret = "pbx-secret";
    StartServer(settings);
    const std::string head =
        "POST /r?token=pbx-secret HTTP/1.1\r\nHost: x\r\n"
        "Authorization: Bearer pbx-secret\r\n";
    EXPECT_TRUE(test::SendReport(m_port, head + "Content-Length: 999999\r\n\r\n{}")
                    .starts_with("HTTP/1.1 413 "));
    {
        // Cut short: the sender stops sending after part of its body.
        UniqueFd cut = test::Connect(m_port);
        ASSERT_TRUE(cut.Valid());
        ASSERT_TRUE(test::SendAll(cut.Get(), head + "Content-Length: 100\r\n\r\n{\"cut\":"));
        ::shutdown(cut.Get(), SHUT_WR);
        bool closed = false;
        EXPECT_EQ(test::ReadUntilClosed(cut.Get(), &closed), "");
        EXPECT_TRUE(closed);
    }
    ASSERT_TRUE(m_recorder.WaitRecords(
        [](const std::vector<std::string>& records) { return records.size() >= 3; }));
    for (const std::string& record : m_recorder.Records())
        EXPECT_EQ(record.find("pbx-secret"), std::string::npos) << record;
}

TEST_F(SenderRules, WithASecretOnlyReportsThatCarryItAreLoggedAndNoneShowsIt) {
    ServerSettings settings;
    settings.secret = "pbx-secret";
    StartServer(settings);

    const auto post = [&](const std::string& target, const std::string& fields,
                          const std::string& body) {
        return test::SendReport(m_port, "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + fields +
                                            "Content-Length: " + std::to_string(body.size()) +
                                            "\r\n\r\n" + body);
    };
    EXPECT_TRUE(post("/r", "Authorization: Bearer pbx-secret\r\n", "{\"n\":1}")
                    .starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(post("/r?token=pbx-secret", "", "{\"n\":2}").starts_with("HTTP/1.1 200 OK\r\n"));
    const std::string missing = post("/r", "", "{\"n\":3}");
    EXPECT_TRUE(missing.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << missing;
    EXPECT_NE(missing.find("WWW-Authenticate: Bearer\r\n"), std::string::npos);
    EXPECT_TRUE(post("/r", "Authorization: Bearer pbx-secreT\r\n", "{\"n\":4}")
                    .starts_with("HTTP/1.1 401 Unauthorized\r\n"));
    // A report that is not HTTP cannot carry the secret: no answer, not logged.
    EXPECT_EQ(test::SendReport(m_port, "{\"n\":5}"), "");

    ASSERT_TRUE(m_recorder.WaitRecords([](const std::vector<std::string>& records) {
        return records.size() >= 6;  // started, then one entry per report
    }));
    EXPECT_EQ(Logged(), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
    std::string all;
    for (const std::string& record : m_recorder.Records())
        all += record + "\n";
    EXPECT_EQ(all.find("pbx-secre"), std::string::npos) << all;
    EXPECT_NE(all.find("carries no shared secret; nothing logged]"), std::string::npos) << all;
    EXPECT_NE(all.find("carries a wrong shared secret; nothing logged]"), std::string::npos);
    EXPECT_NE(all.find("cannot carry the shared secret; nothing logged]"), std::string::npos);

    const std::vector<ReportItem> items = WaitItems(5);
    ASSERT_FALSE(items.empty());
    std::vector<std::pair<int, bool>> answers;
    for (const ReportItem& item : items) {
        answers.emplace_back(item.answeredStatus, item.logged);
        EXPECT_EQ(item.senderAddress, "127.0.0.1");
        EXPECT_NE(item.senderPort, 0);
        EXPECT_EQ(item.raw.find("pbx-secre"), std::string::npos);
    }
    EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{
                           {200, true}, {200, true}, {401, false}, {401, false}, {0, false}}));
    EXPECT_EQ(items[1].method, "POST");
    EXPECT_EQ(items[1].target, "/r?token=******");
    EXPECT_EQ(items[0].json, "{\"n\":1}");
    EXPECT_FALSE(items[4].http);
}

// An HTTP report with `fields` and `body`, sent from `from` on a connection of its own;
// returns the answer.
std::string PostFrom(const std::string& from, std::uint16_t port, const std::string& target,
                     const std::string& fields, const std::string& body) {
    return SendFrom(from, port,
                    "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + fields +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Settings confirmed while the server listens rule every connection accepted after them;
// one accepted before keeps the rules it came under, yet its entry no longer shows the new
// secret. Where the server listens stays as it was.
TEST_F(SenderRules, AppliedSettingsRuleConnectionsAcceptedAfterThem) {
    ServerSettings first;
    first.bind = "127.0.0.1";
    StartServer(first);

    // Open before the change: sends its report after it.
    UniqueFd early = ConnectFrom("127.0.0.5", "127.0.0.1", m_port);
    ASSERT_TRUE(early.Valid());
    ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().size() == 1; }));

    ServerSettings applied;
    applied.bind = "127.0.0.2";  // needs a new listener: not changed here
    applied.allow = {*ParseAddressRange("127.0.0.0/30"), *ParseAddressRange("127.0.0.5")};
    applied.maxPerSender = 1;
    applied.secret = "hook-s3cret";
    applied.replyStatus = 202;
    applied.replyBody = "{\"taken\":true}";
    applied.keepAlive = false;  // answers say so from now on
    m_server->ApplySettings(applied);

    const std::string accepted =
        "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 14\r\n"
        "Connection: close\r\n\r\n{\"taken\":true}";
    struct Case {
        std::string from;
        std::string target;
        std::string fields;
        std::string answerStart;  // empty: closed without an answer
    };
    const Case cases[] = {
        {"127.0.0.1", "/r", "Authorization: Bearer hook-s3cret\r\n", accepted},
        {"127.0.0.2", "/r?token=hook-s3cret", "", accepted},
        {"127.0.0.1", "/r", "", "HTTP/1.1 401 Unauthorized\r\n"},
        {"127.0.0.2", "/r?token=hook-s3creT", "", "HTTP/1.1 401 Unauthorized\r\n"},
        {"127.0.0.3", "/r", "Authorization: Bearer wrong\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
        {"127.0.0.4", "/r", "Authorization: Bearer hook-s3cret\r\n", ""},  // not allowed now
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string answer =
            PostFrom(c.from, m_port, c.target, c.fields, "{\"n\":" + std::to_string(++n) + "}");
        EXPECT_TRUE(c.answerStart.empty() ? answer.empty() : answer.starts_with(c.answerStart))
            << c.from << " " << c.target << " " << c.fields << ": " << answer;
    }
    // The bind address is the listener's: still reachable where it was, not where the
    // applied settings would have had it.
    EXPECT_FALSE(ConnectFrom("", "127.0.0.2", m_port).Valid());

    // The refused senders' connections close once the server has read their close, a moment
    // after their answers: then only the early one is open.
    ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().size() == 1; }));
    // The cap of one per sender holds for 127.0.0.1 now.
    UniqueFd held = ConnectFrom("127.0.0.1", "127.0.0.1", m_port);
    ASSERT_TRUE(held.Valid());
    ASSERT_TRUE(test::Eventually([&] { return m_server->Clients().size() == 2; }));
    EXPECT_EQ(
        PostFrom("127.0.0.1", m_port, "/r", "Authorization: Bearer hook-s3cret\r\n", "{\"n\":7}"),
        "");
    const std::string capped = "refused a connection from 127.0.0.1 (1 at once from it already)";
    ASSERT_TRUE(m_recorder.WaitRecord(capped));
    held.Reset();

    // The early connection was accepted with no secret, a plain 200 and kept connections:
    // so it is answered and kept, and the secret it carries is masked all the same.
    const std::string late =
        "POST /r?token=hook-s3cret HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n{\"n\":8}";
    ASSERT_TRUE(test::SendAll(early.Get(), late));
    EXPECT_EQ(test::ReadAnswers(early.Get(), 1), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

    const std::vector<ReportItem> items =
        WaitItems(6);  // five HTTP reports read, and the early one
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(Logged(), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":8}"}));
    std::string all;
    for (const std::string& record : m_recorder.Records())
        all += record + "\n";
    EXPECT_EQ(all.find("hook-s3c"), std::string::npos) << all;
    EXPECT_NE(all.find("refused a report from 127.0.0.4 (not in the allowed senders)"),
              std::string::npos)
        << all;
    std::vector<int> answers;
    for (const ReportItem& item : items) {
        answers.push_back(item.answeredStatus);
        EXPECT_EQ(item.raw.find("hook-s3c"), std::string::npos) << item.raw;
        EXPECT_EQ(item.target.find("hook-s3c"), std::string::npos) << item.target;
    }
    EXPECT_EQ(answers, (std::vector<int>{202, 202, 401, 401, 401, 200}));
    EXPECT_EQ(items.back().target, "/r?token=******");
}

// The server's own secret never shows, however the sender spelt it and wherever it put
// it: not in the entries, nor in the items' target, bytes and JSON. The log keeps each
// report's body as it was delivered, and so does the item's loggedText.
TEST_F(SenderRules, TheSecretShowsNowhereButInTheLoggedBodies) {
    ServerSettings settings;
    settings.secret = "hook-s3cret";
    StartServer(settings);

    const std::string bearer = "Authorization: Bearer hook-s3cret\r\n";
    struct Case {
        std::string target;
        std::string fields;
        std::string body;
        int status;
        std::string shownTarget;
    };
    const Case cases[] = {
        {"/?TOKEN=hook%2ds3cret", "", "{\"n\":1}", 401, "/?TOKEN=******"},
        {"/r;token=hook-s3cret", "", "{\"n\":2}", 401, "/r;token=******"},
        {"/token=hook-s3cret", "", "{\"n\":3}", 401, "/token=******"},
        {"/r?token=%68%6f%6f%6b-s3cret", "", "{\"n\":4}", 200, "/r?token=******"},
        {"/r", bearer, "{\"n\":5,\"pw\":\"hook-s3cret\"}", 200, "/r"},
        {"/r", bearer, "{\"n\":6,\"pw\":\"hook\\u002ds3cret\"}", 200, "/r"},
    };
    for (const Case& c : cases) {
        const std::string answer = PostFrom("127.0.0.1", m_port, c.target, c.fields, c.body);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer;
    }
    const std::vector<ReportItem> items = WaitItems(std::size(cases));
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(Logged(), (std::vector<std::string>{"{\"n\":4}", "{\"n\":5,\"pw\":\"hook-s3cret\"}",
                                                  "{\"n\":6,\"pw\":\"hook\\u002ds3cret\"}"}));
    for (const std::string& record : m_recorder.Records())
        EXPECT_EQ(record.find("s3cret"), std::string::npos) << record;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ReportItem& item = items[i];
        EXPECT_EQ(item.answeredStatus, cases[i].status);
        EXPECT_EQ(item.target, cases[i].shownTarget);
        for (const std::string* shown : {&item.raw, &item.target, &item.json})
            EXPECT_EQ(shown->find("s3cret"), std::string::npos) << *shown;
        EXPECT_EQ(item.loggedText, cases[i].body);
    }
    EXPECT_EQ(items[4].json, "{\"n\":5,\"pw\":\"******\"}");
}

// With a limit on reports, that many are taken and the rest refused, nothing logged; a
// report that could not be logged does not use up a place.
TEST_F(SenderRules, ALimitOnReportsTakesThatManyAndRefusesTheRest) {
    std::filesystem::create_directory(m_path);  // the log cannot be written at first
    ServerSettings settings;
    settings.maxReports = 2;
    StartServer(settings);
    const auto post = [&](const std::string& body) {
        return PostFrom("127.0.0.1", m_port, "/r", "", body);
    };
    EXPECT_TRUE(post("{\"n\":0}").starts_with("HTTP/1.1 503 ")) << "the log is a directory";
    std::filesystem::remove(m_path);
    struct Case {
        std::string body;
        std::string answerStart;
    };
    const Case cases[] = {
        {"{\"n\":1}", "HTTP/1.1 200 OK\r\n"},
        {"{\"n\":2}", "HTTP/1.1 200 OK\r\n"},
        {"{\"n\":3}", "HTTP/1.1 503 Service Unavailable\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(post(c.body).starts_with(c.answerStart)) << c.body;
    EXPECT_EQ(SendFrom("127.0.0.1", m_port, "{\"raw\":4}"), "");
    ASSERT_TRUE(m_recorder.WaitRecord(
        "127.0.0.1>>{\"raw\":4}\n[not logged: the limit of 2 reports was reached]"));
    EXPECT_EQ(m_recorder.Count("127.0.0.1>>POST /r HTTP/1.1\r\nHost: x\r\nContent-Length: "
                               "7\r\n\r\n{\"n\":3}\n[not logged: the limit of 2 reports was "
                               "reached; answered 503]"),
              1u);
    EXPECT_EQ(Logged(), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}));
    EXPECT_EQ(m_server->Counts().reportsTaken, 2u);
}

// Settings applied while the server is stopped do not outlast the next Start, which takes
// the settings given to it.
TEST_F(SenderRules, StartTakesItsOwnSettingsOverAppliedOnes) {
    m_server = std::make_unique<ReportServer>(m_recorder.Make(), m_log);
    ServerSettings applied;
    applied.secret = "never-used";
    m_server->ApplySettings(applied);
    m_server->Start(0, {});
    ASSERT_TRUE(m_recorder.WaitState(ServerState::Listening));
    m_port = m_recorder.ListeningPort();
    EXPECT_TRUE(
        PostFrom("127.0.0.1", m_port, "/r", "", "{\"open\":1}").starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(Logged(), std::vector<std::string>{"{\"open\":1}"});
}

}  // namespace
}  // namespace morvane
