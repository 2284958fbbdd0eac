// "Trust this certificate": what a PBX presented when verification refused it (subject,
// issuer, validity, alternative names, SHA-256 fingerprint), and the choice to pin its
// fingerprint in the profile, so that exactly this certificate is accepted from then on.
#pragma once

#include <QDialog>
#include <QString>

#include "core/reporter.h"

class QPushButton;

namespace morvane {

class CertificateDialog : public QDialog {
    Q_OBJECT
  public:
    // `why` is the refusal in words (the exchange's outcome); `profileName` the profile the
    // pin would go to.
    CertificateDialog(const PeerCertificate& certificate, const QString& why,
                      const QString& profileName, QWidget* parent = nullptr);

    // The certificate's fingerprint as it would be pinned.
    QString Fingerprint() const { return m_fingerprint; }
    // The details as plain text (what "Copy" puts on the clipboard).
    QString DetailsText() const { return m_details; }

    QPushButton* TrustButton() const { return m_trust; }

  private:
    QString m_fingerprint;
    QString m_details;
    QPushButton* m_trust = nullptr;
};

}  // namespace morvane
