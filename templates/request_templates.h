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

// Why a name and a body cannot be saved as a template line; None when they can.
enum class TemplateProblem {
    None,
    EmptyName,     // nothing to name the template by
    NameWithHash,  // a '#' ends the name (a leading one makes the line a comment)
    NameTooLong,   // over kMaxTemplateNameBytes
    EmptyBody,     // nothing to send
    BodyTooLong,   // over kMaxTemplateBodyBytes once on one line
};

// `body` on one line, as a template line holds it: each line break (CR LF, LF or CR) with
// the blanks and tabs that follow it becomes one blank; blanks and line breaks at either
// end go. JSON reads the same either way (a JSON string cannot hold a raw line break).
std::string OneLineBody(std::string_view body);

// Whether `name` and `body` (as OneLineBody makes it) fit a template line.
TemplateProblem CheckTemplate(std::string_view name, std::string_view body);

// request.txt's bytes with the template `name` saved in it with `body` (one line, checked
// with CheckTemplate before). The first template of that name (as the loader reads it)
// gets the new body in place of its old one: its name, its note and its line end stay.
// Without one, the line "name#,body" is added after the last line (before a Ctrl+Z that
// ends the text), ending like the file's first line (CR LF or LF); a last line without a
// line end gets one. Every other byte stays as it was.
struct TemplateSaved {
    std::string bytes;
    bool replaced = false;  // an existing template took the new body
};
TemplateSaved WithTemplate(std::string_view fileBytes, std::string_view name,
                           std::string_view body);

// How writing a template into request.txt went.
struct TemplateWrite {
    LoadResult read = LoadResult::Loaded;  // CannotOpen for a missing file, which is made
    bool written = false;
    bool replaced = false;
    std::string error;  // what failed when it was read or could not be written
};
// Reads `path` (a missing file counts as empty; one that Load would refuse is left alone),
// saves the template in its bytes with WithTemplate and puts the result in place at once:
// a new file beside it, synced and renamed over it, with the old file's permissions. A
// symbolic link is followed, and the file it names is replaced.
TemplateWrite WriteTemplate(const std::string& path, std::string_view name, std::string_view body);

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
