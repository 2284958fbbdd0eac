// Owns one file descriptor (a socket, an eventfd) and closes it exactly once.
#pragma once

#include <utility>

namespace morvane {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    ~UniqueFd() { Reset(); }

    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }

    int Get() const noexcept { return m_fd; }
    bool Valid() const noexcept { return m_fd >= 0; }
    explicit operator bool() const noexcept { return Valid(); }

    // Gives up ownership without closing.
    int Release() noexcept { return std::exchange(m_fd, -1); }
    // Closes the current descriptor (if any) and takes the new one.
    void Reset(int fd = -1) noexcept;

  private:
    int m_fd = -1;
};

}  // namespace morvane
