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
    KeychainSecretStore();
    ~KeychainSecretStore() override;
    KeychainSecretStore(const KeychainSecretStore&) = delete;
    KeychainSecretStore& operator=(const KeychainSecretStore&) = delete;

    void Get(const QString& key, SecretCallback done) override;
    void Set(const QString& key, const QString& value, SecretCallback done) override;
    void Remove(const QString& key, SecretCallback done) override;

  private:
    // Answers of jobs still running when the store goes are dropped.
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
};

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
