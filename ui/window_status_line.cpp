#include "ui/window_status_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QSettings>
#include <QTimer>
#include <utility>

#include "core/text.h"
#include "profiles/secret_store.h"

namespace morvane {

WindowStatusLine::WindowStatusLine(QLabel* label, std::function<ServerCounts()> counts,
                                   QObject* parent)
    : QObject(parent), m_label(label), m_counts(std::move(counts)), m_timer(new QTimer(this)) {
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &WindowStatusLine::Update);
}

void WindowStatusLine::ServerListening(std::uint16_t port) {
    m_server = Server::Listening;
    m_port = port;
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

void WindowStatusLine::SetNotice(const QString& text) {
    m_notice = text;
    Update();
}

// The line's texts are translated as the window's own.
void WindowStatusLine::SaySettingsProblem(int status, const QString& file) {
    if (m_settingsProblemSaid || status == QSettings::NoError)
        return;
    m_settingsProblemSaid = true;
    const QString shown = QDir::toNativeSeparators(file);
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
    QString text = m_notice;
    if (m_server == Server::Listening) {
        const ServerCounts counts = m_counts();
        const qint64 elapsed = m_clock.elapsed();
        if (elapsed >= 500) {
            m_reportsPerSecond = static_cast<double>(counts.reportsTaken - m_lastReports) * 1000.0 /
                                 static_cast<double>(elapsed);
            m_lastReports = counts.reportsTaken;
            m_clock.restart();
        }
        text = ServerStatusText(m_port, counts.openConnections, counts.reportsTaken - m_baseReports,
                                m_reportsPerSecond);
        if (!m_notice.isEmpty())
            text += QStringLiteral(" — ") + m_notice;
    }
    m_label->setText(text);
    m_label->setToolTip(text);
}

QString WindowStatusLine::ServerStatusText(std::uint16_t port, std::size_t openConnections,
                                           std::uint64_t reports, double perSecond) {
    return QCoreApplication::translate(
               "morvane::CMorvaneAPIDemoDlg",
               "Listening on port %1 · %2 open connections · %3 reports received · %4 reports/s")
        .arg(port)
        .arg(QString::fromStdString(GroupThousands(openConnections)),
             QString::fromStdString(GroupThousands(reports)))
        .arg(perSecond, 0, 'f', perSecond < 10 ? 1 : 0);
}

}  // namespace morvane
