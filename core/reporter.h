// The one way the network and template code talks back to whoever drives it: the window,
// a headless command or a test. Every callback may be called from any thread; the
// implementation decides how the call reaches its user (the window queues it to the UI
// thread and returns at once, a headless command prints it).
#pragma once

#include <functional>
#include <string>

namespace morvane {

enum class MessageKind {
    Dialog,       // the dialog's own box: no icon
    Application,  // the application's box: warning icon
};

struct Reporter {
    // One entry for the records pane; UTF-8 text, the time is added by the pane.
    std::function<void(std::string text)> appendRecord;
    // Enable or disable the control with this id (see control_ids.h).
    std::function<void(int controlId, bool enable)> enableControl;
    // A message box with a fixed English text.
    std::function<void(std::string text, MessageKind kind)> showMessage;

    void AppendRecord(std::string text) const {
        if (appendRecord)
            appendRecord(std::move(text));
    }
    void EnableControl(int controlId, bool enable) const {
        if (enableControl)
            enableControl(controlId, enable);
    }
    void ShowMessage(std::string text, MessageKind kind = MessageKind::Dialog) const {
        if (showMessage)
            showMessage(std::move(text), kind);
    }
};

}  // namespace morvane
