/*
 * Keeps connection profiles in a per-user INI settings file as an array, each profile with a
 * nested array of variables, and rereads the whole array on every query. All() is the only reader.
 * It drops entries that lack an id or a name or repeat an earlier one, and it always puts the
 * default profile first under its fixed name. Each change reads All(), edits that vector and
 * rewrites the whole array through WriteAll, which syncs and reports a failed write through
 * m_writeProblem. Secret variables' values are neither written nor read here; ProfileVariables
 * takes them from a map the caller supplies. The chosen profile is kept by name under its own key.
 */
#include "profiles/profile_store.h"

#include <QUuid>
#include <algorithm>

#include "core/defaults.h"

namespace morvane {
namespace {

constexpr const char* kDefaultProfileName = "Default";

const QString kProfiles = QStringLiteral("profiles");
const QString kCurrent = QStringLiteral("profileChosen");

// Host, port, https, apiVersion and tlsMax fall back to the defaults when missing. The id and name
// have no fallback, so an entry without them reads as empty and All drops it.
Profile ReadProfile(const QSettings& s) {
    const Profile defaults = DefaultProfile();
    Profile p;
    p.id = s.value(QStringLiteral("id")).toString();
    p.name = s.value(QStringLiteral("name")).toString();
    p.host = s.value(QStringLiteral("host"), defaults.host).toString();
    p.port = s.value(QStringLiteral("port"), defaults.port).toInt();
    p.https = s.value(QStringLiteral("https"), defaults.https).toBool();
    p.apiVersion = s.value(QStringLiteral("apiVersion"), defaults.apiVersion).toString();
    p.caFile = s.value(QStringLiteral("caFile")).toString();
    p.pinnedSha256 = s.value(QStringLiteral("pinnedSha256")).toString();
    p.clientCert = s.value(QStringLiteral("clientCert")).toString();
    p.clientKey = s.value(QStringLiteral("clientKey")).toString();
    p.tlsMax = s.value(QStringLiteral("tlsMax"), defaults.tlsMax).toString();
    return p;
}

void WriteProfile(QSettings& s, const Profile& p) {
    s.setValue(QStringLiteral("id"), p.id);
    s.setValue(QStringLiteral("name"), p.name);
    s.setValue(QStringLiteral("host"), p.host);
    s.setValue(QStringLiteral("port"), p.port);
    s.setValue(QStringLiteral("https"), p.https);
    s.setValue(QStringLiteral("apiVersion"), p.apiVersion);
    s.setValue(QStringLiteral("caFile"), p.caFile);
    s.setValue(QStringLiteral("pinnedSha256"), p.pinnedSha256);
    s.setValue(QStringLiteral("clientCert"), p.clientCert);
    s.setValue(QStringLiteral("clientKey"), p.clientKey);
    s.setValue(QStringLiteral("tlsMax"), p.tlsMax);
}

}  // namespace

bool IsSecret(const ProfileVariable& variable) {
    return variable.secret || IsSecretName(variable.name.toStdString());
}

// The default's id and name are fixed. All and Save force this name onto whichever stored entry
// has this id.
Profile DefaultProfile() {
    Profile p;
    p.id = QString::fromLatin1(kDefaultProfileId);
    p.name = QString::fromLatin1(kDefaultProfileName);
    p.host = QString::fromLatin1(kDefaultApiHost);
    p.port = kDefaultApiPort;
    p.https = true;
    p.apiVersion = QString::fromLatin1(kDefaultApiVersion);
    p.tlsMax = QStringLiteral("1.2");
    return p;
}

std::vector<Variable> ProfileVariables(const Profile& profile,
                                       const std::map<QString, QString>& secrets) {
    std::vector<Variable> out;
    for (const ProfileVariable& v : profile.variables) {
        Variable variable;
        variable.name = v.name.toStdString();
        // A secret without a value in `secrets` is skipped below, while a plain variable is always
        // passed on, even when its value is empty.
        variable.secret = IsSecret(v);
        if (variable.secret) {
            const auto it = secrets.find(v.name);
            if (it == secrets.end())
                continue;  // no value: the body's use of it is reported as unknown
            variable.value = it->second.toStdString();
        } else {
            variable.value = v.value.toStdString();
        }
        out.push_back(std::move(variable));
    }
    return out;
}

std::unique_ptr<QSettings> OpenProgramSettings() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QStringLiteral("MorvaneAPIDemo"),
                                       QStringLiteral("MorvaneAPIDemo"));
}

std::vector<Profile> ProfileStore::All() const {
    std::vector<Profile> profiles;
    QSettings& s = m_settings;
    // `s` is the shared settings object. Every beginReadArray must be closed by endArray before
    // the next array or key is read.
    const int count = s.beginReadArray(kProfiles);
    for (int i = 0; i < count; ++i) {
        s.setArrayIndex(i);
        Profile p = ReadProfile(s);
        const int variables = s.beginReadArray(QStringLiteral("variables"));
        for (int j = 0; j < variables; ++j) {
            s.setArrayIndex(j);
            ProfileVariable v;
            v.name = s.value(QStringLiteral("name")).toString();
            v.secret = s.value(QStringLiteral("secret")).toBool();
            // A secret's value is not read even if the file holds one.
            if (!IsSecret(v))
                v.value = s.value(QStringLiteral("value")).toString();
            // Entries whose names fail IsVariableName are dropped when read, so the next WriteAll
            // removes them from the file.
            if (IsVariableName(v.name.toStdString()))
                p.variables.push_back(std::move(v));
        }
        s.endArray();
        // Entries without an id or a name, or repeating one, are not profiles.
        const bool repeated = std::any_of(profiles.begin(), profiles.end(), [&p](const Profile& q) {
            return q.id == p.id || q.name == p.name;
        });
        if (!p.id.isEmpty() && !p.name.isEmpty() && !repeated)
            profiles.push_back(std::move(p));
    }
    s.endArray();

    const auto isDefault = [](const Profile& p) {
        return p.id == QLatin1String(kDefaultProfileId);
    };
    // When the file has no default entry, one is built in memory; it reaches the file at the next
    // WriteAll.
    const auto stored = std::find_if(profiles.begin(), profiles.end(), isDefault);
    if (stored == profiles.end()) {
        // Another profile may have taken the default's name: the default keeps it.
        std::erase_if(profiles, [](const Profile& p) {
            return p.name == QLatin1String(kDefaultProfileName);
        });
        profiles.insert(profiles.begin(), DefaultProfile());
    } else {
        // Moves the stored default to the front and keeps the others in order, so [P, Q, Default]
        // becomes [Default, P, Q].
        std::rotate(profiles.begin(), stored, stored + 1);
        profiles.front().name = QString::fromLatin1(kDefaultProfileName);
    }
    return profiles;
}

