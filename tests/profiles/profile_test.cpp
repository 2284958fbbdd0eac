// Profiles stored and read back, the keyring through the in-memory backend, and the
// variables a send gets (with the prompt when the keyring cannot give a secret).
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

#include "core/defaults.h"
#include "profiles/profile_store.h"
#include "profiles/secret_store.h"
#include "profiles/variable_resolver.h"

namespace morvane {
namespace {

// Waits (with a deadline) for an answer that comes through the event loop.
template <typename T>
const T& AwaitAnswer(const std::optional<T>& slot, int timeoutMs = 5000) {
    // QTest::qWaitFor keeps the event loop running until the slot holds a value or the deadline
    // passes. On timeout, qFatal aborts the whole test binary instead of failing one check, so a
    // callback that never arrives shows as a crash that names the timeout.
    if (!QTest::qWaitFor([&slot] { return slot.has_value(); }, timeoutMs))
        qFatal("no answer within %d ms", timeoutMs);
    // The reference points into the caller's optional, so it stays valid only while that optional
    // lives; every caller here reads it at once.
    return *slot;
}

// Every field is set away from DefaultProfile's value, so a round trip that dropped any field
// would show in the comparison. Of the three variables, username is plain, password is not
// flagged, and pin carries the secret flag.
Profile LabProfile() {
    Profile p = DefaultProfile();
    p.id = QStringLiteral("lab-id");
    p.name = QStringLiteral("Lab unit");
    p.host = QStringLiteral("10.1.2.3");
    p.port = 8443;
    p.https = true;
    p.apiVersion = QStringLiteral("1.1.0");
    p.caFile = QStringLiteral("/etc/pbx/ca.pem");
    // Sixty-four characters, the length of a SHA-256 digest written in hex.
    p.pinnedSha256 = QString(64, QLatin1Char('a'));
    p.clientCert = QStringLiteral("/etc/pbx/client.pem");
    p.clientKey = QStringLiteral("/etc/pbx/client.key");
    p.tlsMax = QStringLiteral("1.3");
    // Each entry is a name, a value and the secret flag, in that order.
    p.variables = {{QStringLiteral("username"), QStringLiteral("api"), false},
                   {QStringLiteral("password"), QStringLiteral("hunter2"), false},
                   {QStringLiteral("pin"), QStringLiteral("4321"), true}};
    return p;
}

}  // namespace

class ProfileTest : public QObject {
    Q_OBJECT

  private slots:
    // Each test gets a new temporary directory with its own INI settings file, so nothing one test
    // saves is seen by the next.
    void init() {
        m_dir.emplace();
        m_settings.emplace(m_dir->filePath(QStringLiteral("settings.conf")), QSettings::IniFormat);
    }
    // The settings are reset before the directory, so QSettings can write its file while the
    // directory still exists.
    void cleanup() {
        m_settings.reset();
        m_dir.reset();
    }

    // A store opened over an empty settings file still lists exactly one profile, Default, built
    // from the program's constants, and it is the current choice.
    void defaultProfileHoldsTheProgramDefaults() {
        ProfileStore store(*m_settings);
        QCOMPARE(store.Names(), QStringList{QStringLiteral("Default")});
        const auto p = store.Find(QStringLiteral("Default"));
        QVERIFY(p);
        QCOMPARE(p->host, QString::fromLatin1(kDefaultApiHost));
        QCOMPARE(p->port, int{kDefaultApiPort});
        QVERIFY(p->https);
        QCOMPARE(p->apiVersion, QString::fromLatin1(kDefaultApiVersion));
        QCOMPARE(p->tlsMax, QStringLiteral("1.2"));
        QCOMPARE(store.Current(), QStringLiteral("Default"));
        // It cannot be removed or renamed.
        QVERIFY(!store.Remove(QStringLiteral("Default")));
        QVERIFY(!store.Rename(QStringLiteral("Default"), QStringLiteral("Other")));
    }

