#include "server/event_log.h"

#include <cstdio>

namespace morvane {

std::mutex g_logLock;

bool WriteLogLine(std::string_view, const std::string&) { return false; }

void DeleteEventLog(const std::string& path) {
    std::lock_guard lock(g_logLock);
    std::remove(path.c_str());
}

std::string_view FirstJsonObject(std::string_view) { return {}; }

}  // namespace morvane
