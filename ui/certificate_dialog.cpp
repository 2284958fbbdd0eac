/*
 * Shows a peer certificate's subject, issuer, validity, alternative names and SHA-256 fingerprint
 * under a reason the caller gives, and offers Trust, Copy details and Cancel. Each detail row adds
 * a selectable, wrapping label to a form and appends the same label and value as one line to
 * m_details, which Copy details puts on the clipboard. Trust accepts the dialog and Cancel rejects
 * it; the caller reads the result.
 */
#include "ui/certificate_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace morvane {

CertificateDialog::CertificateDialog(const PeerCertificate& certificate, const QString& why,
                                     const QString& profileName, QWidget* parent)
    : QDialog(parent), m_fingerprint(QString::fromStdString(certificate.sha256)) {
    setObjectName(QStringLiteral("certificateDialog"));
    setWindowTitle(tr("The PBX's certificate"));

    QStringList names;
    for (const std::string& name : certificate.subjectAltNames)
        names << QString::fromStdString(name);
    // The validity dates are shown as the strings given, joined by "to", without parsing.
    const QString validity = tr("%1 to %2")
                                 .arg(QString::fromStdString(certificate.notBefore),
                                      QString::fromStdString(certificate.notAfter));

    auto* heading = new QLabel(why, this);
    heading->setObjectName(QStringLiteral("certificateReason"));
    heading->setWordWrap(true);

    auto* form = new QFormLayout;
    // Rows are written to m_details in the order they are added, so the copied text lists them in
    // on-screen order, one "label value" line each.
    const auto row = [&](const QString& label, const QString& value, const char* name) {
        auto* field = new QLabel(value, this);
        field->setObjectName(QLatin1String(name));
        field->setTextInteractionFlags(Qt::TextSelectableByMouse);
        field->setWordWrap(true);
        form->addRow(label, field);
        m_details += label + QLatin1Char(' ') + value + QLatin1Char('\n');
    };
    row(tr("Subject:"), QString::fromStdString(certificate.subject), "certificateSubject");
    // A self-signed certificate gets " (self-signed)" after the issuer's name.
    row(tr("Issuer:"),
        QString::fromStdString(certificate.issuer) +
            (certificate.selfSigned ? QLatin1Char(' ') + tr("(self-signed)") : QString()),
        "certificateIssuer");
    row(tr("Valid:"), validity, "certificateValidity");
    // With no alternative names the row says "none" rather than staying blank.
    row(tr("Names:"), names.isEmpty() ? tr("none") : names.join(QStringLiteral(", ")),
        "certificateNames");
    row(tr("SHA-256:"), m_fingerprint, "certificateFingerprint");

    auto* advice = new QLabel(
        tr("Compare the fingerprint with the one the PBX's own web page shows before you trust "
           "it. Trusting pins it in the profile \"%1\": exactly this certificate is accepted "
           "from then on, even if it is self-signed or names another address, and a different "
           "one is refused.")
            .arg(profileName),
        this);
    advice->setWordWrap(true);

    auto* buttons = new QDialogButtonBox(this);
    m_trust = buttons->addButton(tr("Trust this certificate"), QDialogButtonBox::AcceptRole);
    m_trust->setObjectName(QStringLiteral("trustCertificate"));
    // An empty fingerprint leaves nothing to pin, so Trust stays disabled.
    m_trust->setEnabled(!m_fingerprint.isEmpty());
    QPushButton* copy = buttons->addButton(tr("Copy details"), QDialogButtonBox::ActionRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    // Pinning is a deliberate act: Enter does not do it.
    m_trust->setAutoDefault(false);
    buttons->button(QDialogButtonBox::Cancel)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The text is read at click time, after every row has been appended.
    connect(copy, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(m_details); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addLayout(form);
    layout->addWidget(advice);
    layout->addWidget(buttons);
    setMinimumWidth(520);
}

}  // namespace morvane
