// A build without Qt has no profiles: the commands say so.
#include "app/command_profiles.h"

namespace morvane {

bool CommandProfilesAvailable() {
    return false;
}

std::optional<CommandProfile> LoadCommandProfile(const std::string&, std::string& error) {
    error = "this build has no profiles (it was built without Qt)";
    return std::nullopt;
}

bool FetchProfileSecrets(CommandProfile&, const std::vector<std::string>&,
                         const std::vector<Variable>&, std::string& error) {
    error = "this build has no keyring (it was built without Qt)\n";
    return false;
}

}  // namespace morvane
