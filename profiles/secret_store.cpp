/*
 * Keeps secrets either in the desktop keyring through QtKeychain jobs or in an in-memory map, and
 * both kinds of store answer through a callback from the event loop. Each keyring job goes through
 * Start, which turns QtKeychain's error into a SecretStatus with KeychainJobResult. An "other"
 * error that names no D-Bus trouble first goes to a service probe, by default ProbeKeyringService
 * asking the session bus, so that a missing keyring can be told from a refusal. Each store owns a
 * context QObject that receives its answers, so answers still pending when the store is destroyed
 * are dropped. GetSecretsAndWait turns the asynchronous Get into a bounded wait on a local event
 * loop.
 */
#include "profiles/secret_store.h"

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

namespace morvane {
namespace {

// The bus names a keyring service is reached by: the Secret Service, and KWallet.
constexpr const char* kKeyringServices[] = {"org.freedesktop.secrets", "org.kde.kwalletd6",
                                            "org.kde.kwalletd5", "org.kde.kwalletd"};

// These asserts make the cast of finished->error() to KeychainError in Start valid: the build
// stops if QtKeychain's numbering no longer matches the enum for the values this file branches on.
static_assert(static_cast<int>(KeychainError::EntryNotFound) == QKeychain::EntryNotFound);
static_assert(static_cast<int>(KeychainError::NoBackendAvailable) == QKeychain::NoBackendAvailable);
static_assert(static_cast<int>(KeychainError::OtherError) == QKeychain::OtherError);

// Without a session bus, or with one that has no Secret Service, libsecret reports a
// D-Bus error rather than "no backend": that too means there is no keyring to use.
bool MeansNoKeyring(const QString& error) {
    // Each sign is matched as a case-sensitive substring anywhere in the text, so the D-Bus
    // spellings are listed separately; a text naming the Secret Service's bus name also counts.
    for (const char* sign : {"D-Bus", "DBus", "dbus", "org.freedesktop.secrets", "ServiceUnknown",
                             "not provided by any .service"}) {
        if (error.contains(QLatin1String(sign)))
            return true;
    }
    return false;
}

// Runs `job` and answers `done` when it ends, unless `context` has gone by then. A failure
// that does not say whether there is a keyring at all asks `probe` first.
void Start(QKeychain::Job* job, QObject* context, const KeychainSecretStore::ServiceProbe& probe,
           SecretCallback done) {
    // The job deletes itself once it has finished, so no pointer to it is kept; `finished` is read
    // only inside the signal.
    job->setAutoDelete(true);
    // Never a plain file in place of the keyring.
    job->setInsecureFallback(false);
    // With `context` as receiver, Qt drops the connection when the store's context is destroyed,
    // and `done` is then never called.
    QObject::connect(
        job, &QKeychain::Job::finished, context,
        [context, probe, done = std::move(done)](QKeychain::Job* finished) {
            const auto error = static_cast<KeychainError>(finished->error());
            const QString errorString = finished->errorString();
            // A definite error is mapped at once. Passing true is harmless: an OtherError reaching
            // this branch matches MeansNoKeyring and maps to NoKeyring anyway.
            if (!KeychainErrorNeedsServiceCheck(error, errorString)) {
                SecretResult result = KeychainJobResult(error, errorString, true);
                if (result.status == SecretStatus::Ok) {
                    // Only a read job carries a value; a write or delete that succeeds answers Ok
                    // with an empty value.
                    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished))
                        result.value = read->textData();
                }
                if (done)
                    done(result);
                return;
            }
            // The error and its text are copied because the job deletes itself after this signal;
            // the probe also gets `context`, so its late answer dies with the store.
            probe(context, [done, error, errorString](bool running) {
                if (done)
                    done(KeychainJobResult(error, errorString, running));
            });
        });
    // Started only after connecting, so the finished signal cannot be missed.
    job->start();
}

}  // namespace

// True only for OtherError whose text matches none of MeansNoKeyring's signs. AccessDenied, for
// example, gives false and becomes Failed without a probe.
bool KeychainErrorNeedsServiceCheck(KeychainError error, const QString& errorString) {
    return error == KeychainError::OtherError && !MeansNoKeyring(errorString);
}

