// Bytes from the wire or the database as text for the window.
#pragma once

#include <QString>
#include <string_view>

namespace morvane {

// `s` read as UTF-8; what is not UTF-8 shows as U+FFFD.
inline QString FromUtf8(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace morvane
