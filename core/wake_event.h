// A level-triggered wake-up that a blocked poll() can wait on beside its sockets:
// once Signal() has been called, the descriptor stays readable for good. Used to
// abort an exchange or stop a server without closing a socket under a thread that
// is still blocked on it.
#pragma once

#include "core/unique_fd.h"

namespace morvane {

class WakeEvent {
  public:
    WakeEvent();  // throws std::system_error when no eventfd can be made
    void Signal() noexcept;
    bool IsSignalled() const noexcept;
    int Fd() const noexcept { return m_fd.Get(); }

  private:
    UniqueFd m_fd;
};

}  // namespace morvane
