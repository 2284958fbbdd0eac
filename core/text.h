// Texts the user reads, and how they reach the user's language without the core knowing Qt.
//
// A text the core shows is written in English inside QT_TRANSLATE_NOOP("Core", "...") so
// that lupdate collects it, and is passed through Reporter::Tr when it is used: the window
// translates it, a headless command keeps the English. Numbers and names go in afterwards
// through FormatText's %1..%9, so a translation may put them where its grammar wants them.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(scope, x) x
#endif

namespace morvane {

// The context every core text is translated in.
inline constexpr const char* kCoreTextContext = "Core";

// `format` with %1..%9 replaced by args[0..8]; "%%" is one "%", any other "%" stays.
std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args);
std::string FormatText(std::string_view format, const std::vector<std::string>& args);

// 1234567 -> "1,234,567".
std::string GroupThousands(unsigned long long value);

// The value of a hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

// `text` with every occurrence of each of `values` replaced by `mask`; longer values first,
// so that a value inside another is not left half shown. Empty values are ignored.
std::string MaskValues(std::string text, const std::vector<std::string>& values,
                       std::string_view mask);

// ASCII letters compared without regard to case; every other byte as it is.
bool EqualsNoCase(std::string_view a, std::string_view b);

// A blank between the parts of an HTTP head or a JSON text: space, tab, CR or LF.
inline bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// `text` up to its first NUL byte (all of it when there is none).
std::string_view UpToZero(std::string_view text);

// A time in seconds as a person writes it: 2000 ms "2", 1500 ms "1.5", 250 ms "0.25".
std::string SecondsText(std::chrono::milliseconds time);

}  // namespace morvane
