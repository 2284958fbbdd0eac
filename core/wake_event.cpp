#include "core/wake_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace morvane {

WakeEvent::WakeEvent() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!m_fd)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

void WakeEvent::Signal() noexcept {
    const std::uint64_t one = 1;
    // The counter never drains (nobody reads it), so the fd stays readable.
    [[maybe_unused]] const auto written = ::write(m_fd.Get(), &one, sizeof one);
}

bool WakeEvent::IsSignalled() const noexcept {
    pollfd p{m_fd.Get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace morvane
