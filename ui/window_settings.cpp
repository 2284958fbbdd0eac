/*
 * Reads and writes the main window's remembered values under fixed keys, and fits a window's frame
 * onto a screen's available area. The helpers keep an absent key apart from a stored value:
 * reading leaves absent keys out, and writing skips absent or empty values, so nothing stored
 * earlier is ever removed. FitOntoScreen clamps each axis separately through FitSpan.
 */
#include "ui/window_settings.h"

#include <QSettings>
#include <algorithm>

#include "ui/language.h"

namespace morvane {

namespace {

namespace key {
// These strings are the keys earlier runs wrote, so renaming one loses the value stored under it.
const QString kLanguage = QStringLiteral("language");
const QString kHttps = QStringLiteral("request/https");
const QString kHost = QStringLiteral("request/host");
const QString kPort = QStringLiteral("request/port");
const QString kVersion = QStringLiteral("request/version");
const QString kListenPort = QStringLiteral("server/listenPort");
const QString kGeometry = QStringLiteral("window/geometry");
const QString kSaveFolder = QStringLiteral("records/saveFolder");
const QString kRequestSplitter = QStringLiteral("window/requestSplitter");
const QString kHistorySplitter = QStringLiteral("window/historySplitter");
const QString kChartSplitter = QStringLiteral("window/chartSplitter");
const QString kRequestAreaHidden = QStringLiteral("window/requestAreaHidden");
}  // namespace key

// A key present with an empty value gives an empty string, not nullopt; only a missing key reads
// as absent.
std::optional<QString> Text(const QSettings& settings, const QString& key) {
    if (!settings.contains(key))
        return std::nullopt;
    return settings.value(key).toString();
}

// Nothing is written for nullopt, so the earlier stored value stays.
void Put(QSettings& settings, const QString& key, const std::optional<QString>& value) {
    if (value)
        settings.setValue(key, *value);
}

void PutBytes(QSettings& settings, const QString& key, const QByteArray& value) {
    if (!value.isEmpty())
        settings.setValue(key, value);
}

// The start of a span `length` long, starting at `start` if it can, within [low, high).
int FitSpan(int start, int length, int low, int high) {
    // Example: start 1900, length 400, range [0, 1920): min(1900, 1520) is 1520, which is above 0,
    // so 1520. When length exceeds high minus low, the result is low.
    return std::max(low, std::min(start, high - length));
}

}  // namespace

WindowSettings ReadWindowSettings(const QSettings& settings) {
    WindowSettings values;
    values.language = Text(settings, key::kLanguage);
    // A missing key would read as false through toBool, so presence is checked first to keep it
    // absent.
    if (settings.contains(key::kHttps))
        values.https = settings.value(key::kHttps).toBool();
    values.host = Text(settings, key::kHost);
    values.port = Text(settings, key::kPort);
    values.version = Text(settings, key::kVersion);
    values.listenPort = Text(settings, key::kListenPort);
    // A missing key reads as an empty byte array, which the struct treats as none.
    values.geometry = settings.value(key::kGeometry).toByteArray();
    values.saveFolder = settings.value(key::kSaveFolder).toString();
    values.requestSplitter = settings.value(key::kRequestSplitter).toByteArray();
    values.historySplitter = settings.value(key::kHistorySplitter).toByteArray();
    values.chartSplitter = settings.value(key::kChartSplitter).toByteArray();
    if (settings.contains(key::kRequestAreaHidden))
        values.requestAreaHidden = settings.value(key::kRequestAreaHidden).toBool();
    return values;
}

void WriteWindowSettings(QSettings& settings, const WindowSettings& values) {
    Put(settings, key::kLanguage, values.language);
    if (values.https)
        settings.setValue(key::kHttps, *values.https);
    Put(settings, key::kHost, values.host);
    Put(settings, key::kPort, values.port);
    Put(settings, key::kVersion, values.version);
    Put(settings, key::kListenPort, values.listenPort);
    PutBytes(settings, key::kGeometry, values.geometry);
    if (!values.saveFolder.isEmpty())
        settings.setValue(key::kSaveFolder, values.saveFolder);
    PutBytes(settings, key::kRequestSplitter, values.requestSplitter);
    PutBytes(settings, key::kHistorySplitter, values.historySplitter);
    PutBytes(settings, key::kChartSplitter, values.chartSplitter);
    if (values.requestAreaHidden)
        settings.setValue(key::kRequestAreaHidden, *values.requestAreaHidden);
}

QRect FitOntoScreen(const QRect& client, const QMargins& frame, const QRect& available) {
    // With no valid available area there is nothing to fit against, so the client area comes back
    // unchanged.
    if (!available.isValid())
        return client;
    // The frame is included so the title bar and borders also land on the screen; it is stripped
    // again on return.
    const QRect outer = client.marginsAdded(frame);
    const int width = std::min(outer.width(), available.width());
    const int height = std::min(outer.height(), available.height());
    // Example: available 0,0 1920x1080 and an outer rect at left -50, width 800 gives FitSpan(-50,
    // 800, 0, 1920), which is 0.
    const int left =
        FitSpan(outer.left(), width, available.left(), available.left() + available.width());
    const int top =
        FitSpan(outer.top(), height, available.top(), available.top() + available.height());
    return QRect(left, top, width, height).marginsRemoved(frame);
}

bool EnglishRemembered(const QSettings& settings) {
    // The stored text must equal kLanguageEnglish exactly, case included.
    return settings.value(key::kLanguage).toString() == QString::fromUtf8(kLanguageEnglish);
}

}  // namespace morvane
