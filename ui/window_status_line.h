// The window's status line: while the report server listens, its port, open connections,
// the reports received since it began listening and their rate, refreshed every second;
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

#include "server/report_server.h"

class QLabel;
class QTimer;

namespace morvane {

class WindowStatusLine : public QObject {
  public:
    // Shows the line on `label`; `counts` gives the server's counts without blocking.
    WindowStatusLine(QLabel* label, std::function<ServerCounts()> counts,
                     QObject* parent = nullptr);

    // The server listens on `port` from now on: its counts are shown, counted from here.
    void ServerListening(std::uint16_t port);
    // The server no longer listens: the notice alone is shown.
    void ServerStopped();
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
    bool m_settingsProblemSaid = false;
    enum class KeyringNotice { NotSaid, Said };
    KeyringNotice m_keyringNotice = KeyringNotice::NotSaid;
};

}  // namespace morvane
