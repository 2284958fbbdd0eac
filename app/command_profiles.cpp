/*
 * Turns a Qt profile from the program's settings into a plain CommandProfile and fills in the
 * secret values it needs from the keyring. LoadCommandProfile copies the fields and lists which
 * variables are secret; FetchProfileSecrets then reads only the secrets the command uses and --var
 * does not give, with a QCoreApplication in place while it waits. The keys and the wanted names
 * are built in step, so the i-th key belongs to the i-th name.
 */
#include "app/command_profiles.h"

#include <QCoreApplication>
#include <algorithm>
#include <memory>

#include "profiles/profile_store.h"
#include "profiles/secret_store.h"

namespace morvane {
namespace {

// The keyring answers through Qt's event loop, which needs an application object. The
// window has one; a headless command makes its own for as long as it needs it.
class CoreApplicationScope {
  public:
    // An application is made only when none exists, and the unique_ptr destroys it with the scope;
    // one that the window owns is left alone.
    CoreApplicationScope() {
        if (!QCoreApplication::instance())
            m_app = std::make_unique<QCoreApplication>(m_argc, m_argv);
    }

  private:
    // QCoreApplication keeps references to argc and argv, so they are members declared before
    // m_app: built before it and destroyed after it.
    int m_argc = 1;
    char m_name[16] = "MorvaneAPIDemo";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QCoreApplication> m_app;
};

}  // namespace

bool CommandProfilesAvailable() {
    return true;
}

std::optional<CommandProfile> LoadCommandProfile(const std::string& name, std::string& error) {
    const std::unique_ptr<QSettings> settings = OpenProgramSettings();
    ProfileStore store(*settings);
    const std::optional<Profile> found = store.Find(QString::fromStdString(name));
    if (!found) {
        error = "there is no profile named \"" + name +
                "\" (profiles: " + store.Names().join(QStringLiteral(", ")).toStdString() + ")";
        return std::nullopt;
    }
    CommandProfile p;
    p.name = found->name.toStdString();
    p.host = found->host.toStdString();
    p.port = found->port;
    p.https = found->https;
    p.apiVersion = found->apiVersion.toStdString();
    p.caFile = found->caFile.toStdString();
    p.pinSha256 = found->pinnedSha256.toStdString();
    p.clientCert = found->clientCert.toStdString();
    p.clientKey = found->clientKey.toStdString();
    p.tlsMax = found->tlsMax.toStdString();
    p.id = found->id.toStdString();
    p.variables = ProfileVariables(*found);
    for (const ProfileVariable& v : found->variables) {
        if (IsSecret(v))
            p.secretNames.push_back(v.name.toStdString());
    }
    return p;
}

bool FetchProfileSecrets(CommandProfile& profile, const std::vector<std::string>& namesUsed,
                         const std::vector<Variable>& given, std::string& error) {
    QStringList keys;
    std::vector<std::string> wanted;
    for (const std::string& name : profile.secretNames) {
        // A secret is fetched only when the request uses it and no --var gives it; a value given
        // on the command line wins over the keyring.
        const bool used = std::find(namesUsed.begin(), namesUsed.end(), name) != namesUsed.end();
        const bool isGiven = std::any_of(given.begin(), given.end(),
                                         [&name](const Variable& v) { return v.name == name; });
        if (used && !isGiven) {
            wanted.push_back(name);
            keys << ProfileVariableKey(QString::fromStdString(profile.id),
                                       QString::fromStdString(name));
        }
    }
    // Nothing to fetch: no application object and no keyring are created at all.
    if (wanted.empty())
        return true;
    CoreApplicationScope app;
    KeychainSecretStore keyring;
    const auto results = GetSecretsAndWait(keyring, keys);
    bool all = true;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        // keys[i] was added together with wanted[i], so the i-th name's result is looked up under
        // its own key.
        const SecretResult& r = results.at(keys[static_cast<int>(i)]);
        if (r.status == SecretStatus::Ok) {
            profile.variables.push_back({wanted[i], r.value.toStdString(), true});
            continue;
        }
        all = false;
        const std::string why = r.status == SecretStatus::NotFound
                                    ? std::string("the keyring holds no value for it")
                                    : r.error.toStdString();
        // Each failure adds its own line and the loop goes on, so every missing secret is named at
        // once rather than only the first.
        error += "the secret variable " + wanted[i] + " of profile \"" + profile.name +
                 "\" cannot be read from the keyring (" + why + "); give it with --var " +
                 wanted[i] + "=VALUE\n";
    }
    return all;
}

}  // namespace morvane
