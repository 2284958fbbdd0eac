/*
 * Make hands out a Reporter whose four callbacks capture this, so the Recorder has to outlive
 * every copy of that Reporter. Each callback takes m_lock, appends what it got and calls Reported,
 * which counts the report and wakes every waiter on m_changed. The Wait methods sleep on that
 * condition variable with a deadline and re-test their predicate under the same lock. The query
 * methods copy or count under the lock, so a test thread can read while the server or exchange
 * threads are still reporting.
 */
#include "tests/support/recorder.h"

#include <algorithm>
#include <utility>

namespace morvane::test {

// Gives the enumerator's name for failure messages; a value the cases do not name comes out as
// "?".
const char* OutcomeName(ExchangeOutcome outcome) {
    switch (outcome) {
        case ExchangeOutcome::Answered:
            return "Answered";
        case ExchangeOutcome::Failed:
            return "Failed";
        case ExchangeOutcome::Refused:
            return "Refused";
        case ExchangeOutcome::Aborted:
            return "Aborted";
    }
    return "?";
}

Reporter Recorder::Make() {
    Reporter reporter;
    reporter.appendRecord = [this](std::string text) {
        const std::lock_guard lock(m_lock);
        m_records.push_back(std::move(text));
        Reported();
    };
    reporter.serverStatus = [this](const ServerStatus& status) {
        const std::lock_guard lock(m_lock);
        m_serverStatuses.push_back(status);
        Reported();
        // Runs after the append, so the second kind of status to arrive trips the check, and every
        // later status of either kind adds another failure.
        CheckOneRole();
    };
    reporter.exchangeStatus = [this](const ExchangeStatus& status) {
        const std::lock_guard lock(m_lock);
        m_exchangeStatuses.push_back(status);
        Reported();
        // Reported has already run, so m_reports is at least 1 here and 0 can mean "not yet seen";
        // only the first Started is noted. When Started is the very first report of any kind, the
        // value is 1, which OneExchange checks.
        if (status.state == ExchangeState::Started && m_reportsAtStart == 0)
            m_reportsAtStart = m_reports;
        if (status.state == ExchangeState::Finished && m_reportsAtFinish == 0)
            m_reportsAtFinish = m_reports;
        CheckOneRole();
    };
    reporter.diagnostic = [this](std::string text, DiagnosticStream stream) {
        const std::lock_guard lock(m_lock);
        (stream == DiagnosticStream::Output ? m_output : m_errors) += text;
        Reported();
    };
    return reporter;
}

void Recorder::Reported() {
    ++m_reports;
    m_changed.notify_all();
}

void Recorder::CheckOneRole() const {
    // Called with m_lock held; ADD_FAILURE records a non-fatal failure and lets the reporting
    // thread go on.
    if (!m_serverStatuses.empty() && !m_exchangeStatuses.empty())
        ADD_FAILURE() << "one reporter got both a server status and an exchange status";
}

std::vector<std::string> Recorder::Records() const {
    const std::lock_guard lock(m_lock);
    return m_records;
}

std::size_t Recorder::Count(std::string_view record) const {
    const std::lock_guard lock(m_lock);
    return static_cast<std::size_t>(std::count(m_records.begin(), m_records.end(), record));
}

bool Recorder::WaitRecords(const std::function<bool(const std::vector<std::string>&)>& pred,
                           std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    // wait_for with a predicate tests it once before sleeping, so a condition that already holds
    // returns true at once; when the limit runs out, it returns the predicate's last value.
    return m_changed.wait_for(lock, limit, [&] { return pred(m_records); });
}

bool Recorder::WaitRecordCount(std::size_t n) {
    return WaitRecords([n](const auto& records) { return records.size() >= n; });
}

bool Recorder::WaitRecord(std::string_view text, std::size_t times) {
    // text is captured by reference, which is enough because the predicate only runs inside this
    // call.
    return WaitRecords([&](const auto& records) {
        return static_cast<std::size_t>(std::count(records.begin(), records.end(), text)) >= times;
    });
}

std::vector<ServerState> Recorder::States() const {
    const std::lock_guard lock(m_lock);
    std::vector<ServerState> states;
    for (const auto& s : m_serverStatuses)
        states.push_back(s.state);
    return states;
}

std::vector<std::string> Recorder::Failures() const {
    const std::lock_guard lock(m_lock);
    std::vector<std::string> reasons;
    for (const auto& s : m_serverStatuses) {
        if (s.state == ServerState::Failed)
            reasons.push_back(s.reason);
    }
    return reasons;
}

std::uint16_t Recorder::ListeningPort() const {
    const std::lock_guard lock(m_lock);
    // Walks from the newest status back, so after a restart the latest Listening port wins.
    for (auto it = m_serverStatuses.rbegin(); it != m_serverStatuses.rend(); ++it) {
        if (it->state == ServerState::Listening)
            return it->port;
    }
    return 0;
}

bool Recorder::WaitState(ServerState state, std::size_t n) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, kWait, [&] {
        return static_cast<std::size_t>(
                   std::count_if(m_serverStatuses.begin(), m_serverStatuses.end(),
                                 [state](const auto& s) { return s.state == state; })) >= n;
    });
}

std::vector<ExchangeStatus> Recorder::ExchangeStatuses() const {
    const std::lock_guard lock(m_lock);
    return m_exchangeStatuses;
}

std::vector<std::string> Recorder::Messages() const {
    const std::lock_guard lock(m_lock);
    std::vector<std::string> messages;
    for (const ExchangeStatus& status : m_exchangeStatuses) {
        // Only Finished statuses carry a counted sentence; Started ones and empty messages are
        // skipped.
        if (status.state == ExchangeState::Finished && !status.message.empty())
            messages.push_back(status.message);
    }
    return messages;
}

testing::AssertionResult Recorder::OneExchange(ExchangeOutcome outcome,
                                               const std::string& message) const {
    const std::lock_guard lock(m_lock);
    // Exactly two exchange statuses are required, so a second exchange on the same reporter fails
    // even if both went as expected.
    if (m_exchangeStatuses.size() != 2) {
        return testing::AssertionFailure()
               << m_exchangeStatuses.size() << " exchange statuses instead of Started and Finished";
    }
    if (m_exchangeStatuses[0].state != ExchangeState::Started || m_reportsAtStart != 1)
        return testing::AssertionFailure() << "the first report was not Started";
    const ExchangeStatus& last = m_exchangeStatuses[1];
    if (last.state != ExchangeState::Finished)
        return testing::AssertionFailure() << "the second status is not Finished";
    // Example: Started as report 1, a record as 2, Finished as 3 and a diagnostic as 4 passes the
    // earlier checks but fails here with "1 reports came after Finished", since m_reportsAtFinish
    // is 3 and m_reports is 4.
    if (m_reportsAtFinish != m_reports)
        return testing::AssertionFailure()
               << m_reports - m_reportsAtFinish << " reports came after Finished";
    if (last.outcome != outcome || last.message != message) {
        return testing::AssertionFailure()
               << "finished " << OutcomeName(last.outcome) << " \"" << last.message
               << "\", expected " << OutcomeName(outcome) << " \"" << message << "\"";
    }
    return testing::AssertionSuccess();
}

std::string Recorder::Output() const {
    const std::lock_guard lock(m_lock);
    return m_output;
}

std::string Recorder::Errors() const {
    const std::lock_guard lock(m_lock);
    return m_errors;
}

}  // namespace morvane::test
