#include "templates/request_templates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/unique_fd.h"

namespace morvane {

namespace {

constexpr char kCtrlZ = '\x1A';

bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// Length of the character a lead byte announces; 1 for ASCII and for bytes that cannot
// start a character.
std::size_t SequenceLength(char lead) {
    const auto b = static_cast<unsigned char>(lead);
    if (b >= 0xC0U && b <= 0xDFU)
        return 2;
    if (b >= 0xE0U && b <= 0xEFU)
        return 3;
    if (b >= 0xF0U && b <= 0xF7U)
        return 4;
    return 1;
}

}  // namespace

std::string_view CutUtf8(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    // Look back (at most three bytes) for the first byte of the character that holds
    // the byte at maxBytes; cut before it only if that character really spans the cut.
    std::size_t start = maxBytes;
    for (int back = 0; back < 3 && start > 0 && IsContinuationByte(text[start]); ++back) {
        --start;
    }
    if (start < maxBytes && !IsContinuationByte(text[start]) &&
        start + SequenceLength(text[start]) > maxBytes) {
        return text.substr(0, start);
    }
    return text.substr(0, maxBytes);
}

std::optional<RequestTemplate> ParseTemplateLine(std::string_view line, CutLine* cut) {
    // Names and bodies are zero-terminated text on the wire and in the window: a zero
    // byte ends the line's text.
    if (const auto zero = line.find('\0'); zero != std::string_view::npos) {
        line = line.substr(0, zero);
    }
    const bool lineCut = line.size() > kMaxTemplateLineBytes;
    line = CutUtf8(line, kMaxTemplateLineBytes);

    if (!line.empty() && line.front() == '#')
        return std::nullopt;  // comment
    if (cut)
        cut->lineCut = lineCut;

    const auto hash = line.find('#');
    if (hash == std::string_view::npos)
        return std::nullopt;  // no name: not a template
    const auto comma = line.find(',', hash + 1);
    if (comma == std::string_view::npos)
        return std::nullopt;  // no body: not a template

    const std::string_view name = line.substr(0, hash);
    const std::string_view body = line.substr(comma + 1);
    if (cut) {
        cut->nameCut = name.size() > kMaxTemplateNameBytes;
        cut->bodyCut = body.size() > kMaxTemplateBodyBytes;
    }
    RequestTemplate t;
    t.name = CutUtf8(name, kMaxTemplateNameBytes);
    t.body = CutUtf8(body, kMaxTemplateBodyBytes);
    return t;
}

std::vector<RequestTemplate> ParseRequestTemplates(std::string_view fileBytes,
                                                   std::vector<CutLine>* cutLines) {
    // A UTF-8 byte-order mark at the start (editors on Windows write one) is no text of
    // the first line.
    if (fileBytes.starts_with(kUtf8ByteOrderMark))
        fileBytes.remove_prefix(kUtf8ByteOrderMark.size());
    if (const auto eof = fileBytes.find(kCtrlZ); eof != std::string_view::npos) {
        fileBytes = fileBytes.substr(0, eof);
    }

    std::vector<RequestTemplate> templates;
    for (std::size_t number = 1; !fileBytes.empty(); ++number) {
        std::string_view line;
        const auto lf = fileBytes.find('\n');
        if (lf == std::string_view::npos) {
            line = fileBytes;  // last line without a line end
            fileBytes = {};
        } else {
            line = fileBytes.substr(0, lf);
            fileBytes.remove_prefix(lf + 1);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
        }
        CutLine cut;
        cut.line = number;
        if (auto t = ParseTemplateLine(line, &cut))
            templates.push_back(std::move(*t));
        if (cutLines && (cut.lineCut || cut.nameCut || cut.bodyCut))
            cutLines->push_back(cut);
    }
    return templates;
}

namespace {

// Reads the whole of `path` into `bytes` by the loader's rules: only a regular file of at
// most kMaxTemplateFileBytes. `mode` (may be null) receives the file's permissions.
// Loaded, or why not; ReadError leaves what was read in `bytes`.
LoadResult ReadTemplateFile(const std::string& path, std::string& bytes, mode_t* mode) {
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer. The checks are
    // made on the descriptor that was opened, so the file cannot change in between.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return LoadResult::CannotOpen;
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0)
        return LoadResult::CannotOpen;
    if (!S_ISREG(info.st_mode))
        return LoadResult::NotRegularFile;
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > kMaxTemplateFileBytes)
        return LoadResult::TooLarge;
    if (mode != nullptr)
        *mode = info.st_mode & 07777;
    // A regular file: plain blocking reads from here on.
    if (const int flags = ::fcntl(fd.Get(), F_GETFL); flags >= 0)
        ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);

    // The size may have changed since fstat (or be unknown, as for some special file
    // systems): reading stops one byte past the limit and such a file is refused too.
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[8192];
    bool failed = false;
    while (bytes.size() <= kMaxTemplateFileBytes) {
        const std::size_t want = std::min(sizeof chunk, kMaxTemplateFileBytes + 1 - bytes.size());
        const ssize_t got = ::read(fd.Get(), chunk, want);
        if (got > 0) {
            bytes.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            failed = true;
            break;
        }
    }
    if (bytes.size() > kMaxTemplateFileBytes)
        return LoadResult::TooLarge;
    return failed ? LoadResult::ReadError : LoadResult::Loaded;
}

}  // namespace

