// One report as one line of JSON, for `listen --json` and the pipelines it feeds (jq,
// Vector, Fluent Bit, kcat): what came, from where, how it was answered and whether it
// is in the event log, with the report itself as a JSON value.
#pragma once

#include <string>

#include "core/reporter.h"

namespace morvane {

// {"time":"2026-12-16T05:39:05.123Z","sender":"192.168.1.100","port":50432,
//  "method":"POST","path":"/event","status":200,"logged":true,"report":{...}}
// `method` is "raw" (and `path` null) for a report that is not HTTP; `status` is null when
// nothing was answered. `report` is the report's JSON exactly as it came (member order
// and number text kept, made one line as in the event log); a report of several objects
// gives the array of them; when it is not valid JSON it is null and `reportText` holds the
// text. Ends with a line feed.
std::string ReportJsonLine(const ReportItem& item);

// What the reports' stream carries for a report: the object of its --json line without
// `status` and `logged` (neither is known when it is published), and no line end.
std::string ReportStreamData(const ReportItem& item);

// 2026-12-16T05:39:05.123Z
std::string IsoTimeUtc(WallClock::time_point time);

}  // namespace morvane
