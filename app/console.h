// What the headless commands share: the time stamp of an entry, the text of an entry as
// it may reach a terminal, and reading numbers from the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

// "YYYY/MM/DD HH:MM:SS", local time, as the records pane stamps its entries.
std::string LocalTimeText();

// `text` as it is printed: every byte that a terminal would take as a command rather
// than show is written as \xNN (two lowercase hex digits), each byte of it. These are
// the C0 controls except line feed and tab (and a carriage return that ends a line, just
// before a line feed), DEL, and the C1 controls U+0080 to U+009F, whether written in
// UTF-8 (C2 80 to C2 9F) or as single bytes 80 to 9F that belong to no UTF-8 sequence.
// Everything else passes as it is, bytes that are not UTF-8 included, so nothing is
// mended silently into something else.
std::string EscapeControls(std::string_view text);

// A whole signed decimal number; nullopt for anything else (empty, trailing text,
// out of range).
std::optional<long long> ParseWholeNumber(std::string_view text);

}  // namespace morvane