SecretResult KeychainJobResult(KeychainError error, const QString& errorString,
                               bool serviceRunning) {
    SecretResult result;
    // NoError gives Ok, EntryNotFound gives NotFound, and NoBackendAvailable and NotImplemented
    // give NoKeyring. OtherError gives NoKeyring when its text names D-Bus trouble or no service
    // runs, else Failed. Every other code gives Failed with the backend's text.
    switch (error) {
        case KeychainError::NoError:
            result.status = SecretStatus::Ok;
            return result;
        case KeychainError::EntryNotFound:
            result.status = SecretStatus::NotFound;
            return result;
        case KeychainError::NoBackendAvailable:
        case KeychainError::NotImplemented:
            break;
        case KeychainError::OtherError:
            if (MeansNoKeyring(errorString) || !serviceRunning)
                break;
            // An OtherError with a running service is a real refusal, so it joins the default
            // case.
            [[fallthrough]];
        default:
            result.status = SecretStatus::Failed;
            result.error = QCoreApplication::translate("SecretStore", "The keyring refused: %1")
                               .arg(errorString);
            return result;
    }
    // Said plainly: what the backend said about a service that is not there helps nobody.
    result.status = SecretStatus::NoKeyring;
    result.error = NoKeyringMessage();
    return result;
}

void ProbeKeyringService(QObject* context, std::function<void(bool running)> answer) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Deferred even without a bus, so the answer never comes from inside the call; with
        // `context` as receiver it is dropped if the context is gone first.
        QTimer::singleShot(0, context, [answer = std::move(answer)] { answer(false); });
        return;
    }
    // A service that runs, or one the bus starts when it is first called.
    struct Probe {
        // Counts the two bus calls. The answer is given once, after both have ended, and `found`
        // is true if either list holds a keyring name.
        int pending = 2;
        bool found = false;
        std::function<void(bool)> answer;
    };
    auto probe = std::make_shared<Probe>();
    probe->answer = std::move(answer);
    // ListNames finds a service that is running; ListActivatableNames finds one the bus would
    // start on first use.
    for (const char* method : {"ListNames", "ListActivatableNames"}) {
        const QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QString::fromLatin1(method));
        // Owned by `context`: gone with it, and its answer with it.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), context);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                         [probe](QDBusPendingCallWatcher* finished) {
                             const QDBusPendingReply<QStringList> reply = *finished;
                             // Deleted later because this runs inside the watcher's own signal.
                             finished->deleteLater();
                             // An error reply, including one after the 5000 ms timeout, finds
                             // nothing but still counts down, so the answer is not held back.
                             if (!reply.isError()) {
                                 for (const QString& name : reply.value()) {
                                     for (const char* service : kKeyringServices) {
                                         if (name == QLatin1String(service))
                                             probe->found = true;
                                     }
                                 }
                             }
                             if (--probe->pending == 0)
                                 probe->answer(probe->found);
                         });
    }
}

QString NoKeyringMessage() {
    return QCoreApplication::translate(
        "SecretStore", "Secrets are kept for this session only: no keyring service is running");
}

bool IsNoKeyringProblem(const QString& text) {
    // Compared by prefix, so the sentence still counts after JoinSentences has added more text to
    // it.
    return text.startsWith(NoKeyringMessage());
}

QString JoinSentences(const QString& first, const QString& second) {
    if (first.isEmpty())
        return second;
    if (second.isEmpty())
        return first;
    // For example, "Could not save" and "Try again" give "Could not save. Try again", while
    // "Saved." and "Done" give "Saved. Done".
    const QChar last = first.back();
    const bool ended = last == QLatin1Char('.') || last == QLatin1Char('!') ||
                       last == QLatin1Char('?') || last == QChar(0x3002);
    return first + (ended ? QStringLiteral(" ") : QStringLiteral(". ")) + second;
}

QString ProfileVariableKey(const QString& profileId, const QString& variableName) {
    // For example, profile id "default" and variable "token" give
    // "profile/default/variable/token"; the id, not the name, keeps the key the same across
    // renames.
    return QStringLiteral("profile/%1/variable/%2").arg(profileId, variableName);
}

QString ServerSecretKey() {
    return QStringLiteral("server/secret");
}

QString NatsPasswordKey() {
    return QStringLiteral("server/natsPassword");
}

QString NatsTokenKey() {
    return QStringLiteral("server/natsToken");
}

