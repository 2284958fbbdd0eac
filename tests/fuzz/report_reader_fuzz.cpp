// Feeds arbitrary bytes, as they might arrive on a report connection, to the decision
// whether a report is complete and to the search for its first JSON object, and checks
// that both agree with themselves as more bytes arrive.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/event_log.h"
#include "server/report_reader.h"

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

void CheckJsonObject(std::string_view text, std::size_t split) {
    using morvane::JsonObjectSpan;
    const JsonObjectSpan span = morvane::FindFirstJsonObject(text);
    Check(span.begin == text.find('{'));
    const std::string_view logged = morvane::FirstJsonObject(text);
    if (span.begin == JsonObjectSpan::npos) {
        Check(span.end == JsonObjectSpan::npos);
        Check(logged.empty());
        return;
    }
    Check(!logged.empty() && logged.front() == '{');
    Check(logged.data() == text.data() + span.begin);
    if (span.end == JsonObjectSpan::npos) {
        // Never closes: to the end, and no shorter text closes it either.
        Check(logged.size() == text.size() - span.begin);
        if (split > span.begin) {
            Check(morvane::FindFirstJsonObject(text.substr(0, split)).end == JsonObjectSpan::npos);
        }
        return;
    }
    Check(span.end > span.begin && span.end <= text.size() && text[span.end - 1] == '}');
    Check(logged.size() == span.end - span.begin);
    // It closes exactly there: not one byte earlier, and whatever follows does not matter.
    Check(morvane::FindFirstJsonObject(text.substr(0, span.end)).end == span.end);
    Check(morvane::FindFirstJsonObject(text.substr(0, span.end - 1)).end == JsonObjectSpan::npos);
}

void CheckProgress(std::string_view received, std::size_t split) {
    const std::string_view prefix = received.substr(0, split);
    const morvane::ReportProgress early = morvane::CheckReport(prefix);
    const morvane::ReportProgress late = morvane::CheckReport(received);
    const std::string_view text = morvane::ReportText(received);
    Check(text.size() <= received.size());
    Check(text.find('\0') == std::string_view::npos);
    Check(!late.expectsContinue || (late.http && !late.complete));
    // Once a request line is whole, more bytes keep it an HTTP request, and a complete
    // request stays complete.
    if (early.http)
        Check(late.http);
    if (early.http && early.complete)
        Check(late.complete);
    // A complete plain report stays complete unless the bytes turned into a request line.
    if (!early.http && early.complete && !late.http)
        Check(late.complete);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const auto split = provider.ConsumeIntegral<std::uint16_t>();
    const std::string received = provider.ConsumeRemainingBytesAsString();
    const std::size_t at = received.empty() ? 0 : split % (received.size() + 1);
    CheckJsonObject(morvane::ReportText(received), at);
    CheckJsonObject(received, at);
    CheckProgress(received, at);
    return 0;
}
