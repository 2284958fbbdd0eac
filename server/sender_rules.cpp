#include "server/sender_rules.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <charconv>

#include "core/text.h"

namespace morvane {

namespace ip = boost::asio::ip;

namespace {

// The first `prefix` bits of `bytes`, the rest zero.
template <typename Bytes>
Bytes Masked(Bytes bytes, unsigned prefix) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned bitsHere = prefix >= 8 * (i + 1) ? 8 : (prefix > 8 * i ? prefix - 8 * i : 0);
        const auto mask = static_cast<unsigned char>(bitsHere == 0 ? 0 : 0xff << (8 - bitsHere));
        bytes[i] = static_cast<unsigned char>(bytes[i] & mask);
    }
    return bytes;
}

}  // namespace

ip::address Unmapped(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

bool AddressRange::Contains(const ip::address& candidate) const {
    const ip::address address = Unmapped(candidate);
    if (address.is_v4() != base.is_v4())
        return false;
    if (address.is_v4())
        return ip::address_v4(Masked(address.to_v4().to_bytes(), prefix)) == base.to_v4();
    return ip::address_v6(Masked(address.to_v6().to_bytes(), prefix)) == base.to_v6();
}

std::optional<AddressRange> ParseAddressRange(std::string_view text) {
    const std::size_t slash = text.find('/');
    boost::system::error_code ec;
    const ip::address address = ip::make_address(std::string(text.substr(0, slash)), ec);
    if (ec)
        return std::nullopt;
    AddressRange range;
    const ip::address plain = Unmapped(address);
    const unsigned width = plain.is_v4() ? 32 : 128;
    range.prefix = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), range.prefix);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            range.prefix > width)
            return std::nullopt;
    }
    range.base = plain.is_v4()
                     ? ip::address(ip::address_v4(Masked(plain.to_v4().to_bytes(), range.prefix)))
                     : ip::address(ip::address_v6(Masked(plain.to_v6().to_bytes(), range.prefix)));
    return range;
}

namespace {

bool SameSecret(std::string_view given, std::string_view secret) {
    // Every byte of the longer one is looked at, whatever matches.
    const std::size_t length = std::max(given.size(), secret.size());
    unsigned char differ = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
        differ = static_cast<unsigned char>(differ | (a ^ b));
    }
    return differ == 0;
}


// %XX decoded, '+' as a space (a query is form-encoded); none for a malformed escape.
std::optional<std::string> QueryDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = HexDigitValue(text[i + 1]);
            const int low = HexDigitValue(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The raw values of every `token` parameter in the target's query.
std::vector<std::string_view> TokenParameters(std::string_view target) {
    std::vector<std::string_view> values;
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos)
        return values;
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == "token")
            values.push_back(pair.substr(equals + 1));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return values;
}

}  // namespace

namespace {

// The bearer token of an Authorization field; none when the field is not "Bearer TOKEN".
std::optional<std::string_view> BearerToken(std::string_view field) {
    constexpr std::string_view kBearer = "bearer";  // the scheme is case-insensitive
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!field.empty() && blank(field.front()))
        field.remove_prefix(1);
    while (!field.empty() && blank(field.back()))
        field.remove_suffix(1);
    if (field.size() <= kBearer.size() || !blank(field[kBearer.size()]) ||
        !boost::beast::iequals(field.substr(0, kBearer.size()), kBearer))
        return std::nullopt;
    std::string_view token = field.substr(kBearer.size());
    while (!token.empty() && blank(token.front()))
        token.remove_prefix(1);
    return token;
}

}  // namespace

SecretCheck CheckSecret(std::string_view secret, std::string_view target,
                        std::string_view authorization) {
    bool offered = false;
    bool carried = false;
    if (const auto token = BearerToken(authorization)) {
        offered = true;
        carried = SameSecret(*token, secret);
    }
    for (const std::string_view raw : TokenParameters(target)) {
        offered = true;
        const std::optional<std::string> value = QueryDecoded(raw);
        if (value && SameSecret(*value, secret))
            carried = true;
    }
    if (carried)
        return SecretCheck::Carried;
    return offered ? SecretCheck::Wrong : SecretCheck::Missing;
}

namespace {

// The lengths of the ways `text` spells the byte `want` at `at`, as a request carries text:
// as it is, '+' for a space (a form), %XX (either case), a JSON escape (\uXXXX, \/ and the
// short ones). Adds them to `lengths`.
void SpellingsAt(std::string_view text, std::size_t at, unsigned char want,
                 std::vector<std::size_t>& lengths) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == want || (c == '+' && want == ' '))
        lengths.push_back(1);
    if (c == '%' && at + 2 < text.size()) {
        const int high = HexDigitValue(text[at + 1]);
        const int low = HexDigitValue(text[at + 2]);
        if (high >= 0 && low >= 0 && high * 16 + low == want)
            lengths.push_back(3);
        return;
    }
    if (c != '\\' || at + 1 >= text.size())
        return;
    const char e = text[at + 1];
    constexpr std::string_view kShort = "\"\\/bfnrt";
    constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
    if (const std::size_t i = kShort.find(e); i != std::string_view::npos) {
        if (static_cast<unsigned char>(kMeant[i]) == want)
            lengths.push_back(2);
        return;
    }
    if (e == 'u' && at + 5 < text.size()) {
        int value = 0;
        for (std::size_t i = at + 2; i < at + 6; ++i) {
            const int digit = HexDigitValue(text[i]);
            if (digit < 0)
                return;
            value = value * 16 + digit;
        }
        if (value == want)
            lengths.push_back(6);
    }
}

