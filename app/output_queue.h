// Printing that never holds up the caller: lines for standard output (or error) are
// queued and written by a thread of their own. A reader that is slow, never reads or has
// gone away costs printed lines, never the caller's time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/wake_event.h"

namespace morvane {

// Opens /dev/null on any of the descriptors 0, 1 and 2 that is closed, so that a socket
// opened later can never take the number of standard output and receive what is printed.
void EnsureStandardDescriptors();

class OutputQueue {
  public:
    // `fd` stays open and owned by the caller. At most `byteLimit` bytes wait; beyond
    // that, lines are dropped and a line saying how many follows once the reader catches up.
    explicit OutputQueue(int fd, std::size_t byteLimit = 8 * 1024 * 1024);
    ~OutputQueue();  // Close(0 ms) when not closed yet
    OutputQueue(const OutputQueue&) = delete;
    OutputQueue& operator=(const OutputQueue&) = delete;

    // The text written before the next line once lines were dropped; by default an entry
    // "[N entries were not printed: ...]". Set before the first Print.
    void SetDropNotice(std::function<std::string(std::size_t dropped)> notice);

    // Queues `text` and returns at once. The bytes a terminal would take as commands are
    // written as \xNN (EscapeControls): a report or reply never drives the terminal.
    void Print(std::string_view text);
    // Queues `text` exactly as it is: for text that is already escaped in a form of its
    // own (JSON lines), which \xNN would break.
    void PrintVerbatim(std::string text);

    // Writes what is queued for at most `drain`, then stops the writer; later Prints are
    // dropped.
    void Close(std::chrono::milliseconds drain);

  private:
    void Run();
    // Writes all of `text`; false when the reader has gone or Close gave up waiting.
    bool WriteAll(std::string_view text);

    static constexpr std::size_t kChunkBytes = 64 * 1024;

    const int m_fd;
    const std::size_t m_byteLimit;
    WakeEvent m_giveUp;  // ends a wait for room in the reader's pipe
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::string> m_lines;
    std::size_t m_bytes = 0;
    std::size_t m_dropped = 0;
    std::function<std::string(std::size_t)> m_notice;
    bool m_writing = false;  // the writer holds a line it took off the queue
    bool m_closing = false;
    bool m_broken = false;  // the reader has gone: everything is dropped
    std::thread m_writer;
};

}  // namespace morvane
