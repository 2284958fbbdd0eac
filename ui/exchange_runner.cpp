#include "ui/exchange_runner.h"

#include <system_error>
#include <utility>

#include "core/wake_event.h"

namespace morvane {

ExchangeRunner::ExchangeRunner(Post post, std::function<void()> endedUnsaid)
    : m_post(std::move(post)), m_endedUnsaid(std::move(endedUnsaid)) {}

ExchangeRunner::~ExchangeRunner() {
    Shutdown();
}

quint64 ExchangeRunner::Start(const QString& profileId,
                              const std::function<Work(quint64 number)>& makeWork) {
    if (m_thread.joinable()) {
        // The last exchange has reported its end but its thread is still returning: it
        // is joined once it says it has ended, never waited for here.
        m_ending.push_back({std::move(m_thread), std::move(m_abort)});
    }
    try {
        m_abort = std::make_unique<WakeEvent>();
    } catch (const std::system_error&) {
        return 0;
    }
    m_done = false;
    const quint64 number = ++m_number;
    m_ledger.Begin(number, profileId);
    m_thread =
        std::thread([work = makeWork(number), post = m_post, this, abort = m_abort.get(), number] {
            work(*abort);
            // Runs only while the owner, and so this runner, exists.
            post([this, id = std::this_thread::get_id(), number] { OnThreadEnded(id, number); });
        });
    return number;
}

bool ExchangeRunner::Cancel() {
    if (!Running())
        return false;
    m_abort->Signal();
    m_ledger.Cancel(m_number);
    m_ending.push_back({std::move(m_thread), std::move(m_abort)});
    m_done = true;
    return true;
}

void ExchangeRunner::OnThreadEnded(std::thread::id id, quint64 number) {
    m_ledger.Forget(number);
    if (m_thread.joinable() && m_thread.get_id() == id) {
        // An exchange that ended without saying so must not leave the owner waiting.
        if (!m_done) {
            m_done = true;
            if (m_endedUnsaid)
                m_endedUnsaid();
        }
        m_thread.join();
        m_abort.reset();
        return;
    }
    for (auto it = m_ending.begin(); it != m_ending.end(); ++it) {
        if (it->thread.get_id() == id) {
            it->thread.join();
            m_ending.erase(it);
            return;
        }
    }
}

void ExchangeRunner::Shutdown() {
    if (m_abort)
        m_abort->Signal();
    for (Ending& ending : m_ending) {
        if (ending.abort)
            ending.abort->Signal();
    }
    if (m_thread.joinable())
        m_thread.join();
    m_abort.reset();
    m_done = true;
    for (Ending& ending : m_ending)
        ending.thread.join();
    m_ending.clear();
}

}  // namespace morvane
