// The values of a profile's variables at send time: plain ones from the profile, secret
// ones from the keyring, and a secret the keyring cannot give asked of the user.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "templates/variables.h"
#include "profiles/profile_store.h"
#include "profiles/secret_store.h"

namespace morvane {

// Asks the user for the value of the secret variable `name`; `why` says why the keyring
// could not give it (empty when it simply holds none yet). None: the user cancelled.
using SecretPrompt = std::function<std::optional<QString>(const QString& name, const QString& why)>;

struct ResolvedVariables {
    bool cancelled = false;           // the user cancelled a prompt: send nothing
    std::vector<Variable> variables;  // for SubstituteVariables
    // What the user should know though the send goes on (a value typed at a prompt that
    // could not be kept in the keyring); empty when there is nothing to say.
    QString notice;
};

class VariableResolver {
  public:
    // `store` must outlive the resolver.
    VariableResolver(SecretStore& store, SecretPrompt prompt);
    ~VariableResolver();
    VariableResolver(const VariableResolver&) = delete;
    VariableResolver& operator=(const VariableResolver&) = delete;

    // Collects the variables of `profile` for a body that uses `namesUsed` (VariablesUsed);
    // only secrets the body uses are fetched or asked for. Answers `done` later, on this
    // thread's event loop, never from inside the call. A value typed at a prompt is put
    // into the keyring when the keyring works, else kept for the rest of the session.
    void Resolve(const Profile& profile, const std::vector<std::string>& namesUsed,
                 std::function<void(const ResolvedVariables&)> done);

    // Forgets the values typed for this session.
    void ForgetSessionSecrets() { m_session.clear(); }

  private:
    struct Job;
    void Next(std::shared_ptr<Job> job);

    SecretStore& m_store;
    SecretPrompt m_prompt;
    std::map<QString, QString> m_session;  // keyring key -> value typed this session
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
};

}  // namespace morvane
