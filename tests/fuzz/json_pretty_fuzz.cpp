// Feeds arbitrary text to the JSON tokenizer and pretty printer. Whatever the text, the
// printer changes only the blanks between tokens (the same tokens with the same bytes come
// out), its output is JSON that prints the same again, an error is placed inside the text
// and leaves it as it is, and whatever a strict parser accepts the tokenizer accepts too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "formats/json_pretty.h"

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

std::vector<morvane::JsonToken> Tokens(std::string_view text) {
    std::vector<morvane::JsonToken> tokens;
    morvane::JsonScanner scanner(text);
    morvane::JsonToken token;
    while (scanner.Next(token))
        tokens.push_back(token);
    return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const morvane::PrettyJson pretty = morvane::PrettyPrintJson(text);
    const auto error = morvane::CheckJson(text);
    Check(pretty.ok == !error);
    if (!pretty.ok) {
        Check(pretty.text == text);
        Check(error->offset <= text.size());
        Check(error->line >= 1 && error->column >= 1);
        Check(std::strlen(error->message) > 0);
        // The line and column point at the offset.
        const morvane::JsonError again = morvane::JsonPosition(text, error->offset, error->message);
        Check(again.line == error->line && again.column == error->column);
        // The strict parser takes a zero byte for the end of the text; it has no depth
        // limit.
        const bool comparable =
            text.find('\0') == std::string::npos && error->offset < morvane::kMaxJsonDepth;
        if (comparable)
            Check(!nlohmann::json::accept(text));
        return 0;
    }
    const std::vector<morvane::JsonToken> before = Tokens(text);
    const std::vector<morvane::JsonToken> after = Tokens(pretty.text);
    Check(before.size() == after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        Check(before[i].kind == after[i].kind);
        Check(before[i].text == after[i].text);
        Check(before[i].depth == after[i].depth);
    }
    const morvane::PrettyJson twice = morvane::PrettyPrintJson(pretty.text);
    Check(twice.ok && twice.text == pretty.text);
    return 0;
}
