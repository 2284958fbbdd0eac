// What leaves the program as a file or a command (a HAR file, Copy as curl) with its
// secrets masked. One rule for all of them:
//   - the value of a query parameter named like a secret ("?token=...") in a request target;
//   - the values of the Authorization, Proxy-Authorization, Cookie and Set-Cookie header
//     fields, and of any field named like a secret ("X-Auth-Token");
//   - the string and number values of JSON members named like a secret, at any depth, in
//     request and reply bodies (everything inside such a member when it is an object or an
//     array; true, false, null and "" say nothing and stay);
//   - the values of secret variables, wherever they appear (replies included).
// Each becomes kRedactedText. A name is "like a secret" when it holds password, secret or
// token in any case. Values masked before (the records' "••••••", the report server's own
// "******") stay masked: the rule only ever takes away.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/reporter.h"

namespace morvane {

inline constexpr std::string_view kRedactedText = "******";

struct Redaction {
    // Everything as it is: the user asked for the secrets ("Include secrets", --har-secrets).
    bool keepSecrets = false;
    // Secret variables' values (as typed and as put in a JSON string), masked wherever they
    // appear; empty ones are ignored.
    std::vector<std::string> secretValues;

    static Redaction KeepAll() {
        Redaction r;
        r.keepSecrets = true;
        return r;
    }
};

// Whether `name` holds "password", "secret" or "token", in any case.
bool NamedLikeSecret(std::string_view name);

// Whether a header field of this name has its value masked.
bool IsSecretHeader(std::string_view name);

// The request target with the value of every query parameter named like a secret (the name
// read percent-decoded; '&' or ';' between parameters) masked.
std::string RedactTarget(std::string_view target);

// `text` with the values of JSON members named like a secret masked. Lenient: it works on
// cut or framed text (a chunked reply, a reply cut short) as well as on whole JSON, and
// leaves what is no JSON as it is.
std::string RedactJsonMembers(std::string_view text);

// `text` with every occurrence of each of `values` masked, longer values first.
std::string RedactValues(std::string text, const std::vector<std::string>& values);

// One raw HTTP message (a request or a reply, as it went over the wire) with the rule
// applied: the request line's target, the header fields, the body. Text that is no HTTP
// message is taken as a body.
std::string RedactHttpMessage(std::string_view raw, const Redaction& redaction);

// The items as they may leave the program under `redaction`.
ExchangeItem Redacted(ExchangeItem item, const Redaction& redaction);
ReportItem Redacted(ReportItem item, const Redaction& redaction);

}  // namespace morvane
