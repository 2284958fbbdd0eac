// How worker threads reach the window. The core reports what happened (entries, the
// server's state, how an exchange ended, the history's items, diagnostics); the bridge
// turns each report into a queued signal, so the worker returns at once and the window's
// slots run on the UI thread. Entries go straight into the records' own thread-safe queue.
// Once the bridge is gone (with its window) every further report is dropped, so no worker
// ever reaches a window that is gone.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/reporter.h"

Q_DECLARE_METATYPE(morvane::ServerStatus)
Q_DECLARE_METATYPE(morvane::ExchangeStatus)
Q_DECLARE_METATYPE(morvane::ExchangeItem)
Q_DECLARE_METATYPE(morvane::ReportItem)

namespace morvane {

class UiBridge : public QObject {
    Q_OBJECT
  public:
    // `records` takes the entries; any thread may call it while the bridge lives.
    explicit UiBridge(std::function<void(QString)> records, QObject* parent = nullptr);
    ~UiBridge() override;

    // A reporter whose calls all go through this bridge. Core texts are translated into
    // the language installed at the time of the call.
    Reporter MakeReporter() const;

    // Runs `fn` on the bridge's thread, later, if the bridge still exists then.
    void Post(std::function<void()> fn) const;
    // The same for a worker that may outlive the bridge: the function it returns may be
    // called from any thread at any time, and does nothing once the bridge is gone.
    std::function<void(std::function<void()>)> MakePoster() const;

    // The translation hook the reporters carry (any thread).
    static std::string TranslateCore(const char* source);

  signals:
    void serverStatusChanged(const morvane::ServerStatus& status);
    // `exchange` is the number of the exchange whose reporter reported (0: a reporter
    // made by MakeReporter, which speaks for the current exchange).
    void exchangeStatusChanged(const morvane::ExchangeStatus& status, quint64 exchange);
    // `exchange` as for exchangeStatusChanged.
    void exchangeItemReady(const morvane::ExchangeItem& item, quint64 exchange);
    void reportItemReady(const morvane::ReportItem& item);

  public:
    // A reporter for exchange number `exchange`: like MakeReporter, its statuses and items
    // tagged.
    Reporter MakeExchangeReporter(quint64 exchange) const;

  private:
    // What the reporters hold: the bridge while it lives, behind a lock.
    struct Link {
        std::mutex lock;
        UiBridge* bridge = nullptr;
        std::function<void(QString)> records;
    };
    std::shared_ptr<Link> m_link;
};

}  // namespace morvane
