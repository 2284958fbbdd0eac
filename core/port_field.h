// Reading a port from text, the same way for the window's port fields and the headless
// commands' --port.
#pragma once

#include <string_view>

namespace morvane {

// The lowest and highest listen port the report server accepts: below 1025 are the
// ports that need privileges (and 0, which is no port).
inline constexpr long long kMinListenPort = 1025;
inline constexpr long long kMaxPort = 65535;

// The text of a port field (UTF-8) read as a signed whole number, the way a dialog reads
// its integer fields: blanks around it (Unicode white space included), an optional '+' or
// '-', decimal digits, nothing else. The value is 0 when the text is not such a number
// or the number does not fit in 32 signed bits, so a wider value never wraps onto a
// port ("4294975556" is not 8260).
struct PortField {
    long long value = 0;

    // 1025 to 65535: a port the report server may listen on.
    bool IsListenPort() const { return value >= kMinListenPort && value <= kMaxPort; }
    // 1 to 65535: a port a request may be sent to.
    bool IsApiPort() const { return value >= 1 && value <= kMaxPort; }
};

PortField ParsePortField(std::string_view text);

}  // namespace morvane
