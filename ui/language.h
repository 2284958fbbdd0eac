// The interface language: the two items of the language list, the eleven texts that switch
// between Chinese and English, and the translator that carries the Chinese texts.
#pragma once

#include <QString>
#include <QTranslator>
#include <array>

namespace morvane {

inline constexpr const char* kLanguageChinese = "中文";
inline constexpr const char* kLanguageEnglish = "English";

// The translation context of the label table.
inline constexpr const char* kLabelContext = "MainWindow";

struct LabelText {
    int id;
    const char* english;  // the source text (translated in kLabelContext)
    const char* chinese;  // what the Chinese translation gives it (UTF-8)
};

// In the order in which they are set.
extern const std::array<LabelText, 11> kLabelTable;

// The translation of `label` in the language installed now.
QString LabelCaption(const LabelText& label);

// Loads the program's Chinese translation (compiled into the program) into `translator`.
bool LoadChineseTranslation(QTranslator& translator);

// The Chinese texts installed in the application, or not (English). Whatever is installed
// is removed at the latest when this goes.
class InterfaceTranslation {
  public:
    InterfaceTranslation() = default;
    InterfaceTranslation(const InterfaceTranslation&) = delete;
    InterfaceTranslation& operator=(const InterfaceTranslation&) = delete;
    ~InterfaceTranslation() { UseEnglish(); }

    // Installs the Chinese texts unless they are in place already (or cannot be loaded).
    void UseChinese();
    void UseEnglish();
    bool ChineseInstalled() const { return m_installed; }

  private:
    QTranslator m_translator;
    bool m_installed = false;
};

}  // namespace morvane
