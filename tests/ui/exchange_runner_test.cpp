// The exchanges' lifecycle without a window: each runs on a thread of its own and is
// numbered; Cancel ends it at once and drops whatever it still reports; a thread that
// returns is joined from the owner's thread without anyone waiting for it; Shutdown
// aborts and joins them all. Each exchange's work here waits on its abort event, or only
// on the test's release when it is to ignore the abort (a result that comes late).

#include <poll.h>
#include <QCoreApplication>
#include <QTest>
#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "core/wake_event.h"
#include "ui/exchange_runner.h"

using namespace morvane;

namespace {

// Waits until `release` is signalled, or `abort` too when `heedAbort`; bounded.
void WaitFor(const WakeEvent& release, const WakeEvent& abort, bool heedAbort) {
    pollfd fds[2] = {{release.Fd(), POLLIN, 0}, {abort.Fd(), POLLIN, 0}};
    ::poll(fds, heedAbort ? 2 : 1, 20000);
}

// What owns the runner in the program (the window): queued calls to its thread that run
// only while it exists, and the results the exchanges report, kept when the runner takes
// them.
class Owner {
    // Made before the runner and gone after it (its Shutdown joins threads that may still
    // queue calls); the queued calls go with the context.
    QObject m_context;
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);

  public:
    Owner()
        : runner([this](std::function<void()> fn) { PostToOwner(std::move(fn)); },
                 [this] { ++endedUnsaid; }) {}
    ~Owner() { *m_alive = false; }

    // Starts an exchange with the profile `profile` whose thread reports one result once
    // released (at once when `released`), or once aborted if it heeds the abort.
    quint64 Start(const QString& profile, bool heedAbort, bool released = false) {
        auto release = std::make_shared<WakeEvent>();
        if (released)
            release->Signal();
        const quint64 number = runner.Start(profile, [&](quint64 n) {
            return ExchangeRunner::Work([this, release, heedAbort, n](const WakeEvent& abort) {
                WaitFor(*release, abort, heedAbort);
                PostToOwner([this, n] {
                    ++reportsReceived;
                    if (runner.TakesItemOf(n))
                        itemsTaken.push_back(n);
                    if (runner.TakesStatusOf(n))
                        statusesTaken.push_back(n);
                });
            });
        });
        m_releases[number] = release;
        return number;
    }
    void Release(quint64 number) { m_releases.at(number)->Signal(); }

    ExchangeRunner runner;
    int endedUnsaid = 0;
    int reportsReceived = 0;
    std::vector<quint64> itemsTaken;
    std::vector<quint64> statusesTaken;

  private:
    // Calls queued from the threads run only while the owner exists.
    void PostToOwner(std::function<void()> fn) {
        QMetaObject::invokeMethod(
            &m_context,
            [alive = m_alive, fn = std::move(fn)] {
                if (*alive)
                    fn();
            },
            Qt::QueuedConnection);
    }

    std::map<quint64, std::shared_ptr<WakeEvent>> m_releases;
};

}  // namespace

class ExchangeRunnerTest : public QObject {
    Q_OBJECT
  private slots:
    // Numbers count from 1; an exchange runs until its thread returns, and one that
    // returns without its end marked is finished for the owner, once.
    void StartRunsOnAThreadAndEndsWhenItReturns() {
        Owner owner;
        QVERIFY(!owner.runner.Running());
        QVERIFY(!owner.runner.ThreadsAlive());
        QCOMPARE(owner.runner.Number(), quint64{0});
        const quint64 first = owner.Start(QStringLiteral("p1"), true);
        QCOMPARE(first, quint64{1});
        QCOMPARE(owner.runner.Number(), first);
        QVERIFY(owner.runner.Running());
        QVERIFY(owner.runner.ThreadsAlive());
        QCOMPARE(owner.runner.ProfileOf(first), QStringLiteral("p1"));
        owner.Release(first);
        QTRY_VERIFY_WITH_TIMEOUT(!owner.runner.ThreadsAlive(), 10000);
        QVERIFY(!owner.runner.Running());
        QCOMPARE(owner.endedUnsaid, 1);
        QCOMPARE(owner.itemsTaken, std::vector<quint64>{first});
        QCOMPARE(owner.statusesTaken, std::vector<quint64>{first});
        // Its thread has returned: nothing is kept about it.
        QCOMPARE(owner.runner.ProfileOf(first), QString());

        // The next one has the next number; its end marked before its thread returns is
        // not reported again.
        const quint64 second = owner.Start(QStringLiteral("p2"), true);
        QCOMPARE(second, quint64{2});
        owner.runner.Finish();
        QVERIFY(!owner.runner.Running());
        QVERIFY(!owner.runner.TakesStatusOf(second));
        QVERIFY(owner.runner.TakesItemOf(second));  // a finished exchange's item still counts
        owner.Release(second);
        QTRY_VERIFY_WITH_TIMEOUT(!owner.runner.ThreadsAlive(), 10000);
        QCOMPARE(owner.endedUnsaid, 1);
    }