QStringList ProfileStore::Names() const {
    QStringList names;
    for (const Profile& p : All())
        names << p.name;
    return names;
}

// Each call rereads the file, and the returned profile is a copy.
std::optional<Profile> ProfileStore::Find(const QString& name) const {
    for (Profile& p : All()) {
        if (p.name == name)
            return std::move(p);
    }
    return std::nullopt;
}

void ProfileStore::WriteAll(const std::vector<Profile>& profiles) {
    QSettings& s = m_settings;
    // Removing first ensures that entries beyond the new count, left from a longer earlier array,
    // do not linger.
    s.remove(kProfiles);
    s.beginWriteArray(kProfiles, static_cast<int>(profiles.size()));
    for (int i = 0; i < static_cast<int>(profiles.size()); ++i) {
        const Profile& p = profiles[static_cast<std::size_t>(i)];
        s.setArrayIndex(i);
        WriteProfile(s, p);
        s.beginWriteArray(QStringLiteral("variables"), static_cast<int>(p.variables.size()));
        for (int j = 0; j < static_cast<int>(p.variables.size()); ++j) {
            const ProfileVariable& v = p.variables[static_cast<std::size_t>(j)];
            s.setArrayIndex(j);
            s.setValue(QStringLiteral("name"), v.name);
            s.setValue(QStringLiteral("secret"), v.secret);
            // A secret's value belongs to the keyring alone.
            if (!IsSecret(v))
                s.setValue(QStringLiteral("value"), v.value);
        }
        s.endArray();
    }
    s.endArray();
    Sync();
}

void ProfileStore::Sync() {
    m_settings.sync();
    // The callback is optional and is called only when the sync reports an error.
    if (m_settings.status() != QSettings::NoError && m_writeProblem)
        m_writeProblem();
}

bool ProfileStore::Save(Profile profile) {
    // Only a blank check uses the trimmed name; the name is stored as given.
    if (profile.name.trimmed().isEmpty() || profile.id.isEmpty())
        return false;
    std::vector<Profile> profiles = All();
    if (profile.id == QLatin1String(kDefaultProfileId))
        profile.name = QString::fromLatin1(kDefaultProfileName);
    // A name held by a different id rejects the save, and nothing is written.
    for (const Profile& p : profiles) {
        if (p.id != profile.id && p.name == profile.name)
            return false;
    }
    for (ProfileVariable& v : profile.variables) {
        // Clearing the values means the file never receives a secret's value.
        if (IsSecret(v))
            v.value.clear();
    }
    const auto it = std::find_if(profiles.begin(), profiles.end(),
                                 [&profile](const Profile& p) { return p.id == profile.id; });
    // A new id is appended, while a known id is replaced in place, keeping its position.
    if (it == profiles.end())
        profiles.push_back(std::move(profile));
    else
        *it = std::move(profile);
    WriteAll(profiles);
    return true;
}

std::optional<Profile> ProfileStore::Add(const QString& name, const Profile& from) {
    Profile profile = from;
    // A fresh id makes the copy a new entry rather than replacing `from`. Returning Find gives the
    // profile as it was stored.
    profile.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    profile.name = name.trimmed();
    if (!Save(profile))
        return std::nullopt;
    return Find(profile.name);
}

bool ProfileStore::Rename(const QString& from, const QString& to) {
    std::optional<Profile> profile = Find(from);
    // The default cannot be renamed.
    if (!profile || profile->id == QLatin1String(kDefaultProfileId))
        return false;
    // Read before saving: after the rename, Find(from) fails and Current would report the
    // default's name.
    const bool wasCurrent = Current() == from;
    profile->name = to.trimmed();
    if (!Save(*profile))
        return false;
    if (wasCurrent)
        SetCurrent(profile->name);
    return true;
}

bool ProfileStore::Remove(const QString& name) {
    std::vector<Profile> profiles = All();
    const auto it = std::find_if(profiles.begin(), profiles.end(), [&name](const Profile& p) {
        // The default cannot be removed. The chosen key is left alone, and Current falls back to
        // the default when the removed profile was the chosen one.
        return p.name == name && p.id != QLatin1String(kDefaultProfileId);
    });
    if (it == profiles.end())
        return false;
    profiles.erase(it);
    WriteAll(profiles);
    return true;
}

QString ProfileStore::Current() const {
    const QString chosen = m_settings.value(kCurrent).toString();
    // An empty or stale chosen name reads as the default's name.
    return Find(chosen) ? chosen : QString::fromLatin1(kDefaultProfileName);
}

void ProfileStore::SetCurrent(const QString& name) {
    // The name is stored unchecked; Current validates it on each read.
    m_settings.setValue(kCurrent, name);
    Sync();
}

}  // namespace morvane
