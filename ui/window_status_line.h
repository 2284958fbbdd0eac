// The window's status line: while the report server listens, its port, open connections,
// the reports received since it began listening and their rate, refreshed every second,
// and the URL to give the PBX (its secret masked);
// and a notice (a settings file that cannot be read or written, a keyring problem, a pin
// that did not hold), after the counts while the server listens. The whole text is in
// the line's tip too. UI thread.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <QHostAddress>

#include "server/report_server.h"

class QLabel;
class QTimer;

namespace morvane {

// Where the PBX is to send its reports.
struct ReportUrlParts {
    bool https = false;
    QString host;  // an address (IPv6 without brackets) or a name
    std::uint16_t port = 0;
    QString path;    // empty: "/"
    QString secret;  // the shared secret, sent as the `token` parameter; empty: none
};

// How a URL shows the shared secret: masked on screen, whole where the user asked for it.
enum class SecretInUrl { Masked, Whole };

// The URL to give the PBX: "http://192.168.1.20:8260/?token=••••" (masked), the secret
// percent-encoded when whole.
QString ReportServerUrl(const ReportUrlParts& parts, SecretInUrl secret);

// An address of one of this machine's network interfaces.
struct InterfaceAddress {
    bool up = false;
    bool loopback = false;
    QHostAddress address;
};
// This machine's interface addresses, as the system lists them.
std::vector<InterfaceAddress> MachineAddresses();
// The address a PBX on the LAN reaches this machine at: the first IPv4 address of an
// interface that is up and not the loopback; 127.0.0.1 when there is none.
QString LanAddress(const std::vector<InterfaceAddress>& addresses);

class WindowStatusLine : public QObject {
  public:
    // Shows the line on `label`; `counts` gives the server's counts without blocking.
    WindowStatusLine(QLabel* label, std::function<ServerCounts()> counts,
                     QObject* parent = nullptr);

    // The server listens on `port` from now on: its counts are shown, counted from here.
    void ServerListening(std::uint16_t port);
    // The server no longer listens: the notice alone is shown.
    void ServerStopped();
    // While the server listens, the line shows `url` (its secret masked) for the PBX;
    // empty: none.
    void SetServerUrl(const QString& url);
    // Makes `text` the line's notice (empty: none).
    void SetNotice(const QString& text);
    // The settings file's trouble (`status`, a QSettings::Status; `file` its name), said as
    // the notice the first time only; nothing when there is none.
    void SaySettingsProblem(int status, const QString& file);
    // No keyring service is running: said as the notice the first time only, so that
    // every secret that cannot be kept does not say it again.
    void SayNoKeyring();
    // Shows the line as it is now (also after a change of language).
    void Update();

    // The line's text for these counts.
    static QString ServerStatusText(std::uint16_t port, std::size_t openConnections,
                                    std::uint64_t reports, double perSecond);

  private:
    enum class Server { Stopped, Listening };

    QLabel* m_label;
    std::function<ServerCounts()> m_counts;
    QTimer* m_timer;
    Server m_server = Server::Stopped;
    std::uint16_t m_port = 0;
    QElapsedTimer m_clock;
    std::uint64_t m_baseReports = 0;  // the server's count when it began listening
    std::uint64_t m_lastReports = 0;
    double m_reportsPerSecond = 0;
    QString m_notice;
    QString m_url;
    bool m_settingsProblemSaid = false;
    enum class KeyringNotice { NotSaid, Said };
    KeyringNotice m_keyringNotice = KeyringNotice::NotSaid;
};

}  // namespace morvane
