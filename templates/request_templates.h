// The request templates read from request.txt: one template per line, a name and a
// JSON body.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane {

inline constexpr std::size_t kMaxTemplateNameBytes = 31;
inline constexpr std::size_t kMaxTemplateBodyBytes = 511;
inline constexpr std::size_t kMaxTemplateLineBytes = 2047;

struct RequestTemplate {
    std::string name;  // UTF-8, at most 31 bytes, never cut inside a character
    std::string body;  // UTF-8, at most 511 bytes, never cut inside a character
};

enum class LoadResult {
    Loaded,          // the file was read (the list may still be empty)
    CannotOpen,      // missing or not openable
    ReadError,       // opened, but reading failed part-way (what was read is kept)
    NotRegularFile,  // a directory, a FIFO, a device: refused without reading
    TooLarge,        // over kMaxTemplateFileBytes: refused without reading
};

// The largest request.txt that is read.
inline constexpr std::size_t kMaxTemplateFileBytes = 4 * 1024 * 1024;

// A line of the file that lost bytes to the limits above. Its template (if it still is
// one) holds the cut text.
struct CutLine {
    std::size_t line = 0;  // 1 for the file's first line; comment and empty lines count
    bool lineCut = false;  // the line was longer than kMaxTemplateLineBytes
    bool nameCut = false;  // the name was longer than kMaxTemplateNameBytes
    bool bodyCut = false;  // the body was longer than kMaxTemplateBodyBytes
    bool operator==(const CutLine&) const = default;
};

struct TemplateLoad {
    LoadResult result = LoadResult::Loaded;
    std::vector<CutLine> cutLines;  // in file order
};

// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a
// UTF-8 character: when the byte at `maxBytes` continues a character that starts
// before it, the cut moves back to that character's first byte. Bytes that are not
// UTF-8 are treated as one-byte characters.
std::string_view CutUtf8(std::string_view text, std::size_t maxBytes);

// One line (without its line end) to a template, or nothing for a comment or a line
// that is not a template. The line's text ends at its first zero byte; a line longer
// than 2047 bytes keeps its first 2047 bytes (cut with CutUtf8). `cut` (may be null)
// is told which of the line, name and body were cut; its line number is left alone.
std::optional<RequestTemplate> ParseTemplateLine(std::string_view line, CutLine* cut = nullptr);

// The UTF-8 byte-order mark, skipped at the start of a file.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Splits file bytes into lines by the file's rules and parses each one. A byte-order
// mark at the very start is skipped. `cutLines`
// (may be null) receives the lines that were cut, in file order; comment lines are
// never reported.
std::vector<RequestTemplate> ParseRequestTemplates(std::string_view fileBytes,
                                                   std::vector<CutLine>* cutLines = nullptr);

// One message that names the cut lines of `fileName` and what each lost, for the user;
// empty when nothing was cut. At most kMaxListedCutLines lines are named, the rest
// are counted.
inline constexpr std::size_t kMaxListedCutLines = 10;
std::string DescribeCutLines(const std::vector<CutLine>& cutLines, std::string_view fileName);

// The template list: what its owner (the window, `send`, a test) read from request.txt,
// in file order. Not shared: each owner has its own, and touches it from one thread.
class RequestTemplates {
  public:
    RequestTemplates() = default;
    explicit RequestTemplates(std::vector<RequestTemplate> list) : m_list(std::move(list)) {}

    // Reads `path` and appends its templates to the list, in file order. Only a regular
    // file of at most kMaxTemplateFileBytes is read; opening never blocks (a FIFO without
    // a writer is refused at once). A file that is refused adds nothing.
    TemplateLoad Load(const std::string& path = "request.txt");

    // The first template whose name equals `nameBytes` byte for byte, or null. The
    // pointer is good until the list changes.
    const RequestTemplate* Find(std::string_view nameBytes) const;

    const std::vector<RequestTemplate>& List() const { return m_list; }
    bool Empty() const { return m_list.empty(); }

  private:
    std::vector<RequestTemplate> m_list;
};

}  // namespace morvane
