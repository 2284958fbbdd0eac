#include "core/text.h"

#include <vector>

namespace morvane {

namespace {

std::string Fill(std::string_view format, const std::vector<std::string_view>& values) {
    std::string out;
    out.reserve(format.size() + 16);
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '%' && i + 1 < format.size()) {
            const char next = format[i + 1];
            if (next == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (next >= '1' && next <= '9') {
                const std::size_t index = static_cast<std::size_t>(next - '1');
                if (index < values.size()) {
                    out += values[index];
                    ++i;
                    continue;
                }
            }
        }
        out += c;
    }
    return out;
}

}  // namespace

std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args) {
    return Fill(format, std::vector<std::string_view>(args));
}

std::string FormatText(std::string_view format, const std::vector<std::string>& args) {
    return Fill(format, std::vector<std::string_view>(args.begin(), args.end()));
}

std::string GroupThousands(unsigned long long value) {
    std::string digits = std::to_string(value);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    const std::size_t lead = digits.size() % 3;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (i + 3 - lead) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace morvane
