// Which senders the report server takes reports from: addresses and CIDR ranges, IPv4 or
// IPv6, as given to `listen --allow` or the window's server settings.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/report_stream.h"

namespace morvane {

struct AddressRange {
    boost::asio::ip::address base;  // masked to the prefix
    unsigned prefix = 0;            // leading bits that must match

    bool Contains(const boost::asio::ip::address& address) const;
};

// "192.168.1.10", "10.0.0.0/8", "::1", "fd00::/8"; none for anything else (a prefix longer
// than the address, a host name, trailing text).
std::optional<AddressRange> ParseAddressRange(std::string_view text);

// An IPv4 address that arrived as IPv4-mapped IPv6 (::ffff:a.b.c.d) as IPv4; others as they
// are.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

// How the report server listens and whom it takes reports from.
struct ServerSettings {
    std::string bind;                 // empty: every local IPv4 address
    std::vector<AddressRange> allow;  // empty: every sender
    std::size_t maxPerSender = 256;   // connections at once from one address
    // Empty: no secret. Otherwise an HTTP report must carry it as "Authorization: Bearer
    // SECRET" or as the target's `token` query parameter, and a report that is not HTTP
    // (which cannot carry it) is refused.
    std::string secret;
    // HTTPS: the PEM certificate chain and key the server presents (both, or neither for
    // plain HTTP).
    std::string tlsCertFile;
    std::string tlsKeyFile;
    // What a logged HTTP report is answered with: the status (200 to 299) and a body
    // (empty: none, as before).
    int replyStatus = 200;
    std::string replyBody;
    // Reports taken (logged and answered) from one Start on, at most; later ones are
    // answered 503 and not logged (0: no limit).
    std::uint64_t maxReports = 0;
    // HTTP/1.1 persistent connections: a sender may send its next report on the connection
    // its last one was answered on. False: every report is answered with "Connection:
    // close" and its connection closed, for senders that need that.
    bool keepAlive = true;
    // Where each logged report is published as well (NATS JetStream); a report is answered
    // 200 only once the stream has it too. Not enabled: nowhere.
    StreamSettings stream;
};

enum class SecretCheck {
    Carried,  // the report carries the secret
    Missing,  // neither a bearer token nor a `token` parameter
    Wrong,    // one was there, and it is not the secret
};

// Whether an HTTP report with this request target and Authorization field carries
// `secret` (not empty). Compares in time that does not depend on where they differ.
SecretCheck CheckSecret(std::string_view secret, std::string_view target,
                        std::string_view authorization);

// `text` with every occurrence of `secret` (not empty) replaced by "******", so that a
// report shown in the records does not show the secret it carried. The secret is found in
// every spelling a request may give it, each byte as it is or %XX-encoded (either case),
// a space also as '+', and the JSON escapes (\uXXXX, \/ and the short ones).
std::string MaskSecret(std::string text, std::string_view secret);

// A report's bytes (or its request target) as the records may show them: the secret
// masked wherever it stands (as MaskSecret finds it), and whatever was offered for it
// masked where it was offered (the value of every `token` parameter of the first line's
// target, the name in any case, after '?', '&', ';' or '/', and the credentials of an
// Authorization field), so a near miss is not shown either and nothing else changes.
std::string MaskReportSecrets(std::string text, std::string_view secret);

}  // namespace morvane
