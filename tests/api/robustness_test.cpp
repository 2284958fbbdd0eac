// The exchange under input it must refuse or bound: fields too long for the request
// buffers, refused before any connection is made (plain and over TLS), and a server whose
// reply never ends, kept up to the reply buffer with notes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "api/exchange.h"
#include "api/net_wait.h"
#include "api/request_message.h"
#include "tests/support/exchange_input.h"
#include "tests/support/test_support.h"

namespace morvane {
namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

// 127.0.0.1 written with leading zeros (an octal 0177), `length` bytes long (or plain when
// shorter than that form): a host that resolves at once however long it is.
std::string PaddedLoopback(std::size_t length) {
    std::string host = "0177.0.0.1";
    if (length < host.size())
        return "127.0.0.1";
    host.insert(0, length - host.size(), '0');
    return host;
}

// A body that makes the whole request for `host` exactly `messageBytes` long: the longest
// request that fits is found, and a longer one has that many more bytes of body (the
// Content-Length keeps its number of digits there).
std::string BodyForMessageOf(std::size_t messageBytes, const std::string& host) {
    const std::size_t fitting = std::min(messageBytes, kMaxMessageBytes);
    for (std::size_t padding = 0; padding < kMessageBufferSize; ++padding) {
        const auto body = [](std::size_t n) { return "{\"p\":\"" + std::string(n, 'p') + "\"}"; };
        const TokenStore placeholder;
        const auto message =
            BuildApiRequest(placeholder, "2.0.0", "extension/query", host, body(padding));
        if (message && message->size() == fitting)
            return body(padding + messageBytes - fitting);
    }
    ADD_FAILURE() << "no body makes a request of " << messageBytes << " bytes";
    return "{}";
}

class ExchangeRobustness : public WithTestCa {
  protected:
    ExchangeInput Input(std::uint16_t port, bool https, const std::string& host,
                        const std::string& body) const {
        return MakeInput(https, port, host, body, "extension/query");
    }

    ExchangeLimits Limits() const {
        ExchangeLimits limits;
        limits.lookup = 3s;
        limits.connect = 3s;
        limits.handshake = 5s;
        limits.reply = 8s;
        limits.quiet = 300ms;
        return limits;
    }

    bool Run(Recorder& recorder, const ExchangeInput& input) {
        return RunExchange(input, recorder.Make(), tokens, tls, nullptr, Limits());
    }

    TokenStore tokens;
    TlsClient tls{*caFile};
};

constexpr const char* kHostTooLong = "The destination address is too long (at most 63 bytes).";
constexpr const char* kMessageTooLong = "The request is too long (at most 1023 bytes in all).";

// A host of 64 bytes or a request of 1024 bytes is refused with its message before any
// connection is made (so before any handshake). One byte less goes out whole.
TEST_F(ExchangeRobustness, OverlongFieldsAreRefusedAndNothingIsSent) {
    struct Case {
        const char* label;
        std::size_t hostBytes;
        std::size_t messageBytes;  // 0: a short body
        const char* message;       // null: sent
    } const cases[] = {
        {"host of 64 bytes", 64, 0, kHostTooLong},
        {"request of 1024 bytes", 9, 1024, kMessageTooLong},
        {"host of 63 bytes in a request of 1023 bytes", 63, 1023, nullptr},
    };
    const CertPtr cert = pki->Issue("127.0.0.1", "IP:127.0.0.1");
    const CtxPtr serverTls = pki->ServerContext(cert.get());
    for (const bool https : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (https ? " over TLS" : " in plain"));
            const std::string host = PaddedLoopback(c.hostBytes);
            const std::string body =
                c.messageBytes != 0 ? BodyForMessageOf(c.messageBytes, host) : "{}";
            Recorder recorder;
            if (c.message != nullptr) {
                // Refused before the network: a plain server shows that nobody came.
                LoopbackServer server({ConnectionScript{}});
                EXPECT_FALSE(Run(recorder, Input(server.Port(), https, host, body)));
                EXPECT_TRUE(recorder.OneExchange(ExchangeOutcome::Refused, c.message));
                EXPECT_TRUE(recorder.Records().empty());
                EXPECT_TRUE(server.NoConnectionBeforeProbe());
                continue;
            }
            const std::string reply = HttpReply("{\"status\":\"Success\"}");
            LoopbackServer server({Answer({reply})}, https ? serverTls.get() : nullptr);
            EXPECT_TRUE(Run(recorder, Input(server.Port(), https, host, body)));
            const ConnectionSeen seen = server.Seen(0);
            EXPECT_EQ(seen.handshakeOk, https);
            EXPECT_TRUE(recorder.OneExchange(ExchangeOutcome::Answered));
            EXPECT_EQ(seen.request.size(), c.messageBytes);
            EXPECT_NE(seen.request.find("\r\nHost: " + host + "\r\n"), std::string::npos);
            EXPECT_EQ(Entries(recorder), (std::vector<std::string>{seen.request, reply}));
        }
    }
}

// ---------------------------------------------------------------------------
// A server that never stops sending

struct EndlessReply {
    const char* label;
    std::string head;  // sent once, then `unit` for ever
    std::string unit;
    bool https;
    std::string note;  // the note after the cut note; empty: none, the reply counts as whole
};

std::ostream& operator<<(std::ostream& os, const EndlessReply& r) {
    return os << r.label;
}

// Accepts one connection, reads the request's first bytes and then sends without end
// until the client goes away (a failed write) or the test's limit passes.
class EndlessServer {
  public:
    EndlessServer(const EndlessReply& reply, SSL_CTX* tls) : m_reply(reply), m_tls(tls) {
        m_listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener.Get(), 4) != 0 ||
            ::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("listen");
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~EndlessServer() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    EndlessServer(const EndlessServer&) = delete;
    EndlessServer& operator=(const EndlessServer&) = delete;

