// The server settings dialog (fields to ServerSettings, bad entries refused inline, the
// secret in the keyring and never in the settings file) and the profile chooser.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

#include "ui/certificate_dialog.h"
#include "ui/profile_bar.h"
#include "ui/server_settings_dialog.h"

namespace morvane {

// Qt Test runs each private slot as one case, calling init before and cleanup after it, so every
// case starts with its own temporary directory and an empty INI settings file.
class SettingsDialogTest : public QObject {
    Q_OBJECT

  private slots:
    // The directory is emplaced first because Path() reads m_dir; the QSettings is then opened on
    // settings.conf inside it, so no case sees keys that another one wrote.
    void init() {
        m_dir.emplace();
        m_settings.emplace(Path(), QSettings::IniFormat);
    }
    // The settings object is reset before the directory, so QSettings is destroyed while its
    // file's directory still exists.
    void cleanup() {
        m_settings.reset();
        m_dir.reset();
    }

    void fieldsBecomeServerSettings() {
        // Both stores are null here, so the result is read only through Settings().
        ServerSettingsDialog dialog(ServerSettings{}, nullptr, nullptr);
        Field<QLineEdit>(dialog, "bindAddress")->setText(QStringLiteral(" ::1 "));
        Field<QPlainTextEdit>(dialog, "allowedSenders")
            ->setPlainText(QStringLiteral("192.168.1.10\n\n  10.0.0.0/8 \nfd00::/8\n"));
        Field<QSpinBox>(dialog, "maxPerSender")->setValue(12);
        Field<QLineEdit>(dialog, "sharedSecret")->setText(QStringLiteral("s3cret"));

        // Settings() returns an optional that is empty when a field is refused, so QVERIFY(s)
        // guards the dereferences below.
        const auto s = dialog.Settings();
        QVERIFY(s);
        QCOMPARE(s->bind, std::string("::1"));
        QCOMPARE(s->allow.size(), std::size_t{3});
        // A single IPv4 address is kept as a one-host range of the full 32 bits.
        QCOMPARE(s->allow[0].prefix, 32u);
        QCOMPARE(s->allow[1].prefix, 8u);
        QCOMPARE(s->allow[1].base.to_string(), std::string("10.0.0.0"));
        QCOMPARE(s->allow[2].base.to_string(), std::string("fd00::"));
        QCOMPARE(s->maxPerSender, std::size_t{12});
        QCOMPARE(s->secret, std::string("s3cret"));
    }

    // Every field is read out by its label's name, the ones beside a button too (the secret,
    // the certificate, key and NATS files).
    void everyFieldHasAName() {
        // The dialog is shown and waited on until exposed before its fields' accessibility
        // interfaces are queried.
        ServerSettingsDialog dialog(ServerSettings{}, nullptr, nullptr);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const auto fields = dialog.findChildren<QLineEdit*>();
        // The lower bound stops the loop from passing with nothing to check if the fields were
        // renamed or became other widget types.
        QVERIFY(fields.size() >= 10);
        for (QLineEdit* field : fields) {
            // A QSpinBox holds its own QLineEdit child, which is skipped because the spin box
            // carries the field's name.
            if (qobject_cast<QSpinBox*>(field->parentWidget()) != nullptr)
                continue;  // the spin box's own edit: the spin box is the field
            QAccessibleInterface* read = QAccessible::queryAccessibleInterface(field);
            QVERIFY(read != nullptr);
            // The object name goes into the failure message, so the field without a name can be
            // found.
            QVERIFY2(!read->text(QAccessible::Name).isEmpty(),
                     qPrintable(field->objectName() + QStringLiteral(" has no name")));
        }
    }

