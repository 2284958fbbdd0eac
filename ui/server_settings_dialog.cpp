#include "ui/server_settings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace morvane {
namespace {

const QString kBind = QStringLiteral("server/bind");
const QString kAllow = QStringLiteral("server/allow");
const QString kMaxPerSender = QStringLiteral("server/maxPerSender");

constexpr int kMostPerSender = 100000;

bool IsBindAddress(const QString& text) {
    const std::string bytes = text.trimmed().toStdString();
    return bytes.empty() ||
           (bytes.find('/') == std::string::npos && ParseAddressRange(bytes).has_value());
}

// The lines of the allowed-senders text that say something, trimmed, with their numbers.
std::vector<std::pair<int, QString>> SenderLines(const QString& text) {
    std::vector<std::pair<int, QString>> lines;
    const QStringList all = text.split(QLatin1Char('\n'));
    for (int i = 0; i < all.size(); ++i) {
        const QString line = all[i].trimmed();
        if (!line.isEmpty())
            lines.emplace_back(i + 1, line);
    }
    return lines;
}

QString RangeText(const AddressRange& range) {
    const QString base = QString::fromStdString(range.base.to_string());
    const unsigned whole = range.base.is_v4() ? 32 : 128;
    return range.prefix == whole ? base : base + QStringLiteral("/%1").arg(range.prefix);
}

}  // namespace

ServerSettings ReadServerSettings(QSettings& settings) {
    ServerSettings server;
    const QString bind = settings.value(kBind).toString();
    if (IsBindAddress(bind))
        server.bind = bind.trimmed().toStdString();
    for (const QString& line : settings.value(kAllow).toStringList()) {
        if (auto range = ParseAddressRange(line.trimmed().toStdString()))
            server.allow.push_back(*range);
    }
    bool ok = false;
    const int most = settings.value(kMaxPerSender, 256).toInt(&ok);
    if (ok && most > 0)
        server.maxPerSender = static_cast<std::size_t>(most);
    return server;
}

void WriteServerSettings(QSettings& settings, const ServerSettings& server) {
    settings.setValue(kBind, QString::fromStdString(server.bind));
    QStringList allow;
    for (const AddressRange& range : server.allow)
        allow << RangeText(range);
    settings.setValue(kAllow, allow);
    settings.setValue(kMaxPerSender, static_cast<int>(server.maxPerSender));
    settings.sync();
}

void LoadServerSettings(
    QSettings& settings, SecretStore& secrets, QObject* context,
    std::function<void(const ServerSettings& server, const QString& problem)> done) {
    ServerSettings server = ReadServerSettings(settings);
    QPointer<QObject> alive(context);
    secrets.Get(ServerSecretKey(),
                [alive, server, done = std::move(done)](const SecretResult& result) mutable {
                    if (!alive)
                        return;
                    QString problem;
                    if (result.status == SecretStatus::Ok)
                        server.secret = result.value.toStdString();
                    else if (result.status != SecretStatus::NotFound)
                        problem = result.error;
                    done(server, problem);
                });
}

QString DescribeBadSenderLines(const QString& text) {
    QStringList bad;
    for (const auto& [number, line] : SenderLines(text)) {
        if (!ParseAddressRange(line.toStdString())) {
            bad << ServerSettingsDialog::tr("Line %1: \"%2\" is not an address or a CIDR range.")
                       .arg(number)
                       .arg(line);
        }
    }
    return bad.join(QLatin1Char('\n'));
}

