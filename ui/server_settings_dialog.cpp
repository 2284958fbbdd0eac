/*
 * Reads, checks, edits and saves the report server's settings. ReadServerSettings loads them from
 * QSettings and keeps ServerSettings' starting value for any stored value that fails its check.
 * WriteServerSettings stores every field except the secrets. LoadServerSettings then asks the
 * SecretStore for the three secrets and calls done once all three answers are in. The dialog fills
 * its fields from a ServerSettings and reruns Check on each edit to show problems and enable OK.
 * On OK it rebuilds the settings through Settings, writes them, and sends only the changed secrets
 * to the keyring.
 */
#include "ui/server_settings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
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

// The secrets have no key here: they live in the keyring under ServerSecretKey, NatsPasswordKey
// and NatsTokenKey.
const QString kBind = QStringLiteral("server/bind");
const QString kAllow = QStringLiteral("server/allow");
const QString kMaxPerSender = QStringLiteral("server/maxPerSender");
const QString kTlsCert = QStringLiteral("server/tlsCertFile");
const QString kTlsKey = QStringLiteral("server/tlsKeyFile");
const QString kReplyStatus = QStringLiteral("server/replyStatus");
const QString kReplyBody = QStringLiteral("server/replyBody");
const QString kKeepAlive = QStringLiteral("server/keepAlive");
const QString kNatsUrls = QStringLiteral("server/natsUrls");
const QString kNatsSubject = QStringLiteral("server/natsSubject");
const QString kNatsUser = QStringLiteral("server/natsUser");
const QString kNatsCreds = QStringLiteral("server/natsCredsFile");
const QString kNatsCa = QStringLiteral("server/natsCaFile");

// This is the spin box's top. A larger stored value is shown clamped to it.
constexpr int kMostPerSender = 100000;

bool IsBindAddress(const QString& text) {
    // An empty text is accepted and means the placeholder's "every IPv4 address". Any slash is
    // refused, so only a single address passes, never a CIDR range.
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
    // A stored bind that fails the dialog's check is ignored.
    if (IsBindAddress(bind))
        server.bind = bind.trimmed().toStdString();
    for (const QString& line : settings.value(kAllow).toStringList()) {
        // Stored lines that do not parse are skipped without a message.
        if (auto range = ParseAddressRange(line.trimmed().toStdString()))
            server.allow.push_back(*range);
    }
    bool ok = false;
    // With no stored value the default is 256. A non-number or a value of 0 or less leaves
    // ServerSettings' own value.
    const int most = settings.value(kMaxPerSender, 256).toInt(&ok);
    if (ok && most > 0)
        server.maxPerSender = static_cast<std::size_t>(most);
    server.tlsCertFile = settings.value(kTlsCert).toString().toStdString();
    server.tlsKeyFile = settings.value(kTlsKey).toString().toStdString();
    const int status = settings.value(kReplyStatus, 200).toInt(&ok);
    // Only a 2xx status is taken, the same range the dialog's spin box allows.
    if (ok && status >= 200 && status <= 299)
        server.replyStatus = status;
    server.replyBody = settings.value(kReplyBody).toString().toStdString();
    server.keepAlive = settings.value(kKeepAlive, true).toBool();
    const QString urls = settings.value(kNatsUrls).toString().trimmed();
    // The URLs are taken only when StreamUrlsProblem finds nothing wrong with them.
    if (StreamUrlsProblem(urls.toStdString()).empty())
        server.stream.urls = urls.toStdString();
    const QString subject = settings.value(kNatsSubject).toString().trimmed();
    if (IsPublishSubject(subject.toStdString()))
        server.stream.subject = subject.toStdString();
    server.stream.user = settings.value(kNatsUser).toString().toStdString();
    server.stream.credsFile = settings.value(kNatsCreds).toString().toStdString();
    server.stream.caFile = settings.value(kNatsCa).toString().toStdString();
    return server;
}