    void profilesRoundTripThroughTheSettingsFileWithoutSecretValues() {
        const QString path = m_dir->filePath(QStringLiteral("settings.conf"));
        {
            // This store lives in its own block so it is gone before m_settings is reset.
            // Destroying the QSettings then writes the file that the second reader opens.
            ProfileStore store(*m_settings);
            QVERIFY(store.Save(LabProfile()));
            store.SetCurrent(QStringLiteral("Lab unit"));
        }
        m_settings.reset();
        // Another reader of the same file (as the headless commands are).
        QSettings again(path, QSettings::IniFormat);
        ProfileStore store(again);
        QCOMPARE(store.Names(),
                 (QStringList{QStringLiteral("Default"), QStringLiteral("Lab unit")}));
        QCOMPARE(store.Current(), QStringLiteral("Lab unit"));
        // The expected profile is the saved one with two values emptied. The password value is
        // dropped even though its flag is false, and the pin value is dropped by its flag.
        Profile expected = LabProfile();
        expected.variables[1].value.clear();  // secret by its name
        expected.variables[2].value.clear();  // marked secret
        const auto read = store.Find(QStringLiteral("Lab unit"));
        QVERIFY(read);
        QCOMPARE(*read, expected);

        // The secret values are nowhere in the file.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(!bytes.contains("hunter2"));
        QVERIFY(!bytes.contains("4321"));
        QVERIFY(bytes.contains("10.1.2.3"));
    }

    void addRenameRemove() {
        ProfileStore store(*m_settings);
        // Add copies the given profile under the new name and gives it a new id, while keeping its
        // other fields such as the host.
        const auto added = store.Add(QStringLiteral("Customer"), LabProfile());
        QVERIFY(added);
        QVERIFY(added->id != QStringLiteral("lab-id"));
        QCOMPARE(added->host, QStringLiteral("10.1.2.3"));
        // Names are unique.
        QVERIFY(!store.Add(QStringLiteral("Customer"), DefaultProfile()));
        QVERIFY(!store.Add(QStringLiteral("Default"), DefaultProfile()));
        QVERIFY(!store.Add(QStringLiteral("  "), DefaultProfile()));

        store.SetCurrent(QStringLiteral("Customer"));
        // The rename is done while Customer is current, to show the current choice follows the new
        // name.
        QVERIFY(store.Rename(QStringLiteral("Customer"), QStringLiteral("Customer A")));
        // A rename keeps the id (and so the keyring's secrets) and the choice.
        QCOMPARE(store.Find(QStringLiteral("Customer A"))->id, added->id);
        QCOMPARE(store.Current(), QStringLiteral("Customer A"));
        QVERIFY(!store.Find(QStringLiteral("Customer")));

        // Removing the current profile sends the choice back to Default, and Default is left as
        // the only name.
        QVERIFY(store.Remove(QStringLiteral("Customer A")));
        QCOMPARE(store.Names(), QStringList{QStringLiteral("Default")});
        QCOMPARE(store.Current(), QStringLiteral("Default"));
    }

    void editedDefaultProfileStaysFirstAndNamedDefault() {
        ProfileStore store(*m_settings);
        // Adding B first shows that Default keeps its first place in Names even after another
        // profile is saved.
        QVERIFY(store.Add(QStringLiteral("B"), DefaultProfile()));
        Profile d = DefaultProfile();
        d.host = QStringLiteral("pbx.example");
        d.name = QStringLiteral("Renamed");
        // d keeps DefaultProfile's id while its name says Renamed. After Save the list still reads
        // Default then B, with no Renamed, and Default carries the new host.
        QVERIFY(store.Save(d));
        QCOMPARE(store.Names(), (QStringList{QStringLiteral("Default"), QStringLiteral("B")}));
        QCOMPARE(store.Find(QStringLiteral("Default"))->host, QStringLiteral("pbx.example"));
    }

    void profileVariablesTakeSecretsFromTheKeyringOnly() {
        const Profile p = LabProfile();
        // Without keyring values, every secret variable is left out rather than sent empty: of the
        // three, only username remains.
        const std::vector<Variable> without = ProfileVariables(p);
        QCOMPARE(without.size(), std::size_t{1});
        QCOMPARE(without[0], (Variable{"username", "api", false}));
        // Keyring values are keyed by variable name. Those secrets come back in the profile's
        // order with the secret flag set true, even for password, whose stored flag was false.
        const std::vector<Variable> with =
            ProfileVariables(p, {{QStringLiteral("password"), QStringLiteral("k1")},
                                 {QStringLiteral("pin"), QStringLiteral("k2")}});
        QCOMPARE(with,
                 (std::vector<Variable>{
                     {"username", "api", false}, {"password", "k1", true}, {"pin", "k2", true}}));
    }

