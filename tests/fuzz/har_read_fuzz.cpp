// Feeds arbitrary text to the HAR reader, which reads entries as they are parsed. Whatever
// the text, it agrees with a whole-document read (a HAR exactly when the document has a
// log object with an entries array, one item per object in it), the items it gives are
// written (with their secrets) and read back the same, and masking the secrets a second
// time changes nothing. Read in pieces (of a size the input picks), the same text gives the
// same verdict and items, and counting the entries without making items (as an import's
// first reading does) gives the same verdict and number. The items are those of the same
// document written again by nlohmann (its strings and numbers read alike).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/har.h"

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Json = nlohmann::json;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const morvane::HarRead read = morvane::ReadHar(text);

    const Json document = Json::parse(text, nullptr, false);
    const bool har = !document.is_discarded() && document.is_object() &&
                     document.contains("log") && document["log"].is_object() &&
                     document["log"].contains("entries") && document["log"]["entries"].is_array();
    Check(read.ok == har);

    // In pieces of 1 to 16 bytes: every boundary the parser can meet.
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 16;
    std::size_t at = 0;
    const morvane::HarSource source = [&](char* buffer, std::size_t room) {
        const std::size_t n = std::min(room, text.size() - at);
        std::copy_n(text.data() + at, n, buffer);
        at += n;
        return static_cast<std::ptrdiff_t>(n);
    };
    std::vector<morvane::HistoryItem> streamed;
    const morvane::HarSink sink{
        [&streamed](morvane::HistoryItem&& item) { streamed.push_back(std::move(item)); },
        [&streamed] { streamed.clear(); }};
    const morvane::HarStreamRead inPieces = morvane::ReadHarStream(source, sink, nullptr, piece);
    Check(inPieces.ok == read.ok && inPieces.error == read.error);
    at = 0;
    const morvane::HarStreamRead counted = morvane::ReadHarStream(source, {}, nullptr, piece);
    Check(counted.ok == read.ok && counted.error == read.error);
    if (read.ok) {
        Check(counted.items == read.items.size());
        Check(streamed.size() == read.items.size() && inPieces.items == read.items.size());
        const morvane::Redaction keepAll = morvane::Redaction::KeepAll();
        for (std::size_t i = 0; i < streamed.size(); ++i)
            Check(morvane::HarEntry(streamed[i], keepAll) == morvane::HarEntry(read.items[i], keepAll));
    }
    if (!read.ok) {
        Check(read.items.empty() && !read.error.empty());
        return 0;
    }
    std::size_t objects = 0;
    for (const Json& entry : document["log"]["entries"])
        objects += entry.is_object() ? 1 : 0;
    Check(read.items.size() == objects);

    const morvane::Redaction keep = morvane::Redaction::KeepAll();
    const morvane::HarRead rewritten = morvane::ReadHar(document.dump());
    Check(rewritten.ok && rewritten.items.size() == read.items.size());
    for (std::size_t i = 0; i < read.items.size(); ++i)
        Check(morvane::HarEntry(rewritten.items[i], keep) ==
              morvane::HarEntry(read.items[i], keep));

    const morvane::HarRead again = morvane::ReadHar(morvane::HarDocument(read.items, keep));
    Check(again.ok && again.items.size() == read.items.size());
    for (std::size_t i = 0; i < read.items.size(); ++i)
        Check(morvane::HarEntry(again.items[i], keep) == morvane::HarEntry(read.items[i], keep));

    const std::string sanitized = morvane::HarDocument(read.items);
    Check(!Json::parse(sanitized, nullptr, false).is_discarded());
    const morvane::HarRead masked = morvane::ReadHar(sanitized);
    Check(masked.ok && masked.items.size() == read.items.size());
    Check(morvane::HarDocument(masked.items) == sanitized);
    return 0;
}
