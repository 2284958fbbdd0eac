/*
 * Holds the main window's control captions, each pairing an English text marked for Qt translation
 * with a Chinese text. It switches the interface language by installing or removing a single
 * translator on the application. LabelCaption looks the English text up through whatever
 * translators are installed, so it yields the translated caption only after UseChinese has
 * installed one.
 */
#include "ui/language.h"

#include <QCoreApplication>
#include <QTranslator>

#include "ui/control_ids.h"

namespace morvane {

// Every colon here is the full-width colon U+FF1A.
const std::array<LabelText, 11> kLabelTable = {{
    {IDC_START_SERVER, QT_TRANSLATE_NOOP("MainWindow", "Start the Server"), "打开服务器"},
    {IDC_LISTEN_PORT_LABEL, QT_TRANSLATE_NOOP("MainWindow", "Monitor Port ："), "监听端口 ："},
    {IDC_STOP_SERVER, QT_TRANSLATE_NOOP("MainWindow", "Stop the Server"), "关闭服务器"},
    {IDC_CLEAR_RECORDS, QT_TRANSLATE_NOOP("MainWindow", "Clear Records"), "清除记录"},
    {IDC_DEST_ADDRESS_LABEL, QT_TRANSLATE_NOOP("MainWindow", "Destination Address ："),
     "目标地址 ："},
    {IDC_DEST_PORT_LABEL, QT_TRANSLATE_NOOP("MainWindow", "Port ："), "端口 ："},
    {IDC_SEND_REQUEST, QT_TRANSLATE_NOOP("MainWindow", "Send Request"), "发送请求"},
    {IDC_VERSION_LABEL, QT_TRANSLATE_NOOP("MainWindow", "Version："), "版本号 ："},
    {IDC_API_REQUEST_LABEL, QT_TRANSLATE_NOOP("MainWindow", "API Request："), " API 请求："},
    {IDC_LANGUAGE_LABEL, QT_TRANSLATE_NOOP("MainWindow", "Language："), "语言 ："},
    {IDC_SAVE_RECORDS, QT_TRANSLATE_NOOP("MainWindow", "Save Records"), "保存记录"},
}};

// When no installed translator has an entry for this context and text, Qt returns the English text
// unchanged.
QString LabelCaption(const LabelText& label) {
    return QCoreApplication::translate(kLabelContext, label.english);
}

bool LoadChineseTranslation(QTranslator& translator) {
    return translator.load(QStringLiteral(":/i18n/morvaneapidemo_zh_CN.qm"));
}

void InterfaceTranslation::UseChinese() {
    // Installs at most once; m_installed stays false when the file cannot be loaded or
    // installation fails, so a later call tries again.
    if (!m_installed && LoadChineseTranslation(m_translator))
        m_installed = QCoreApplication::installTranslator(&m_translator);
}

void InterfaceTranslation::UseEnglish() {
    // Removes only a translator this object installed; m_installed is cleared either way, so
    // UseChinese can install it again later.
    if (m_installed)
        QCoreApplication::removeTranslator(&m_translator);
    m_installed = false;
}

}  // namespace morvane
