// The window's exchanges by number: the profile each request was sent with, and whether
// the user cancelled it. What a cancelled exchange still reports (its History item, a
// certificate to pin) is dropped, and a certificate is pinned in the profile its request
// used, whichever profile is chosen by the time the user answers.
#pragma once

#include <QString>
#include <QtGlobal>
#include <map>

namespace morvane {

class ExchangeLedger {
  public:
    // Exchange `number` (never 0) has started with the profile `profileId`.
    void Begin(quint64 number, QString profileId);
    // The user cancelled it: nothing it reports from now on concerns the window.
    void Cancel(quint64 number);
    // Its thread has returned, so it reports nothing more.
    void Forget(quint64 number);

    // Whether a report of exchange `number` is to be taken: a running or finished
    // exchange's, or one not tied to an exchange (0). A cancelled or unknown exchange's
    // is dropped.
    bool Accepts(quint64 number) const;
    // The id of the profile exchange `number` was sent with; empty when unknown.
    QString ProfileOf(quint64 number) const;

  private:
    enum class Standing { Live, Cancelled };
    struct Entry {
        QString profileId;
        Standing standing = Standing::Live;
    };
    std::map<quint64, Entry> m_entries;
};

}  // namespace morvane
