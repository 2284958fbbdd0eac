// Feeds arbitrary bytes, as they might arrive on a report connection, to the report reader
// (HTTP through Beast's parser, or the rules for other reports) in arbitrary pieces, and to
// the search for the first JSON object, and checks that neither depends on how the bytes
// were split. Also checks what an HTTP body is taken as: whole JSON objects, or nothing.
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

// The objects of a body: each a balanced object, in order, inside the body, with only
// white space, '[' ',' ']' between them; or none and a reason.
void CheckBodyObjects(std::string_view body) {
    const morvane::BodyObjects found = morvane::FindBodyObjects(body);
    if (found.whyFormat) {
        Check(found.objects.empty());
        return;
    }
    Check(body.find('\0') == std::string_view::npos);
    std::size_t pos = 0;
    for (const std::string_view object : found.objects) {
        Check(object.data() >= body.data() + pos && object.data() + object.size() <= body.data() + body.size());
        const std::size_t at = static_cast<std::size_t>(object.data() - body.data());
        Check(body.substr(pos, at - pos).find_first_not_of(" \t\r\n[,]") == std::string_view::npos);
        Check(morvane::FindFirstJsonObject(object).begin == 0 &&
              morvane::FindFirstJsonObject(object).end == object.size());
        pos = at + object.size();
    }
    Check(body.substr(pos).find_first_not_of(" \t\r\n]") == std::string_view::npos);
    // White space only, or some object.
    Check(!found.objects.empty() || body.find_first_not_of(" \t\r\n") == std::string_view::npos);
}

struct Outcome {
    std::vector<morvane::ReportEvent> events;
    std::size_t unread = 0;
};

// Feeds `received` to a report reader in the pieces that `cuts` give, then ends it with the
// sender's close, and returns what it made of them (time plays no part).
Outcome Read(std::string_view received, const std::vector<std::size_t>& cuts) {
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
    return {std::move(events), reader.UnreadBytes()};
}

bool Failed(morvane::ReportEvent::Kind kind) {
    using Kind = morvane::ReportEvent::Kind;
    return kind == Kind::HttpRefused || kind == Kind::HttpIncomplete;
}

// However the bytes arrive, the reader comes to the same verdict: a report is the same
// report with the same raw bytes and log text. (Beast finds a malformed header line only
// once it parses the line, which may be after the sender closed: then a refusal can be an
// incomplete request instead; either way nothing is logged or acknowledged. "100 Continue"
// is asked for only when the body is not there with the headers. A body without a length is
// refused with 411 when it comes with the headers; a piece that ends with the headers ends
// the request, and the body is then bytes left unread.)
void CheckReader(std::string_view received, std::vector<std::size_t> cuts) {
    using Kind = morvane::ReportEvent::Kind;
    auto reports = [](std::vector<morvane::ReportEvent> events) {
        std::erase_if(events, [](const auto& e) { return e.kind == Kind::Continue; });
        return events;
    };
    const Outcome wholeRead = Read(received, {});
    const auto whole = reports(wholeRead.events);
    std::sort(cuts.begin(), cuts.end());
    const Outcome splitRead = Read(received, cuts);
    const auto split = reports(splitRead.events);
    // One report (or refusal, or nothing) per connection.
    Check(whole.size() == 1 && split.size() == 1);
    const auto& a = whole[0];
    const auto& b = split[0];
    Check(a.raw.size() <= received.size() && b.raw.size() <= received.size());
    for (const auto* e : {&a, &b}) {
        for (const std::string& text : e->logTexts)
            Check(!text.empty() && text.front() == '{');
        if (e->kind == Kind::HttpReport) {
            // Only whole objects are logged.
            for (const std::string& text : e->logTexts)
                Check(morvane::FindFirstJsonObject(text).end == text.size());
        }
        if (e->kind == Kind::RawReport) {
            Check(e->logTexts.size() <= 1);
            Check(e->reason.empty() || e->logTexts.empty());
        }
        if (e->kind == Kind::HttpRefused)
            Check(e->status == 400 || e->status == 411 || e->status == 413 ||
                  e->status == 422 || e->status == 431);
        if (Failed(e->kind))
            Check(e->logTexts.empty());
    }
    // 411 is said only when the body came with the headers.
    const bool lengthless = a.kind == Kind::HttpRefused && a.status == 411;
    if (lengthless && b.kind == Kind::HttpReport) {
        Check(b.logTexts.empty() && splitRead.unread > 0);
        return;
    }
    Check(b.kind != Kind::HttpRefused || b.status != 411 || lengthless);
    if (Failed(a.kind) || Failed(b.kind)) {
        Check(Failed(a.kind) && Failed(b.kind));
        // A whole request with a body that is not objects is that, however it came.
        Check((a.status == 422) == (b.status == 422));
        return;
    }
    Check(a.kind == b.kind && a.logTexts == b.logTexts && a.cut == b.cut && a.reason == b.reason);
    if (a.kind == Kind::RawReport) {
        // It shows what had arrived when it ended, which may run past its object by
        // however much the last piece held.
        Check(a.raw.starts_with(b.raw) && received.starts_with(a.raw));
        Check(a.raw.size() <= morvane::kReportBufferSize);
        for (const std::string& text : a.logTexts)
            Check(b.raw.find(text) != std::string::npos);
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
    CheckBodyObjects(received);
    for (auto& cut : cuts)
        cut = received.empty() ? 0 : cut % (received.size() + 1);
    CheckReader(received, cuts);
    return 0;
}