ServerSettingsDialog::ServerSettingsDialog(const ServerSettings& current, QSettings* settings,
                                           SecretStore* secrets, QWidget* parent)
    : QDialog(parent), m_settings(settings), m_secrets(secrets), m_initialSecret(current.secret) {
    setWindowTitle(tr("Server Settings"));

    m_bind = new QLineEdit(QString::fromStdString(current.bind), this);
    m_bind->setObjectName(QStringLiteral("bindAddress"));
    m_bind->setPlaceholderText(tr("every IPv4 address"));
    m_bindError = new QLabel(this);
    m_bindError->setObjectName(QStringLiteral("bindError"));

    QStringList allowLines;
    for (const AddressRange& range : current.allow)
        allowLines << RangeText(range);
    m_allow = new QPlainTextEdit(allowLines.join(QLatin1Char('\n')), this);
    m_allow->setObjectName(QStringLiteral("allowedSenders"));
    m_allow->setPlaceholderText(
        tr("One address or CIDR range a line (192.168.1.10, 10.0.0.0/8); empty: every sender"));
    m_allowError = new QLabel(this);
    m_allowError->setObjectName(QStringLiteral("allowError"));

    m_maxPerSender = new QSpinBox(this);
    m_maxPerSender->setObjectName(QStringLiteral("maxPerSender"));
    m_maxPerSender->setRange(1, kMostPerSender);
    m_maxPerSender->setValue(
        static_cast<int>(std::min<std::size_t>(current.maxPerSender, kMostPerSender)));

    m_secret = new QLineEdit(QString::fromStdString(current.secret), this);
    m_secret->setObjectName(QStringLiteral("sharedSecret"));
    m_secret->setEchoMode(QLineEdit::Password);
    m_secret->setPlaceholderText(tr("none: reports need no secret"));
    m_showSecret = new QCheckBox(tr("Show"), this);
    m_showSecret->setObjectName(QStringLiteral("showSecret"));
    connect(m_showSecret, &QCheckBox::toggled, this, [this](bool show) {
        m_secret->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
    });

    for (QLabel* error : {m_bindError, m_allowError}) {
        error->setStyleSheet(QStringLiteral("color: #c62828;"));
        error->setWordWrap(true);
        error->hide();
    }

    auto* secretRow = new QHBoxLayout;
    secretRow->addWidget(m_secret, 1);
    secretRow->addWidget(m_showSecret);

    auto* form = new QFormLayout;
    form->addRow(tr("Listen on address:"), m_bind);
    form->addRow(QString(), m_bindError);
    form->addRow(tr("Allowed senders:"), m_allow);
    form->addRow(QString(), m_allowError);
    form->addRow(tr("Connections per sender at most:"), m_maxPerSender);
    form->addRow(tr("Shared secret:"), secretRow);

    auto* hint = new QLabel(
        tr("With a shared secret, a report is taken only when it carries it as \"Authorization: "
           "Bearer SECRET\" or as the token query parameter. The secret is kept in the "
           "keyring."),
        this);
    hint->setWordWrap(true);

    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(m_buttons, &QDialogButtonBox::accepted, this, &ServerSettingsDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &ServerSettingsDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(hint);
    layout->addWidget(m_buttons);

    connect(m_bind, &QLineEdit::textChanged, this, &ServerSettingsDialog::Check);
    connect(m_allow, &QPlainTextEdit::textChanged, this, &ServerSettingsDialog::Check);
    Check();
}

void ServerSettingsDialog::Check() {
    const bool bindOk = IsBindAddress(m_bind->text());
    m_bindError->setText(bindOk ? QString()
                                : tr("\"%1\" is not an IPv4 or IPv6 address of this machine "
                                     "(such as 127.0.0.1 or ::1).")
                                      .arg(m_bind->text().trimmed()));
    m_bindError->setVisible(!bindOk);
    const QString allowProblem = DescribeBadSenderLines(m_allow->toPlainText());
    m_allowError->setText(allowProblem);
    m_allowError->setVisible(!allowProblem.isEmpty());
    m_buttons->button(QDialogButtonBox::Ok)->setEnabled(bindOk && allowProblem.isEmpty());
}

std::optional<ServerSettings> ServerSettingsDialog::Settings() const {
    if (!IsBindAddress(m_bind->text()))
        return std::nullopt;
    ServerSettings server;
    server.bind = m_bind->text().trimmed().toStdString();
    for (const auto& [number, line] : SenderLines(m_allow->toPlainText())) {
        const auto range = ParseAddressRange(line.toStdString());
        if (!range)
            return std::nullopt;
        server.allow.push_back(*range);
    }
    server.maxPerSender = static_cast<std::size_t>(m_maxPerSender->value());
    server.secret = m_secret->text().toStdString();
    return server;
}

void ServerSettingsDialog::accept() {
    const std::optional<ServerSettings> server = Settings();
    if (!server)
        return;
    if (m_settings)
        WriteServerSettings(*m_settings, *server);
    if (m_secrets && server->secret != m_initialSecret) {
        auto report = [handler = m_keyringProblem](const SecretResult& result) {
            if (handler && result.status != SecretStatus::Ok &&
                result.status != SecretStatus::NotFound) {
                handler(result.error + QLatin1Char(' ') +
                        tr("The shared secret holds until the program ends."));
            }
        };
        if (server->secret.empty())
            m_secrets->Remove(ServerSecretKey(), report);
        else
            m_secrets->Set(ServerSecretKey(), QString::fromStdString(server->secret), report);
    }
    QDialog::accept();
}

}  // namespace morvane
