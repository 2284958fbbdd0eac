#include "ui/ui_bridge.h"

#include <cstdio>

#include "ui/morvaneapidemodlg.h"

namespace morvane {

void UiBridge::Post(std::function<void(CMorvaneAPIDemoDlg&)> fn) {
    std::lock_guard lock(m_lock);
    if (!m_dlg)
        return;
    CMorvaneAPIDemoDlg* dlg = m_dlg;
    // The dialog is the context object: should it be gone by the time the UI thread
    // gets there, Qt drops the call.
    QMetaObject::invokeMethod(
        dlg, [dlg, fn = std::move(fn)] { fn(*dlg); }, Qt::QueuedConnection);
}

void UiBridge::AppendRecord(QString text) {
    std::lock_guard lock(m_lock);
    if (m_dlg)
        m_dlg->AppendRecord(std::move(text));
}

void UiBridge::Diagnostic(const std::string& text, DiagnosticStream stream) {
    {
        std::lock_guard lock(m_lock);
        if (!m_dlg)
            return;
    }
    // Written outside the lock: a blocked console must not hold up Detach on the UI
    // thread. One write per text, so texts from different threads do not mix.
    std::FILE* out = stream == DiagnosticStream::Error ? stderr : stdout;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

void UiBridge::Detach() {
    std::lock_guard lock(m_lock);
    m_dlg = nullptr;
}

Reporter UiBridge::MakeReporter() {
    std::shared_ptr<UiBridge> self = shared_from_this();
    Reporter r;
    r.appendRecord = [self](std::string text) {
        self->AppendRecord(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    };
    r.serverStatus = [self](const ServerStatus& status) {
        self->Post([status](CMorvaneAPIDemoDlg& dlg) { dlg.OnServerStatus(status); });
    };
    r.exchangeStatus = [self](const ExchangeStatus& status) {
        self->Post([status](CMorvaneAPIDemoDlg& dlg) { dlg.OnExchangeStatus(status); });
    };
    r.diagnostic = [self](std::string text, DiagnosticStream stream) {
        self->Diagnostic(text, stream);
    };
    return r;
}

}  // namespace morvane
