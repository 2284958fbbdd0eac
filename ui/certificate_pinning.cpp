/*
 * Decides whether a refused TLS exchange can offer pinning, and writes the pin. OffersPinning only
 * inspects the item. PinCertificate opens program settings of its own, finds the profile by id,
 * stores the fingerprint and reports through PinResult whether the pin reached the file.
 */
#include "ui/certificate_pinning.h"

#include <QDir>
#include <QSettings>
#include <memory>

#include "profiles/profile_store.h"

namespace morvane {

bool OffersPinning(const ExchangeItem& item) {
    const bool refused = item.failure == ExchangeFailure::TlsUntrusted ||
                         item.failure == ExchangeFailure::TlsExpired ||
                         item.failure == ExchangeFailure::TlsWrongName ||
                         item.failure == ExchangeFailure::TlsPinMismatch;
    // A refusal without a captured certificate, or with an empty fingerprint, has nothing to pin.
    return refused && item.peerCertificate && !item.peerCertificate->sha256.empty();
}

QString ProfileName(const ProfileStore& store, const QString& profileId) {
    QString name;
    // Every profile is visited, so if an id were repeated, the last match's name would be
    // returned.
    for (const Profile& p : store.All()) {
        if (p.id == profileId)
            name = p.name;
    }
    return name;
}

PinResult PinCertificate(const QString& profileId, const QString& fingerprint,
                         const std::function<void()>& stored) {
    const std::unique_ptr<QSettings> settings = OpenProgramSettings();
    ProfileStore store(*settings);
    PinResult result;
    result.settingsFile = QDir::toNativeSeparators(settings->fileName());
    for (Profile p : store.All()) {
        if (p.id != profileId)
            continue;
        p.pinnedSha256 = fingerprint;
        if (!store.Save(p))
            break;  // another profile has taken its name meanwhile
        if (stored)
            stored();
        result.profileName = p.name;
        // Save has already succeeded by this point; a settings status other than NoError means the
        // pin lives only in memory, not in the file.
        result.outcome = settings->status() != QSettings::NoError
                             ? PinResult::Outcome::PinnedForSession
                             : PinResult::Outcome::Pinned;
        return result;
    }
    return result;
}

}  // namespace morvane
