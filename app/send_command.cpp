// `MorvaneAPIDemo send`: the window's Send Request without the window. Each named
// request goes through the same exchange as a click, one after another in one process,
// so the token a reply carries reaches the next request exactly as it would there.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/exchange.h"
#include "api/tls_client.h"
#include "api/token_store.h"
#include "app/commands.h"
#include "app/console.h"
#include "core/defaults.h"
#include "core/port_field.h"
#include "core/reporter.h"
#include "templates/request_templates.h"

namespace morvane {
namespace {

constexpr const char* kUsage =
    "Usage: MorvaneAPIDemo send [--http|--https] --host HOST [--port PORT]\n"
    "                           [--api-version V] [--body TEXT] NAME...\n";

constexpr const char* kHelp =
    "Sends API requests to the PBX without opening the window, one after another in\n"
    "one process, exactly as Send Request does: the access token a reply carries is\n"
    "sent with the next request (except \"login\" and \"token/refresh\").\n"
    "\n"
    "  NAME...            the requests to send, in order (for example: login\n"
    "                     extension/query)\n"
    "  --host HOST        the PBX's address or host name (required)\n"
    "  --port PORT        the PBX's API port (default %u)\n"
    "  --https            TLS 1.2 (default)\n"
    "  --http             plain TCP\n"
    "  --api-version V    the API version in the request path (default %s)\n"
    "  --body TEXT        the JSON body for every request; without it each request\n"
    "                     takes the body of its template in request.txt in the\n"
    "                     working directory\n"
    "  --help             print this text\n"
    "\n"
    "Each records-pane entry (the request as written, the reply) is printed to\n"
    "standard output under its time; each message the window would show in a box is\n"
    "printed to standard error. In HTTPS mode the server certificate is verified\n"
    "against the system's trust store; set SSL_CERT_FILE or SSL_CERT_DIR to trust the\n"
    "PBX's own certificate authority.\n"
    "\n"
    "A reply that ends before its HTTP framing says it is whole (the PBX closed or\n"
    "reset the connection, or the 10 s limit passed) is printed with a note saying how\n"
    "much of it came, and that request counts as failed.\n"
    "\n"
    "Exit status: 0 when every request was sent and answered with a whole reply, 1 when\n"
    "any failed, 2 for a usage error.\n";

struct SendOptions {
    bool https = true;
    std::optional<std::string> host;
    long long port = kDefaultApiPort;
    std::string version = kDefaultApiVersion;
    std::optional<std::string> body;
    std::vector<std::string> names;
    bool help = false;
};

int UsageError(const std::string& why) {
    std::fprintf(stderr, "send: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Parses the arguments; returns an exit status when there is nothing to send.
std::optional<int> ParseArguments(int argc, char** argv, SendOptions& options) {
    bool namesOnly = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (namesOnly || arg.empty() || arg.front() != '-') {
            options.names.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            namesOnly = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--http" || arg == "--https") {
            options.https = arg == "--https";
            continue;
        }

        // Options with a value: "--name VALUE" or "--name=VALUE".
        std::string_view name = arg;
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = std::string(arg.substr(eq + 1));
        }
        if (name != "--host" && name != "--port" && name != "--api-version" && name != "--body") {
            return UsageError("unknown option " + std::string(arg));
        }
        if (!value) {
            if (i + 1 >= argc)
                return UsageError(std::string(name) + " needs a value");
            value = argv[++i];
        }
        if (name == "--host") {
            options.host = *value;
        } else if (name == "--port") {
            // As the window reads its port field: 0 when it is not a number.
            options.port = ParsePortField(*value).value;
        } else if (name == "--api-version") {
            options.version = *value;
        } else {
            options.body = *value;
        }
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        std::fputs("\n", stdout);
        std::printf(kHelp, static_cast<unsigned>(kDefaultApiPort), kDefaultApiVersion);
        return 0;
    }
    if (!options.host)
        return UsageError("no --host given");
    if (options.names.empty())
        return UsageError("no request NAME given");
    return std::nullopt;
}

Reporter ConsoleReporter() {
    Reporter reporter;
    reporter.appendRecord = [](std::string text) {
        std::fprintf(stdout, "%s\n%s\n\n", LocalTimeText().c_str(), text.c_str());
        std::fflush(stdout);
    };
    // The sentence an exchange ends with, where the window would show it in a box.
    reporter.exchangeStatus = [](const ExchangeStatus& status) {
        if (status.state != ExchangeState::Finished || status.message.empty())
            return;
        std::fprintf(stderr, "%s\n", status.message.c_str());
        std::fflush(stderr);
    };
    // The TLS layer's diagnostics, as they are, on the stream they belong to.
    reporter.diagnostic = [](std::string text, DiagnosticStream stream) {
        std::FILE* const out = stream == DiagnosticStream::Output ? stdout : stderr;
        std::fwrite(text.data(), 1, text.size(), out);
        std::fflush(out);
    };
    return reporter;
}

}  // namespace

int RunSendCommand(int argc, char** argv) {
    SendOptions options;
    if (const auto status = ParseArguments(argc, argv, options))
        return *status;

    RequestTemplates templates;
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
            case LoadResult::ReadError:
                std::fputs("send: request.txt could only be read in part\n", stderr);
                break;
            case LoadResult::Loaded:
                break;
        }
        if (!loaded.cutLines.empty()) {
            std::fprintf(stderr, "send: %s\n",
                         DescribeCutLines(loaded.cutLines, "request.txt").c_str());
        }
    }

    const Reporter reporter = ConsoleReporter();
    // One token store and one TLS client for the whole run: the token of one reply goes
    // with the next request, and later HTTPS requests resume the first one's session.
    TokenStore tokens;
    TlsClient tls;
    bool allSent = true;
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
        if (!RunExchange(input, reporter, tokens, tls))
            allSent = false;
    }
    return allSent ? 0 : 1;
}

}  // namespace morvane
