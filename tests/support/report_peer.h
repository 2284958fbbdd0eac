// The report server seen from outside: its records, a PBX that sends one report, and the
// entries of the event log it writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::test {

inline constexpr std::string_view kStarted = "Server started. Start to monitor the port.";
inline constexpr std::string_view kStopped = "Port monitoring stopped.";

// Sends one report on a new connection (keeping the sending side open) and returns what
// the server answered: its whole answer, or what came before it closed the connection
// (nothing, for a report that is not HTTP). The connection is closed on return.
std::string SendReport(std::uint16_t port, std::string_view report);

// The text of each "MyLogInfo: H:M:S:ms " entry of a log file; an entry that does not
// have the form fails the test.
std::vector<std::string> LogEntries(const std::string& log);

}  // namespace morvane::test
