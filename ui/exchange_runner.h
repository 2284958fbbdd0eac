// The window's exchanges from start to end: each runs on a thread of its own with an
// event that aborts it, and has a number its reports are tagged with. One exchange is
// current at a time; a cancelled or finished one whose thread has not yet returned is
// kept until it says it has returned, and then joined, so the UI thread never waits for
// one (only Shutdown does). Whatever a cancelled exchange still reports is dropped.
// Every member runs on the owner's thread.
#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ui/exchange_ledger.h"

namespace morvane {

class WakeEvent;

class ExchangeRunner {
  public:
    // What an exchange's thread runs; it returns early once `abort` is signalled.
    using Work = std::function<void(const WakeEvent& abort)>;
    // Queues a call to the owner's thread, to be made only while the owner exists; any
    // thread may call it at any time.
    using Post = std::function<void(std::function<void()>)>;

    // `endedUnsaid` is called (owner's thread) when the current exchange's thread returns
    // without its end having been marked with Finish.
    ExchangeRunner(Post post, std::function<void()> endedUnsaid);
    ~ExchangeRunner();  // Shutdown
    ExchangeRunner(const ExchangeRunner&) = delete;
    ExchangeRunner& operator=(const ExchangeRunner&) = delete;

    // Starts the next exchange, sent with the profile `profileId`: `makeWork` is given its
    // number (never 0) and returns what its thread runs. Returns the number, or 0 when no
    // abort event could be made (nothing started).
    quint64 Start(const QString& profileId, const std::function<Work(quint64 number)>& makeWork);
    // Ends the current exchange at once: its waits end, its thread is joined once it has
    // returned, and nothing it reports is taken from now on. False when none is running.
    bool Cancel();
    // The current exchange has reported its end (or has been cancelled).
    void Finish() { m_done = true; }
    // Aborts every exchange and waits for their threads. Safe to call more than once.
    void Shutdown();

    // An exchange has started and not yet finished.
    bool Running() const { return m_thread.joinable() && !m_done; }
    // A thread of an exchange has not returned yet (a cancelled one included).
    bool ThreadsAlive() const { return m_thread.joinable() || !m_ending.empty(); }
    // The number of the exchange started last (0: none yet).
    quint64 Number() const { return m_number; }

    // Whether a status of exchange `number` is to be taken: the running exchange's, or
    // one not tied to an exchange (0). A cancelled, finished or earlier one's is dropped.
    bool TakesStatusOf(quint64 number) const {
        return number == 0 || (number == m_number && !m_done);
    }
    // Whether an item of exchange `number` is to be taken: a running or finished (not
    // cancelled) exchange's, or one not tied to an exchange.
    bool TakesItemOf(quint64 number) const { return m_ledger.Accepts(number); }
    // The id of the profile exchange `number` was sent with; empty when unknown.
    QString ProfileOf(quint64 number) const { return m_ledger.ProfileOf(number); }

  private:
    // Exchange `number`'s thread `id` has returned (its last call): join it.
    void OnThreadEnded(std::thread::id id, quint64 number);

    struct Ending {
        std::thread thread;
        std::unique_ptr<WakeEvent> abort;
    };

    Post m_post;
    std::function<void()> m_endedUnsaid;
    // The current exchange: its thread, the event that aborts it and its number.
    std::thread m_thread;
    std::unique_ptr<WakeEvent> m_abort;
    quint64 m_number = 0;
    bool m_done = true;  // it has reported its end (or none was started)
    // Exchanges that ended (or were cancelled) but whose threads had not yet returned.
    std::vector<Ending> m_ending;
    // Every exchange whose thread has not returned: its profile, and whether it was
    // cancelled.
    ExchangeLedger m_ledger;
};

}  // namespace morvane
