/*
 * Closes the descriptor it replaces; a negative value means nothing is held.
 */
#include "core/unique_fd.h"

#include <unistd.h>

namespace morvane {

void UniqueFd::Reset(int fd) noexcept {
    const int old = std::exchange(m_fd, fd);
    if (old >= 0)
        ::close(old);
}

}  // namespace morvane
