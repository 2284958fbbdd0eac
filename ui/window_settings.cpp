#include "ui/window_settings.h"

#include <QSettings>

#include "ui/language.h"

namespace morvane {

namespace {

namespace key {
const QString kLanguage = QStringLiteral("language");
const QString kHttps = QStringLiteral("request/https");
const QString kHost = QStringLiteral("request/host");
const QString kPort = QStringLiteral("request/port");
const QString kVersion = QStringLiteral("request/version");
const QString kListenPort = QStringLiteral("server/listenPort");
const QString kGeometry = QStringLiteral("window/geometry");
const QString kSaveFolder = QStringLiteral("records/saveFolder");
}  // namespace key

std::optional<QString> Text(const QSettings& settings, const QString& key) {
    if (!settings.contains(key))
        return std::nullopt;
    return settings.value(key).toString();
}

void Put(QSettings& settings, const QString& key, const std::optional<QString>& value) {
    if (value)
        settings.setValue(key, *value);
}

}  // namespace

WindowSettings ReadWindowSettings(const QSettings& settings) {
    WindowSettings values;
    values.language = Text(settings, key::kLanguage);
    if (settings.contains(key::kHttps))
        values.https = settings.value(key::kHttps).toBool();
    values.host = Text(settings, key::kHost);
    values.port = Text(settings, key::kPort);
    values.version = Text(settings, key::kVersion);
    values.listenPort = Text(settings, key::kListenPort);
    values.geometry = settings.value(key::kGeometry).toByteArray();
    values.saveFolder = settings.value(key::kSaveFolder).toString();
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
    if (!values.geometry.isEmpty())
        settings.setValue(key::kGeometry, values.geometry);
    if (!values.saveFolder.isEmpty())
        settings.setValue(key::kSaveFolder, values.saveFolder);
}

bool EnglishRemembered(const QSettings& settings) {
    return settings.value(key::kLanguage).toString() == QString::fromUtf8(kLanguageEnglish);
}

}  // namespace morvane
