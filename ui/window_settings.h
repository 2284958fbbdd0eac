// What the main window remembers between runs (the language, the destination, the listen
// port, its place on the screen, the folder the records were saved to), under the keys of
// the program's settings file it has always used.
#pragma once

#include <QByteArray>
#include <QMargins>
#include <QRect>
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
    // The splitters' positions (QSplitter::saveState), each empty: none. Between the tabs
    // and the request area; in the History between the table and the detail, and between
    // the table and the chart.
    QByteArray requestSplitter;
    QByteArray historySplitter;
    QByteArray chartSplitter;
    std::optional<bool> requestAreaHidden;
};

// What `settings` holds; each value it does not have is left out.
WindowSettings ReadWindowSettings(const QSettings& settings);
// Writes every value `values` has into `settings` (not synced). An empty save folder or
// geometry leaves the one remembered as it is.
void WriteWindowSettings(QSettings& settings, const WindowSettings& values);
// Where a window goes on a screen whose available area is `available`, given its client
// area `client` and what its frame adds around it (`frame`: the title bar above, the
// borders): its frame no larger than the available area, and moved the least so that it
// lies wholly on it (the title bar never above the top). Returns the client area.
QRect FitOntoScreen(const QRect& client, const QMargins& frame, const QRect& available);

// English was the language chosen last (otherwise the window starts in Chinese).
bool EnglishRemembered(const QSettings& settings);

}  // namespace morvane