    // Only where the server listens and its HTTPS certificate and key need a new
    // listener; everything else applies to the next connection.
    void whatNeedsANewListener_data() {
        // Each row names one field to change from otherwise identical settings, together with the
        // answer NeedsNewListener must give.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("restart");
        // An empty change leaves both settings equal, so identical settings must not ask for a new
        // listener.
        QTest::newRow("nothing") << QString() << false;
        QTest::newRow("bind") << QStringLiteral("bind") << true;
        QTest::newRow("certificate") << QStringLiteral("cert") << true;
        QTest::newRow("key") << QStringLiteral("key") << true;
        QTest::newRow("secret") << QStringLiteral("secret") << false;
        QTest::newRow("allowed senders") << QStringLiteral("allow") << false;
        QTest::newRow("cap per sender") << QStringLiteral("cap") << false;
        QTest::newRow("answer") << QStringLiteral("answer") << false;
        QTest::newRow("connections kept") << QStringLiteral("keep") << false;
    }
    // Bind, certificate and key start non-empty, so clearing bind or swapping a file name gives a
    // real difference from the running settings.
    void whatNeedsANewListener() {
        QFETCH(QString, change);
        QFETCH(bool, restart);
        ServerSettings running;
        running.bind = "127.0.0.1";
        running.tlsCertFile = "server.pem";
        running.tlsKeyFile = "server.key";
        ServerSettings chosen = running;
        // Exactly one field changes per row; the empty string of the "nothing" row matches no
        // branch and changes nothing.
        if (change == QLatin1String("bind"))
            chosen.bind.clear();
        else if (change == QLatin1String("cert"))
            chosen.tlsCertFile = "other.pem";
        else if (change == QLatin1String("key"))
            chosen.tlsKeyFile = "other.key";
        else if (change == QLatin1String("secret"))
            chosen.secret = "s3cret";
        else if (change == QLatin1String("allow"))
            chosen.allow.push_back(*ParseAddressRange("10.0.0.0/8"));
        else if (change == QLatin1String("cap"))
            chosen.maxPerSender = 4;
        else if (change == QLatin1String("answer"))
            chosen.replyStatus = 204;
        else if (change == QLatin1String("keep"))
            chosen.keepAlive = false;
        // The answer is compared with the row's restart column: true only for the bind,
        // certificate and key rows.
        QCOMPARE(NeedsNewListener(running, chosen), restart);
    }

    // The INI file is new and empty, so these are the values ReadServerSettings gives for absent
    // keys: no bind address, no allowed ranges, 256 per sender, no secret, and keep-alive on.
    void defaultsAreEveryAddressEverySenderAnd256() {
        ServerSettingsDialog dialog(ReadServerSettings(*m_settings), nullptr, nullptr);
        const auto s = dialog.Settings();
        QVERIFY(s);
        QVERIFY(s->bind.empty());
        QVERIFY(s->allow.empty());
        QCOMPARE(s->maxPerSender, std::size_t{256});
        QVERIFY(s->secret.empty());
        QVERIFY(s->keepAlive);
    }

