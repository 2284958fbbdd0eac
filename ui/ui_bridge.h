// How worker threads reach the window. The core reports what happened (entries, the
// server's state, the end of an exchange, diagnostics); the bridge turns that into calls
// on the window, each queued to the UI thread so the worker returns at once. Once the
// window detaches (as it goes away) further calls are dropped, so no worker ever touches
// a dialog that is gone.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/reporter.h"

namespace morvane {

class CMorvaneAPIDemoDlg;

class UiBridge : public std::enable_shared_from_this<UiBridge> {
  public:
    explicit UiBridge(CMorvaneAPIDemoDlg* dlg) : m_dlg(dlg) {}

    // Runs `fn` on the UI thread, later, if the dialog still exists then.
    void Post(std::function<void(CMorvaneAPIDemoDlg&)> fn);
    void AppendRecord(QString text);
    // Writes `text` as it is to standard output or standard error, on the calling thread:
    // it needs nothing of the window, and a console that does not keep up must hold up
    // the worker that prints, never the window. Dropped once the window has detached.
    void Diagnostic(const std::string& text, DiagnosticStream stream);
    void Detach();

    // A reporter whose calls all go through this bridge: records to the pane, server
    // states to the server buttons and the application's box, the end of an exchange to
    // Send and the dialog's box, diagnostics to the console.
    Reporter MakeReporter();

  private:
    std::mutex m_lock;
    CMorvaneAPIDemoDlg* m_dlg;
};

}  // namespace morvane
