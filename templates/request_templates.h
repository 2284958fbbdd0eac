// The request templates read from request.txt: one template per line, a name and a
// JSON body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

inline constexpr std::size_t kMaxTemplateNameBytes = 31;
inline constexpr std::size_t kMaxTemplateBodyBytes = 511;
inline constexpr std::size_t kMaxTemplateLineBytes = 2047;

struct RequestTemplate {
    std::string name;  // UTF-8, at most 31 bytes, never cut inside a character
    std::string body;  // UTF-8, at most 511 bytes, never cut inside a character
};

// Every template read at start-up, in file order. Filled once, never shrunk.
extern std::vector<RequestTemplate> g_requestTemplates;

enum class LoadResult {
    Loaded,      // the file was read (the list may still be empty)
    CannotOpen,  // missing or not openable
    ReadError,   // opened, but reading failed part-way (what was read is kept)
};

// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a
// UTF-8 character: when the byte at `maxBytes` continues a character that starts
// before it, the cut moves back to that character's first byte. Bytes that are not
// UTF-8 are treated as one-byte characters.
std::string_view CutUtf8(std::string_view text, std::size_t maxBytes);

// One line (without its line end) to a template, or nothing for a comment or a line
// that is not a template. The line's text ends at its first zero byte; a line longer
// than 2047 bytes keeps its first 2047 bytes (cut with CutUtf8).
std::optional<RequestTemplate> ParseTemplateLine(std::string_view line);

// Splits file bytes into lines by the file's rules and parses each one.
std::vector<RequestTemplate> ParseRequestTemplates(std::string_view fileBytes);

// Reads `path` and appends its templates to g_requestTemplates.
LoadResult LoadRequestTemplates(const std::string& path = "request.txt");

// The first template whose name equals `name` byte for byte, or null.
const RequestTemplate* FindRequestTemplate(std::string_view name);

}  // namespace morvane