    // Each case fills the fields of a fresh dialog. A non-null errorLabel names the QLabel that
    // must show with text containing shown, and a null one means every entry must be accepted.
    void badEntriesAreShownInlineAndBlockOk() {
        struct Case {
            const char* bind;
            const char* allow;
            const char* errorLabel;  // the label that must show, or null
            const char* shown;       // text it must hold
            // The two NATS members default to empty, so the earlier cases can leave them out.
            const char* natsUrls = "";
            const char* natsSubject = "";
        };
        const Case cases[] = {
            {"", "10.0.0.0/33", "allowError", "Line 1: \"10.0.0.0/33\""},
            {"", "192.168.1.10\npbx.local", "allowError", "Line 2: \"pbx.local\""},
            {"", "1.2.3.4 5", "allowError", "Line 1"},
            {"10.0.0.0/8", "", "bindError", "10.0.0.0/8"},
            {"localhost", "", "bindError", "localhost"},
            {"127.0.0.1", "::1\n127.0.0.0/8", nullptr, nullptr},
            {"", "", "natsError", "'http://n1:4222' does not start with nats://", "http://n1:4222"},
            {"", "", "natsError", "'nats://n1:0' has no port", "nats://n2:4222,nats://n1:0"},
            {"", "", "natsError", "\"pbx.*\" is not a subject", "nats://n1:4222", "pbx.*"},
            // A password in a URL would be written to the settings file.
            {"", "", "natsError", "in their fields", "nats://pbx:secret@n1:4222"},
            {"", "", nullptr, nullptr, "nats://n1:4222, tls://n2:4222", "pbx.site1"},
        };
        // Every case builds its own dialog, so no error state carries over from the previous case.
        for (const Case& c : cases) {
            // The settings store is passed, so the end of the loop can show that a refused accept
            // wrote nothing.
            ServerSettingsDialog dialog(ServerSettings{}, m_settings ? &*m_settings : nullptr,
                                        nullptr);
            // QWidget::isVisible() is true only when every ancestor is visible, so the dialog must
            // be shown before the error label's visibility means anything.
            dialog.show();
            Field<QLineEdit>(dialog, "bindAddress")->setText(QString::fromLatin1(c.bind));
            Field<QPlainTextEdit>(dialog, "allowedSenders")
                ->setPlainText(QString::fromLatin1(c.allow));
            Field<QLineEdit>(dialog, "natsUrls")->setText(QString::fromLatin1(c.natsUrls));
            Field<QLineEdit>(dialog, "natsSubject")->setText(QString::fromLatin1(c.natsSubject));
            // The button box is found by type, and the Ok button is taken from it.
            QPushButton* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
            // An accepted case checks the enabled button and a filled Settings(), then skips the
            // error checks.
            if (!c.errorLabel) {
                QVERIFY(ok->isEnabled());
                QVERIFY(dialog.Settings());
                continue;
            }
            auto* label = Field<QLabel>(dialog, c.errorLabel);
            // If the check fails, the case's allowed-senders text is printed to identify the case.
            QVERIFY2(label->isVisible(), c.allow);
            QVERIFY2(label->text().contains(QString::fromLatin1(c.shown)),
                     qPrintable(label->text()));
            QVERIFY(!ok->isEnabled());
            // The refusal must also reach Settings(), not only the disabled button.
            QVERIFY(!dialog.Settings());
            // Accepting anyway leaves the dialog open and remembers nothing.
            dialog.accept();
            // accept() is called directly, past the disabled button; the dialog staying visible
            // shows that it refused to close.
            QVERIFY(dialog.isVisible());
            // No allowed-senders key may reach the settings file from a refused dialog.
            QVERIFY(!m_settings->contains(QStringLiteral("server/allow")));
        }
    }

    // The box is toggled both ways, so hiding the secret again is checked as well as revealing it.
    void showToggleRevealsTheSecret() {
        ServerSettingsDialog dialog(ServerSettings{}, nullptr, nullptr);
        auto* secret = Field<QLineEdit>(dialog, "sharedSecret");
        QCOMPARE(secret->echoMode(), QLineEdit::Password);
        Field<QCheckBox>(dialog, "showSecret")->setChecked(true);
        QCOMPARE(secret->echoMode(), QLineEdit::Normal);
        Field<QCheckBox>(dialog, "showSecret")->setChecked(false);
        QCOMPARE(secret->echoMode(), QLineEdit::Password);
    }

