// Median time of one API exchange against a server on 127.0.0.1, plain and TLS 1.2,
// next to curl doing the same POST against the same server in the same run. The server
// answers every request with a small JSON reply and closes; the TLS server presents a
// certificate from a certificate authority made for this run and keeps sessions, so a
// client may resume them.
//
// TLS is timed three ways with one TlsClient, as the window and `send` use it: a full
// exchange (the kept sessions dropped before each one, so every handshake is a full
// one; the trust store is already loaded), a resumed exchange (second and later
// exchanges to the same host and port), and, for the record, the first exchange of a
// new TlsClient (trust store loaded within it). curl's figure is its own time_total,
// median. Goals: full exchange <= 1.0 x curl, resumed <= 0.5 x full.
//
//   exchange_bench [exchanges per mode, default 200]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/exchange.h"
#include "api/tls_client.h"
#include "api/token_store.h"
#include "core/unique_fd.h"
#include "core/wake_event.h"

namespace {

using namespace morvane;
using Clock = std::chrono::steady_clock;

const std::string kBody = "{\"username\":\"api\",\"password\":\"0c2a6e8b\",\"port\":\"8260\"}";
const std::string kReplyBody =
    "{\"errcode\":0,\"errmsg\":\"SUCCESS\",\"token\":\"3f1c9a7e5b2d4f60\",\"expire_time\":1800}";

// These deleters let unique_ptr free the OpenSSL objects on every path, including when Die throws
// partway through building the certificates.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
    void operator()(X509* p) const { X509_free(p); }
};
struct CtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The OpenSSL error queue is printed before the throw, so the message caught in main comes after
// the library's own reasons.
[[noreturn]] void Die(const char* what) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(what);
}

