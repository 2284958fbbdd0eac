#include "server/report_json.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

#include "formats/json_pretty.h"
#include "server/event_log.h"

namespace morvane {

std::string IsoTimeUtc(WallClock::time_point time) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

namespace {

// The object of a --json line; with `outcome`, its status and whether it is logged.
std::string ReportJsonObject(const ReportItem& item, bool outcome) {
    using nlohmann::json;
    // The fixed members are written by the library; the report goes in as it came.
    std::string line = "{\"time\":" + json(IsoTimeUtc(item.received)).dump();
    line += ",\"sender\":" +
            json(item.senderAddress).dump(-1, ' ', false, json::error_handler_t::replace);
    line += ",\"port\":" + std::to_string(item.senderPort);
    if (item.http) {
        line +=
            ",\"method\":" + json(item.method).dump(-1, ' ', false, json::error_handler_t::replace);
        line +=
            ",\"path\":" + json(item.target).dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
        line += ",\"method\":\"raw\",\"path\":null";
    }
    if (outcome) {
        line += ",\"status\":";
        line += item.answeredStatus != 0 ? std::to_string(item.answeredStatus) : "null";
        line += item.logged ? ",\"logged\":true" : ",\"logged\":false";
    }
    std::string oneLine;
    AppendAsOneLine(item.json, oneLine);
    // Our own check: a report's numbers need not fit a double (1e400 is JSON too).
    if (!item.json.empty() && IsValidUtf8(oneLine) && !CheckJson(oneLine)) {
        line += ",\"report\":" + oneLine;
    } else {
        line += ",\"report\":null,\"reportText\":" +
                json(item.json.empty() ? item.raw : item.json)
                    .dump(-1, ' ', false, json::error_handler_t::replace);
    }
    line += "}";
    return line;
}

}  // namespace

std::string ReportJsonLine(const ReportItem& item) {
    return ReportJsonObject(item, true) + "\n";
}

std::string ReportStreamData(const ReportItem& item) {
    return ReportJsonObject(item, false);
}

}  // namespace morvane
