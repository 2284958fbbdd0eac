/*
 * Builds the report URL given to the PBX, picks the address a LAN peer would use to reach this
 * machine, and keeps the window's status label current. WindowStatusLine reads the server's counts
 * through the callback on every Update. ServerListening records a baseline count and starts a
 * one-second timer whose ticks call Update; ServerStopped stops the timer, so only the notice is
 * shown. Each setter stores its value and redraws at once. The settings and keyring notices are
 * raised only the first time.
 */
#include "ui/window_status_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QNetworkInterface>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <utility>

#include "core/text.h"
#include "profiles/secret_store.h"

namespace morvane {

QString ReportServerUrl(const ReportUrlParts& parts, SecretInUrl secret) {
    // A literal IPv6 address contains ':' and must be bracketed so the port separator stays
    // unambiguous: fe80::1 becomes [fe80::1].
    const QString host = parts.host.contains(QLatin1Char(':'))
                             ? QLatin1Char('[') + parts.host + QLatin1Char(']')
                             : parts.host;
    QString path = parts.path.isEmpty() ? QStringLiteral("/") : parts.path;
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    QString url = (parts.https ? QStringLiteral("https://") : QStringLiteral("http://")) + host +
                  QLatin1Char(':') + QString::number(parts.port) + path;
    if (parts.secret.isEmpty())
        return url;
    // The mask does not tell the secret's length either.
    const QString value = secret == SecretInUrl::Masked
                              ? QStringLiteral("\u2022\u2022\u2022\u2022")
                              : QString::fromLatin1(QUrl::toPercentEncoding(parts.secret));
    // If the path already carries a query, the token is joined with '&': path "/r?x=1" gives
    // "/r?x=1&token=…". Percent-encoding stops an '&' or '=' inside the secret from splitting the
    // parameter.
    return url +
           (path.contains(QLatin1Char('?')) ? QStringLiteral("&token=")
                                            : QStringLiteral("?token=")) +
           value;
}

std::vector<InterfaceAddress> MachineAddresses() {
    std::vector<InterfaceAddress> all;
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        const QNetworkInterface::InterfaceFlags flags = i.flags();
        for (const QNetworkAddressEntry& entry : i.addressEntries()) {
            // Each address gets its own entry, so an interface with an IPv4 and an IPv6 address
            // yields two entries with the same flags. "up" requires both IsUp and IsRunning.
            all.push_back({flags.testFlag(QNetworkInterface::IsUp) &&
                               flags.testFlag(QNetworkInterface::IsRunning),
                           flags.testFlag(QNetworkInterface::IsLoopBack), entry.ip()});
        }
    }
    return all;
}

QString LanAddress(const std::vector<InterfaceAddress>& addresses) {
    for (const InterfaceAddress& a : addresses) {
        // Loopback is checked on both the interface flag and the address itself. The first match
        // in the system's order wins.
        if (a.up && !a.loopback && !a.address.isLoopback() &&
            a.address.protocol() == QAbstractSocket::IPv4Protocol)
            return a.address.toString();
    }
    return QStringLiteral("127.0.0.1");
}

WindowStatusLine::WindowStatusLine(QLabel* label, std::function<ServerCounts()> counts,
                                   QObject* parent)
    : QObject(parent), m_label(label), m_counts(std::move(counts)), m_timer(new QTimer(this)) {
    // The timer ticks once a second. Update is also called directly by the setters, which is why
    // the rate is only recomputed after at least 500 ms.
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &WindowStatusLine::Update);
}

void WindowStatusLine::ServerListening(std::uint16_t port) {
    m_server = Server::Listening;
    m_port = port;
    // Both the baseline and the last count start at the current total. The shown count therefore
    // starts at zero, and reports taken before listening never enter the rate.
    m_baseReports = m_lastReports = m_counts().reportsTaken;
    m_reportsPerSecond = 0;
    m_clock.start();
    m_timer->start();
    Update();
}

void WindowStatusLine::ServerStopped() {
    m_server = Server::Stopped;
    m_timer->stop();
    Update();
}

void WindowStatusLine::SetServerUrl(const QString& url) {
    m_url = url;
    Update();
}

void WindowStatusLine::SetNotice(const QString& text) {
    m_notice = text;
    Update();
}

// The line's texts are translated as the window's own.
void WindowStatusLine::SaySettingsProblem(int status, const QString& file) {
    // Once this flag is set it stays set, so a later, different problem is not shown either.
    if (m_settingsProblemSaid || status == QSettings::NoError)
        return;
    m_settingsProblemSaid = true;
    const QString shown = QDir::toNativeSeparators(file);
    // FormatError means the file could not be read. Any other non-NoError status is reported as
    // the file not being writable.
    SetNotice(status == QSettings::FormatError
                  ? QCoreApplication::translate(
                        "morvane::CMorvaneAPIDemoDlg",
                        "The settings file %1 could not be read; the program started with "
                        "its defaults.")
                        .arg(shown)
                  : QCoreApplication::translate(
                        "morvane::CMorvaneAPIDemoDlg",
                        "The settings cannot be written to %1; what is changed in this "
                        "session is lost when the program ends.")
                        .arg(shown));
}

void WindowStatusLine::SayNoKeyring() {
    if (m_keyringNotice == KeyringNotice::Said)
        return;
    m_keyringNotice = KeyringNotice::Said;
    SetNotice(NoKeyringMessage());
}

void WindowStatusLine::Update() {
    // While stopped, the line is the notice alone, which may be empty.
    QString text = m_notice;
    if (m_server == Server::Listening) {
        const ServerCounts counts = m_counts();
        const qint64 elapsed = m_clock.elapsed();
        // For example, 30 new reports over 1200 ms gives 30 × 1000 / 1200 = 25 reports/s. Below
        // 500 ms, the previous rate is kept and the clock keeps running.
        if (elapsed >= 500) {
            m_reportsPerSecond = static_cast<double>(counts.reportsTaken - m_lastReports) * 1000.0 /
                                 static_cast<double>(elapsed);
            m_lastReports = counts.reportsTaken;
            m_clock.restart();
        }
        text = ServerStatusText(m_port, counts.openConnections, counts.reportsTaken - m_baseReports,
                                m_reportsPerSecond);
        if (!m_url.isEmpty())
            text += QStringLiteral(" · ") +
                    QCoreApplication::translate("morvane::CMorvaneAPIDemoDlg", "for the PBX: %1")
                        .arg(m_url);
        if (!m_notice.isEmpty())
            text += QStringLiteral(" — ") + m_notice;
    }
    m_label->setText(text);
    m_label->setToolTip(text);
}

QString WindowStatusLine::ServerStatusText(std::uint16_t port, std::size_t openConnections,
                                           std::uint64_t reports, double perSecond) {
    // A rate below 10 shows one decimal (e.g. 2.5), a higher one shows none (e.g. 25). Both counts
    // are digit-grouped by GroupThousands.
    return QCoreApplication::translate(
               "morvane::CMorvaneAPIDemoDlg",
               "Listening on port %1 · %2 open connections · %3 reports received · %4 reports/s")
        .arg(port)
        .arg(QString::fromStdString(GroupThousands(openConnections)),
             QString::fromStdString(GroupThousands(reports)))
        .arg(perSecond, 0, 'f', perSecond < 10 ? 1 : 0);
}

}  // namespace morvane