    // OK remembers everything but the secret in the settings file and puts the secret in
    // the keyring; reading both back gives the same settings.
    void rememberedWithoutTheSecret() {
        // The no-argument store accepts secrets; the later cases build one with false to stand for
        // a missing keyring.
        MemorySecretStore keyring;
        {
            // The dialog lives only in this block; the keyring is checked after it is gone, and by
            // polling.
            ServerSettingsDialog dialog(ServerSettings{}, &*m_settings, &keyring);
            Field<QLineEdit>(dialog, "bindAddress")->setText(QStringLiteral("127.0.0.1"));
            Field<QPlainTextEdit>(dialog, "allowedSenders")
                ->setPlainText(QStringLiteral("10.0.0.0/8\n192.168.1.10"));
            Field<QSpinBox>(dialog, "maxPerSender")->setValue(7);
            Field<QLineEdit>(dialog, "sharedSecret")->setText(QStringLiteral("bearer-XYZ"));
            // With only the certificate set, OK stays disabled until the key below is entered.
            Field<QLineEdit>(dialog, "tlsCertFile")->setText(QStringLiteral("/etc/pbx/server.pem"));
            // HTTPS needs both files: OK waits for the key.
            QVERIFY(
                !Field<QDialogButtonBox>(dialog, "")->button(QDialogButtonBox::Ok)->isEnabled());
            Field<QLineEdit>(dialog, "tlsKeyFile")->setText(QStringLiteral("/etc/pbx/server.key"));
            // The reply status and body replace the defaults, so the round trip below can show
            // they were written.
            Field<QSpinBox>(dialog, "replyStatus")->setValue(202);
            Field<QLineEdit>(dialog, "replyBody")
                ->setText(QStringLiteral("{\"status\":\"Success\"}"));
            // Connections kept open for the next report unless the sender needs otherwise.
            QVERIFY(Field<QCheckBox>(dialog, "keepAlive")->isChecked());
            Field<QCheckBox>(dialog, "keepAlive")->setChecked(false);
            Field<QLineEdit>(dialog, "natsUrls")
                ->setText(QStringLiteral("nats://n1:4222,nats://n2:4222"));
            Field<QLineEdit>(dialog, "natsSubject")->setText(QStringLiteral("pbx.site1"));
            Field<QLineEdit>(dialog, "natsUser")->setText(QStringLiteral("receiver"));
            Field<QLineEdit>(dialog, "natsPassword")->setText(QStringLiteral("nats-PW-1"));
            Field<QLineEdit>(dialog, "natsToken")->setText(QStringLiteral("nats-TK-2"));
            Field<QLineEdit>(dialog, "natsCaFile")->setText(QStringLiteral("/etc/nats/ca.pem"));
            // Both NATS credentials are masked like the shared secret.
            QCOMPARE(Field<QLineEdit>(dialog, "natsPassword")->echoMode(), QLineEdit::Password);
            QCOMPARE(Field<QLineEdit>(dialog, "natsToken")->echoMode(), QLineEdit::Password);
            dialog.accept();
            // The dialog closed as Accepted, unlike the refused cases above.
            QCOMPARE(dialog.result(), int{QDialog::Accepted});
        }
        // Three secrets are expected: the shared secret, the NATS password and the NATS token.
        // They arrive through the event loop, so the count is polled for up to 5000 ms.
        QTRY_COMPARE_WITH_TIMEOUT(keyring.Secrets().size(), std::size_t{3}, 5000);
        QCOMPARE(keyring.Secrets().at(ServerSecretKey()), QStringLiteral("bearer-XYZ"));
        QCOMPARE(keyring.Secrets().at(NatsPasswordKey()), QStringLiteral("nats-PW-1"));
        QCOMPARE(keyring.Secrets().at(NatsTokenKey()), QStringLiteral("nats-TK-2"));

        // Destroying the QSettings makes it write its file before the raw bytes are read.
        m_settings.reset();
        QFile file(Path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // The raw file is searched for each secret value, so no key of any name may hold one.
        QVERIFY(!bytes.contains("bearer-XYZ"));
        QVERIFY(!bytes.contains("nats-PW-1"));
        QVERIFY(!bytes.contains("nats-TK-2"));
        // The file does hold an allowed range, so the missing secrets are not explained by an
        // empty file.
        QVERIFY(bytes.contains("10.0.0.0/8"));

        // A new QSettings on the same path reads only what reached the disk.
        QSettings again(Path(), QSettings::IniFormat);
        std::optional<ServerSettings> loaded;
        // problem starts non-empty, so the later isEmpty check shows that the callback replaced
        // it.
        QString problem = QStringLiteral("unset");
        QObject context;
        // LoadServerSettings answers through a callback tied to context; the wait below polls
        // until it has run.
        LoadServerSettings(again, keyring, &context,
                           [&](const ServerSettings& s, const QString& p) {
                               loaded = s;
                               problem = p;
                           });
        QTRY_VERIFY_WITH_TIMEOUT(loaded.has_value(), 5000);
        QVERIFY(problem.isEmpty());
        // Every field set in the dialog comes back, with the three secrets taken from the keyring.
        QCOMPARE(loaded->bind, std::string("127.0.0.1"));
        QCOMPARE(loaded->allow.size(), std::size_t{2});
        QCOMPARE(loaded->maxPerSender, std::size_t{7});
        QCOMPARE(loaded->secret, std::string("bearer-XYZ"));
        QCOMPARE(loaded->tlsCertFile, std::string("/etc/pbx/server.pem"));
        QCOMPARE(loaded->tlsKeyFile, std::string("/etc/pbx/server.key"));
        QCOMPARE(loaded->replyStatus, 202);
        QCOMPARE(loaded->replyBody, std::string("{\"status\":\"Success\"}"));
        QCOMPARE(loaded->keepAlive, false);
        QCOMPARE(loaded->stream.urls, std::string("nats://n1:4222,nats://n2:4222"));
        QCOMPARE(loaded->stream.subject, std::string("pbx.site1"));
        QCOMPARE(loaded->stream.user, std::string("receiver"));
        QCOMPARE(loaded->stream.password, std::string("nats-PW-1"));
        QCOMPARE(loaded->stream.token, std::string("nats-TK-2"));
        QCOMPARE(loaded->stream.caFile, std::string("/etc/nats/ca.pem"));

        // Clearing the secrets takes them out of the keyring.
        {
            // The dialog opens on the loaded settings, and the unticked keep-alive shows they
            // reached its fields.
            ServerSettingsDialog dialog(*loaded, &again, &keyring);
            QVERIFY(!Field<QCheckBox>(dialog, "keepAlive")->isChecked());
            Field<QLineEdit>(dialog, "sharedSecret")->clear();
            Field<QLineEdit>(dialog, "natsPassword")->clear();
            Field<QLineEdit>(dialog, "natsToken")->clear();
            dialog.accept();
        }
        // Emptied secret fields delete their entries, so the keyring ends with none.
        QTRY_VERIFY_WITH_TIMEOUT(keyring.Secrets().empty(), 5000);
    }

    // With a store built with false, OK still keeps the secret in Settings() and reports the
    // missing keyring through the handler.
    void noKeyringIsSaidAndTheSecretStillHolds() {
        MemorySecretStore none(false);
        QString problem;
        QObject receiver;
        {
            ServerSettingsDialog dialog(ServerSettings{}, &*m_settings, &none);
            // The handler writes problem only while the QPointer to receiver is not null.
            QPointer<QObject> alive(&receiver);
            dialog.SetKeyringProblemHandler([alive, &problem](const QString& text) {
                if (alive)
                    problem = text;
            });
            Field<QLineEdit>(dialog, "sharedSecret")->setText(QStringLiteral("abc"));
            dialog.accept();
            // Settings() still holds "abc" after accept, though the keyring refused it.
            QCOMPARE(dialog.Settings()->secret, std::string("abc"));
        }
        // The report comes from the event loop after the dialog is destroyed, so it is polled for.
        QTRY_VERIFY_WITH_TIMEOUT(!problem.isEmpty(), 5000);
        QVERIFY(problem.contains(NoKeyringMessage()));

        std::optional<QString> loadProblem;
        // Loading without a keyring reports exactly NoKeyringMessage() through the callback.
        LoadServerSettings(*m_settings, none, &receiver,
                           [&](const ServerSettings&, const QString& p) { loadProblem = p; });
        QTRY_VERIFY_WITH_TIMEOUT(loadProblem.has_value(), 5000);
        QCOMPARE(*loadProblem, NoKeyringMessage());
    }

    // One profile, Lab, is saved beside the default, so the chooser lists two entries and opens on
    // Default.
    void profileBarChoosesAndRemembers() {
        ProfileStore store(*m_settings);
        Profile lab = DefaultProfile();
        lab.id = QStringLiteral("lab");
        lab.name = QStringLiteral("Lab");
        lab.host = QStringLiteral("10.9.9.9");
        QVERIFY(store.Save(lab));
        MemorySecretStore keyring;

        ProfileBar bar(store, keyring);
        QCOMPARE(bar.Chooser()->count(), 2);
        QCOMPARE(bar.CurrentProfile().name, QStringLiteral("Default"));
        // The spy counts profileChosen emissions and keeps their arguments.
        QSignalSpy chosen(&bar, &ProfileBar::profileChosen);
        // Choose takes the shown name "Lab", not the id "lab".
        QVERIFY(bar.Choose(QStringLiteral("Lab")));
        QCOMPARE(chosen.count(), 1);
        // The first argument of the first emission carries the chosen profile.
        QCOMPARE(chosen.front().front().value<Profile>().host, QStringLiteral("10.9.9.9"));
        // The store's current profile is recorded by name, which is what a new bar starts from.
        QCOMPARE(store.Current(), QStringLiteral("Lab"));
        // An unknown name is refused with false.
        QVERIFY(!bar.Choose(QStringLiteral("Nope")));

        // A new bar starts on the profile chosen last.
        ProfileBar next(store, keyring);
        QCOMPARE(next.CurrentProfile().host, QStringLiteral("10.9.9.9"));
    }

    void managerStoresEditsAndSecretValuesApart() {
        ProfileStore store(*m_settings);
        MemorySecretStore keyring;
        // The manager opens on the profile named Default.
        ProfileManagerDialog dialog(store, keyring, QStringLiteral("Default"));
        dialog.findChild<QLineEdit*>(QStringLiteral("profileHost"))
            ->setText(QStringLiteral("pbx.lan"));
        dialog.findChild<QLineEdit*>(QStringLiteral("profilePin"))
            ->setText(QStringLiteral("AB:") + QString(62, QLatin1Char('c')));
        // Each click appends one row.
        dialog.findChild<QPushButton*>(QStringLiteral("addVariable"))->click();
        dialog.findChild<QPushButton*>(QStringLiteral("addVariable"))->click();
        auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("profileVariables"));
        QVERIFY(table);
        table->item(0, 0)->setText(QStringLiteral("username"));
        qobject_cast<QLineEdit*>(table->cellWidget(0, 1))->setText(QStringLiteral("api"));
        table->item(1, 0)->setText(QStringLiteral("apiToken"));
        auto* tokenValue = qobject_cast<QLineEdit*>(table->cellWidget(1, 1));
        // The mask comes from the name apiToken alone, entered just before.
        QCOMPARE(tokenValue->echoMode(), QLineEdit::Password);  // secret by its name
        tokenValue->setText(QStringLiteral("tok-123"));
        // SaveEdited returns true when the edits pass and are stored.
        QVERIFY(dialog.SaveEdited());

        const Profile saved = *store.Find(QStringLiteral("Default"));
        QCOMPARE(saved.host, QStringLiteral("pbx.lan"));
        QCOMPARE(saved.pinnedSha256, QStringLiteral("ab") + QString(62, QLatin1Char('c')));
        QCOMPARE(saved.variables.size(), std::size_t{2});
        // The token's value is empty in the profile store and is kept in the keyring under
        // ProfileVariableKey(id, name) instead.
        QVERIFY(saved.variables[1].value.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(
            keyring.Secrets().count(ProfileVariableKey(saved.id, QStringLiteral("apiToken"))),
            std::size_t{1}, 5000);

        // A malformed pin is refused with its reason.
        dialog.findChild<QLineEdit*>(QStringLiteral("profilePin"))->setText(QStringLiteral("abc"));
        // Three characters are no SHA-256 fingerprint, so saving is refused and the reason names
        // SHA-256.
        QVERIFY(!dialog.SaveEdited());
        QVERIFY(dialog.findChild<QLabel*>(QStringLiteral("profileProblem"))
                    ->text()
                    .contains(QStringLiteral("SHA-256")));
    }

    // A variable named like a secret is ticked Secret, as it is treated: one added now, and
    // one stored unticked.
    void secretNamesAreTicked() {
        // Both variables are stored unticked; only the one named password must show as secret.
        ProfileStore store(*m_settings);
        Profile p = DefaultProfile();
        p.variables = {{QStringLiteral("password"), QString(), false},
                       {QStringLiteral("ext"), QStringLiteral("1001"), false}};
        QVERIFY(store.Save(p));
        MemorySecretStore keyring;
        ProfileManagerDialog dialog(store, keyring, QStringLiteral("Default"));
        auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("profileVariables"));
        QVERIFY(table);
        // Column 2 holds the Secret tick.
        QCOMPARE(table->item(0, 2)->checkState(), Qt::Checked);
        QCOMPARE(table->item(1, 2)->checkState(), Qt::Unchecked);
        // Case is ignored: "Password", "apiSECRET" and "refresh_token" are ticked, while
        // "username" and "pass" are not.
        const struct {
            const char* name;
            Qt::CheckState ticked;
        } rows[] = {{"Password", Qt::Checked},
                    {"apiSECRET", Qt::Checked},
                    {"refresh_token", Qt::Checked},
                    {"username", Qt::Unchecked},
                    {"pass", Qt::Unchecked}};
        for (const auto& row : rows) {
            dialog.findChild<QPushButton*>(QStringLiteral("addVariable"))->click();
            // The new row is the last one.
            const int added = table->rowCount() - 1;
            table->item(added, 0)->setText(QString::fromLatin1(row.name));
            QVERIFY2(table->item(added, 2)->checkState() == row.ticked, row.name);
        }
        // Unticking it would not make it plain: it stays ticked.
        table->item(0, 2)->setCheckState(Qt::Unchecked);
        QCOMPARE(table->item(0, 2)->checkState(), Qt::Checked);
        // A plain name can be ticked and unticked freely.
        table->item(1, 2)->setCheckState(Qt::Checked);
        table->item(1, 2)->setCheckState(Qt::Unchecked);
        QCOMPARE(table->item(1, 2)->checkState(), Qt::Unchecked);
        QVERIFY(dialog.SaveEdited());
        const Profile saved = *store.Find(QStringLiteral("Default"));
        // Rows 0 and 2 are password and Password, and row 5 is username from the added rows.
        QVERIFY(saved.variables[0].secret);
        QVERIFY(saved.variables[2].secret);
        QVERIFY(!saved.variables[5].secret);
    }

