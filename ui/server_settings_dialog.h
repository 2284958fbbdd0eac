// The report server's settings: the address it listens on, the senders it takes reports
// from, how many connections one sender may hold and whether they stay open for the next
// report, the shared secret, HTTPS, what a logged report is answered with, and the NATS
// servers it publishes reports to. Everything but the secrets (the shared secret, the NATS
// password and token) is remembered in the settings; the secrets live in the keyring.
#pragma once

#include <QDialog>
#include <QSettings>
#include <QString>
#include <functional>
#include <optional>

#include "server/sender_rules.h"
#include "profiles/secret_store.h"

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;

namespace morvane {

// The remembered settings (group "server"), without the secrets. Entries that no longer
// read as addresses are dropped.
ServerSettings ReadServerSettings(QSettings& settings);
// Never writes the secrets.
void WriteServerSettings(QSettings& settings, const ServerSettings& server);

// The remembered settings with the secrets from the keyring, answered later through `done`
// (with the keyring's complaint, or empty when it answered; a secret never set is no
// complaint). `context` gone: no answer.
void LoadServerSettings(
    QSettings& settings, SecretStore& secrets, QObject* context,
    std::function<void(const ServerSettings& server, const QString& problem)> done);

// Whether going from the settings a listener was started with to `chosen` needs a new
// listener: where it listens and its HTTPS certificate and key belong to the listening
// socket; the rest applies to the next connection.
bool NeedsNewListener(const ServerSettings& listening, const ServerSettings& chosen);

// One message for the allowed-senders text: each line that is neither empty nor an
// address or CIDR range, named by its number; empty when every line reads.
QString DescribeBadSenderLines(const QString& text);

class ServerSettingsDialog : public QDialog {
    Q_OBJECT

  public:
    // Starts from `current` (the secret included). `settings` and `secrets` (either may be
    // null) receive the result on OK; they must outlive the dialog.
    ServerSettingsDialog(const ServerSettings& current, QSettings* settings, SecretStore* secrets,
                         QWidget* parent = nullptr);

    // The settings as the fields stand; none while a field is wrong.
    std::optional<ServerSettings> Settings() const;

    // The server is listening: the dialog says what applies at once and what needs a
    // restart.
    void SetServerRunning(bool running);

    // Called with a sentence when a secret could not be kept in the keyring (it still
    // holds for this session). Kept past the dialog's end, so it must guard what it uses.
    void SetKeyringProblemHandler(std::function<void(const QString& problem)> handler) {
        m_keyringProblem = std::move(handler);
    }

  public slots:
    void accept() override;

  private:
    void Check();

    QLineEdit* m_bind = nullptr;
    QLabel* m_bindError = nullptr;
    QPlainTextEdit* m_allow = nullptr;
    QLabel* m_allowError = nullptr;
    QSpinBox* m_maxPerSender = nullptr;
    QCheckBox* m_keepAlive = nullptr;
    QLineEdit* m_secret = nullptr;
    QCheckBox* m_showSecret = nullptr;
    QLineEdit* m_tlsCert = nullptr;
    QLineEdit* m_tlsKey = nullptr;
    QLabel* m_tlsError = nullptr;
    QSpinBox* m_replyStatus = nullptr;
    QLineEdit* m_replyBody = nullptr;
    QLineEdit* m_natsUrls = nullptr;
    QLineEdit* m_natsSubject = nullptr;
    QLineEdit* m_natsUser = nullptr;
    QLineEdit* m_natsPassword = nullptr;
    QLineEdit* m_natsToken = nullptr;
    QLineEdit* m_natsCreds = nullptr;
    QLineEdit* m_natsCa = nullptr;
    QLabel* m_natsError = nullptr;
    QLabel* m_runningNote = nullptr;
    QDialogButtonBox* m_buttons = nullptr;
    QSettings* m_settings = nullptr;
    SecretStore* m_secrets = nullptr;
    std::string m_initialSecret;
    std::string m_initialNatsPassword;
    std::string m_initialNatsToken;
    std::function<void(const QString&)> m_keyringProblem;
};

}  // namespace morvane
