// Feeds arbitrary bytes, as they might arrive on a report connection, to the report reader
// (HTTP through Beast's parser, or the rules for other reports) in arbitrary pieces, and to
// the search for the first JSON object, and checks that neither depends on how the bytes
// were split.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

// Feeds `received` to a report reader in the pieces that `cuts` give, then ends it with the
// sender's close, and returns what it made of them (time plays no part).
std::vector<morvane::ReportEvent> Read(std::string_view received,
                                       const std::vector<std::size_t>& cuts) {
    morvane::ReportReader reader;
    const auto now = morvane::ReportReader::Clock::now();
    std::vector<morvane::ReportEvent> events;
    std::size_t from = 0;
    auto take = [&events](std::vector<morvane::ReportEvent> more) {
        for (auto& e : more)
            events.push_back(std::move(e));
    };
    for (const std::size_t cut : cuts) {
        if (cut <= from || cut > received.size())
            continue;
        take(reader.Feed(received.substr(from, cut - from), now));
        from = cut;
    }
    take(reader.Feed(received.substr(from), now));
    take(reader.Closed());
    Check(reader.Done());
    return events;
}

bool Failed(morvane::ReportEvent::Kind kind) {
    using Kind = morvane::ReportEvent::Kind;
    return kind == Kind::HttpRefused || kind == Kind::HttpIncomplete;
}

// However the bytes arrive, the reader comes to the same verdict: a report is the same
// report with the same raw bytes and log text. (Beast finds a malformed header line only
// once it parses the line, which may be after the sender closed: then a refusal can be an
// incomplete request instead; either way nothing is logged or acknowledged. "100 Continue"
// is asked for only when the body is not there with the headers.)
void CheckReader(std::string_view received, std::vector<std::size_t> cuts) {
    using Kind = morvane::ReportEvent::Kind;
    auto reports = [](std::vector<morvane::ReportEvent> events) {
        std::erase_if(events, [](const auto& e) { return e.kind == Kind::Continue; });
        return events;
    };
    const auto whole = reports(Read(received, {}));
    std::sort(cuts.begin(), cuts.end());
    const auto split = reports(Read(received, cuts));
    // One report (or refusal, or nothing) per connection.
    Check(whole.size() == 1 && split.size() == 1);
    const auto& a = whole[0];
    const auto& b = split[0];
    Check(a.raw.size() <= received.size() && b.raw.size() <= received.size());
    for (const auto* e : {&a, &b}) {
        Check(!e->logText || (!e->logText->empty() && e->logText->front() == '{'));
        if (e->kind == Kind::HttpRefused)
            Check(e->status == 400 || e->status == 413 || e->status == 431);
        if (Failed(e->kind))
            Check(!e->logText);
    }
    if (Failed(a.kind) || Failed(b.kind)) {
        Check(Failed(a.kind) && Failed(b.kind));
        return;
    }
    Check(a.kind == b.kind && a.logText == b.logText && a.cut == b.cut);
    if (a.kind == Kind::RawReport) {
        // It shows what had arrived when it ended, which may run past its object by
        // however much the last piece held.
        Check(a.raw.starts_with(b.raw) && received.starts_with(a.raw));
        Check(a.raw.size() <= morvane::kReportBufferSize);
        if (a.logText)
            Check(b.raw.find(*a.logText) != std::string::npos);
    } else {
        Check(a.raw == b.raw);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const auto split = provider.ConsumeIntegral<std::uint16_t>();
    std::vector<std::size_t> cuts;
    for (int i = provider.ConsumeIntegralInRange(0, 8); i > 0; --i)
        cuts.push_back(provider.ConsumeIntegral<std::uint16_t>());
    const std::string received = provider.ConsumeRemainingBytesAsString();
    const std::size_t at = received.empty() ? 0 : split % (received.size() + 1);
    CheckJsonObject(morvane::ReportText(received), at);
    CheckJsonObject(received, at);
    for (auto& cut : cuts)
        cut = received.empty() ? 0 : cut % (received.size() + 1);
    CheckReader(received, cuts);
    return 0;
}
