// The main window: its handlers and its language, wiring together what does the work
// (the controls and their layout in main_controls, the exchanges in ExchangeRunner, the
// templates in RequestEditor, the records' files in RecordsFiles, the status line in
// WindowStatusLine, what it remembers in window_settings).
#pragma once

#include <QComboBox>
#include <QIcon>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/exchange.h"
#include "core/reporter.h"
#include "profiles/profile_store.h"
#include "profiles/secret_store.h"
#include "server/event_log.h"
#include "server/sender_rules.h"
#include "templates/request_templates.h"
#include "ui/dialog_layer.h"
#include "ui/exchange_runner.h"
#include "ui/language.h"
#include "ui/main_controls.h"
#include "ui/records_pane.h"
#include "ui/window_status_line.h"

class QCheckBox;
class QFileSystemWatcher;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSettings;
class QTabWidget;

namespace morvane {

class InspectorPanel;
class ProfileBar;
class ProfileStore;
class RecordsFiles;
class RequestEditor;
class ReportServer;
class WindowStatusLine;
class VariableResolver;
class TlsClient;
class TokenStore;
class UiBridge;

class CMorvaneAPIDemoDlg : public DialogLayer {
    Q_OBJECT
  public:
    // The dialog reads request.txt and writes log.txt in the process's working directory,
    // and keeps its settings where the desktop keeps them (QSettings). Secrets (the server's
    // shared secret, secret variables) live in `secrets`; none: in memory for the session.
    explicit CMorvaneAPIDemoDlg(QWidget* parent = nullptr,
                                std::unique_ptr<SecretStore> secrets = nullptr);
    ~CMorvaneAPIDemoDlg() override;

    const MainControls& Controls() const { return m_ui; }

    // Appends one entry to the records. Any thread may call it; a worker's call is queued
    // and returns at once.
    void AppendRecord(QString text);

    // What the window makes of the core's reports (UI thread). The server's state sets the
    // two server buttons and the status line, and a failed start is shown in the
    // application's box; the end of an exchange enables Send again and shows its message,
    // if any, in the dialog's own box.
    void OnServerStatus(const ServerStatus& status);
    void OnExchangeStatus(const ExchangeStatus& status);

    // A reporter whose calls reach this window, each queued to the UI thread.
    Reporter MakeReporter();
    UiBridge& Bridge() const { return *m_bridge; }

    // Handlers, named after the notifications that reach them.
    void OnCbnSelchangeApiRequest();
    void OnBnClickedSendRequest();
    void OnBnClickedHttp();
    void OnBnClickedHttps();
    void OnBnClickedStartServer();
    void OnBnClickedStopServer();
    void OnBnClickedClearRecords();
    void OnCbnSelchangeLanguage();
    void OnBnClickedSaveRecords();
    void OnAbout();
    // Ends the exchange in flight at once; its thread returns on its own.
    void OnBnClickedCancelExchange();
    // Puts the file's body of the selected template back in the editor.
    void OnBnClickedResetTemplate();
    // Writes the name the request list shows and the editor's body into request.txt as a
    // template (on one line), asking first when a template of that name is there; the
    // file's other lines stay as they were.
    void OnBnClickedSaveTemplate();
    // The report server's settings dialog. While the server runs, what OK gives applies to
    // every connection from then on; a new address or HTTPS certificate restarts the
    // server after a question.
    void OnBnClickedServerSettings();
    // Puts the URL to give the PBX on the clipboard, its shared secret whole; the status
    // line says so without showing it.
    void OnBnClickedCopyServerUrl();

    // Save Records without the file dialog: writes the pane to `path`, tells the user
    // in a message box when it cannot. Returns true when the file was written.
    bool SaveRecordsTo(const QString& path);

    RecordsPane* RecordsEdit() const;
    bool ExchangeRunning() const { return m_exchanges->Running(); }
    // An exchange thread has not returned yet (a cancelled one included).
    bool ExchangeThreadsAlive() const { return m_exchanges->ThreadsAlive(); }
    // The number of the exchange started last (0: none yet); its reporter tags what it
    // reports with it.
    quint64 ExchangeNumber() const { return m_exchanges->Number(); }
    // Entries queued by workers and not yet in the pane.
    bool RecordsPending() const;
    // True while Clear Records counts log.txt's reports for its question.
    bool ClearingRecords() const;
    bool ServerRunning() const { return m_serverRunning; }

    // Stops the report server and any exchange and waits for their threads. Called
    // when the window closes; safe to call more than once.
    void ShutdownWorkers();

    // How the report server is to listen (bind address, allowed senders, secret); used
    // at the next Start the Server (the Server Settings dialog's OK applies them at once).
    void SetServerSettings(ServerSettings settings) { m_serverSettings = std::move(settings); }
    const ServerSettings& CurrentServerSettings() const { return m_serverSettings; }

