#include "server/sender_rules.h"

#include <charconv>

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

}  // namespace morvane
