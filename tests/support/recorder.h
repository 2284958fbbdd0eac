// A Reporter for tests that records every call it receives, thread-safely, and lets a
// test wait on what came with a deadline: the records, the server's states, how each
// exchange went and the diagnostics of both streams.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/reporter.h"
#include "tests/support/waiting.h"

namespace morvane::test {

const char* OutcomeName(ExchangeOutcome outcome);

// Everything one reporter receives, in order. A reporter serves either a report server
// or exchanges: a server status and an exchange status at the same reporter fail the
// test (an exchange never reports a server state, a server never reports an exchange).
class Recorder {
  public:
    Reporter Make();

    // Records, in order.
    std::vector<std::string> Records() const;
    // How many records are exactly `record`.
    std::size_t Count(std::string_view record) const;
    // Waits until `pred(records)` holds; false when the deadline passed first.
    bool WaitRecords(const std::function<bool(const std::vector<std::string>&)>& pred,
                     std::chrono::milliseconds limit = kWait);
    bool WaitRecordCount(std::size_t n);
    // Waits until `text` has been recorded `times` times.
    bool WaitRecord(std::string_view text, std::size_t times = 1);

    // The states of the server statuses, in order.
    std::vector<ServerState> States() const;
    // The reasons of the failed starts, in order.
    std::vector<std::string> Failures() const;
    // The port of the last Listening status; 0 before there is one.
    std::uint16_t ListeningPort() const;
    // Waits until `n` statuses with `state` have come.
    bool WaitState(ServerState state, std::size_t n = 1);

    std::vector<ExchangeStatus> ExchangeStatuses() const;
    // The sentences the exchanges finished with (the empty ones left out).
    std::vector<std::string> Messages() const;
    // Succeeds when the reports were: Started first, then exactly one Finished with this
    // outcome and message, and nothing at all after it.
    testing::AssertionResult OneExchange(ExchangeOutcome outcome,
                                         const std::string& message = {}) const;

    // The diagnostics of each stream, joined as a console would show them.
    std::string Output() const;
    std::string Errors() const;

  private:
    // Counts one report of any kind and wakes the waiters; called with the lock held.
    void Reported();
    void CheckOneRole() const;

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_records;
    std::vector<ServerStatus> m_serverStatuses;
    std::vector<ExchangeStatus> m_exchangeStatuses;
    std::string m_output;
    std::string m_errors;
    std::size_t m_reports = 0;          // every report of any kind
    std::size_t m_reportsAtFinish = 0;  // their number when the first Finished came
    std::size_t m_reportsAtStart = 0;   // their number when the first Started came
};

}  // namespace morvane::test