    // Cancel ends the exchange at once (its abort reaches the thread), and only a running
    // one.
    void CancelEndsTheRunningExchange() {
        Owner owner;
        QVERIFY(!owner.runner.Cancel());  // nothing to cancel
        const quint64 number = owner.Start(QStringLiteral("p"), true);
        QVERIFY(owner.runner.Cancel());
        QVERIFY(!owner.runner.Running());
        QVERIFY(!owner.runner.Cancel());
        QVERIFY(!owner.runner.TakesStatusOf(number));
        QVERIFY(!owner.runner.TakesItemOf(number));
        // Never released: only the abort ends its wait.
        QTRY_VERIFY_WITH_TIMEOUT(!owner.runner.ThreadsAlive(), 10000);
        QCOMPARE(owner.reportsReceived, 1);
        QVERIFY(owner.itemsTaken.empty());
        QVERIFY(owner.statusesTaken.empty());
        QCOMPARE(owner.endedUnsaid, 0);  // the cancel was its end
    }

    // A cancelled exchange that ignores the abort reports late, while the next one runs:
    // its result is dropped, the next one's is taken, and its thread is joined without
    // touching the next one.
    void LateResultOfACancelledExchangeIsDropped() {
        Owner owner;
        const quint64 cancelled = owner.Start(QStringLiteral("old"), false);
        QVERIFY(owner.runner.Cancel());
        const quint64 next = owner.Start(QStringLiteral("new"), false);
        QCOMPARE(next, cancelled + 1);
        QVERIFY(owner.runner.Running());
        QCOMPARE(owner.runner.ProfileOf(next), QStringLiteral("new"));

        owner.Release(cancelled);
        QTRY_COMPARE_WITH_TIMEOUT(owner.reportsReceived, 1, 10000);
        QVERIFY(owner.itemsTaken.empty());
        QVERIFY(owner.statusesTaken.empty());
        // Its thread returns and is joined; the next exchange runs on.
        QTRY_COMPARE_WITH_TIMEOUT(owner.runner.ProfileOf(cancelled), QString(), 10000);
        QVERIFY(owner.runner.Running());
        QVERIFY(owner.runner.ThreadsAlive());
        QCOMPARE(owner.endedUnsaid, 0);

        owner.Release(next);
        QTRY_VERIFY_WITH_TIMEOUT(!owner.runner.ThreadsAlive(), 10000);
        QCOMPARE(owner.itemsTaken, std::vector<quint64>{next});
        QCOMPARE(owner.statusesTaken, std::vector<quint64>{next});
        QCOMPARE(owner.endedUnsaid, 1);
    }

    // What is taken of each kind of exchange: a status only from the running one, an
    // item from any that was not cancelled, anything not tied to an exchange (0).
    void WhatIsTakenOfWhichExchange_data() {
        QTest::addColumn<QString>("which");
        QTest::addColumn<bool>("status");
        QTest::addColumn<bool>("item");
        QTest::newRow("none (0)") << QStringLiteral("zero") << true << true;
        QTest::newRow("running") << QStringLiteral("running") << true << true;
        QTest::newRow("finished") << QStringLiteral("finished") << false << true;
        QTest::newRow("cancelled") << QStringLiteral("cancelled") << false << false;
        QTest::newRow("earlier, finished, still returning")
            << QStringLiteral("earlier") << false << true;
        QTest::newRow("never started") << QStringLiteral("unknown") << false << false;
    }
    void WhatIsTakenOfWhichExchange() {
        QFETCH(QString, which);
        QFETCH(bool, status);
        QFETCH(bool, item);
        Owner owner;
        quint64 number = 0;
        if (which == QStringLiteral("running")) {
            number = owner.Start(QStringLiteral("p"), false);
        } else if (which == QStringLiteral("finished")) {
            number = owner.Start(QStringLiteral("p"), false);
            owner.runner.Finish();
        } else if (which == QStringLiteral("cancelled")) {
            number = owner.Start(QStringLiteral("p"), false);
            owner.runner.Cancel();
        } else if (which == QStringLiteral("earlier")) {
            number = owner.Start(QStringLiteral("p"), false);
            owner.runner.Finish();
            owner.Start(QStringLiteral("p"), false);
        } else if (which == QStringLiteral("unknown")) {
            number = 7;
        }
        QCOMPARE(owner.runner.TakesStatusOf(number), status);
        QCOMPARE(owner.runner.TakesItemOf(number), item);
        // Shutdown aborts what runs; these works never heed it, so let them go too.
        for (quint64 n = 1; n <= owner.runner.Number(); ++n)
            owner.Release(n);
    }

    // Shutdown aborts the current exchange and those still returning, and waits for every
    // thread; the owner hears nothing of them afterwards.
    void ShutdownAbortsAndJoinsEveryThread() {
        Owner owner;
        owner.Start(QStringLiteral("a"), true);
        QVERIFY(owner.runner.Cancel());
        owner.Start(QStringLiteral("b"), true);
        QVERIFY(owner.runner.ThreadsAlive());
        owner.runner.Shutdown();
        QVERIFY(!owner.runner.ThreadsAlive());
        QVERIFY(!owner.runner.Running());
        owner.runner.Shutdown();  // again: nothing left to do
        QCoreApplication::processEvents();
        QCOMPARE(owner.endedUnsaid, 0);
    }
};

QTEST_GUILESS_MAIN(ExchangeRunnerTest)
#include "exchange_runner_test.moc"
