// PBX profiles: named sets of a destination and how to reach it, kept with QSettings so
// that the window and the headless commands read the same ones. QtCore only.
//
// A secret variable's value is never written to the settings: it lives in the keyring
// (profiles/secret_store.h) under ProfileVariableKey(profile id, variable name).
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "templates/variables.h"

namespace morvane {

struct ProfileVariable {
    QString name;
    QString value;  // empty for a secret one: its value is in the keyring
    bool secret = false;
    bool operator==(const ProfileVariable&) const = default;
};

// Whether a profile variable is secret: marked so, or by its name.
bool IsSecret(const ProfileVariable& variable);

struct Profile {
    QString id;    // stable across renames; names the profile's secrets in the keyring
    QString name;  // what the chooser shows
    QString host;
    int port = 0;
    bool https = true;
    QString apiVersion;
    QString caFile;        // trust this CA file besides the system's store
    QString pinnedSha256;  // the certificate's SHA-256 fingerprint, hex; empty: none
    QString clientCert;    // client certificate and key, for PBXs that ask for one
    QString clientKey;
    QString tlsMax;  // "1.2" (the default) or "1.3"
    std::vector<ProfileVariable> variables;
    bool operator==(const Profile&) const = default;
};

// The one profile that is always there, with the program's defaults.
inline constexpr const char* kDefaultProfileId = "default";
Profile DefaultProfile();

// The variables a profile gives to the body substitution; secret values from `secrets`
// (by variable name), others from the profile.
std::vector<Variable> ProfileVariables(const Profile& profile,
                                       const std::map<QString, QString>& secrets = {});

// The program's settings file (~/.config/MorvaneAPIDemo/MorvaneAPIDemo.ini, or under
// $XDG_CONFIG_HOME), shared by the window and the headless commands.
std::unique_ptr<QSettings> OpenProgramSettings();

class ProfileStore {
  public:
    // Reads and writes `settings` (under "profiles/"); it must outlive the store.
    explicit ProfileStore(QSettings& settings) : m_settings(settings) {}

    // Every profile, the default first, then the others in the order they were added.
    std::vector<Profile> All() const;
    QStringList Names() const;
    std::optional<Profile> Find(const QString& name) const;

    // Adds `profile`, or replaces the one with its id. A secret variable's value is not
    // written. False when another profile has that name or the name is empty.
    bool Save(Profile profile);
    // A new profile named `name`, a copy of `from` with a new id. None when the name is
    // taken or empty.
    std::optional<Profile> Add(const QString& name, const Profile& from);
    // False for the default profile, an empty name and a name another profile has.
    bool Rename(const QString& from, const QString& to);
    // The default profile cannot be removed.
    bool Remove(const QString& name);

    // The profile chosen last (the default when none was or it has gone).
    QString Current() const;
    void SetCurrent(const QString& name);

    // Called after a write that the settings did not take (their status() says how).
    void SetWriteProblemHandler(std::function<void()> handler) {
        m_writeProblem = std::move(handler);
    }

  private:
    void WriteAll(const std::vector<Profile>& profiles);
    // Writes what was set to the file, and says when it could not.
    void Sync();

    QSettings& m_settings;
    std::function<void()> m_writeProblem;
};

}  // namespace morvane
