// `MorvaneAPIDemo send`: the window's Send Request without the window. Each named
// request goes through the same exchange as a click, one after another in one process,
// so the token a reply carries reaches the next request exactly as it would there.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/exchange.h"
#include "api/request_message.h"
#include "api/tls_client.h"
#include "api/token_store.h"
#include "app/command_profiles.h"
#include "app/command_history.h"
#include "app/commands.h"
#include "app/console.h"
#include "core/defaults.h"
#include "formats/har.h"
#include "core/port_field.h"
#include "formats/redaction.h"
#include "core/reporter.h"
#include "templates/request_templates.h"
#include "templates/variables.h"

namespace morvane {
namespace {

// Runs the named requests one after another in a single process, without the window, and turns
// their outcome into an exit status. ParseArguments fills SendOptions and ends the run early for
// help or wrong usage. RunSendCommand then overlays a --profile under the options given, loads
// request.txt only when there is no --body, gathers the variables and keyring secrets, and opens
// the HAR and History writers. Each request goes through RunExchange with a Reporter built by
// ConsoleReporter. That Reporter's exchangeItem is wrapped twice, first to archive or record and
// then to note a refusal. One TokenStore and one TlsClient live across the loop. The three flags
// allSent, allAccepted and harFailed choose the exit status 0, 1 or 3.
constexpr const char* kUsage =
    "Usage: MorvaneAPIDemo send [--http|--https] --host HOST [--port PORT]\n"
    "                           [--api-version V] [--body TEXT] [--profile NAME]\n"
    "                           [--var NAME=VALUE]... [--cacert FILE]\n"
    "                           [--pin-sha256 HEX] [--cert FILE [--key FILE]]\n"
    "                           [--tls-max 1.2|1.3] [--har FILE [--har-secrets]]\n"
    "                           [--history [--history-file FILE]] NAME...\n";

constexpr const char* kHelp =
    "Sends API requests to the PBX without opening the window, one after another in\n"
    "one process, exactly as Send Request does: the access token a reply carries is\n"
    "sent with the next request (except \"login\" and \"token/refresh\").\n"
    "\n"
    "  NAME...            the requests to send, in order (for example: login\n"
    "                     extension/query)\n"
    "  --host HOST        the PBX's address or host name (required)\n"
    "  --port PORT        the PBX's API port (default %u)\n"
    "  --https            TLS (default): TLS 1.2, and 1.3 with --tls-max 1.3\n"
    "  --http             plain TCP\n"
    "  --api-version V    the API version in the request path (default %s)\n"
    "  --body TEXT        the JSON body for every request; without it each request\n"
    "                     takes the body of its template in request.txt in the\n"
    "                     working directory\n"
    "  --profile NAME     take the destination, HTTPS, port, API version, TLS trust\n"
    "                     and variables from the window's PBX profile NAME; options\n"
    "                     given as well override it. Secret values come from the\n"
    "                     keyring\n"
    "  --var NAME=VALUE   {{NAME}} in a body is replaced by VALUE (repeat for more;\n"
    "                     overrides the profile's). A name holding password, secret or\n"
    "                     token is secret: its value is shown masked. A body that uses\n"
    "                     a variable without a value is not sent; a \"{{\" that no \"}}\"\n"
    "                     closes stays as it is\n"
    "  --cacert FILE      trust the certificate authorities in FILE (PEM) as well as\n"
    "                     the system's, for a PBX whose certificate its own CA issued\n"
    "  --pin-sha256 HEX   accept exactly the certificate with this SHA-256\n"
    "                     fingerprint (64 hex digits, ':' between pairs allowed),\n"
    "                     even self-signed or issued for another name; any other\n"
    "                     certificate is refused, with both fingerprints shown\n"
    "  --cert FILE        the client certificate (PEM) for a PBX that asks for one\n"
    "  --key FILE         its private key (PEM); without it the key is read from the\n"
    "                     --cert file\n"
    "  --tls-max 1.2|1.3  the highest TLS version offered (default 1.2)\n"
    "  --har FILE         also write every exchange to FILE as an HTTP Archive (HAR\n"
    "                     1.2) entry; the file is a whole archive after each one.\n"
    "                     Secrets are masked in it as ******: the ?token= value,\n"
    "                     Authorization, Cookie and Set-Cookie values, JSON members\n"
    "                     named like password, secret or token (replies included) and\n"
    "                     secret variables' values wherever they appear. When a write\n"
    "                     fails (the disk is full), the file is cut back to the last\n"
    "                     whole archive, nothing more is written to it, and the exit\n"
    "                     status is 1\n"
    "  --har-secrets      write the secrets to the --har file as they are\n"
    "  --history          also record every exchange in the History the window shows\n"
    "                     ($XDG_DATA_HOME/MorvaneAPIDemo/history.sqlite), as the\n"
    "                     records pane shows it (secret variables' values masked);\n"
    "                     exchanges it could not record are counted and said on\n"
    "                     standard error\n"
    "  --history-file FILE  record into FILE instead (implies --history)\n"
    "  --help             print this text\n"
    "\n"
    "Each records-pane entry (the request as written, the reply, the line that says\n"
    "how the exchange ended) is printed to standard output under its time; each\n"
    "message the window would show in a box is printed to standard error. In HTTPS\n"
    "mode the server certificate is always verified: against the system's trust store\n"
    "(SSL_CERT_FILE and SSL_CERT_DIR are honoured) and --cacert, or against the\n"
    "--pin-sha256 fingerprint. When it is refused, the last entry says why and shows\n"
    "the fingerprint to pin.\n"
    "\n"
    "A reply that ends before its HTTP framing says it is whole (the PBX closed or\n"
    "reset the connection, or the 10 s limit passed) is printed with a note saying how\n"
    "much of it came, and that request counts as failed.\n"
    "\n"
    "A whole reply whose JSON says the call failed (a top-level \"status\" other than\n"
    "\"Success\", in any case, or a non-zero \"errcode\") ends with a line saying what\n"
    "the PBX said, for example \"HTTP 200 OK · the PBX says Failed: 10005 TOKEN\n"
    "INVALID · 59 ms · 187 bytes\".\n"
    "\n"
    "Exit status:\n"
    "  0  every request was answered with a whole reply, with an HTTP status of 2xx\n"
    "     (or no HTTP status line), and no reply said the call failed\n"
    "  1  a request was not sent or its reply did not come whole, or the --har file\n"
    "     could not be written\n"
    "  3  every reply came whole, but one had an HTTP status of 300 or above or said\n"
    "     the call failed\n"
    "  2  a usage error\n";

struct SendOptions {
    bool https = true;
    std::optional<std::string> host;
    long long port = kDefaultApiPort;
    std::string version = kDefaultApiVersion;
    std::optional<std::string> body;
    std::vector<std::string> names;
    bool help = false;
    std::optional<std::string> profile;
    std::vector<Variable> variables;  // --var, in order
    // These flags record that --http/--https, --port or --api-version was given explicitly, so a
    // profile loaded later fills in only what the command line left at its default.
    bool httpsGiven = false, portGiven = false, versionGiven = false;
    // TLS: each given one overrides the profile's.
    std::optional<std::string> caFile, pinSha256, clientCert, clientKey;
    std::optional<TlsVersion> tlsMax;
    std::optional<std::string> har;
    bool harSecrets = false;  // --har-secrets: the archive keeps the secrets
    bool history = false;     // --history
    std::optional<std::string> historyFile;  // --history-file
};

// A file that the TLS options name must be readable now, not at the first request.
std::optional<std::string> UnreadableFile(const std::string& option, const std::string& path) {
    // The file is only opened and closed to prove it is readable, and nothing is read from it.
    // errno from the failed fopen supplies the reason text, so the message is built before any
    // other call can change errno.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return option + ": cannot read " + path + ": " + std::strerror(errno);
    std::fclose(file);
    return std::nullopt;
}

// Every usage error prints the reason followed by the usage text and yields 2, which
// ParseArguments returns as the exit status.
int UsageError(const std::string& why) {
    std::fprintf(stderr, "send: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Parses the arguments; returns an exit status when there is nothing to send.
std::optional<int> ParseArguments(int argc, char** argv, SendOptions& options) {
    // After a bare "--", every later argument is a request name even if it starts with '-'. For
    // example, "-- --host" sends a request named "--host".
    bool namesOnly = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An empty argument, or any argument not starting with '-', is a request name. A lone "-"
        // is handled as an option and so ends as an unknown option.
        if (namesOnly || arg.empty() || arg.front() != '-') {
            options.names.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            namesOnly = true;
            continue;
        }
        // The flag options are matched against the whole argument, so a form like "--help=x" falls
        // through to the value options and is refused as unknown.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--har-secrets") {
            options.harSecrets = true;
            continue;
        }
        if (arg == "--history") {
            options.history = true;
            continue;
        }
        if (arg == "--http" || arg == "--https") {
            options.https = arg == "--https";
            options.httpsGiven = true;
            continue;
        }

        // Options with a value: "--name VALUE" or "--name=VALUE".
        std::string_view name = arg;
        std::optional<std::string> value;
        // Only the first '=' splits the argument, so "--var=user=admin" gives the name "--var" and
        // the value "user=admin". A body given as "--body={...}" keeps any '=' inside it.
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = std::string(arg.substr(eq + 1));
        }
        if (name != "--host" && name != "--port" && name != "--api-version" && name != "--body" &&
            name != "--profile" && name != "--var" && name != "--cacert" &&
            name != "--pin-sha256" && name != "--cert" && name != "--key" && name != "--tls-max" &&
            name != "--har" && name != "--history-file") {
            return UsageError("unknown option " + std::string(arg));
        }
        // Without an '=', the next argument is taken as the value whatever it looks like. "--body
        // --http" therefore sends "--http" as the body and does not switch to plain TCP.
        if (!value) {
            if (i + 1 >= argc)
                return UsageError(std::string(name) + " needs a value");
            value = argv[++i];
        }
        if (name == "--host") {
            options.host = *value;
        } else if (name == "--port") {
            // As the window reads its port field, but a value that is no port is wrong usage.
            const PortField port = ParsePortField(*value);
            if (!port.IsApiPort())
                return UsageError("--port needs a port from 1 to 65535, not " + *value);
            options.port = port.value;
            options.portGiven = true;
        } else if (name == "--api-version") {
            options.version = *value;
            options.versionGiven = true;
        } else if (name == "--cacert" || name == "--cert" || name == "--key") {
            // The TLS files are checked as soon as they are parsed, so a typo stops the run with
            // status 2 before any connection is made.
            if (const auto why = UnreadableFile(std::string(name), *value))
                return UsageError(*why);
            (name == "--cacert" ? options.caFile
             : name == "--cert" ? options.clientCert
                                : options.clientKey) = *value;
        } else if (name == "--pin-sha256") {
            const auto pin = NormalizeSha256Fingerprint(*value);
            if (!pin) {
                return UsageError(
                    "--pin-sha256 needs a SHA-256 fingerprint (64 hex digits, "
                    "':' between pairs allowed), not " +
                    *value);
            }
            options.pinSha256 = *pin;
        } else if (name == "--tls-max") {
            if (*value != "1.2" && *value != "1.3")
                return UsageError("--tls-max needs 1.2 or 1.3, not " + *value);
            options.tlsMax = *value == "1.3" ? TlsVersion::V1_3 : TlsVersion::V1_2;
        } else if (name == "--har") {
            options.har = *value;
        } else if (name == "--history-file") {
            if (value->empty())
                return UsageError("--history-file needs a file name");
            options.historyFile = *value;
            options.history = true;
        } else if (name == "--profile") {
            options.profile = *value;
        } else if (name == "--var") {
            const auto variable = ParseVariableAssignment(*value);
            if (!variable)
                return UsageError("--var needs NAME=VALUE, not " + *value);
            // Each --var is merged into the list in the order given on the command line.
            options.variables = MergeVariables(std::move(options.variables), {*variable});
        } else {
            options.body = *value;
        }
    }
    // Help is handled after the whole loop, so "--help" still wins over a missing --host or NAME.
    // A usage error met earlier in the loop has already returned 2.
    if (options.help) {
        std::fputs(kUsage, stdout);
        std::fputs("\n", stdout);
        // kHelp holds a %u and a %s, filled here with the default port and API version.
        std::printf(kHelp, static_cast<unsigned>(kDefaultApiPort), kDefaultApiVersion);
        return 0;
    }
    // A --profile alone is enough here, because the host can come from the profile.
    if (!options.host && !options.profile)
        return UsageError("no --host given");
    if (options.names.empty())
        return UsageError("no request NAME given");
    if (options.clientKey && !options.clientCert)
        return UsageError("--key needs --cert");
    // What the request line cannot carry is wrong usage too, found before anything is sent.
    if (const auto problem =
            RequestLineFieldProblem(options.version, "", options.host.value_or(""))) {
        return UsageError(*problem);
    }
    for (const std::string& name : options.names) {
        if (const auto problem = RequestLineFieldProblem("", name, ""))
            return UsageError(*problem + " (" + EscapeControls(name) + ")");
    }
    return std::nullopt;
}

// Everything printed goes through EscapeControls: a reply (or a certificate's subject)
// never drives the terminal it is shown on.
Reporter ConsoleReporter() {
    Reporter reporter;
    // Each record is flushed at once, so standard output and standard error keep the order in
    // which the exchange produced them, even when piped.
    reporter.appendRecord = [](std::string text) {
        const std::string shown = LocalTimeText() + "\n" + EscapeControls(text) + "\n\n";
        std::fwrite(shown.data(), 1, shown.size(), stdout);
        std::fflush(stdout);
    };
    // The sentence an exchange ends with, where the window would show it in a box.
    reporter.exchangeStatus = [](const ExchangeStatus& status) {
        // Only the final status of an exchange that carries a message is printed. The in-between
        // states the window shows are dropped.
        if (status.state != ExchangeState::Finished || status.message.empty())
            return;
        const std::string shown = EscapeControls(status.message) + "\n";
        std::fwrite(shown.data(), 1, shown.size(), stderr);
        std::fflush(stderr);
    };
    // The TLS layer's diagnostics, on the stream they belong to.
    reporter.diagnostic = [](std::string text, DiagnosticStream stream) {
        // The TLS layer's diagnostics choose their stream, and the text is escaped just as the
        // records are.
        std::FILE* const out = stream == DiagnosticStream::Output ? stdout : stderr;
        const std::string shown = EscapeControls(text);
        std::fwrite(shown.data(), 1, shown.size(), out);
        std::fflush(out);
    };
    return reporter;
}

}  // namespace