    std::uint16_t Port() const { return m_port; }
    // Waits for the sending to end; true when the client ended it (not the time limit).
    bool WaitClientGone() {
        if (m_thread.joinable())
            m_thread.join();
        return m_clientGone;
    }
    std::size_t Sent() const { return m_sent; }

  private:
    void Run() {
        const SigpipeBlock noSigpipe;  // the TLS layer writes with plain write()
        const auto deadline = Clock::now() + 60s;
        pollfd p{m_listener.Get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return;
        const UniqueFd connection(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection)
            return;
        timeval tv{2, 0};
        ::setsockopt(connection.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(connection.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL* ssl = nullptr;
        if (m_tls != nullptr) {
            ssl = SSL_new(m_tls);
            SSL_set_fd(ssl, connection.Get());
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                return;
            }
        }
        char buffer[4096];
        const int got = ssl != nullptr
                            ? SSL_read(ssl, buffer, sizeof buffer)
                            : static_cast<int>(::recv(connection.Get(), buffer, sizeof buffer, 0));
        if (got > 0) {
            std::string block = m_reply.head;
            while (block.empty())
                block = m_reply.unit;
            while (Clock::now() < deadline && !m_stop) {
                const int n = ssl != nullptr
                                  ? SSL_write(ssl, block.data(), static_cast<int>(block.size()))
                                  : static_cast<int>(::send(connection.Get(), block.data(),
                                                            block.size(), MSG_NOSIGNAL));
                if (n <= 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                        continue;  // the same bytes again, as the TLS layer requires
                    m_clientGone = errno == EPIPE || errno == ECONNRESET;
                    break;
                }
                m_sent += static_cast<std::size_t>(n);
                // A short send keeps the rest of the block: the stream stays well formed.
                block.erase(0, static_cast<std::size_t>(n));
                while (block.size() < 16384)
                    block += m_reply.unit;
            }
        }
        if (ssl != nullptr)
            SSL_free(ssl);
    }

    const EndlessReply m_reply;
    SSL_CTX* const m_tls;
    UniqueFd m_listener;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_clientGone{false};
    std::atomic<std::size_t> m_sent{0};
    std::thread m_thread;
};

class EndlessReplies : public ExchangeRobustness,
                       public testing::WithParamInterface<EndlessReply> {};

// At most 204,800 bytes of a reply that never ends are kept, with the cut note. A reply
// that is not HTTP is read no further than that and counts as whole; an HTTP reply is read
// on towards the end its framing promises, until a limit on its size stops it, and fails.
// Either way the exchange leaves the connection well before the reply bound.
TEST_P(EndlessReplies, AreCutAtTheReplyBufferWithANote) {
    const EndlessReply& shape = GetParam();
    const CertPtr cert = pki->Issue("127.0.0.1", "IP:127.0.0.1");
    const CtxPtr serverTls = pki->ServerContext(cert.get());
    EndlessServer server(shape, shape.https ? serverTls.get() : nullptr);
    Recorder recorder;
    EXPECT_EQ(Run(recorder, Input(server.Port(), shape.https, "127.0.0.1", "{\"all\":true}")),
              shape.note.empty());
    EXPECT_TRUE(server.WaitClientGone()) << "the server could send for ever";

    std::string kept = shape.head;
    while (kept.size() < kMaxReplyBytes)
        kept += shape.unit;
    kept.resize(kMaxReplyBytes);
    const auto entries = Entries(recorder);
    ASSERT_EQ(entries.size(), 2U);
    ASSERT_TRUE(entries[1].starts_with(kept)) << "the kept bytes differ";
    // The notes go on lines of their own.
    std::string notes = entries[1].substr(kept.size());
    const std::string cut =
        std::string(kept.ends_with('\n') ? "" : "\n") + "[reply cut at 204800 bytes]";
    ASSERT_TRUE(notes.starts_with(cut)) << notes;
    notes.erase(0, cut.size());
    EXPECT_EQ(notes, shape.note.empty() ? "" : "\n" + shape.note);
    EXPECT_TRUE(recorder.OneExchange(shape.note.empty() ? ExchangeOutcome::Answered
                                                        : ExchangeOutcome::Failed));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, EndlessReplies,
    testing::Values(
        EndlessReply{"not HTTP", "", "{\"event\":\"flood\"},", false, ""},
        EndlessReply{"HTTP until close", "HTTP/1.1 200 OK\r\n\r\n", "0123456789", false,
                     "[reply not read to its end: body over 8388608 bytes]"},
        EndlessReply{"HTTP with a huge Content-Length",
                     "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", "abcdefgh", false,
                     "[reply not read to its end: body over 8388608 bytes]"},
        EndlessReply{"chunked without a last chunk",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "8\r\nchunk..\n\r\n",
                     false, "[reply not read to its end: body over 8388608 bytes]"},
        EndlessReply{"headers without end", "HTTP/1.1 200 OK\r\n", "X-Filler: never ends\r\n",
                     false, "[reply not read to its end: header section over 16384 bytes]"},
        EndlessReply{"HTTP until close over TLS", "HTTP/1.1 200 OK\r\n\r\n", "tls-data", true,
                     "[reply not read to its end: body over 8388608 bytes]"}),
    [](const testing::TestParamInfo<EndlessReply>& shape) {
        std::string name;
        for (const char c : std::string(shape.param.label))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

}  // namespace
}  // namespace morvane