TemplateLoad RequestTemplates::Load(const std::string& path) {
    TemplateLoad load;
    std::string bytes;
    load.result = ReadTemplateFile(path, bytes, nullptr);
    if (load.result != LoadResult::Loaded && load.result != LoadResult::ReadError)
        return load;
    if (load.result == LoadResult::ReadError) {
        // Keep the whole lines read so far; a line cut short by the failure is dropped.
        const auto lastLf = bytes.rfind('\n');
        const bool endedEarly = bytes.find(kCtrlZ) != std::string::npos;
        if (!endedEarly)
            bytes.resize(lastLf == std::string::npos ? 0 : lastLf + 1);
    }

    for (auto& t : ParseRequestTemplates(bytes, &load.cutLines))
        m_list.push_back(std::move(t));
    return load;
}

std::string OneLineBody(std::string_view body) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!body.empty() && blank(body.front()))
        body.remove_prefix(1);
    while (!body.empty() && blank(body.back()))
        body.remove_suffix(1);
    std::string line;
    line.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
        if (body[i] != '\r' && body[i] != '\n') {
            line += body[i++];
            continue;
        }
        // A line break, and the indentation of the next line.
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n')
            ++i;
        ++i;
        while (i < body.size() && (body[i] == ' ' || body[i] == '\t'))
            ++i;
        if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    return line;
}

TemplateProblem CheckTemplate(std::string_view name, std::string_view body) {
    if (name.empty())
        return TemplateProblem::EmptyName;
    if (name.find('#') != std::string_view::npos)
        return TemplateProblem::NameWithHash;
    if (name.size() > kMaxTemplateNameBytes)
        return TemplateProblem::NameTooLong;
    const std::string line = OneLineBody(body);
    if (line.empty())
        return TemplateProblem::EmptyBody;
    if (line.size() > kMaxTemplateBodyBytes)
        return TemplateProblem::BodyTooLong;
    return TemplateProblem::None;
}

TemplateSaved WithTemplate(std::string_view fileBytes, std::string_view name,
                           std::string_view body) {
    TemplateSaved saved;
    // The text the loader reads: after a byte-order mark, up to a Ctrl+Z.
    std::size_t pos = fileBytes.starts_with(kUtf8ByteOrderMark) ? kUtf8ByteOrderMark.size() : 0;
    const std::size_t end = std::min(fileBytes.size(), fileBytes.find(kCtrlZ));
    while (pos < end) {
        const std::size_t lf = fileBytes.find('\n', pos);
        std::size_t lineEnd = lf == std::string_view::npos || lf > end ? end : lf;
        const std::size_t next = lineEnd == end ? end : lineEnd + 1;
        if (lineEnd == lf && lineEnd > pos && fileBytes[lineEnd - 1] == '\r')
            --lineEnd;
        const std::string_view line = fileBytes.substr(pos, lineEnd - pos);
        const std::optional<RequestTemplate> t = ParseTemplateLine(line);
        if (t && t->name == name) {
            // The body runs from the ',' after the first '#' to the line's end.
            const std::size_t comma = line.find(',', line.find('#'));
            const std::size_t bodyStart = pos + comma + 1;
            saved.bytes.reserve(fileBytes.size() + body.size());
            saved.bytes.append(fileBytes.substr(0, bodyStart));
            saved.bytes.append(body);
            saved.bytes.append(fileBytes.substr(lineEnd));
            saved.replaced = true;
            return saved;
        }
        pos = next;
    }
    // A new line, in the file's line ends, after its last line.
    const std::size_t firstLf = fileBytes.find('\n');
    const std::string_view lineEnd =
        firstLf != std::string_view::npos && firstLf > 0 && fileBytes[firstLf - 1] == '\r' ? "\r\n"
                                                                                           : "\n";
    const std::string_view before = fileBytes.substr(0, end);
    saved.bytes.reserve(fileBytes.size() + name.size() + body.size() + 4);
    saved.bytes.append(before);
    const bool textBefore =
        before.size() > (before.starts_with(kUtf8ByteOrderMark) ? kUtf8ByteOrderMark.size() : 0);
    if (textBefore && before.back() != '\n')
        saved.bytes.append(lineEnd);
    saved.bytes.append(name);
    saved.bytes.append("#,");
    saved.bytes.append(body);
    saved.bytes.append(lineEnd);
    saved.bytes.append(fileBytes.substr(end));
    return saved;
}