    // A secret value the keyring does not take is not shown as kept: the value field and
    // the red text agree. One it takes is.
    void valueNotKeptIsNotShownAsKept_data() {
        // The column decides whether the store accepts secrets.
        QTest::addColumn<bool>("keyringThere");
        QTest::newRow("kept") << true;
        QTest::newRow("no keyring") << false;
    }
    void valueNotKeptIsNotShownAsKept() {
        QFETCH(bool, keyringThere);
        ProfileStore store(*m_settings);
        MemorySecretStore keyring(keyringThere);
        ProfileManagerDialog dialog(store, keyring, QStringLiteral("Default"));
        auto* table = dialog.findChild<QTableWidget*>(QStringLiteral("profileVariables"));
        dialog.findChild<QPushButton*>(QStringLiteral("addVariable"))->click();
        table->item(0, 0)->setText(QStringLiteral("password"));
        qobject_cast<QLineEdit*>(table->cellWidget(0, 1))->setText(QStringLiteral("pw"));
        // Saving succeeds even without a keyring; only the secret value is dropped.
        QVERIFY(dialog.SaveEdited());
        auto* problem = dialog.findChild<QLabel*>(QStringLiteral("profileProblem"));
        // The keyring's answer comes from the event loop.
        QTRY_VERIFY_WITH_TIMEOUT(keyringThere ? !keyring.Secrets().empty() : !problem->isHidden(),
                                 5000);
        auto* value = qobject_cast<QLineEdit*>(table->cellWidget(0, 1));
        // The value field is emptied either way; its placeholder tells whether the value was kept.
        QVERIFY(value->text().isEmpty());
        if (keyringThere) {
            QVERIFY(problem->isHidden());
            QCOMPARE(value->placeholderText(), QStringLiteral("kept in the keyring"));
            return;
        }
        // The message joins NoKeyringMessage() with the variable's name and when it will be asked
        // for.
        QCOMPARE(problem->text(),
                 NoKeyringMessage() +
                     QStringLiteral(". The value of password was not kept; it will be asked "
                                    "for when it is needed."));
        // The placeholder and the tooltip say "not kept", matching the red text.
        QCOMPARE(value->placeholderText(), QStringLiteral("not kept"));
        QVERIFY(!value->toolTip().isEmpty());
    }

