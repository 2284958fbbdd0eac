// Clear Records' delete of log.txt, and whether it took: the event log deletes the file
// (so that no append overlaps the delete), and the path is looked at before and after.
#pragma once

#include <optional>
#include <string>

namespace morvane {

class EventLog;

// Deletes `log`'s file. None when the file that was there is gone (or there was none); a
// file that an append made just after the delete does not count. Otherwise the reason the
// same file is still there, as far as it can be told without trying again (empty when it
// cannot).
std::optional<std::string> DeleteEventLog(EventLog& log);

}  // namespace morvane