void WriteServerSettings(QSettings& settings, const ServerSettings& server) {
    // The secret, NATS password and NATS token are not written here; accept sends them to the
    // keyring.
    settings.setValue(kBind, QString::fromStdString(server.bind));
    QStringList allow;
    // Ranges are written in RangeText form, which ReadServerSettings parses back.
    for (const AddressRange& range : server.allow)
        allow << RangeText(range);
    settings.setValue(kAllow, allow);
    settings.setValue(kMaxPerSender, static_cast<int>(server.maxPerSender));
    settings.setValue(kTlsCert, QString::fromStdString(server.tlsCertFile));
    settings.setValue(kTlsKey, QString::fromStdString(server.tlsKeyFile));
    settings.setValue(kReplyStatus, server.replyStatus);
    settings.setValue(kReplyBody, QString::fromStdString(server.replyBody));
    settings.setValue(kKeepAlive, server.keepAlive);
    settings.setValue(kNatsUrls, QString::fromStdString(server.stream.urls));
    settings.setValue(kNatsSubject, QString::fromStdString(server.stream.subject));
    settings.setValue(kNatsUser, QString::fromStdString(server.stream.user));
    settings.setValue(kNatsCreds, QString::fromStdString(server.stream.credsFile));
    settings.setValue(kNatsCa, QString::fromStdString(server.stream.caFile));
    // sync writes to storage now rather than at the QSettings' destruction.
    settings.sync();
}

void LoadServerSettings(
    QSettings& settings, SecretStore& secrets, QObject* context,
    std::function<void(const ServerSettings& server, const QString& problem)> done) {
    // The three secrets are asked for together; the answer goes once all three are in.
    struct Loading {
        ServerSettings server;
        QString problem;
        int waiting = 3;
        std::function<void(const ServerSettings&, const QString&)> done;
    };
    // The three callbacks share one Loading, which lives until the last of them is released.
    auto loading = std::make_shared<Loading>();
    loading->server = ReadServerSettings(settings);
    loading->done = std::move(done);
    // When context is destroyed before an answer, the callbacks return at once and done is never
    // called.
    QPointer<QObject> alive(context);
    // Builds one callback per secret. Exactly one of the two member pointers is non-null, and it
    // picks the field in ServerSettings or in its stream.
    const auto answer = [alive, loading](std::string ServerSettings::*secret,
                                         std::string StreamSettings::*streamSecret) {
        return [alive, loading, secret, streamSecret](const SecretResult& result) {
            if (!alive)
                return;
            // Ok stores the value. NotFound leaves the field as ReadServerSettings left it. Any
            // other status records its error, and only the first problem is kept.
            if (result.status == SecretStatus::Ok) {
                std::string value = result.value.toStdString();
                if (secret != nullptr)
                    loading->server.*secret = std::move(value);
                else
                    loading->server.stream.*streamSecret = std::move(value);
            } else if (result.status != SecretStatus::NotFound && loading->problem.isEmpty()) {
                loading->problem = result.error;
            }
            // The count starts at 3, so done runs on the third answer whatever their order.
            if (--loading->waiting == 0)
                loading->done(loading->server, loading->problem);
        };
    };
    secrets.Get(ServerSecretKey(), answer(&ServerSettings::secret, nullptr));
    secrets.Get(NatsPasswordKey(), answer(nullptr, &StreamSettings::password));
    secrets.Get(NatsTokenKey(), answer(nullptr, &StreamSettings::token));
}

bool NeedsNewListener(const ServerSettings& listening, const ServerSettings& chosen) {
    // Only the bind address and the TLS files need a new listener. The dialog's running note says
    // the other fields apply to a running server.
    return listening.bind != chosen.bind || listening.tlsCertFile != chosen.tlsCertFile ||
           listening.tlsKeyFile != chosen.tlsKeyFile;
}

QString DescribeBadSenderLines(const QString& text) {
    QStringList bad;
    // Blank lines are skipped. Each unparsable line gives one message, numbered as in the text,
    // and the messages are joined by newlines. The result is empty when all lines parse.
    for (const auto& [number, line] : SenderLines(text)) {
        if (!ParseAddressRange(line.toStdString())) {
            bad << ServerSettingsDialog::tr("Line %1: \"%2\" is not an address or a CIDR range.")
                       .arg(number)
                       .arg(line);
        }
    }
    return bad.join(QLatin1Char('\n'));
}

