#include "app/output_queue.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/console.h"

namespace morvane {

void EnsureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open() takes the lowest free number: this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

OutputQueue::OutputQueue(int fd, std::size_t byteLimit)
    : m_fd(fd), m_byteLimit(byteLimit), m_writer([this] { Run(); }) {}

OutputQueue::~OutputQueue() {
    Close(std::chrono::milliseconds(0));
}

void OutputQueue::Print(std::string_view text) {
    PrintVerbatim(EscapeControls(text));
}

void OutputQueue::PrintVerbatim(std::string text) {
    bool wake = false;
    {
        std::lock_guard lock(m_lock);
        if (m_closing || m_broken)
            return;
        if (m_bytes + text.size() > m_byteLimit) {
            ++m_dropped;
            return;
        }
        m_bytes += text.size();
        // The writer waits only on an empty queue: a busy sender wakes it once, not for
        // every line.
        wake = m_lines.empty();
        m_lines.push_back(std::move(text));
    }
    if (wake)
        m_changed.notify_all();
}

void OutputQueue::Close(std::chrono::milliseconds drain) {
    {
        std::unique_lock lock(m_lock);
        if (!m_writer.joinable())
            return;
        m_closing = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, drain,
                           [this] { return m_broken || (m_lines.empty() && !m_writing); });
    }
    m_giveUp.Signal();
    m_changed.notify_all();
    m_writer.join();
}

bool OutputQueue::WriteAll(std::string_view text) {
    while (!text.empty()) {
        // Wait for room first: a pipe with room for PIPE_BUF bytes takes a write of that
        // size without blocking, so the writer never sits in write() where Close cannot
        // reach it.
        pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_giveUp.Fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[1].revents != 0)
            return false;
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0)
            return false;
        const ssize_t n = ::write(m_fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;  // EPIPE (the reader has gone), EBADF, ENOSPC ...
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void OutputQueue::SetDropNotice(std::function<std::string(std::size_t)> notice) {
    std::lock_guard lock(m_lock);
    m_notice = std::move(notice);
}

void OutputQueue::Run() {
    std::unique_lock lock(m_lock);
    for (;;) {
        m_changed.wait(lock, [this] { return m_closing || !m_lines.empty(); });
        if (m_lines.empty())
            return;  // closing, and everything has been written
        std::string text;
        if (m_dropped > 0) {
            if (m_notice) {
                text = m_notice(m_dropped);
            } else {
                // Built in steps: GCC 12 warns falsely (-Wrestrict) on the one-expression form.
                text = "[";
                text += std::to_string(m_dropped);
                text += " entries were not printed: the output was not read fast enough]\n\n";
            }
            m_dropped = 0;
        }
        // What waits goes out together, up to a chunk: a busy sender's lines cost a write
        // per chunk rather than one each.
        do {
            text += m_lines.front();
            m_bytes -= m_lines.front().size();
            m_lines.pop_front();
        } while (!m_lines.empty() && text.size() + m_lines.front().size() <= kChunkBytes);
        m_writing = true;
        lock.unlock();
        const bool written = WriteAll(text);
        lock.lock();
        m_writing = false;
        if (!written) {
            m_broken = true;
            m_lines.clear();
            m_bytes = 0;
            m_changed.notify_all();
            return;
        }
        m_changed.notify_all();
    }
}

}  // namespace morvane
