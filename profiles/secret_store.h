// Where secrets live: the desktop's keyring, never the settings file. Every call returns at
// once and answers through its callback later, on the thread that made the call (which
// must run a Qt event loop), so the window never waits for the keyring.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>

namespace morvane {

// The keyring's service name: every secret of the program is filed under it.
inline constexpr const char* kSecretService = "MorvaneAPIDemo";

enum class SecretStatus {
    Ok,         // done; for Get, `value` holds the secret
    NotFound,   // Get or Remove: nothing is kept under that key
    NoKeyring,  // no keyring service answers (no desktop session, none installed)
    Failed,     // the keyring answered with an error (locked, access denied, ...)
};

struct SecretResult {
    SecretStatus status = SecretStatus::Ok;
    QString value;  // Get with Ok
    QString error;  // NoKeyring, Failed: one sentence for the user
};

using SecretCallback = std::function<void(const SecretResult& result)>;

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    virtual void Get(const QString& key, SecretCallback done) = 0;
    virtual void Set(const QString& key, const QString& value, SecretCallback done) = 0;
    virtual void Remove(const QString& key, SecretCallback done) = 0;
};

// The desktop's keyring through QtKeychain (Secret Service or KWallet), under
// kSecretService. It never falls back to a plain file.
class KeychainSecretStore : public SecretStore {
  public:
    // Says (later, through `answer`, unless `context` has gone) whether a keyring service
    // is running on the session bus; asked when a job fails without saying why.
    using ServiceProbe =
        std::function<void(QObject* context, std::function<void(bool running)> answer)>;

    // `probe` none: the session bus is asked.
    explicit KeychainSecretStore(ServiceProbe probe = nullptr);
    ~KeychainSecretStore() override;
    KeychainSecretStore(const KeychainSecretStore&) = delete;
    KeychainSecretStore& operator=(const KeychainSecretStore&) = delete;

    void Get(const QString& key, SecretCallback done) override;
    void Set(const QString& key, const QString& value, SecretCallback done) override;
    void Remove(const QString& key, SecretCallback done) override;

  private:
    ServiceProbe m_probe;
    // Answers of jobs still running when the store goes are dropped.
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
};

// QtKeychain's error codes as this program reads them (the values of QKeychain::Error).
enum class KeychainError {
    NoError = 0,
    EntryNotFound,
    CouldNotDeleteEntry,
    AccessDeniedByUser,
    AccessDenied,
    NoBackendAvailable,
    NotImplemented,
    OtherError,
};

// A failed job whose error alone does not tell a missing keyring from a refusal: an
// "other" error that names no D-Bus trouble (the backend may not have started at all).
bool KeychainErrorNeedsServiceCheck(KeychainError error, const QString& errorString);
// What a finished keyring job means for the user. `serviceRunning`: a keyring service is
// running on the session bus (looked at only when KeychainErrorNeedsServiceCheck); without
// one an error means there is no keyring, not that it refused.
SecretResult KeychainJobResult(KeychainError error, const QString& errorString,
                               bool serviceRunning);
// Asks the session bus, without waiting, whether a keyring service (the Secret Service or
// KWallet) runs there or can be started; answers `answer` unless `context` has gone.
void ProbeKeyringService(QObject* context, std::function<void(bool running)> answer);

// Secrets in memory, for tests and for a session without a keyring. `available` false
// answers every call NoKeyring, as a machine without a keyring service does. Answers come
// from the event loop, never from inside the call, as the keyring's do.
class MemorySecretStore : public SecretStore {
  public:
    explicit MemorySecretStore(bool available = true) : m_available(available) {}
    void Get(const QString& key, SecretCallback done) override;
    void Set(const QString& key, const QString& value, SecretCallback done) override;
    void Remove(const QString& key, SecretCallback done) override;

    void SetAvailable(bool available) { m_available = available; }
    const std::map<QString, QString>& Secrets() const { return m_secrets; }

  private:
    void Answer(SecretCallback done, SecretResult result);

    bool m_available = true;
    std::map<QString, QString> m_secrets;
    // Answers not yet given die with the store.
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
};

// The sentence shown when no keyring service answers.
QString NoKeyringMessage();
// A problem sentence that says there is no keyring service (it begins with
// NoKeyringMessage()), as opposed to one where the keyring refused.
bool IsNoKeyringProblem(const QString& text);
// `first` and `second` as one text: a full stop after `first` when it has none.
QString JoinSentences(const QString& first, const QString& second);

// The keyring keys: a profile's variable (by the profile's id, which a rename keeps), the
// report server's shared secret, and the password and token it publishes to NATS with.
QString ProfileVariableKey(const QString& profileId, const QString& variableName);
QString ServerSecretKey();
QString NatsPasswordKey();
QString NatsTokenKey();

// Waits (running a local event loop, at most `timeoutMs`) for Get of each key; for the
// headless commands, which have nothing else to do meanwhile. Needs a QCoreApplication.
// A key that times out reads as Failed.
std::map<QString, SecretResult> GetSecretsAndWait(SecretStore& store, const QStringList& keys,
                                                  int timeoutMs = 30000);

}  // namespace morvane
