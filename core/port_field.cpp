#include "core/port_field.h"

#include <cstddef>
#include <cstdint>

namespace morvane {

namespace {

// The length of the white-space character at the start of `text`, or 0. White space is
// what a Qt field trims: the ASCII blanks and line ends, U+0085, and the Unicode space and
// separator characters (U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000, the ideographic space a Chinese input method types).
std::size_t SpaceAt(std::string_view text) {
    if (text.empty())
        return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r'))
        return 1;
    if (b0 == 0xC2 && text.size() >= 2) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
    }
    if (text.size() < 3)
        return 0;
    const std::uint32_t code =
        (static_cast<std::uint32_t>(b0) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8) |
        static_cast<unsigned char>(text[2]);
    const bool space = code == 0xE19A80U                            // U+1680
                       || (code >= 0xE28080U && code <= 0xE2808AU)  // U+2000..U+200A
                       || code == 0xE280A8U || code == 0xE280A9U    // U+2028, U+2029
                       || code == 0xE280AFU || code == 0xE2819FU    // U+202F, U+205F
                       || code == 0xE38080U;                        // U+3000
    return space ? 3 : 0;
}

// The length of the white-space character that ends `text`, or 0.
std::size_t SpaceBefore(std::string_view text) {
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        const std::string_view tail = text.substr(text.size() - length);
        if (SpaceAt(tail) == length)
            return length;
    }
    return 0;
}

}  // namespace

PortField ParsePortField(std::string_view text) {
    while (const std::size_t n = SpaceAt(text))
        text.remove_prefix(n);
    while (const std::size_t n = SpaceBefore(text))
        text.remove_suffix(n);

    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return {};
    // Digits only; the magnitude stops growing once it is past every 32-bit value, so no
    // length of text can overflow it.
    constexpr long long kLimit = 2147483648LL;  // the magnitude of the lowest 32-bit value
    long long magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return {};
        if (magnitude <= kLimit)
            magnitude = magnitude * 10 + (c - '0');
    }
    const long long value = negative ? -magnitude : magnitude;
    if (value > kLimit - 1 || value < -kLimit)
        return {};
    return {value};
}

}  // namespace morvane