    // The chooser shows whole names, of a profile added after it was shown too.
    void chooserShowsWholeNames() {
        // The long name checks that the chooser widens to a profile added after it was shown.
        ProfileStore store(*m_settings);
        const QString name = QStringLiteral("Second PBX at the customer's office");
        MemorySecretStore keyring;
        // The window has room to spare, as in the main window, so only the chooser's own size can
        // cut the name.
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        auto* bar = new ProfileBar(store, keyring, &window);
        layout->addWidget(bar);
        layout->addStretch(1);
        window.resize(1000, 60);  // room to spare, as the main window's row has
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The profile is added after the window is shown, and Reload picks it up.
        QVERIFY(store.Add(name, DefaultProfile()));
        bar->Reload();
        QVERIFY(bar->Choose(name));
        QComboBox* chooser = bar->Chooser();
        // Measures the combo box's text field through the style, the width actually left for the
        // text.
        const auto shownWidth = [chooser] {
            QStyleOptionComboBox option;
            option.initFrom(chooser);
            option.editable = chooser->isEditable();
            option.currentText = chooser->currentText();
            return chooser->style()
                ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField,
                                 chooser)
                .width();
        };
        // The layout takes the new size from the event loop.
        QTRY_VERIFY2(shownWidth() >= chooser->fontMetrics().horizontalAdvance(name),
                     qPrintable(QString::number(shownWidth())));
    }

