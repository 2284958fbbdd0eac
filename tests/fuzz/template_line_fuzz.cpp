// Feeds arbitrary bytes to the template reader, both as one line and as a whole file,
// and checks what every record may hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "templates/request_templates.h"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b < 0x80) {
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0)
                lo = 0xA0;
            if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0)
                lo = 0x90;
            if (b == 0xF4)
                hi = 0x8F;
        } else {
            return false;
        }
        if (s.size() - i < len)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF))
                return false;
        }
        i += len;
    }
    return true;
}

void Check(bool ok) {
    if (!ok)
        std::abort();
}

void CheckRecord(const morvane::RequestTemplate& t, bool inputValid) {
    Check(t.name.size() <= morvane::kMaxTemplateNameBytes);
    Check(t.body.size() <= morvane::kMaxTemplateBodyBytes);
    Check(t.name.find('#') == std::string_view::npos);
    Check(t.name.find('\n') == std::string_view::npos);
    Check(t.body.find('\n') == std::string_view::npos);
    Check(t.name.find('\0') == std::string_view::npos);
    Check(t.body.find('\0') == std::string_view::npos);
    if (inputValid) {
        Check(IsValidUtf8(t.name));
        Check(IsValidUtf8(t.body));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool valid = IsValidUtf8(input);

    // A line comes without its line end: everything up to the first LF.
    const std::string_view line = input.substr(0, input.find('\n'));
    if (const auto t = morvane::ParseTemplateLine(line)) {
        Check(line.front() != '#');
        // The name is the start of the line, the body a part of it.
        Check(line.substr(0, t->name.size()) == t->name);
        Check(line.find(t->body) != std::string_view::npos);
        CheckRecord(*t, IsValidUtf8(line));
    }

    const auto records = morvane::ParseRequestTemplates(input);
    Check(records.size() <= size);
    for (const auto& t : records) {
        Check(t.name.find('\x1A') == std::string_view::npos);
        Check(t.body.find('\x1A') == std::string_view::npos);
        CheckRecord(t, valid);
    }

    // A list of its own: every name finds the first record that has it.
    const morvane::RequestTemplates list(records);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const morvane::RequestTemplate* found = list.Find(records[i].name);
        Check(found != nullptr);
        const auto first = static_cast<std::size_t>(found - list.List().data());
        Check(first <= i && records[first].name == records[i].name);
        for (std::size_t k = 0; k < first; ++k)
            Check(records[k].name != records[i].name);
    }
    return 0;
}