namespace {

// Writes all of `bytes` to `fd`; false with errno set when it cannot.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// A new file beside `target` holding `bytes`, synced, with `mode`, renamed over `target`.
// Empty when done; else what failed (the new file is removed).
std::string ReplaceFile(const std::string& target, std::string_view bytes, mode_t mode) {
    std::string temporary = target + ".XXXXXX";
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd)
        return std::string("cannot make a file beside it: ") + std::strerror(errno);
    std::string error;
    if (::fchmod(fd.Get(), mode) != 0 || !WriteAll(fd.Get(), bytes) || ::fsync(fd.Get()) != 0)
        error = std::strerror(errno);
    fd.Reset();
    if (error.empty() && ::rename(temporary.c_str(), target.c_str()) != 0)
        error = std::strerror(errno);
    if (!error.empty()) {
        ::unlink(temporary.c_str());
        return error;
    }
    // The rename itself lasts once the folder is synced.
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.Get());
    return {};
}

}  // namespace

TemplateWrite WriteTemplate(const std::string& path, std::string_view name, std::string_view body) {
    TemplateWrite result;
    // A link is followed: the file it names is the one replaced.
    std::string target = path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    std::string bytes;
    mode_t mode = 0644;
    result.read = ReadTemplateFile(target, bytes, &mode);
    switch (result.read) {
        case LoadResult::Loaded:
            break;
        case LoadResult::CannotOpen:
            if (errno != ENOENT) {
                result.error = std::strerror(errno);
                return result;
            }
            bytes.clear();  // a new file
            break;
        case LoadResult::ReadError:
        case LoadResult::NotRegularFile:
        case LoadResult::TooLarge:
            return result;  // nothing is written over what could not be read whole
    }
    const TemplateSaved saved = WithTemplate(bytes, name, body);
    result.error = ReplaceFile(target, saved.bytes, mode);
    result.written = result.error.empty();
    result.replaced = saved.replaced;
    return result;
}

std::string DescribeCutLines(const std::vector<CutLine>& cutLines, std::string_view fileName) {
    if (cutLines.empty())
        return {};
    const bool one = cutLines.size() == 1;
    std::string text = one ? "A line of " : "Some lines of ";
    text += fileName;
    text += one ? " was too long and was cut: " : " were too long and were cut: ";

    const std::size_t listed = std::min(cutLines.size(), kMaxListedCutLines);
    for (std::size_t i = 0; i < listed; ++i) {
        const CutLine& c = cutLines[i];
        if (i > 0)
            text += i + 1 == listed && listed == cutLines.size() ? " and " : ", ";
        text += "line " + std::to_string(c.line) + " (";
        std::string_view separator;
        const auto part = [&](bool cut, const char* what, std::size_t limit) {
            if (!cut)
                return;
            text += separator;
            text += what;
            text += " over " + std::to_string(limit) + " bytes";
            separator = ", ";
        };
        part(c.lineCut, "line", kMaxTemplateLineBytes);
        part(c.nameCut, "name", kMaxTemplateNameBytes);
        part(c.bodyCut, "body", kMaxTemplateBodyBytes);
        text += ')';
    }
    if (const std::size_t more = cutLines.size() - listed; more > 0)
        text += " and " + std::to_string(more) + (more == 1 ? " more line" : " more lines");
    text += ". Only the text that fits is used.";
    return text;
}

const RequestTemplate* RequestTemplates::Find(std::string_view nameBytes) const {
    for (const auto& t : m_list) {
        if (t.name == nameBytes)
            return &t;
    }
    return nullptr;
}

}  // namespace morvane