// The m_initial fields hold the secrets as the dialog opened, so accept can send only those that
// changed.
ServerSettingsDialog::ServerSettingsDialog(const ServerSettings& current, QSettings* settings,
                                           SecretStore* secrets, QWidget* parent)
    : QDialog(parent), m_settings(settings), m_secrets(secrets), m_initialSecret(current.secret),
      m_initialNatsPassword(current.stream.password), m_initialNatsToken(current.stream.token) {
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
    // The value is clamped as size_t before the cast, so a huge stored value cannot overflow int.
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

    m_tlsCert = new QLineEdit(QString::fromStdString(current.tlsCertFile), this);
    m_tlsCert->setObjectName(QStringLiteral("tlsCertFile"));
    m_tlsCert->setPlaceholderText(tr("none: plain HTTP"));
    m_tlsKey = new QLineEdit(QString::fromStdString(current.tlsKeyFile), this);
    m_tlsKey->setObjectName(QStringLiteral("tlsKeyFile"));
    m_tlsError = new QLabel(this);
    m_tlsError->setObjectName(QStringLiteral("tlsError"));
    // Puts a field and its Browse button in one row. The file dialog starts at the field's text,
    // and the field changes only when a file was chosen, since cancel returns an empty string.
    const auto browseRow = [this](QLineEdit* field, const QString& title) {
        auto* row = new QHBoxLayout;
        row->addWidget(field, 1);
        auto* browse = new QPushButton(tr("Browse…"), this);
        connect(browse, &QPushButton::clicked, this, [this, field, title] {
            const QString chosen = QFileDialog::getOpenFileName(
                this, title, field->text(), tr("PEM files (*.pem *.crt *.key);;All files (*)"));
            if (!chosen.isEmpty())
                field->setText(chosen);
        });
        row->addWidget(browse);
        return row;
    };

    m_replyStatus = new QSpinBox(this);
    m_replyStatus->setObjectName(QStringLiteral("replyStatus"));
    // This is the same 2xx range that ReadServerSettings accepts.
    m_replyStatus->setRange(200, 299);
    m_replyStatus->setValue(current.replyStatus);
    m_replyBody = new QLineEdit(QString::fromStdString(current.replyBody), this);
    m_replyBody->setObjectName(QStringLiteral("replyBody"));
    m_replyBody->setPlaceholderText(tr("none, or such as {\"status\":\"Success\"}"));

    m_keepAlive = new QCheckBox(tr("Keep connections open for a sender's next report"), this);
    m_keepAlive->setObjectName(QStringLiteral("keepAlive"));
    m_keepAlive->setToolTip(
        tr("Off: every report is answered with \"Connection: close\" and its connection closed, "
           "for senders that need one report per connection."));
    m_keepAlive->setChecked(current.keepAlive);

    m_natsUrls = new QLineEdit(QString::fromStdString(current.stream.urls), this);
    m_natsUrls->setObjectName(QStringLiteral("natsUrls"));
    m_natsUrls->setPlaceholderText(
        tr("none: reports are not published (nats://host:4222, several separated by commas)"));
    m_natsSubject = new QLineEdit(QString::fromStdString(current.stream.subject), this);
    m_natsSubject->setObjectName(QStringLiteral("natsSubject"));
    // An empty subject field leaves stream.subject as ServerSettings starts it (see Settings).
    m_natsSubject->setPlaceholderText(QString::fromLatin1(kDefaultStreamSubject));
    m_natsUser = new QLineEdit(QString::fromStdString(current.stream.user), this);
    m_natsUser->setObjectName(QStringLiteral("natsUser"));
    m_natsPassword = new QLineEdit(QString::fromStdString(current.stream.password), this);
    m_natsPassword->setObjectName(QStringLiteral("natsPassword"));
    m_natsPassword->setEchoMode(QLineEdit::Password);
    m_natsToken = new QLineEdit(QString::fromStdString(current.stream.token), this);
    m_natsToken->setObjectName(QStringLiteral("natsToken"));
    m_natsToken->setEchoMode(QLineEdit::Password);
    m_natsCreds = new QLineEdit(QString::fromStdString(current.stream.credsFile), this);
    m_natsCreds->setObjectName(QStringLiteral("natsCredsFile"));
    m_natsCa = new QLineEdit(QString::fromStdString(current.stream.caFile), this);
    m_natsCa->setObjectName(QStringLiteral("natsCaFile"));
    m_natsError = new QLabel(this);
    m_natsError->setObjectName(QStringLiteral("natsError"));

    // The four error labels start hidden. Check shows those that have a problem to report.
    for (QLabel* error : {m_bindError, m_allowError, m_tlsError, m_natsError}) {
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
    form->addRow(QString(), m_keepAlive);
    form->addRow(tr("Shared secret:"), secretRow);
    form->addRow(tr("HTTPS certificate (PEM):"),
                 browseRow(m_tlsCert, tr("The certificate the server presents")));
    form->addRow(tr("HTTPS key (PEM):"), browseRow(m_tlsKey, tr("The certificate's private key")));
    form->addRow(QString(), m_tlsError);
    form->addRow(tr("Answer logged reports with:"), m_replyStatus);
    form->addRow(tr("Answer body:"), m_replyBody);
    form->addRow(tr("Publish to NATS servers:"), m_natsUrls);
    form->addRow(QString(), m_natsError);
    form->addRow(tr("NATS subject:"), m_natsSubject);
    form->addRow(tr("NATS user:"), m_natsUser);
    form->addRow(tr("NATS password:"), m_natsPassword);
    form->addRow(tr("NATS token:"), m_natsToken);
    form->addRow(tr("NATS credentials file:"),
                 browseRow(m_natsCreds, tr("The NATS credentials (.creds) file")));
    form->addRow(tr("NATS CA certificates (PEM):"),
                 browseRow(m_natsCa, tr("The certificates to trust for TLS to NATS")));

    // A row whose field comes with a button (the secret, the files) has a layout for its
    // field, which QFormLayout makes no buddy of: its label names the first widget there, so
    // that a screen reader reads the field's name and Alt+letter reaches it.
    for (int row = 0; row < form->rowCount(); ++row) {
        QLayoutItem* labelItem = form->itemAt(row, QFormLayout::LabelRole);
        QLayoutItem* fieldItem = form->itemAt(row, QFormLayout::FieldRole);
        auto* label = labelItem != nullptr ? qobject_cast<QLabel*>(labelItem->widget()) : nullptr;
        QLayout* fields = fieldItem != nullptr ? fieldItem->layout() : nullptr;
        // Only labels with no buddy whose field is a layout get one. The buddy is the first widget
        // in that layout.
        if (label != nullptr && label->buddy() == nullptr && fields != nullptr &&
            fields->count() > 0 && fields->itemAt(0)->widget() != nullptr)
            label->setBuddy(fields->itemAt(0)->widget());
    }

    auto* hint = new QLabel(
        tr("With a shared secret, a report is taken only when it carries it as \"Authorization: "
           "Bearer SECRET\" or as the token query parameter. The secret is kept in the "
           "keyring."),
        this);
    hint->setWordWrap(true);
    m_runningNote =
        new QLabel(tr("The server is running. The allowed senders, the connections per sender, the "
                      "shared secret and the answer apply to every connection from OK on; another "
                      "address or HTTPS certificate or key needs a restart of the server, which OK "
                      "offers."),
                   this);
    m_runningNote->setObjectName(QStringLiteral("runningNote"));
    m_runningNote->setWordWrap(true);
    // Hidden until SetServerRunning(true).
    m_runningNote->hide();

    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // accepted goes to the accept override, which keeps the dialog open when Settings refuses the
    // fields.
    connect(m_buttons, &QDialogButtonBox::accepted, this, &ServerSettingsDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &ServerSettingsDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(hint);
    layout->addWidget(m_runningNote);
    layout->addWidget(m_buttons);

    // Check reruns only for the fields it checks. The spin boxes, the secrets and the NATS user
    // and files are not checked.
    connect(m_bind, &QLineEdit::textChanged, this, &ServerSettingsDialog::Check);
    connect(m_allow, &QPlainTextEdit::textChanged, this, &ServerSettingsDialog::Check);
    connect(m_tlsCert, &QLineEdit::textChanged, this, &ServerSettingsDialog::Check);
    connect(m_tlsKey, &QLineEdit::textChanged, this, &ServerSettingsDialog::Check);
    connect(m_natsUrls, &QLineEdit::textChanged, this, &ServerSettingsDialog::Check);
    connect(m_natsSubject, &QLineEdit::textChanged, this, &ServerSettingsDialog::Check);
    // This first run reports problems in the starting values and sets OK to match.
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
    const bool tlsOk =
        m_tlsCert->text().trimmed().isEmpty() == m_tlsKey->text().trimmed().isEmpty();
    m_tlsError->setText(tlsOk ? QString()
                              : tr("HTTPS needs both the certificate and its key, or neither."));
    m_tlsError->setVisible(!tlsOk);
    const QString urls = m_natsUrls->text().trimmed();
    const QString subject = m_natsSubject->text().trimmed();
    QString natsProblem;
    // An empty URL field is not checked. A URL with '@' is refused so that credentials do not
    // reach the settings file.
    if (!urls.isEmpty()) {
        if (const std::string problem = StreamUrlsProblem(urls.toStdString()); !problem.empty())
            natsProblem = tr("The NATS servers cannot be used: %1.")
                              .arg(QString::fromStdString(problem));
        else if (urls.contains(QLatin1Char('@')))
            natsProblem = tr("Put the NATS user and password in their fields below: the "
                             "servers are remembered in the settings file, the password "
                             "belongs in the keyring.");
    }
    // The subject is checked only when the URLs raised nothing, so at most one NATS message shows.
    // It is checked even with no URLs.
    if (natsProblem.isEmpty() && !subject.isEmpty() && !IsPublishSubject(subject.toStdString()))
        natsProblem = tr("\"%1\" is not a subject to publish on (no spaces, no * or >).")
                          .arg(subject);
    m_natsError->setText(natsProblem);
    m_natsError->setVisible(!natsProblem.isEmpty());
    // OK is enabled only when all four checks pass.
    m_buttons->button(QDialogButtonBox::Ok)
        ->setEnabled(bindOk && allowProblem.isEmpty() && tlsOk && natsProblem.isEmpty());
}

void ServerSettingsDialog::SetServerRunning(bool running) {
    m_runningNote->setVisible(running);
}

std::optional<ServerSettings> ServerSettingsDialog::Settings() const {
    // Settings repeats Check's rules rather than trusting the OK button's state, and returns none
    // as soon as one fails.
    if (!IsBindAddress(m_bind->text()))
        return std::nullopt;
    ServerSettings server;
    server.bind = m_bind->text().trimmed().toStdString();
    // Blank lines are skipped as in SenderLines. Any line that fails to parse refuses the whole
    // set.
    for (const auto& [number, line] : SenderLines(m_allow->toPlainText())) {
        const auto range = ParseAddressRange(line.toStdString());
        if (!range)
            return std::nullopt;
        server.allow.push_back(*range);
    }
    server.maxPerSender = static_cast<std::size_t>(m_maxPerSender->value());
    server.keepAlive = m_keepAlive->isChecked();
    // The secret and the reply body are taken untrimmed, unlike the address, the file paths and
    // the NATS URLs and subject.
    server.secret = m_secret->text().toStdString();
    server.tlsCertFile = m_tlsCert->text().trimmed().toStdString();
    server.tlsKeyFile = m_tlsKey->text().trimmed().toStdString();
    if (server.tlsCertFile.empty() != server.tlsKeyFile.empty())
        return std::nullopt;
    server.replyStatus = m_replyStatus->value();
    server.replyBody = m_replyBody->text().toStdString();
    const QString urls = m_natsUrls->text().trimmed();
    if (!urls.isEmpty() &&
        (!StreamUrlsProblem(urls.toStdString()).empty() || urls.contains(QLatin1Char('@'))))
        return std::nullopt;
    server.stream.urls = urls.toStdString();
    const QString subject = m_natsSubject->text().trimmed();
    if (!subject.isEmpty()) {
        if (!IsPublishSubject(subject.toStdString()))
            return std::nullopt;
        server.stream.subject = subject.toStdString();
    }
    server.stream.user = m_natsUser->text().toStdString();
    server.stream.password = m_natsPassword->text().toStdString();
    server.stream.token = m_natsToken->text().toStdString();
    server.stream.credsFile = m_natsCreds->text().trimmed().toStdString();
    server.stream.caFile = m_natsCa->text().trimmed().toStdString();
    return server;
}

void ServerSettingsDialog::accept() {
    const std::optional<ServerSettings> server = Settings();
    if (!server)
        return;
    // With no QSettings nothing is written, but changed secrets still go to the keyring.
    if (m_settings)
        WriteServerSettings(*m_settings, *server);
    // Each secret that changed goes to the keyring (or out of it, when cleared).
    const auto keep = [this](const QString& key, const std::string& value,
                             const std::string& initial, const QString& holds) {
        // An unchanged secret, or having no store, sends nothing.
        if (!m_secrets || value == initial)
            return;
        // The callback holds a copy of m_keyringProblem, not this, so it touches nothing of the
        // dialog when it runs.
        auto report = [handler = m_keyringProblem, holds](const SecretResult& result) {
            // Ok and NotFound are silent. Any other failure reports its error followed by the
            // sentence saying how long the value holds.
            if (handler && result.status != SecretStatus::Ok &&
                result.status != SecretStatus::NotFound) {
                handler(JoinSentences(result.error, holds));
            }
        };
        // A cleared field removes the key; any other value sets it.
        if (value.empty())
            m_secrets->Remove(key, report);
        else
            m_secrets->Set(key, QString::fromStdString(value), report);
    };
    keep(ServerSecretKey(), server->secret, m_initialSecret,
         tr("The shared secret holds until the program ends."));
    keep(NatsPasswordKey(), server->stream.password, m_initialNatsPassword,
         tr("The NATS password holds until the program ends."));
    keep(NatsTokenKey(), server->stream.token, m_initialNatsToken,
         tr("The NATS token holds until the program ends."));
    // The dialog closes once the requests are sent, without waiting for the keyring's answers.
    QDialog::accept();
}

}  // namespace morvane