KeychainSecretStore::KeychainSecretStore(ServiceProbe probe)
    : m_probe(probe ? std::move(probe) : ServiceProbe(&ProbeKeyringService)) {}
KeychainSecretStore::~KeychainSecretStore() = default;

void KeychainSecretStore::Get(const QString& key, SecretCallback done) {
    // Every job files under the same service name; only the key tells the secrets apart.
    auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(kSecretService));
    job->setKey(key);
    Start(job, m_context.get(), m_probe, std::move(done));
}

void KeychainSecretStore::Set(const QString& key, const QString& value, SecretCallback done) {
    auto* job = new QKeychain::WritePasswordJob(QString::fromLatin1(kSecretService));
    job->setKey(key);
    job->setTextData(value);
    Start(job, m_context.get(), m_probe, std::move(done));
}

void KeychainSecretStore::Remove(const QString& key, SecretCallback done) {
    auto* job = new QKeychain::DeletePasswordJob(QString::fromLatin1(kSecretService));
    job->setKey(key);
    Start(job, m_context.get(), m_probe, std::move(done));
}

void MemorySecretStore::Answer(SecretCallback done, SecretResult result) {
    // A zero-delay timer on the store's context makes the answer come from the event loop, never
    // from inside Get, Set or Remove, and drops it if the store is destroyed first.
    QTimer::singleShot(0, m_context.get(), [done = std::move(done), result = std::move(result)] {
        if (done)
            done(result);
    });
}

void MemorySecretStore::Get(const QString& key, SecretCallback done) {
    // While unavailable, every call answers NoKeyring but the map is kept, so SetAvailable(true)
    // finds the earlier values again.
    if (!m_available)
        return Answer(std::move(done), {SecretStatus::NoKeyring, {}, NoKeyringMessage()});
    const auto it = m_secrets.find(key);
    if (it == m_secrets.end())
        return Answer(std::move(done), {SecretStatus::NotFound, {}, {}});
    Answer(std::move(done), {SecretStatus::Ok, it->second, {}});
}

void MemorySecretStore::Set(const QString& key, const QString& value, SecretCallback done) {
    if (!m_available)
        return Answer(std::move(done), {SecretStatus::NoKeyring, {}, NoKeyringMessage()});
    m_secrets[key] = value;
    Answer(std::move(done), {SecretStatus::Ok, {}, {}});
}

void MemorySecretStore::Remove(const QString& key, SecretCallback done) {
    if (!m_available)
        return Answer(std::move(done), {SecretStatus::NoKeyring, {}, NoKeyringMessage()});
    // erase returns how many entries it removed, so removing an absent key answers NotFound.
    const bool found = m_secrets.erase(key) > 0;
    Answer(std::move(done), {found ? SecretStatus::Ok : SecretStatus::NotFound, {}, {}});
}

std::map<QString, SecretResult> GetSecretsAndWait(SecretStore& store, const QStringList& keys,
                                                  int timeoutMs) {
    std::map<QString, SecretResult> results;
    // With no keys, the function returns at once without running an event loop.
    if (keys.isEmpty())
        return results;
    QEventLoop loop;
    // The callbacks hold references to locals of this function; the QPointer to `guard` becomes
    // null when the function returns, so a late answer returns before touching them.
    QObject guard;  // answers after the wait has ended go nowhere
    int pending = static_cast<int>(keys.size());
    for (const QString& key : keys) {
        store.Get(key, [&results, &pending, &loop, key,
                        alive = QPointer<QObject>(&guard)](const SecretResult& result) {
            if (!alive)
                return;
            results[key] = result;
            if (--pending == 0)
                loop.quit();
        });
    }
    // The timer's receiver is the loop, so it cannot fire after the loop is gone.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // Checked because quit() before exec() has no effect: had every answer already come, exec
    // would sit until the timeout.
    if (pending > 0)
        loop.exec();
    const QString late =
        QCoreApplication::translate("SecretStore", "The keyring did not answer within %1 seconds.")
            .arg(timeoutMs / 1000);
    for (const QString& key : keys) {
        // Only keys with no answer get the timeout sentence as Failed; a key listed twice has one
        // entry in the map.
        if (!results.count(key))
            results[key] = {SecretStatus::Failed, {}, late};
    }
    return results;
}

}  // namespace morvane