// The context names both issuer and subject, so the extension is built for this pair. X509_add_ext
// appends a copy at the end (-1), which is why the extension is freed here.
void Extend(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        Die("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed: its issuer name is its own subject, and the
// signer key is expected to be its own. The value 2 in X509_set_version selects an X.509 v3
// certificate, which the extensions require.
CertPtr MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* signer, long serial,
                 bool ca) {
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // The validity runs from one hour before now to one day after now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* const issuedBy = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuedBy));
    if (ca) {
        Extend(cert.get(), issuedBy, NID_basic_constraints, "critical,CA:TRUE");
        Extend(cert.get(), issuedBy, NID_key_usage, "critical,keyCertSign");
    } else {
        Extend(cert.get(), issuedBy, NID_subject_alt_name, "IP:127.0.0.1");
        Extend(cert.get(), issuedBy, NID_ext_key_usage, "serverAuth");
    }
    if (X509_sign(cert.get(), signer, EVP_sha256()) == 0)
        Die("sign");
    return cert;
}

// A request is complete once the header block has ended and the body has reached its
// Content-Length. Without that header the body length counts as zero.
bool RequestComplete(const std::string& request) {
    const auto end = request.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    std::size_t length = 0;
    // Both spellings are 15 characters long, so the number starts at at + 15. Only a header before
    // the blank line counts, and a later spelling found overrides an earlier one.
    for (const char* name : {"Content-Length:", "content-length:"}) {
        const auto at = request.find(name);
        if (at != std::string::npos && at < end) {
            length = std::strtoul(request.c_str() + at + 15, nullptr, 10);
        }
    }
    // For example, with the blank line at offset 180 and "Content-Length: 58", the request is
    // complete once it holds 180 + 4 + 58 = 242 bytes.
    return request.size() >= end + 4 + length;
}

// Answers one request per connection, one connection at a time, until stopped.
class BenchServer {
  public:
    // The socket is bound to loopback with a zero port, so the kernel picks a free port, which
    // getsockname reads back. The thread starts only after m_port is set.
    explicit BenchServer(SSL_CTX* tls) : m_tls(tls) {
        m_listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(m_listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener.Get(), 64) != 0 ||
            ::getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("listen");
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    // The destructor wakes the poll in Run through m_stop and waits for the thread, so no
    // connection is served after the object is gone.
    ~BenchServer() {
        m_stop.Signal();
        m_thread.join();
    }
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;
    std::uint16_t Port() const { return m_port; }

  private:
    void Run() {
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
            "Content-Length: " +
            std::to_string(kReplyBody.size()) + "\r\n\r\n" + kReplyBody;
        while (true) {
            pollfd fds[2] = {{m_listener.Get(), POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
            // A failed poll, such as one interrupted by a signal, is simply retried.
            if (::poll(fds, 2, -1) < 0)
                continue;
            // The stop event is checked before accept, so a waiting connection is not served once
            // stopping has begun.
            if ((fds[1].revents & POLLIN) != 0)
                return;
            UniqueFd conn(::accept4(m_listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn)
                continue;
            // A client that stalls must not hang the bench.
            const timeval timeout{5, 0};
            ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            ::setsockopt(conn.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            const int one = 1;
            ::setsockopt(conn.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Each connection is served to completion on this thread before the next accept. The
            // UniqueFd closes it at the end of the iteration, which matches the reply's
            // Connection: close.
            if (m_tls != nullptr) {
                ServeTls(conn.Get(), reply);
            } else {
                ServePlain(conn.Get(), reply);
            }
        }
    }

    // A peer that closes, fails, or stays silent past the 5 s receive timeout gets no reply.
    // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE in the bench.
    static void ServePlain(int fd, const std::string& reply) {
        std::string request;
        char buffer[4096];
        while (!RequestComplete(request)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    // Every SSL is made from the one shared server context, so the sessions it keeps are available
    // to later connections for resumption. The error queue is cleared on each exit, so a failed
    // handshake does not show up in a later Die.
    void ServeTls(int fd, const std::string& reply) {
        const SslPtr ssl(SSL_new(m_tls));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) {
            ERR_clear_error();
            return;
        }
        std::string request;
        char buffer[4096];
        while (!RequestComplete(request)) {
            const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (n <= 0) {
                ERR_clear_error();
                return;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl.get());
        ERR_clear_error();
    }

    SSL_CTX* m_tls;
    UniqueFd m_listener;
    std::uint16_t m_port = 0;
    WakeEvent m_stop;
    std::thread m_thread;
};

// For example, {3, 1, 2} gives 2, and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. No samples gives 0,
// which the ratio checks in main treat as no figure.
double MedianMicros(std::vector<double> samples) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const std::size_t mid = samples.size() / 2;
    return samples.size() % 2 == 1 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Figures {
    double exchange = 0;  // RunExchange, median, us
    int failures = 0;
    std::size_t resumed = 0;  // handshakes that resumed a session
};

enum class Sessions {
    Fresh,      // a new TlsClient for every exchange: the trust store is loaded in it
    Forgotten,  // one TlsClient, its sessions dropped before every exchange: full handshakes
    Kept,       // one TlsClient that keeps its sessions: every exchange after the first resumes
};

Figures TimeExchanges(bool https, std::uint16_t port, const std::string& caFile, int count,
                      Sessions sessions) {
    ExchangeInput input;
    input.https = https;
    input.port = port;
    input.host = "127.0.0.1";
    input.body = kBody;
    input.version = "2.0.0";
    input.requestName = "login";
    // A default Reporter has no callbacks set, so nothing is printed during the timed exchanges.
    const Reporter quiet;  // neither the entries nor the diagnostics are wanted here
    TokenStore tokens;
    // One TokenStore is shared by all exchanges of a mode. In Fresh mode the TlsClient is replaced
    // outside the timed span, so only the work inside RunExchange is measured.
    auto tls = std::make_unique<TlsClient>(caFile);
    if (https && sessions != Sessions::Fresh) {
        // Untimed: the trust store, and the session that the resumed ones start from.
        RunExchange(input, quiet, tokens, *tls);
    }

    Figures figures;
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        if (sessions == Sessions::Fresh) {
            tls = std::make_unique<TlsClient>(caFile);
        } else if (sessions == Sessions::Forgotten) {
            tls->ForgetSessions();
        }
        // The resumption count is read before and after each call, so the priming exchange above
        // is never counted. Failed exchanges still add their time to the samples.
        const std::size_t resumedBefore = tls->GetStats().resumed;
        const auto start = Clock::now();
        const bool ok = RunExchange(input, quiet, tokens, *tls);
        samples.push_back(Micros(Clock::now() - start));
        if (!ok)
            ++figures.failures;
        figures.resumed += tls->GetStats().resumed - resumedBefore;
    }
    figures.exchange = MedianMicros(std::move(samples));
    return figures;
}

// What loading the system's trust store costs (a TlsClient does it once).
double TimeTrustStoreLoad(int count) {
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        // The context is created outside the timed span, so only loading the default verify paths
        // is measured.
        const CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        const auto start = Clock::now();
        SSL_CTX_set_default_verify_paths(ctx.get());
        samples.push_back(Micros(Clock::now() - start));
    }
    return MedianMicros(std::move(samples));
}

struct CurlFigures {
    double total = 0;    // curl's own time_total, µs
    double process = 0;  // the whole curl process, start to exit, µs
    int failures = 0;
};

// The check passes only when "curl --version" exits with status 0 through the shell.
bool HaveCurl() {
    return std::system("curl --version >/dev/null 2>&1") == 0;
}

std::optional<CurlFigures> TimeCurl(bool https, std::uint16_t port, const std::string& caFile,
                                    const std::filesystem::path& bodyFile, int count) {
    if (!HaveCurl())
        return std::nullopt;
    // The command is built once. -w writes curl's time_total in seconds, and -o discards the reply
    // body. The TLS run pins both the lowest and highest version to 1.2, matching what TlsClient
    // offers by default.
    std::string command = "curl -s -o /dev/null -w '%{time_total}' -X POST";
    command += " -H 'Content-Type:application/json; charset=utf-8'";
    command += " --data-binary @'" + bodyFile.string() + "'";
    if (https)
        command += " --tlsv1.2 --tls-max 1.2 --cacert '" + caFile + "'";
    command += std::string(" '") + (https ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(port) + "/api/v2.0.0/login'";

    CurlFigures figures;
    std::vector<double> totals;
    std::vector<double> processes;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        // The process time also covers starting and reaping curl. A popen failure returns no
        // figures, which main prints the same way as curl being absent.
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return std::nullopt;
        char out[64] = {};
        const std::size_t n = std::fread(out, 1, sizeof out - 1, pipe);
        const int status = ::pclose(pipe);
        processes.push_back(Micros(Clock::now() - start));
        if (status != 0 || n == 0) {
            ++figures.failures;
            continue;
        }
        // A run is sampled only when curl exits with 0 and printed something. For example,
        // "0.001234" becomes 1234 us.
        totals.push_back(std::strtod(out, nullptr) * 1e6);
    }
    figures.total = MedianMicros(std::move(totals));
    figures.process = MedianMicros(std::move(processes));
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    // A count that is not a number parses as 0 and is raised to 1. curl and the new-TlsClient mode
    // run at most 50 times, so the default 200 gives 50 curl runs.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int curlCount = std::max(1, std::min(count, 50));

    // A certificate authority and a server certificate for 127.0.0.1, in a temp dir.
    std::string dirPattern =
        (std::filesystem::temp_directory_path() / "mad-exchange-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so dirPattern afterwards holds the
    // created directory's name.
    if (::mkdtemp(dirPattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = dirPattern;
    const std::string caFile = (dir / "ca.pem").string();
    const std::filesystem::path bodyFile = dir / "body.json";
    int status = 0;
    try {
        const PkeyPtr caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        const PkeyPtr serverKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        if (!caKey || !serverKey)
            Die("keygen");
        const CertPtr caCert = MakeCert("MAD Bench CA", caKey.get(), nullptr, caKey.get(), 1, true);
        const CertPtr serverCert =
            MakeCert("mad-bench-pbx", serverKey.get(), caCert.get(), caKey.get(), 2, false);
        if (std::FILE* f = std::fopen(caFile.c_str(), "wb")) {
            PEM_write_X509(f, caCert.get());
            std::fclose(f);
        }
        if (std::FILE* f = std::fopen(bodyFile.c_str(), "wb")) {
            std::fwrite(kBody.data(), 1, kBody.size(), f);
            std::fclose(f);
        }
        const CtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
        if (!serverCtx || SSL_CTX_use_certificate(serverCtx.get(), serverCert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(serverCtx.get(), serverKey.get()) != 1) {
            Die("server context");
        }

        // The servers are declared after serverCtx, so they are destroyed first and their threads
        // are joined before the context they use is freed.
        const BenchServer plainServer(nullptr);
        const BenchServer tlsServer(serverCtx.get());

        // One untimed round each to warm up.
        TimeExchanges(false, plainServer.Port(), caFile, 1, Sessions::Fresh);
        TimeExchanges(true, tlsServer.Port(), caFile, 1, Sessions::Fresh);

        const Figures plain =
            TimeExchanges(false, plainServer.Port(), caFile, count, Sessions::Kept);
        const Figures full =
            TimeExchanges(true, tlsServer.Port(), caFile, count, Sessions::Forgotten);
        const Figures resumed =
            TimeExchanges(true, tlsServer.Port(), caFile, count, Sessions::Kept);
        const Figures fresh =
            TimeExchanges(true, tlsServer.Port(), caFile, std::min(count, 50), Sessions::Fresh);
        const auto curlPlain = TimeCurl(false, plainServer.Port(), caFile, bodyFile, curlCount);
        const auto curlTls = TimeCurl(true, tlsServer.Port(), caFile, bodyFile, curlCount);

        std::printf(
            "One API exchange against 127.0.0.1 (connect, send, whole reply, close); "
            "median of %d runs (curl: %d runs, first TlsClient: %d runs)\n\n",
            count, curlCount, std::min(count, 50));
        auto curlText = [](const std::optional<CurlFigures>& c) -> std::string {
            if (!c)
                return "skipped: curl not installed";
            char text[64];
            std::snprintf(text, sizeof text, "%.0f us", c->total);
            return text;
        };
        std::printf("%-8s %-30s %-30s %-30s\n", "", "curl time_total",
                    "RunExchange, full handshake", "RunExchange, resumed");
        char plainText[32];
        std::snprintf(plainText, sizeof plainText, "%.0f us", plain.exchange);
        std::printf("%-8s %-30s %-30s %-30s\n", "plain", curlText(curlPlain).c_str(), plainText,
                    "-");
        char fullText[32];
        char resumedText[64];
        std::snprintf(fullText, sizeof fullText, "%.0f us", full.exchange);
        std::snprintf(resumedText, sizeof resumedText, "%.0f us (%zu of %d resumed)",
                      resumed.exchange, resumed.resumed, count);
        std::printf("%-8s %-30s %-30s %-30s\n\n", "tls1.2", curlText(curlTls).c_str(), fullText,
                    resumedText);

        // Each ratio is printed only when its denominator is a positive median, so a missing curl,
        // or curl runs that all failed, leave the line out.
        if (curlTls && curlTls->total > 0) {
            std::printf("full exchange / curl:     %.2f x  (goal <= 1.00: %s)\n",
                        full.exchange / curlTls->total,
                        full.exchange <= curlTls->total ? "met" : "missed");
        }
        if (full.exchange > 0) {
            std::printf("resumed / full exchange:  %.2f x  (goal <= 0.50: %s)\n",
                        resumed.exchange / full.exchange,
                        resumed.exchange <= 0.5 * full.exchange ? "met" : "missed");
        }
        if (curlPlain && curlPlain->total > 0) {
            std::printf("plain exchange / curl:    %.2f x\n", plain.exchange / curlPlain->total);
        }
        std::printf(
            "first exchange of a new TlsClient (trust store loaded in it): %.0f us; "
            "loading the default trust store alone: %.0f us\n",
            fresh.exchange, TimeTrustStoreLoad(std::min(count, 20)));
        if (curlTls) {
            std::printf("curl's whole process for one TLS exchange: %.0f us\n", curlTls->process);
        }
        for (const auto& [label, f] : {std::pair<const char*, const Figures&>{"plain", plain},
                                       {"full", full},
                                       {"resumed", resumed},
                                       {"first", fresh}}) {
            if (f.failures > 0) {
                std::printf("failures (%s): %d\n", label, f.failures);
                status = 1;
            }
        }
        for (const auto* c : {&curlPlain, &curlTls}) {
            if (*c && (*c)->failures > 0)
                std::printf("curl failures: %d\n", (*c)->failures);
        }
        // The Forgotten mode must never resume, and the Kept mode must resume every timed
        // exchange. Any other count makes the exit status 1, just as failures do.
        if (full.resumed != 0 || resumed.resumed != static_cast<std::size_t>(count)) {
            std::printf("unexpected: %zu full handshakes resumed, %zu of %d meant to resume did\n",
                        full.resumed, resumed.resumed, count);
            status = 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exchange_bench: %s\n", e.what());
        status = 1;
    }
    // remove_all reports through the error_code instead of throwing. It runs after the catch, so
    // the directory is also removed when the run threw.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