  public slots:
    void done(int result) override;
    // The close button and Ctrl+Q (never Esc): asks first when records would be lost or
    // the server is running.
    void reject() override;

  protected:
    void changeEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Connects the controls to their handlers.
    void ConnectControls();
    void CreateShortcuts();
    void OnInitDialog();
    // Watches request.txt (and its folder, for a file replaced or made anew), and reads
    // the request list again when it changes.
    void WatchTemplates();
    void OnTemplatesChanged();
    void FillCombos();
    void Retranslate();
    void LoadSettings();
    void SaveSettings();
    // Fits the window onto its screen: no larger than the screen's free area, and a
    // `remembered` place moved wholly onto it.
    void PlaceOnScreen(bool remembered);
    void OnExchangeStatusOf(const ExchangeStatus& status, quint64 exchange);
    // Exchange number `exchange` is over: into the history; a certificate that
    // verification refused is offered for pinning in the profile its request used. A
    // cancelled exchange's item is dropped.
    void OnExchangeItem(const ExchangeItem& item, quint64 exchange);
    // The user chose to pin `fingerprint` in the profile with the id `profileId`: pinned,
    // and said in the records, or on the status line when it did not hold.
    void OnPinChosen(const QString& profileId, const QString& fingerprint);
    // Server Settings confirmed: kept for the next Start, and for a running server applied
    // to the next connection, or (asked first) through a restart when the listener must
    // change.
    void ApplyServerSettings(const ServerSettings& chosen);
    // The URL to give the PBX for the running listener, and the status line showing it.
    ReportUrlParts ServerUrlParts() const;
    void ShowServerUrl();
    // A body that is not JSON is said, with where it goes wrong; true to send it anyway.
    bool ConfirmBodyIsJson(const std::string& body);
    // Send is back: enabled, with the focus where the user expects it.
    void OnExchangeFinished();
    void SetExchangeBusy(bool busy);
    // A profile was chosen: its destination goes into the fields, after asking what
    // becomes of a destination typed since the last profile was applied.
    void OnProfileChosen();
    // Puts `profile`'s destination into the fields; it is the applied profile from now on.
    void ApplyProfile(const Profile& profile);
    // The destination fields no longer hold what `profile` put there.
    bool DestinationEditedSince(const Profile& profile) const;
    // Runs the exchange for `input`, sent with the profile `profileId`, on a thread of its
    // own; nothing once the window has begun closing.
    void StartExchange(ExchangeInput input, const QString& profileId);

    MainControls m_ui;
    QIcon m_hIcon;
    InterfaceTranslation m_translation;

    std::unique_ptr<SecretStore> m_secrets;
    std::unique_ptr<QSettings> m_programSettings;  // what profiles are kept in
    std::unique_ptr<ProfileStore> m_profileStore;
    // The profile whose destination the fields were last given (as it was then).
    Profile m_appliedProfile;
    std::unique_ptr<VariableResolver> m_resolver;
    bool m_resolving = false;  // Send is waiting for the values of the body's variables
    std::unique_ptr<UiBridge> m_bridge;
    std::unique_ptr<RequestEditor> m_request;  // the templates, the body editor
    QString m_templatesPath;                   // request.txt, as an absolute path
    QFileSystemWatcher* m_templateWatcher = nullptr;
    EventLog m_log;  // log.txt; outlives the server that appends to it
    std::unique_ptr<RecordsFiles> m_recordsFiles;  // Save Records and Clear Records
    std::unique_ptr<ReportServer> m_server;
    ServerSettings m_serverSettings;
    ServerSettings m_listenerSettings;  // what the running listener was started with
    bool m_serverRunning = false;
    std::uint16_t m_listeningPort = 0;  // the port the running listener was started on
    QString m_lanAddress;               // this machine's LAN address when it began listening
    std::unique_ptr<WindowStatusLine> m_status;

    // Shared by every exchange: the token the replies carry, and the TLS client with its
    // trust store and the sessions to resume. Made at the first Send.
    std::shared_ptr<TokenStore> m_tokens;
    std::shared_ptr<TlsClient> m_tls;
    // The exchanges: the current one, and those whose threads are still returning.
    std::unique_ptr<ExchangeRunner> m_exchanges;
    bool m_sendHadFocus = false;            // Send had the focus when the exchange began
    QPointer<QWidget> m_focusWhileSending;  // where the focus went when Send was disabled

    // Open until the window begins to close (done, or the destructor); from then on no
    // exchange starts and nothing asks the user anything more.
    enum class Phase { Open, Closing };
    Phase m_phase = Phase::Open;
    bool m_settingsSaved = false;
};

}  // namespace morvane
