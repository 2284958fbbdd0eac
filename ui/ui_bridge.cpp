#include "ui/ui_bridge.h"

#include <QCoreApplication>
#include <cstdio>

namespace morvane {

UiBridge::UiBridge(std::function<void(QString)> records, QObject* parent)
    : QObject(parent), m_link(std::make_shared<Link>()) {
    qRegisterMetaType<ServerStatus>();
    qRegisterMetaType<ExchangeStatus>();
    qRegisterMetaType<ExchangeItem>();
    qRegisterMetaType<ReportItem>();
    m_link->bridge = this;
    m_link->records = std::move(records);
}

UiBridge::~UiBridge() {
    // A worker inside a call holds the lock; once it is released nothing reaches us.
    std::lock_guard lock(m_link->lock);
    m_link->bridge = nullptr;
    m_link->records = nullptr;
}

std::string UiBridge::TranslateCore(const char* source) {
    return QCoreApplication::translate(kCoreTextContext, source).toStdString();
}

void UiBridge::Post(std::function<void()> fn) const {
    MakePoster()(std::move(fn));
}

std::function<void(std::function<void()>)> UiBridge::MakePoster() const {
    return [link = m_link](std::function<void()> fn) {
        std::lock_guard lock(link->lock);
        if (!link->bridge)
            return;
        // The bridge is the context object: should it be gone by the time the UI thread
        // gets there, Qt drops the call.
        QMetaObject::invokeMethod(link->bridge, std::move(fn), Qt::QueuedConnection);
    };
}

Reporter UiBridge::MakeReporter() const {
    return MakeExchangeReporter(0);
}

Reporter UiBridge::MakeExchangeReporter(quint64 exchange) const {
    std::shared_ptr<Link> link = m_link;
    // Emitting from a worker queues the call to the receivers on the UI thread; the lock
    // keeps the bridge alive for the length of the emit.
    auto emitting = [link](auto&& fn) {
        std::lock_guard lock(link->lock);
        if (link->bridge)
            fn(*link->bridge);
    };
    Reporter r;
    r.appendRecord = [link](std::string text) {
        QString entry = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        std::lock_guard lock(link->lock);
        if (link->records)
            link->records(std::move(entry));
    };
    r.serverStatus = [emitting](const ServerStatus& status) {
        emitting([&](UiBridge& b) { emit b.serverStatusChanged(status); });
    };
    r.exchangeStatus = [emitting, exchange](const ExchangeStatus& status) {
        emitting([&](UiBridge& b) { emit b.exchangeStatusChanged(status, exchange); });
    };
    r.exchangeItem = [emitting, exchange](const ExchangeItem& item) {
        emitting([&](UiBridge& b) { emit b.exchangeItemReady(item, exchange); });
    };
    r.reportItem = [emitting](const ReportItem& item) {
        emitting([&](UiBridge& b) { emit b.reportItemReady(item); });
    };
    r.diagnostic = [link](std::string text, DiagnosticStream stream) {
        {
            std::lock_guard lock(link->lock);
            if (!link->bridge)
                return;
        }
        // Written outside the lock: a blocked console must not hold up the window going
        // away. One write per text, so texts from different threads do not mix.
        std::FILE* out = stream == DiagnosticStream::Error ? stderr : stdout;
        std::fwrite(text.data(), 1, text.size(), out);
        std::fflush(out);
    };
    r.translate = &UiBridge::TranslateCore;
    return r;
}

}  // namespace morvane
