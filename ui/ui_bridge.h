// How worker threads reach the window: every call is queued to the UI thread and returns
// at once. Once the window detaches (as it goes away) further calls are dropped, so no
// worker ever touches a dialog that is gone.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <mutex>

#include "core/reporter.h"

namespace morvane {

class CMorvaneAPIDemoDlg;

class UiBridge : public std::enable_shared_from_this<UiBridge> {
  public:
    explicit UiBridge(CMorvaneAPIDemoDlg* dlg) : m_dlg(dlg) {}

    // Runs `fn` on the UI thread, later, if the dialog still exists then.
    void Post(std::function<void(CMorvaneAPIDemoDlg&)> fn);
    void AppendRecord(QString text);
    void Detach();

    // A reporter whose calls all go through this bridge.
    Reporter MakeReporter();

  private:
    std::mutex m_lock;
    CMorvaneAPIDemoDlg* m_dlg;
};

}  // namespace morvane