// The length of the longest spelling of the secret that starts at `at`, each byte spelt
// in any of the ways above; 0 when it is not there.
std::size_t SecretAt(std::string_view text, std::size_t at, std::string_view secret) {
    std::vector<std::size_t> ends{at};  // where the spellings of the bytes so far end
    std::vector<std::size_t> next;
    std::vector<std::size_t> lengths;
    for (const char byte : secret) {
        next.clear();
        for (const std::size_t end : ends) {
            if (end >= text.size())
                continue;
            lengths.clear();
            SpellingsAt(text, end, static_cast<unsigned char>(byte), lengths);
            for (const std::size_t length : lengths) {
                if (std::find(next.begin(), next.end(), end + length) == next.end())
                    next.push_back(end + length);
            }
        }
        if (next.empty())
            return 0;
        ends.swap(next);
    }
    return *std::max_element(ends.begin(), ends.end()) - at;
}

}  // namespace

std::string MaskSecret(std::string text, std::string_view secret) {
    if (secret.empty())
        return text;
    constexpr std::string_view kMask = "******";
    const auto first = static_cast<unsigned char>(secret.front());
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        // Only these can begin the secret, in whatever spelling.
        const bool candidate = c == first || c == '%' || c == '\\' || (c == '+' && first == ' ');
        const std::size_t length = candidate ? SecretAt(text, at, secret) : 0;
        if (length == 0) {
            ++at;
            continue;
        }
        out.append(text, copied, at - copied);
        out += kMask;
        at += length;
        copied = at;
    }
    if (copied == 0)
        return text;
    out.append(text, copied, std::string::npos);
    return out;
}

namespace {

constexpr std::string_view kMask = "******";

// Masks the value of every `token` parameter (the name in any case) in text[begin, end), a
// request line or a target alone: in the query (?token=, &token=, ;token=) and in the path
// (;token=, /token=). Nothing after a '#' on a word is looked at.
void MaskTokenParameters(std::string& text, std::size_t begin, std::size_t end) {
    constexpr std::string_view kName = "token=";
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    bool query = false;     // past the '?' of the current word
    bool fragment = false;  // past its '#'
    bool starts = false;    // a parameter may start here
    for (std::size_t at = begin; at < end; ++at) {
        const char c = text[at];
        if (blank(c)) {
            query = fragment = starts = false;
            continue;
        }
        if (fragment)
            continue;
        if (starts && end - at > kName.size() &&
            boost::beast::iequals(std::string_view(text).substr(at, kName.size()), kName)) {
            const std::string_view stops = query ? "&;# \t\r" : "/;?# \t\r";
            const std::size_t value = at + kName.size();
            std::size_t stop = value;
            while (stop < end && stops.find(text[stop]) == std::string_view::npos)
                ++stop;
            if (stop > value) {
                text.replace(value, stop - value, kMask);
                end = end - (stop - value) + kMask.size();
            }
            at = value + (stop > value ? kMask.size() : 0) - 1;
            starts = false;
            continue;
        }
        if (c == '#')
            fragment = true;
        if (c == '?')
            query = true;
        starts = c == '?' || c == '&' || c == ';' || c == '/';
    }
}

}  // namespace

std::string MaskReportSecrets(std::string text, std::string_view secret) {
    text = MaskSecret(std::move(text), secret);
    // The first line: a request line ("POST /e?token=... HTTP/1.1") or a target alone.
    std::size_t lineEnd = text.find('\n');
    if (lineEnd == std::string::npos)
        lineEnd = text.size();
    MaskTokenParameters(text, 0, lineEnd);
    // The header fields, up to the empty line.
    std::size_t at = text.find('\n');
    while (at != std::string::npos && at + 1 < text.size()) {
        const std::size_t start = at + 1;
        std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        std::string_view line(text.data() + start, stop - start);
        if (line.empty() || line == "\r")
            break;
        constexpr std::string_view kField = "authorization:";
        if (line.size() >= kField.size() &&
            boost::beast::iequals(line.substr(0, kField.size()), kField)) {
            // Keep the scheme ("Bearer"), mask the credentials after it.
            std::size_t value = start + kField.size();
            while (value < stop && (text[value] == ' ' || text[value] == '\t'))
                ++value;
            while (value < stop && text[value] != ' ' && text[value] != '\t' && text[value] != '\r')
                ++value;  // the scheme
            while (value < stop && (text[value] == ' ' || text[value] == '\t'))
                ++value;
            std::size_t credentialsEnd = stop;
            if (credentialsEnd > value && text[credentialsEnd - 1] == '\r')
                --credentialsEnd;
            if (credentialsEnd > value) {
                text.replace(value, credentialsEnd - value, kMask);
                end =
                    end == std::string::npos ? end : end - (credentialsEnd - value) + kMask.size();
            }
        }
        at = end;
    }
    return text;
}

}  // namespace morvane
