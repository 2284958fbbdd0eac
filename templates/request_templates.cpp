#include "templates/request_templates.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "core/unique_fd.h"

namespace morvane {

std::vector<RequestTemplate> g_requestTemplates;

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

std::optional<RequestTemplate> ParseTemplateLine(std::string_view line) {
    // Names and bodies are zero-terminated text on the wire and in the window: a zero
    // byte ends the line's text.
    if (const auto zero = line.find('\0'); zero != std::string_view::npos) {
        line = line.substr(0, zero);
    }
    line = CutUtf8(line, kMaxTemplateLineBytes);

    if (!line.empty() && line.front() == '#')
        return std::nullopt;  // comment

    const auto hash = line.find('#');
    if (hash == std::string_view::npos)
        return std::nullopt;  // no name: not a template
    const auto comma = line.find(',', hash + 1);
    if (comma == std::string_view::npos)
        return std::nullopt;  // no body: not a template

    RequestTemplate t;
    t.name = CutUtf8(line.substr(0, hash), kMaxTemplateNameBytes);
    t.body = CutUtf8(line.substr(comma + 1), kMaxTemplateBodyBytes);
    return t;
}

std::vector<RequestTemplate> ParseRequestTemplates(std::string_view fileBytes) {
    if (const auto eof = fileBytes.find(kCtrlZ); eof != std::string_view::npos) {
        fileBytes = fileBytes.substr(0, eof);
    }

    std::vector<RequestTemplate> templates;
    while (!fileBytes.empty()) {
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
        if (auto t = ParseTemplateLine(line))
            templates.push_back(std::move(*t));
    }
    return templates;
}

LoadResult LoadRequestTemplates(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return LoadResult::CannotOpen;

    std::string bytes;
    char chunk[8192];
    bool failed = false;
    for (;;) {
        const ssize_t got = ::read(fd.Get(), chunk, sizeof chunk);
        if (got > 0) {
            bytes.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            failed = true;
            break;
        }
    }
    if (failed) {
        // Keep the whole lines read so far; a line cut short by the failure is dropped.
        const auto lastLf = bytes.rfind('\n');
        const bool endedEarly = bytes.find(kCtrlZ) != std::string::npos;
        if (!endedEarly)
            bytes.resize(lastLf == std::string::npos ? 0 : lastLf + 1);
    }

    for (auto& t : ParseRequestTemplates(bytes))
        g_requestTemplates.push_back(std::move(t));
    return failed ? LoadResult::ReadError : LoadResult::Loaded;
}

const RequestTemplate* FindRequestTemplate(std::string_view name) {
    for (const auto& t : g_requestTemplates) {
        if (t.name == name)
            return &t;
    }
    return nullptr;
}

}  // namespace morvane
