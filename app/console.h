// What the headless commands share: the time stamp of an entry and reading numbers from
// the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// "YYYY/MM/DD HH:MM:SS", local time, as the records pane stamps its entries.
std::string LocalTimeText();

// A whole signed decimal number; nullopt for anything else (empty, trailing text,
// out of range).
std::optional<long long> ParseWholeNumber(std::string_view text);

}  // namespace morvane
