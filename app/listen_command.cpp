// `MorvaneAPIDemo listen`: the report server without a window. Records-pane entries go to
// standard output, message boxes to standard error, reports to log.txt in the working
// directory. SIGINT, SIGTERM or SIGHUP (or the report limit) stops the server. Printing
// runs beside the server and never holds it up: a report is logged and answered whatever
// becomes of standard output.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/command_history.h"
#include "app/commands.h"
#include "app/console.h"
#include "app/output_queue.h"
#include "core/defaults.h"
#include "formats/har.h"
#include "core/port_field.h"
#include "formats/redaction.h"
#include "core/reporter.h"
#include "core/unique_fd.h"
#include "core/wake_event.h"
#include "server/report_json.h"
#include "server/report_server.h"
#include "server/sender_rules.h"

namespace morvane {

namespace {

// How long each output queue is given at exit to pass on what it still holds to its reader.
constexpr std::chrono::milliseconds kOutputDrain{2000};

// The default port is printed twice, in the summary and under --port, hence the two arguments.
void PrintListenHelp() {
    std::printf(
        "Usage: MorvaneAPIDemo listen [--port PORT] [--bind ADDRESS] [--allow RANGE]...\n"
        "                             [--max-per-sender N] [--secret TEXT | --secret-file FILE]\n"
        "                             [--tls-cert FILE --tls-key FILE]\n"
        "                             [--reply-status CODE] [--reply-body TEXT] [--json]\n"
        "                             [--max-reports N] [--har FILE [--har-secrets]]\n"
        "                             [--history [--history-file FILE]]\n"
        "                             [--no-keep-alive]\n"
        "                             [--nats URLS [--nats-subject SUBJECT] [NATS options]]\n"
        "\n"
        "Runs the report server without a window: listens on PORT (default %u, 1025 to\n"
        "65535) on every local IPv4 address and reads the reports senders send, several\n"
        "on one connection when the sender keeps it open (HTTP/1.1 keep-alive).\n"
        "Each records-pane entry is printed to standard output behind a time line; each\n"
        "report's JSON object is appended to log.txt in the working directory. HTTP\n"
        "reports are answered with 200 OK.\n"
        "\n"
        "Options:\n"
        "  --port PORT       the port to listen on (default %u)\n"
        "  --bind ADDRESS    listen on this local address only (IPv4 or IPv6, such as\n"
        "                    127.0.0.1 or ::1; default: every local IPv4 address)\n"
        "  --allow RANGE     take reports only from this address or CIDR range\n"
        "                    (192.168.1.10, 10.0.0.0/8, fd00::/8); repeat for more; others\n"
        "                    are closed at once, with one entry per address a minute\n"
        "  --max-per-sender N  at most N connections at once from one address\n"
        "                    (default 256)\n"
        "  --secret TEXT     take an HTTP report only when it carries TEXT as\n"
        "                    \"Authorization: Bearer TEXT\" or as ?token=TEXT; others are\n"
        "                    answered 401 and not logged, reports that are not HTTP are\n"
        "                    refused (TEXT shows in the process list: prefer --secret-file)\n"
        "  --secret-file FILE  the same, with the secret read from FILE's first line\n"
        "  --tls-cert FILE   receive over HTTPS with this PEM certificate (chain) ...\n"
        "  --tls-key FILE    ... and its PEM private key (TLS 1.2 or 1.3)\n"
        "  --reply-status CODE  answer a logged report with CODE (200 to 299; default 200)\n"
        "  --reply-body TEXT  ... and this body (sent as application/json when it starts\n"
        "                    with { or [, else as text; default: none)\n"
        "  --json            print one JSON object per report on standard output (time,\n"
        "                    sender, port, method, path, status, logged, report), one\n"
        "                    line each, flushed per line; the entries go to standard error\n"
        "  --max-reports N   stop after N reports have been received and logged\n"
        "  --har FILE        also write every report to FILE as an HTTP Archive (HAR 1.2)\n"
        "                    entry (the sender's request and our answer); the file is a\n"
        "                    whole archive after each one, so a killed server leaves it\n"
        "                    readable. Secrets are masked in it as ******: ?token=,\n"
        "                    Authorization, Cookie and Set-Cookie values, and JSON\n"
        "                    members named like password, secret or token. When a write\n"
        "                    fails (the disk is full), the file is cut back to the\n"
        "                    last whole archive and nothing more is written to it; the\n"
        "                    server goes on logging and answering, and the exit status\n"
        "                    is 1\n"
        "  --har-secrets     write the secrets to the --har file as they are\n"
        "  --history         also record every report in the History the window shows\n"
        "                    ($XDG_DATA_HOME/MorvaneAPIDemo/history.sqlite), a moment\n"
        "                    after it is answered: no answer waits for it. Reports it\n"
        "                    could not record (the database cannot be written or falls\n"
        "                    behind) are counted and said once on standard error; they\n"
        "                    are in log.txt\n"
        "  --history-file FILE  record into FILE instead (implies --history)\n"
        "  --no-keep-alive   answer every report with \"Connection: close\" and close its\n"
        "                    connection (one report per connection), for senders that\n"
        "                    need that; by default a connection stays open for the\n"
        "                    sender's next report, up to 1000 reports, until 60 s pass\n"
        "                    without one\n"
        "  --nats URLS       also publish every logged report to NATS JetStream through\n"
        "                    these servers (nats://host:port or tls://host:port, several\n"
        "                    separated by commas; reconnects across them); the message\n"
        "                    is the report's --json object without status and logged,\n"
        "                    with a Nats-Msg-Id of its own (HOST-RUN-SEQUENCE), so that\n"
        "                    a publish made again is kept once. An HTTP report is then\n"
        "                    answered 200 only once the stream has acknowledged it too;\n"
        "                    503 when no server is reachable or no acknowledgement comes\n"
        "                    within 5 s (delivery is at least once). A stream must take\n"
        "                    the subject (nats stream add)\n"
        "  --nats-subject SUBJECT  the subject to publish on (default pbx.reports)\n"
        "  --nats-user USER  the NATS user (or user:password@ in the URLs) ...\n"
        "  --nats-password-file FILE  ... and the password, from FILE's first line (or\n"
        "                    the environment variable MORVANE_NATS_PASSWORD)\n"
        "  --nats-token-file FILE  a NATS token from FILE's first line (or the\n"
        "                    environment variable MORVANE_NATS_TOKEN; --nats-token TEXT\n"
        "                    shows in the process list)\n"
        "  --nats-creds FILE  a NATS .creds file (user JWT and NKey seed)\n"
        "  --nats-ca FILE    trust these PEM certificates for TLS to NATS (and use TLS)\n"
        "  --help            print this text\n"
        "\n"
        "An HTTP report is answered 200 only once its line is in log.txt; when log.txt\n"
        "cannot be written it is answered 503, so the sender sends it again. Malformed\n"
        "requests are answered 400, 408, 413 or 431 and not logged.\n"
        "\n"
        "SIGINT (Ctrl+C), SIGTERM or SIGHUP stops the server. Standard output that is\n"
        "slow, full or closed loses printed entries, never reports. The exit status is 0\n"
        "after a clean stop, 1 when the server could not start or the --har file could\n"
        "not be written, 2 for a wrong command line.\n",
        static_cast<unsigned>(kDefaultListenPort), static_cast<unsigned>(kDefaultListenPort));
}

// Everything the command line sets: the server's part goes into settings, and the rest stays with
// the command.
struct ListenOptions {
    // Starts at the default and is range-checked only after parsing, so a bad --port ends with the
    // port message, not a parse error.
    long long port = kDefaultListenPort;
    long long maxReports = 0;  // 0: no limit
    ServerSettings settings;
    bool json = false;
    bool help = false;
    std::string har;  // --har: the archive's path
    bool harSecrets = false;  // --har-secrets: the archive keeps the secrets
    bool history = false;     // --history
    std::optional<std::string> historyFile;  // --history-file
};

// The first line of the file at `path`, without its line end; false when it cannot be read.
bool ReadFirstLine(std::string_view path, std::string& line) {
    // A missing file and an empty file both fail, since getline extracts nothing from either.
    std::ifstream file{std::string(path)};
    if (!file || !std::getline(file, line))
        return false;
    // Drops the carriage return a file with CRLF line ends leaves behind.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

// Returns false (after saying why on standard error) for a wrong command line.
bool ParseListenOptions(int argc, char** argv, ListenOptions& options) {
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> value;
        // --name=value is split at the first '=', so the value may be empty or hold more '='
        // signs; arguments not starting with -- are looked up whole.
        if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != arg.npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // --help is taken even with a value (--help=x) and parsing goes on, so a wrong option
        // later on the line still fails.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        // These flags match here only without a value; given with one, they fall through to the
        // errors near the end of the chain.
        if (arg == "--json" && !value) {
            options.json = true;
            continue;
        }
        if (arg == "--har-secrets" && !value) {
            options.harSecrets = true;
            continue;
        }
        if (arg == "--history" && !value) {
            options.history = true;
            continue;
        }
        if (arg == "--no-keep-alive" && !value) {
            options.settings.keepAlive = false;
            continue;
        }
        // Every option that takes a value, plus the flags, which arrive here only when written
        // with =value; any other name is unknown.
        if (arg != "--port" && arg != "--max-reports" && arg != "--bind" && arg != "--allow" &&
            arg != "--max-per-sender" && arg != "--secret" && arg != "--secret-file" &&
            arg != "--tls-cert" && arg != "--tls-key" && arg != "--reply-status" &&
            arg != "--reply-body" && arg != "--json" && arg != "--har" && arg != "--history" &&
            arg != "--history-file" && arg != "--no-keep-alive" && !arg.starts_with("--nats")) {
            std::fprintf(stderr, "listen: unknown option '%s' (see listen --help)\n", argv[i]);
            return false;
        }
        // Of the --nats family only these names exist; without this check --nats-foo would pass
        // the starts_with test above.
        if (arg.starts_with("--nats") && arg != "--nats" && arg != "--nats-subject" &&
            arg != "--nats-user" && arg != "--nats-password-file" && arg != "--nats-token" &&
            arg != "--nats-token-file" && arg != "--nats-creds" && arg != "--nats-ca") {
            std::fprintf(stderr, "listen: unknown option '%s' (see listen --help)\n", argv[i]);
            return false;
        }
        // A value not given with = is the next argument, whatever it looks like: --secret --json
        // takes "--json" as the secret.
        if (!value) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "listen: %s needs a value (see listen --help)\n", argv[i]);
                return false;
            }
            value = argv[++i];
        }
        StreamSettings& stream = options.settings.stream;
        if (arg == "--nats") {
            // StreamUrlsProblem returns an empty string when the list is acceptable, else the
            // reason printed here.
            if (const std::string problem = StreamUrlsProblem(*value); !problem.empty()) {
                std::fprintf(stderr, "listen: --nats: %s\n", problem.c_str());
                return false;
            }
            stream.urls = std::string(*value);
        } else if (arg == "--nats-subject") {
            if (!IsPublishSubject(*value)) {
                std::fputs("listen: --nats-subject needs a subject without spaces or wildcards\n",
                           stderr);
                return false;
            }
            stream.subject = std::string(*value);
        } else if (arg == "--nats-user") {
            stream.user = std::string(*value);
        } else if (arg == "--nats-token") {
            stream.token = std::string(*value);
        } else if (arg == "--nats-password-file" || arg == "--nats-token-file") {
            std::string secret;
            // An empty first line counts as unreadable, so a blank file never sets an empty NATS
            // secret.
            if (!ReadFirstLine(*value, secret) || secret.empty()) {
                std::fprintf(stderr, "listen: cannot read %s from '%s'\n",
                             arg == "--nats-token-file" ? "the NATS token" : "the NATS password",
                             std::string(*value).c_str());
                return false;
            }
            (arg == "--nats-token-file" ? stream.token : stream.password) = std::move(secret);
        } else if (arg == "--nats-creds") {
            stream.credsFile = std::string(*value);
        } else if (arg == "--nats-ca") {
            stream.caFile = std::string(*value);
        } else if (arg == "--port") {
            // Like the window's port field: text that is not a number reads as 0.
            options.port = ParsePortField(*value).value;
        } else if (arg == "--bind") {
            const auto address = ParseAddressRange(*value);
            if (!address || value->find('/') != std::string_view::npos) {
                std::fprintf(stderr, "listen: --bind needs an IPv4 or IPv6 address, not '%s'\n",
                             std::string(*value).c_str());
                return false;
            }
            options.settings.bind = std::string(*value);
        } else if (arg == "--allow") {
            const auto range = ParseAddressRange(*value);
            if (!range) {
                std::fprintf(stderr,
                             "listen: --allow needs an address or a CIDR range (10.0.0.0/8), "
                             "not '%s'\n",
                             std::string(*value).c_str());
                return false;
            }
            // Each --allow adds one range to the list; repeating the option collects them all.
            options.settings.allow.push_back(*range);
        } else if (arg == "--tls-cert") {
            options.settings.tlsCertFile = std::string(*value);
        } else if (arg == "--tls-key") {
            options.settings.tlsKeyFile = std::string(*value);
        } else if (arg == "--reply-status") {
            const auto code = ParseWholeNumber(*value);
            // The range is inclusive: 200 and 299 pass; 199, 300 and text such as 2xx do not.
            if (!code || *code < 200 || *code > 299) {
                std::fputs("listen: --reply-status needs a success code from 200 to 299\n", stderr);
                return false;
            }
            options.settings.replyStatus = static_cast<int>(*code);
        } else if (arg == "--har") {
            options.har = std::string(*value);
        } else if (arg == "--history-file") {
            // An explicit empty name, as in --history-file=, is refused rather than falling back
            // to the default path.
            if (value->empty()) {
                std::fputs("listen: --history-file needs a file name\n", stderr);
                return false;
            }
            options.historyFile = std::string(*value);
            // Naming a file turns the History on, so --history need not be given as well.
            options.history = true;
        } else if (arg == "--reply-body") {
            options.settings.replyBody = std::string(*value);
        } else if (arg == "--json") {
            // --json=..., --history=... and --no-keep-alive=... end up in these branches: each
            // flag takes no value.
            std::fputs("listen: --json takes no value\n", stderr);
            return false;
        } else if (arg == "--history") {
            std::fputs("listen: --history takes no value (see --history-file)\n", stderr);
            return false;
        } else if (arg == "--no-keep-alive") {
            std::fputs("listen: --no-keep-alive takes no value\n", stderr);
            return false;
        } else if (arg == "--secret" || arg == "--secret-file") {
            std::string secret(*value);
            if (arg == "--secret-file") {
                std::ifstream file{std::string(*value)};
                // Only the first line is the secret; getline fails on an empty file.
                if (!file || !std::getline(file, secret)) {
                    std::fprintf(stderr, "listen: cannot read the secret from '%s'\n",
                                 std::string(*value).c_str());
                    return false;
                }
                if (!secret.empty() && secret.back() == '\r')
                    secret.pop_back();
            }
            // An empty secret is refused for both --secret and --secret-file.
            if (secret.empty()) {
                std::fprintf(stderr, "listen: %s needs a secret that is not empty\n",
                             std::string(arg).c_str());
                return false;
            }
            options.settings.secret = std::move(secret);
        } else if (arg == "--max-per-sender") {
            const auto count = ParseWholeNumber(*value);
            // 0 and negatives are refused, so each sender is allowed at least one connection.
            if (!count || *count <= 0) {
                std::fputs("listen: --max-per-sender needs a whole number above 0\n", stderr);
                return false;
            }
            options.settings.maxPerSender = static_cast<std::size_t>(*count);
        } else {
            // Only --max-reports is left once the names above are checked.
            const auto count = ParseWholeNumber(*value);
            if (!count || *count <= 0) {
                std::fputs("listen: --max-reports needs a whole number above 0\n", stderr);
                return false;
            }
            options.maxReports = *count;
            // Exactly that many: the server answers later ones 503 until it has stopped.
            options.settings.maxReports = static_cast<std::uint64_t>(*count);
        }
    }
    return true;
}

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread it starts) for
// as long as it lives, so that they arrive only through its signalfd.
class TerminationSignals {
  public:
    // The mask changes before the signalfd is made, so a signal arriving in between stays pending
    // and is read from the descriptor instead of ending the process.
    TerminationSignals() {
        ::sigemptyset(&m_signals);
        ::sigaddset(&m_signals, SIGINT);
        ::sigaddset(&m_signals, SIGTERM);
        ::sigaddset(&m_signals, SIGHUP);
        ::pthread_sigmask(SIG_BLOCK, &m_signals, &m_previous);
        // Non-blocking, so the destructor's draining loop stops once nothing is pending; when
        // signalfd fails the descriptor stays negative, which the caller checks.
        m_fd.Reset(::signalfd(-1, &m_signals, SFD_NONBLOCK | SFD_CLOEXEC));
    }
    ~TerminationSignals() {
        // Take the signals that came, so that unblocking does not deliver them again.
        signalfd_siginfo info{};
        // Reads until read comes back short or fails, that is, until no signal is pending.
        while (m_fd && ::read(m_fd.Get(), &info, sizeof info) == sizeof info) {
        }
        // The descriptor is closed before the old mask returns.
        m_fd.Reset();
        ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    int Fd() const { return m_fd.Get(); }

  private:
    sigset_t m_signals{};
    // The mask as it was before, restored whole, so a thread that already blocked these signals
    // keeps them blocked.
    sigset_t m_previous{};
    UniqueFd m_fd;
};

}  // namespace