    void memoryKeyringStoresReadsAndRemovesAsynchronously() {
        MemorySecretStore store;
        std::optional<SecretResult> set;
        store.Set(QStringLiteral("k"), QStringLiteral("v"),
                  [&set](const SecretResult& r) { set = r; });
        // The callback has not run when Set returns; the answer is posted to the event loop, and
        // AwaitAnswer runs that loop.
        QVERIFY(!set);  // never answered from inside the call
        QCOMPARE(AwaitAnswer(set).status, SecretStatus::Ok);

        // GetSecretsAndWait fetches several keys at once and returns them by key. A key never set
        // gives NotFound, not an error.
        const auto got =
            GetSecretsAndWait(store, {QStringLiteral("k"), QStringLiteral("none")}, 5000);
        QCOMPARE(got.at(QStringLiteral("k")).status, SecretStatus::Ok);
        QCOMPARE(got.at(QStringLiteral("k")).value, QStringLiteral("v"));
        QCOMPARE(got.at(QStringLiteral("none")).status, SecretStatus::NotFound);

        std::optional<SecretResult> removed;
        store.Remove(QStringLiteral("k"), [&removed](const SecretResult& r) { removed = r; });
        QCOMPARE(AwaitAnswer(removed).status, SecretStatus::Ok);
        // Secrets() exposes the stored map, which is empty once the only key is removed.
        QVERIFY(store.Secrets().empty());

        // Built with false, the store acts as if no keyring service ran. A read answers NoKeyring
        // and carries a non-empty error text.
        MemorySecretStore none(false);
        const auto missing = GetSecretsAndWait(none, {QStringLiteral("k")}, 5000);
        QCOMPARE(missing.at(QStringLiteral("k")).status, SecretStatus::NoKeyring);
        QVERIFY(!missing.at(QStringLiteral("k")).error.isEmpty());
    }

    // A failed keyring job: a missing service is said plainly (whatever the backend said),
    // a refusal names what the keyring said; an error that does not tell is decided by
    // whether a keyring service runs on the session bus.
    void keychainErrorsTellMissingFromRefused_data() {
        // error is the KeychainError as an int. errorString is the backend's text. serviceRunning
        // is what a session-bus check would report. needsCheck is whether the code and text alone
        // leave the outcome open.
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("errorString");
        QTest::addColumn<bool>("serviceRunning");
        QTest::addColumn<bool>("needsCheck");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("said");  // "-": the no-keyring sentence
        // Statuses are stored as ints to fit the int column and are compared as ints below.
        const int ok = int(SecretStatus::Ok), missing = int(SecretStatus::NoKeyring),
                  failed = int(SecretStatus::Failed), notFound = int(SecretStatus::NotFound);
        const QString none = QStringLiteral("-");
        // A job that succeeds gives Ok with an empty error.
        QTest::newRow("done") << int(KeychainError::NoError) << QString() << false << false << ok
                              << QString();
        QTest::newRow("nothing kept")
            << int(KeychainError::EntryNotFound) << QStringLiteral("Entry not found") << false
            << false << notFound << QString();
        // NoBackendAvailable, or an OtherError whose text names a missing bus or secret service,
        // gives NoKeyring even with serviceRunning true. The text decides, so needsCheck is false.
        QTest::newRow("no backend")
            << int(KeychainError::NoBackendAvailable)
            << QStringLiteral("No keychain service available") << true << false << missing << none;
        QTest::newRow("no session bus")
            << int(KeychainError::OtherError) << QStringLiteral("D-Bus is not running") << true
            << false << missing << none;
        QTest::newRow("no secret service on the bus")
            << int(KeychainError::OtherError)
            << QStringLiteral(
                   "The name org.freedesktop.secrets was not provided by any "
                   ".service files")
            << true << false << missing << none;
        // What a first start on a desktop without a keyring gave.
        QTest::newRow("unknown error, no service")
            << int(KeychainError::OtherError) << QStringLiteral("Unknown error") << false << true
            << missing << none;
        // The same text with a service running counts as a refusal: Failed, with the backend's
        // text after "The keyring refused: ".
        QTest::newRow("unknown error, service running")
            << int(KeychainError::OtherError) << QStringLiteral("Unknown error") << true << true
            << failed << QStringLiteral("The keyring refused: Unknown error");
        // AccessDenied and AccessDeniedByUser are refusals. The backend's text is passed on in the
        // error.
        QTest::newRow("locked") << int(KeychainError::AccessDenied)
                                << QStringLiteral("Collection is locked") << false << false
                                << failed
                                << QStringLiteral("The keyring refused: Collection is locked");
        QTest::newRow("user said no")
            << int(KeychainError::AccessDeniedByUser) << QStringLiteral("Denied") << false << false
            << failed << QStringLiteral("The keyring refused: Denied");
    }
    void keychainErrorsTellMissingFromRefused() {
        QFETCH(int, error);
        QFETCH(QString, errorString);
        QFETCH(bool, serviceRunning);
        QFETCH(bool, needsCheck);
        QFETCH(int, status);
        QFETCH(QString, said);
        const auto code = static_cast<KeychainError>(error);
        // KeychainErrorNeedsServiceCheck tells a caller whether to ask the session bus at all.
        // KeychainJobResult then takes that answer as its third argument.
        QCOMPARE(KeychainErrorNeedsServiceCheck(code, errorString), needsCheck);
        const SecretResult result = KeychainJobResult(code, errorString, serviceRunning);
        QCOMPARE(int(result.status), status);
        QCOMPARE(result.error, said == QStringLiteral("-") ? NoKeyringMessage() : said);
        // IsNoKeyringProblem recognises the no-keyring sentence from the text alone, so a caller
        // holding only an error string can tell a missing keyring from a refusal.
        QCOMPARE(IsNoKeyringProblem(result.error), said == QStringLiteral("-"));
    }

