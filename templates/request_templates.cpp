#include "templates/request_templates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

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

TemplateLoad RequestTemplates::Load(const std::string& path) {
    TemplateLoad load;
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer. The checks are
    // made on the descriptor that was opened, so the file cannot change in between.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        load.result = LoadResult::CannotOpen;
        return load;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        load.result = LoadResult::CannotOpen;
        return load;
    }
    if (!S_ISREG(info.st_mode)) {
        load.result = LoadResult::NotRegularFile;
        return load;
    }
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > kMaxTemplateFileBytes) {
        load.result = LoadResult::TooLarge;
        return load;
    }
    // A regular file: plain blocking reads from here on.
    if (const int flags = ::fcntl(fd.Get(), F_GETFL); flags >= 0)
        ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);

    // The size may have changed since fstat (or be unknown, as for some special file
    // systems): reading stops one byte past the limit and such a file is refused too.
    std::string bytes;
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
    if (bytes.size() > kMaxTemplateFileBytes) {
        load.result = LoadResult::TooLarge;
        return load;
    }
    if (failed) {
        // Keep the whole lines read so far; a line cut short by the failure is dropped.
        const auto lastLf = bytes.rfind('\n');
        const bool endedEarly = bytes.find(kCtrlZ) != std::string::npos;
        if (!endedEarly)
            bytes.resize(lastLf == std::string::npos ? 0 : lastLf + 1);
        load.result = LoadResult::ReadError;
    }

    for (auto& t : ParseRequestTemplates(bytes, &load.cutLines))
        m_list.push_back(std::move(t));
    return load;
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