// Checks the options before opening anything, sets up signals and output queues before the server
// starts, and shuts the server down before the History and the outputs are closed, so that what
// the server still reports has somewhere to go. Returns 2 for a wrong command line and 1 when
// something cannot be opened or started.
int RunListenCommand(int argc, char** argv) {
    ListenOptions options;
    if (!ParseListenOptions(argc, argv, options))
        return 2;
    // --help wins once the line has parsed: nothing is opened or started.
    if (options.help) {
        PrintListenHelp();
        return 0;
    }
    // Answers with 204 or 205 carry no body in HTTP, so a body with them is a command-line error
    // (status 2).
    if ((options.settings.replyStatus == 204 || options.settings.replyStatus == 205) &&
        !options.settings.replyBody.empty()) {
        std::fprintf(stderr, "listen: a %d answer has no body: leave out --reply-body\n",
                     options.settings.replyStatus);
        return 2;
    }
    // Both TLS files or neither: giving just one of them is refused.
    if (options.settings.tlsCertFile.empty() != options.settings.tlsKeyFile.empty()) {
        std::fputs("listen: --tls-cert and --tls-key go together\n", stderr);
        return 2;
    }
    // The environment fills the token or password only where neither the command line nor a file
    // gave one.
    StreamSettings& stream = options.settings.stream;
    // Secrets for NATS may come from the environment (a service's environment file), which
    // the process list does not show.
    if (const char* token = std::getenv("MORVANE_NATS_TOKEN"); token != nullptr && stream.token.empty())
        stream.token = token;
    if (const char* password = std::getenv("MORVANE_NATS_PASSWORD");
        password != nullptr && stream.password.empty())
        stream.password = password;
    // Options that only serve a stream are refused without --nats; token and password are left out
    // of the check because they may come from the environment.
    if (!stream.Enabled() && (stream.subject != kDefaultStreamSubject || !stream.user.empty() ||
                              !stream.credsFile.empty() || !stream.caFile.empty())) {
        std::fputs("listen: the --nats-... options go with --nats\n", stderr);
        return 2;
    }
    // --port takes any text, so the range is checked here: --port 80, or --port abc (read as 0),
    // ends with status 2.
    if (!PortField{options.port}.IsListenPort()) {
        std::fputs("Please enter an appropriate port.\n", stderr);
        return 2;
    }

    EnsureStandardDescriptors();
    // A reader of standard output that has gone away must not end the server.
    struct sigaction ignore {};
    struct sigaction previousPipe {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previousPipe);
    // Puts the saved SIGPIPE handler back on every return below, the early ones included.
    struct RestorePipe {
        const struct sigaction& previous;
        ~RestorePipe() { ::sigaction(SIGPIPE, &previous, nullptr); }
    } restorePipe{previousPipe};

    // Made before the output queues and the server, so the threads they start inherit the blocked
    // mask and the signals reach only the signalfd.
    TerminationSignals signals;
    // errno still holds the reason signalfd failed.
    if (signals.Fd() < 0) {
        std::fprintf(stderr, "listen: cannot watch for signals: %s\n", std::strerror(errno));
        return 1;
    }
    // A failure to build the event arrives as std::system_error and ends the command with status 1
    // before anything is started.
    std::optional<WakeEvent> done;
    try {
        done.emplace();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "listen: %s\n", e.what());
        return 1;
    }

    // Built in optionals for the same reason: a failure to create a queue is caught and reported
    // instead of escaping.
    std::optional<OutputQueue> out;
    std::optional<OutputQueue> err;
    try {
        out.emplace(STDOUT_FILENO);
        err.emplace(STDERR_FILENO);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "listen: %s\n", e.what());
        return 1;
    }
    // Read after the loop to skip Stop after a failed start and to choose the exit status.
    std::atomic<bool> failed{false};
    Reporter reporter;
    // With --json, standard output carries the JSON lines alone and the entries go to
    // standard error.
    OutputQueue& entries = options.json ? *err : *out;
    // Each entry is stamped when it is printed: a time line, the text indented by two spaces, then
    // a blank line.
    reporter.appendRecord = [&entries](std::string text) {
        entries.Print(LocalTimeText() + "\n  " + text + "\n\n");
    };
    if (options.json) {
        // With --json, lines dropped from standard output are replaced by one JSON object giving
        // their count, so the stream stays one object per line.
        out->SetDropNotice([](std::size_t dropped) {
            return "{\"dropped\":" + std::to_string(dropped) +
                   ",\"note\":\"reports not printed: the output was not read fast enough; "
                   "they are in log.txt\"}\n";
        });
    }
    // --har: every report goes to the archive as well, which is whole after each entry.
    // A write that fails is said once; the server goes on (log.txt is the record) and the
    // exit status says it.
    HarFileWriter har;
    std::atomic<bool> harFailed{false};
    // By default the archive masks secrets; --har-secrets switches to a redaction that keeps
    // everything.
    const Redaction harRedaction = options.harSecrets ? Redaction::KeepAll() : Redaction{};
    if (!options.har.empty()) {
        std::string error;
        // The archive opens before the server starts, so a path that cannot be written ends the
        // command with status 1 before any report is taken.
        if (!har.Open(options.har, &error)) {
            std::fprintf(stderr, "listen: cannot write %s: %s\n", options.har.c_str(),
                         error.c_str());
            return 1;
        }
    }
    // --history: every report goes to the History's writer, never waited for.
    CommandHistory history;
    if (options.history) {
        std::string error;
        // Likewise, a History that cannot be opened ends the command before the server starts.
        if (!history.Open(options.historyFile, &error)) {
            std::fprintf(stderr, "listen: %s\n", error.c_str());
            return 1;
        }
    }
    // reportItem is installed only when something needs each report, the History or --json;
    // otherwise it is left unset.
    if (options.json || history.IsOpen()) {
        // out and history are captured by reference; both outlive the server, which is shut down
        // inside the block below.
        reporter.reportItem = [&out, &history, json = options.json](const ReportItem& item) {
            history.Add(item);
            if (json) {
                // Like log.txt, the line carries the report as it came; its path and the
                // entries do not show the shared secret.
                ReportItem line = item;
                // loggedText is copied into json so that the printed line shows the report as
                // log.txt holds it; history.Add gets the item unchanged and clears that text
                // itself.
                line.json = item.loggedText;
                out->PrintVerbatim(ReportJsonLine(line));
            }
        };
    }
    // The archive's entries are made and written by the server's log writer, in the batch
    // that logs the report and before its answer, never on the thread that serves the
    // connections.
    ReportServer::Archive archive;
    // Without an open archive no entry or write function is set, and the server is given no
    // archive.
    if (har.IsOpen()) {
        archive.entry = [&harRedaction](const ReportItem& item) {
            return HarEntry(item, harRedaction);
        };
        // harFailed.exchange(true) returns the old value, so only the first failing batch prints
        // its message; har.AppendEntries is still called for later batches.
        archive.write = [&err, &har, &harFailed,
                         &options](const std::vector<std::string>& harEntries) {
            // A batch's entries go to the file in one write.
            if (!har.AppendEntries(harEntries) && !harFailed.exchange(true)) {
                err->Print("listen: writing " + options.har + " failed: " + har.Failure() +
                           "; it is left as the whole archive written before, and nothing "
                           "more is added to it (log.txt still gets every report)\n");
            }
        };
    }
    // A start that fails says why on standard error and ends the command.
    reporter.serverStatus = [&err, &failed, &done](const ServerStatus& status) {
        // Only a failed state matters here; every other state is ignored.
        if (status.state != ServerState::Failed)
            return;
        err->Print(status.reason + (status.detail.empty() ? "" : " " + status.detail) + "\n");
        // failed is set before done is signalled, so the loop that wakes on done always sees it.
        failed = true;
        done->Signal();
    };

    // Counts logged reports for --max-reports; the == test is true only once, so done is signalled
    // once however many reports follow.
    std::atomic<long long> reports{0};
    {
        // The server is declared after the log and so destroyed before it, and both are gone
        // before the History and the output queues are closed below.
        EventLog log("log.txt");
        ReportServer server(reporter, log);
        // archive.write is set only when --har opened its file.
        if (archive.write)
            server.SetArchive(std::move(archive));
        if (options.maxReports > 0) {
            server.SetReportHandler([&reports, &done, limit = options.maxReports] {
                if (++reports == limit)
                    done->Signal();
            });
        }
        // A start that fails is told through serverStatus, which signals done, so the loop below
        // ends at once.
        server.Start(static_cast<std::uint16_t>(options.port), options.settings);

        // With the History, a look every second at what it could not record: said once.
        const int timeoutMs = history.IsOpen() ? 1000 : -1;
        // The loop wakes on a termination signal or on done: a failed start or the report limit.
        pollfd fds[2] = {{signals.Fd(), POLLIN, 0}, {done->Fd(), POLLIN, 0}};
        for (;;) {
            // A timeout of -1 waits without end; with the History, 1000 ms lets the loop look for
            // lost items every second.
            const int ready = ::poll(fds, 2, timeoutMs);
            // An interrupted poll is simply waited on again.
            if (ready < 0 && errno == EINTR)
                continue;
            // Any ready descriptor ends the wait; a signal is not read here but drained by the
            // TerminationSignals destructor.
            if (ready != 0)
                break;
            if (const auto notice = history.NotRecordedNotice())
                err->Print("listen: " + *notice + "\n");
        }
        // A server that failed to start is not stopped, only shut down.
        if (!failed)
            server.Stop();
        server.Shutdown();
    }
    // The reports still queued for the History are written; a count not said yet (or grown
    // since) is said now.
    history.Close();
    // again is true, so a count that grew since the last notice is said as well.
    if (const auto notice = history.NotRecordedNotice(true))
        err->Print("listen: " + *notice + "\n");
    // What is still queued gets a moment to reach a reader that is merely slow.
    out->Close(kOutputDrain);
    // Standard error is closed last, after the final History notice and the output queue's own
    // drain.
    err->Close(kOutputDrain);
    // Exit 1 for a failed start or a failed archive write, else 0; a signal and the report limit
    // both count as a clean stop.
    return failed || harFailed ? 1 : 0;
}

}  // namespace morvane
