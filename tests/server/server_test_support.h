// Helpers for the report server tests: a Reporter that records every call, a temporary
// directory, and small loopback clients with bounded waits.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/reporter.h"
#include "core/unique_fd.h"
#include "tests/loopback.h"

namespace morvane::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kWait = 10s;  // upper bound for anything the tests wait for

inline constexpr std::string_view kStarted = "Server started. Start to monitor the port.";
inline constexpr std::string_view kStopped = "Port monitoring stopped.";

// Records every Reporter call, thread-safely; tests wait on it with deadlines.
class TestReporter {
  public:
    Reporter Make() {
        Reporter r;
        r.appendRecord = [this](std::string text) {
            std::lock_guard lock(m_lock);
            m_records.push_back(std::move(text));
            m_changed.notify_all();
        };
        r.serverStatus = [this](const ServerStatus& status) {
            std::lock_guard lock(m_lock);
            m_statuses.push_back(status);
            m_changed.notify_all();
        };
        return r;
    }

    std::vector<std::string> Records() const {
        std::lock_guard lock(m_lock);
        return m_records;
    }
    std::vector<ServerState> States() const {
        std::lock_guard lock(m_lock);
        std::vector<ServerState> states;
        for (const auto& s : m_statuses)
            states.push_back(s.state);
        return states;
    }
    // The reasons of the failed starts, in order.
    std::vector<std::string> Failures() const {
        std::lock_guard lock(m_lock);
        std::vector<std::string> reasons;
        for (const auto& s : m_statuses) {
            if (s.state == ServerState::Failed)
                reasons.push_back(s.reason);
        }
        return reasons;
    }
    // The port of the last Listening status; 0 before there is one.
    std::uint16_t ListeningPort() const {
        std::lock_guard lock(m_lock);
        for (auto it = m_statuses.rbegin(); it != m_statuses.rend(); ++it) {
            if (it->state == ServerState::Listening)
                return it->port;
        }
        return 0;
    }
    std::size_t Count(std::string_view record) const {
        std::lock_guard lock(m_lock);
        std::size_t n = 0;
        for (const auto& r : m_records)
            n += r == record ? 1 : 0;
        return n;
    }

    // Waits until `pred(records)` holds; false when the deadline passed first.
    bool WaitRecords(const std::function<bool(const std::vector<std::string>&)>& pred,
                     std::chrono::milliseconds limit = kWait) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return pred(m_records); });
    }
    bool WaitRecordCount(std::size_t n) {
        return WaitRecords([n](const auto& r) { return r.size() >= n; });
    }
    bool WaitRecord(std::string_view text, std::size_t times = 1) {
        return WaitRecords([&](const auto& records) {
            std::size_t n = 0;
            for (const auto& r : records)
                n += r == text ? 1 : 0;
            return n >= times;
        });
    }
    // Waits until `n` statuses with `state` have come.
    bool WaitState(ServerState state, std::size_t n = 1) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, kWait, [&] {
            return static_cast<std::size_t>(
                       std::count_if(m_statuses.begin(), m_statuses.end(),
                                     [state](const auto& s) { return s.state == state; })) >= n;
        });
    }

  private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_records;
    std::vector<ServerStatus> m_statuses;
};

// Polls `pred` until it holds or the deadline passes.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "mad_server_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::string File(const std::string& name) const { return (m_path / name).string(); }

  private:
    std::filesystem::path m_path;
};

// The whole file; empty when it does not exist.
inline std::string ReadFile(const std::string& path) {
    std::string out;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return out;
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fd.Get(), buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Everything the peer sends until it closes; `closed` says whether the close came in time.
inline std::string ReadUntilClosed(int fd, bool* closed = nullptr) {
    std::string out;
    const auto deadline = Clock::now() + kWait;
    if (closed)
        *closed = false;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Sends one report on a new connection, closes the sending side, and returns what the
// server answered before it closed.
inline std::string SendReport(std::uint16_t port, std::string_view report) {
    UniqueFd s = Connect(port);
    EXPECT_TRUE(s.Valid());
    if (!s)
        return {};
    EXPECT_TRUE(SendAll(s.Get(), report));
    return ReadUntilClosed(s.Get());
}

// The text of each "MyLogInfo: H:M:S:ms " entry of a log file; an entry that does not
// have the form fails the test.
inline std::vector<std::string> LogEntries(const std::string& log) {
    std::vector<std::string> entries;
    std::size_t pos = 0;
    while (pos < log.size()) {
        const std::string_view rest = std::string_view(log).substr(pos);
        EXPECT_TRUE(rest.starts_with("MyLogInfo: ")) << "entry at " << pos;
        if (!rest.starts_with("MyLogInfo: "))
            break;
        std::size_t i = 11;
        for (int field = 0; field < 4; ++field) {
            const std::size_t start = i;
            while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
                ++i;
            const std::string_view digits = rest.substr(start, i - start);
            EXPECT_FALSE(digits.empty());
            EXPECT_FALSE(digits.size() > 1 && digits[0] == '0') << "leading zero: " << digits;
            const int value = std::atoi(std::string(digits).c_str());
            EXPECT_LE(value, field == 0 ? 23 : field == 3 ? 999 : 59);
            const char sep = field == 3 ? ' ' : ':';
            EXPECT_EQ(i < rest.size() ? rest[i] : '\0', sep);
            ++i;
        }
        // An entry ends at the next CR LF that is followed by the next entry or the end.
        std::size_t end = i;
        for (;;) {
            end = rest.find("\r\n", end);
            if (end == std::string_view::npos)
                break;
            const std::string_view after = rest.substr(end + 2);
            if (after.empty() || after.starts_with("MyLogInfo: "))
                break;
            end += 2;
        }
        EXPECT_NE(end, std::string_view::npos) << "entry without CR LF";
        if (end == std::string_view::npos)
            break;
        entries.emplace_back(rest.substr(i, end - i));
        pos += end + 2;
    }
    return entries;
}

}  // namespace morvane::test