    // The refused certificate is shown whole; trusting it is never the default button.
    void certificateDialogShowsWhatWouldBePinned() {
        // A self-signed certificate with two alternative names and a short fingerprint.
        PeerCertificate cert;
        cert.subject = "CN=pbx.lab";
        cert.issuer = "CN=pbx.lab";
        cert.notBefore = "2026-01-01 00:00:00 UTC";
        cert.notAfter = "2027-01-01 00:00:00 UTC";
        cert.subjectAltNames = {"DNS:pbx.lab", "IP:192.168.1.100"};
        cert.sha256 = "AB:CD";
        cert.selfSigned = true;
        // The arguments are the certificate, the refusal reason and the profile name.
        CertificateDialog dialog(cert, QStringLiteral("TLS: certificate not trusted"),
                                 QStringLiteral("Lab"));
        QCOMPARE(dialog.Fingerprint(), QStringLiteral("AB:CD"));
        // The alternative names are joined with ", ".
        QCOMPARE(Field<QLabel>(dialog, "certificateNames")->text(),
                 QStringLiteral("DNS:pbx.lab, IP:192.168.1.100"));
        QVERIFY(Field<QLabel>(dialog, "certificateIssuer")
                    ->text()
                    .endsWith(QStringLiteral("(self-signed)")));
        QVERIFY(dialog.DetailsText().contains(QStringLiteral("AB:CD")));
        // Trust is not the default button, so pressing Enter never trusts the certificate.
        QVERIFY(!dialog.TrustButton()->isDefault());
        dialog.TrustButton()->click();
        QCOMPARE(dialog.result(), int{QDialog::Accepted});

        cert.sha256.clear();
        // Without a fingerprint there is nothing to pin, so the trust button is disabled.
        CertificateDialog unknown(cert, QString(), QStringLiteral("Lab"));
        QVERIFY(!unknown.TrustButton()->isEnabled());
    }

  private:
    // Path depends on m_dir and is valid only between init and cleanup.
    QString Path() const { return m_dir->filePath(QStringLiteral("settings.conf")); }

    // Looks a widget up by type and object name and stops the run with qFatal instead of returning
    // null, so a renamed field fails with its name.
    template <typename W>
    static W* Field(QWidget& dialog, const char* name) {
        W* w = dialog.findChild<W*>(QString::fromLatin1(name));
        if (!w)
            qFatal("no field %s", name);
        return w;
    }

    // Both are optionals so that init and cleanup can create and destroy them once per case.
    std::optional<QTemporaryDir> m_dir;
    std::optional<QSettings> m_settings;
};

}  // namespace morvane

// QTEST_MAIN creates the QApplication the widgets need and runs every case.
QTEST_MAIN(morvane::SettingsDialogTest)
#include "settings_dialog_test.moc"
