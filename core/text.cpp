/*
 * Fills %1..%9 placeholders, groups digits, masks secrets, compares ASCII without case, cuts at a
 * NUL and writes seconds, all byte by byte with no locale.
 */
#include "core/text.h"

#include <algorithm>
#include <vector>

namespace morvane {

namespace {

// A % followed by a digit that has no value, or a % at the very end, is copied as it is: "%1 of
// %3" with two values gives "a of %3".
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

// lead is how many digits come before the first comma. For 1234567 it is 1, so commas go before
// indexes 1 and 4.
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

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string MaskValues(std::string text, const std::vector<std::string>& values,
                       std::string_view mask) {
    // Longest first, so a value that holds another is masked whole before the shorter one can
    // split it.
    std::vector<const std::string*> order;
    for (const std::string& value : values) {
        if (!value.empty())
            order.push_back(&value);
    }
    std::sort(order.begin(), order.end(),
              [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    // The search starts again just after the mask, so a mask that contains the value is never
    // masked again.
    for (const std::string* value : order) {
        for (auto at = text.find(*value); at != std::string::npos;
             at = text.find(*value, at + mask.size())) {
            text.replace(at, value->size(), mask);
        }
    }
    return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // Only A to Z are folded; the bytes of UTF-8 letters must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view UpToZero(std::string_view text) {
    const auto zero = text.find('\0');
    return zero == std::string_view::npos ? text : text.substr(0, zero);
}

std::string SecondsText(std::chrono::milliseconds time) {
    std::string text = std::to_string(time.count() / 1000);
    if (const auto ms = time.count() % 1000; ms != 0) {
        // Adding 1000 pads to three digits: 50 ms gives "1050", then "050", trimmed to "05", so
        // "0.05".
        std::string fraction = std::to_string(1000 + ms).substr(1);
        while (fraction.back() == '0')
            fraction.pop_back();
        text += '.' + fraction;
    }
    return text;
}

}  // namespace morvane
