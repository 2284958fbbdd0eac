// The event log log.txt: one "MyLogInfo: " line per report, appended under g_logLock.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace morvane {

extern std::mutex g_logLock;

// Appends one line to `path` (log.txt in the working directory by default): the prefix
// "MyLogInfo: H:M:S:ms ", the text as data with every LF written as CR LF, then CR LF.
// Returns true only once the whole line has been written; otherwise false, with the
// reason in *why (when given).
bool WriteLogLine(std::string_view text, const std::string& path = "log.txt",
                  std::string* why = nullptr);

// Deletes the event log (Clear Records); a missing file is not an error.
void DeleteEventLog(const std::string& path = "log.txt");

// The first complete JSON object in `text`: from the first '{' to its matching '}'
// inclusive, aware of strings and escapes; to the end of the text when it never
// closes; empty when there is no '{'.
std::string_view FirstJsonObject(std::string_view text);

}  // namespace morvane