    void noKeyringIsSaidPlainly() {
        QCOMPARE(NoKeyringMessage(), QStringLiteral("Secrets are kept for this session only: no "
                                                    "keyring service is running"));
        // JoinSentences adds a full stop only when the first sentence lacks one. An empty first
        // sentence yields the second one alone.
        QCOMPARE(JoinSentences(NoKeyringMessage(), QStringLiteral("Then this.")),
                 NoKeyringMessage() + QStringLiteral(". Then this."));
        QCOMPARE(JoinSentences(QStringLiteral("Done."), QStringLiteral("Then this.")),
                 QStringLiteral("Done. Then this."));
        QCOMPARE(JoinSentences(QString(), QStringLiteral("Alone.")), QStringLiteral("Alone."));
    }

    void answersAfterTheStoreIsGoneAreDropped() {
        bool called = false;
        {
            MemorySecretStore store;
            // The store is destroyed before the event loop runs, so its answer to Get is still
            // queued.
            store.Get(QStringLiteral("k"), [&called](const SecretResult&) { called = true; });
        }
        // processEvents gives any queued answer its chance to run. called staying false shows the
        // answer was dropped along with the store.
        QCoreApplication::processEvents();
        QVERIFY(!called);
    }

    // The keyring has the secret: no prompt. It has none: the prompt's value is used and
    // kept in the keyring. No keyring: the prompt's value is used, kept for the session
    // only, and the user is told. Cancel: nothing to send.
    void resolverAsksOnlyWhenTheKeyringCannotGive() {
        MemorySecretStore keyring;
        QStringList asked;
        std::optional<QString> answer = QStringLiteral("typed");
        // The prompt gets a variable name and a reason and returns an optional value; an empty
        // optional means the user cancelled. Each name asked is recorded so prompts can be
        // counted.
        VariableResolver resolver(keyring, [&](const QString& name, const QString&) {
            asked << name;
            return answer;
        });
        const Profile p = LabProfile();
        const std::vector<std::string> used = {"username", "password", "pin"};
        // The callback fills out by reference and AwaitAnswer waits on it, so each call to resolve
        // is a full round trip through the event loop.
        auto resolve = [&](const std::vector<std::string>& names) {
            std::optional<ResolvedVariables> out;
            resolver.Resolve(p, names, [&out](const ResolvedVariables& r) { out = r; });
            return AwaitAnswer(out);
        };

        // Nothing in the keyring: asked for both secrets, which then go into it.
        ResolvedVariables r = resolve(used);
        QVERIFY(!r.cancelled);
        // Prompts follow the profile's variable order. username is not a secret and is never asked
        // for.
        QCOMPARE(asked, (QStringList{QStringLiteral("password"), QStringLiteral("pin")}));
        QCOMPARE(r.variables, (std::vector<Variable>{{"username", "api", false},
                                                     {"password", "typed", true},
                                                     {"pin", "typed", true}}));
        // The keyring writes finish through the event loop, so QTRY polls until both secrets are
        // stored. Keys come from ProfileVariableKey on the profile id and the variable name.
        QTRY_COMPARE_WITH_TIMEOUT(keyring.Secrets().size(), std::size_t{2}, 5000);
        QCOMPARE(keyring.Secrets().at(
                     ProfileVariableKey(QStringLiteral("lab-id"), QStringLiteral("pin"))),
                 QStringLiteral("typed"));

        // Now the keyring answers: no prompt.
        asked.clear();
        // The second pass finds both secrets in the keyring and returns all three variables
        // without prompting.
        r = resolve(used);
        QVERIFY(asked.isEmpty());
        QCOMPARE(r.variables.size(), std::size_t{3});

        // A secret the body does not use is neither fetched nor asked for.
        MemorySecretStore empty;
        VariableResolver unused(empty, [&](const QString& name, const QString&) {
            asked << name;
            return answer;
        });
        std::optional<ResolvedVariables> only;
        // Only the names given to Resolve are looked at. With an empty keyring and only username
        // used, the prompt never runs.
        unused.Resolve(p, {"username"}, [&only](const ResolvedVariables& v) { only = v; });
        QCOMPARE(AwaitAnswer(only).variables, (std::vector<Variable>{{"username", "api", false}}));
        QVERIFY(asked.isEmpty());

        // No keyring: asked once, then kept for the session.
        MemorySecretStore none(false);
        QString why;
        VariableResolver session(none, [&](const QString& name, const QString& reason) {
            asked << name;
            why = reason;
            return answer;
        });
        std::optional<ResolvedVariables> first;
        session.Resolve(p, {"pin"}, [&first](const ResolvedVariables& v) { first = v; });
        // With no keyring, the prompt's reason is NoKeyringMessage. The result's notice names the
        // variable and says its value lasts for the session.
        QVERIFY(AwaitAnswer(first).notice.contains(QStringLiteral("session")));
        // The prompt said there is no keyring; the notice does not say it again.
        QCOMPARE(first->notice, QStringLiteral("The value of pin is kept for this session only."));
        QCOMPARE(why, NoKeyringMessage());
        QCOMPARE(asked, QStringList{QStringLiteral("pin")});
        std::optional<ResolvedVariables> second;
        // The second Resolve on the same resolver takes the value kept from the first prompt, so
        // asked still holds one name.
        session.Resolve(p, {"pin"}, [&second](const ResolvedVariables& v) { second = v; });
        QCOMPARE(AwaitAnswer(second).variables.back(), (Variable{"pin", "typed", true}));
        QCOMPARE(asked.size(), 1);

        // Cancelled at the prompt.
        answer.reset();
        MemorySecretStore fresh;
        VariableResolver cancelling(fresh, [&](const QString&, const QString&) { return answer; });
        std::optional<ResolvedVariables> cancelled;
        cancelling.Resolve(p, used, [&cancelled](const ResolvedVariables& v) { cancelled = v; });
        QVERIFY(AwaitAnswer(cancelled).cancelled);
    }

  private:
    // Both are optional so init and cleanup can build and destroy them for each test in a chosen
    // order.
    std::optional<QTemporaryDir> m_dir;
    std::optional<QSettings> m_settings;
};

}  // namespace morvane

// QTEST_GUILESS_MAIN runs under a QCoreApplication, which gives the asynchronous answers an event
// loop without needing a display.
QTEST_GUILESS_MAIN(morvane::ProfileTest)
#include "profile_test.moc"
