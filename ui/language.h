// The interface language: the eleven texts that switch between Chinese and English.
#pragma once

#include <array>

namespace morvane {

inline constexpr const char* kLanguageChinese = "中文";
inline constexpr const char* kLanguageEnglish = "English";

struct LabelText {
    int id;
    const char* chinese;  // UTF-8
    const char* english;
};

// In the order in which they are set.
extern const std::array<LabelText, 11> kLabelTable;

}  // namespace morvane
