#include "profiles/secret_store.h"

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

namespace morvane {
namespace {

// Without a session bus, or with one that has no Secret Service, libsecret reports a
// D-Bus error rather than "no backend": that too means there is no keyring to use.
bool MeansNoKeyring(const QString& error) {
    for (const char* sign : {"D-Bus", "DBus", "dbus", "org.freedesktop.secrets", "ServiceUnknown",
                             "not provided by any .service"}) {
        if (error.contains(QLatin1String(sign)))
            return true;
    }
    return false;
}

SecretResult FromJob(const QKeychain::Job& job) {
    SecretResult result;
    switch (job.error()) {
        case QKeychain::NoError:
            result.status = SecretStatus::Ok;
            break;
        case QKeychain::EntryNotFound:
            result.status = SecretStatus::NotFound;
            break;
        case QKeychain::NoBackendAvailable:
        case QKeychain::NotImplemented:
            result.status = SecretStatus::NoKeyring;
            result.error = NoKeyringMessage();
            break;
        default:
            if (MeansNoKeyring(job.errorString())) {
                result.status = SecretStatus::NoKeyring;
                result.error = NoKeyringMessage() + QLatin1Char(' ') + job.errorString();
                break;
            }
            result.status = SecretStatus::Failed;
            result.error = QCoreApplication::translate("SecretStore", "The keyring refused: %1")
                               .arg(job.errorString());
            break;
    }
    return result;
}

// Runs `job` and answers `done` when it ends, unless `context` has gone by then.
void Start(QKeychain::Job* job, QObject* context, SecretCallback done) {
    job->setAutoDelete(true);
    // Never a plain file in place of the keyring.
    job->setInsecureFallback(false);
    QObject::connect(job, &QKeychain::Job::finished, context,
                     [done = std::move(done)](QKeychain::Job* finished) {
                         SecretResult result = FromJob(*finished);
                         if (result.status == SecretStatus::Ok) {
                             if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished))
                                 result.value = read->textData();
                         }
                         if (done)
                             done(result);
                     });
    job->start();
}

}  // namespace

QString NoKeyringMessage() {
    return QCoreApplication::translate(
        "SecretStore",
        "No keyring service is available, so secrets cannot be kept; they are asked for when "
        "they are needed.");
}

QString ProfileVariableKey(const QString& profileId, const QString& variableName) {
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

KeychainSecretStore::KeychainSecretStore() = default;
KeychainSecretStore::~KeychainSecretStore() = default;

void KeychainSecretStore::Get(const QString& key, SecretCallback done) {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(kSecretService));
    job->setKey(key);
    Start(job, m_context.get(), std::move(done));
}

void KeychainSecretStore::Set(const QString& key, const QString& value, SecretCallback done) {
    auto* job = new QKeychain::WritePasswordJob(QString::fromLatin1(kSecretService));
    job->setKey(key);
    job->setTextData(value);
    Start(job, m_context.get(), std::move(done));
}

void KeychainSecretStore::Remove(const QString& key, SecretCallback done) {
    auto* job = new QKeychain::DeletePasswordJob(QString::fromLatin1(kSecretService));
    job->setKey(key);
    Start(job, m_context.get(), std::move(done));
}

void MemorySecretStore::Answer(SecretCallback done, SecretResult result) {
    QTimer::singleShot(0, m_context.get(), [done = std::move(done), result = std::move(result)] {
        if (done)
            done(result);
    });
}

void MemorySecretStore::Get(const QString& key, SecretCallback done) {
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
    const bool found = m_secrets.erase(key) > 0;
    Answer(std::move(done), {found ? SecretStatus::Ok : SecretStatus::NotFound, {}, {}});
}

std::map<QString, SecretResult> GetSecretsAndWait(SecretStore& store, const QStringList& keys,
                                                  int timeoutMs) {
    std::map<QString, SecretResult> results;
    if (keys.isEmpty())
        return results;
    QEventLoop loop;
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
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (pending > 0)
        loop.exec();
    const QString late =
        QCoreApplication::translate("SecretStore", "The keyring did not answer within %1 seconds.")
            .arg(timeoutMs / 1000);
    for (const QString& key : keys) {
        if (!results.count(key))
            results[key] = {SecretStatus::Failed, {}, late};
    }
    return results;
}

}  // namespace morvane
