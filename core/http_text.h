// Small pieces of HTTP/1.1 message syntax shared by the reply reader of the exchange and
// the report reader of the server. Pure functions over the bytes received so far; none
// reads outside the view it is given.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace morvane {

// One line starting at some position: its text without the line end (LF, or CR LF),
// and where the next line starts.
struct HttpLine {
    std::string_view text;
    std::size_t next = 0;
};

// The line that starts at `pos`; nullopt while its LF has not arrived.
std::optional<HttpLine> ReadHttpLine(std::string_view bytes, std::size_t pos);

// Without the blanks and tabs at either end.
std::string_view TrimOws(std::string_view s);

// ASCII comparison without regard to case.
bool EqualsNoCase(std::string_view a, std::string_view b);

enum class ChunkedBody {
    Complete,   // the last chunk and the trailer's empty line are in
    NeedMore,   // well formed so far; more is to come
    Malformed,  // cannot be followed (not hexadecimal, a chunk without its line end ...)
};

// A chunked body starting at `pos`. For Complete, `*end` (when given) is set just past
// the trailer section.
ChunkedBody ParseChunkedBody(std::string_view bytes, std::size_t pos, std::size_t* end = nullptr);

}  // namespace morvane
