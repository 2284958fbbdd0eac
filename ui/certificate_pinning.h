// Pinning the certificate a PBX showed when verification refused it: whether an exchange's
// item offers it, and the pin written into the profile the request was sent with.
#pragma once

#include <QString>
#include <functional>

#include "core/items.h"

namespace morvane {

class ProfileStore;

// Verification refused the PBX's certificate and the item carries its fingerprint.
bool OffersPinning(const ExchangeItem& item);
// The name of the profile with the id `profileId` in `store`; empty when there is none.
QString ProfileName(const ProfileStore& store, const QString& profileId);

struct PinResult {
    enum class Outcome {
        Pinned,            // stored in the settings file
        PinnedForSession,  // kept in memory: the settings file cannot be written
        NotPinned,         // the profile is gone, or another has taken its name
    };
    Outcome outcome = Outcome::NotPinned;
    QString profileName;
    QString settingsFile;  // native separators
};

// Pins `fingerprint` in the profile with the id `profileId` as it is in the program's
// settings now (the user may have edited it meanwhile), through settings of its own whose
// status tells whether the write took. `stored` is called once the profile is saved, while
// those settings are still open (to reload what shows the profiles).
PinResult PinCertificate(const QString& profileId, const QString& fingerprint,
                         const std::function<void()>& stored);

}  // namespace morvane
