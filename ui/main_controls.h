// The main window's controls: what they are, and how they are made, named, ordered and
// laid out in the window.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSplitter;
class QTabWidget;
class QToolButton;
class QWidget;

namespace morvane {

class DialogLayer;
class InspectorPanel;
class ProfileBar;
class ProfileStore;
class RecordsView;
class SecretStore;

// The window's controls. Each has an object name of the member's name ("listenPort",
// "sendRequest"), which is how tests find them.
struct MainControls {
    QLabel* listenPortLabel = nullptr;
    QLineEdit* listenPort = nullptr;
    QPushButton* startServer = nullptr;
    QPushButton* stopServer = nullptr;
    QPushButton* clearRecords = nullptr;
    QPushButton* saveRecords = nullptr;
    QPushButton* serverSettings = nullptr;  // "Server Settings…" beside the listen port
    // The records pane is the first tab; others may be added beside it.
    QTabWidget* tabs = nullptr;
    RecordsView* records = nullptr;
    InspectorPanel* history = nullptr;  // the second tab: every exchange and report as an item
    // The tabs above, the request area (the body and what sits beside it) below; the
    // request area hides with hideRequestArea (beside the tabs) and comes back.
    QSplitter* requestSplitter = nullptr;
    QWidget* requestArea = nullptr;
    QToolButton* hideRequestArea = nullptr;
    QPlainTextEdit* requestBody = nullptr;
    QLabel* versionLabel = nullptr;
    QLineEdit* version = nullptr;
    QLabel* apiRequestLabel = nullptr;
    QComboBox* apiRequest = nullptr;
    QPushButton* resetTemplate = nullptr;
    QPushButton* saveTemplate = nullptr;  // the list's name and the editor's body into request.txt
    QLabel* languageLabel = nullptr;
    QComboBox* language = nullptr;
    QRadioButton* http = nullptr;
    QRadioButton* https = nullptr;
    QLabel* destAddressLabel = nullptr;
    QLineEdit* destAddress = nullptr;
    QLabel* destPortLabel = nullptr;
    QLineEdit* destPort = nullptr;
    ProfileBar* profiles = nullptr;  // the PBX profile chooser beside the destination
    QPushButton* sendRequest = nullptr;
    QProgressBar* busy = nullptr;  // shown while an exchange runs
    QPushButton* cancelExchange = nullptr;
    QLabel* serverStatus = nullptr;  // the status line while the server runs
    // Puts the URL for the PBX, secret and all, on the clipboard; shown while the server
    // listens.
    QPushButton* copyServerUrl = nullptr;
    // Secret values shown as they are in the records and the history, for this session.
    QCheckBox* showSecrets = nullptr;
};

// Makes the window's controls in `window`: each named, reachable by its id where it has
// one, in the window's tab order and laid out. Their texts are set when the window
// translates them. The profile chooser works on `profileStore` and `secrets`.
MainControls BuildMainControls(DialogLayer& window, ProfileStore& profileStore,
                               SecretStore& secrets);

// Hides the request area, giving its room to the tabs, or shows it again as it was.
void ShowRequestArea(const MainControls& ui, bool shown);
bool RequestAreaShown(const MainControls& ui);

// Puts `splitter` back as `state` (QSplitter::saveState) once it is first shown, when it
// has the size the state was saved at; before that its parts would be sized again.
void RestoreWhenShown(QSplitter* splitter, const QByteArray& state);

// The texts the window's own translation does not set: the accessible names of the
// controls without a label, the labels' mnemonics and the request area's button. After
// the labels have their captions.
void TranslateMainControls(const MainControls& ui);

// The controls in the order Tab goes through them: the order they are seen in, row by row,
// left to right. A panel (the records, the history) stands for the controls in it.
QList<QWidget*> TabOrder(const MainControls& ui);

// Makes each push button at least as wide as the window's template made it, and never
// narrower than its text (after a change of language or font).
void FitButtons(const MainControls& ui, const DialogLayer& window);

}  // namespace morvane
