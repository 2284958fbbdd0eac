// PBX profiles and variables for the headless commands: a profile read from the program's
// settings (the same file the window uses) and secret values from the keyring, in plain
// C++ types so that the commands need no Qt of their own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "templates/variables.h"

namespace morvane {

// Whether this build can read profiles (it needs Qt).
bool CommandProfilesAvailable();

struct CommandProfile {
    std::string id;  // names its secrets in the keyring
    std::string name;
    std::string host;
    long long port = 0;
    bool https = true;
    std::string apiVersion;
    std::string caFile;
    std::string pinSha256;
    std::string clientCert;
    std::string clientKey;
    std::string tlsMax;                    // "1.2" or "1.3"
    std::vector<Variable> variables;       // the values known so far
    std::vector<std::string> secretNames;  // its secret variables, whose values are in the keyring
};

// The profile named `name`; none (with `error` set, naming the profiles there are) when
// there is no such profile.
std::optional<CommandProfile> LoadCommandProfile(const std::string& name, std::string& error);

// Fills in the values of `profile`'s secret variables that `namesUsed` needs and `given`
// (from --var) does not give, from the keyring. `error` names each one the keyring could
// not give and why. Waits for the keyring (at most 30 s).
bool FetchProfileSecrets(CommandProfile& profile, const std::vector<std::string>& namesUsed,
                         const std::vector<Variable>& given, std::string& error);

}  // namespace morvane