int RunSendCommand(int argc, char** argv) {
    SendOptions options;
    // ParseArguments yields 0 for --help and 2 for wrong usage. No value means there are requests
    // to send.
    if (const auto status = ParseArguments(argc, argv, options))
        return *status;

    std::optional<CommandProfile> profile;
    if (options.profile) {
        std::string error;
        // A profile that cannot be loaded is a usage failure (2), the same as a bad option.
        profile = LoadCommandProfile(*options.profile, error);
        if (!profile) {
            std::fprintf(stderr, "send: %s\n", error.c_str());
            return 2;
        }
        // What the command line gives wins over the profile.
        if (!options.host)
            options.host = profile->host;
        if (!options.portGiven)
            options.port = profile->port;
        if (!options.httpsGiven)
            options.https = profile->https;
        if (!options.versionGiven)
            options.version = profile->apiVersion;
    }

    RequestTemplates templates;
    // With --body, request.txt is never opened, so templates stays empty and each request uses the
    // body given.
    if (!options.body) {
        const TemplateLoad loaded = templates.Load("request.txt");
        switch (loaded.result) {
            case LoadResult::CannotOpen:
                std::fputs(
                    "send: request.txt cannot be read in the working directory; give the body "
                    "with --body\n",
                    stderr);
                return 1;
            case LoadResult::NotRegularFile:
                std::fputs(
                    "send: request.txt is not a regular file and is not read; give the body "
                    "with --body\n",
                    stderr);
                return 1;
            case LoadResult::TooLarge:
                std::fputs(
                    "send: request.txt is larger than 4 MB and is not read; give the body "
                    "with --body\n",
                    stderr);
                return 1;
            // A partial read is reported but not fatal, so the templates that were read can still
            // be sent.
            case LoadResult::ReadError:
                std::fputs("send: request.txt could only be read in part\n", stderr);
                break;
            case LoadResult::Loaded:
                break;
        }
        // Lines of request.txt that were cut are reported once here, before any request is sent.
        if (!loaded.cutLines.empty()) {
            std::fprintf(stderr, "send: %s\n",
                         DescribeCutLines(loaded.cutLines, "request.txt").c_str());
        }
    }

    // The variables: the profile's, with --var over them; secret values the bodies need
    // come from the keyring unless --var gives them.
    std::vector<Variable> variables = options.variables;
    // This collects the variable names each request's body uses: --body, else the request's
    // template, else nothing. A name missing from request.txt adds no names here and fails later
    // in the loop.
    if (profile) {
        std::vector<std::string> used;
        for (const std::string& name : options.names) {
            const RequestTemplate* t = templates.Find(name);
            for (std::string& v : VariablesUsed(options.body ? *options.body
                                                : t          ? t->body
                                                             : std::string()))
                used.push_back(std::move(v));
        }
        std::string error;
        // The --var values are passed in, so only the secrets that the bodies need and that the
        // command line did not give are asked of the keyring. Failing here ends the run with 1
        // before anything is sent.
        if (!FetchProfileSecrets(*profile, used, options.variables, error)) {
            std::fprintf(stderr, "send: %s", error.c_str());
            return 1;
        }
        // The profile's variables come first and --var goes over them. Without a profile,
        // variables stays exactly the --var list.
        variables = MergeVariables(profile->variables, options.variables);
    }

    Reporter reporter = ConsoleReporter();
    // --har: every exchange goes to the archive as well, which is whole after each entry.
    // Unless --har-secrets, the secrets are masked in it, the secret variables' values
    // included wherever they appear (a reply that echoes one).
    HarFileWriter har;
    // A default Redaction masks the secrets, while KeepAll writes them as they are.
    Redaction harRedaction = options.harSecrets ? Redaction::KeepAll() : Redaction{};
    bool harFailed = false;
    if (options.har) {
        std::string error;
        if (!har.Open(*options.har, &error)) {
            std::fprintf(stderr, "send: cannot write %s: %s\n", options.har->c_str(),
                         error.c_str());
            return 1;
        }
        // The archive learns the secret values it must mask before the first exchange. Empty
        // values are left out.
        for (const Variable& variable : variables) {
            if (IsSecret(variable) && !variable.value.empty())
                harRedaction.secretValues.push_back(variable.value);
        }
    }
    // --history: every exchange goes to the History's writer as well.
    CommandHistory history;
    if (options.history) {
        std::string error;
        if (!history.Open(options.historyFile, &error)) {
            std::fprintf(stderr, "send: %s\n", error.c_str());
            return 1;
        }
    }
    // The recording hook is installed only when one of the writers is open. Otherwise exchangeItem
    // stays empty for the wrapper below.
    if (har.IsOpen() || history.IsOpen()) {
        // A write that fails is said once; the requests go on (standard output is their
        // record) and the exit status says it.
        reporter.exchangeItem = [&har, &harRedaction, &harFailed, &history,
                                 path = options.har.value_or("")](const ExchangeItem& item) {
            history.Add(item);
            // Once an append has failed, harFailed short-circuits this check, so the failure
            // message appears at most once. The History Add above still runs for every item.
            if (!har.IsOpen() || har.Append(item, harRedaction) || harFailed)
                return;
            harFailed = true;
            std::fprintf(stderr,
                         "send: writing %s failed: %s; it is left as the whole archive written "
                         "before, and nothing more is added to it\n",
                         path.c_str(), har.Failure().c_str());
            std::fflush(stderr);
        };
    }
    // Whether the reply of the exchange under way refused the call: an HTTP status that
    // is no success, or a failure the PBX said in its JSON.
    bool refused = false;
    // This wrapper takes over the recording hook set just above, so it must be installed after it.
    // Installing it first would replace the hook and drop the HAR and History writes.
    reporter.exchangeItem = [&refused,
                             archive = std::move(reporter.exchangeItem)](const ExchangeItem& item) {
        // A status of 300 or more, or a failure the PBX states in its JSON, marks the current
        // reply as refused. An exchange with no status line (statusCode below 300) is not refused
        // for that reason.
        if (item.statusCode >= 300 || !item.pbxFailure.empty())
            refused = true;
        if (archive)
            archive(item);
    };
    // One token store and one TLS client for the whole run: the token of one reply goes
    // with the next request, and later HTTPS requests resume the first one's session.
    TokenStore tokens;
    TlsClient tls;
    bool allSent = true;      // every request went out and its reply came whole
    bool allAccepted = true;  // and none of those replies refused the call
    // A missing template or a missing variable skips only that request. The later names are still
    // sent, and the token store keeps whatever the earlier replies left.
    for (const std::string& name : options.names) {
        ExchangeInput input;
        input.https = options.https;
        input.port = options.port;
        input.host = *options.host;
        input.version = options.version;
        input.requestName = name;
        if (options.body) {
            input.body = *options.body;
        } else if (const RequestTemplate* t = templates.Find(name)) {
            input.body = t->body;
        } else {
            std::fprintf(stderr, "send: request.txt has no template named \"%s\"\n", name.c_str());
            allSent = false;
            continue;
        }
        // The profile's TLS settings are laid down first, and each TLS option given on the command
        // line replaces its own field. Any profile tlsMax other than "1.3" means TLS 1.2.
        if (profile) {
            input.tls.caFile = profile->caFile;
            input.tls.pinSha256 = profile->pinSha256;
            input.tls.clientCert = profile->clientCert;
            input.tls.clientKey = profile->clientKey;
            input.tls.maxVersion = profile->tlsMax == "1.3" ? TlsVersion::V1_3 : TlsVersion::V1_2;
        }
        if (options.caFile)
            input.tls.caFile = *options.caFile;
        if (options.pinSha256)
            input.tls.pinSha256 = *options.pinSha256;
        // A --cert always replaces the key as well, with an empty one when --key is absent, so a
        // profile's key is never paired with a different certificate.
        if (options.clientCert) {
            input.tls.clientCert = *options.clientCert;
            input.tls.clientKey = options.clientKey.value_or(std::string());
        }
        if (options.tlsMax)
            input.tls.maxVersion = *options.tlsMax;
        // The substitution works on the body chosen above and uses the merged variables.
        const Substitution filled = SubstituteVariables(input.body, variables);
        // A body using a variable without a value is not sent. The run ends with 1 even if the
        // other requests succeed.
        if (filled.unknown) {
            std::fprintf(stderr, "send: %s: %s Give it with --var %s=VALUE.\n", name.c_str(),
                         DescribeUnknownVariable(*filled.unknown, reporter).c_str(),
                         filled.unknown->name.c_str());
            allSent = false;
            continue;
        }
        // The offset is zero-based, so a "{{" at offset 0 is reported as byte 1. The body is still
        // sent.
        if (filled.unclosedOffset) {
            std::fprintf(stderr,
                         "send: %s: the body has a \"{{\" without a closing \"}}\" at byte %zu; "
                         "it is sent as it is\n",
                         name.c_str(), *filled.unclosedOffset + 1);
        }
        input.body = filled.text;
        // The secret values placed in this body are handed to the exchange so its records show
        // them masked.
        input.maskedValues = filled.secretValues;
        // The values as they went into the body (escaped inside a JSON string) as well.
        for (const std::string& value : filled.secretValues) {
            std::vector<std::string>& known = harRedaction.secretValues;
            if (std::find(known.begin(), known.end(), value) == known.end())
                known.push_back(value);
        }
        // refused is cleared before each exchange, so it reflects only this reply. A refusal
        // counts only when RunExchange reports the exchange as whole; otherwise allSent already
        // makes the exit status 1.
        refused = false;
        if (!RunExchange(input, reporter, tokens, tls))
            allSent = false;
        else if (refused)
            allAccepted = false;
    }
    // The History is closed before its notice is asked for, and the notice reports the exchanges
    // that could not be recorded.
    history.Close();
    if (const auto notice = history.NotRecordedNotice()) {
        std::fprintf(stderr, "send: %s\n", notice->c_str());
        std::fflush(stderr);
    }
    // Status 1 takes precedence over 3. A run with one unsent request and one refused reply exits
    // with 1.
    if (!allSent || harFailed)
        return 1;
    return allAccepted ? 0 : 3;
}

}  // namespace morvane
