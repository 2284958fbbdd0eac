/*
 * Works out a profile's variables for one send as a chain of asynchronous steps that share one
 * Job. Resolve lists the secret variables the body uses, and Next takes them one at a time, trying
 * the session map first and then the store. A lookup that fails or finds nothing asks the prompt.
 * The typed value goes into the keyring after NotFound, else into the session map with a notice.
 * When no names remain, ProfileVariables builds the result.
 */
#include "profiles/variable_resolver.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>

namespace morvane {

// Shared by the pending callbacks, which keep it alive between steps.
struct VariableResolver::Job {
    Profile profile;
    std::vector<QString> pending;        // secret names still to fetch, in order
    std::map<QString, QString> secrets;  // name -> value found or typed
    QStringList notices;
    std::function<void(const ResolvedVariables&)> done;
};

VariableResolver::VariableResolver(SecretStore& store, SecretPrompt prompt)
    : m_store(store), m_prompt(std::move(prompt)) {}

VariableResolver::~VariableResolver() = default;

void VariableResolver::Resolve(const Profile& profile, const std::vector<std::string>& namesUsed,
                               std::function<void(const ResolvedVariables&)> done) {
    auto job = std::make_shared<Job>();
    job->profile = profile;
    job->done = std::move(done);
    for (const ProfileVariable& v : profile.variables) {
        const bool used =
            std::find(namesUsed.begin(), namesUsed.end(), v.name.toStdString()) != namesUsed.end();
        // A secret name listed twice in the profile is fetched only once.
        const bool seen =
            std::find(job->pending.begin(), job->pending.end(), v.name) != job->pending.end();
        if (IsSecret(v) && used && !seen)
            job->pending.push_back(v.name);
    }
    // Always from the event loop, as the keyring answers.
    QTimer::singleShot(0, m_context.get(), [this, job] { Next(job); });
}

void VariableResolver::Next(std::shared_ptr<Job> job) {
    if (job->pending.empty()) {
        ResolvedVariables result;
        result.variables = ProfileVariables(job->profile, job->secrets);
        result.notice = job->notices.join(QLatin1Char('\n'));
        job->done(result);
        return;
    }
    const QString name = job->pending.front();
    const QString key = ProfileVariableKey(job->profile.id, name);
    // A value typed earlier in this session is used without asking the store, and the next name
    // follows at once.
    if (const auto it = m_session.find(key); it != m_session.end()) {
        job->secrets[name] = it->second;
        job->pending.erase(job->pending.begin());
        Next(std::move(job));
        return;
    }
    // Null once the resolver is destroyed, so a late answer from the store is ignored.
    QPointer<QObject> alive(m_context.get());
    m_store.Get(key, [this, alive, job, name, key](const SecretResult& got) {
        if (!alive)
            return;
        if (got.status == SecretStatus::Ok) {
            job->secrets[name] = got.value;
            job->pending.erase(job->pending.begin());
            Next(job);
            return;
        }
        // `why` is the store's error text, which is empty for NotFound.
        const std::optional<QString> typed = m_prompt ? m_prompt(name, got.error) : std::nullopt;
        // Checked again because the resolver may have been destroyed while the prompt ran.
        if (!alive)
            return;
        if (!typed) {
            ResolvedVariables cancelled;
            cancelled.cancelled = true;
            job->done(cancelled);
            return;
        }
        job->secrets[name] = *typed;
        job->pending.erase(job->pending.begin());
        // If writing the typed value fails, it is kept in the session map instead, so it is not
        // asked for again; no notice is added then.
        if (got.status == SecretStatus::NotFound) {
            // The keyring works and simply had none: keep it there for next time.
            m_store.Set(key, *typed, [this, alive, key, value = *typed](const SecretResult& set) {
                if (alive && set.status != SecretStatus::Ok)
                    m_session[key] = value;
            });
        } else {
            // After NoKeyring or Failed, the typed value lives only in this session's map.
            m_session[key] = *typed;
            const QString notice =
                QCoreApplication::translate("SecretStore",
                                            "The value of %1 is kept for this session only.")
                    .arg(name);
            // A missing keyring was said at the prompt (and by the window once); a refusal
            // is worth repeating with what it was.
            if (got.status != SecretStatus::NoKeyring && !job->notices.contains(got.error))
                job->notices << got.error;
            job->notices << notice;
        }
        // Goes on to the next name; the front entry was already erased above.
        Next(job);
    });
}

}  // namespace morvane
