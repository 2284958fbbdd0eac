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

// One line (without its line end) to a template, or nothing for a comment or a line
// that is not a template.
std::optional<RequestTemplate> ParseTemplateLine(std::string_view line);

// Splits file bytes into lines by the file's rules and parses each one.
std::vector<RequestTemplate> ParseRequestTemplates(std::string_view fileBytes);

// Reads `path` and appends its templates to g_requestTemplates.
LoadResult LoadRequestTemplates(const std::string& path = "request.txt");

// The first template whose name equals `name` byte for byte, or null.
const RequestTemplate* FindRequestTemplate(std::string_view name);

}  // namespace morvane
