// What the main window remembers between runs (the language, the destination, the listen
// port, its place on the screen, the folder the records were saved to), under the keys of
// the program's settings file it has always used.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

class QSettings;

namespace morvane {

struct WindowSettings {
    std::optional<QString> language;  // the language list's text
    std::optional<bool> https;
    std::optional<QString> host;
    std::optional<QString> port;
    std::optional<QString> version;
    std::optional<QString> listenPort;
    QByteArray geometry;  // empty: none
    QString saveFolder;   // empty: none
};

// What `settings` holds; each value it does not have is left out.
WindowSettings ReadWindowSettings(const QSettings& settings);
// Writes every value `values` has into `settings` (not synced). An empty save folder or
// geometry leaves the one remembered as it is.
void WriteWindowSettings(QSettings& settings, const WindowSettings& values);
// English was the language chosen last (otherwise the window starts in Chinese).
bool EnglishRemembered(const QSettings& settings);

}  // namespace morvane
